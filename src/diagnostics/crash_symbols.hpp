// Turning a crashed process's frame addresses into modules, offsets and, where this process has
// the same file loaded, function names and source lines.
#pragma once

#include "diagnostics/crash_file.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace diagnostics {

// A file mapped into a process: its lowest and highest address.
struct Image {
    std::string path;
    std::uint64_t inode = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct ResolvedFrame {
    std::uint64_t address = 0;
    std::string module;  // empty when the address lies in no mapped file
    std::uint64_t image_addr = 0;
    std::string function;  // empty when unknown
    std::string file;
    unsigned line = 0;
};

std::vector<Image> images_of(const std::vector<Mapping>& maps);

// The crash's frames, innermost first; names are looked up through the image of the same file
// (path and inode) in `current`, the images of this process.
std::vector<ResolvedFrame> resolve_frames(const CrashFile& crash, const std::vector<Image>& current);

// The images of this process, from /proc/self/maps.
std::vector<Image> current_images();

}  // namespace diagnostics
