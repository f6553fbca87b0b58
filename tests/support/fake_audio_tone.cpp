// Tone files and program runs for the sound tests.
#include "fake_audio_tone.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

// Writes a stereo PCM WAV file sample by sample, and starts child programs with this process's
// environment, optionally collecting their standard output through a pipe. The two functions share
// no state. A test can hand the path returned by the first to a player started by the second,
// which blocks until that child ends.
extern char** environ;

namespace fake_audio {

std::filesystem::path write_tone(const std::filesystem::path& dir, uint32_t rate, double seconds) {
    auto path = dir / ("tone-" + std::to_string(rate) + "-" + std::to_string(seconds) + ".wav");
    const uint16_t channels = 2;
    const auto frames = static_cast<uint32_t>(rate * seconds);
    // Two bytes per sample: 48000 Hz for 0.5 s gives 24000 frames and 96000 data bytes, so the
    // RIFF size below is 96036. The fields go out in host byte order, which matches WAV on a
    // little-endian machine.
    const uint32_t data_bytes = frames * channels * 2;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + data_bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(channels * 2);
    u16(16);
    f.write("data", 4);
    u32(data_bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        auto v = static_cast<int16_t>(std::lround(16383.0 * std::sin(2.0 * M_PI * 440.0 * i / rate)));
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v));
    }
    return path;
}

int run_program(std::vector<std::string> argv, std::string* out) {
    int fds[2] = {-1, -1};
    if (out && pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close first, or read would never see end of file. Draining
    // before waitpid keeps a child with much output from blocking on a full pipe.
    if (out) {
        close(fds[1]);
        char buf[256];
        ssize_t n;
        while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
        close(fds[0]);
    }
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace fake_audio
