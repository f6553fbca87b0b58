// The crash-report switch reads as on unless the settings hold the JSON value false.
#include "config/store.hpp"
#include "diagnostics/crash_reports.hpp"
#include "support/app_env.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CrashReportsEnabled, OnlyFalseSwitchesItOff) {
    support::TempAppData appdata;
    EXPECT_TRUE(diagnostics::crash_reports_enabled());  // no file, no key
    const std::pair<nlohmann::json, bool> rows[] = {
        {false, false}, {true, true}, {nullptr, true}, {0, true}, {"false", true},
        {nlohmann::json::array({false}), true}, {nlohmann::json::object(), true},
    };
    for (const auto& [value, expected] : rows) {
        {
            auto lock = config::lock_settings();
            auto s = config::read_settings_file();
            s.extra["crash_reports_enabled"] = value;
            ASSERT_TRUE(config::write_settings_file(s).ok());
        }
        EXPECT_EQ(diagnostics::crash_reports_enabled(), expected) << value.dump();
    }
}

}  // namespace
