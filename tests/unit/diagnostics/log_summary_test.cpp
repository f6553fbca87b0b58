// Reading desktop.log back into the report's log summary, and the redaction of secrets.
#include "diagnostics/log_summary.hpp"
#include "diagnostics/redact.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>

using namespace diagnostics;

namespace {

std::string record(const std::string& time, const std::string& tag, const std::string& level, const std::string& msg) {
    return time + "\n[" + tag + "] " + level + "\n" + msg + "\n";
}

std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(LogSummary, KeepsTheLastFiftyErrorRecordsInFileOrder) {
    std::string log;
    for (int i = 0; i < 120; ++i) {
        log += record("2026-01-02 03:04:05", "APP", "INFO", "info " + std::to_string(i));
        log += record("2026-01-02 03:04:06", "IPC", "ERROR", "failure " + std::to_string(i));
    }
    const auto entries = summarize_log_text(log);
    ASSERT_EQ(entries.size(), 50u);
    EXPECT_EQ(entries.front(), (LogEntry{"ERROR", "IPC", "failure 70", "2026-01-02 03:04:06"}));
    EXPECT_EQ(entries.back().message, "failure 119");
    EXPECT_EQ(summarize_log_text(crlf(log)), entries);
}

TEST(LogSummary, RecordRules) {
    struct Row {
        const char* what;
        std::string log;
        std::vector<LogEntry> want;
    };
    const std::string t = "2026-01-02 03:04:05";
    const Row rows[] = {
        {"levels are exact and case-sensitive",
         record(t, "A", "WARN", "x") + record(t, "B", "error", "x") + record(t, "C", "WARNING", "w") +
             record(t, "D", "ERROR  ", "e") + record(t, "E", "DEBUG", "d"),
         {{"WARNING", "C", "w", t}, {"ERROR", "D", "e", t}}},
        {"a blank message gives no entry", record(t, "A", "ERROR", " \n\t") + record(t, "B", "ERROR", ""), {}},
        {"inner line feeds stay, outer white space goes", record(t, "A", "ERROR", "  one\n\ntwo  \n"),
         {{"ERROR", "A", "one\n\ntwo", t}}},
        {"a header at the very top has no timestamp", "[APP] ERROR\nboom\n", {{"ERROR", "APP", "boom", std::nullopt}}},
        {"two headers after one time line share it", t + "\n[A] ERROR\none\n[B] ERROR\ntwo\n",
         {{"ERROR", "A", "one", t}, {"ERROR", "B", "two", t}}},
        {"lines before the header begin its message", t + "\nlead\n[A] ERROR\nrest\n", {{"ERROR", "A", "lead\nrest", t}}},
        {"no blank after the bracket is message text", t + "\n[A] ERROR\nfirst\n[B]ERROR\n",
         {{"ERROR", "A", "first\n[B]ERROR", t}}},
        {"an empty tag", t + "\n[] ERROR\nx", {{"ERROR", "", "x", t}}},
        {"a time line in a message starts a new record", t + "\n[A] ERROR\nx\n2026-09-09 09:09:09\ny\n",
         {{"ERROR", "A", "x", t}}},
    };
    for (const Row& r : rows) EXPECT_EQ(summarize_log_text(r.log), r.want) << r.what;
}

TEST(LogSummary, MessagesAreCutAtFiveHundredCharactersNotBytes) {
    std::string cjk;
    for (int i = 0; i < 600; ++i) cjk += "错";
    const auto entries = summarize_log_text(record("2026-01-02 03:04:05", "A", "ERROR", cjk));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message.size(), 1500u);
}

TEST(LogSummary, SecretsInMessagesAreRedacted) {
    const auto entries = summarize_log_text(record("2026-01-02 03:04:05", "LICENSE", "ERROR",
                                                   "request failed: Authorization: Bearer eyJhbGciOi.x-y_z"));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "request failed: Authorization: [REDACTED]");
}

