// Fuzz target: the minisign public key and signature readers. The input is read whole by both,
// and as "key NUL signature NUL message": what both readers accept is checked against the message.
#include "updater/minisign.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace ms = updater::minisign;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)ms::parse_public_key(text);
    (void)ms::parse_signature(text);
    const auto first = text.find('\0');
    if (first == std::string_view::npos) return 0;
    const auto second = text.find('\0', first + 1);
    if (second == std::string_view::npos) return 0;
    auto key = ms::parse_public_key(text.substr(0, first));
    auto sig = ms::parse_signature(text.substr(first + 1, second - first - 1));
    if (key && sig) (void)ms::verify_bytes(*key, *sig, text.substr(second + 1));
    return 0;
}
