// The history commands through the stand-in's history tool: its argument list and environment,
// the three answers read, the retention of old records, the tool's failures, and its time limit.
#include "models/history.hpp"

#include "config/store.hpp"
#include "platform/process.hpp"
#include "support/app_env.hpp"
#include "support/app_process.hpp"
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs the history commands against a python tool and compares the JSON or the error text they
// return. By default the tool works on a store in the temporary application folder, which
// store_python() fills and reads from outside the commands. With fake() a test sets environment
// variables that the tool inherits, to record its calls or to dictate its output, exit status and
// delay. These variables belong to the whole test process, so they are cleared after each test.
class History : public ::testing::Test {
protected:
    // A new name passed to fake() has to be added to this list, or its value reaches the tests
    // that follow.
    void TearDown() override {
        for (const char* v : {"RECORD", "SLEEP", "STDOUT", "STDERR", "EXIT"})
            unsetenv((std::string("TESSIVANE_FAKE_HISTORY_") + v).c_str());
    }
    // An earlier value is overwritten, so one test can change the answer between two calls.
    void fake(const char* name, const std::string& value) {
        setenv((std::string("TESSIVANE_FAKE_HISTORY_") + name).c_str(), value.c_str(), 1);
    }
    // Runs Python with the stand-in's store module as h, a store without retention as s and
    // ago(days) giving a creation time that many days back; its standard output.
    std::string store_python(const std::string& python_calls) {
        process::SpawnOptions o;
        o.program = "python3";
        // python3 -c looks for modules in the working directory first, which is how the import of
        // tessivane is resolved.
        o.cwd = config::project_root() / "backend" / "python";
        // The path is pasted into a single-quoted Python literal, so it must hold no quote or
        // backslash.
        o.args = {"-c", "import datetime\nfrom tessivane import history_store as h\n"
                        "s = h.Store(h.path_from_models_dir('" + config::models_dir().string() + "'))\n"
                        "def ago(days): return h.time_text(datetime.datetime.now(datetime.timezone.utc) - "
                        "datetime.timedelta(days=days))\n" + python_calls};
        auto r = process::run_captured(o, std::chrono::seconds(30));
        EXPECT_TRUE(r.ok() && r->exit_status == 0) << (r ? r->err : r.error());
        return r.ok() ? r->out : std::string();
    }
    // Entries added through the stand-in's own store module.
    void add_entries(const std::string& python_calls) { store_python(python_calls); }

    support::TempAppData appdata;
};

TEST_F(History, ListsClearsAndExportsTheStore) {
    add_entries("s.add('u1', 'a sound of 1.0 s', '一段 1.0 秒的声音', 'en', 'zh', 'stand-in')\ns.add('u2', 'second')");
    auto page = models::get_subtitle_history(100);
    ASSERT_TRUE(page.ok()) << page.error();
    // The newest entry comes first: u2, added last, is item 0, and u1 with id 1 is item 1.
    EXPECT_EQ((*page)["count"], 2);
    const auto& first = (*page)["items"][0];
    EXPECT_EQ(first["source_text"], "second");
    EXPECT_TRUE(first["translated_text"].is_null());
    const auto& second = (*page)["items"][1];
    std::vector<std::string> keys;
    for (auto it = second.begin(); it != second.end(); ++it) keys.push_back(it.key());
    // The order of the keys is checked too; an object sorted by key would begin with created_at.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "utterance_id", "source_text", "translated_text", "source_language",
                                              "target_language", "provider", "created_at"}));
    EXPECT_EQ(second["translated_text"], "一段 1.0 秒的声音");
    EXPECT_EQ(second["id"], 1);
    // The count is that of the returned page, here 1, and not that of the store, which holds 2.
    EXPECT_EQ((*models::get_subtitle_history(1))["count"], 1);

    auto srt = models::export_subtitle_history("srt", std::nullopt, std::nullopt);
    ASSERT_TRUE(srt.ok()) << srt.error();
    EXPECT_EQ((*srt)["format"], "srt");
    // Unlike the list, the export begins with the older entry. Finding the text at position 0
    // checks only the start of the content, so the second entry's cue is left open.
    EXPECT_EQ((*srt)["content"].get<std::string>().rfind("1\n00:00:00,000 --> 00:00:03,000\na sound of 1.0 s\n", 0), 0u);
    auto bad = models::export_subtitle_history("pdf", std::nullopt, std::nullopt);
    EXPECT_EQ(bad.error(), "history cli failed: unknown export format: pdf\n");

    EXPECT_EQ(*models::clear_subtitle_history(), 2u);
    EXPECT_EQ((*models::get_subtitle_history(100))["count"], 0);
}

