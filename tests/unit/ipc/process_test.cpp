// Child processes (spawn, stop, reap), socket ownership from /proc, and backend slot control.
#include "ipc/backend.hpp"
#include "platform/process.hpp"

#include "support/config_sandbox.hpp"
#include "util/fd.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `pred` every 10 ms. The predicate is tested before the deadline, so it runs at least once
// and gets a last try after the final sleep. The long default limit costs a passing test nothing,
// because the loop ends as soon as the predicate holds.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Reports through ADD_FAILURE because the ASSERT_ macros need a function that returns void, and
// this one hands the child back by value.
process::Child spawn_or_die(process::SpawnOptions o) {
    auto c = process::spawn(o);
    if (!c) ADD_FAILURE() << c.error();
    return std::move(c).value();
}

// Sixty seconds outlast the 20 s default of eventually(), so a sleeper that ends during a wait was
// ended by the test and did not just run out.
process::Child sleeper() { return spawn_or_die({"sleep", {"60"}}); }

// True only when try_wait() succeeded and its value is true. A failed query counts as not reaped,
// so inside eventually() it leads to another try.
bool reaped(process::Child& c) {
    auto r = c.try_wait();
    return r.ok() && *r;
}

TEST(Spawn, ArgumentsFolderAndEnvironment) {
    test::ConfigSandbox sandbox;
    ::setenv("TESS_KEEP", "kept", 1);
    // The "sh" after the script becomes $0, so "a b" is $1 and must arrive unsplit. `out` is a
    // relative path and lands in the sandbox only if the working folder was applied. TESS_KEEP is
    // already "kept" in our own environment, so "replaced" shows that the given entry wins over
    // the inherited one.
    auto c = spawn_or_die({"sh",
                           {"-c", "printf '%s|%s|%s|%s' \"$PWD\" \"$TESS_X\" \"$TESS_KEEP\" \"$1\" > out", "sh", "a b"},
                           sandbox.root(),
                           {{"TESS_X", "one"}, {"TESS_KEEP", "replaced"}}});
    // The file is read only after the child has been reaped; by then printf has finished writing
    // it.
    ASSERT_TRUE(eventually([&] { return reaped(c); }));
    EXPECT_EQ(WEXITSTATUS(*c.status()), 0);
    EXPECT_EQ(sandbox.read(sandbox.root() / "out"), sandbox.root().string() + "|one|replaced|a b");
    ::unsetenv("TESS_KEEP");
}

TEST(Spawn, MissingProgramIsAnError) {
    // The failed start has to come back from spawn() itself, not later as the exit status of a
    // child.
    auto c = process::spawn({"tessivane-no-such-program-x", {}});
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("tessivane-no-such-program-x"), std::string::npos);
}

// A child tied to our life is forked from a thread of its own, so that it lives on when the
// thread that asked for it ends; otherwise it starts as any other child.
TEST(TiedSpawn, StartsAsAnyChildAndOutlivesTheThreadThatAskedForIt) {
    test::ConfigSandbox sandbox;
    // `exec` puts sleep in the shell's place under the same pid, so the pid checked below stays
    // that of the long-running process.
    process::SpawnOptions o{"sh", {"-c", "printf '%s|%s' \"$PWD\" \"$TESS_X\" > out; exec sleep 60"}, sandbox.root(),
                            {{"TESS_X", "one"}}};
    o.die_with_parent = true;
    std::optional<process::Child> c;
    // The join ends the asking thread before anything is checked, and makes it safe to read `c`,
    // which that thread assigned by reference.
    std::thread([&] { c = spawn_or_die(o); }).join();
    ASSERT_TRUE(c && c->pid() > 0);
    // The child leads a process group of its own, which lets one signal to the group reach its
    // descendants too.
    EXPECT_EQ(::getpgid(c->pid()), c->pid());
    // Compares the content rather than waiting for the file to exist: the shell creates `out`
    // before printf fills it.
    ASSERT_TRUE(eventually([&] { return sandbox.read(sandbox.root() / "out") == sandbox.root().string() + "|one"; }));
    // Gives a death caused by the ended thread time to show. Checked at once, a child about to die
    // could still pass as alive.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(reaped(*c));
    EXPECT_TRUE(c->stop(5s));
}

