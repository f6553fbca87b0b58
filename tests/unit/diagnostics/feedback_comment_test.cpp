// The user comment folded from the feedback form's description and category.
#include "diagnostics/upload.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FeedbackComment, Table) {
    struct Row {
        std::string comment;
        std::optional<std::string> category;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {"  slow start \n", "performance", "[performance] slow start"},
        {"", "bug", "[bug]"},
        {"   ", "bug", "[bug]"},
        {" text ", std::nullopt, "text"},
        {"text", "", "text"},
        {"text", " \u3000", "text"},
        {"   ", std::nullopt, std::nullopt},
        {"", " other ", "[other]"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(diagnostics::compose_user_comment(r.comment, r.category), r.want)
            << "'" << r.comment << "' / " << r.category.value_or("null");
}

}  // namespace
