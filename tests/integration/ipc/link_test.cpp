// The backend link against the real stand-in: start-up, message order, keep-alive cadence, audio
// frames, subtitles and status messages reaching their handlers and events.
#include "link_fixture.hpp"

#include "config/store.hpp"
#include "ipc/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Compares the whole payload, so an event with an extra or missing key doesn't count.
bool has_event(fake::FakeShell& shell, const std::string& name, const nlohmann::json& payload) {
    for (auto& e : shell.events(name))
        if (e.payload == payload) return true;
    return false;
}

TEST_F(LinkTest, StartsTheBackendAndKeepsTheLinkAlive) {
    h.start();
    ASSERT_TRUE(eventually([&] { return connected() && auths() == 1; })) << sandbox.log_text();
    EXPECT_TRUE(ipc::get_backend_running(*h.slot));

    auto start = h.records("start").at(0);
    auto cmdline = start["cmdline"].get<std::vector<std::string>>();
    // The size is asserted first because the lines below index the vector and slice it from its
    // second element.
    ASSERT_EQ(cmdline.size(), 5u);
    // rfind with position 0 is a prefix test, so python3 or a name with a version suffix passes
    // too.
    EXPECT_EQ(fs::path(cmdline[0]).filename().string().rfind("python", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(cmdline.begin() + 1, cmdline.end()),
              (std::vector<std::string>{"-m", "tessivane.main", "--port", std::to_string(h.port())}));
    // Both paths are made canonical, so a symbolic link in either one doesn't cause a false
    // mismatch.
    EXPECT_EQ(fs::canonical(start["cwd"].get<std::string>()),
              fs::canonical(fs::path(TESSIVANE_SOURCE_DIR) / "backend" / "python"));
    EXPECT_EQ(start["data_dir"], config::data_dir().string());
    EXPECT_EQ(start["settings_path"], config::settings_path().string());
    EXPECT_EQ(start["models_dir"], config::models_dir().string());
    EXPECT_EQ(start["secret_len"], 43);

    // Plain handshake without extra headers; auth first with the secret before the type.
    auto connect = h.records("connect").at(0);
    EXPECT_EQ(connect["request"], "GET / HTTP/1.1");
    // The braces hold plain strings, so this is a JSON array and is compared in order. An
    // additional header would fail the test.
    EXPECT_EQ(connect["headers"],
              (nlohmann::json{"connection", "host", "sec-websocket-key", "sec-websocket-version", "upgrade"}));
    auto auth = h.records("auth").at(0);
    EXPECT_EQ(auth["raw_order"], (nlohmann::json{"secret", "type"}));
    const auto pid = start["pid"];

    // Keep-alive: both polls come again and again, never faster than their interval allows.
    ASSERT_TRUE(eventually([&] {
        // Waits for four of each poll, which gives the spacing check below at least two pairs to
        // compare for each type.
        size_t pings = 0, polls = 0;
        for (auto& m : texts(pid, 1)) {
            pings += m["type"] == "ping";
            polls += m["type"] == "get_usage";
        }
        return pings >= 4 && polls >= 4;
    }));
    for (auto& m : texts(pid, 1)) {
        // The polls run on their own timers and may come before the first command, so they are
        // skipped when looking for it.
        if (m["type"] == "ping" || m["type"] == "get_usage") continue;
        EXPECT_EQ(m, (nlohmann::json{{"type", "reload_config"}}));  // the first command of the connection
        break;
    }
    for (const char* type : {"ping", "get_usage"}) {
        std::vector<double> times;
        for (auto& r : h.records("text"))
            if (r["pid"] == pid && r["msg"]["type"] == type) times.push_back(r["t"].get<double>());
        const double interval = std::string(type) == "ping" ? 0.25 : 0.2;
        // Compares messages two apart, so one that arrives late and is followed closely by the
        // next does no harm. Pings at 0, 0.2 and 0.3 s pass because 0.3 exceeds 0.25, although the
        // last gap is only 0.1.
        for (size_t i = 2; i < times.size(); ++i) EXPECT_GT(times[i] - times[i - 2], interval) << type;
    }
    EXPECT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "ok"}}); }));
    EXPECT_TRUE(eventually([&] { return ipc::backend_usage_snapshot(*h.link).provider == "stand-in"; }));
    // The session id contains the pid, which ties the snapshot to the process started here.
    EXPECT_EQ(ipc::backend_usage_snapshot(*h.link).session_id, "standin-" + std::to_string(pid.get<int>()));
    EXPECT_EQ(ipc::backend_usage_snapshot(*h.link).model, "sound-detector");

    // A command on demand is queued on the live connection.
    auto sent = boost::asio::co_spawn(h.io(), ipc::send_command(h.link, R"({"type":"reload_config"})"),
                                      boost::asio::use_future);
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(ipc::try_send_command(*h.link, R"({"type":"reload_config"})"));
    // One reload comes from the start of the connection and two from the commands just queued,
    // hence three.
    EXPECT_TRUE(eventually([&] { return h.records("reload").size() >= 3; }));
    // Checked last, so that the log covers the start, the handshake, auth and the commands.
    EXPECT_EQ(sandbox.log_text().find(ipc::ipc_secret()), std::string::npos);
}

