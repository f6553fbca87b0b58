// The data protection key: read from the Secret Service entry "data_protection_key"; created
// there on first use; a 0600 key file takes its place when no Secret Service answers (logged
// once, never the key). An existing key file stays usable so tokens sealed under it still open.
#include "config/protect.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "platform/secrets.hpp"
#include "util/base64url.hpp"
#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace config {
namespace {

constexpr std::string_view KEY_ENTRY = "data_protection_key";

std::atomic<secrets::Store*> STORE_OVERRIDE{nullptr};
std::mutex KEY_LOCK;
std::atomic<bool> FALLBACK_LOGGED{false};

std::filesystem::path key_file_path() { return app_data_dir() / "config" / "data_protection.key"; }

std::optional<secrets::Key> to_key(std::string_view raw) {
    if (raw.size() != secrets::Key{}.size()) return std::nullopt;
    secrets::Key k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(raw[i]);
    return k;
}

std::string_view raw(const secrets::Key& k) {
    return {reinterpret_cast<const char*>(k.data()), k.size()};
}

std::optional<secrets::Key> read_key_file() {
    auto bytes = util::read_file(key_file_path());
    if (!bytes) return std::nullopt;
    return to_key(*bytes);
}

// The key file's key, created (exclusively, then linked into place) when there is none.
util::Result<secrets::Key> key_file_key() {
    if (!FALLBACK_LOGGED.exchange(true))
        log_info("SETTINGS", "no Secret Service answered; the data protection key is kept in " +
                                 key_file_path().string());
    if (auto k = read_key_file()) return *k;
    auto path = key_file_path();
    if (auto st = util::create_private_dirs(path.parent_path()); !st) return util::err(st.error());
    auto k = secrets::random_key();
    if (!k) return util::err(k.error());
    auto tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid());
    if (auto st = util::write_private_file(tmp, raw(*k)); !st) return util::err(st.error());
    int rc = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc != 0 && e != EEXIST) return util::err(util::errno_text(e));
    if (auto existing = read_key_file()) return *existing;  // also when another writer won
    return util::err("the data protection key file is damaged");
}

// The key from the Secret Service; nullopt when none answers or none is stored yet.
std::optional<secrets::Key> keyring_key(secrets::Store& store, bool create) {
    if (!store.available()) return std::nullopt;
    auto r = store.read(CREDENTIAL_SERVICE, KEY_ENTRY);
    if (!r) return std::nullopt;
    if (*r) {
        auto decoded = util::base64url_decode(**r);
        if (decoded) return to_key(*decoded);
        return std::nullopt;
    }
    if (!create) return std::nullopt;
    auto k = secrets::random_key();
    if (!k) return std::nullopt;
    if (!store.write(CREDENTIAL_SERVICE, KEY_ENTRY, util::base64url_encode(raw(*k)))) return std::nullopt;
    return *k;
}

}  // namespace

void set_credential_store(secrets::Store* store) { STORE_OVERRIDE = store; }

secrets::Store& credential_store() {
    if (secrets::Store* s = STORE_OVERRIDE.load()) return *s;
    static std::unique_ptr<secrets::Store> system = secrets::secret_service_store();
    return *system;
}

util::Result<std::string> protect_data(std::string_view plaintext) {
    std::lock_guard lk(KEY_LOCK);
    auto& store = credential_store();
    // A key file from an earlier run without a Secret Service stays the key, so that older
    // files and newer ones agree.
    std::optional<secrets::Key> key = read_key_file();
    if (!key) key = keyring_key(store, true);
    if (!key) {
        auto k = key_file_key();
        if (!k) return util::err(k.error());
        key = *k;
    }
    return secrets::seal(*key, plaintext);
}

util::Result<std::string> unprotect_data(std::string_view blob) {
    std::vector<secrets::Key> keys;
    {
        std::lock_guard lk(KEY_LOCK);
        if (auto k = read_key_file()) keys.push_back(*k);
        if (auto k = keyring_key(credential_store(), false)) keys.push_back(*k);
    }
    if (keys.empty()) return util::err("no data protection key is stored");
    std::string last;
    for (const auto& k : keys) {
        auto r = secrets::unseal(k, blob);
        if (r) return r;
        last = r.error();
    }
    return util::err(last);
}

}  // namespace config
