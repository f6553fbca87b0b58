// The config sandbox and the in-memory credential store.
#include "support/config_sandbox.hpp"

#include "config/tokens.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test {

// Holds secrets in a mutex-guarded map keyed "service/entry", with public flags that make the
// store operations fail in chosen ways, and gives config code a temporary folder to work in. The
// sandbox constructor points APPDATA at that folder and installs its own store member as the
// credential store; the destructor puts both back. Tests then run config code against the pair and
// look at the result through get(), reads(), read() and log_text().
bool FakeCredentialStore::available() { return reachable; }

util::Result<std::optional<std::string>> FakeCredentialStore::read(std::string_view service, std::string_view entry) {
    std::lock_guard lk(mu_);
    if (!reachable) return util::err("store unreachable");
    // Counted by entry alone, whatever the service, and before the locked check: reads of a locked
    // store or a missing entry count, reads of an unreachable store do not.
    ++reads_[std::string(entry)];
    // Success without a value, so the caller sees the same as for a missing entry.
    if (locked) return std::optional<std::string>();
    auto it = items_.find(std::string(service) + "/" + std::string(entry));
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

util::Status FakeCredentialStore::write(std::string_view service, std::string_view entry, std::string_view secret) {
    std::lock_guard lk(mu_);
    if (!reachable || fail_write || locked) return util::err("store write refused");
    items_[std::string(service) + "/" + std::string(entry)] = std::string(secret);
    return {};
}

util::Result<bool> FakeCredentialStore::remove(std::string_view service, std::string_view entry) {
    std::lock_guard lk(mu_);
    if (!reachable) return util::err("store unreachable");
    if (locked) return util::err("store delete refused");
    auto key = std::string(service) + "/" + std::string(entry);
    // Checked before fail_remove, so that flag only affects entries that exist; a missing one
    // still gives false.
    if (!items_.count(key)) return false;
    if (fail_remove) return util::err("store delete refused");
    items_.erase(key);
    return true;
}

util::Status FakeCredentialStore::unlock(std::chrono::milliseconds) {
    std::lock_guard lk(mu_);
    if (!reachable) return util::err("store unreachable");
    // refuse_unlock matters only while locked; unlocking an open store succeeds.
    if (locked && refuse_unlock) return util::err("the unlock was refused");
    locked = false;
    return {};
}

int FakeCredentialStore::reads(const std::string& entry) {
    std::lock_guard lk(mu_);
    return reads_[entry];
}

std::optional<std::string> FakeCredentialStore::get(const std::string& entry) {
    std::lock_guard lk(mu_);
    // Ignores the flags and the read count, so a test can see what is stored even while the store
    // is locked.
    auto it = items_.find("com.tessivane.desktop/" + entry);
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

void FakeCredentialStore::put(const std::string& entry, const std::string& secret) {
    std::lock_guard lk(mu_);
    items_["com.tessivane.desktop/" + entry] = secret;
}

ConfigSandbox::ConfigSandbox() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessivane-config-XXXXXX").string();
    // mkdtemp writes the final name over the X's in tmpl, so it needs the writable buffer. A throw
    // here leaves the environment untouched.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (const char* name : {"APPDATA", "TESSIVANE_AUTH_TOKEN_FILE", "TESSIVANE_REFRESH_TOKEN_FILE"}) {
        const char* v = std::getenv(name);
        // Copied before the variables change; nullopt marks one that was unset, as distinct from
        // empty.
        saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("APPDATA", root_.c_str(), 1);
    ::unsetenv("TESSIVANE_AUTH_TOKEN_FILE");
    ::unsetenv("TESSIVANE_REFRESH_TOKEN_FILE");
    config::set_credential_store(&store);
}

ConfigSandbox::~ConfigSandbox() {
    // First, because the store is a member and is destroyed right after this body.
    config::set_credential_store(nullptr);
    for (const auto& [name, value] : saved_env_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // A test may have taken rights away from the root folder; without them remove_all could not
    // empty it. The error code keeps both calls from throwing out of the destructor.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
}

std::filesystem::path ConfigSandbox::app_dir() const { return root_ / "com.tessivane.desktop"; }

std::string ConfigSandbox::read(const std::filesystem::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void ConfigSandbox::write(const std::filesystem::path& p, const std::string& text) const {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ConfigSandbox::log_text() const { return read(app_dir() / "logs" / "desktop.log"); }

}  // namespace test
