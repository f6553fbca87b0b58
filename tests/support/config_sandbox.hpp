// Test sandbox for code that uses config: a fresh application folder (APPDATA points into a
// temporary folder) and an in-memory credential store in place of the Secret Service.
#pragma once

#include "platform/secrets.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace test {

// A credential store in memory; each failure can be switched on.
class FakeCredentialStore : public secrets::Store {
public:
    bool available() override;
    util::Result<std::optional<std::string>> read(std::string_view service, std::string_view entry) override;
    util::Status write(std::string_view service, std::string_view entry, std::string_view secret) override;
    util::Result<bool> remove(std::string_view service, std::string_view entry) override;
    util::Status unlock(std::chrono::milliseconds limit) override;

    std::optional<std::string> get(const std::string& entry);
    void put(const std::string& entry, const std::string& secret);
    // How often the entry was read.
    int reads(const std::string& entry);

    bool reachable = true;
    bool fail_write = false;
    bool fail_remove = false;
    // A locked store reads as empty and refuses writes until unlock() succeeds.
    bool locked = false;
    bool refuse_unlock = false;

private:
    std::mutex mu_;
    std::map<std::string, std::string> items_;  // "service/entry" -> secret
    std::map<std::string, int> reads_;          // entry -> reads
};

// Sets APPDATA to a new temporary folder, clears the token-file variables and installs the fake
// store; undoes all of it when destroyed.
class ConfigSandbox {
public:
    ConfigSandbox();
    ~ConfigSandbox();
    ConfigSandbox(const ConfigSandbox&) = delete;
    ConfigSandbox& operator=(const ConfigSandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }  // the APPDATA value
    std::filesystem::path app_dir() const;                         // root/com.tessivane.desktop
    std::string read(const std::filesystem::path& p) const;         // whole file, "" if missing
    void write(const std::filesystem::path& p, const std::string& text) const;
    std::string log_text() const;                                   // desktop.log

    FakeCredentialStore store;

private:
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace test