TEST(TiedSpawn, MissingProgramOrFolderIsAnError) {
    process::SpawnOptions missing{"tessivane-no-such-program-x", {}};
    missing.die_with_parent = true;
    auto c = process::spawn(missing);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "tessivane-no-such-program-x: No such file or directory");
    // The program exists here and the folder does not, yet the error carries the program's name:
    // "sleep: No such file or directory".
    process::SpawnOptions nowhere{"sleep", {"60"}, "/tessivane-no-such-folder"};
    nowhere.die_with_parent = true;
    auto d = process::spawn(nowhere);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "sleep: No such file or directory");
}

TEST(KeptOutput, TheLastBytesOfBothOutputsFromALineStart) {
    process::SpawnOptions o{"sh", {"-c", "i=0; while [ $i -lt 100 ]; do echo \"line $i\"; i=$((i+1)); done; "
                                         "echo 'no model file' >&2; exit 3"}};
    o.keep_output = 40;
    auto c = spawn_or_die(o);
    ASSERT_TRUE(eventually([&] { return reaped(c); }));
    ASSERT_TRUE(c.output());
    // A reaped child does not mean that its pipes have been read to the end, so the text is
    // compared only once the output is closed.
    ASSERT_TRUE(c.output()->wait_closed(5s));
    EXPECT_EQ(c.output()->text(), "line 97\nline 98\nline 99\nno model file\n");
    EXPECT_EQ(process::describe_status(*c.status()), "exit status 3");
    auto killed = sleeper();
    killed.stop(5s);
    EXPECT_EQ(process::describe_status(*killed.status()), "killed by signal SIGTERM");
}

TEST(Stop, TermReachesEvenAStoppedProcess) {
    auto c = sleeper();
    // A stopped process keeps SIGTERM pending until it is continued, while SIGKILL would end it at
    // once. SIGTERM in the final status therefore shows that the child was resumed within the
    // grace time. The 20 s keep a slow machine from reaching the kill first.
    ASSERT_TRUE(process::send_signal(c.pid(), SIGSTOP));
    c.stop(20s);
    ASSERT_TRUE(c.status());
    EXPECT_TRUE(WIFSIGNALED(*c.status()));
    EXPECT_EQ(WTERMSIG(*c.status()), SIGTERM);
}

