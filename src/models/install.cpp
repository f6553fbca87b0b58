// The model's folder inside the extraction folder, the swap into place with a backup, removals
// that never follow links, and the queries of a volume's free space and block size.
#include "models/install.hpp"

#include "util/fs.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <optional>

namespace fs = std::filesystem;

namespace models {
namespace {

// rename(2) that refuses to replace anything at `to` (an empty folder included).
int rename_no_replace(const fs::path& from, const fs::path& to) {
    // The errno comes back as the result, so 0 means success and the caller can test it directly
    // as a condition.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace

util::Status remove_folder_tree(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself. With status, a link to a folder would pass as a
    // folder and the branch for links would never be taken.
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return {};
    if (fs::is_symlink(st)) {
        if (!fs::remove(path, ec)) return util::err(util::error_text(ec));
        return {};
    }
    if (!fs::is_directory(st)) return util::err(util::errno_text(ENOTDIR));
    fs::remove_all(path, ec);
    if (ec) return util::err(util::error_text(ec));
    return {};
}

util::Result<fs::path> find_top_level_dir(const fs::path& folder, const std::string& id) {
    fs::path p = folder / id;
    std::error_code ec;
    if (fs::is_directory(p, ec)) return p;
    return util::err("压缩包内容异常：未找到顶层目录 " + id);
}

// The order limits the damage of a failure: the earlier folder is moved aside, the new one moved
// in, and the backup deleted last.
util::Status replace_model_dir(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return util::err("创建模型目录失败: " + util::error_text(ec));
    }
    std::optional<fs::path> backup;
    // Asking about the link itself means that a dangling link at the target is moved aside too.
    if (fs::exists(fs::symlink_status(target, ec))) {
        std::string name = target.has_filename() ? util::to_utf8_lossy(target.filename().native()) : "model";
        fs::path b = target.parent_path() / (name + ".old-" + util::utc_stamp());
        // A backup name already in use makes this fail rather than overwrite the older backup. At
        // this point the installed model is still in place.
        if (int e = rename_no_replace(target, b)) return util::err("备份旧模型目录失败: " + util::errno_text(e));
        backup = b;
    }
    // A rename cannot cross file systems, so source must lie on the same one as target.
    fs::rename(source, target, ec);
    if (ec) {
        if (backup) {
            // A separate error code, so the message below still names the failure of the swap and
            // not the outcome of the restore.
            std::error_code ignored;
            fs::rename(*backup, target, ignored);
        }
        return util::err("替换模型目录失败: " + util::error_text(ec));
    }
    // The new model already stands, so a backup that cannot be removed does not turn the install
    // into a failure.
    if (backup) (void)remove_folder_tree(*backup);
    return {};
}

util::Result<std::uint64_t> available_bytes(const fs::path& path) {
    std::error_code ec;
    auto info = fs::space(path, ec);
    if (ec) return util::err(util::error_text(ec));
    return static_cast<std::uint64_t>(info.available);
}

util::Result<std::uint64_t> block_size(const fs::path& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return util::err(util::errno_text(errno));
    // statvfs counts blocks in units of f_frsize; f_bsize stands in when that is reported as 0.
    const std::uint64_t block = st.f_frsize ? st.f_frsize : st.f_bsize;
    // The result is at least 1, so callers can divide by it or round up to it.
    return block ? block : 1;
}

}  // namespace models
