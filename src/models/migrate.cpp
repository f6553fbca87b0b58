// Shipped-model migration: copy to a temporary name, rename into place, then drop the source.
#include "models/migrate.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace models {
namespace {

constexpr const char* MIGRATE_TAG = "MODELS";
constexpr const char* TEMP_PREFIX = ".migrate-";

// The file name as UTF-8, each byte that does not start a well-formed sequence as U+FFFD.
std::string lossy_name(const fs::path& p) { return util::to_utf8_lossy(p.filename().native()); }

// The list is for log lines: names are quoted and escaped so that a quote or line break inside a
// name cannot blur where it ends.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        // Unsigned, because bytes of multi-byte UTF-8 characters would be negative as a signed
        // char and fall under the test for control characters below.
        for (unsigned char c : names[i]) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\0': out += "\\0"; break;
                default:
                    if (c < 0x20 || c == 0x7f) {
                        char buf[12];
                        std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                        out += buf;
                    } else {
                        out += static_cast<char>(c);
                    }
            }
        }
        out += '"';
    }
    return out + "]";
}

// Both paths are resolved first, so links and ".." cannot disguise the real place; a path that
// cannot be resolved counts as outside.
bool inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return false;
    fs::path f = fs::canonical(folder, ec);
    if (ec) return false;
    // The comparison goes by whole path components, so /opt/app2 is not inside /opt/app, as a text
    // prefix test would claim. The path is inside when every component of the folder was matched,
    // and a folder is inside itself.
    auto [fend, pit] = std::mismatch(f.begin(), f.end(), p.begin(), p.end());
    return fend == f.end();
}

}  // namespace

bool is_model_folder_name(const std::string& name) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    return name == "silero-vad" || name.rfind("faster-whisper-", 0) == 0;
}

// The function calls itself for each subfolder and merges into a target that already exists,
// replacing files of the same name.
util::Status copy_dir_recursive(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return util::err("创建目录失败 " + target.string() + ": " + util::error_text(ec));
    fs::directory_iterator it(source, ec);
    if (ec) return util::err("读取目录失败 " + source.string() + ": " + util::error_text(ec));
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // Only a failed step to the next entry sets ec here; the test after the loop turns it into
        // the error. Failures on single entries use their own codes.
        if (ec) break;
        const fs::path from = it->path();
        const fs::path to = target / from.filename();
        std::error_code st_ec;
        const fs::file_status st = fs::symlink_status(from, st_ec);
        if (st_ec) continue;  // an entry that cannot be read is passed over
        std::error_code op;
        if (fs::is_symlink(st)) {
            // The link's text is copied as it stands, so a relative link resolves from its new
            // place.
            fs::path link = fs::read_symlink(from, op);
            if (!op) {
                fs::remove(to, op);
                // create_symlink refuses an existing name, hence the removal above. Its error is
                // dropped because a name still in the way makes the next call fail.
                op.clear();
                fs::create_symlink(link, to, op);
            }
        } else if (fs::is_directory(st)) {
            auto sub = copy_dir_recursive(from, to);
            if (!sub) return sub;
            continue;
        } else {
            // Whatever is neither a link nor a folder lands here. Something that is not a regular
            // file, such as a socket, makes copy_file fail and so ends the copy.
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, op);
        }
        if (op) return util::err("复制文件失败 " + from.string() + ": " + util::error_text(op));
    }
    if (ec) return util::err("读取目录失败 " + source.string() + ": " + util::error_text(ec));
    return {};
}

MigrationReport migrate_bundled_models(const fs::path& source, const fs::path& target, bool remove_source) {
    MigrationReport report;
    std::error_code ec;
    // No shipped models is a normal case and gives an empty report without a log line.
    if (!fs::is_directory(source, ec)) return report;
    fs::create_directories(target, ec);
    if (ec) {
        config::log_error(MIGRATE_TAG, "create models dir for migration failed: " + util::error_text(ec));
        return {};
    }
    fs::directory_iterator it(source, ec);
    if (ec) {
        config::log_error(MIGRATE_TAG, "read bundled models dir failed: " + util::error_text(ec));
        return {};
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!fs::is_directory(it->path(), entry_ec)) continue;
        const std::string name = lossy_name(it->path());
        if (!is_model_folder_name(name)) continue;
        const fs::path dest = target / it->path().filename();
        // An existing folder is taken as installed and is neither compared nor updated.
        if (fs::exists(dest, entry_ec)) {
            report.skipped.push_back(name);
            continue;
        }
        // The temporary folder lies in target itself, so the rename stays on one file system. Its
        // name, such as .migrate-silero-vad, does not pass is_model_folder_name.
        const fs::path temp = target / (TEMP_PREFIX + it->path().filename().native());
        fs::remove_all(temp, entry_ec);  // left by an interrupted run
        util::Status copied = copy_dir_recursive(it->path(), temp);
        if (copied) {
            entry_ec.clear();
            fs::rename(temp, dest, entry_ec);
            // A failed rename is turned into a failed copy, so the one branch below cleans up and
            // reports both cases.
            if (entry_ec) copied = util::err("rename " + temp.string() + ": " + util::error_text(entry_ec));
        }
        if (copied) {
            report.copied.push_back(name);
        } else {
            // One model's failure does not stop the loop; the others are still tried.
            std::error_code ignored;
            fs::remove_all(temp, ignored);
            config::log_error(MIGRATE_TAG, "migrate model " + name + " failed: " + copied.error());
            report.failed.push_back(name);
        }
    }
    // Skipped models do not keep the source, but a single failed one does, so it is still there to
    // copy from at the next start.
    if (report.failed.empty() && remove_source) {
        fs::remove_all(source, ec);
        if (ec)
            config::log_info(MIGRATE_TAG, "bundled models source not removed (likely no permission under Program Files); harmless");
        else
            report.source_removed = true;
    }
    return report;
}

std::string describe(const MigrationReport& r) {
    return "copied=" + quoted_list(r.copied) + " skipped=" + quoted_list(r.skipped) +
           " failed=" + quoted_list(r.failed) + " source_removed=" + (r.source_removed ? "true" : "false");
}

void migrate_bundled_models() {
    const fs::path source = config::project_root() / "backend" / "python" / "models";
    std::error_code ec;
    // Tested here as well as in the overload below, so a start with nothing to migrate writes no
    // log lines.
    if (!fs::is_directory(source, ec)) return;
    const fs::path target = config::models_dir();
    config::log_info("MODELS", "migrating bundled models from " + source.string() + " to " + target.string());
    // On Linux this link points to the running executable, so its parent is the program's folder
    // wherever the program was started from.
    const fs::path program_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
    // If the link could not be read, the program's folder is unknown and the source is kept.
    const bool removable = !ec && inside(source, program_dir);
    auto report = migrate_bundled_models(source, target, removable);
    config::log_info("MODELS", "bundled model migration done: " + describe(report));
}

}  // namespace models
