// The stand-in backend on an interpreter without site packages (python3 -S first on PATH, as a
// version manager's python3 would be): the whole link works, and Beast, as an outside peer, finds
// its WebSocket side as RFC 6455 has it (fragments, ping and pong, close codes, invalid text).
#include "link_fixture.hpp"

#include "platform/process.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

const std::string SECRET(43, 's');

// A directory whose python3 runs Debian's interpreter with -S: no site packages, so nothing
// beyond the standard library can be imported.
fs::path bare_python(const fs::path& root) {
    const fs::path dir = root / "bare-python";
    fs::create_directories(dir);
    const fs::path exe = dir / "python3";
    std::ofstream(exe) << "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n";
    ::chmod(exe.c_str(), 0755);
    return dir;
}

class PathFirst {
public:
    explicit PathFirst(const fs::path& dir) {
        const char* old = std::getenv("PATH");
        saved_ = old ? old : "";
        ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
    }
    ~PathFirst() { ::setenv("PATH", saved_.c_str(), 1); }

private:
    std::string saved_;
};

TEST_F(LinkTest, StandInRunsOnAnInterpreterWithoutSitePackages) {
    const PathFirst path(bare_python(sandbox.root()));
    // Without the standard library alone the import fails at once.
    auto probe = process::run_captured({"python3", {"-c", "import websockets"}}, 30s);
    ASSERT_TRUE(probe);
    ASSERT_NE(probe->exit_status, 0);

    h.start();
    ASSERT_TRUE(eventually([&] { return connected() && h.records("reload").size() >= 1; }, 60s))
        << sandbox.log_text();
    const auto cmdline = h.records("start").at(0)["cmdline"];
    ASSERT_GE(cmdline.size(), 2u);
    EXPECT_EQ(cmdline[1], "-S");
    // Audio reaches it and a subtitle comes back.
    for (int i = 0; i < 50; ++i) h.capture().send(test::tone_chunk(1920, 0.5f));
    for (int i = 0; i < 30; ++i) h.capture().send(test::tone_chunk(1920, 0.0f));
    EXPECT_TRUE(eventually([&] { return !shell.events("subtitle").empty(); })) << sandbox.log_text();
}

// The stand-in alone on a port of its own (on the bare interpreter), talked to by Beast.
class StandInPeer : public ::testing::Test {
protected:
    void SetUp() override {
        port = ipc::pick_free_port().value();
        process::SpawnOptions o{"python3",
                                {"-m", "tessivane.main", "--port", std::to_string(port)},
                                fs::path(TESSIVANE_SOURCE_DIR) / "backend" / "python",
                                {{"TESSIVANE_IPC_SECRET", SECRET}, {"TESSIVANE_FAKE_RECORD", record.string()}}};
        backend = process::spawn(o).value();
        ASSERT_TRUE(eventually([&] {
            auto r = test::read_json_lines(record);
            return !r.empty() && r.back()["event"] == "listening";
        })) << "the stand-in did not listen";
    }

    void open(websocket::stream<asio::ip::tcp::socket>& ws) {
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), "/");  // Beast checks Sec-WebSocket-Accept
    }

    std::string read_text(websocket::stream<asio::ip::tcp::socket>& ws) {
        boost::beast::flat_buffer b;
        ws.read(b);
        return boost::beast::buffers_to_string(b.data());
    }

    // Reads until the stand-in's close frame; its status code.
    unsigned read_until_closed(websocket::stream<asio::ip::tcp::socket>& ws) {
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        while (!ec) {
            b.clear();
            ws.read(b, ec);
        }
        EXPECT_EQ(ec, websocket::error::closed) << ec.message();
        return ws.reason().code;
    }

    test::ConfigSandbox sandbox;
    PathFirst path{bare_python(sandbox.root())};
    fs::path record = sandbox.root() / "record.jsonl";
    std::uint16_t port = 0;
    process::Child backend;
    asio::io_context io;
};

TEST_F(StandInPeer, FragmentsPingsAndTheClosingHandshake) {
    websocket::stream<asio::ip::tcp::socket> ws(io);
    open(ws);
    ws.write(asio::buffer(nlohmann::json{{"secret", SECRET}, {"type", "auth"}}.dump()));
    // reload_config in 8-byte fragments.
    ws.auto_fragment(true);
    ws.write_buffer_bytes(8);
    ws.write(asio::buffer(std::string(R"({"type":"reload_config"})")));
    EXPECT_EQ(nlohmann::json::parse(read_text(ws)), (nlohmann::json{{"type", "asr_connection"}, {"state", "ok"}}));

    bool ponged = false;
    ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
        if (kind == websocket::frame_type::pong && payload == "hello") ponged = true;
    });
    ws.ping("hello");
    ws.write(asio::buffer(std::string(R"({"type":"ping"})")));
    EXPECT_EQ(nlohmann::json::parse(read_text(ws))["type"], "pong");
    EXPECT_TRUE(ponged);

    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    ASSERT_TRUE(eventually([&] {
        for (auto& r : test::read_json_lines(record))
            if (r["event"] == "closed") return r["code"] == 1000 && r["reason"] == "bye";
        return false;
    })) << "the stand-in did not record the close";
}

TEST_F(StandInPeer, RefusedAuthAndBrokenTextCloseWithTheirCodes) {
    struct Case {
        std::string first;
        unsigned code;
    };
    const std::string bad_utf8 = "{\"type\":\"\xff\xfe\"}";
    for (const Case& c : {Case{nlohmann::json{{"secret", "wrong"}, {"type", "auth"}}.dump(), 1008},
                          Case{R"({"type":"ping"})", 1008}, Case{bad_utf8, 1007}}) {
        websocket::stream<asio::ip::tcp::socket> ws(io);
        open(ws);
        if (c.code == 1007) ws.write(asio::buffer(nlohmann::json{{"secret", SECRET}, {"type", "auth"}}.dump()));
        ws.write(asio::buffer(c.first));
        EXPECT_EQ(read_until_closed(ws), c.code) << c.first;
    }
}

}  // namespace
