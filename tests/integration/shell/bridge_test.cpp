// The page bridge under Xvfb: invoke round trips and plain-text failures, refused and unknown
// names, events reaching both pages once and only pages that listen, events queued until a page
// has loaded.
#include "harness.hpp"

#include "platform/shell/text_file.hpp"
#include "platform/shell/web_window.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the calls in the page of `label` and returns their outcomes.
json run_in_page(const std::string& label, const json& calls) {
    // An outcome left over from an earlier call would otherwise be taken for this one. This drops
    // the reports of every kind, so callers must read what they need beforehand.
    harness::clear_reports();
    harness::desktop().emit("run", json{{"label", label}, {"calls", calls}});
    json out;
    // The label is checked again on the report, so only an answer from the addressed page ends the
    // wait. If none comes in time, the result stays null, whose size is 0, and the callers' size
    // checks fail.
    harness::pump_until([&] {
        for (const auto& r : harness::reports("run"))
            if (r.window == label) {
                out = r.data;
                return true;
            }
        return false;
    });
    return out;
}

TEST(ShellBridge, EveryPageKnowsItsLabelAndGotTheQueuedEvent) {
    harness::wait_pages_ready();
    std::set<std::string> labels;
    for (const auto& r : harness::reports("ready")) labels.insert(r.data.value("label", ""));
    EXPECT_EQ(labels, (std::set<std::string>{"overlay", "settings"}));
    ASSERT_TRUE(harness::pump_until([] { return harness::reports("early").size() >= 2; }, 20s));
    // Two reports are already in; the extra time lets a surplus delivery show up before the count
    // is checked.
    harness::pump_for(300ms);
    auto early = harness::reports("early");
    ASSERT_EQ(early.size(), 2u);
    EXPECT_EQ(early[0].data, "queued");
    // Two reports from different windows mean one for each page, not two for the same one.
    EXPECT_NE(early[0].window, early[1].window);
}

// At start the overlay's page has the machine to itself: the settings window's page is asked for
// only once the overlay's has painted.
TEST(ShellBridge, TheSettingsPageLoadsOnceTheOverlayHasPainted) {
    harness::wait_pages_ready();
    // Asset requests and the overlay's first paint go into one list, in the order they were
    // reported, so that positions can be compared. Paints of other windows are left out.
    std::vector<std::string> order;
    for (const auto& r : harness::reports())
        if (r.what == "asset" || (r.what == "painted" && r.window == "overlay"))
            order.push_back(r.what == "asset" ? r.data.get<std::string>() : "overlay painted");
    // Something absent gets the position order.size(). The assertion below therefore proves that
    // the paint was reported, and a missing overlay page would fail the check after it.
    auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
    ASSERT_LT(at("overlay painted"), static_cast<long>(order.size())) << testing::PrintToString(order);
    EXPECT_LT(at("/overlay.html"), at("overlay painted")) << testing::PrintToString(order);
    EXPECT_LT(at("overlay painted"), at("/index.html")) << testing::PrintToString(order);
}

TEST(ShellBridge, InvokeRoundTripsAndFailuresRejectWithThePlainText) {
    harness::wait_pages_ready();
    // The outcomes come back in the order of the calls. They cover a plain round trip with
    // non-ASCII text, a command that fails, an unknown name, a refused window command and three
    // queries the shell answers itself. The errors must arrive as plain strings, which the type
    // field shows.
    json out = run_in_page("overlay", json::array({
                                          json::array({"echo", {{"a", 1}, {"b", "ü"}}}),
                                          json::array({"fail", json::object()}),
                                          json::array({"nope", json::object()}),
                                          json::array({"plugin:window|show", json::object()}),
                                          json::array({"plugin:app|version", json::object()}),
                                          json::array({"plugin:window|title", json::object()}),
                                          json::array({"plugin:app|shell_version", json::object()}),
                                      }));
    ASSERT_EQ(out.size(), 7u) << out.dump();
    EXPECT_EQ(out[0], (json{{"ok", true}, {"value", {{"a", 1}, {"b", "ü"}}}}));
    EXPECT_EQ(out[1], (json{{"ok", false}, {"error", "it failed: plainly"}, {"type", "string"}}));
    EXPECT_EQ(out[2], (json{{"ok", false}, {"error", "Command nope not found"}, {"type", "string"}}));
    EXPECT_EQ(out[3], (json{{"ok", false}, {"error", "shell command plugin:window|show is not allowed"}, {"type", "string"}}));
    // The version and the title are literals, so a change of either in the application has to be
    // made here too.
    EXPECT_EQ(out[4], (json{{"ok", true}, {"value", "0.4.53"}}));
    EXPECT_EQ(out[5], (json{{"ok", true}, {"value", "Tessivane Subtitle"}}));
    // These functions report the WebKit library loaded at run time, not the headers used for the
    // build, so the check holds for whichever engine is installed.
    const std::string engine = std::to_string(webkit_get_major_version()) + "." +
                               std::to_string(webkit_get_minor_version()) + "." +
                               std::to_string(webkit_get_micro_version());
    EXPECT_EQ(out[6], (json{{"ok", true}, {"value", engine}}));
}

