// The credential store (Secret Service through libsecret) and the authenticated encryption
// (AES-256-GCM) behind the protected token files.
#pragma once

#include "util/result.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {

// Text secrets addressed by service and entry name.
class Store {
public:
    virtual ~Store() = default;
    // False when no store answers (no session bus, no Secret Service).
    virtual bool available() = 0;
    // The secret; nullopt when there is no such entry. Errors when the store cannot be asked.
    virtual util::Result<std::optional<std::string>> read(std::string_view service,
                                                          std::string_view entry) = 0;
    virtual util::Status write(std::string_view service, std::string_view entry,
                               std::string_view secret) = 0;
    // True when an entry was removed, false when there was none.
    virtual util::Result<bool> remove(std::string_view service, std::string_view entry) = 0;
    // Makes the default collection usable: when it is locked, asks the service to unlock it (the
    // desktop shows its prompt) and waits at most `limit` for the answer. The error says why it
    // stays unusable (no service, no default collection, unlock refused or not answered).
    virtual util::Status unlock(std::chrono::milliseconds limit) {
        (void)limit;
        return {};
    }
};

// The desktop's Secret Service. Only unlock() prompts; elsewhere a locked collection reads as no
// entry and refuses writes.
std::unique_ptr<Store> secret_service_store();

using Key = std::array<std::uint8_t, 32>;

// A fresh random key from the system's secure random source.
util::Result<Key> random_key();
// Blob = magic "TSVN", version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
util::Result<std::string> seal(const Key& key, std::string_view plaintext);
// Checks and decrypts a blob made by seal.
util::Result<std::string> unseal(const Key& key, std::string_view blob);

}  // namespace secrets
