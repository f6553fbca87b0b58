// The signal handler and its writer. Everything the handler touches is prepared at install time
// (paths, frame buffer, alternate stack); in the handler only async-signal-safe calls are made:
// open, write, read, close, stat, clock_gettime, the gettid system call, sigaction, raise, alarm,
// and Boost.Stacktrace's safe dump of the frames.
#include "diagnostics/crash_handler.hpp"

#include "util/fs.hpp"
#include "util/time.hpp"

#include <boost/stacktrace/safe_dump_to.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace diagnostics {
namespace {

constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t MAX_FRAMES = 128;
constexpr std::size_t ALT_STACK_SIZE = 128 * 1024;
constexpr unsigned WATCHDOG_SECS = 10;  // a dump that hangs is ended by SIGALRM

char CRASH_PATH[PATH_MAX];
char LOG_PATH[PATH_MAX];
const void* FRAMES[MAX_FRAMES + 1];
char COPY_BUFFER[4096];
struct sigaction PREVIOUS[NSIG];
std::atomic<long> WRITER_TID{0};

void put(int fd, const char* text, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, text, n);
        if (w <= 0) return;
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

void put(int fd, const char* text) { put(fd, text, std::strlen(text)); }

void put_number(int fd, unsigned long long v, unsigned base) {
    char digits[32];
    std::size_t n = 0;
    do {
        const unsigned d = static_cast<unsigned>(v % base);
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        v /= base;
    } while (v != 0);
    char out[34];
    std::size_t k = 0;
    if (base == 16) {
        out[k++] = '0';
        out[k++] = 'x';
    }
    while (n > 0) out[k++] = digits[--n];
    put(fd, out, k);
}

void put_field(int fd, const char* name, unsigned long long v, unsigned base = 10) {
    put(fd, name);
    put(fd, " ");
    put_number(fd, v, base);
    put(fd, "\n");
}

void copy_file(int fd, const char* path) {
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    for (;;) {
        const ssize_t n = ::read(in, COPY_BUFFER, sizeof COPY_BUFFER);
        if (n <= 0) break;
        put(fd, COPY_BUFFER, static_cast<std::size_t>(n));
    }
    ::close(in);
}

void write_crash_file(int sig, const siginfo_t* info, std::size_t stored_frames) {
    const int fd = ::open(CRASH_PATH, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct stat log {};
    const bool have_log = ::stat(LOG_PATH, &log) == 0;

    put(fd, "tessivane-crash 1\n");
    put_field(fd, "signal", static_cast<unsigned long long>(sig));
    put_field(fd, "code", static_cast<unsigned long long>(static_cast<unsigned>(info ? info->si_code : 0)));
    put_field(fd, "address", reinterpret_cast<unsigned long long>(info ? info->si_addr : nullptr), 16);
    put_field(fd, "time", static_cast<unsigned long long>(now.tv_sec < 0 ? 0 : now.tv_sec));
    put_field(fd, "thread", static_cast<unsigned long long>(::syscall(SYS_gettid)));
    put_field(fd, "log_size", have_log ? static_cast<unsigned long long>(log.st_size) : 0);

    for (std::size_t i = 0; i + 1 < stored_frames && FRAMES[i] != nullptr; ++i)
        put_field(fd, "frame", reinterpret_cast<unsigned long long>(FRAMES[i]), 16);

    put(fd, "maps\n");
    copy_file(fd, "/proc/self/maps");
    ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    const long tid = ::syscall(SYS_gettid);
    long idle = 0;
    if (!WRITER_TID.compare_exchange_strong(idle, tid)) {
        if (idle == tid) {  // the dump itself faulted
            ::signal(sig, SIG_DFL);
            ::raise(sig);
            return;
        }
        for (;;) ::pause();  // the first crashing thread ends the process
    }
    ::alarm(WATCHDOG_SECS);
    // Skips the handler's own frame: the first kept one is the signal return trampoline, the
    // second the interrupted instruction.
    const std::size_t stored = boost::stacktrace::safe_dump_to(1, FRAMES, sizeof FRAMES);
    write_crash_file(sig, info, stored);
    ::sigaction(sig, &PREVIOUS[sig], nullptr);
    // A fault repeats when the handler returns; a signal that was sent must be raised again.
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

bool copy_path(char* out, const std::string& path) {
    if (path.size() + 1 > PATH_MAX) return false;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

util::Status install_alt_stack() {
    static void* stack = nullptr;
    if (stack) return {};
    void* mem = ::mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return util::err("alternate signal stack: " + util::errno_text(errno));
    stack_t ss{};
    ss.ss_sp = mem;
    ss.ss_size = ALT_STACK_SIZE;
    if (::sigaltstack(&ss, nullptr) != 0) {
        const int e = errno;
        ::munmap(mem, ALT_STACK_SIZE);
        return util::err("alternate signal stack: " + util::errno_text(e));
    }
    stack = mem;
    return {};
}

}  // namespace

std::string crash_file_path() { return CRASH_PATH; }

util::Status install_crash_handler(const std::filesystem::path& folder, const std::filesystem::path& log_file) {
    if (auto made = util::create_private_dirs(folder); !made) return made;
    const std::string name = std::string(CRASH_FILE_PREFIX) + std::to_string(util::unix_millis()) + "-" +
                             std::to_string(::getpid()) + CRASH_FILE_SUFFIX;
    if (!copy_path(CRASH_PATH, (folder / name).string()) || !copy_path(LOG_PATH, log_file.string()))
        return util::err("crash file path too long");
    // The first unwind may set up state of its own; do it now, outside any handler.
    (void)boost::stacktrace::safe_dump_to(FRAMES, sizeof FRAMES);
    if (auto alt = install_alt_stack(); !alt) return alt;

    static bool installed = false;
    if (installed) return {};
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : SIGNALS)
        if (::sigaction(sig, &action, &PREVIOUS[sig]) != 0)
            return util::err("install handler for signal " + std::to_string(sig) + ": " + util::errno_text(errno));
    installed = true;
    return {};
}

}  // namespace diagnostics
