// Runs the backend link against the real local stand-in: a private io_context for the client,
// the backend slot, the capture channel, the stand-in's record file, and behaviour switches.
#pragma once

#include "audio/chunk.hpp"
#include "ipc/backend.hpp"
#include "ipc/link_state.hpp"
#include "ipc/timings.hpp"
#include "util/channel.hpp"

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fake {
class FakeShell;
}

namespace test {

// Polls pred every 10 ms until it holds or the limit passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One JSON object per line; lines that do not parse (a write in progress) are skipped.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

// Timings shrunk for tests; the harness installs them, tests adjust before start().
ipc::Timings shrunk_timings();

// A stereo 48 kHz chunk of `samples` samples: a 440 Hz tone at `amplitude` (0: silence).
audio::AudioChunk tone_chunk(std::size_t samples, float amplitude, std::uint32_t rate = 48000,
                             std::uint16_t channels = 2);
// Hex SHA-256 of the chunk's sample bytes, as the stand-in records it.
std::string samples_sha256(const audio::AudioChunk& chunk);

class LinkHarness {
public:
    // record_dir holds the stand-in's record file. The shell is held by a shared pointer; the
    // client keeps a share of it.
    LinkHarness(fake::FakeShell& shell, std::filesystem::path record_dir);
    ~LinkHarness();
    LinkHarness(const LinkHarness&) = delete;
    LinkHarness& operator=(const LinkHarness&) = delete;

    // TESSIVANE_FAKE_<name> for every stand-in started from now on (set before start()).
    void behaviour(const std::string& name, const std::string& value);

    // Picks a port, installs the address, starts the stand-in into the slot (unless
    // start_backend is false) and spawns the client with the watchdog (unless without_watchdog).
    void start(bool start_backend = true, bool with_watchdog = true);
    // Points the client at another address before start().
    void use_url(const std::string& url) { url_ = url; }
    // Runs the stand-in and the client on this port instead of a free one (before start()).
    void use_port(std::uint16_t port) {
        port_ = port;
        url_ = "ws://127.0.0.1:" + std::to_string(port);
    }
    // Stops the client, the capture channel and the backend.
    void stop();

    std::vector<nlohmann::json> records(const std::string& event = "") const;
    std::string ws_url() const { return url_; }
    std::uint16_t port() const { return port_; }
    pid_t backend_pid();
    util::Sender<audio::AudioChunk>& capture() { return capture_tx_; }
    boost::asio::io_context& io() { return *io_; }

    std::shared_ptr<ipc::BackendSlot> slot = std::make_shared<ipc::BackendSlot>();
    // The client's link; its flags start afresh at each start().
    std::shared_ptr<ipc::LinkState> link = std::make_shared<ipc::LinkState>();
    ipc::Timings timings = shrunk_timings();
    std::filesystem::path record_path;

private:
    fake::FakeShell& shell_;
    std::vector<std::string> env_names_;
    std::string url_;
    std::uint16_t port_ = 0;
    util::Sender<audio::AudioChunk> capture_tx_;
    // Destroyed by stop(): that destroys the stopped client's suspended tasks, which hold one
    // another and the connection alive.
    std::unique_ptr<boost::asio::io_context> io_;
    std::vector<std::thread> threads_;
    bool running_ = false;
};

}  // namespace test
