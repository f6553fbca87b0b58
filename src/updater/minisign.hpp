// minisign signatures: the public key, the signature file and their check with libsodium
// (Ed25519 over the file, or over its BLAKE2b-512 digest for prehashed signatures, and the
// global signature over the trusted comment).
#pragma once

#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signed message is the BLAKE2b-512 digest of the file
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// A public key file ("untrusted comment: ..." and the key line), the key line alone, or either of
// them base64-encoded once more (the form the build setting carries).
util::Result<PublicKey> parse_public_key(std::string_view text);
// A signature file (four lines), or the same base64-encoded once more (the form update feeds carry).
util::Result<Signature> parse_signature(std::string_view text);

// Checks the file against the signature and the key; the error says what did not match.
util::Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);
// The same for bytes in memory.
util::Status verify_bytes(const PublicKey& key, const Signature& sig, std::string_view message);

// The value of a "name:value" field of a trusted comment, whose fields are parted by tabs or
// blanks ("timestamp:1765843200\tfile:tessivane-0.5.0.zip\tversion:0.5.0"); nothing when absent.
std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name);

}  // namespace updater::minisign
