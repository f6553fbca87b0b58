// Which account an access token belongs to, as a digest that can be stored beside what was made
// for that account (a hosted session) without storing the token or the account's identity.
#pragma once

#include <optional>
#include <string>

namespace auth {

// The hex SHA-256 of the token's issuer and subject claims (a JSON Web Token's payload, read
// without checking its signature: the digest only tells accounts apart, it proves nothing).
// Nothing when the token is no such token or names no subject.
std::optional<std::string> account_digest(const std::string& access_token);

}  // namespace auth
