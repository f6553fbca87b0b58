// The command dispatcher: one table of named commands, each with typed argument decoding, run at
// once on the calling (event-loop) thread or as a task on the runtime. Modules add their rows with
// their own register_*_commands function (commands_*.cpp); register_all adds every row.
#pragma once

#include "platform/process/open.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace app {

struct AppState;

// What a body may take from the shell besides its arguments.
struct Call {
    shell::Shell& app;
    AppState* state;                        // null where no application state exists
    std::shared_ptr<shell::Window> window;  // the calling window; may be null
    const nlohmann::json& args;
    const std::string& name;
};

// Argument types. Text is std::string, boolean bool, unsigned integer std::uint64_t, unsigned
// 32-bit std::uint32_t, unsigned 8-bit std::uint8_t, optional X std::optional<X>, any JSON
// nlohmann::json. A row declares its arguments' types; the dispatcher tests each one before the
// body runs.
namespace args {
template <typename T>
util::Result<T> decode(const Call& call, const char* key);
template <> util::Result<std::string> decode(const Call&, const char*);
template <> util::Result<bool> decode(const Call&, const char*);
template <> util::Result<std::uint64_t> decode(const Call&, const char*);
template <> util::Result<std::uint32_t> decode(const Call&, const char*);
template <> util::Result<std::uint8_t> decode(const Call&, const char*);
template <> util::Result<std::optional<std::string>> decode(const Call&, const char*);
template <> util::Result<std::optional<std::uint8_t>> decode(const Call&, const char*);
template <> util::Result<nlohmann::json> decode(const Call&, const char*);
// The "invalid args `key` for command `name`: reason" text.
std::string invalid(const std::string& command, const char* key, const std::string& reason);

// The command table's word for each argument type.
template <typename T>
constexpr const char* type_name() {
    if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, bool>) return "boolean";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "unsigned integer";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "unsigned 32-bit";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "unsigned 8-bit";
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return "optional text";
    else if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) return "optional unsigned 8-bit";
    else {
        static_assert(std::is_same_v<T, nlohmann::json>, "not an argument type of the command table");
        return "any JSON";
    }
}
}  // namespace args

class Dispatcher {
public:
    enum class Mode { Sync, Async };
    // Answers keep their objects' key order: sorted for values built as json, declaration order
    // for records written field by field.
    using Value = nlohmann::ordered_json;
    using Body = std::function<util::Result<Value>(const Call&)>;
    using JsonBody = std::function<util::Result<nlohmann::json>(const Call&)>;
    // An async body that waits without holding a thread, run as a coroutine on the runtime.
    using CoroutineBody = std::function<boost::asio::awaitable<util::Result<Value>>(const Call&)>;
    // One declared argument: its key and its type in the command table's words.
    struct Argument {
        std::string key;
        std::string type;
        bool operator==(const Argument&) const = default;
    };

    Dispatcher(shell::Shell& app, AppState* state) : app_(app), state_(state) {}

    // A row with a hand-written body, which reads no arguments; the typed rows below pass the
    // arguments they declare and decode.
    void add(std::string name, Mode mode, Body body, std::vector<Argument> arguments = {});
    void add(std::string name, Mode mode, JsonBody body);
    void add_coroutine(std::string name, CoroutineBody body, std::vector<Argument> arguments = {});

    // A row whose arguments are decoded by key, in order, before `body` runs. `body` takes the
    // Call and then one value per key and returns a Result<T>, a Status, a JSON value or nothing.
    template <typename... A, typename F>
    void sync(std::string name, std::array<const char*, sizeof...(A)> keys, F body) {
        add(std::move(name), Mode::Sync, typed<A...>(keys, std::move(body)), declared<A...>(keys));
    }
    template <typename... A, typename F>
    void async(std::string name, std::array<const char*, sizeof...(A)> keys, F body) {
        add(std::move(name), Mode::Async, typed<A...>(keys, std::move(body)), declared<A...>(keys));
    }
    // An async row run as a coroutine: `body` takes the Call and one value per key and returns an
    // awaitable Result<Value>.
    template <typename... A, typename F>
    void coroutine(std::string name, std::array<const char*, sizeof...(A)> keys, F body) {
        add_coroutine(
            std::move(name),
            [keys, body = std::move(body)](const Call& call) -> boost::asio::awaitable<util::Result<Value>> {
                auto values = decode_all<A...>(call, keys, std::index_sequence_for<A...>{});
                if (!values) co_return util::err(values.error());
                co_return co_await std::apply([&](auto&&... v) { return body(call, std::move(*v)...); },
                                              std::move(*values));
            },
            declared<A...>(keys));
    }

