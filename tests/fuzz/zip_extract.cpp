// Fuzz target: a model archive unpacked into a temporary folder two levels below a sandbox.
// Whatever the archive holds, nothing may appear in the sandbox outside the extraction folder,
// and no link in it may lead outside the top-level folder that holds it.
#include "models/install.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace {

fs::path sandbox, archive, folder;

bool inside(const fs::path& p, const fs::path& dir) {
    auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
    return d == dir.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static char dir[] = "/tmp/tessivane-fuzz-zip.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    sandbox = fs::canonical(dir);
    archive = sandbox / "archive.zip";
    folder = sandbox / "a" / "b" / "extract";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::ofstream(archive, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
    (void)models::extract_archive_blocking(archive, folder);
    for (auto it = fs::recursive_directory_iterator(sandbox); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        if (p == archive || p == sandbox / "a" || p == sandbox / "a" / "b" || p == folder) continue;
        if (!inside(p, folder)) std::abort();
        if (!it->is_symlink()) continue;
        std::error_code ec;
        const fs::path real = fs::weakly_canonical(p, ec);
        if (!ec && !inside(real, folder / *fs::relative(p, folder).begin())) std::abort();
    }
    if (!models::remove_folder_tree(folder)) std::abort();
    return 0;
}
