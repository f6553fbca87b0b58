// The wall-clock helpers: the UTC stamp of folder names.
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace {

TEST(UtcStamp, FourteenDigitsOfTheUtcTimeWhateverTheLocalZone) {
    // Far from UTC, so a stamp in local time would be hours off.
    setenv("TZ", "JST-9", 1);
    tzset();
    const auto before = static_cast<std::time_t>(util::unix_millis() / 1000);
    const std::string stamp = util::utc_stamp();
    const auto after = static_cast<std::time_t>(util::unix_millis() / 1000);
    unsetenv("TZ");
    tzset();

    ASSERT_EQ(stamp.size(), 14u) << stamp;
    ASSERT_TRUE(std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c); })) << stamp;
    std::tm tm{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y%m%d%H%M%S", &tm), nullptr) << stamp;
    const std::time_t read = timegm(&tm);
    EXPECT_GE(read, before) << stamp;
    EXPECT_LE(read, after) << stamp;
}

}  // namespace
