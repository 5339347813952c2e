// The skinned bar on a real display: screenshots tell which source column of
// which image was drawn at each place (the generated bar images carry the
// column in their red channel).
#include <gtest/gtest.h>

#include "Installer/Source/FrontEnd/Desktop/Views/CustomWindow.h"
#include "Installer/Source/FrontEnd/Desktop/Views/VHProgress.h"
#include "Shared/SkinHandling/SkinImage.h"
#include "Support/Display.h"
#include "Support/SkinFixture.h"

using namespace VarnholtTest;
using Varnholt::SkinBuilder::BarColour;
using Varnholt::SkinBuilder::k_barCap;
using Varnholt::SkinBuilder::k_barWidth;

namespace {

Rgb ToRgb(const Varnholt::SkinBuilder::Colour& c)
{
    return Rgb{c.r, c.g, c.b};
}

class VHProgressTest : public SkinWindowFixture {
protected:
    // A window holding one bar of the given height, with the sheets' images,
    // caps and range.
    void ShowBar(int height, double value, bool hidden = false)
    {
        m_window = CustomWindowNew();
        GtkWidget* fixed = gtk_fixed_new();
        gtk_widget_set_size_request(fixed, k_barWidth + 40, height + 40);
        m_bar = VH_PROGRESS(VHProgressNew());
        gtk_widget_set_size_request(GTK_WIDGET(m_bar), k_barWidth, height);
        gtk_fixed_put(GTK_FIXED(fixed), GTK_WIDGET(m_bar), 20, 20);
        gtk_container_add(GTK_CONTAINER(m_window), fixed);
        VHProgressSetRange(m_bar, 0, 1);
        VHProgressSetSpace(m_bar, k_barCap, k_barCap);
        VHProgressSetProgressImage(m_bar, Varnholt::Skin::SkinImageNamed("progressbar.png", true),
                                   Varnholt::Skin::SkinImageNamed("progressbar_empty.png", true));
        VHProgressSetProgress(m_bar, value);
        ASSERT_TRUE(ShowWindowAt(m_window, 100, 100));
        if (hidden)
            gtk_widget_hide(GTK_WIDGET(m_bar));
    }

    // Every column of the bar in a few rows: the full image's column x up to
    // the split, the empty image's column x from there (both at 1:1 across,
    // since the view is as wide as the images).
    void ExpectColumns(const Screenshot& shot, int split)
    {
        const GdkRectangle bar = RootRectangle(GTK_WIDGET(m_bar));
        ASSERT_EQ(bar.width, k_barWidth);
        int wrong = 0;
        for (int row : {2, bar.height / 2, bar.height - 3}) {
            for (int x = 0; x < bar.width; ++x) {
                const Rgb expected = ToRgb(BarColour(x < split, x));
                const Rgb seen = shot.At(bar.x + x, bar.y + row);
                if (seen != expected && wrong++ < 5)
                    ADD_FAILURE() << "column " << x << " row " << row << ": " << ToString(seen) << " instead of "
                                  << ToString(expected) << " (" << shot.Path() << ")";
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    VHProgress* m_bar = nullptr;
};

TEST_F(VHProgressTest, NewBarHasTheDefaultRange)
{
    GtkWidget* bar = g_object_ref_sink(VHProgressNew());
    EXPECT_EQ(VHProgressMinValue(VH_PROGRESS(bar)), 0.0);
    EXPECT_EQ(VHProgressMaxValue(VH_PROGRESS(bar)), 100.0);
    EXPECT_EQ(VHProgressDoubleValue(VH_PROGRESS(bar)), 0.0);
    VHProgressSetDoubleValue(VH_PROGRESS(bar), 42.5);
    EXPECT_EQ(VHProgressDoubleValue(VH_PROGRESS(bar)), 42.5);
    g_object_unref(bar);
}

TEST_F(VHProgressTest, HalfwayShowsFullColumnsThenEmptyColumns)
{
    ShowBar(20, 0.5);
    EXPECT_EQ(VHProgressCurrentLayout(m_bar).split, 113.0f);
    Screenshot shot;
    ExpectColumns(shot, 113);
}

TEST_F(VHProgressTest, TallerBarScalesTheSameColumnsVertically)
{
    ShowBar(40, 0.5);
    Screenshot shot;
    ExpectColumns(shot, 113);
}

TEST_F(VHProgressTest, EndsShowOnlyTheCaps)
{
    ShowBar(20, 0.0);
    {
        Screenshot shot("empty");
        ExpectColumns(shot, 13);
    }
    DrawWatch drawn(GTK_WIDGET(m_bar));
    const auto before = drawn.Count();
    VHProgressSetProgress(m_bar, 1.0);
    ASSERT_TRUE(drawn.WaitForDrawAfter(before, "the bar to draw the new value"));
    Screenshot shot("full");
    ExpectColumns(shot, 213);
}

TEST_F(VHProgressTest, HiddenBarShowsItsStoredValueWhenShown)
{
    ShowBar(20, 0.2, true);
    DrawWatch drawn(GTK_WIDGET(m_bar));
    const auto before = drawn.Count();
    VHProgressSetProgress(m_bar, 0.7);
    EXPECT_EQ(VHProgressDoubleValue(m_bar), 0.7);
    // Stored, not drawn, while hidden.
    SettleDisplay();
    EXPECT_EQ(drawn.Count(), before);
    gtk_widget_show(GTK_WIDGET(m_bar));
    ASSERT_TRUE(drawn.WaitForDrawAfter(before, "the shown bar to draw"));
    Screenshot shot;
    // 13 + 200 x 0.7 = 153.
    ExpectColumns(shot, 153);
}

}  // namespace
