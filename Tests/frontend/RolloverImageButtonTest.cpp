// The skinned button on a real display, driven with XTest: each state's
// image is told by the colour the generated skin gives it.
#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/FrontEnd/Desktop/Views/CustomWindow.h"
#include "Installer/Source/FrontEnd/Desktop/Views/RolloverImageButton.h"
#include "Support/Display.h"
#include "Support/SkinFixture.h"

// After googletest and GTK: the key symbols.
#include <X11/keysym.h>

using namespace VarnholtTest;
using Varnholt::SkinBuilder::ButtonColour;
using Varnholt::SkinBuilder::ButtonState;
using Varnholt::SkinBuilder::k_bmpButtonBase;
using Varnholt::SkinBuilder::k_buttonHeight;
using Varnholt::SkinBuilder::k_buttonWidth;

namespace {

const char* Name(RolloverImage image)
{
    switch (image) {
    case RolloverImage::None:
        return "none";
    case RolloverImage::Normal:
        return "normal";
    case RolloverImage::Rollover:
        return "rollover";
    case RolloverImage::Clicked:
        return "clicked";
    case RolloverImage::Disabled:
        return "disabled";
    }
    return "?";
}

class RolloverImageButtonTest : public SkinWindowFixture {
protected:
    void TearDown() override
    {
        SkinWindowFixture::TearDown();
        // The pointer rests outside every window for the next test.
        if (gdk_display_get_default())
            MovePointer(1, 1);
    }

    // A window with one button at (20, 20) inside, and room around it for
    // the pointer to be away from it.
    void ShowButton(const char* base, bool bmp = false)
    {
        m_window = CustomWindowNew();
        GtkWidget* fixed = gtk_fixed_new();
        gtk_widget_set_size_request(fixed, 240, 100);
        m_button = ROLLOVER_IMAGE_BUTTON(RolloverImageButtonNew("OK"));
        if (base && bmp)
            RolloverImageButtonSetImagesWithBMPFilename(m_button, base);
        else if (base)
            RolloverImageButtonSetImagesWithFilename(m_button, base);
        gtk_fixed_put(GTK_FIXED(fixed), GTK_WIDGET(m_button), 20, 20);
        gtk_container_add(GTK_CONTAINER(m_window), fixed);
        g_signal_connect(m_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { ++*static_cast<int*>(data); }),
                         &m_clicks);
        g_signal_connect_after(m_button, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer data) {
                                   *static_cast<RolloverImage*>(data) =
                                       RolloverImageButtonShownImage(ROLLOVER_IMAGE_BUTTON(widget));
                                   return FALSE;
                               }),
                               &m_lastDrawn);
        ASSERT_TRUE(ShowWindowAt(m_window, 100, 100));
        m_rect = RootRectangle(GTK_WIDGET(m_button));
    }

    void PointerOverButton() { MovePointer(m_rect.x + m_rect.width / 2, m_rect.y + m_rect.height / 2); }
    // Inside the window, away from the button.
    void PointerAway() { MovePointer(m_rect.x + m_rect.width + 60, m_rect.y + m_rect.height + 30); }

    // Waits until the button has drawn the image (its own redraw after the
    // change), then checks the colour on screen near its corners (away from
    // the glyph).
    void ExpectShows(RolloverImage image, ButtonState state, const char* base, const char* label)
    {
        const std::string what = std::string("the ") + Name(image) + " image drawn";
        if (!WaitUntil([&] { return RolloverImageButtonShownImage(m_button) == image && m_lastDrawn == image; },
                       what.c_str())) {
            ADD_FAILURE() << label << ": shows " << Name(RolloverImageButtonShownImage(m_button)) << ", drew "
                          << Name(m_lastDrawn);
            return;
        }
        ExpectColourOnScreen(ButtonColour(base, state), label);
    }

    void ExpectColourOnScreen(Varnholt::SkinBuilder::Colour colour, const char* label)
    {
        Screenshot shot(label);
        const Rgb expected{colour.r, colour.g, colour.b};
        for (int dx : {3, m_rect.width - 4})
            for (int dy : {3, m_rect.height - 4})
                EXPECT_EQ(shot.At(m_rect.x + dx, m_rect.y + dy), expected)
                    << label << " at +" << dx << "+" << dy << " in " << shot.Path();
    }

    // Lets every event so far arrive and be handled: the X server has
    // handled the synthesised input, and GTK has dispatched what came of it.
    void Settle() { SettleDisplay(); }

    bool FocusButton()
    {
        gtk_widget_grab_focus(GTK_WIDGET(m_button));
        return WaitUntil([&] { return gtk_widget_has_focus(GTK_WIDGET(m_button)) != 0; }, "the button's focus");
    }

    RolloverImageButton* m_button = nullptr;
    RolloverImage m_lastDrawn = RolloverImage::None;
    GdkRectangle m_rect{};
    int m_clicks = 0;
};

TEST_F(RolloverImageButtonTest, PointerOverShowsRolloverAndAwayShowsNormal)
{
    ShowButton("btn_ok");
    ExpectShows(RolloverImage::Normal, ButtonState::Normal, "btn_ok", "rest");
    PointerOverButton();
    ExpectShows(RolloverImage::Rollover, ButtonState::Over, "btn_ok", "over");
    PointerAway();
    ExpectShows(RolloverImage::Normal, ButtonState::Normal, "btn_ok", "away");
    EXPECT_EQ(m_clicks, 0);
}

