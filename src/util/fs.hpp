// File helpers for private data: folders created 0700, whole-file reads, 0600 writes that never
// follow a link, the one atomic file replacement, errors as the system's error text.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace util {

// The system's text for an error code ("Permission denied").
std::string error_text(const std::error_code& ec);
std::string errno_text(int err);

// Creates the folder and every missing ancestor, each new one with mode 0700.
Status create_private_dirs(const std::filesystem::path& dir);
// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);
// Creates or truncates the file with mode 0600, writes every byte and syncs it; a link at path is
// refused, not written through.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the file exclusively (it must not exist, not even as a link) with mode 0600, writes
// every byte, syncs it.
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);
// Replaces path atomically: the bytes go to a new temporary file beside it (a name of its own,
// created exclusively with mode 0600), which is synced and renamed over path; a reader sees the
// old file or the new one, never a part. On failure path is as it was and the temporary file is
// gone; the error is "failed to write {tmp}: {error}" or "failed to rename {tmp} -> {path}: {error}".
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace util
