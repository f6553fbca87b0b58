// The dispatcher's argument decoding and error texts, on rows shaped like the real table's, and
// the real table's rows refusing arguments of the wrong type before their bodies run.
#include "app/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <future>

using nlohmann::json;

namespace {

// The outcome of one call. When handled is false no command took the name, and result is only an
// empty placeholder error; when it is true, result holds the command's value or its error text.
struct Answer {
    bool handled;
    util::Result<json> result;
};

// Runs one command and waits for its reply, so sync and async rows are tested the same way. The
// reply callback fills a promise that lives on this stack frame and is captured by reference, so
// the function must not return from a handled call before the reply is in.
Answer call(app::Dispatcher& d, const std::string& name, json args) {
    std::promise<util::Result<nlohmann::ordered_json>> p;
    auto f = p.get_future();
    bool handled =
        d.invoke(name, args, nullptr, [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
    // Leaves before the future is read: with no reply to come, get() would block the test for
    // good.
    if (!handled) return {false, util::err("")};
    auto r = f.get();
    if (!r) return {true, util::err(r.error())};
    // The reply arrives as ordered_json, which compares objects in insertion order. Turning it
    // into plain json, which sorts its keys, lets the cases compare values whatever order the body
    // wrote them in.
    return {true, json(*r)};
}

// Registers small rows whose bodies mostly echo their decoded arguments as JSON, so a case can
// check what the body received. GoogleTest builds a new fixture for each test, so the rows are
// registered afresh and exits starts at 0.
class DispatcherArgs : public ::testing::Test {
protected:
    void SetUp() override {
        // The template types pair with the key list by position: the first type decodes the first
        // key, and the body receives the values in that same order.
        d.sync<std::uint64_t>("get_subtitle_history", {"limit"},
                              [](const app::Call&, std::uint64_t limit) { return json{{"limit", limit}}; });
        // Answers with an array rather than an object, so a swap of width and height would show in
        // the result.
        d.sync<std::uint32_t, std::uint32_t>("set_subtitle_window_size", {"width", "height"},
                                             [](const app::Call&, std::uint32_t w, std::uint32_t h) {
                                                 return json::array({w, h});
                                             });
        // An optional argument may be left out or be null; both reach the body as an empty
        // optional. A value of the wrong type, such as the number 3 for since, is still refused.
        d.sync<std::string, std::optional<std::string>, std::optional<std::string>>(
            "export_subtitle_history", {"format", "since", "until"},
            [](const app::Call&, std::string f, std::optional<std::string> s, std::optional<std::string> u) {
                // json() is null, so since and until are in the answer even when they were not
                // given.
                return json{{"format", f}, {"since", s ? json(*s) : json()}, {"until", u ? json(*u) : json()}};
            });
        // The step must fit 8 bits: 255 is the largest value, and 256 is refused instead of
        // wrapping to 0.
        d.sync<bool, std::optional<std::uint8_t>>("set_onboarding_status", {"completed", "step"},
                                                  [](const app::Call&, bool c, std::optional<std::uint8_t> s) {
                                                      return json{{"completed", c}, {"step", s ? json(*s) : json()}};
                                                  });
        // A json argument takes any value as it stands, null included, but its key must be
        // present: an empty argument object is still an error.
        d.sync<json>("apply_subtitle_style", {"style"}, [](const app::Call&, json s) { return s; });
        // A body that returns nothing is answered with JSON null. The counter shows whether the
        // body really ran.
        d.sync("exit_app", {}, [this](const app::Call&) { ++exits; });
        // This body always fails, which shows that an error from the body reaches the caller word
        // for word, without the "invalid args" prefix that decoding errors carry.
        d.async<std::string>("apply_hosted_asr_config", {"token"},
                             [](const app::Call&, std::string) -> util::Status { return util::err("unauthorized"); });
    }

    // Must stay above the dispatcher: members are initialised in the order of declaration, and d
    // is constructed with this shell.
    fake::FakeShell shell;
    app::Dispatcher d{shell, nullptr};
    int exits = 0;
};

TEST_F(DispatcherArgs, DecodesOrRefusesEachArgument) {
    struct Case {
        const char* name;
        json args;
        // An empty optional means an error is expected, while json(nullptr) means success with the
        // value null; the two must not be mixed up. The error text is compared only in the first
        // case, so successful rows leave it out.
        std::optional<json> value;  // expected result, or none for an error
        const char* error = "";
    };
    // The rows stand on the edges of each type: 4294967295 passes as u32 and 4294967296 does not,
    // and 18446744073709551615 is the largest u64. Arguments are checked in declared order and the
    // first bad one is reported: with completed 1 and step 256, only completed is named. Unknown
    // keys such as extra are ignored. A missing required key and a null one give different texts.
    const Case cases[] = {
        {"get_subtitle_history", json::object(), std::nullopt,
         "invalid args `limit` for command `get_subtitle_history`: command get_subtitle_history missing "
         "required key limit"},
        {"get_subtitle_history", {{"limit", -1}}, std::nullopt,
         "invalid args `limit` for command `get_subtitle_history`: invalid value: integer `-1`, expected u64"},
        {"get_subtitle_history", {{"limit", 2.5}}, std::nullopt,
         "invalid args `limit` for command `get_subtitle_history`: invalid type: floating point `2.5`, expected "
         "u64"},
        {"get_subtitle_history", {{"limit", "5"}}, std::nullopt,
         "invalid args `limit` for command `get_subtitle_history`: invalid type: string \"5\", expected u64"},
        {"get_subtitle_history", {{"limit", nullptr}}, std::nullopt,
         "invalid args `limit` for command `get_subtitle_history`: invalid type: null, expected u64"},
        {"get_subtitle_history", {{"limit", 18446744073709551615ull}, {"extra", 1}},
         json{{"limit", 18446744073709551615ull}}},
        {"set_subtitle_window_size", {{"width", 4294967296ll}, {"height", 100}}, std::nullopt,
         "invalid args `width` for command `set_subtitle_window_size`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"set_subtitle_window_size", {{"width", 4294967295ll}, {"height", true}}, std::nullopt,
         "invalid args `height` for command `set_subtitle_window_size`: invalid type: boolean `true`, expected "
         "u32"},
        {"set_subtitle_window_size", {{"width", 4294967295ll}, {"height", 0}}, json::array({4294967295ll, 0})},
        {"export_subtitle_history", {{"format", "srt"}},
         json{{"format", "srt"}, {"since", nullptr}, {"until", nullptr}}},
        {"export_subtitle_history", {{"format", "srt"}, {"since", nullptr}, {"until", "b"}},
         json{{"format", "srt"}, {"since", nullptr}, {"until", "b"}}},
        {"export_subtitle_history", {{"format", "srt"}, {"since", 3}}, std::nullopt,
         "invalid args `since` for command `export_subtitle_history`: invalid type: integer `3`, expected a string"},
        {"export_subtitle_history", {{"format", nullptr}}, std::nullopt,
         "invalid args `format` for command `export_subtitle_history`: invalid type: null, expected a string"},
        {"set_onboarding_status", {{"completed", true}, {"step", nullptr}}, json{{"completed", true}, {"step", nullptr}}},
        {"set_onboarding_status", {{"completed", true}, {"step", 256}}, std::nullopt,
         "invalid args `step` for command `set_onboarding_status`: invalid value: integer `256`, expected u8"},
        {"set_onboarding_status", {{"completed", 1}, {"step", 256}}, std::nullopt,
         "invalid args `completed` for command `set_onboarding_status`: invalid type: integer `1`, expected a "
         "boolean"},
        {"apply_subtitle_style", {{"style", nullptr}}, json(nullptr)},
        {"apply_subtitle_style", json::object(), std::nullopt,
         "invalid args `style` for command `apply_subtitle_style`: command apply_subtitle_style missing required "
         "key style"},
        {"apply_hosted_asr_config", {{"token", "t"}}, std::nullopt, "unauthorized"},
        {"apply_hosted_asr_config", json::object(), std::nullopt,
         "invalid args `token` for command `apply_hosted_asr_config`: command apply_hosted_asr_config missing "
         "required key token"},
    };
    for (const auto& c : cases) {
        // The same command name stands in several rows, so the arguments are needed to tell which
        // row failed.
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto a = call(d, c.name, c.args);
        ASSERT_TRUE(a.handled);
        if (c.value) {
            // An ASSERT, because the next line dereferences the result and that needs a value.
            ASSERT_TRUE(a.result.ok()) << a.result.error();
            EXPECT_EQ(*a.result, *c.value);
        } else {
            ASSERT_FALSE(a.result.ok());
            EXPECT_EQ(a.result.error(), c.error);
        }
    }
}

// Lookup neither folds case, trims spaces nor accepts a prefix or a longer name, and the empty
// string names no command.
TEST_F(DispatcherArgs, NamesMatchExactly) {
    for (const char* name : {"EXIT_APP", "exit_app ", " exit_app", "exit_ap", "exit_appx", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call(d, name, json::object()).handled);
    }
    // Checked before the real call, so a near miss that ran the body would not be hidden by the
    // count of 1 expected below.
    EXPECT_EQ(exits, 0);
    // The row declares no arguments, and the surplus key does not stop it.
    auto a = call(d, "exit_app", {{"unused", 1}});
    ASSERT_TRUE(a.handled);
    EXPECT_EQ(*a.result, json(nullptr));
    EXPECT_EQ(exits, 1);
}

// Each refusal comes before the body runs, so no body here reaches a tool, a service or a file.
TEST(DispatcherArgsOfTheTable, RefusesWhatTheTableTypesRefuse) {
    fake::FakeShell shell;
    app::Dispatcher d{shell, nullptr};
    // Fills the dispatcher with the program's own commands in place of the fixture's echo rows; it
    // has to come before the first call.
    app::register_all(d);
    struct Case {
        const char* name;
        json args;
        const char* error;
    };
    // A new row needs at least one missing or badly typed argument. If everything decoded, the
    // real body would run, and this test sets up no application folder of its own. Several rows
    // put the bad value after a good one, such as width 10 with height 4294967296, to reach the
    // second argument's type.
    const Case cases[] = {
        {"get_subtitle_history", {{"limit", -1}},
         "invalid args `limit` for command `get_subtitle_history`: invalid value: integer `-1`, expected u64"},
        {"get_subtitle_history", {{"limit", 2.5}},
         "invalid args `limit` for command `get_subtitle_history`: invalid type: floating point `2.5`, expected u64"},
        {"delete_subtitle_history", {{"id", -7}},
         "invalid args `id` for command `delete_subtitle_history`: invalid value: integer `-7`, expected u64"},
        {"delete_subtitle_history", {{"id", 2.5}},
         "invalid args `id` for command `delete_subtitle_history`: invalid type: floating point `2.5`, expected u64"},
        {"delete_subtitle_history", json::object(),
         "invalid args `id` for command `delete_subtitle_history`: command delete_subtitle_history missing required "
         "key id"},
        {"set_subtitle_window_size", {{"width", 10}, {"height", 4294967296ll}},
         "invalid args `height` for command `set_subtitle_window_size`: invalid value: integer `4294967296`, "
         "expected u32"},
        {"set_onboarding_status", {{"completed", false}, {"step", -1}},
         "invalid args `step` for command `set_onboarding_status`: invalid value: integer `-1`, expected u8"},
        {"get_diagnostics_report", {{"upload", "yes"}},
         "invalid args `upload` for command `get_diagnostics_report`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"submit_feedback", {{"comment", "c"}, {"category", 1}},
         "invalid args `category` for command `submit_feedback`: invalid type: integer `1`, expected a string"},
        {"revoke_device", {{"deviceId", nullptr}},
         "invalid args `deviceId` for command `revoke_device`: invalid type: null, expected a string"},
        {"export_subtitle_history", {{"format", "srt"}, {"until", false}},
         "invalid args `until` for command `export_subtitle_history`: invalid type: boolean `false`, expected a "
         "string"},
        {"save_settings", json::object(),
         "invalid args `settings` for command `save_settings`: command save_settings missing required key settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto a = call(d, c.name, c.args);
        ASSERT_TRUE(a.handled);
        // Checked first, since error() is meaningful only for a refusal.
        ASSERT_FALSE(a.result.ok());
        EXPECT_EQ(a.result.error(), c.error);
    }
}

}  // namespace
