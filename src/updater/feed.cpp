// Feed reading with the strict JSON reader, and the check itself over the shared HTTP client.
#include "updater/feed.hpp"

#include "net/http.hpp"
#include "util/ascii.hpp"
#include "util/json_read.hpp"

#include <cctype>
#include <charconv>
#include <vector>

namespace updater {
namespace {

// Decides whether an update feed offers a usable newer release. check() fetches the feed and
// passes a 200 body to read_feed(), which compares the offered version with the running one first
// and looks at the package entry only when the offer is newer. Versions are split into Version
// values, so numbers compare as numbers and pre-release parts follow their own order. Failures
// come back as error text, while an empty optional means there is nothing to install. The
// functions share no state.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers
};

// Accepts digits only, without a leading zero: "0" and "10" pass, while "", "01", "1a" and a value
// too large for 64 bits are errors.
util::Result<std::uint64_t> number(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return util::err("bad number");
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return util::err("bad number");
    return v;
}

util::Result<Version> parse_version(std::string_view s) {
    if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
    // Build metadata goes before the dash is looked for, so "1.2.3+a-b" has no pre-release part.
    // It plays no role in the comparison.
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    Version v;
    std::string_view core = s;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        core = s.substr(0, dash);
        std::string_view pre = s.substr(dash + 1);
        if (pre.empty()) return util::err("invalid version: " + std::string(s));
        while (!pre.empty()) {
            auto dot = pre.find('.');
            v.pre.emplace_back(pre.substr(0, dot));
            if (v.pre.back().empty()) return util::err("invalid version: " + std::string(s));
            if (dot == std::string_view::npos) break;
            pre.remove_prefix(dot + 1);
        }
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return util::err("invalid version: " + std::string(s));
        auto n = number(core.substr(0, dot));
        if (!n) return util::err("invalid version: " + std::string(s));
        *parts[i] = *n;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    return v;
}

// Orders pre-release lists once the three numbers are equal. An empty list is a full release and
// ranks higher, so 1.2.0-rc.1 is below 1.2.0.
int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        auto na = number(a[i]), nb = number(b[i]);
        // Two numeric identifiers compare by value, so rc.2 is below rc.10, which a text
        // comparison would reverse.
        if (na && nb) {
            if (*na != *nb) return *na < *nb ? -1 : 1;
        } else if (na || nb) {
            // A numeric identifier ranks below a textual one: 1.0.0-1 comes before 1.0.0-alpha.
            return na ? -1 : 1;
        } else if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    // With all shared identifiers equal, the longer list is higher: alpha is below alpha.1.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// A missing key and a value that is not a string give the same empty result, so callers cannot
// tell them apart.
std::optional<std::string> text_field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool package_address_allowed(std::string_view url) {
    auto starts = [&](std::string_view scheme) {
        return url.size() >= scheme.size() && util::ascii_iequals(url.substr(0, scheme.size()), scheme);
    };
    if (starts("https://")) return url.size() > 8;
    if (!starts("http://")) return false;
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    if (authority.starts_with("[::1]")) return authority.size() == 5 || authority[5] == ':';
    std::string_view host = authority.substr(0, authority.find(':'));
    // A dotted IPv4 literal whose first part is 127.
    int parts = 0;
    while (!host.empty()) {
        auto dot = host.find('.');
        auto n = number(host.substr(0, dot));
        // number() also turns away names such as "localhost", so no name lookup is involved.
        if (!n || *n > 255 || (parts == 0 && *n != 127)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
        if (host.empty()) return false;
    }
    // Short forms are refused: "127.1" ends with parts at 2, and an empty host leaves it at 0.
    return parts == 4;
}

util::Result<int> compare_versions(const std::string& a, const std::string& b) {
    auto va = parse_version(a);
    if (!va) return util::err(va.error());
    auto vb = parse_version(b);
    if (!vb) return util::err(vb.error());
    auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(va->major, vb->major)) return c;
    if (int c = cmp(va->minor, vb->minor)) return c;
    if (int c = cmp(va->patch, vb->patch)) return c;
    return compare_pre(va->pre, vb->pre);
}

// Absent date and notes are sent as null, so the keys are present in every answer.
nlohmann::json UpdateInfo::to_page() const {
    nlohmann::json j = nlohmann::json::object();
    j["version"] = version;
    j["currentVersion"] = current_version;
    j["date"] = date ? nlohmann::json(*date) : nlohmann::json(nullptr);
    j["body"] = body ? nlohmann::json(*body) : nlohmann::json(nullptr);
    j["rawJson"] = raw_json;
    return j;
}

util::Result<std::optional<UpdateInfo>> read_feed(std::string_view body, const std::string& current_version) {
    auto parsed = util::json::parse_strict(body, {.max_depth = 32, .reject_duplicate_keys = true});
    if (!parsed) return util::err("invalid update feed: " + parsed.error());
    const nlohmann::json& root = parsed->value;
    if (!root.is_object()) return util::err("invalid update feed: not an object");
    auto version = text_field(root, "version");
    if (!version) return util::err("invalid update feed: no version");
    auto newer = compare_versions(*version, current_version);
    if (!newer) return util::err("invalid update feed: " + newer.error());
    // An equal or older release ends here, before its package fields are read, so faults in them
    // are not reported.
    if (*newer <= 0) return std::optional<UpdateInfo>();

    UpdateInfo info;
    // Indexing [0] needs a non-empty string, which the successful comparison above guarantees.
    info.version = (*version)[0] == 'v' || (*version)[0] == 'V' ? version->substr(1) : *version;
    info.current_version = current_version;
    info.date = text_field(root, "pub_date");
    info.body = text_field(root, "notes");
    info.raw_json = root;

    // Without "platforms" the root itself is the package entry. With it, only the platform's own
    // entry counts and a top-level url is ignored.
    const nlohmann::json* entry = &root;
    if (auto it = root.find("platforms"); it != root.end()) {
        if (!it->is_object()) return util::err("invalid update feed: platforms is not an object");
        auto p = it->find(PLATFORM);
        // No package for this platform: nothing can be installed here, forced or not.
        if (p == it->end()) return std::optional<UpdateInfo>();
        if (!p->is_object()) return util::err(std::string("invalid update feed: platform ") + PLATFORM + " is not an object");
        entry = &*p;
    }
    auto url = text_field(*entry, "url");
    auto signature = text_field(*entry, "signature");
    // A root with neither field announces a release without a package, which is no update. A
    // platform entry lacking both is an error instead.
    if (!url && !signature && entry == &root) return std::optional<UpdateInfo>();
    if (!url || url->empty()) return util::err("invalid update feed: no package address");
    if (!package_address_allowed(*url)) return util::err("update refused: the package address is not https: " + *url);
    if (!signature || signature->empty()) return util::err("invalid update feed: no signature");
    info.url = *url;
    info.signature = *signature;
    return std::optional<UpdateInfo>(std::move(info));
}

util::Result<std::optional<UpdateInfo>> check(const CheckOptions& options) {
    net::Request req;
    req.url = options.feed_url;
    req.total_timeout = options.timeout;
    req.connect_timeout = options.timeout;
    req.max_body = 1024 * 1024;
    auto r = net::send(req);
    if (!r) return util::err("update check failed: " + r.error());
    if (r->status == 204) return std::optional<UpdateInfo>();
    if (r->status != 200) return util::err("update feed answered " + net::status_text(r->status));
    // A 200 status can still come with a body error, so this is tested before the body is parsed.
    if (!r->body_error.empty()) return util::err("update check failed: " + r->body_error);
    return read_feed(r->body, options.current_version);
}

}  // namespace updater
