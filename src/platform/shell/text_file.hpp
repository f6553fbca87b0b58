// Writing a text file for the page, only below the user's Downloads, Documents or Desktop folder.
// The scope is checked on the real path: "..", look-alike prefixes and symlinks out are refused.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace shell {

// The folders the page may write below: the XDG Downloads, Documents and Desktop folders (each
// falling back to ~/Downloads, ~/Documents, ~/Desktop).
std::vector<std::filesystem::path> writable_roots();

// Writes `contents` to `path` when its real parent folder is one of `roots` or lies below one and
// the file itself is not a symlink; the error is "forbidden path: {path}" or the write failure.
util::Status write_text_file(const std::string& path, const std::string& contents,
                             const std::vector<std::filesystem::path>& roots);

}  // namespace shell
