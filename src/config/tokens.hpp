// The access and refresh tokens: encrypted files (AES-256-GCM, key in the Secret Service or a
// 0600 key file) mirrored into the credential store. Tokens are never logged.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace secrets {
class Store;
}

namespace config {

// $TESSIVANE_AUTH_TOKEN_FILE when set and not empty, else app_data_dir()/config/auth_token.dat.
std::filesystem::path auth_token_path();
// $TESSIVANE_REFRESH_TOKEN_FILE when set and not empty, else .../config/refresh_token.dat.
std::filesystem::path refresh_token_path();

// Stores the access token (an empty token clears file and mirror entry).
util::Status set_auth_token(std::string_view token);
// Stores the refresh token (an empty token clears it).
util::Status store_refresh_token(std::string_view token);
// The stored access token; "" when none is found. Never fails.
std::string load_auth_token();
// The length in bytes of load_auth_token(), read again only when the token file or its cleared
// marker changed, or this process stored a token, since the last read; 0 when none is found.
std::size_t stored_auth_token_length();
// The stored refresh token; "" when none is found. Never fails.
std::string load_refresh_token();

// Encrypts the text and writes it atomically (0600) to path.
util::Status write_protected_file(const std::filesystem::path& path, std::string_view text);
// Reads and decrypts a file written by write_protected_file.
util::Result<std::string> read_protected_file(const std::filesystem::path& path);
// Removes a token file; a missing file is success.
util::Status delete_token_file(const std::filesystem::path& path);
// The entry's secret when the credential store holds a non-empty one.
std::optional<std::string> keyring_read(std::string_view entry);

// Replaces the credential store (Secret Service by default); nullptr restores it. For tests.
void set_credential_store(secrets::Store* store);

}  // namespace config
