// Crash-report address parsing and the addresses and headers derived from it.
#include "diagnostics/sentry_dsn.hpp"

namespace diagnostics {
namespace {

bool plain(std::string_view s) {
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool host_ok(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
    std::string h = "Sentry sentry_version=7, sentry_client=tessivane-desktop/" TESSIVANE_VERSION ", sentry_key=" +
                    public_key;
    if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
    return h;
}

util::Result<Dsn> parse_dsn(std::string_view text) {
    if (!plain(text)) return util::err("blank or control character in the address");
    Dsn dsn;
    const size_t sep = text.find("://");
    if (sep == std::string_view::npos) return util::err("no scheme");
    dsn.scheme = std::string(text.substr(0, sep));
    if (dsn.scheme != "http" && dsn.scheme != "https") return util::err("scheme is not http or https");
    std::string_view rest = text.substr(sep + 3);

    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return util::err("no public key");
    const std::string_view user = authority.substr(0, at);
    const size_t colon = user.find(':');
    dsn.public_key = std::string(user.substr(0, colon));
    if (colon != std::string_view::npos) dsn.secret_key = std::string(user.substr(colon + 1));
    if (dsn.public_key.empty()) return util::err("no public key");
    dsn.host = std::string(authority.substr(at + 1));
    if (!host_ok(dsn.host)) return util::err("bad host");

    if (path.find_first_of("?#") != std::string_view::npos) return util::err("query or fragment in the address");
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t last = path.rfind('/');
    if (path.empty() || last == std::string_view::npos) return util::err("no project id");
    dsn.project_id = std::string(path.substr(last + 1));
    dsn.path = std::string(path.substr(0, last));
    if (dsn.project_id.empty()) return util::err("no project id");
    for (char c : dsn.project_id)
        if (c < '0' || c > '9') return util::err("project id is not a number");
    return dsn;
}

}  // namespace diagnostics
