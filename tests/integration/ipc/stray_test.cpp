// The stray sweep stops same-user python processes running tessivane.main for this application
// folder and nothing else.
#include "config/store.hpp"
#include "ipc/backend.hpp"
#include "platform/process.hpp"
#include "support/config_sandbox.hpp"
#include "support/ipc_harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts one process that the stray sweep has to stop and others that each differ from it in one
// respect: the data folder, the command line, the interpreter or the user. Then
// ipc::kill_stale_backends() runs once, and running() tells from try_wait(), which succeeds
// without a value while the child lives, who is left. The sweep may start only when both backends
// listen and the other user's process has changed its uid.
bool running(process::Child& c) {
    auto r = c.try_wait();
    return r.ok() && !*r;
}

TEST(StraySweep, StopsOnlySameUserBackendsOfThisApplicationFolder) {
    test::ConfigSandbox sandbox;
    const auto backend_dir = fs::path(TESSIVANE_SOURCE_DIR) / "backend" / "python";
    auto spawn = [](process::SpawnOptions o) {
        auto c = process::spawn(o);
        EXPECT_TRUE(c) << c.error();
        return std::move(c).value();
    };
    auto backend = [&](const fs::path& data_dir, const fs::path& record) {
        return spawn({"python3",
                      {"-m", "tessivane.main", "--port", std::to_string(ipc::pick_free_port().value())},
                      backend_dir,
                      {{"TESSIVANE_DATA_DIR", data_dir.string()}, {"TESSIVANE_FAKE_RECORD", record.string()}}});
    };
    const auto record = sandbox.root() / "stray.jsonl";
    const auto other_record = sandbox.root() / "other.jsonl";
    auto stray = backend(config::data_dir(), record);
    // The backend of another instance, started with another application folder.
    auto other_folder = backend(sandbox.root() / "other-appdata" / "com.tessivane.desktop" / "data", other_record);
    // Python with a --port argument, but without tessivane.main on its command line.
    auto unrelated = spawn({"python3", {"-c", "import time; time.sleep(120)", "--port", "9000"}});
    // The closing ":" keeps sh itself running, as a shell may replace itself with its last
    // command, and then tessivane.main would vanish from the command line.
    auto not_python = spawn({"sh", {"-c", "sleep 120; :", "tessivane.main"}});
    std::optional<process::Child> other_user;
    // Only root may change to another uid, so for an ordinary user this case is left out.
    if (::getuid() == 0)
        other_user = spawn({"python3", {"-c", "import os, time; os.setuid(65534); time.sleep(120)", "tessivane.main"}});

    // The stray is past the interpreter's start-up (its command line is final) once it listens.
    for (const auto& r : {record, other_record}) {
        ASSERT_TRUE(test::eventually([&] {
            auto lines = test::read_json_lines(r);
            return !lines.empty() && lines.back()["event"] == "listening";
        }));
    }
    // The process starts as root and is a same-user python until setuid has run; a sweep before
    // that would find the wrong uid.
    if (other_user) {
        ASSERT_TRUE(test::eventually([&] {
            for (auto& p : process::list_processes())
                if (p.pid == other_user->pid()) return p.uid == 65534;
            return false;
        }));
    }

    ipc::kill_stale_backends();
    // Waiting for the stray's end first gives the sweep time to act before the others are found
    // alive.
    EXPECT_TRUE(test::eventually([&] { return !running(stray); }));
    EXPECT_TRUE(running(other_folder));
    EXPECT_TRUE(running(unrelated));
    EXPECT_TRUE(running(not_python));
    if (other_user) {
        EXPECT_TRUE(running(*other_user));
    }
}

}  // namespace
