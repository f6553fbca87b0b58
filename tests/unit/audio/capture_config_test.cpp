// Capture config validation: the checks, their order and texts.
#include "audio/capture_config.hpp"

#include <gtest/gtest.h>

namespace {

using audio::stream::CaptureConfig;
using audio::stream::validate_config;

// Runs validate_config over a table of configs and compares the exact error text, which fixes both
// the wording and the order: device_id, then sample_rate, then channels. An empty id with zero
// rate and zero channels must report the id alone. Blank covers tabs, newlines and the non-ASCII
// spaces U+3000 and U+00A0.
TEST(ValidateConfig, FirstFailingCheckWins) {
    struct {
        CaptureConfig config;
        const char* error;  // null: valid
    } cases[] = {
        {{"sink", 48000, 2, 2, true}, nullptr},
        {{" \t\n", 48000, 2, 2, true}, "invalid audio stream config: device_id must not be empty"},
        {{"\u3000\u00a0", 48000, 2, 2, true}, "invalid audio stream config: device_id must not be empty"},
        {{"", 0, 0, 2, true}, "invalid audio stream config: device_id must not be empty"},
        {{" sink ", 0, 0, 2, true}, "invalid audio stream config: sample_rate must be greater than zero"},
        {{"sink", 44100, 0, 2, false}, "invalid audio stream config: channels must be greater than zero"},
        {{"sink", 44100, 1, 0, false}, nullptr},  // target_channels is not checked
    };
    for (const auto& c : cases) {
        auto r = validate_config(c.config);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.config.device_id;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // A valid result carries the config, so its id can be compared with the input.
            EXPECT_EQ(r->device_id, c.config.device_id);
        }
    }
}

}  // namespace
