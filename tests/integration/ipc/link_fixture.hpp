// Shared fixture of the backend link scenarios: a config sandbox, a fake shell, the harness.
#pragma once

#include "ipc/link_state.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_shell.hpp"
#include "support/ipc_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;
using test::eventually;

class LinkTest : public ::testing::Test {
protected:
    size_t log_count(const std::string& needle) const {
        const auto log = sandbox.log_text();
        size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
    bool connected() const { return h.link->IPC_CONNECTED.load(); }
    // Successful auths seen by the stand-in.
    size_t auths() const {
        size_t n = 0;
        for (auto& r : h.records("auth")) n += r.value("ok", false) ? 1 : 0;
        return n;
    }
    // The link takes audio: connected and authenticated, and the connection's outbox handed to the
    // audio bridge, which happens before the first reload_config is queued on it. Audio sent while
    // no outbox is there is dropped, as the bridge drops it before any connection.
    bool takes_audio() const { return connected() && auths() == 1 && !h.records("reload").empty(); }
    // The "text" records of one connection of one process, in order.
    std::vector<nlohmann::json> texts(const nlohmann::json& pid, int conn) const {
        std::vector<nlohmann::json> out;
        for (auto& r : h.records("text"))
            if (r["pid"] == pid && r["conn"] == conn && r.contains("msg")) out.push_back(r["msg"]);
        return out;
    }
    static double now_seconds() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    test::ConfigSandbox sandbox;
    // Held as the program holds its shell: work that outlives a call keeps a share of it.
    std::shared_ptr<fake::FakeShell> shell_owner = std::make_shared<fake::FakeShell>();
    fake::FakeShell& shell = *shell_owner;
    test::LinkHarness h{shell, sandbox.root()};
};
