// Download, verification, extraction and swap of an update package.
#include "updater/install.hpp"

#include "config/log.hpp"
#include "models/install.hpp"
#include "net/http.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace updater {
namespace fs = std::filesystem;
namespace {

// With the pid, two processes staging in the same second get apart names.
std::string stamp() { return util::utc_stamp() + "-" + std::to_string(::getpid()); }

// The folders the updater makes in the installation: the old version's files, the download.
constexpr std::string_view OLD_PREFIX = ".tessivane-old-";
constexpr std::string_view STAGING_PREFIX = ".tessivane-update-";
// Bounds both the package's list and the record of leftovers, the two files read through
// read_small_file.
constexpr std::size_t LIST_LIMIT = 64 * 1024;

// A small file of the installation: a regular file that is not a link, read without waiting on
// a pipe, at most `limit` bytes.
util::Result<std::string> read_small_file(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it and report on its
    // target. A missing file is no link and falls through to the read, which gives the error.
    if (fs::is_symlink(fs::symlink_status(path, ec))) return util::err("is a link, not a regular file");
    auto read = util::read_regular_file(path, limit);
    if (!read) return util::err(read.error);
    return std::move(read.bytes);
}

// Splits at newlines and drops a trailing carriage return, blank lines and lines whose first
// character is "#". The text "a\r\n\n#x\nb" gives "a" and "b": a last line without a newline
// counts too.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line[0] != '#') out.emplace_back(line);
        // Without this break the loop would not end: npos + 1 wraps to 0, so remove_prefix would
        // take nothing off the text.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A name in the top folder, and none of the updater's own.
bool plain_name(std::string_view name) {
    // The names are joined to the installation's path and renamed, so a slash or ".." would reach
    // outside it. Barring the ".tessivane-" prefix keeps the record, the staging folder and the
    // folder of old files out of the swap that relies on them.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos && !name.starts_with(".tessivane-");
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Asks about the name itself without following a link, so a dangling link still counts as present
// and its place as taken.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// The record of the folders the updater made in the installation.
std::vector<std::string> read_leftovers(const fs::path& install_dir) {
    // A missing record reads as an empty list, which is the normal state before the first update.
    auto text = read_small_file(install_dir / LEFTOVERS_RECORD, LIST_LIMIT);
    return text ? lines_of(*text) : std::vector<std::string>();
}

util::Status write_leftovers(const fs::path& install_dir, const std::vector<std::string>& names) {
    const fs::path record = install_dir / LEFTOVERS_RECORD;
    // An empty list is stored as no file at all. Removing a record that is already absent sets no
    // error, so this also succeeds when there was nothing to forget.
    if (names.empty()) {
        std::error_code ec;
        fs::remove(record, ec);
        return ec ? util::err("cannot remove " + record.string() + ": " + util::error_text(ec)) : util::Status{};
    }
    std::string text;
    for (const auto& n : names) text += n + "\n";
    return util::replace_file(record, text);
}

util::Status record_leftover(const fs::path& install_dir, const std::string& name) {
    auto names = read_leftovers(install_dir);
    names.push_back(name);
    return write_leftovers(install_dir, names);
}

// A failure here is logged and not returned, since the callers have a result of their own to give.
void forget_leftover(const fs::path& install_dir, const std::string& name) {
    auto names = read_leftovers(install_dir);
    std::erase(names, name);
    if (auto st = write_leftovers(install_dir, names); !st) config::log_error("APP", "update record: " + st.error());
}

// A folder of the updater's in the installation, recorded before it is made, so the swap is
// renames on one file system and the next start finds it by its name.
util::Result<fs::path> make_own_folder(const fs::path& install_dir, std::string_view prefix) {
    const std::string name = std::string(prefix) + stamp();
    fs::path folder = install_dir / name;
    if (auto st = record_leftover(install_dir, name); !st) return util::err("cannot record " + folder.string() + ": " + st.error());
    // mkdir fails on a name that already exists, so the folder handed back is a new, empty one,
    // open to its owner alone.
    if (::mkdir(folder.c_str(), 0700) != 0) {
        // Kept at once, because forget_leftover works on files and may overwrite errno before the
        // message is built.
        int e = errno;
        forget_leftover(install_dir, name);
        return util::err("cannot create " + folder.string() + ": " + util::errno_text(e));
    }
    return folder;
}

// The exact reason goes to the log; the user gets the general advice in the returned text.
util::Error not_packaged(const fs::path& install_dir, const std::string& why) {
    config::log_error("APP", "self-update refused: " + why);
    return util::err("Tessivane in " + install_dir.string() +
                     " was not installed from its update package and does not update itself: update it the way it was installed");
}

// Below 1 MiB the count is exact, above it the shift rounds down: 1048575 gives "1048575 bytes",
// 1572864 gives "1 MiB".
std::string size_text(std::uint64_t bytes) {
    return bytes < (1 << 20) ? std::to_string(bytes) + " bytes" : std::to_string(bytes >> 20) + " MiB";
}

// What the package may take: the cap, and the free space beside the installation when known.
struct Bounds {
    std::uint64_t cap = 0;
    std::optional<std::uint64_t> free;

    // Why `size` bytes are refused, or nothing.
    std::optional<std::string> refusal(std::uint64_t size) const {
        // A size equal to the limit passes: with the default cap of 512 MiB, 536870912 bytes are
        // taken and 536870913 refused. The cap is tested first, so a package too large for both is
        // told the cap.
        if (size > cap) return "the package is larger than " + size_text(cap);
        if (free && size > *free)
            return "not enough free space beside the installation: the package needs " + size_text(size) + ", " +
                   size_text(*free) + " available";
        return std::nullopt;
    }
};

// Writes the package to `file` as it arrives, syncs and closes it, and only then sorts out which
// error to report. A failed download leaves its partial file behind; download_and_install removes
// it with the staging folder.
util::Status download(const UpdateInfo& update, const fs::path& file, const InstallOptions& options,
                      const ProgressSink& progress) {
    // The free space is asked once, before the file exists. That fits the comparison in on_body,
    // where the received bytes are also counted from zero. When it is unknown, the cap alone
    // applies.
    Bounds bounds{options.max_package_bytes, std::nullopt};
    if (auto avail = options.volume.available_bytes(file.parent_path()))
        bounds.free = *avail;
    else
        config::log_info("APP", "free space beside the installation unknown: " + avail.error());
    // O_EXCL makes the open fail if anything already has this name, so the bytes go into a file
    // created here and readable by its owner alone.
    util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return util::err("cannot create " + file.string() + ": " + util::errno_text(errno));
    // The handlers can only return false to stop, so they leave the reason in write_error or
    // too_large, which are read after the transfer has ended.
    std::string write_error;
    std::optional<std::string> too_large;
    std::uint64_t received = 0;
    net::Request req;
    req.url = update.url;
    req.connect_timeout = options.connect_timeout;
    req.idle_timeout = options.idle_timeout;
    req.on_head = [&](long status, const net::Headers& headers) {
        if (status != 200) return true;  // body_only_on_success ends it after this
        // Stays null when no length is declared or it does not parse, and the Started event then
        // carries that null to the page.
        nlohmann::json length = nullptr;
        for (const auto& [k, v] : headers)
            if (k == "content-length") {
                try {
                    // stoull throws on text without leading digits and on a number out of range.
                    // The empty catch leaves the length null, so the download goes on under the
                    // running count in on_body.
                    length = std::stoull(v);
                } catch (...) {
                }
            }
        // The assignment is meant: it stores the refusal and tests it in one step. A declared 600
        // MiB under the default 512 MiB cap stops here, before the Started event and before any
        // byte is written.
        if (length.is_number() && (too_large = bounds.refusal(length.get<std::uint64_t>()))) return false;
        if (progress) progress({{"event", "Started"}, {"data", {{"contentLength", length}}}});
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        // An answer may declare no length: the bytes themselves are held to the bounds too.
        if ((too_large = bounds.refusal(received + chunk.size()))) return false;
        // Counted after the bounds check and before the write, so a chunk that would cross a limit
        // is refused whole and the file does not grow past it.
        received += chunk.size();
        // write may take less than it was given. If 4096 bytes of a 16384-byte chunk are taken,
        // the loop comes round with the remaining 12288; an interrupted call is repeated with
        // nothing removed.
        for (std::string_view left = chunk; !left.empty();) {
            ssize_t n = ::write(fd.get(), left.data(), left.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                write_error = util::errno_text(errno);
                return false;
            }
            left.remove_prefix(static_cast<size_t>(n));
        }
        if (progress) progress({{"event", "Progress"}, {"data", {{"chunkLength", chunk.size()}}}});
        return true;
    };
    // The handlers refer to local variables of this function, so the request must not outlive it.
    auto r = net::send(req);
    // The file's last writes are reported by fsync, or by the close: the first error is the one told.
    int sync_error = ::fsync(fd.get()) == 0 ? 0 : errno;
    // Closed by hand because the result matters here; release takes the descriptor from its owner
    // first, so it is not closed a second time.
    if (::close(fd.release()) != 0 && sync_error == 0) sync_error = errno;
    // The order decides which cause is told. A handler that stops the transfer may make the
    // request look failed as well, so its own reason is checked before the transfer's error.
    if (too_large) return util::err("update download refused: " + *too_large);
    if (!write_error.empty()) return util::err("cannot write " + file.string() + ": " + write_error);
    if (!r) return util::err("update download failed: " + r.error());
    if (r->status != 200) return util::err("update download failed: HTTP " + net::status_text(r->status));
    if (!r->body_error.empty()) return util::err("update download failed: " + r->body_error);
    if (sync_error != 0) return util::err("cannot write " + file.string() + ": " + util::errno_text(sync_error));
    // Sent once the file is complete and synced. It marks the end of the download, not of the
    // update: the signature has yet to be checked.
    if (progress) progress({{"event", "Finished"}});
    return {};
}

// The package's top folder: the extraction folder itself, or its one sub-folder.
util::Result<fs::path> package_root(const fs::path& folder, const std::string& exe) {
    // With "tessivane" directly in the folder, the folder is the root. With a single entry "app"
    // holding "app/tessivane", the root is "app"; a second entry beside "app" makes the choice
    // unclear and is an error. A link in the program's place is not accepted.
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(folder / exe, ec))) return folder;
    fs::path only;
    int count = 0;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        ++count;
        only = e.path();
    }
    if (count == 1 && fs::is_directory(fs::symlink_status(only, ec)) &&
        fs::is_regular_file(fs::symlink_status(only / exe, ec)))
        return only;
    return util::err("the update package holds no " + exe + " program");
}

