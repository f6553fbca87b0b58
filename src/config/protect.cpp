// The data protection key, looked up once per run and then kept in memory: the Secret Service
// entry "data_protection_key" (its collection unlocked first, which may show the desktop's
// prompt), created there on first use. A 0600 key file takes its place only when no service
// answers or the keyring stays locked (the cause logged, never the key); a later run that finds
// the keyring usable moves the file's key into it, or re-seals the token files under the keyring's
// key, and removes the file.
#include "config/protect.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "config/tokens.hpp"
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
constexpr std::string_view PROTECT_TAG = "SETTINGS";
// How long the desktop's unlock prompt may wait for the user.
constexpr std::chrono::seconds UNLOCK_LIMIT{60};

std::atomic<secrets::Store*> STORE_OVERRIDE{nullptr};

// The keys of this run, for one store and one application folder (tests change both).
struct KeyState {
    secrets::Store* store = nullptr;
    std::filesystem::path key_file;
    bool keyring_usable = false;
    std::vector<secrets::Key> keys;  // the first seals, every one may open
};

std::mutex KEY_LOCK;
std::optional<KeyState> STATE;  // guarded by KEY_LOCK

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

std::optional<secrets::Key> read_key_file(const std::filesystem::path& path) {
    auto bytes = util::read_regular_file(path, 4096);
    if (!bytes) return std::nullopt;
    return to_key(bytes.bytes);
}

// The key file's key, created (exclusively, then linked into place) when there is none.
util::Result<secrets::Key> create_key_file(const std::filesystem::path& path) {
    if (auto k = read_key_file(path)) return *k;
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
    if (auto existing = read_key_file(path)) return *existing;  // also when another writer won
    return util::err("the data protection key file is damaged");
}

void log_fallback(const std::string& cause, const std::filesystem::path& path) {
    log_info(PROTECT_TAG, cause + "; the data protection key is kept in " + path.string());
}

// Re-seals under `to` every token file that opens only with `from`; false when one could not be.
bool reseal_token_files(const secrets::Key& from, const secrets::Key& to) {
    bool all = true;
    for (const auto& path : {auth_token_path(), refresh_token_path()}) {
        auto blob = util::read_regular_file(path, 64u << 10);
        if (!blob || secrets::unseal(to, blob.bytes)) continue;
        auto plain = secrets::unseal(from, blob.bytes);
        if (!plain) continue;  // sealed under neither: nothing to carry over
        auto sealed = secrets::seal(to, *plain);
        if (!sealed || !util::replace_file(path, *sealed)) all = false;
    }
    return all;
}

// The key file found beside a usable keyring: its key goes into the keyring when that holds
// none, else the tokens it sealed are re-sealed under the keyring's key; then the file goes.
void retire_key_file(KeyState& st, secrets::Store& store, std::optional<secrets::Key> ring,
                     const secrets::Key& file_key) {
    if (!ring) {
        if (auto w = store.write(CREDENTIAL_SERVICE, KEY_ENTRY, util::base64url_encode(raw(file_key))); !w) {
            log_fallback("the keyring refused the data protection key (" + w.error() + ")", st.key_file);
            st.keys.push_back(file_key);
            return;
        }
        ring = file_key;
    } else if (!reseal_token_files(file_key, *ring)) {
        log_fallback("token files could not be re-sealed under the keyring's key", st.key_file);
        st.keys = {*ring, file_key};
        return;
    }
    // The old key still opens blobs read before the re-sealing, for the rest of this run.
    st.keys = {*ring, file_key};
    if (::unlink(st.key_file.c_str()) == 0 || errno == ENOENT)
        log_info(PROTECT_TAG, "the data protection key moved into the keyring; removed " + st.key_file.string());
}

KeyState resolve(secrets::Store& store) {
    KeyState st;
    st.store = &store;
    st.key_file = key_file_path();
    const auto file_key = read_key_file(st.key_file);
    std::string cause;
    if (!store.available()) {
        cause = "no Secret Service answered";
    } else if (auto unlocked = store.unlock(UNLOCK_LIMIT); !unlocked) {
        cause = "the keyring stays locked (" + unlocked.error() + ")";
    } else if (auto entry = store.read(CREDENTIAL_SERVICE, KEY_ENTRY); !entry) {
        cause = "the keyring could not be read (" + entry.error() + ")";
    } else {
        st.keyring_usable = true;
        std::optional<secrets::Key> ring;
        if (*entry) {
            if (auto decoded = util::base64url_decode(**entry)) ring = to_key(*decoded);
        }
        if (file_key) {
            retire_key_file(st, store, ring, *file_key);
        } else if (ring) {
            st.keys.push_back(*ring);
        }
        return st;
    }
    log_fallback(cause, st.key_file);
    if (file_key) st.keys.push_back(*file_key);
    return st;
}

// The keys of this run, looked up on first use. Call with KEY_LOCK held.
KeyState& state() {
    auto& store = credential_store();
    if (!STATE || STATE->store != &store || STATE->key_file != key_file_path()) STATE = resolve(store);
    return *STATE;
}

// A new key for sealing: in the keyring when it is usable, else in the key file.
util::Result<secrets::Key> create_key(KeyState& st) {
    if (st.keyring_usable) {
        auto k = secrets::random_key();
        if (!k) return util::err(k.error());
        auto w = st.store->write(CREDENTIAL_SERVICE, KEY_ENTRY, util::base64url_encode(raw(*k)));
        if (w) return *k;
        st.keyring_usable = false;
        log_fallback("the keyring refused the data protection key (" + w.error() + ")", st.key_file);
    }
    return create_key_file(st.key_file);
}

}  // namespace

void set_credential_store(secrets::Store* store) {
    STORE_OVERRIDE = store;
    std::lock_guard lk(KEY_LOCK);
    STATE.reset();
}

secrets::Store& credential_store() {
    if (secrets::Store* s = STORE_OVERRIDE.load()) return *s;
    static std::unique_ptr<secrets::Store> system = secrets::secret_service_store();
    return *system;
}

util::Result<std::string> protect_data(std::string_view plaintext) {
    std::lock_guard lk(KEY_LOCK);
    KeyState& st = state();
    if (st.keys.empty()) {
        auto k = create_key(st);
        if (!k) return util::err(k.error());
        st.keys.push_back(*k);
    }
    return secrets::seal(st.keys.front(), plaintext);
}

util::Result<std::string> unprotect_data(std::string_view blob) {
    std::vector<secrets::Key> keys;
    {
        std::lock_guard lk(KEY_LOCK);
        keys = state().keys;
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
