// Token files and their credential-store mirror. A store writes a unique temporary file and
// renames it into place under that file's own lock; a clear removes the mirror entry first, so
// that a failed clear leaves the token as it was and a successful one leaves nothing behind. A
// clear while no Secret Service answers leaves a marker, so the stale entry is never loaded.
#include "config/tokens.hpp"

#include "config/log.hpp"
#include "config/protect.hpp"
#include "config/store.hpp"
#include "platform/secrets.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace config {
namespace {

constexpr std::string_view TAG = "SETTINGS";

// A protected token is a few hundred bytes; a file larger than this is no token file.
constexpr std::size_t TOKEN_FILE_MAX_BYTES = 64u << 10;

std::filesystem::path token_path(const char* env, const char* file) {
    const char* v = std::getenv(env);
    if (v && *v && util::is_valid_utf8(v)) return v;
    return app_data_dir() / "config" / file;
}

// One lock per token file path.
std::mutex& file_lock(const std::filesystem::path& path) {
    static std::mutex map_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lk(map_lock);
    auto& slot = locks[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Beside a token file: the credential store may still hold the entry of a token that was cleared
// while no Secret Service answered. That entry is never loaded, and is deleted once one answers.
std::filesystem::path cleared_marker(const std::filesystem::path& path) {
    auto marker = path;
    marker += ".cleared";
    return marker;
}

// Sets or deletes the entry; false when the credential store was not changed (logged).
bool mirror_set(std::string_view entry, std::string_view value) {
    auto& store = credential_store();
    if (!store.available()) {
        log_info(TAG, "keyring mirror entry failed: no Secret Service answered");
        return false;
    }
    if (!value.empty()) {
        if (auto st = store.write(CREDENTIAL_SERVICE, entry, value); !st) {
            log_info(TAG, "keyring mirror write failed (ignored): " + st.error());
            return false;
        }
        return true;
    }
    auto removed = store.remove(CREDENTIAL_SERVICE, entry);
    if (!removed) {
        log_info(TAG, "keyring mirror write failed (ignored): " + removed.error());
        return false;
    }
    if (!*removed) log_info(TAG, "keyring mirror write failed (ignored): no matching entry found");
    return true;
}

util::Status clear_mirror(const std::filesystem::path& path, std::string_view entry) {
    auto& store = credential_store();
    if (!store.available()) {
        log_info(TAG, "keyring mirror entry failed: no Secret Service answered");
        const auto marker = cleared_marker(path);
        util::Status st;
        if (marker.has_parent_path()) st = util::create_private_dirs(marker.parent_path());
        if (st) st = util::write_private_file(marker, "");
        if (!st) return util::err("failed to write " + marker.string() + ": " + st.error());
        return {};
    }
    auto removed = store.remove(CREDENTIAL_SERVICE, entry);
    if (!removed)
        return util::err("failed to remove keyring entry " + std::string(entry) + ": " + removed.error());
    if (!*removed) log_info(TAG, "keyring mirror write failed (ignored): no matching entry found");
    ::unlink(cleared_marker(path).c_str());
    return {};
}

// True when the entry belongs to a cleared token; deletes it (and the marker) once the
// credential store answers.
bool cleared_entry(const std::filesystem::path& path, std::string_view entry) {
    const auto marker = cleared_marker(path);
    std::error_code ec;
    if (!std::filesystem::exists(marker, ec)) return false;
    std::lock_guard lk(file_lock(path));
    auto& store = credential_store();
    if (std::filesystem::exists(marker, ec) && store.available() && store.remove(CREDENTIAL_SERVICE, entry))
        ::unlink(marker.c_str());
    return true;
}

// read_protected_file, telling what the read found. A file that is not a token file at all (a
// FIFO, a device, one too large) is never read: it fails like a missing one.
util::Result<std::string> read_token_file(const std::filesystem::path& path, util::FileRead::Fault& fault) {
    auto bytes = util::read_regular_file(path, TOKEN_FILE_MAX_BYTES);
    fault = bytes.fault;
    if (!bytes) return util::err("failed to read " + path.string() + ": " + bytes.error);
    if (bytes.bytes.empty()) return util::err("token file " + path.string() + " is empty");
    auto plain = unprotect_data(bytes.bytes);
    if (!plain) return util::err("CryptUnprotectData failed: " + plain.error());
    if (auto bad = util::utf8_error_offset(*plain); bad != std::string_view::npos)
        return util::err("token file is not valid UTF-8: invalid byte at offset " + std::to_string(bad));
    return std::move(*plain);
}

bool no_file_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// What a token file looked like when its token was last read: its path, whether it and its cleared
// marker were there, and the file's identity, size and times. Another process that stores or
// clears a token replaces or removes the file, so a change shows here.
struct FileLook {
    std::string path;
    bool present = false;
    bool marker = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    const secrets::Store* store = nullptr;
    std::uint64_t stores = 0;

    bool operator==(const FileLook& o) const {
        return path == o.path && present == o.present && marker == o.marker && dev == o.dev && ino == o.ino &&
               size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec && store == o.store &&
               stores == o.stores;
    }
};

// Tokens stored or cleared by this process; a store may change the credential store's entry
// without changing a file that was missing before and after.
std::atomic<std::uint64_t> TOKEN_STORES{0};

FileLook look_at(const std::filesystem::path& path) {
    FileLook look;
    look.path = path.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        look.present = true;
        look.dev = st.st_dev;
        look.ino = st.st_ino;
        look.size = st.st_size;
        look.mtime = st.st_mtim;
        look.ctime = st.st_ctim;
    }
    struct stat marker {};
    look.marker = ::lstat(cleared_marker(path).c_str(), &marker) == 0;
    look.store = &credential_store();
    look.stores = TOKEN_STORES.load();
    return look;
}

util::Status store_token(const std::filesystem::path& path, std::string_view entry, std::string_view token) {
    std::lock_guard lk(file_lock(path));
    struct Stored {
        ~Stored() { TOKEN_STORES.fetch_add(1); }
    } stored;
    if (token.empty()) {
        if (auto st = clear_mirror(path, entry); !st) return st;
        return delete_token_file(path);
    }
    if (auto st = write_protected_file(path, token); !st) return st;
    // The entry now holds this token: an earlier cleared one is gone with it.
    if (mirror_set(entry, token)) ::unlink(cleared_marker(path).c_str());
    return {};
}

}  // namespace

std::filesystem::path auth_token_path() { return token_path("TESSIVANE_AUTH_TOKEN_FILE", "auth_token.dat"); }

std::filesystem::path refresh_token_path() {
    return token_path("TESSIVANE_REFRESH_TOKEN_FILE", "refresh_token.dat");
}

util::Status set_auth_token(std::string_view token) { return store_token(auth_token_path(), "auth_token", token); }

util::Status store_refresh_token(std::string_view token) {
    return store_token(refresh_token_path(), "refresh_token", token);
}

std::string load_auth_token() {
    const auto path = auth_token_path();
    auto r = read_protected_file(path);
    if (r) return std::move(*r);
    // No file is the signed-out state, not a failure worth a record.
    if (!no_file_at(path)) log_info(TAG, "DPAPI token load failed, trying keyring fallback: " + r.error());
    if (cleared_entry(path, "auth_token")) return "";
    return keyring_read("auth_token").value_or("");
}

std::size_t stored_auth_token_length() {
    static std::mutex lock;
    static std::optional<std::pair<FileLook, std::size_t>> last;
    const auto path = auth_token_path();
    auto before = look_at(path);
    std::lock_guard lk(lock);
    if (last && last->first == before) return last->second;
    const std::size_t length = load_auth_token().size();
    // A file that changed while it was read is looked at again at the next read.
    if (look_at(path) == before)
        last.emplace(std::move(before), length);
    else
        last.reset();
    return length;
}

std::string load_refresh_token() {
    const auto path = refresh_token_path();
    util::FileRead::Fault fault{};
    auto r = read_token_file(path, fault);
    if (r) return std::move(*r);
    // Something that is not a token file at all is worth a word; any other failure is not.
    if (fault == util::FileRead::Fault::not_regular || fault == util::FileRead::Fault::too_large)
        log_info(TAG, "refresh token load failed, trying keyring fallback: " + r.error());
    if (cleared_entry(path, "refresh_token")) return "";
    return keyring_read("refresh_token").value_or("");
}

util::Status write_protected_file(const std::filesystem::path& path, std::string_view text) {
    auto blob = protect_data(text);
    if (!blob) return util::err("CryptProtectData failed: " + blob.error());
    if (path.has_parent_path()) {
        auto dir = path.parent_path();
        if (auto st = util::create_private_dirs(dir); !st)
            return util::err("failed to create token dir " + dir.string() + ": " + st.error());
    }
    return util::replace_file(path, *blob);
}

util::Result<std::string> read_protected_file(const std::filesystem::path& path) {
    util::FileRead::Fault fault{};
    return read_token_file(path, fault);
}

util::Status delete_token_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return util::err("failed to delete " + path.string() + ": " + util::errno_text(errno));
}

std::optional<std::string> keyring_read(std::string_view entry) {
    auto& store = credential_store();
    if (!store.available()) return std::nullopt;
    auto r = store.read(CREDENTIAL_SERVICE, entry);
    if (!r || !*r || (*r)->empty()) return std::nullopt;
    log_info(TAG, "auth token loaded from keyring fallback");
    return std::move(**r);
}

}  // namespace config