// For failures of the key or the signature: the detail goes to the log, while the caller gets one
// fixed text whatever went wrong.
util::Error refused(const std::string& why) {
    config::log_error("APP", "update package refused: " + why);
    return util::err("signature verification failed");
}

// A refusal whose reason the user is told.
util::Error refused_because(const std::string& why) {
    config::log_error("APP", "update package refused: " + why);
    return util::err("update package refused: " + why);
}

// Takes off a single leading "v", so "v0.5.0" and "0.5.0" compare equal. The comparison in
// install_package is by text: "0.5" and "0.5.0" differ.
std::string without_v(std::string_view v) {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    return std::string(v);
}

// Moves the installation's own files into a recorded folder beside them and the new version's in;
// on a failure everything moves back.
util::Status swap_files(const fs::path& install_dir, const std::vector<std::string>& own, const fs::path& root,
                        const std::vector<std::string>& fresh) {
    auto aside = make_own_folder(install_dir, OLD_PREFIX);
    if (!aside) return util::err("cannot keep the running version: " + aside.error());
    // A name is added only after its rename succeeded, so undo reverses exactly the moves that
    // were made.
    std::vector<std::string> moved_out, moved_in;
    auto undo = [&] {
        // The new files go out first, because the old ones return to the same names. A move that
        // fails is logged and the rest are still tried.
        for (auto it = moved_in.rbegin(); it != moved_in.rend(); ++it)
            if (::rename((install_dir / *it).c_str(), (root / *it).c_str()) != 0)
                config::log_error("APP", "cannot move back " + (install_dir / *it).string() + ": " + util::errno_text(errno));
        for (auto it = moved_out.rbegin(); it != moved_out.rend(); ++it)
            if (::rename((*aside / *it).c_str(), (install_dir / *it).c_str()) != 0)
                config::log_error("APP", "cannot move back " + (install_dir / *it).string() + ": " + util::errno_text(errno));
        // rmdir takes only an empty folder, so one that still holds files stays, and so does its
        // entry in the record.
        if (::rmdir(aside->c_str()) == 0) forget_leftover(install_dir, aside->filename().string());
    };
    // With the old list a, b and the new list a, c, the installation ends up with the new a and c,
    // and the folder beside it holds the old a and b.
    for (const auto& name : own) {
        // A listed file that is already gone from the disk has nothing to set aside and does not
        // stop the update.
        if (!present(install_dir / name)) continue;
        if (::rename((install_dir / name).c_str(), (*aside / name).c_str()) != 0) {
            // Saved before undo, whose own renames may overwrite errno.
            int e = errno;
            undo();
            return util::err("cannot move " + (install_dir / name).string() + ": " + util::errno_text(e));
        }
        moved_out.push_back(name);
    }
    // rename silently replaces an existing file. The targets are free because the old names were
    // just moved away, and install_package has refused new names that are taken by anything else.
    for (const auto& name : fresh) {
        if (::rename((root / name).c_str(), (install_dir / name).c_str()) != 0) {
            int e = errno;
            undo();
            return util::err("cannot move the new version's " + name + " into " + install_dir.string() + ": " +
                             util::errno_text(e));
        }
        moved_in.push_back(name);
    }
    // The folder of old files stays in the record on success, so remove_previous_installations
    // finds it later.
    return {};
}

}  // namespace

