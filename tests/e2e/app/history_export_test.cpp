// The history export as a user does it: the History tab chosen with the mouse, the export button
// with the keyboard, the real GTK save dialog accepted as it proposes; the export lands in the
// Downloads folder under the default file name.
#include "support/app_env.hpp"
#include "support/app_process.hpp"
#include "support/overlay_screen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
const fs::path ARTEFACTS = fs::path(TESSIVANE_BINARY_DIR) / "tests" / "artefacts";
constexpr const char* CONTENT = "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
// The History tab's button in the panel's sidebar, from the window's corner (the panel opens at
// its 640×540 minimum).
constexpr int HISTORY_TAB_X = 80, HISTORY_TAB_Y = 301;
// From the History tab's button to the export button: the Support and General tabs, then the
// retention and search fields, the refresh button and the format choice.
constexpr int TABS_TO_EXPORT = 7;

std::string utc_date() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Without a window manager to activate it, the window is given the focus.
bool focus(const std::string& window) {
    return support::run_output("(xdotool windowactivate --sync " + window + " || xdotool windowfocus --sync " + window +
                               ") 2>/dev/null")
        .has_value();
}

bool key_to(const std::string& window, const std::string& keys) {
    return focus(window) && support::run_output("xdotool key --clearmodifiers " + keys).has_value();
}

// How often the history tool ran with arguments that start with `words`, from its record of runs.
int runs_of(const fs::path& record, const std::vector<std::string>& words) {
    std::ifstream in(record);
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        auto run = nlohmann::json::parse(line, nullptr, false);
        if (!run.is_object() || !run["argv"].is_array() || run["argv"].size() < words.size()) continue;
        n += std::equal(words.begin(), words.end(), run["argv"].begin());
    }
    return n;
}

TEST(HistoryExport, AcceptingTheSaveDialogsProposalWritesTheExportToDownloads) {
    fs::create_directories(ARTEFACTS);
    support::ProgramEnv env(BINARY);
    // The history tool's answer to every question: an export with one line.
    env.env.emplace_back("TESSIVANE_FAKE_HISTORY_STDOUT",
                         nlohmann::json{{"format", "srt"}, {"content", CONTENT}}.dump());
    const fs::path runs = env.appdata() / "history-runs.jsonl";
    env.env.emplace_back("TESSIVANE_FAKE_HISTORY_RECORD", runs.string());
    const fs::path downloads = fs::path(std::getenv("HOME")) / "Downloads";
    const fs::path expected = downloads / ("tessivane_history_" + utc_date() + ".srt");
    fs::remove(expected);

    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("LICENSE", "no auth token found; opening account panel", support::START_LIMIT));
    const std::string overlay = support::wait_for_overlay_window();
    ASSERT_FALSE(overlay.empty());
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT,
                                    [&] { return support::page_start_failure(env.app_dir(), "settings").empty(); }))
        << support::page_start_failure(env.app_dir(), "settings");
    // The panel: the program's other shown window of at least the panel's minimum size.
    std::string panel, seen;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        auto ids = support::run_output("xdotool search --onlyvisible --pid " + std::to_string(p.pid()));
        std::istringstream in(ids.value_or(""));
        seen.clear();
        for (std::string id; in >> id;) {
            auto geometry = support::run_output("xdotool getwindowgeometry --shell " + id).value_or("");
            seen += id + ": " + geometry;
            int width = 0, height = 0;
            std::sscanf(geometry.c_str(), "WINDOW=%*d X=%*d Y=%*d WIDTH=%d HEIGHT=%d", &width, &height);
            if (id != overlay && width >= 640 && height >= 540) panel = id;
        }
        return !panel.empty();
    })) << seen;
    // A window shows (and takes clicks) only once its page has painted: wait until the screen
    // shows the panel's light sidebar where the History tab is, over the dark desktop.
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        auto picture = screen.picture_of(panel);
        if (!picture || picture->width <= HISTORY_TAB_X + 60 || picture->height <= HISTORY_TAB_Y) return false;
        const auto c = picture->at(HISTORY_TAB_X + 60, HISTORY_TAB_Y);  // right of the tab's label
        return c[0] + c[1] + c[2] > 3 * 180;
    })) << "the panel is not on the screen; windows seen:\n" << seen;

    // The History tab chosen with the mouse (it lists its 100 latest lines when it opens; the
    // overview asks for 5), then the export button pressed with the keyboard; both again while the
    // history tool was asked for no export: a busy machine's page may take its time to handle a
    // click at all, and to finish its own start, which may move the focus meanwhile.
    const std::vector<std::string> tab_list = {"list", "100"};
    std::string tabs;
    for (int i = 0; i < TABS_TO_EXPORT; ++i) tabs += "Tab ";
    ASSERT_TRUE(support::poll_until(support::START_LIMIT, [&] {
        const int lists_before = runs_of(runs, tab_list);
        if (!focus(panel) ||
            !support::run_output("xdotool mousemove --window " + panel + " " + std::to_string(HISTORY_TAB_X) + " " +
                                 std::to_string(HISTORY_TAB_Y) + " sleep 0.2 click 1") ||
            !support::poll_until(5s, [&] { return runs_of(runs, tab_list) > lists_before; }))
            return false;
        return key_to(panel, tabs + "Return") && support::poll_until(10s, [&] { return runs_of(runs, {"export"}) > 0; });
    })) << "the export button was not pressed; the screen is kept at " << (ARTEFACTS / "history_export.png").string()
        << (support::run_output("import -window root " + (ARTEFACTS / "history_export.png").string()) ? "" : " (failed)");

    std::string dialog;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        dialog = support::run_output("xdotool search --onlyvisible --name '^Save$' 2>/dev/null").value_or("");
        dialog = dialog.substr(0, dialog.find('\n'));
        return !dialog.empty();
    })) << "no save dialog; the screen is kept at " << (ARTEFACTS / "history_export.png").string()
        << (support::run_output("import -window root " + (ARTEFACTS / "history_export.png").string()) ? "" : " (failed)");
    // Accepted once it takes keys: Return again while it is still open.
    EXPECT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        if (read(expected) == CONTENT) return true;
        if (support::run_output("xdotool search --onlyvisible --name '^Save$' 2>/dev/null").value_or("").empty())
            return false;
        (void)key_to(dialog, "Return");
        return support::poll_until(2s, [&] { return read(expected) == CONTENT; });
    })) << expected << " holds \"" << read(expected) << "\"";

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
