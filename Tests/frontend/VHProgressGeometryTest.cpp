/*
 * Checks the bar's arithmetic on plain numbers, without opening a window. The first test pins the
 * split, the x where the full part ends and the empty part begins. The second follows that split
 * into a layout, checking which piece of each image is taken and how far it is scaled to fill the
 * view.
 */
#include <gtest/gtest.h>

#include "Installer/Source/FrontEnd/Desktop/Views/VHProgress.h"

using Varnholt::FrontEnd::VHProgressComputeLayout;
using Varnholt::FrontEnd::VHProgressLayout;
using Varnholt::FrontEnd::VHProgressSplit;

namespace {

TEST(VHProgressGeometryTest, SplitOfTheSheetsBar)
{
    struct Case {
        double minimum, maximum, position;
        float split;
    };
    // Caps of 13 at both ends of 226 leave 200 for the value, so 25 in 0 to 100 gives 13 + 200 x
    // 0.25 = 63.
    const Case cases[] = {
        {0, 1, 0.5, 113.0f},
        {0, 1, 0.0, 13.0f},
        {0, 1, 1.0, 213.0f},
        // Computed in double precision, then kept as a float.
        {0, 1, 1.0 / 3.0, static_cast<float>(13.0 + 200.0 / 3.0)},
        {0, 100, 25, 63.0f},
        {-1, 1, 0, 113.0f},
        // Not clamped: callers keep the value inside the range.
        {0, 1, 2.0, 413.0f},
        {0, 1, -1.0, -187.0f},
    };
    // EXPECT_EQ compares floats exactly, so a change in rounding can fail the one-third case.
    for (const Case& c : cases)
        EXPECT_EQ(VHProgressSplit(13, 13, 226, c.minimum, c.maximum, c.position), c.split)
            << c.position << " of " << c.minimum << " to " << c.maximum;
}

TEST(VHProgressGeometryTest, FullPartAtItsOwnWidthEmptyPartStretched)
{
    // The sheets' bar, 226 x 20 images in a view of 226 x 40.
    VHProgressLayout layout = VHProgressComputeLayout(13, 13, 226, 20, 0, 1, 0.5, 226, 40);
    EXPECT_EQ(layout.split, 113.0f);
    EXPECT_EQ(layout.full.source.x, 0);
    EXPECT_EQ(layout.full.source.width, 113);
    EXPECT_EQ(layout.full.source.height, 20);
    EXPECT_EQ(layout.full.destination.width, 113);
    EXPECT_EQ(layout.full.destination.height, 40);
    EXPECT_EQ(layout.full.scaleX, 1);
    EXPECT_EQ(layout.full.scaleY, 2);
    // The empty image is read from the split onwards, not from its own left edge.
    EXPECT_EQ(layout.empty.source.x, 113);
    EXPECT_EQ(layout.empty.source.width, 113);
    EXPECT_EQ(layout.empty.destination.x, 113);
    EXPECT_EQ(layout.empty.destination.width, 113);
    EXPECT_EQ(layout.empty.scaleX, 1);
    EXPECT_EQ(layout.empty.scaleY, 2);

    // A wider view: only the empty part grows.
    layout = VHProgressComputeLayout(13, 13, 226, 20, 0, 1, 0.5, 339, 20);
    EXPECT_EQ(layout.full.destination.width, 113);
    EXPECT_EQ(layout.full.scaleX, 1);
    // The view leaves 339 - 113 = 226 for 113 source columns, hence a scale of 2.
    EXPECT_EQ(layout.empty.destination.width, 226);
    EXPECT_EQ(layout.empty.scaleX, 2);
    EXPECT_EQ(layout.empty.scaleY, 1);
}

}  // namespace