TEST(ShellBridge, AnEventFromAnyThreadReachesBothPagesOnce) {
    harness::wait_pages_ready();
    harness::clear_reports();
    // The thread is joined before the loop is pumped again, so emit has to return without waiting
    // for the main thread to do anything.
    std::thread([] { harness::desktop().emit("ping", json{{"n", 7}}); }).join();
    ASSERT_TRUE(harness::pump_until([] { return harness::reports("ping").size() >= 2; }));
    // Keeps pumping after the second report, so that a page receiving the event twice would raise
    // the count above two.
    harness::pump_for(500ms);
    auto pings = harness::reports("ping");
    ASSERT_EQ(pings.size(), 2u);
    std::set<std::string> windows{pings[0].window, pings[1].window};
    EXPECT_EQ(windows, (std::set<std::string>{"overlay", "settings"}));
    EXPECT_EQ(pings[0].data, (json{{"n", 7}}));
}

TEST(ShellBridge, PageEmitsReachEveryPage) {
    harness::wait_pages_ready();
    json out = run_in_page("settings", json::array({json::array({"plugin:event|emit", {{"event", "ping"}, {"payload", "x"}}})}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["ok"], true);
    // run_in_page cleared the reports before the call, and nothing clears them since, so pings
    // that arrived while it waited still count. The page that emitted the event is among the
    // receivers.
    ASSERT_TRUE(harness::pump_until([] { return harness::reports("ping").size() >= 2; }));
}

TEST(ShellBridge, AnEventReachesOnlyThePagesThatListenToIt) {
    harness::wait_pages_ready();
    // The overlay page keeps its own listener but tells the shell it no longer listens.
    json out = run_in_page("overlay", json::array({json::array({"plugin:event|unlisten", {{"event", "ping"}}})}));
    ASSERT_EQ(out[0]["ok"], true) << out.dump();
    harness::clear_reports();
    harness::desktop().emit("ping", json{{"n", 1}});
    ASSERT_TRUE(harness::pump_until([] { return !harness::reports("ping").empty(); }));
    // The first report ends the wait above, and it may come from either page. The extra half
    // second gives a wrong delivery to the overlay time to appear.
    harness::pump_for(500ms);
    auto pings = harness::reports("ping");
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_EQ(pings[0].window, "settings");

    // Subscribing again must restore delivery to both pages. It also puts the overlay back as the
    // other ping tests need it.
    out = run_in_page("overlay", json::array({json::array({"plugin:event|listen", {{"event", "ping"}}})}));
    ASSERT_EQ(out[0]["ok"], true) << out.dump();
    harness::clear_reports();
    harness::desktop().emit("ping", json{{"n", 2}});
    EXPECT_TRUE(harness::pump_until([] { return harness::reports("ping").size() >= 2; }));
}

TEST(ShellBridge, TheShellKnowsAnEventWhileAnyListenerOfThePageStands) {
    harness::wait_pages_ready();
    // Reads the shell's own record of what a page listens to, not the page's. The window under the
    // label must exist and be a WebWindow, since the result of the cast is used directly.
    auto listens = [](const std::string& label) {
        return std::dynamic_pointer_cast<shell::WebWindow>(harness::desktop().window(label))->listens("solo");
    };
    struct Step {
        std::string key;
        bool on;
        bool settings_listens;
    };
    // Two listeners, a and b, share one event. After a and b are on there are two; removing a
    // leaves one, so the shell must still count the page as listening; only removing b brings it
    // to none. A plain on/off flag would fail at the third step.
    for (const Step& step : {Step{"a", true, true}, Step{"b", true, true}, Step{"a", false, true},
                             Step{"b", false, false}}) {
        SCOPED_TRACE(step.key + (step.on ? " on" : " off"));
        harness::clear_reports();
        harness::desktop().emit("subscribe", json{{"label", "settings"}, {"key", step.key}, {"event", "solo"}, {"on", step.on}});
        // The page reports once its change is done, so the shell's record is read only after this.
        ASSERT_TRUE(harness::pump_until([] { return !harness::reports("subscribed").empty(); }));
        EXPECT_EQ(listens("settings"), step.settings_listens);
        // Subscriptions are kept for each window: what the settings page does must not show up on
        // the overlay.
        EXPECT_FALSE(listens("overlay"));
        if (!step.on) continue;
        // Once listen has resolved, the next event reaches the new listener.
        harness::desktop().emit("solo", step.key);
        // When b is added, a is still listening and may report as well, so the wait looks for the
        // step's own key and not for just any report.
        ASSERT_TRUE(harness::pump_until([&] {
            for (const auto& r : harness::reports("solo"))
                if (r.data["key"] == step.key) return true;
            return false;
        }));
    }
}

}  // namespace

