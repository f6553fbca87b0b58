// The diagnostics commands through the command table: argument checks before anything runs, the
// six check objects, and the report text with its optional upload.
#include "app/dispatcher.hpp"
#include "config/tokens.hpp"
#include "diag_fixture.hpp"
#include "support/app_env.hpp"
#include "support/fake_shell.hpp"

#include <future>

using nlohmann::json;

namespace {

// Runs the diagnostics commands by name through a Dispatcher while the fake service answers over
// HTTP, so argument parsing, the handlers and the requests they send are tested as one path. The
// commands are registered when the fixture is built, and tests reach them through call(), which
// turns the callback answer into a blocking result. The returned value is then compared with the
// requests the service recorded and, for a failed upload, with the log.
constexpr const char* REPORT_PATH = "/api/v1/diagnostics/report";

class CommandsTest : public diagtest::DiagnosticsFixture {
protected:
    // The body runs after the members are built, so d already exists here.
    CommandsTest() { app::register_diagnostics_commands(d); }

    util::Result<json> call(const std::string& name, json args) {
        std::promise<util::Result<nlohmann::ordered_json>> p;
        auto f = p.get_future();
        EXPECT_TRUE(d.invoke(name, args, nullptr, [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); }));
        auto r = f.get();
        if (!r) return util::err(r.error());
        // Converted to plain json, whose objects sort their keys, so comparisons do not depend on
        // the order the command wrote them in.
        return json(*r);
    }

    // Declared before d, which is built from it, and therefore destroyed after it.
    fake::FakeShell shell;
    app::Dispatcher d{shell, nullptr};
};

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    EXPECT_EQ(call("submit_feedback", json::object()).error(),
              "invalid args `comment` for command `submit_feedback`: command submit_feedback missing required key comment");
    // A valid comment is given so that parsing gets as far as category.
    EXPECT_EQ(call("submit_feedback", {{"comment", "x"}, {"category", 3}}).error(),
              "invalid args `category` for command `submit_feedback`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(call("get_diagnostics_report", {{"upload", "yes"}}).error(),
              "invalid args `upload` for command `get_diagnostics_report`: invalid type: string \"yes\", expected a boolean");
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
    // A null category is accepted, while the integer 3 is refused above.
    EXPECT_EQ(*call("submit_feedback", {{"comment", "hi"}, {"category", nullptr}}), "反馈已提交");
    EXPECT_EQ(json::parse(service.requests().back().body)["user_comment"], "hi");
}

TEST_F(CommandsTest, ReportTextIsUploadedOnlyWhenAskedAndSignedIn) {
    // The upload is made to fail on purpose: the command must still answer with the text.
    service.route("POST", REPORT_PATH, test::FakeReply::json(500, "{}"));
    auto unsigned_in = call("get_diagnostics_report", {{"upload", true}});
    ASSERT_TRUE(unsigned_in.ok()) << unsigned_in.error();
    const std::string text = unsigned_in->get<std::string>();
    EXPECT_EQ(text.rfind("Tessivane Diagnostics Report\n", 0), 0u);
    // No health route is set here, so the backend check ends as a warning.
    EXPECT_NE(text.find("\n- backend: warn ("), std::string::npos) << text;
    EXPECT_EQ(service.count("POST", REPORT_PATH), 0u);

    ASSERT_TRUE(config::set_auth_token("tok").ok());
    EXPECT_TRUE(call("get_diagnostics_report", {{"upload", false}}).ok());
    EXPECT_EQ(service.count("POST", REPORT_PATH), 0u);

    // Marks the end of the log so that the loop below looks only at records written from here on.
    const std::size_t records_before = support::read_log(sandbox.app_dir()).size();
    auto uploaded = call("get_diagnostics_report", {{"upload", true}});
    ASSERT_TRUE(uploaded.ok()) << uploaded.error();
    ASSERT_EQ(service.count("POST", REPORT_PATH), 1u);
    const test::FakeRequest r = service.requests().back();
    EXPECT_EQ(r.header("authorization"), "Bearer tok");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // The whole body is compared: one key, holding exactly the text the command returned.
    EXPECT_EQ(json::parse(r.body), (json{{"report", uploaded->get<std::string>()}}));
    const auto records = support::read_log(sandbox.app_dir());
    for (std::size_t i = records_before; i < records.size(); ++i)
        EXPECT_EQ(records[i].tag, "SETTINGS") << "the failed upload is not logged: " << records[i].message;
}

}  // namespace
