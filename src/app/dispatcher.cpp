// Argument decoding with the dispatcher's error texts, and running a row sync or async.
#include "app/dispatcher.hpp"

#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <limits>

namespace app {
namespace args {
namespace {

using nlohmann::json;

// Turns a named call with JSON arguments into a body's run and one reply. Decoding looks a key up,
// checks its JSON type and range, and words failures uniformly, so a body sees only values of its
// declared types. Running then takes one of three paths: a coroutine on the io threads, a call on
// the spot, or a task on the blocking pool. Work that outlives invoke owns copies of the arguments
// and name, because a Call only refers to them.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case json::value_t::string: return "string " + v.dump();
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

// For the number 5 where text is wanted this gives: invalid type: integer `5`, expected a string.
std::string wrong_type(const json& v, const char* expected) {
    return "invalid type: " + describe(v) + ", expected " + expected;
}

// Null means the key is absent or the arguments are no object; a key holding JSON null still gives
// a pointer. The pointer leads into call.args and lives no longer than it.
const json* member(const Call& call, const char* key) {
    if (!call.args.is_object()) return nullptr;
    auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

util::Error missing(const Call& call, const char* key) {
    return util::err(invalid(call.name, key, "command " + call.name + " missing required key " + key));
}

template <typename T>
util::Result<T> read_value(const Call& call, const char* key, const json& v);

template <>
util::Result<std::string> read_value(const Call& call, const char* key, const json& v) {
    if (!v.is_string()) return util::err(invalid(call.name, key, wrong_type(v, "a string")));
    return v.get<std::string>();
}

template <>
util::Result<bool> read_value(const Call& call, const char* key, const json& v) {
    if (!v.is_boolean()) return util::err(invalid(call.name, key, wrong_type(v, "a boolean")));
    return v.get<bool>();
}

template <typename U>
util::Result<U> read_unsigned(const Call& call, const char* key, const json& v, const char* name) {
    // Parsed non-negative numbers are stored as unsigned, but JSON built from a signed C++ integer
    // is not, so both forms are accepted. Testing unsigned first keeps values above the signed
    // 64-bit maximum from being read as negative.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        std::uint64_t n = v.get<std::uint64_t>();
        // For U = std::uint8_t, 255 passes and 300 is refused here, before the cast could wrap it
        // to 44.
        if (n > std::numeric_limits<U>::max())
            return util::err(invalid(call.name, key, "invalid value: " + describe(v) + ", expected " + name));
        return static_cast<U>(n);
    }
    // Only negative integers get this far, so they are reported as a bad value, not a bad type.
    if (v.is_number_integer())
        return util::err(invalid(call.name, key, "invalid value: " + describe(v) + ", expected " + name));
    // Floats end here even when whole: 3.0 is refused as a wrong type.
    return util::err(invalid(call.name, key, wrong_type(v, name)));
}

template <>
util::Result<std::uint64_t> read_value(const Call& call, const char* key, const json& v) {
    return read_unsigned<std::uint64_t>(call, key, v, "u64");
}
template <>
util::Result<std::uint32_t> read_value(const Call& call, const char* key, const json& v) {
    return read_unsigned<std::uint32_t>(call, key, v, "u32");
}
template <>
util::Result<std::uint8_t> read_value(const Call& call, const char* key, const json& v) {
    return read_unsigned<std::uint8_t>(call, key, v, "u8");
}

// A key holding null counts as present, so it fails in read_value as a wrong type, not as missing.
template <typename T>
util::Result<T> required(const Call& call, const char* key) {
    const json* v = member(call, key);
    if (!v) return missing(call, key);
    return read_value<T>(call, key, *v);
}

template <typename T>
util::Result<std::optional<T>> optional(const Call& call, const char* key) {
    const json* v = member(call, key);
    // Absent and null both succeed as an empty optional; a present value of the wrong type is
    // still an error.
    if (!v || v->is_null()) return std::optional<T>{};
    auto r = read_value<T>(call, key, *v);
    if (!r) return util::err(r.error());
    return std::optional<T>{std::move(r).value()};
}

}  // namespace

std::string invalid(const std::string& command, const char* key, const std::string& reason) {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason;
}

template <>
util::Result<std::string> decode(const Call& c, const char* k) { return required<std::string>(c, k); }
template <>
util::Result<bool> decode(const Call& c, const char* k) { return required<bool>(c, k); }
template <>
util::Result<std::uint64_t> decode(const Call& c, const char* k) { return required<std::uint64_t>(c, k); }
template <>
util::Result<std::uint32_t> decode(const Call& c, const char* k) { return required<std::uint32_t>(c, k); }
template <>
util::Result<std::uint8_t> decode(const Call& c, const char* k) { return required<std::uint8_t>(c, k); }
template <>
util::Result<std::optional<std::string>> decode(const Call& c, const char* k) { return optional<std::string>(c, k); }
template <>
util::Result<std::optional<std::uint8_t>> decode(const Call& c, const char* k) {
    return optional<std::uint8_t>(c, k);
}
// Takes the value unchecked, null included; only an absent key fails.
template <>
util::Result<nlohmann::json> decode(const Call& c, const char* k) {
    const nlohmann::json* v = member(c, k);
    if (!v) return missing(c, k);
    return *v;
}

}  // namespace args

namespace {

// Turns a standard exception from the body into an error result, so the caller still has something
// to reply with.
util::Result<Dispatcher::Value> run_body(const Dispatcher::Body& body, const Call& call) {
    try {
        return body(call);
    } catch (const std::exception& e) {
        return util::err(e.what());
    }
}

// Every parameter by value, so the coroutine frame owns what it reads.
boost::asio::awaitable<void> run_coroutine(Dispatcher::CoroutineBody body, shell::Shell* app, AppState* state,
                                           std::shared_ptr<shell::Window> window, nlohmann::json args, std::string name,
                                           shell::Reply reply) {
    // The Call refers to this frame's own args and name, so it stays valid while the body is
    // suspended.
    Call call{*app, state, std::move(window), args, name};
    // A placeholder: the await or the handler below replaces it before the reply.
    util::Result<Dispatcher::Value> result = util::err("");
    try {
        result = co_await body(call);
    } catch (const std::exception& e) {
        result = util::err(e.what());
    }
    // Outside the try block, so an exception from the reply itself cannot lead to a second reply.
    reply(std::move(result));
}

}  // namespace

// Adding a name again replaces the earlier row. The null coroutine marks the row as one that
// invoke runs through its body.
void Dispatcher::add(std::string name, Mode mode, Body body, std::vector<Argument> arguments) {
    rows_.insert_or_assign(std::move(name), Row{mode, std::move(body), nullptr, std::move(arguments)});
}

// Wraps the body so its json answer becomes an ordered Value, which keeps the sorted key order
// json already had.
void Dispatcher::add(std::string name, Mode mode, JsonBody body) {
    add(std::move(name), mode, [body = std::move(body)](const Call& call) -> util::Result<Value> {
        auto r = body(call);
        if (!r) return util::err(r.error());
        return Value(std::move(r).value());
    });
}

// The body stays empty, so invoke must test for a coroutine before it looks at the mode.
void Dispatcher::add_coroutine(std::string name, CoroutineBody body, std::vector<Argument> arguments) {
    rows_.insert_or_assign(std::move(name), Row{Mode::Async, nullptr, std::move(body), std::move(arguments)});
}

std::optional<Dispatcher::Mode> Dispatcher::mode(const std::string& name) const {
    auto it = rows_.find(name);
    if (it == rows_.end()) return std::nullopt;
    return it->second.mode;
}

std::vector<Dispatcher::Argument> Dispatcher::arguments(const std::string& name) const {
    auto it = rows_.find(name);
    return it == rows_.end() ? std::vector<Argument>{} : it->second.arguments;
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, row] : rows_) out.push_back(name);
    return out;
}