TEST_F(LinkTest, AudioFramesArriveIntactAndBecomeSubtitles) {
    h.start();
    // Being connected is not enough here: chunks sent before the bridge has its outbox are
    // dropped, and the frame count below would then never be reached.
    ASSERT_TRUE(eventually([&] { return takes_audio(); })) << sandbox.log_text();

    std::vector<audio::AudioChunk> sent;
    for (int i = 0; i < 60; ++i) sent.push_back(test::tone_chunk(960, 0.5f));  // 0.6 s of tone
    for (int i = 0; i < 50; ++i) sent.push_back(test::tone_chunk(960, 0.0f));  // 0.5 s of silence
    // A chunk with a different rate and channel count shows that each frame carries its own
    // format. The empty one after it must still arrive as a frame.
    sent.push_back(test::tone_chunk(441, 0.25f, 44100, 1));
    sent.push_back(audio::AudioChunk{{}, 48000, 2});
    std::vector<std::string> digests;
    for (auto& c : sent) digests.push_back(test::samples_sha256(c));
    // A copy is sent, so the original stays available for the comparisons below.
    for (auto& c : sent) h.capture().send(audio::AudioChunk(c));

    // Waits for the exact number of frames, so the loop can index frames and chunks together; a
    // lost chunk shows up as a timeout with the count reached.
    ASSERT_TRUE(eventually([&] { return h.records("pcmb").size() == sent.size(); })) << h.records("pcmb").size();
    auto frames = h.records("pcmb");
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = sent[i];
        // Matching digests at the same index prove both the content and the order of the frames.
        EXPECT_EQ(frames[i]["sha256"], digests[i]);
        // A 16-byte header and four bytes for each sample: 960 samples give 3856 bytes, 441 give
        // 1780, and the empty chunk gives just 16.
        EXPECT_EQ(frames[i]["len"], 16 + 4 * c.samples.size());
        EXPECT_EQ(frames[i]["rate"], c.sample_rate);
        EXPECT_EQ(frames[i]["channels"], c.channels);
        EXPECT_EQ(frames[i]["frames"], c.samples.size() / c.channels);
        EXPECT_EQ(frames[i]["reserved"], 0);
    }
    EXPECT_TRUE(ipc::audio_recently_sent(*h.link));

    ASSERT_TRUE(eventually([&] {
        for (auto& e : shell.events("subtitle"))
            if (e.payload["is_final"] == true) return true;
        return false;
    }));
    bool partial = false;
    for (auto& e : shell.events("subtitle")) {
        // Partial subtitles are only noted; the fields below are required of final ones.
        if (e.payload["is_final"] == false) {
            partial = true;
            continue;
        }
        EXPECT_FALSE(e.payload["source"].get<std::string>().empty());
        EXPECT_TRUE(e.payload.contains("translated"));
        EXPECT_TRUE(e.payload.contains("utterance_id"));
        EXPECT_EQ(e.payload["language"], "en");
    }
    EXPECT_TRUE(partial);
}