// Records older than the settings' retention go when the history is listed or written; without the
// setting the retention is 30 days.
TEST_F(History, RecordsOlderThanTheRetentionGo) {
    struct Case {
        const char* settings;  // the settings file's text, or none
        std::vector<std::string> kept;
    };
    // With 7 days the records of 8 and 40 days go, with 45 all stay. Without a file the default of
    // 30 days removes only the one of 40, and a setting of 0 counts as no setting, with the same
    // result.
    const Case cases[] = {
        {R"({"history_retention_days": 7})", {"today", "6 days"}},
        {R"({"history_retention_days": 45})", {"today", "6 days", "8 days", "40 days"}},
        {nullptr, {"today", "6 days", "8 days"}},
        {R"({"history_retention_days": 0})", {"today", "6 days", "8 days"}},
    };
    fs::create_directories(config::settings_path().parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "no settings file");
        // The file of the case before has to go, or the case without settings would run with its
        // 45 days.
        fs::remove(config::settings_path());
        if (c.settings) test::write_bytes(config::settings_path(), c.settings);
        // This store has no retention, so adding "today" leaves the old records in place, and it
        // is the listing below that removes them.
        add_entries("s.clear()\nfor text, days in (('40 days', 40), ('8 days', 8), ('6 days', 6)):\n"
                    "    s.add('u', text, created_at=ago(days))\ns.add('u', 'today')");
        auto page = models::get_subtitle_history(100);
        ASSERT_TRUE(page.ok()) << page.error();
        std::vector<std::string> listed;
        for (const auto& item : (*page)["items"]) listed.push_back(item["source_text"]);
        EXPECT_EQ(listed, c.kept);
        // Gone from the store, not only from the page.
        EXPECT_EQ(store_python("print(len(s.entries()))"), std::to_string(c.kept.size()) + "\n");
    }

    // The backend's recorder writes a final subtitle and removes what is too old.
    test::write_bytes(config::settings_path(), R"({"history_retention_days": 7})");
    // No history command runs here, so the record of 8 days can only have gone through the
    // recorder's own write; entries() then reads the store without any retention.
    const std::string kept = store_python(
        "s.clear()\ns.add('u', 'old', created_at=ago(8))\n"
        "r = h.FinalRecorder('" + config::data_dir().string() + "', '" + config::settings_path().string() + "')\n"
        "r({'type': 'subtitle', 'is_final': True, 'text': 'new'})\n"
        "print([e['source_text'] for e in s.entries()])");
    EXPECT_EQ(kept, "['new']\n");
}

TEST_F(History, ArgumentsAndEnvironment) {
    auto record = appdata.dir() / "calls.jsonl";
    fake("RECORD", record.string());
    ASSERT_TRUE(models::export_subtitle_history("srt", std::nullopt, std::nullopt).ok());
    // An absent date and an empty one both arrive as an empty argument, so export passes four
    // arguments in either case and the positions stay fixed.
    ASSERT_TRUE(models::export_subtitle_history("txt", std::string("2026-01-01"), std::string("")).ok());
    ASSERT_TRUE(models::get_subtitle_history(7).ok());
    std::istringstream lines(test::read_bytes(record));
    std::vector<nlohmann::json> calls;
    for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["argv"], nlohmann::json({"export", "srt", "", ""}));
    EXPECT_EQ(calls[1]["argv"], nlohmann::json({"export", "txt", "2026-01-01", ""}));
    EXPECT_EQ(calls[2]["argv"], nlohmann::json({"list", "7"}));
    EXPECT_EQ(calls[0]["cwd"], (config::project_root() / "backend" / "python").string());
    EXPECT_EQ(calls[0]["models_dir"], config::models_dir().string());
}