namespace {

TEST(ShellBridge, WriteTextFileOnlyBelowTheUsersFolders) {
    harness::wait_pages_ready();
    namespace fs = std::filesystem;
    // HOME must be set and writable, because the test creates real folders and a file below it.
    fs::path home = std::getenv("HOME");
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "elsewhere");
    // Creating the link fails if the name is taken, for instance by an earlier run. Removing it
    // deletes the link itself and leaves its target alone.
    fs::remove(home / "Downloads" / "out");
    fs::create_directory_symlink(home / "elsewhere", home / "Downloads" / "out");
    auto write = [](const fs::path& p) {
        return json::array({"plugin:fs|write_text_file", {{"path", p.string()}, {"contents", "1\n00:00 --> 00:01\nhi\n"}}});
    };
    // Only the first path is allowed. The third and fourth start with the Downloads folder as text
    // but lead out of it, one through ".." and one through the symbolic link, so comparing
    // prefixes of the raw path would let them in.
    json out = run_in_page("settings", json::array({write(home / "Downloads" / "history.srt"), write(home / "x.txt"),
                                                    write(home / "Downloads" / ".." / "x.txt"),
                                                    write(home / "Downloads" / "out" / "x.txt")}));
    ASSERT_EQ(out.size(), 4u) << out.dump();
    EXPECT_EQ(out[0], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(fs::exists(home / "Downloads" / "history.srt"));
    EXPECT_EQ(out[1]["error"], "forbidden path: " + (home / "x.txt").string());
    // The message repeats the path as the page gave it, with ".." still in it.
    EXPECT_EQ(out[2]["error"], "forbidden path: " + (home / "Downloads" / ".." / "x.txt").string());
    EXPECT_EQ(out[3]["error"], "forbidden path: " + (home / "Downloads" / "out" / "x.txt").string());
    // An error alone does not prove that nothing was written, so the disk is checked as well.
    EXPECT_FALSE(fs::exists(home / "x.txt"));
    EXPECT_FALSE(fs::exists(home / "elsewhere" / "x.txt"));
}

}  // namespace

