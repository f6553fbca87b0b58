// The link against a backend or a neighbour that misbehaves: oversized messages, text that would
// forge log records, handshake answers we did not ask for, squatters on the backend's port, and a
// backend whose listener is held by a process it started.
#include "link_fixture.hpp"

#include "ipc/backend.hpp"
#include "overlay/overlay.hpp"
#include "platform/process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// The stand-in plays these texts on the first connection, 20 ms apart.
void script(test::LinkHarness& h, const fs::path& file, const std::vector<std::string>& texts) {
    nlohmann::json steps = nlohmann::json::array();
    for (const auto& t : texts) steps.push_back({{"after_ms", 20}, {"text", t}});
    std::ofstream(file) << steps.dump();
    h.behaviour("SCRIPT", file.string());
}

// Building the message through the JSON library escapes quotes and control characters, so a test
// can pass text of its choice as long as it is valid UTF-8.
std::string subtitle(const std::string& text) {
    return nlohmann::json{{"type", "subtitle"}, {"text", text}}.dump();
}

// The backend sends the words under "text", but the event carries them under "source". Tests put
// "end" in their last message, so once it is seen the messages scripted before it have been sent
// too.
bool saw_subtitle(fake::FakeShell& shell, const std::string& source) {
    for (auto& e : shell.events("subtitle"))
        if (e.payload["source"] == source) return true;
    return false;
}

