// The end-to-end tests' start-failure guard, read from the records the program writes for the
// titles its pages give themselves: a page that failed to start, or never reported, is caught.
#include "config/commands.hpp"
#include "support/app_env.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PageStartGuard, CatchesAPageThatFailedToStartOrNeverReported) {
    const struct {
        std::vector<std::string> records;
        std::string failure;
    } cases[] = {
        {{}, "the page reported no title"},
        {{"[settings] page title: Tessivane 字幕助手"}, "the page reported no title"},
        {{"[overlay] page title: Tessivane 字幕助手", "[overlay] page title: Tessivane Subtitle Helper"}, ""},
        {{"[overlay] page title: Tessivane 字幕助手", "[overlay] page title: JS-ERR-boom"},
         "the page failed to start: JS-ERR-boom"},
        {{"[overlay] page title: LISTEN-ERR-refused"}, "the page failed to start: LISTEN-ERR-refused"},
        {{"[overlay] page title: Tessivane", "[settings] page title: JS-ERR-boom"}, ""},
        {{"[overlay] applyOverlayStyles JS-ERR-x"}, "the page reported no title"},
    };
    for (const auto& c : cases) {
        support::TempAppData appdata;
        for (const auto& r : c.records) config::frontend_log(r);
        EXPECT_EQ(support::page_start_failure(appdata.app_dir(), "overlay"), c.failure)
            << (c.records.empty() ? "" : c.records.back());
    }
}

}  // namespace
