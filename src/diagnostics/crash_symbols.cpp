// Frame resolution. Names come from Boost.Stacktrace with libbacktrace (debug information and
// symbol tables of the files this process has loaded).
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "diagnostics/crash_symbols.hpp"

#include "util/fs.hpp"

#include <boost/stacktrace/frame.hpp>

#include <algorithm>
#include <map>

namespace diagnostics {
namespace {

// The end is exclusive, so an address equal to it belongs to the next image. An image spans all
// mappings of its file, so an address in a gap between them counts as inside.
const Image* image_at(const std::vector<Image>& images, std::uint64_t address) {
    for (const Image& i : images)
        if (address >= i.start && address < i.end) return &i;
    return nullptr;
}

// The path alone is not enough: a file replaced since the crash can keep its path but get a new
// inode, and the old offsets would then name the wrong functions.
const Image* same_file(const std::vector<Image>& images, const Image& wanted) {
    for (const Image& i : images)
        if (i.path == wanted.path && i.inode == wanted.inode) return &i;
    return nullptr;
}

}  // namespace

// Merges the several mappings of a file into one span: 0x1000-0x2000 and 0x3000-0x5000 of the same
// path become 0x1000-0x5000. Offsets in resolve_frames count from that lowest start.
std::vector<Image> images_of(const std::vector<Mapping>& maps) {
    std::map<std::string, Image> by_path;
    for (const Mapping& m : maps) {
        // Keeps only mappings backed by a file; anonymous memory and pseudo names such as
        // "[stack]" have no symbols to look up.
        if (m.path.empty() || m.path[0] != '/' || m.inode == 0) continue;
        auto [it, fresh] = by_path.try_emplace(m.path, Image{m.path, m.inode, m.start, m.end});
        if (!fresh) {
            it->second.start = std::min(it->second.start, m.start);
            it->second.end = std::max(it->second.end, m.end);
        }
    }
    std::vector<Image> out;
    for (auto& [path, image] : by_path) out.push_back(std::move(image));
    // The map yields the images by path; callers get them by address.
    std::sort(out.begin(), out.end(), [](const Image& a, const Image& b) { return a.start < b.start; });
    return out;
}

// An unreadable map gives an empty list, with which resolve_frames still fills modules but no
// names.
std::vector<Image> current_images() {
    auto text = util::read_file("/proc/self/maps");
    return text ? images_of(parse_maps(*text)) : std::vector<Image>{};
}

// Gives one result per crash frame in the same order, even for an address in no image, so the
// stack keeps its depth.
std::vector<ResolvedFrame> resolve_frames(const CrashFile& crash, const std::vector<Image>& current) {
    const std::vector<Image> crashed = images_of(crash.maps);
    std::vector<ResolvedFrame> out;
    for (std::size_t i = 0; i < crash.frames.size(); ++i) {
        ResolvedFrame f;
        f.address = crash.frames[i];
        const Image* image = image_at(crashed, f.address);
        if (image) {
            f.module = image->path;
            f.image_addr = image->start;
            if (const Image* here = same_file(current, *image)) {
                // The first two frames are the signal trampoline and the interrupted instruction;
                // the others are return addresses, looked up one byte back inside the call.
                const std::uint64_t back = i >= 2 ? 1 : 0;
                // The loader may place the file elsewhere in this process, so the offset is
                // carried over: address 0x5123 in an image at 0x5000, loaded here at 0x9000,
                // becomes 0x9123, or 0x9122 for a return address. f.address keeps the crashed
                // process's value.
                const std::uint64_t local = here->start + (f.address - image->start) - back;
                boost::stacktrace::frame frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(local));
                f.function = frame.name();
                f.file = frame.source_file();
                f.line = static_cast<unsigned>(frame.source_line());
            }
        }
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace diagnostics