    // Runs the command of the invocation and answers through its reply. False (and no reply) when
    // no command has the name. A sync body runs before this returns; an async one on the blocking
    // pool of the runtime, a coroutine body on the runtime's io threads.
    bool invoke(shell::Invocation& inv);

    // The same for callers without an invocation: calls `reply` exactly once.
    bool invoke(const std::string& name, const nlohmann::json& args, std::shared_ptr<shell::Window> window,
                shell::Reply reply);

    bool has(const std::string& name) const { return rows_.count(name) != 0; }
    std::optional<Mode> mode(const std::string& name) const;
    // The declared arguments of the row, in the order they are read; empty for an unknown name.
    std::vector<Argument> arguments(const std::string& name) const;
    std::vector<std::string> names() const;
    size_t size() const { return rows_.size(); }

private:
    struct Row {
        Mode mode;
        Body body;
        CoroutineBody coroutine;
        std::vector<Argument> arguments;
    };

    template <typename... A>
    static std::vector<Argument> declared([[maybe_unused]] const std::array<const char*, sizeof...(A)>& keys) {
        std::vector<Argument> out;
        [[maybe_unused]] size_t i = 0;
        ((out.push_back(Argument{keys[i++], args::type_name<A>()})), ...);
        return out;
    }

    // Decodes in parameter order; the first failure stops the rest.
    template <typename... A, size_t... I>
    static util::Result<std::tuple<std::optional<A>...>> decode_all(const Call& call,
                                                                    const std::array<const char*, sizeof...(A)>& keys,
                                                                    std::index_sequence<I...>) {
        std::tuple<std::optional<A>...> values;
        std::string error;
        bool ok = ([&] {
            auto r = args::decode<A>(call, keys[I]);
            if (!r) {
                error = r.error();
                return false;
            }
            std::get<I>(values) = std::move(r).value();
            return true;
        }() && ...);
        if (!ok) return util::err(error);
        return values;
    }

    template <typename R>
    static util::Result<Value> to_json_result(R&& r) {
        using T = std::decay_t<R>;
        if constexpr (std::is_same_v<T, util::Status>) {
            if (!r) return util::err(r.error());
            return Value(nullptr);
        } else if constexpr (requires { r.ok(); r.error(); r.value(); }) {
            if (!r) return util::err(r.error());
            return Value(std::forward<R>(r).value());
        } else {
            return Value(std::forward<R>(r));
        }
    }

    template <typename... A, typename F, size_t... I>
    static util::Result<Value> run_typed(const Call& call, const std::array<const char*, sizeof...(A)>& keys,
                                                  F& body, std::index_sequence<I...>) {
        auto decoded = decode_all<A...>(call, keys, std::index_sequence<I...>{});
        if (!decoded) return util::err(decoded.error());
        auto& values = *decoded;
        if constexpr (std::is_void_v<decltype(body(call, std::move(*std::get<I>(values))...))>) {
            body(call, std::move(*std::get<I>(values))...);
            return Value(nullptr);
        } else {
            return to_json_result(body(call, std::move(*std::get<I>(values))...));
        }
    }

    template <typename... A, typename F>
    static Body typed(std::array<const char*, sizeof...(A)> keys, F body) {
        return [keys, body = std::move(body)](const Call& call) mutable -> util::Result<Value> {
            return run_typed<A...>(call, keys, body, std::index_sequence_for<A...>{});
        };
    }

    shell::Shell& app_;
    AppState* state_;
    std::map<std::string, Row, std::less<>> rows_;
};

// Per-module rows; each lives in the module's commands_*.cpp.
void register_config_commands(Dispatcher& d);
void register_window_commands(Dispatcher& d);
void register_ipc_commands(Dispatcher& d);
void register_audio_commands(Dispatcher& d);
void register_app_commands(Dispatcher& d);
void register_diagnostics_commands(Dispatcher& d);
void register_models_commands(Dispatcher& d);
// The sign-in opens its address with `open_browser`.
void register_auth_commands(Dispatcher& d, process::Opener open_browser = process::open_in_default_app);
void register_usage_commands(Dispatcher& d);
// Every row of the table.
void register_all(Dispatcher& d);

}  // namespace app
