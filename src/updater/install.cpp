// Download, verification, extraction and swap of an update package.
#include "updater/install.hpp"

#include "config/log.hpp"
#include "models/install.hpp"
#include "net/http.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace updater {
namespace fs = std::filesystem;
namespace {

// With the pid, two processes staging in the same second get apart names.
std::string stamp() { return util::utc_stamp() + "-" + std::to_string(::getpid()); }

// A folder beside the installation, so the swap is two renames on one file system.
util::Result<fs::path> make_staging(const fs::path& install_dir) {
    fs::path staging = install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-" + stamp());
    std::error_code ec;
    if (!fs::create_directory(staging, ec) || ec)
        return util::err("cannot create " + staging.string() + ": " + util::error_text(ec));
    fs::permissions(staging, fs::perms::owner_all, ec);
    return staging;
}

std::string size_text(std::uint64_t bytes) {
    return bytes < (1 << 20) ? std::to_string(bytes) + " bytes" : std::to_string(bytes >> 20) + " MiB";
}

// What the package may take: the cap, and the free space beside the installation when known.
struct Bounds {
    std::uint64_t cap = 0;
    std::optional<std::uint64_t> free;

    // Why `size` bytes are refused, or nothing.
    std::optional<std::string> refusal(std::uint64_t size) const {
        if (size > cap) return "the package is larger than " + size_text(cap);
        if (free && size > *free)
            return "not enough free space beside the installation: the package needs " + size_text(size) + ", " +
                   size_text(*free) + " available";
        return std::nullopt;
    }
};

util::Status download(const UpdateInfo& update, const fs::path& file, const InstallOptions& options,
                      const ProgressSink& progress) {
    Bounds bounds{options.max_package_bytes, std::nullopt};
    if (auto avail = models::available_bytes(file.parent_path()))
        bounds.free = *avail;
    else
        config::log_info("APP", "free space beside the installation unknown: " + avail.error());
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return util::err("cannot create " + file.string() + ": " + util::errno_text(errno));
    std::string write_error;
    std::optional<std::string> too_large;
    std::uint64_t received = 0;
    net::Request req;
    req.url = update.url;
    req.connect_timeout = options.connect_timeout;
    req.idle_timeout = options.idle_timeout;
    req.on_head = [&](long status, const net::Headers& headers) {
        if (status != 200) return true;  // body_only_on_success ends it after this
        nlohmann::json length = nullptr;
        for (const auto& [k, v] : headers)
            if (k == "content-length") {
                try {
                    length = std::stoull(v);
                } catch (...) {
                }
            }
        if (length.is_number() && (too_large = bounds.refusal(length.get<std::uint64_t>()))) return false;
        if (progress) progress({{"event", "Started"}, {"data", {{"contentLength", length}}}});
        return true;
    };
    req.on_body = [&](std::string_view chunk) {
        // An answer may declare no length: the bytes themselves are held to the bounds too.
        if ((too_large = bounds.refusal(received + chunk.size()))) return false;
        received += chunk.size();
        for (std::string_view left = chunk; !left.empty();) {
            ssize_t n = ::write(fd, left.data(), left.size());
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
    auto r = net::send(req);
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (too_large) return util::err("update download refused: " + *too_large);
    if (!write_error.empty()) return util::err("cannot write " + file.string() + ": " + write_error);
    if (!r) return util::err("update download failed: " + r.error());
    if (r->status != 200) return util::err("update download failed: HTTP " + net::status_text(r->status));
    if (!r->body_error.empty()) return util::err("update download failed: " + r->body_error);
    if (!synced) return util::err("cannot write " + file.string() + ": " + util::errno_text(errno));
    if (progress) progress({{"event", "Finished"}});
    return {};
}

// The package's top folder: the extraction folder itself, or its one sub-folder.
util::Result<fs::path> package_root(const fs::path& folder, const std::string& exe) {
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

util::Error refused(const std::string& why) {
    config::log_error("APP", "update package refused: " + why);
    return util::err("signature verification failed");
}

void remove_quietly(const fs::path& p) {
    if (!p.empty()) (void)models::remove_folder_tree(p);
}

}  // namespace

util::Status install_package(const fs::path& package, const minisign::Signature& signature,
                             const InstallOptions& options) {
    auto key = minisign::parse_public_key(options.public_key);
    if (!key) return refused("the trusted key: " + key.error());
    if (auto st = minisign::verify_file(*key, signature, package); !st) return refused(st.error());

    fs::path extract_dir = package.parent_path() / "content";
    if (auto st = models::extract_archive_blocking(package, extract_dir, {.keep_executable_bit = true}); !st)
        return util::err("cannot unpack the update package: " + st.error());
    auto root = package_root(extract_dir, options.executable_name);
    if (!root) return util::err(root.error());

    const fs::path& target = options.install_dir;
    fs::path old = target.parent_path() / (target.filename().string() + ".old-" + stamp());
    std::error_code ec;
    if (fs::exists(fs::symlink_status(old, ec))) return util::err("cannot keep the running version: " + old.string() + " exists");
    if (::rename(target.c_str(), old.c_str()) != 0)
        return util::err("cannot move " + target.string() + ": " + util::errno_text(errno));
    if (::rename(root->c_str(), target.c_str()) != 0) {
        int e = errno;
        ::rename(old.c_str(), target.c_str());
        return util::err("cannot move the new version into " + target.string() + ": " + util::errno_text(e));
    }
    return {};
}

util::Status download_and_install(const UpdateInfo& update, const InstallOptions& options, const ProgressSink& progress) {
    auto signature = minisign::parse_signature(update.signature);
    if (!signature) return refused(signature.error());
    auto staging = make_staging(options.install_dir);
    if (!staging) return util::err(staging.error());
    fs::path package = *staging / "package.zip";
    util::Status st = download(update, package, options, progress);
    if (st) st = install_package(package, *signature, options);
    remove_quietly(*staging);
    return st;
}

void remove_previous_installations(const fs::path& install_dir) {
    std::error_code ec;
    const std::string name = install_dir.filename().string();
    const std::string old_prefix = name + ".old-";
    const std::string staging_prefix = "." + name + ".update-";
    for (const auto& e : fs::directory_iterator(install_dir.parent_path(), ec)) {
        std::string entry = e.path().filename().string();
        if (entry.starts_with(old_prefix) || entry.starts_with(staging_prefix)) remove_quietly(e.path());
    }
}

}  // namespace updater
