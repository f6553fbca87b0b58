// minisign parsing and verification on libsodium; the file is read in blocks for prehashed
// signatures and mapped for plain ones.
#include "updater/minisign.hpp"

#include "util/fd.hpp"
#include "util/fs.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace updater::minisign {
namespace {

util::Result<std::string> base64_decode(std::string_view text) {
    // Four characters give three bytes, and the extra 3 cover an incomplete last group. For 56
    // characters the buffer has 45 bytes and 42 are used; the resize below cuts it to the real
    // length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    // Blanks and line ends are skipped. With no end pointer given, libsodium reports an error
    // unless the whole text was consumed, so trailing rubbish is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return util::err("invalid base64");
    out.resize(len);
    return out;
}

// The results are views into `text`, which must outlive them. Blank lines are dropped, so a final
// newline does not disturb the line counts the parsers test.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

bool init_sodium() {
    // A static local is initialised once, also with several threads. sodium_init returns 1 when
    // the library was already set up, hence the test for not negative.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// Texts that are not minisign files themselves are taken as their base64 form.
util::Result<std::string> unwrap(std::string_view text, std::string_view first_line_prefix) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r')) text.remove_prefix(1);
    if (text.starts_with(first_line_prefix)) return std::string(text);
    // Whether the decoded text really is a minisign file is not tested here; parse_signature finds
    // out from its lines.
    auto decoded = base64_decode(text);
    if (!decoded) return util::err("not a minisign file and not base64");
    return decoded;
}

}  // namespace

util::Result<PublicKey> parse_public_key(std::string_view text) {
    // A copy of its own, since `lines` holds views and the text may be replaced by its decoded
    // form below.
    std::string own(text);
    std::string_view line;
    auto lines = lines_of(own);
    if (lines.size() == 1 && !lines[0].starts_with("untrusted comment:")) {
        // The key line alone, or the whole file in base64.
        auto raw = base64_decode(lines[0]);
        // 42 bytes are the 2 of the algorithm, 8 of the key id and 32 of the key. A whole file in
        // base64 decodes to text that begins with "untrusted comment:", so it does not match and
        // goes on below.
        if (raw && raw->size() == 42 && raw->starts_with("Ed")) {
            PublicKey k;
            std::memcpy(k.key_id.data(), raw->data() + 2, 8);
            std::memcpy(k.key.data(), raw->data() + 10, 32);
            return k;
        }
        if (!raw) return util::err("public key: invalid base64");
        // This invalidates the views in `lines`, so they must be made anew before the next use.
        own = *raw;
        lines = lines_of(own);
    }
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
        return util::err("public key: expected a comment line and a key line");
    line = lines[1];
    auto raw = base64_decode(line);
    if (!raw || raw->size() != 42) return util::err("public key: malformed key line");
    if (!raw->starts_with("Ed")) return util::err("public key: unsupported algorithm");
    PublicKey k;
    // The id starts at byte 2, after the algorithm, and the key at byte 10, after the id.
    std::memcpy(k.key_id.data(), raw->data() + 2, 8);
    std::memcpy(k.key.data(), raw->data() + 10, 32);
    return k;
}

util::Result<Signature> parse_signature(std::string_view text) {
    auto file = unwrap(text, "untrusted comment:");
    if (!file) return util::err("signature: " + file.error());
    auto lines = lines_of(*file);
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
        !lines[2].starts_with("trusted comment: "))
        return util::err("signature: expected four lines with an untrusted and a trusted comment");
    auto sig = base64_decode(lines[1]);
    // 74 bytes: 2 of the algorithm, 8 of the key id and 64 of the signature.
    if (!sig || sig->size() != 74) return util::err("signature: malformed signature line");
    Signature s;
    // The case of the second letter matters: "ED" signs the file's digest, "Ed" its bytes, and the
    // verifying functions choose by this flag.
    if (sig->starts_with("ED")) s.prehashed = true;
    else if (!sig->starts_with("Ed")) return util::err("signature: unsupported algorithm");
    std::memcpy(s.key_id.data(), sig->data() + 2, 8);
    std::memcpy(s.signature.data(), sig->data() + 10, 64);
    // Kept byte for byte, because the global signature covers this text; a trimmed or altered
    // comment would no longer verify.
    s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return util::err("signature: malformed global signature");
    std::memcpy(s.global_signature.data(), global->data(), 64);
    return s;
}