TEST_F(RolloverImageButtonTest, HeldDownShowsPressedAndReleaseInsideClicksOnce)
{
    ShowButton("btn_cancel");
    PointerOverButton();
    ExpectShows(RolloverImage::Rollover, ButtonState::Over, "btn_cancel", "over");
    PressPointerButton();
    ExpectShows(RolloverImage::Clicked, ButtonState::Down, "btn_cancel", "held");
    EXPECT_EQ(m_clicks, 0);
    ReleasePointerButton();
    WaitUntil([&] { return m_clicks > 0; }, "the click");
    // After a click the button rests on its normal image.
    ExpectShows(RolloverImage::Normal, ButtonState::Normal, "btn_cancel", "released");
    Settle();
    EXPECT_EQ(m_clicks, 1);
}

TEST_F(RolloverImageButtonTest, KeyboardActivatesAnEnabledButton)
{
    ShowButton("btn_ok");
    ASSERT_TRUE(FocusButton());
    TapKey(XK_space);
    WaitUntil([&] { return m_clicks == 1; }, "a click from Space");
    TapKey(XK_Return);
    WaitUntil([&] { return m_clicks == 2; }, "a click from Return");
    Settle();
    EXPECT_EQ(m_clicks, 2);
}

TEST_F(RolloverImageButtonTest, DisabledShowsItsImageAndIgnoresPointerAndKeys)
{
    ShowButton("btn_ok");
    ASSERT_TRUE(FocusButton());
    RolloverImageButtonSetEnabled(m_button, false);
    EXPECT_FALSE(RolloverImageButtonIsEnabled(m_button));
    ExpectShows(RolloverImage::Disabled, ButtonState::Disabled, "btn_ok", "disabled");

    PointerOverButton();
    Settle();
    PressPointerButton();
    Settle();
    EXPECT_EQ(RolloverImageButtonShownImage(m_button), RolloverImage::Disabled);
    ExpectColourOnScreen(ButtonColour("btn_ok", ButtonState::Disabled), "disabled-held");
    ReleasePointerButton();
    for (unsigned key : {XK_Return, XK_space, XK_KP_Enter})
        TapKey(key);
    Settle();
    EXPECT_EQ(m_clicks, 0);
    EXPECT_EQ(RolloverImageButtonShownImage(m_button), RolloverImage::Disabled);

    // Enabled again under the pointer: GTK tells the button the pointer is
    // over it, and the rollover shows.
    RolloverImageButtonSetEnabled(m_button, true);
    ExpectShows(RolloverImage::Rollover, ButtonState::Over, "btn_ok", "enabled");
}

TEST_F(RolloverImageButtonTest, RolloverOffLeavesTheNormalImage)
{
    ShowButton("btn_repair");
    RolloverImageButtonSetActive(m_button, false);
    PointerOverButton();
    // GTK saw the pointer enter the button...
    WaitUntil([&] { return (gtk_widget_get_state_flags(GTK_WIDGET(m_button)) & GTK_STATE_FLAG_PRELIGHT) != 0; },
              "the pointer over the button");
    Settle();
    // ...and the skin did not change.
    EXPECT_EQ(RolloverImageButtonShownImage(m_button), RolloverImage::Normal);
    ExpectColourOnScreen(ButtonColour("btn_repair", ButtonState::Normal), "over-inactive");
}

TEST_F(RolloverImageButtonTest, BmpSetUsesOffForRestAndDisabled)
{
    ShowButton(k_bmpButtonBase, true);
    ExpectShows(RolloverImage::Normal, ButtonState::Normal, k_bmpButtonBase, "rest");
    PointerOverButton();
    ExpectShows(RolloverImage::Rollover, ButtonState::Over, k_bmpButtonBase, "over");
    PointerAway();
    ExpectShows(RolloverImage::Normal, ButtonState::Normal, k_bmpButtonBase, "away");
    RolloverImageButtonSetEnabled(m_button, false);
    // The "_off" image again.
    ExpectShows(RolloverImage::Disabled, ButtonState::Normal, k_bmpButtonBase, "disabled");
}

TEST_F(RolloverImageButtonTest, ButtonIsAsLargeAsItsNormalImage)
{
    ShowButton("btn_ok");
    EXPECT_EQ(m_rect.width, k_buttonWidth);
    EXPECT_EQ(m_rect.height, k_buttonHeight);
    // The title stays the accessible name.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(m_button)), "OK");
}

TEST_F(RolloverImageButtonTest, ButtonWithoutImagesShowsItsTitle)
{
    ShowButton(nullptr);
    EXPECT_EQ(RolloverImageButtonShownImage(m_button), RolloverImage::None);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(m_button));
    ASSERT_TRUE(GTK_IS_LABEL(child));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(child)), "OK");
    EXPECT_TRUE(gtk_widget_get_mapped(child));
    Screenshot shot;
    // Still a button: a click reaches it.
    PointerOverButton();
    PressPointerButton();
    ReleasePointerButton();
    WaitUntil([&] { return m_clicks == 1; }, "the click");
}

}  // namespace
