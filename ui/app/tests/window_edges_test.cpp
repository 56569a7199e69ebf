#include "ui/app/window_edges.hpp"

#include <gtest/gtest.h>

namespace quarrin::ui::app {
namespace {

TEST(WindowEdges, EachEdgeAndCornerOfTheBorderAndNothingInside) {
    const int w = 800, h = 600;
    struct Case {
        double x, y;
        std::optional<GdkWindowEdge> edge;
    } cases[] = {
        {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
        {799, 0, GDK_WINDOW_EDGE_NORTH_EAST},
        {0, 599, GDK_WINDOW_EDGE_SOUTH_WEST},
        {799, 599, GDK_WINDOW_EDGE_SOUTH_EAST},
        {797, 590, GDK_WINDOW_EDGE_SOUTH_EAST},  // along the right edge near the corner
        {790, 597, GDK_WINDOW_EDGE_SOUTH_EAST},  // along the bottom edge near the corner
        {400, 0, GDK_WINDOW_EDGE_NORTH},
        {400, 599, GDK_WINDOW_EDGE_SOUTH},
        {2, 300, GDK_WINDOW_EDGE_WEST},
        {798, 300, GDK_WINDOW_EDGE_EAST},
        {5, 300, std::nullopt},
        {400, 300, std::nullopt},
        {10, 10, std::nullopt},  // near the corner but inside the border
        {794, 594, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(edge_at(c.x, c.y, w, h), c.edge) << c.x << "," << c.y;
}

}  // namespace
}  // namespace quarrin::ui::app
