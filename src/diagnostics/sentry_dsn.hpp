// The crash-report address (SENTRY_DSN): "scheme://public_key[:secret]@host[:port][/path]/project".
#pragma once

#include "util/result.hpp"

#include <string>
#include <string_view>

namespace diagnostics {

struct Dsn {
    std::string scheme;      // "http" or "https"
    std::string public_key;
    std::string secret_key;  // usually empty
    std::string host;        // with the port when one was given ("127.0.0.1:4318", "[::1]:80")
    std::string path;        // before the project, without a trailing slash; may be empty
    std::string project_id;

    // scheme://host/path/api/project/envelope/
    std::string envelope_url() const;
    // "Sentry sentry_version=7, sentry_client=..., sentry_key=...[, sentry_secret=...]"
    std::string auth_header() const;
};

// The error names what is wrong, never the address's own text.
util::Result<Dsn> parse_dsn(std::string_view text);

}  // namespace diagnostics
