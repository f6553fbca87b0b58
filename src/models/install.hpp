// Finishing a downloaded model: the archive's digest, the confined extraction, the model's folder
// inside it and the swap into the models folder with a backup of the earlier install. None of
// these logs or emits; each returns its result or an error text with a Chinese fixed part.
#pragma once

#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace models {

// Bytes available to this user on the volume holding the path.
util::Result<std::uint64_t> available_bytes(const std::filesystem::path& path);
// The size of the blocks that files take space in on the volume holding the path.
util::Result<std::uint64_t> block_size(const std::filesystem::path& path);
// The two queries as the work that needs them asks them: the volume's own unless a test hands in
// others.
using VolumeQuery = std::function<util::Result<std::uint64_t>(const std::filesystem::path&)>;
struct VolumeQueries {
    VolumeQuery available_bytes = models::available_bytes;
    VolumeQuery block_size = models::block_size;
};

// 64 lower-case hex digits of the file's SHA-256, read in 64 KiB blocks.
util::Result<std::string> sha256_file(const std::filesystem::path& path);

// Unpacks the zip archive into `folder` (a leftover there is removed first). Every entry lands
// under the folder's real path: names are normalised, folders on the way resolved, files opened
// without following links, links created only when they stay inside their model's folder; stored
// modes are ignored (but for the owner's executable bit when asked) and declared sizes bound what
// is written. Before anything is written, the space the entries take on disk (each file in whole
// blocks, each folder in blocks for the names it lists) must be available.
struct ExtractOptions {
    bool keep_executable_bit = false;  // a regular file stored executable is created 0755, else 0644
    VolumeQueries volume;              // of the folder's volume
};
util::Status extract_archive_blocking(const std::filesystem::path& archive, const std::filesystem::path& folder,
                                      ExtractOptions options = {});
// The same on the runtime's pool for blocking work; "解压任务失败: {}" when that work cannot finish.
boost::asio::awaitable<util::Status> extract_archive(std::filesystem::path archive, std::filesystem::path folder,
                                                     ExtractOptions options = {});
// Whether an error of the extraction refuses the archive itself (an invalid or unsupported
// archive, a name that leaves the folder): the same bytes would be refused again. An i/o failure
// is not such a refusal.
bool is_refused_archive(const std::string& extract_error);

// folder/id when it is a folder (links followed), else "压缩包内容异常：未找到顶层目录 {id}".
util::Result<std::filesystem::path> find_top_level_dir(const std::filesystem::path& folder, const std::string& id);

// Moves `source` to `target`, keeping an earlier `target` as "<name>.old-<UTC time>" until the new
// folder stands, and putting it back when the move fails.
util::Status replace_model_dir(const std::filesystem::path& source, const std::filesystem::path& target);

// Removes a folder with everything in it without following links: a link at the path is removed
// itself, nothing there is success, a plain file is refused ("Not a directory").
util::Status remove_folder_tree(const std::filesystem::path& path);

}  // namespace models