TEST_F(History, AnswersOfUnexpectedShape) {
    // Unusable fields fall back one by one and no element is dropped: 3 is no object and gives an
    // item of defaults, the ids "12", 1.5 and 9223372036854775808 (one above the largest signed
    // 64-bit value) give 0, and the provider 1 gives null. The literal is split around \xff
    // because a raw string knows no escapes.
    fake("STDOUT", R"([3, {"id": "12", "translated_text": ""}, {"id": -3, "translated_text": null, "provider": 1},
                     {"id": 1.5}, {"id": 9223372036854775808}, {"source_text": "a)" "\xff" R"(b"}])" "\n");
    auto page = models::get_subtitle_history(5);
    ASSERT_TRUE(page.ok()) << page.error();
    const auto& items = (*page)["items"];
    // Six items come back although 5 were asked for: the limit is the tool's to apply and the
    // answer is not cut again.
    ASSERT_EQ((*page)["count"], 6);
    EXPECT_EQ(items[0].dump(),
              R"({"id":0,"utterance_id":"","source_text":"","translated_text":null,"source_language":null,"target_language":null,"provider":null,"created_at":null})");
    EXPECT_EQ(items[1]["id"], 0);
    EXPECT_EQ(items[1]["translated_text"], "");
    EXPECT_EQ(items[2]["id"], -3);
    EXPECT_TRUE(items[2]["translated_text"].is_null());
    EXPECT_TRUE(items[2]["provider"].is_null());
    EXPECT_EQ(items[3]["id"], 0);
    EXPECT_EQ(items[4]["id"], 0);
    // The invalid byte has become U+FFFD. The literal is split because b is a hex digit and would
    // be read as part of the escape.
    EXPECT_EQ(items[5]["source_text"], "a\xef\xbf\xbd" "b");

    struct Case {
        const char* out;
        std::uint64_t deleted;
    };
    // A negative number, a string, an absent key and an answer that is no object each count as
    // nothing deleted, without an error.
    for (const Case& c : {Case{R"({"deleted": 4})", 4}, Case{R"({"deleted": -1})", 0}, Case{R"({"deleted": "4"})", 0},
                          Case{"{}", 0}, Case{"[]", 0}}) {
        fake("STDOUT", c.out);
        EXPECT_EQ(*models::clear_subtitle_history(), c.deleted) << c.out;
    }
    fake("STDOUT", R"({"format": "txt"})");
    // The format comes from the answer, txt, and not from the requested srt; the absent content
    // becomes an empty string.
    EXPECT_EQ(models::export_subtitle_history("srt", std::nullopt, std::nullopt)->dump(), R"({"format":"txt","content":""})");
    fake("STDOUT", R"("text")");
    EXPECT_EQ(models::export_subtitle_history("srt", std::nullopt, std::nullopt)->dump(), R"({"format":"","content":""})");

    // The list must be the whole output: nothing at all, an object, or anything after the closing
    // bracket is an error and not an empty history.
    for (const char* out : {"", "{}", "[]\nmore", "[] []"}) {
        fake("STDOUT", out);
        auto r = models::get_subtitle_history(5);
        ASSERT_FALSE(r.ok()) << out;
        EXPECT_EQ(r.error().rfind("failed to parse history output: ", 0), 0u) << r.error();
    }
    fake("STDOUT", "nope");
    EXPECT_EQ(models::clear_subtitle_history().error().rfind("failed to parse clear output: ", 0), 0u);
    EXPECT_EQ(models::export_subtitle_history("srt", std::nullopt, std::nullopt).error().rfind("failed to parse export output: ", 0), 0u);
}

TEST_F(History, ToolFailures) {
    fake("STDOUT", "[]");
    // The exit status decides. With 1 this text becomes the error, its invalid byte replaced; with
    // 0 the same text is ignored and the list is returned.
    fake("STDERR", "boom \xff\n");
    fake("EXIT", "1");
    EXPECT_EQ(models::get_subtitle_history(5).error(), "history cli failed: boom \xef\xbf\xbd\n");
    fake("EXIT", "0");
    EXPECT_TRUE(models::get_subtitle_history(5).ok());
    unsetenv("TESSIVANE_FAKE_HISTORY_STDERR");
    fake("EXIT", "3");
    // With nothing on standard error the message ends after its prefix; the status 3 is not named.
    EXPECT_EQ(models::get_subtitle_history(5).error(), "history cli failed: ");

    // The program cannot be started at all, which has its own prefix, apart from that of a tool
    // that ran and failed.
    EXPECT_EQ(models::clear_subtitle_history({"tessivane-no-such-python", std::chrono::seconds(30)}).error(),
              "failed to run python history cli: tessivane-no-such-python: No such file or directory");

    // A hung tool is stopped at the limit.
    fake("EXIT", "0");
    // The status is back at 0, so the error can only come from the limit: 30 s of sleep against
    // 300 ms.
    fake("SLEEP", "30");
    EXPECT_EQ(models::get_subtitle_history(5, {"python3", std::chrono::milliseconds(300)}).error(),
              "history cli failed: timed out");
}

// The process's peak resident memory since the last reset_peak(), in bytes.
std::size_t peak_resident() {
    // The kernel gives VmHWM in kB, hence the factor 1024.
    return static_cast<std::size_t>(support::proc_status_number(::getpid(), "VmHWM:").value_or(0)) * 1024;
}
// Writing 5 to clear_refs sets the peak back to the present resident size. The temporary stream is
// closed at the end of the statement, so the reset has happened on return.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(History, OversizedAnswerIsRefusedAndNotKept) {
    // A well-formed list of about 50 MB, whatever the arguments.
    auto tool = appdata.dir() / "huge-history";
    // Each line has 26 characters before the 200 and 3 after them, 230 bytes with its newline, and
    // 220000 of them make 50.6 MB. The final {} follows the last comma, so the list stays valid
    // JSON and only its size can be refused.
    test::write_bytes(tool, "#!/bin/sh\nprintf '['\nyes '{\"id\": 1, \"source_text\": \"" + std::string(200, 's') +
                                "\"},' | head -n 220000\nprintf '{}]'\n");
    // The script is run as the program itself and needs the execute permission.
    fs::permissions(tool, fs::perms::owner_all);

    // Without the reset the peak of an earlier test in this process could exceed the limit below.
    reset_peak();
    auto page = models::get_subtitle_history(5, {tool.string(), std::chrono::seconds(60)});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error(), "history cli failed: output larger than 8388608 bytes");
    // The peak covers the whole test process and not just the growth, so the 100 MiB include what
    // it already held besides the 8 MiB of output allowed.
    EXPECT_LT(peak_resident(), std::size_t{100} << 20);
}

}  // namespace
