// The account digest of an access token.
#include "auth/account.hpp"

#include "util/base64url.hpp"
#include "util/hex.hpp"
#include "util/json_read.hpp"

#include <openssl/evp.h>

#include <string_view>

namespace auth {

std::optional<std::string> account_digest(const std::string& access_token) {
    const std::string_view token = access_token;
    const auto first = token.find('.');
    const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    const auto payload = util::base64url_decode(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    // Two subjects in one payload cannot be told apart from each other.
    const auto parsed = util::json::parse_strict(*payload, {.reject_duplicate_keys = true});
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    const nlohmann::json& claims = parsed->value;
    const auto sub = claims.find("sub");
    if (sub == claims.end() || !sub->is_string() || sub->get_ref<const std::string&>().empty()) return std::nullopt;
    const auto iss = claims.find("iss");
    if (iss != claims.end() && !iss->is_string()) return std::nullopt;
    // The issuer with its length first, so that no two pairs of claims give the same text.
    const std::string issuer = iss == claims.end() ? std::string() : iss->get<std::string>();
    const std::string identity = std::to_string(issuer.size()) + ':' + issuer + sub->get<std::string>();

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(identity.data(), identity.size(), md, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
    return util::hex_lower(md, len);
}

}  // namespace auth