// Serves both the installation and the unpacked package. One bad name rejects the whole list,
// since a partly read list would make the swap leave files behind.
util::Result<std::vector<std::string>> read_package_list(const fs::path& folder, const std::string& executable_name) {
    const fs::path list = folder / PACKAGE_LIST;
    auto text = read_small_file(list, LIST_LIMIT);
    if (!text) return util::err("no list of the installation's files: " + list.string() + ": " + text.error());
    std::vector<std::string> names;
    for (auto& name : lines_of(*text)) {
        if (!plain_name(name)) return util::err(list.string() + " names " + name + ", which is no name of its folder");
        // A repeated name is dropped: in the new version's list, its second rename would find the
        // file already moved, fail, and undo the whole swap.
        if (!holds(names, name)) names.push_back(std::move(name));
    }
    if (!holds(names, executable_name)) return util::err(list.string() + " does not name " + executable_name);
    // The list travels with the files it names, so after the swap the installation holds the new
    // version's list for the next update.
    if (!holds(names, PACKAGE_LIST)) names.emplace_back(PACKAGE_LIST);
    return names;
}

// The installation's own files are untouched until swap_files on the last line; each check before
// it simply returns. The package must lie on the installation's file system, because its content
// is unpacked beside it and moved by rename.
util::Status install_package(const fs::path& package, const minisign::Signature& signature, const std::string& version,
                             const InstallOptions& options) {
    auto key = minisign::parse_public_key(options.public_key);
    if (!key) return refused("the trusted key: " + key.error());
    // Comes before anything opens the archive, so an unsigned package is not even unpacked.
    if (auto st = minisign::verify_file(*key, signature, package); !st) return refused(st.error());
    // The signature vouches for the version too: an older package the key once signed is not
    // taken for a newer one.
    auto named = minisign::trusted_comment_field(signature.trusted_comment, "version");
    if (!named) return refused_because("its signature names no version, the feed offers " + version);
    if (without_v(*named) != without_v(version))
        return refused_because("its signature is for version " + without_v(*named) + ", the feed offers " + version);

    const fs::path& target = options.install_dir;
    // Read here although download_and_install has checked it, because this step can be called
    // alone and the swap needs the names.
    auto own = read_package_list(target, options.executable_name);
    if (!own) return not_packaged(target, own.error());

    fs::path extract_dir = package.parent_path() / "content";
    if (auto st = models::extract_archive_blocking(package, extract_dir,
                                                   {.keep_executable_bit = true, .volume = options.volume});
        !st)
        return util::err("cannot unpack the update package: " + st.error());
    auto root = package_root(extract_dir, options.executable_name);
    if (!root) return util::err(root.error());
    auto fresh = read_package_list(*root, options.executable_name);
    if (!fresh) return util::err("the update package holds " + fresh.error());
    std::error_code ec;
    // An unlisted entry would not be moved by the swap and would silently be missing from the new
    // version, so it is refused.
    for (const auto& e : fs::directory_iterator(*root, ec)) {
        const std::string name = e.path().filename().string();
        if (!holds(*fresh, name)) return util::err("the update package holds " + name + ", which its list of files does not name");
    }
    // The opposite check: a listed name that is absent would fail in the middle of the swap, and
    // here nothing has to be undone yet.
    for (const auto& name : *fresh) {
        if (!present(*root / name)) return util::err("the update package lacks " + name + ", which its list of files names");
        // What the new version brings may not take the place of a file that is not the installation's.
        if (!holds(*own, name) && present(target / name))
            return util::err("cannot install the update: " + (target / name).string() + " is not part of the installation");
    }
    return swap_files(target, *own, *root, *fresh);
}