TEST_F(LinkTest, BackendMessagesReachTheirHandlersAndOddOnesAreIgnored) {
    const auto script = sandbox.root() / "script.json";
    nlohmann::json steps = nlohmann::json::array();
    // The first three texts are not JSON, have no type, and have a type that isn't a string. They
    // are followed by a subtitle without any text, and none of these may end the connection or
    // stop the later messages.
    for (const char* text : {"hello", R"({"kind":"x"})", R"({"type":7})", R"({"type":"subtitle"})",
                             R"({"type":"subtitle","translated":""})", R"({"type":"usage_error","kind":"other"})",
                             R"({"type":"asr_connection","state":"reconnecting"})",
                             R"({"type":"usage_error","kind":"session_expired"})",
                             R"({"type":"subtitle","text":"end","is_final":"false","utterance_id":"u9"})"})
        steps.push_back({{"after_ms", 20}, {"text", text}});
    std::ofstream(script) << steps.dump();
    h.behaviour("SCRIPT", script.string());
    h.start();

    ASSERT_TRUE(eventually([&] {
        for (auto& e : shell.events("subtitle"))
            if (e.payload["source"] == "end") return true;
        return false;
    })) << sandbox.log_text();
    auto subs = shell.events("subtitle");
    ASSERT_GE(subs.size(), 2u);
    // The first event comes from the message with an empty "translated", so the bare subtitle
    // before it produced none. The missing text becomes an empty source, and is_final is true when
    // absent.
    EXPECT_EQ(subs.front().payload, (nlohmann::json{{"source", ""}, {"is_final", true}, {"translated", ""}}));
    // The string "false" is not a JSON boolean, so is_final keeps its default of true. No
    // "translated" key is added when the message had none.
    EXPECT_EQ(subs.back().payload, (nlohmann::json{{"source", "end"}, {"is_final", true}, {"utterance_id", "u9"}}));
    EXPECT_TRUE(has_event(shell, "asr-connection", {{"state", "reconnecting"}}));
    EXPECT_EQ(log_count("usage_error from backend: kind=other"), 1u);
    EXPECT_EQ(log_count("session_expired: minting fresh hosted session (heal attempt 1/2)"), 1u);
    // Text that can't be parsed is logged by its length. The newline in the needle keeps lengths
    // such as 50 from matching.
    EXPECT_EQ(log_count("received text len=5\n"), 1u);  // "hello"
    // All of it on the first connection, which is still up.
    EXPECT_EQ(h.records("connect").size(), 1u);
    EXPECT_TRUE(connected());
}

TEST_F(LinkTest, FirstConnectionWaitsForTheBackendToListen) {
    // The wait is bounded by the back-off; a long one, as the interpreter may start slowly.
    h.timings.backoff_initial = 20s;
    h.timings.backoff_max = 20s;
    // The port stays closed for half a second, so an attempt made straight away would be refused
    // and logged.
    h.behaviour("LISTEN_DELAY", "0.5");
    h.start();
    ASSERT_TRUE(eventually([&] { return connected() && auths() == 1; })) << sandbox.log_text();
    // One attempt and no failure show that the link held back until the port was open, not that it
    // succeeded on a retry.
    EXPECT_EQ(log_count("connecting ws://"), 1u);
    EXPECT_EQ(log_count("connection failed"), 0u);
}

TEST_F(LinkTest, CommandSentBeforeTheLinkIsUpFollowsAuthAndReload) {
    h.behaviour("LISTEN_DELAY", "1.0");
    h.start();
    // The command is issued while the backend is still a second away from listening, so it has to
    // wait for the connection instead of being lost.
    auto sent = boost::asio::co_spawn(h.io(), ipc::send_command(h.link, R"({"type":"marker"})"), boost::asio::use_future);
    // A bounded wait makes a command that is never queued fail the test; calling get() directly
    // would hang.
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(sent.get());
    // Wrapped as JSON because texts() compares it with the pid field of the records.
    const auto pid = nlohmann::json(h.backend_pid());
    auto commands = [&] {
        std::vector<std::string> order;
        for (auto& m : texts(pid, 1))
            if (m["type"] != "ping" && m["type"] != "get_usage") order.push_back(m["type"]);
        return order;
    };
    ASSERT_TRUE(eventually([&] { return commands().size() >= 2; }));
    // The reload belongs to setting up the connection and must come before a command that was
    // waiting earlier. Comparing the whole list also catches a duplicate marker.
    EXPECT_EQ(commands(), (std::vector<std::string>{"reload_config", "marker"}));
    EXPECT_EQ(h.records("auth").size(), 1u);
}

}  // namespace