TEST(LogSummary, MissingOrBadFileGivesNothingAndOneRecord) {
    test::ConfigSandbox sandbox;
    EXPECT_TRUE(summarize_log(sandbox.root() / "absent.log").empty());
    const auto bad = sandbox.root() / "bad.log";
    sandbox.write(bad, "2026-01-02 03:04:05\n[A] ERROR\n\xff\xfe\n");
    EXPECT_TRUE(summarize_log(bad).empty());
    const std::string log = sandbox.log_text();
    EXPECT_NE(log.find("[DIAG] INFO\ncannot read desktop log: No such file or directory"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot read desktop log: stream did not contain valid UTF-8"), std::string::npos) << log;
}

TEST(Redact, Table) {
    const std::pair<std::string, std::string> rows[] = {
        {"Bearer abc.def", "Bearer [REDACTED]"},
        {"authorization: bearer  abc", "authorization: [REDACTED]"},
        {"GET /x?api_key=sk-123&lang=en", "GET /x?api_key=[REDACTED]&lang=en"},
        {"apikey: 12345 more", "apikey: [REDACTED] more"},
        {"ApiKey=X", "ApiKey=[REDACTED]"},
        {R"({"api_key": "sk-1", "model": "m"})", R"({"api_key": "[REDACTED]", "model": "m"})"},
        {R"({"access_token":"t1","refresh_token":"t2"})", R"({"access_token":"[REDACTED]","refresh_token":"[REDACTED]"})"},
        {"api-key=abc; api_secret=def", "api-key=[REDACTED]; api_secret=[REDACTED]"},
        {"tokens_input=10 token_count=3", "tokens_input=10 token_count=3"},
        {"my_api_key is not set", "my_api_key is not set"},
        {"api_key=", "api_key="},
        {"no secrets here: 401 Unauthorized", "no secrets here: 401 Unauthorized"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(Redact, EveryFormAProviderUsesForItsKey) {
    const std::pair<std::string, std::string> rows[] = {
        {"GET https://h.invalid/v1/models?key=AIzaK1&alt=sse", "GET https://h.invalid/v1/models?key=[REDACTED]&alt=sse"},
        {"POST /v1?alt=sse&key=AIzaK2", "POST /v1?alt=sse&key=[REDACTED]"},
        {"wss://h.invalid/ws?lang=en&api_key=K3&x=1", "wss://h.invalid/ws?lang=en&api_key=[REDACTED]&x=1"},
        {"x-goog-api-key: AIzaK4", "x-goog-api-key: [REDACTED]"},
        {"X-Api-Key: K5 sent", "X-Api-Key: [REDACTED] sent"},
        {"api-key: K6", "api-key: [REDACTED]"},
        {"Ocp-Apim-Subscription-Key: K7", "Ocp-Apim-Subscription-Key: [REDACTED]"},
        {R"({"x-goog-api-key":"K8"})", R"({"x-goog-api-key":"[REDACTED]"})"},
        {R"({"api_key":"K9\"tail\\\"end","model":"m"})", R"({"api_key":"[REDACTED]","model":"m"})"},
        {R"(body "{\"api_key\":\"K10\\\"more\",\"model\":\"m\"}")", R"(body "{\"api_key\":\"[REDACTED]\",\"model\":\"m\"}")"},
        {R"(headers {'Ocp-Apim-Subscription-Key': 'K11'})", R"(headers {'Ocp-Apim-Subscription-Key': '[REDACTED]'})"},
        // A key that is no query parameter is an ordinary word.
        {"shortcut key: Ctrl+Shift+S", "shortcut key: Ctrl+Shift+S"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(redact_secrets(in), out) << in;
}

// Names that end in key, token, secret or password in any writing, secrets in URLs and in
// percent-encoded text, and secrets known by their form alone.
TEST(Redact, EveryNameAndFormOfASecret) {
    const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlX2hlcmU";
    const std::pair<std::string, std::string> rows[] = {
        {R"({"accessToken":"A1","model":"m"})", R"({"accessToken":"[REDACTED]","model":"m"})"},
        {"refreshToken=R2 next", "refreshToken=[REDACTED] next"},
        {"sessionToken: S3", "sessionToken: [REDACTED]"},
        {"apiSecret=P4&x=1", "apiSecret=[REDACTED]&x=1"},
        {R"({'clientSecret': 'C5'})", R"({'clientSecret': '[REDACTED]'})"},
        {"openai_api_key=O6", "openai_api_key=[REDACTED]"},
        {"azure_key: Z7", "azure_key: [REDACTED]"},
        {"db-password=W8", "db-password=[REDACTED]"},
        {"userPassword=W9", "userPassword=[REDACTED]"},
        {"APIKey=K10", "APIKey=[REDACTED]"},
        {"GITHUB_TOKEN=T11", "GITHUB_TOKEN=[REDACTED]"},
        {"GET https://user:hunter2@h.invalid/x", "GET https://[REDACTED]@h.invalid/x"},
        {"wss://T12@h.invalid/ws", "wss://[REDACTED]@h.invalid/ws"},
        {"next=%2Fcb%3Fkey%3DAIzaK13%26alt%3Dsse", "next=%2Fcb%3Fkey%3D[REDACTED]%26alt%3Dsse"},
        {"q=%26access_token%3DT14%26x%3D1", "q=%26access_token%3D[REDACTED]%26x%3D1"},
        {"provider said sk-proj-abcdefghijklmnopqrstuvwx0123 is invalid", "provider said [REDACTED] is invalid"},
        {"key AIzaSyA1234567890abcdefghijklmnopqrstu rejected", "key [REDACTED] rejected"},
        {"cookie " + jwt + " expired", "cookie [REDACTED] expired"},
        {R"({"id_token":")" + jwt + R"("})", R"({"id_token":"[REDACTED]"})"},
        // Words that only end like a secret name, and short words that only start like a key.
        {"monkey=3 hotkey: Ctrl+K max_tokens=100 MONKEY=4", "monkey=3 hotkey: Ctrl+K max_tokens=100 MONKEY=4"},
        {"task-sk-1 sk-short eyJ.x.y", "task-sk-1 sk-short eyJ.x.y"},
        {"see https://h.invalid/a@b and mail@h.invalid", "see https://h.invalid/a@b and mail@h.invalid"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(redact_secrets(in), out) << in;
}

TEST(Redact, EmailAddresses) {
    const std::pair<std::string, std::string> rows[] = {
        {R"(desktop login finished successfully: email="ann.lee+tv@mail.example.invalid")",
         R"(desktop login finished successfully: email="[REDACTED]")"},
        {"signed in as a_b@h.invalid.", "signed in as [REDACTED]."},
        {"two: x@y.invalid, z@w.invalid", "two: [REDACTED], [REDACTED]"},
        {"no address: a@b, @h.invalid, user@", "no address: a@b, @h.invalid, user@"},
    };
    for (const auto& [in, out] : rows) EXPECT_EQ(redact_email_addresses(in), out) << in;
}

}  // namespace