TEST(Stop, KillAfterGraceAndAlwaysReaped) {
    test::ConfigSandbox sandbox;
    // The marker is created after SIGTERM is set to be ignored. Without waiting for it, stop()
    // could reach Python while it is still starting, and the child would die of SIGTERM instead of
    // SIGKILL.
    auto c = spawn_or_die({"python3", {"-c", "import signal,sys,time\n"
                                             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                             "open(sys.argv[1],'w').close()\n"
                                             "time.sleep(60)",
                                       "ready-marker"}, sandbox.root()});
    ASSERT_TRUE(eventually([&] { return fs::exists(sandbox.root() / "ready-marker"); }));
    const pid_t pid = c.pid();
    c.stop(300ms);
    ASSERT_TRUE(c.status());
    EXPECT_EQ(WTERMSIG(*c.status()), SIGKILL);
    // A killed child that nobody waited for stays in /proc as a zombie, so the missing entry
    // proves the reaping and not just the kill.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(Stop, GivesUpOnAProcessThatOutlivesKillAndReapsItLater) {
    // Stands in for a child stuck in the kernel: it stays in the test's own process group, so the
    // signals stop() sends to the child's group never reach it.
    const pid_t pid = ::fork();
    // The forked copy must never leave this loop, or it would run the rest of the tests a second
    // time. pause() returns after a handled signal, hence the loop.
    if (pid == 0) {
        for (;;) ::pause();
    }
    ASSERT_GT(pid, 0);
    process::Child c(pid);
    // Both limits are short because no signal can arrive; false says that the process was still
    // there when they ran out.
    EXPECT_FALSE(c.stop(100ms, 300ms));
    EXPECT_EQ(c.pid(), -1);  // let go: dropping the handle does not wait again
    // The result is the number of abandoned children still left: 1 while this one lives, 0 once a
    // later call has collected it.
    EXPECT_EQ(process::reap_abandoned(), 1u);

    ::kill(pid, SIGKILL);
    // This SIGKILL goes to the pid, not to a group, so it does arrive. The end takes a moment, so
    // reap_abandoned() is called until nothing is left.
    EXPECT_TRUE(eventually([] { return process::reap_abandoned() == 0; }));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST(Stop, DroppingTheHandleStopsTheWholeGroup) {
    test::ConfigSandbox sandbox;
    // A shell running a script leaves background jobs in its own process group, so the inner sleep
    // belongs to the group that the handle has to stop.
    auto c = spawn_or_die({"sh", {"-c", "sleep 60 & echo $! > grandchild; wait"}, sandbox.root()});
    const auto file = sandbox.root() / "grandchild";
    // The shell creates the file before echo writes to it; reading it while empty would leave the
    // pid at 0.
    ASSERT_TRUE(eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
    pid_t grandchild = 0;
    std::ifstream(file) >> grandchild;
    const pid_t pid = c.pid();
    { auto gone = std::move(c); }
    // The child is checked at once because the destructor has already waited for it. The
    // grandchild is not ours to wait for, so its end is polled.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_TRUE(eventually([&] { return !process::process_alive(grandchild); }));
}

TEST(Sockets, ListenerOwnershipFromProc) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the kernel choose a free one; getsockname() then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const auto port = ntohs(a.sin_port);

    auto inodes = process::listening_socket_inodes(port);
    ASSERT_EQ(inodes.size(), 1u);
    EXPECT_TRUE(process::process_holds_socket(::getpid(), inodes[0]));
    // The listener was opened without SOCK_CLOEXEC, so this also requires that spawn() does not
    // pass our descriptors on to the child.
    auto other = sleeper();
    EXPECT_FALSE(process::process_holds_socket(other.pid(), inodes[0]));
    ::close(fd);
    EXPECT_TRUE(process::listening_socket_inodes(port).empty());
}

// A TCP listener on an ephemeral port of the address; its port, or 0 when the address cannot be bound here.
uint16_t listen_on(util::UniqueFd& fd, const char* address, bool v6only = false) {
    sockaddr_storage a{};
    socklen_t len;
    if (auto* v4 = reinterpret_cast<sockaddr_in*>(&a); ::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        if (::inet_pton(AF_INET6, address, &v6->sin6_addr) != 1) return 0;
        v6->sin6_family = AF_INET6;
        len = sizeof *v6;
    }
    fd = util::UniqueFd(::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only = v6only ? 1 : 0;
    // Set explicitly both ways, since the default is a system setting, and before bind(), after
    // which it can no longer change.
    if (a.ss_family == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return 0;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 4) != 0) return 0;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

TEST(Sockets, ListenersThatLoopbackReaches) {
    const struct {
        const char* address;
        bool v6only;
        bool reached;
    } cases[] = {
        {"127.0.0.1", false, true},        {"0.0.0.0", false, true},   {"::", false, true},
        {"::ffff:127.0.0.1", false, true}, {"::", true, false},        {"::1", false, false},
        {"127.0.0.2", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + (c.v6only ? " (IPv6 only)" : ""));
        // Declared inside the loop so that each listener closes before the next case opens its
        // own.
        util::UniqueFd fd;
        const uint16_t port = listen_on(fd, c.address, c.v6only);
        if (port == 0) {
            ADD_FAILURE() << "cannot listen there";
            continue;
        }
        const auto inodes = process::listening_socket_inodes(port);
        EXPECT_EQ(inodes.size(), c.reached ? 1u : 0u);
        if (!inodes.empty()) {
            EXPECT_TRUE(process::process_holds_socket(::getpid(), inodes[0]));
        }
    }
}

TEST(ProcessList, SeesOwnerAndCommandLine) {
    // The trailing `:` keeps the shell from replacing itself with sleep as its last command, which
    // would change the command line under this pid.
    auto c = spawn_or_die({"sh", {"-c", "sleep 60; :", "tessivane-marker"}});
    auto all = process::list_processes();
    auto it = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.pid == c.pid(); });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->uid, ::getuid());
    EXPECT_EQ(it->argv, (std::vector<std::string>{"sh", "-c", "sleep 60; :", "tessivane-marker"}));
}

