// Zip archives built in memory for the model tests (header-only; the user links libzip through
// the models module): plain files, folders, symbolic links and names no archiver would write.
#pragma once

#include <zip.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

struct ZipEntry {
    enum class Kind { File, Folder, Link };
    std::string name;
    std::string content;  // the file's bytes or the link's target
    Kind kind = Kind::File;
    std::uint32_t mode = 0;  // stored Unix mode bits (0: the kind's usual ones)

    static ZipEntry file(std::string n, std::string c, std::uint32_t mode = 0) { return {std::move(n), std::move(c), Kind::File, mode}; }
    static ZipEntry folder(std::string n) { return {std::move(n), {}, Kind::Folder, 0}; }
    static ZipEntry link(std::string n, std::string target) { return {std::move(n), std::move(target), Kind::Link, 0}; }
};

// Writes the entries, in order, into a new archive at `path`. Stored entries keep file contents
// findable in the archive's bytes.
inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries, bool store = true) {
    std::filesystem::remove(path);
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    std::vector<std::unique_ptr<std::string>> keep;  // the buffers must outlive zip_close
    for (const auto& e : entries) {
        zip_int64_t idx;
        if (e.kind == ZipEntry::Kind::Folder) {
            idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            keep.push_back(std::make_unique<std::string>(e.content));
            zip_source_t* src = zip_source_buffer(za, keep.back()->data(), keep.back()->size(), 0);
            idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (idx >= 0 && store) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        }
        if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
        std::uint32_t mode = e.mode ? e.mode
                             : e.kind == ZipEntry::Kind::Link ? (S_IFLNK | 0777)
                             : e.kind == ZipEntry::Kind::Folder ? (S_IFDIR | 0755)
                                                                  : (S_IFREG | 0644);
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The archive's bytes with the first occurrence of `needle` changed in its first byte.
inline void flip_first(const std::filesystem::path& path, const std::string& needle) {
    std::string bytes = read_bytes(path);
    auto at = bytes.find(needle);
    if (at == std::string::npos) throw std::runtime_error("needle not in archive");
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    write_bytes(path, bytes);
}

}  // namespace test
