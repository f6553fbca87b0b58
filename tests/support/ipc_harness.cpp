// The backend link harness: stand-in, client on a private io_context, records.
#include "support/ipc_harness.hpp"

#include "ipc/client.hpp"
#include "ipc/link_state.hpp"
#include "support/fake_shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <openssl/evp.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

namespace test {

using namespace std::chrono_literals;

// Runs the backend link's client inside the test process against a backend started as a child, and
// reads back what that backend recorded. start() resets the link's flags, settles the address,
// fills the slot and runs the client on two threads, so behaviours, timings and address are set
// before it. stop() goes the other way in a fixed order: capture sender, pending restarts,
// threads, child, command sender, io_context. Reading the record file skips broken lines, and a
// file that cannot be opened gives an empty list.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
}

ipc::Timings shrunk_timings() {
    ipc::Timings t;
    t.backoff_initial = 100ms;
    t.backoff_max = 400ms;
    t.restart_wait_step = 20ms;
    t.empty_url_wait = 50ms;
    t.connect_limit = 5s;
    t.link_down_notice = 300ms;
    t.read_idle = 30s;
    t.ping_interval = 250ms;
    t.usage_interval = 200ms;
    t.write_limit = 2s;
    t.kill_grace = 2s;
    t.kill_poll = 20ms;
    t.listen_probe = 30s;
    t.listen_probe_step = 50ms;
    t.restart_settle = 1s;
    return t;
}

audio::AudioChunk tone_chunk(std::size_t samples, float amplitude, std::uint32_t rate, std::uint16_t channels) {
    audio::AudioChunk c{std::vector<float>(samples), rate, channels};
    // i / channels is the frame number, so all samples of a frame share one value: in stereo,
    // samples 96 and 97 are both frame 48, which is 1 ms into the tone at 48000 Hz. channels must
    // not be 0.
    for (std::size_t i = 0; i < samples; ++i)
        c.samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i / channels) / rate));
    return c;
}

// Hashes the floats as they lie in memory; rate and channels do not enter, so equal samples at
// different rates give the same text. Each byte becomes two digits, high half first: 0xa7 gives
// "a7", and the 32 bytes give 64 characters.
std::string samples_sha256(const audio::AudioChunk& chunk) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(chunk.samples.data(), chunk.samples.size() * sizeof(float), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

LinkHarness::LinkHarness(fake::FakeShell& shell, std::filesystem::path record_dir)
    : record_path(record_dir / "backend-record.jsonl"), shell_(shell) {
    behaviour("RECORD", record_path.string());
}

LinkHarness::~LinkHarness() {
    stop();
    // Only after stop() has joined the client's threads, since changing the environment while
    // other threads read it is a race. A name set twice is listed twice, and the second unsetenv
    // does nothing.
    for (const auto& name : env_names_) ::unsetenv(name.c_str());
}

void LinkHarness::behaviour(const std::string& name, const std::string& value) {
    const std::string var = "TESSIVANE_FAKE_" + name;
    ::setenv(var.c_str(), value.c_str(), 1);
    env_names_.push_back(var);
}

void LinkHarness::start(bool start_backend, bool with_watchdog) {
    ipc::set_timings_for_testing(timings);
    // The link outlives stop(), so flags left by an earlier run are cleared before the new client
    // sees them.
    link->IPC_CONNECTED = false;
    link->HEAL_IN_FLIGHT = false;
    link->HEAL_ATTEMPTS = 0;
    // An address given by use_url() or use_port() is kept, and so is the one picked here: a second
    // start() uses the same port again.
    if (url_.empty()) {
        port_ = ipc::pick_free_port().value();
        url_ = "ws://127.0.0.1:" + std::to_string(port_);
    }
    ipc::set_ipc_url(*link, url_);
    ipc::update_ipc_url(*link, url_);
    ipc::init_command_sender(*link);
    ipc::init_backend_usage(*link);
    if (start_backend) {
        auto child = ipc::start_python_backend(port_);
        if (child) slot->child = std::move(child);
    }
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    capture_tx_ = std::move(tx);
    io_ = std::make_unique<boost::asio::io_context>();
    auto holder = ipc::ipc_settings(*link).value();
    auto watchdog = with_watchdog ? ipc::make_backend_watchdog(slot, link) : nullptr;
    boost::asio::co_spawn(*io_, ipc::run_client(std::move(rx), shell_.shared_from_this(), link, holder, watchdog),
                          boost::asio::detached);
    for (int i = 0; i < 2; ++i)
        threads_.emplace_back([io = io_.get()] {
            // Without the guard run() would return as soon as the context had no work. With it the
            // threads stay until io_->stop(). The raw io pointer stays valid because stop() joins
            // them before it resets io_.
            auto work = boost::asio::make_work_guard(*io);
            io->run();
        });
    running_ = true;
}

void LinkHarness::stop() {
    if (!running_) return;
    // Cleared first, so the destructor's call after an explicit stop() returns at once.
    running_ = false;
    capture_tx_.reset();
    // A restart on the blocking pool works on the slot; let it finish first.
    eventually([this] { return !slot->BACKEND_RESTARTING.load(); }, 60s);
    io_->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    // A restart handed to the blocking pool just before answers into the stopped runtime, which
    // must still stand then, and works on the slot until it has.
    eventually([] { return ipc::restarts_on_pool() == 0; }, 60s);
    slot->child.reset();
    if (auto s = link->COMMAND_SENDER.get()) {
        std::unique_lock lk(s->mu);
        s->sender.reset();
    }
    // Nothing outside the client holds its objects any more: its frames go with the io_context.
    io_.reset();
    link->IPC_CONNECTED = false;
    link->IPC_CLIENT_RUNNING = false;
    link->IPC_RESTART_IN_PROGRESS = false;
}

std::vector<nlohmann::json> LinkHarness::records(const std::string& event) const {
    auto all = read_json_lines(record_path);
    if (event.empty()) return all;
    std::vector<nlohmann::json> out;
    // A record without an "event" member reads as "" and matches no name asked for.
    for (auto& r : all)
        if (r.value("event", "") == event) out.push_back(std::move(r));
    return out;
}

// Takes the slot's mutex because a restart can replace the child meanwhile; the pid may therefore
// differ from one call to the next. -1 means the slot is empty.
pid_t LinkHarness::backend_pid() {
    std::lock_guard lk(slot->mu);
    return slot->child ? slot->child->pid() : -1;
}

}  // namespace test
