// Data protection for the token files: AES-256-GCM under a random key kept in the Secret Service,
// or in a 0600 key file in the application folder while no usable Secret Service answers.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace secrets {
class Store;
}

namespace config {

inline constexpr std::string_view CREDENTIAL_SERVICE = "com.tessivane.desktop";

// The credential store in use (the Secret Service unless replaced for tests).
secrets::Store& credential_store();

// Encrypts with the current key (created on first use).
util::Result<std::string> protect_data(std::string_view plaintext);
// Decrypts with this run's key (or, until its tokens are re-sealed, the key file's key).
util::Result<std::string> unprotect_data(std::string_view blob);

}  // namespace config