// A listening socket on [::]:port that takes IPv6 connections only.
int ipv6_only_listener(std::uint16_t port) {
    // Returns the descriptor, which the caller has to close, or -1 when the port can't be bound or
    // listened on.
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(LinkTest, OversizedMessagesAreDroppedAndLongSubtitlesCut) {
    std::string wide;
    // One character of three bytes, so 300000 of them make 900000 bytes, below the 1048576 limit.
    // A multi-byte character also shows whether the later cut counts characters or bytes.
    for (int i = 0; i < 300000; ++i) wide += "\xe5\xad\x97";  // 900 KB: under the limit
    // The first two texts are 16 MiB and 2 MiB and come one after the other, so both are over the
    // limit within a single stretch. The third passes the limit but is too long to show whole.
    script(h, sandbox.root() / "script.json",
           {subtitle(std::string(16 << 20, 'x')), subtitle(std::string(2 << 20, 'y')), subtitle(wide),
            subtitle("end")});
    h.start();

    ASSERT_TRUE(eventually([&] { return saw_subtitle(shell, "end"); }, 60s)) << sandbox.log_text();
    auto subs = shell.events("subtitle");
    // Of the four messages only the wide one and "end" become events. This stops the test if the
    // count is off, since the next line indexes the list.
    ASSERT_EQ(subs.size(), 2u);
    // The maximum counts characters, and each takes three bytes here; a cut by bytes would leave
    // only a third of this size.
    EXPECT_EQ(subs[0].payload["source"].get<std::string>().size(), overlay::SUBTITLE_TEXT_MAX * 3);
    EXPECT_EQ(log_count("dropped a backend message over 1048576 bytes"), 1u);  // one line per stretch
    // The log gives the length before the cut, 3 * 300000. The trailing space keeps a longer
    // number from matching.
    EXPECT_EQ(log_count("subtitle message source_len=900000 "), 1u);
    // Still the first connection.
    EXPECT_EQ(h.records("connect").size(), 1u);
    EXPECT_TRUE(connected());
}

TEST_F(LinkTest, BackendTextIsLoggedEscapedAndCut) {
    // The value tries to end its own log record and begin another with a timestamp and a tag line,
    // then adds a terminal escape sequence.
    const std::string forged = "x\r\n2026-01-01 00:00:00.000\n[APP] INFO\nforged\x1b[2J";
    script(h, sandbox.root() / "script.json",
           {nlohmann::json{{"type", "usage_error"}, {"kind", forged}}.dump(),
            nlohmann::json{{"type", "asr_connection"}, {"state", std::string(5000, 's')}}.dump(),
            nlohmann::json{{"type", "subtitle"}, {"text", "end"}, {"utterance_id", forged}}.dump()});
    h.start();
    ASSERT_TRUE(eventually([&] { return saw_subtitle(shell, "end"); })) << sandbox.log_text();

    const auto log = sandbox.log_text();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // Had the line breaks been written raw, this text would stand in the log as the lines of a
    // separate record.
    EXPECT_EQ(log.find("\n[APP] INFO\nforged"), std::string::npos);
    const std::string escaped = "x\\r\\n2026-01-01 00:00:00.000\\n[APP] INFO\\nforged";
    EXPECT_EQ(log_count("usage_error from backend: kind=" + escaped + "\\x1b[2J\n"), 1u);
    EXPECT_EQ(log_count("utterance_id=Some(\"" + escaped + "\\u001b[2J\")"), 1u);
    // A long value is cut at about 1 KiB.
    const auto state = log.find("asr_connection state=sss");
    // Needed before the substr below, which would throw if the search had found nothing.
    ASSERT_NE(state, std::string::npos);
    const auto line = log.substr(state, log.find('\n', state) - state);
    // The measured piece runs from "asr_connection" to the line break, so it includes 21
    // characters of label. Uncut, the 5000 characters of state would make it far longer than this
    // bound.
    EXPECT_LT(line.size(), 1100u);
    EXPECT_GT(line.size(), 1000u);
}

class AnswerTest : public LinkTest {
protected:
    // The backend answers the handshake with this header; every attempt must fail before the
    // secret goes out.
    void expect_refused(const std::string& header, const std::string& log) {
        h.behaviour("ANSWER_HEADER", header);
        h.start();
        // Two failures are awaited, not one, so the checks below also cover a retry: a refused
        // answer must not make the next attempt more lenient.
        EXPECT_TRUE(eventually([&] { return log_count("connection failed: " + log) >= 2; })) << sandbox.log_text();
        EXPECT_TRUE(h.records("auth").empty());
        EXPECT_FALSE(connected());
    }
};

TEST_F(AnswerTest, ExtensionWeDidNotAskForIsRefused) {
    expect_refused("Sec-WebSocket-Extensions: permessage-deflate",
                   "the backend answered with an extension we did not ask for: permessage-deflate");
}

TEST_F(AnswerTest, SubprotocolWeDidNotAskForIsRefused) {
    expect_refused("Sec-WebSocket-Protocol: chat", "the backend answered with a subprotocol we did not ask for: chat");
}

TEST_F(LinkTest, IPv6OnlyListenerOnThePortIsNotCountedAsASquatter) {
    const auto port = ipc::pick_free_port().value();
    // The listener is opened first, so it is already there when the link looks at who holds the
    // port.
    const int squatter = ipv6_only_listener(port);
    ASSERT_GE(squatter, 0);
    script(h, sandbox.root() / "script.json", {subtitle("end")});
    h.use_port(port);
    h.start();
    EXPECT_TRUE(eventually([&] { return saw_subtitle(shell, "end"); })) << sandbox.log_text();
    EXPECT_EQ(log_count("is not the backend we started"), 0u);
    // An unchanged URL shows that the link didn't move the backend elsewhere because of the IPv6
    // neighbour.
    EXPECT_EQ(ipc::ipc_url_for_testing(*h.link), "ws://127.0.0.1:" + std::to_string(port));
    h.stop();
    ::close(squatter);
}

TEST_F(LinkTest, SquatterOnThePortMovesTheBackendToANewPort) {
    // Another stand-in holds the port; our "backend" is a process that listens nowhere.
    const auto impostor_record = sandbox.root() / "impostor.jsonl";
    const auto port = ipc::pick_free_port().value();
    // The impostor runs the same program as a real backend but writes to its own record file, so
    // h.records() stays free of its events.
    auto impostor = process::spawn({"python3",
                                    {"-m", "tessivane.main", "--port", std::to_string(port)},
                                    fs::path(TESSIVANE_SOURCE_DIR) / "backend" / "python",
                                    {{"TESSIVANE_FAKE_RECORD", impostor_record.string()}}});
    ASSERT_TRUE(impostor) << impostor.error();
    // The link may only start once the impostor listens; otherwise the first attempts could find
    // the port empty and not be counted as meeting a squatter.
    ASSERT_TRUE(eventually([&] {
        auto r = test::read_json_lines(impostor_record);
        return !r.empty() && r.back()["event"] == "listening";
    }));
    script(h, sandbox.root() / "script.json", {subtitle("end")});
    // This child is alive but owns no socket, so whatever answers on the port can't be it. It
    // sleeps for 120 s, longer than the 60 s wait below.
    h.slot->child = process::spawn({"sleep", {"120"}}).value();
    h.use_url("ws://127.0.0.1:" + std::to_string(port));
    h.start(false);

    ASSERT_TRUE(eventually([&] { return saw_subtitle(shell, "end"); }, 60s)) << sandbox.log_text();
    // Each of the three refusals logs this line once, and the third triggers the move to a new
    // port.
    EXPECT_EQ(log_count("is not the backend we started"), 3u);
    EXPECT_EQ(log_count("port " + std::to_string(port) +
                        " refused 3 times in a row; restarting the backend on a new port"),
              1u);
    EXPECT_EQ(log_count("restarted python backend is listening"), 1u);
    // The sleep process writes no records, so the first "start" belongs to the backend launched by
    // the restart.
    const auto started = h.records("start").at(0);
    EXPECT_NE(started["port"], port);
    EXPECT_EQ(ipc::ipc_url_for_testing(*h.link), "ws://127.0.0.1:" + std::to_string(started["port"].get<int>()));
    // It got as far as the handshake, never to the secret.
    size_t connects = 0;
    // The ownership check comes after the connection but before auth. The impostor therefore sees
    // one "connect" for each refusal, three in all, and no "auth".
    for (auto& r : test::read_json_lines(impostor_record)) {
        EXPECT_NE(r["event"], "auth");
        connects += r["event"] == "connect";
    }
    EXPECT_EQ(connects, 3u);
}

TEST_F(LinkTest, BackendStartedThroughALauncherIsOurs) {
    // The child we start holds no socket; its own child, in its process group, listens.
    h.behaviour("LAUNCHER", "1");
    h.start();
    ASSERT_TRUE(eventually([&] { return connected() && auths() == 1; })) << sandbox.log_text();
    ASSERT_EQ(h.records("launcher").size(), 1u);
    // The process that listens is not the child held in the slot. Comparing the socket's owner
    // with the child's pid alone would reject this backend; the process group has to count as
    // well.
    EXPECT_NE(h.records("start").at(0)["pid"], h.backend_pid());
    EXPECT_EQ(log_count("is not the backend we started"), 0u);
    EXPECT_TRUE(ipc::backend_owns_port(*h.slot, h.port()));
}

TEST_F(LinkTest, OwnershipCountsOnlyListenersThatTakeTheLoopbackConnection) {
    h.start(true, false);
    ASSERT_TRUE(eventually([&] { return connected(); })) << sandbox.log_text();
    const auto ours = h.port();
    // Opened after the backend is connected, so two listeners now share the port number, one for
    // each address family.
    const int v6only = ipv6_only_listener(ours);
    ASSERT_GE(v6only, 0);
    const auto other = ipc::pick_free_port().value();
    // This listener belongs to the test process itself, which is outside the backend's process
    // group.
    int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(other);
    ASSERT_EQ(::bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(v4, 4), 0);

    EXPECT_TRUE(ipc::backend_owns_port(*h.slot, ours));     // beside an IPv6-only listener
    EXPECT_FALSE(ipc::backend_owns_port(*h.slot, other));   // someone else's listener
    ::close(v4);
    // An empty port must give false as well: finding no foreign listener is not proof of
    // ownership.
    EXPECT_FALSE(ipc::backend_owns_port(*h.slot, other));   // nobody listens
    h.stop();
    ::close(v6only);
}

}  // namespace
