// Reading a crash file back: the fields the handler wrote, its frames and the memory map of the
// crashed process.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

// One line of /proc/<pid>/maps.
struct Mapping {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t offset = 0;
    std::uint64_t inode = 0;
    std::string path;  // may be empty or a pseudo name such as "[stack]"
};

struct CrashFile {
    int signal = 0;
    int code = 0;
    std::uint64_t address = 0;
    std::uint64_t time = 0;    // UNIX seconds
    std::uint64_t thread = 0;  // kernel thread id
    std::uint64_t log_size = 0;
    std::vector<std::uint64_t> frames;  // innermost first
    std::vector<Mapping> maps;
};

std::vector<Mapping> parse_maps(std::string_view text);

// Fails for a text that is not a crash file or has no signal; a file cut short keeps what it has.
util::Result<CrashFile> parse_crash_file(std::string_view text);

}  // namespace diagnostics
