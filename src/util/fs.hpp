// File helpers for private data: folders created 0700, whole-file reads, bounded reads of regular
// files, 0600 writes that never follow a link, the one atomic file replacement and the sweep of
// its leftovers, errors as the system's error text.
#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace util {

// The system's text for an error code ("Permission denied").
std::string error_text(const std::error_code& ec);
std::string errno_text(int err);

// Creates the folder and every missing ancestor, each new one with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);
// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// What a bounded read found: the bytes, or why there are none.
struct FileRead {
    enum class Fault {
        none,
        missing,      // nothing at the path (a dangling link too)
        not_regular,  // a FIFO, a device or a socket: never read
        too_large,    // more than the limit
        failed,       // the open or a read failed otherwise (permissions, i/o, a folder)
    };
    std::string bytes;
    Fault fault = Fault::none;
    std::string error;  // the reason when fault is not none ("is a FIFO, not a regular file")
    explicit operator bool() const { return fault == Fault::none; }
};
// A regular file of at most max_bytes, whole. A link is followed. Nothing else is opened for
// reading, and the open never waits (a FIFO without a writer, a device): a file that is not
// regular, or grows past the limit while it is read, gives no bytes.
FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);
// Creates or truncates the file with mode 0600, writes every byte and syncs it; a link at path is
// refused, not written through.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces path atomically: the bytes go to a new temporary file beside it (a name of its own,
// created exclusively with mode 0600), which is synced and renamed over path; a reader sees the
// old file or the new one, never a part. On failure path is as it was and the temporary file is
// gone; the error is "failed to write {tmp}: {error}" or "failed to rename {tmp} -> {path}: {error}".
Status replace_file(const std::filesystem::path& path, std::string_view bytes);
// Removes from dir the temporary files of replace_file ("<name>.tmp.<pid>-<n>", a regular file
// or a link) whose process no longer runs: a process killed between create and rename leaves
// one. Files of a running process (this one included) and every other name are kept. Answers
// the paths removed.
std::vector<std::filesystem::path> remove_replace_leftovers(const std::filesystem::path& dir);

}  // namespace util
