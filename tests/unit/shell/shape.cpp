// The painted region a page reports and the window shape made of it: malformed reports are
// refused, and the rectangles cover the rounded rectangle, corners inset along the arc.
#include "platform/shell/shape.hpp"

#include <gtest/gtest.h>

namespace {

using shell::RoundedRect;
using shell::ShapeRect;

TEST(PaintedRegion, ReportsThatAreNoListOfRectanglesAreRefused) {
    const struct {
        const char* report;
        bool ok;
        std::size_t rects;
    } cases[] = {
        {R"([])", true, 0},
        {R"([{"x":0,"y":0,"width":10,"height":5,"radius":2}])", true, 1},
        {R"([{"x":0,"y":0,"width":10,"height":5}])", true, 1},    // no radius: square corners
        {R"([{"x":0,"y":0,"width":0,"height":5,"radius":2}])", true, 0},  // no area
        {R"(null)", false, 0},
        {R"({"x":0})", false, 0},
        {R"([{"x":"0","y":0,"width":10,"height":5}])", false, 0},
        {R"([{"y":0,"width":10,"height":5}])", false, 0},
        {R"([7])", false, 0},
    };
    for (const auto& c : cases) {
        auto region = shell::read_painted_region(nlohmann::json::parse(c.report));
        EXPECT_EQ(region.has_value(), c.ok) << c.report;
        if (region) {
            EXPECT_EQ(region->size(), c.rects) << c.report;
        }
    }
}

TEST(PaintedRegion, AWideRadiusIsHalfTheShorterSide) {
    auto region = shell::read_painted_region(nlohmann::json::parse(R"([{"x":0,"y":0,"width":40,"height":10,"radius":999}])"));
    ASSERT_TRUE(region && region->size() == 1);
    EXPECT_EQ((*region)[0].radius, 5);
}

TEST(WindowShape, SquareCornersAreOneRectangleAndRoundOnesAreInsetRowByRow) {
    EXPECT_EQ(shell::shape_rects({RoundedRect{10, 20, 100, 30, 0}}, 1), (std::vector<ShapeRect>{{10, 20, 100, 30}}));
    // Scale 2: device pixels.
    EXPECT_EQ(shell::shape_rects({RoundedRect{10, 20, 100, 30, 0}}, 2), (std::vector<ShapeRect>{{20, 40, 200, 60}}));

    const auto rects = shell::shape_rects({RoundedRect{0, 0, 100, 40, 10}}, 1);
    // Ten corner rows at the top and ten at the bottom, then the middle.
    ASSERT_EQ(rects.size(), 21u);
    EXPECT_EQ(rects.back(), (ShapeRect{0, 10, 100, 20}));
    int area = 0;
    for (const auto& r : rects) {
        EXPECT_GE(r.x, 0);
        EXPECT_LE(r.x + r.width, 100);
        area += r.width * r.height;
    }
    // A rounded rectangle loses (4 - pi) r^2 of its box.
    EXPECT_NEAR(area, 100 * 40 - (4 - 3.14159) * 100, 12);
    // The top row is inset most, the last corner row hardly.
    EXPECT_GT(rects[0].x, 5);
    EXPECT_LE(rects[18].x, 1);
}

}  // namespace