// Moves the reply out of the invocation, so inv.reply must not be used afterwards.
bool Dispatcher::invoke(shell::Invocation& inv) {
    return invoke(inv.name, inv.args, inv.window, std::move(inv.reply));
}

bool Dispatcher::invoke(const std::string& name, const nlohmann::json& args, std::shared_ptr<shell::Window> window,
                        shell::Reply reply) {
    auto it = rows_.find(name);
    if (it == rows_.end()) return false;
    const Row& row = it->second;
    // Comes before the mode test because coroutine rows are also marked Async and would otherwise
    // reach the pool with an empty body.
    if (row.coroutine) {
        // The call copies args and name into the coroutine's frame, so the caller's may go away
        // once this returns. The shell and state are passed as pointers and must outlive the
        // coroutine.
        boost::asio::co_spawn(util::runtime::io(),
                              run_coroutine(row.coroutine, &app_, state_, std::move(window), args, name, std::move(reply)),
                              boost::asio::detached);
        return true;
    }
    if (row.mode == Mode::Sync) {
        // No copies are needed here: the body and the reply finish before the caller's args and
        // name can go.
        Call call{app_, state_, std::move(window), args, name};
        reply(run_body(row.body, call));
        return true;
    }
    // The task owns copies of the body, name and args, but reaches app_ and state_ through this,
    // so the dispatcher must outlive it. The lambda is mutable so that window can be moved into
    // the Call.
    boost::asio::post(util::runtime::blocking(), [this, body = row.body, name, args, window = std::move(window),
                                                  reply = std::move(reply)]() mutable {
        Call call{app_, state_, std::move(window), args, name};
        reply(run_body(body, call));
    });
    return true;
}

}  // namespace app
