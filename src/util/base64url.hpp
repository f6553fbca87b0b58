// Base64url (RFC 4648 section 5) without padding.
#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace util {

std::string base64url_encode(std::string_view bytes);
// Accepts unpadded text only; any other character or a bad length is an error.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace util
