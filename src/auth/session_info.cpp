// The strict reader of the session creation answer.
#include "auth/session_info.hpp"

#include "util/json_read.hpp"

#include <array>
#include <optional>

namespace auth {
namespace {

using nlohmann::json;

// The order matters: an index here is also the case number in set_field and the position in the
// array form, so index 5 is expires_in in all three. A new field needs its place in each, and the
// array length message spells out the 8.
constexpr std::array<const char*, 8> FIELDS = {"session_token", "gateway_url", "provider", "session_id",
                                               "expires_at", "expires_in", "heartbeat_interval", "heartbeat_timeout"};

util::Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return util::err(std::string("invalid type: ") + v.type_name() + ", expected a string");
    return v.get<std::string>();
}

// A written 0 passes, -0 is refused, and -5 is signed but not zero, so it goes on to get_int.
util::Result<std::int64_t> read_integer(const json& v) {
    // The reader gives non-negative literals as unsigned numbers: a signed zero was written "-0".
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0)
        return util::err("invalid type: floating point `-0.0`, expected i64");
    return util::json::get_int<std::int64_t>(v);
}

// Stores v in field number i, which must be below 8 because the default case takes index 7. On an
// error the field keeps its earlier value.
util::Status set_field(SessionInfo& s, std::size_t i, const json& v) {
    auto text = [&](std::string& out) -> util::Status {
        auto r = read_text(v);
        if (!r) return util::err(r.error());
        out = std::move(r).value();
        return {};
    };
    auto integer = [&](std::int64_t& out) -> util::Status {
        auto r = read_integer(v);
        if (!r) return util::err(r.error());
        out = r.value();
        return {};
    };
    switch (i) {
        case 0: return text(s.session_token);
        case 1: return text(s.gateway_url);
        case 2: return text(s.provider);
        case 3: return text(s.session_id);
        case 4: return text(s.expires_at);
        case 5: return integer(s.expires_in);
        case 6: return integer(s.heartbeat_interval);
        default: return integer(s.heartbeat_timeout);
    }
}

// Turns a failed status into the function's result type; both callers pass only failures, so the
// half-filled record is dropped.
util::Result<SessionInfo> wrap(util::Status st, SessionInfo s) {
    if (!st) return util::err(st.error());
    return s;
}

}  // namespace

// Parses the body once, then fills the record through set_field by position for an array or by key
// for an object. The first error ends the reading, so a caller never gets a partly filled record.
util::Result<SessionInfo> read_session_info(std::string_view body) {
    auto parsed = util::json::parse_strict(body);
    if (!parsed) return util::err(parsed.error());
    const json& v = parsed.value().value;
    SessionInfo s;
    if (v.is_array()) {
        // Checked before the loop because indexing a const JSON array past its end is undefined.
        if (v.size() != FIELDS.size())
            return util::err("invalid length " + std::to_string(v.size()) + ", expected struct SessionInfo with 8 elements");
        for (std::size_t i = 0; i < FIELDS.size(); ++i) {
            if (auto st = set_field(s, i, v[i]); !st) return wrap(std::move(st), s);
        }
        return s;
    }
    if (!v.is_object()) return util::err(std::string("invalid type: ") + v.type_name() + ", expected struct SessionInfo");
    // The parsed object holds one value for each key, so repeats show up only in the reader's own
    // list. Entries with a parent lie deeper and are passed over, as is a repeated key that is not
    // in FIELDS.
    for (const auto& d : parsed.value().duplicates) {
        if (!d.parent.empty()) continue;
        for (const char* f : FIELDS)
            if (d.key == f) return util::err(std::string("duplicate field `") + f + "`");
    }
    // Goes by the order of FIELDS, not of the body, so the error is predictable: `{}` reports
    // session_token as missing.
    for (std::size_t i = 0; i < FIELDS.size(); ++i) {
        auto it = v.find(FIELDS[i]);
        if (it == v.end()) return util::err(std::string("missing field `") + FIELDS[i] + "`");
        if (auto st = set_field(s, i, *it); !st) return wrap(std::move(st), s);
    }
    return s;
}

}  // namespace auth
