// The credential store (Secret Service through libsecret) and the authenticated encryption
// (AES-256-GCM) behind the protected token files.
#pragma once

#include "util/result.hpp"

#include <array>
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
};

// The desktop's Secret Service. Never prompts; a locked collection reads as no entry.
std::unique_ptr<Store> secret_service_store();

using Key = std::array<std::uint8_t, 32>;

// A fresh random key from the system's secure random source.
util::Result<Key> random_key();
// Blob = magic "TSVN", version byte 1, 12-byte nonce, ciphertext, 16-byte tag.
util::Result<std::string> seal(const Key& key, std::string_view plaintext);
// Checks and decrypts a blob made by seal.
util::Result<std::string> unseal(const Key& key, std::string_view blob);

}  // namespace secrets