namespace {

TEST(ShellBridge, NavigationStaysOnTheAppScheme) {
    harness::wait_pages_ready();
    // A page that loads afresh reports ready again, so an unchanged count means that no page of
    // the app was loaded anew.
    size_t ready = harness::reports("ready").size();
    harness::desktop().emit("navigate", "about:blank");
    // There is no event to wait for when nothing should happen, so this gives a navigation a fixed
    // time to take effect.
    harness::pump_for(1500ms);
    EXPECT_EQ(harness::reports("ready").size(), ready) << "a page was replaced";
    // The overlay must still be able to call the shell after the attempt.
    json out = run_in_page("overlay", json::array({json::array({"plugin:app|identifier", json::object()})}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["value"], "com.tessivane.desktop");
}

TEST(ShellBridge, ProcessExitGoesThroughTheExitHandler) {
    harness::wait_pages_ready();
    int exits = 0;
    // The handler stands in for the real exit, so the test process survives and can count the
    // calls. It refers to a local variable and has to be removed before the test returns.
    harness::desktop().set_exit_handler([&exits] { ++exits; });
    json out = run_in_page("overlay", json::array({json::array({"plugin:process|exit", {{"code", 3}}})}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["ok"], true);
    EXPECT_EQ(exits, 1);
    harness::desktop().set_exit_handler(nullptr);
}

}  // namespace

namespace {

// Starts the call in the overlay page, then answers the dialog titled `title` with `key`.
json answer_dialog(const json& call, const std::string& title, const std::string& key) {
    harness::clear_reports();
    // run_in_page would not do here: it waits for the outcome, which comes only after the dialog
    // has been answered further down.
    harness::desktop().emit("run", json{{"label", "overlay"}, {"calls", json::array({call})}});
    std::string id;
    EXPECT_TRUE(harness::pump_until([&] {
        // The title must match as a whole. It is placed unescaped in a quoted shell argument and a
        // regular expression, so it should consist of plain words.
        id = harness::run("xdotool search --name '^" + title + "$' 2>/dev/null | head -n1");
        return !id.empty();
    }, 20s)) << "no dialog " << title;
    // Strips the newline that would split the command below. For an empty id, npos + 1 wraps to 0
    // and the string just stays empty.
    id.erase(id.find_last_not_of("\n") + 1);
    // The window can be found before it is ready for input; pumping the loop lets the dialog
    // finish opening before the key is sent.
    harness::pump_for(300ms);
    harness::run("xdotool windowactivate --sync " + id + " key --clearmodifiers " + key);
    json out;
    EXPECT_TRUE(harness::pump_until([&] {
        for (const auto& r : harness::reports("run"))
            if (r.window == "overlay") out = r.data;
        return !out.is_null();
    }, 20s));
    return out;
}

TEST(ShellBridge, DialogsAnswerWithTheUsersChoice) {
    harness::wait_pages_ready();
    // Dismissing an OK/Cancel message is an answer, not a failure: the call succeeds with false.
    // The dialogs in this test have different titles, so a search cannot pick up one that is still
    // closing.
    json out = answer_dialog(json::array({"plugin:dialog|message", {{"message", "Go on?"}, {"title", "Confirm it"},
                                                                     {"kind", "warning"}, {"buttons", "OkCancel"}}}),
                             "Confirm it", "Escape");
    ASSERT_EQ(out.size(), 1u) << out.dump();
    EXPECT_EQ(out[0], (json{{"ok", true}, {"value", false}}));

    out = answer_dialog(json::array({"plugin:dialog|message", {{"message", "Done"}, {"title", "Told"}}}), "Told",
                        "Return");
    ASSERT_EQ(out.size(), 1u) << out.dump();
    EXPECT_EQ(out[0], (json{{"ok", true}, {"value", true}}));

    // A cancelled save also succeeds, with null in place of a path, so the page can tell it from
    // an error.
    out = answer_dialog(json::array({"plugin:dialog|save", {{"title", "Export it"}, {"defaultPath", "history.srt"},
                                                             {"filters", {{{"name", "SRT"}, {"extensions", {"srt"}}}}}}}),
                        "Export it", "Escape");
    ASSERT_EQ(out.size(), 1u) << out.dump();
    EXPECT_EQ(out[0], (json{{"ok", true}, {"value", nullptr}}));
}

}  // namespace

namespace {

// The page names only the file; accepting the dialog's proposal saves where the page may write.
TEST(ShellBridge, TheSaveDialogProposesTheFileNameInTheDownloadsFolder) {
    harness::wait_pages_ready();
    namespace fs = std::filesystem;
    const std::string name = "tessivane_history_2026-12-14.srt";
    // The proposal is expected in the first of the writable roots, the same list that the shell
    // offers for files a page may write.
    const fs::path expected = shell::writable_roots().front() / name;
    // A file left from an earlier run could make the dialog ask about overwriting, and would
    // satisfy the last check without any write.
    fs::remove(expected);
    json out = answer_dialog(json::array({"plugin:dialog|save", {{"title", "Export proposed"}, {"defaultPath", name},
                                                                  {"filters", {{{"name", "SRT"}, {"extensions", {"srt"}}}}}}}),
                             "Export proposed", "Return");
    ASSERT_EQ(out.size(), 1u) << out.dump();
    // Asserted, since the write below relies on this being the path the dialog returned.
    ASSERT_EQ(out[0], (json{{"ok", true}, {"value", expected.string()}}));
    // The dialog only hands back a path and the page writes the file in a second call, so the
    // proposed folder must also pass the path check of that command.
    out = run_in_page("overlay", json::array({json::array({"plugin:fs|write_text_file",
                                                           {{"path", expected.string()}, {"contents", "1\n"}}})}));
    ASSERT_EQ(out.size(), 1u) << out.dump();
    EXPECT_EQ(out[0], (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_TRUE(fs::exists(expected));
}

}  // namespace

namespace {

// A page that fails to start says so in its own title, which the shell reports (the window keeps
// its title).
TEST(ShellBridge, APagesOwnTitleIsReportedWithItsWindowsLabel) {
    harness::wait_pages_ready();
    std::vector<std::pair<std::string, std::string>> seen;
    // The handler receives views, so the pairs keep their own copies of the text for the checks
    // after the call.
    harness::desktop().set_page_title_handler(
        [&seen](std::string_view label, std::string_view title) { seen.emplace_back(label, title); });
    harness::desktop().emit("retitle", json{{"label", "overlay"}, {"title", "JS-ERR-boom"}});
    const std::pair<std::string, std::string> failed{"overlay", "JS-ERR-boom"};
    // Waits for the exact pair and not for the first report, since other titles may be reported
    // before it.
    EXPECT_TRUE(harness::pump_until([&] { return std::find(seen.begin(), seen.end(), failed) != seen.end(); }))
        << seen.size() << " titles";
    // The handler refers to the local list, so it is taken off before that list goes away.
    harness::desktop().set_page_title_handler(nullptr);
    for (const auto& [label, title] : seen) EXPECT_EQ(label, "overlay") << title;
    // Asks the shell for the window's title, which must not have followed the page's.
    json out = run_in_page("overlay", json::array({json::array({"plugin:window|title", json::object()})}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0]["value"], "JS-ERR-boom");
}

}  // namespace
