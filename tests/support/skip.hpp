// Leaving a test that cannot run here because something it needs is missing (the private desktop,
// a program, the right to mount). On a developer's machine that is a skip; under CI (the CI
// variable set, as CI services and scripts/test set it) it is a failure that says what is missing,
// so a missing install step or a test run outside its desktop cannot pass as green.
//   if (!on_desktop()) SKIP_MISSING() << "needs scripts/with-desktop";
// Not for a test that runs only as the child of another (its "Body" is no check of its own):
// those keep GTEST_SKIP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace test {

// True under CI: CI set to anything but "", "0" or "false".
inline bool skips_fail() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string_view v(ci);
    return !v.empty() && v != "0" && v != "false";
}

}  // namespace test

// As GTEST_SKIP(), with a fatal failure instead of the skip under CI.
#define SKIP_MISSING()                                                                                             \
    return ::testing::internal::AssertHelper(                                                                      \
               ::test::skips_fail() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip, \
               __FILE__, __LINE__,                                                                                 \
               ::test::skips_fail() ? "cannot run under CI, where no test may skip" : "Skipped") = \
               ::testing::Message()
