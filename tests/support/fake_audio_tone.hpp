// Sound for tests on the private sound server: a tone file and a way to run pactl/paplay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fake_audio {

// A stereo 16-bit WAV of a 440 Hz sine at half of full scale.
std::filesystem::path write_tone(const std::filesystem::path& dir, uint32_t rate, double seconds);

// Runs a program found through PATH (no shell) and waits for it; its exit code, -1 when it could
// not run. Its standard output goes to *out when given.
int run_program(std::vector<std::string> argv, std::string* out = nullptr);

}  // namespace fake_audio