namespace {

// The signed text is the 64 signature bytes followed by the comment. That ties the comment to this
// one signature, so a comment from another release does not verify with it.
util::Status check_global(const PublicKey& key, const Signature& sig) {
    std::string signed_text(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_text += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                                    signed_text.size(), key.key.data()) != 0)
        return util::err("the trusted comment's signature does not match");
    return {};
}

// `msg` is what was signed, the file's bytes or their digest. Success needs both signatures to
// match, which is why the callers end here and not in check_global.
util::Status check_signature(const PublicKey& key, const Signature& sig, const unsigned char* msg, size_t len) {
    if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
        return util::err("the signature does not match the file");
    return check_global(key, sig);
}

// Must come first, as it also initialises libsodium. Equal ids prove nothing by themselves; the
// test gives a clearer error than a failed signature would.
util::Status check_key_id(const PublicKey& key, const Signature& sig) {
    if (!init_sodium()) return util::err("libsodium could not be initialised");
    if (key.key_id != sig.key_id) return util::err("the signature was made with another key");
    return {};
}

}  // namespace

util::Status verify_bytes(const PublicKey& key, const Signature& sig, std::string_view message) {
    if (auto st = check_key_id(key, sig); !st) return st;
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    if (!sig.prehashed) return check_signature(key, sig, data, message.size());
    // The longest digest is 64 bytes, which makes this BLAKE2b-512; the null key makes it an
    // unkeyed hash. Both must agree with the block-wise form in verify_file.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data, message.size(), nullptr, 0);
    return check_signature(key, sig, digest, sizeof digest);
}

util::Status verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
    if (auto st = check_key_id(key, sig); !st) return st;
    util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::err("cannot open " + file.string() + ": " + util::errno_text(errno));
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer holds for the very file that
    // is read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return util::err("not a regular file: " + file.string());
    const size_t size = static_cast<size_t>(st.st_size);
    if (sig.prehashed) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        // One block of 1 MiB is reused, so memory does not grow with the file: 2.5 MiB take at
        // least three reads. Short reads do no harm, as the hash takes pieces of any length.
        std::vector<unsigned char> buf(1 << 20);
        for (;;) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return util::err("cannot read " + file.string() + ": " + util::errno_text(errno));
            if (n == 0) break;
            crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
        }
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        return check_signature(key, sig, digest, sizeof digest);
    }
    // mmap refuses a length of zero, so an empty file is checked as an empty message.
    if (size == 0) return check_signature(key, sig, reinterpret_cast<const unsigned char*>(""), 0);
    // A plain signature is checked over the whole message in one call, so the file is mapped
    // instead of being copied into memory.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return util::err("cannot map " + file.string() + ": " + util::errno_text(errno));
    // Held in a variable so that the mapping is released on success and failure alike.
    auto result = check_signature(key, sig, static_cast<const unsigned char*>(map), size);
    ::munmap(map, size);
    return result;
}

std::optional<std::string> trusted_comment_field(std::string_view comment, std::string_view name) {
    while (!comment.empty()) {
        const size_t end = comment.find_first_of(" \t");
        const std::string_view field = comment.substr(0, end);
        // For "version", the field "version:0.5.0" has 13 characters, more than 8, and a colon at
        // index 7, so "0.5.0" is returned. "versions:1" has an "s" there and is passed over. A
        // field with no value counts as absent, and the first match wins.
        if (field.size() > name.size() + 1 && field.starts_with(name) && field[name.size()] == ':')
            return std::string(field.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace updater::minisign
