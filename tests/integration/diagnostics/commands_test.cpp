// The diagnostics commands through the command table: argument checks before anything runs, the
// six check objects, and the report text with its optional upload.
#include "app/dispatcher.hpp"
#include "diag_fixture.hpp"
#include "support/fake_shell.hpp"

#include <future>

using nlohmann::json;

namespace {

class CommandsTest : public diagtest::DiagnosticsFixture {
protected:
    CommandsTest() { app::register_diagnostics_commands(d); }

    util::Result<json> call(const std::string& name, json args) {
        std::promise<util::Result<nlohmann::ordered_json>> p;
        auto f = p.get_future();
        EXPECT_TRUE(d.invoke(name, args, nullptr, [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); }));
        auto r = f.get();
        if (!r) return util::err(r.error());
        return json(*r);
    }

    fake::FakeShell shell;
    app::Dispatcher d{shell, nullptr};
};

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    EXPECT_EQ(call("submit_feedback", json::object()).error(),
              "invalid args `comment` for command `submit_feedback`: command submit_feedback missing required key comment");
    EXPECT_EQ(call("submit_feedback", {{"comment", "x"}, {"category", 3}}).error(),
              "invalid args `category` for command `submit_feedback`: invalid type: integer `3`, expected a string");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(CommandsTest, RunDiagnosticsAnswersSixObjects) {
    auto r = call("run_diagnostics", json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->is_array());
    ASSERT_EQ(r->size(), 6u);
    EXPECT_EQ((*r)[0]["name"], "backend");
    EXPECT_EQ((*r)[5]["name"], "network");
}

TEST_F(CommandsTest, FeedbackAnswersTheFixedText) {
    service.route("POST", "/api/v1/feedback/diagnostic", test::FakeReply::json(200, "{}"));
    EXPECT_EQ(*call("submit_feedback", {{"comment", "hi"}, {"category", nullptr}}), "反馈已提交");
    EXPECT_EQ(json::parse(service.requests().back().body)["user_comment"], "hi");
}

}  // namespace