TEST(BackendControl, FreePortsAreNonZero) {
    std::set<std::uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
        auto p = ipc::pick_free_port();
        ASSERT_TRUE(p);
        EXPECT_NE(*p, 0);
        ports.insert(*p);
    }
    // More than one distinct port is enough: a port that was only picked, not kept, may be handed
    // out again.
    EXPECT_GT(ports.size(), 1u);
}

TEST(BackendControl, RunningAndExitedAsTheWatchdogSeesThem) {
    auto slot = std::make_shared<ipc::BackendSlot>();
    // The watchdog shares the slot, so it sees each change made to it below. An empty slot already
    // counts as exited.
    auto watchdog = ipc::make_backend_watchdog(slot, std::make_shared<ipc::LinkState>());
    EXPECT_FALSE(ipc::get_backend_running(*slot));
    EXPECT_TRUE(watchdog->backend_exited());

    slot->child = sleeper();
    EXPECT_TRUE(ipc::get_backend_running(*slot));
    EXPECT_FALSE(watchdog->backend_exited());
    // The flag alone must not make a live child look exited.
    slot->BACKEND_RESTARTING = true;
    EXPECT_FALSE(watchdog->backend_exited());
    slot->BACKEND_RESTARTING = false;
    EXPECT_FALSE(watchdog->owns_listener(1));

    process::send_signal(slot->child->pid(), SIGKILL);
    EXPECT_TRUE(eventually([&] { return watchdog->backend_exited(); }));
    EXPECT_FALSE(ipc::get_backend_running(*slot));
}

TEST(BackendControl, SecondRestartWhileOneRunsIsHandled) {
    test::ConfigSandbox sandbox;
    ipc::BackendSlot slot;
    ipc::LinkState link;
    // Set by hand to act as a restart under way. The second call returns true for "handled" and
    // starts no child.
    slot.BACKEND_RESTARTING = true;
    EXPECT_TRUE(ipc::restart_python_backend(slot, link));
    EXPECT_FALSE(slot.child);
    EXPECT_TRUE(slot.BACKEND_RESTARTING);  // the running restart clears it, not the refused one
    EXPECT_NE(sandbox.log_text().find("backend restart already in progress, treating as handled"), std::string::npos);
}

// The exit marks the slot as exiting for good; another slot restarts as before.
TEST(BackendControl, ExitStopsTheBackendAndForbidsRestarts) {
    test::ConfigSandbox sandbox;
    auto slot = std::make_shared<ipc::BackendSlot>();
    slot->child = sleeper();
    const pid_t pid = slot->child->pid();
    ipc::stop_python_backend(*slot);
    EXPECT_FALSE(slot->child);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_NE(sandbox.log_text().find("killing python backend pid=" + std::to_string(pid)), std::string::npos);
    EXPECT_TRUE(ipc::shutting_down(*slot));
    ipc::LinkState link;
    // Refused with false, unlike the true given while another restart is running.
    EXPECT_FALSE(ipc::restart_python_backend(*slot, link));
    EXPECT_FALSE(slot->child);
    // The slot has no child, which made a fresh slot count as exited in the watchdog test above.
    // After the exit it must not, or the watchdog would take the intended stop for a crash.
    EXPECT_FALSE(ipc::make_backend_watchdog(slot, std::make_shared<ipc::LinkState>())->backend_exited());
    EXPECT_FALSE(ipc::shutting_down(ipc::BackendSlot{}));
}

}  // namespace
