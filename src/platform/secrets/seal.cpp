// AES-256-GCM sealing with OpenSSL; the magic and version are authenticated as associated data.
#include "platform/secrets.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace secrets {
namespace {

// Encrypts and decrypts byte strings, and fixes the blob layout that both directions share. seal
// builds the blob front to back: header, a nonce drawn anew in each call, ciphertext, tag. unseal
// checks length and header first, cuts the blob at the same offsets, and hands out the plaintext
// once the tag has verified. A change to these constants or to the order of the parts must be made
// in both functions, and it makes existing blobs unreadable.
constexpr std::string_view kMagic = "TSVN";
constexpr unsigned char kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr size_t kHeader = 4 + 1;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest entry off the calling thread's OpenSSL error queue; with an empty queue the
// text is `what` alone.
std::string openssl_error(const char* what) {
    unsigned long e = ERR_get_error();
    if (e == 0) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

util::Result<Key> random_key() {
    Key k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return util::err(openssl_error("random source failed"));
    return k;
}

util::Result<std::string> seal(const Key& key, std::string_view plaintext) {
    std::string out(kMagic);
    out += static_cast<char>(kVersion);
    // GCM loses its protection when a nonce repeats under the same key, so a fresh one is drawn
    // here and travels in the blob.
    unsigned char nonce[kNonce];
    if (RAND_bytes(nonce, kNonce) != 1) return util::err(openssl_error("random source failed"));
    out.append(reinterpret_cast<char*>(nonce), kNonce);

    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    std::string cipher(plaintext.size(), '\0');
    auto* c = reinterpret_cast<unsigned char*>(cipher.data());
    // A null output pointer makes the first update take its input as associated data, which must
    // come before the plaintext. `out` already holds 17 bytes here, but only the 5 header bytes
    // are passed.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(out), kHeader) != 1 ||
        EVP_EncryptUpdate(ctx.get(), c, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), c + len, &len) != 1)
        return util::err(openssl_error("encryption failed"));
    unsigned char tag[kTag];
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, tag) != 1)
        return util::err(openssl_error("encryption failed"));
    out += cipher;
    out.append(reinterpret_cast<char*>(tag), kTag);
    return out;
}

util::Result<std::string> unseal(const Key& key, std::string_view blob) {
    // The shortest blob is 5 + 12 + 16 = 33 bytes, an empty plaintext. This check keeps the length
    // subtraction below from wrapping: a 43-byte blob gives 10 ciphertext bytes starting at offset
    // 17.
    if (blob.size() < kHeader + kNonce + kTag || blob.substr(0, 4) != kMagic)
        return util::err("not a protected blob");
    if (static_cast<unsigned char>(blob[4]) != kVersion) return util::err("unknown blob version");
    auto nonce = bytes(blob.substr(kHeader, kNonce));
    auto cipher = blob.substr(kHeader + kNonce, blob.size() - kHeader - kNonce - kTag);
    std::string tag(blob.substr(blob.size() - kTag));

    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(cipher.size(), '\0');
    auto* p = reinterpret_cast<unsigned char*>(plain.data());
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(blob), kHeader) != 1 ||
        EVP_DecryptUpdate(ctx.get(), p, &len, bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1)
        return util::err(openssl_error("decryption failed"));
    // The tag is compared only in this call, so `plain` holds unverified bytes until it succeeds.
    // Clearing the queue keeps this failure out of a later openssl_error text.
    if (EVP_DecryptFinal_ex(ctx.get(), p + len, &len) != 1) {
        ERR_clear_error();
        return util::err("authentication failed (wrong key or altered data)");
    }
    return plain;
}

}  // namespace secrets
