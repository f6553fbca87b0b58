// The foreign settings-lock holder.
#include "support/foreign_lock.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Has a separate flock process take the settings lock, then waits until a probe of its own finds
// the lock taken. The constructor leaves the group leader's pid in holder_ and the outcome in
// held_. release() signals the whole group and reaps the leader, and the destructor goes through
// it too.
extern char** environ;

namespace test {

ForeignSettingsLock::ForeignSettingsLock(const std::filesystem::path& app_dir) {
    std::filesystem::create_directories(app_dir / "config");
    const std::string lock_file = (app_dir / "config" / "settings.json.lock").string();
    const char* argv[] = {"flock", lock_file.c_str(), "sleep", "600", nullptr};
    // In a process group of its own: flock's child holds the lock too, and both are stopped.
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    const int spawned = ::posix_spawnp(&holder_, "flock", nullptr, &attr, const_cast<char**>(argv), environ);
    ::posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
        holder_ = 0;
        return;
    }
    for (int i = 0; i < 2000 && !held_; ++i) {
        int probe = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // flock() locks belong to the open file description, so this fresh open conflicts with the
        // holder's. A probe that wins the lock drops it at close, leaving it free for the holder.
        held_ = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0;
        if (probe >= 0) ::close(probe);
        if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ForeignSettingsLock::~ForeignSettingsLock() { release(); }

void ForeignSettingsLock::release() {
    // Also keeps a zero out of kill(), which would signal the test's own process group.
    if (holder_ <= 0) return;
    ::kill(-holder_, SIGTERM);
    ::waitpid(holder_, nullptr, 0);
    holder_ = 0;
}

}  // namespace test
