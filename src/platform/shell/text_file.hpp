// Writing a text file for the page, only below the user's Downloads, Documents or Desktop folder.
// "..", look-alike prefixes, links at any step, hard links and files that are not regular are
// refused.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// The folders the page may write below: the XDG Downloads, Documents and Desktop folders (each
// falling back to ~/Downloads, ~/Documents, ~/Desktop), through scoped_roots.
std::vector<std::filesystem::path> writable_roots();
// The folders without any that resolves to the home folder or to one above it (an XDG folder set
// to home would open all of home to the page).
std::vector<std::filesystem::path> scoped_roots(const std::vector<std::filesystem::path>& folders,
                                                const std::filesystem::path& home);

// The folder a save dialog opens in when the page names only a file: the first of `roots`, made
// when missing (a fresh profile may have no Downloads folder yet); the next one when it cannot be
// made; none when no root is left.
std::optional<std::filesystem::path> save_folder(const std::vector<std::filesystem::path>& roots);

// Writes `contents` to `path` when its folder is one of `roots` (as given or as its real path) or
// lies below one, reached from the root without passing a link, and the file is new or a regular
// file with no other link. The error is "forbidden path: {path}" or "failed to write {path}: {why}".
util::Status write_text_file(const std::string& path, const std::string& contents,
                             const std::vector<std::filesystem::path>& roots);

}  // namespace shell