// The refusals that need no network or disk space come first. Once the staging folder exists there
// is a single way out, so that it is cleaned up whatever the result.
util::Status download_and_install(const UpdateInfo& update, const InstallOptions& options, const ProgressSink& progress) {
    // Nothing is fetched or moved for a folder the package did not make.
    if (auto own = read_package_list(options.install_dir, options.executable_name); !own)
        return not_packaged(options.install_dir, own.error());
    if (!package_address_allowed(update.url))
        return util::err("update refused: the package address is not https: " + update.url);
    // Empty when the versions cannot be compared, which is refused like an equal or older one.
    auto newer = compare_versions(update.version, update.current_version);
    if (!newer || *newer <= 0)
        return util::err("update refused: version " + update.version + " is not newer than the running " +
                         update.current_version);
    // Parsed before the download, so a malformed signature costs no transfer.
    auto signature = minisign::parse_signature(update.signature);
    if (!signature) return refused(signature.error());
    auto staging = make_own_folder(options.install_dir, STAGING_PREFIX);
    if (!staging) return util::err(staging.error());
    fs::path package = *staging / "package.zip";
    util::Status st = download(update, package, options, progress);
    if (st) st = install_package(package, *signature, update.version, options);
    // Runs after success and failure alike. If the folder cannot be removed, its entry stays for
    // the next clean-up and the result of the update is unchanged.
    if (auto removed = models::remove_folder_tree(*staging); removed)
        forget_leftover(options.install_dir, staging->filename().string());
    return st;
}

// To be called before an update begins in this installation: the staging folder of a running
// update stands in the same record and would be removed too.
void remove_previous_installations(const fs::path& install_dir) {
    const auto names = read_leftovers(install_dir);
    if (names.empty()) return;
    std::vector<std::string> kept;
    for (const auto& name : names) {
        // These names lead to the removal of whole folder trees, so the record's text is not
        // enough: a name must carry one of the two prefixes and have no slash that could lead
        // elsewhere.
        const bool ours = (name.starts_with(OLD_PREFIX) || name.starts_with(STAGING_PREFIX)) &&
                          name.find('/') == std::string::npos;
        if (!ours) continue;  // not a name the updater makes: dropped from the record, nothing removed
        if (auto st = models::remove_folder_tree(install_dir / name); !st) {
            config::log_error("APP", "cannot remove " + (install_dir / name).string() + ": " + st.error());
            kept.push_back(name);
        }
    }
    // Names that could not be removed are written back for another try; with none left, the record
    // itself is deleted.
    if (auto st = write_leftovers(install_dir, kept); !st) config::log_error("APP", "update record: " + st.error());
}

}  // namespace updater
