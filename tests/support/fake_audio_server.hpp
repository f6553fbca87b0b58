// A sound server of a test's own: a PulseAudio with only the modules the test names, on a socket
// in a private folder, which this process (and the pactl/paplay it runs) is pointed at.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fake_audio {

class PrivatePulse {
public:
    // Points PULSE_SERVER at the server's socket; nothing runs until start().
    PrivatePulse();
    // Stops the server it started (only that one) and restores PULSE_SERVER.
    ~PrivatePulse();
    PrivatePulse(const PrivatePulse&) = delete;
    PrivatePulse& operator=(const PrivatePulse&) = delete;

    // Starts the server with these modules (each "name args...") and waits until it answers.
    bool start(const std::vector<std::string>& modules);
    // The PULSE_SERVER value that reaches it.
    const std::string& server() const { return server_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string server_;
    std::string old_server_;
    bool had_old_server_ = false;
};

}  // namespace fake_audio
