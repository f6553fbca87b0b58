// File helpers for private data: folders created 0700, whole-file reads, 0600 writes, errors as
// the system's error text.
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
// Creates or truncates the file with mode 0600, writes every byte and syncs it.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
// Creates the file exclusively (it must not exist) with mode 0600, writes every byte, syncs it.
Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace util
