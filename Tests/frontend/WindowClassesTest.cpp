// The window class of the sheets and the inert main view on a real display.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Installer/Source/FrontEnd/Desktop/Views/CustomWindow.h"
#include "Installer/Source/FrontEnd/Desktop/Views/InstallerView.h"
#include "Support/Display.h"

#include <X11/keysym.h>

using namespace VarnholtTest;

namespace {

// Destroys the window however the test ends.
using WindowGuard = std::unique_ptr<GtkWidget, decltype(&gtk_widget_destroy)>;

TEST(WindowClassesTest, CustomWindowTakesTheFocusAndCloses)
{
    ASSERT_TRUE(RequireDisplay());
    GtkWidget* window = CustomWindowNew();
    WindowGuard guard(window, gtk_widget_destroy);
    EXPECT_TRUE(CustomWindowCanBecomeKeyWindow(CUSTOM_WINDOW(window)));
    EXPECT_TRUE(gtk_window_get_accept_focus(GTK_WINDOW(window)));
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    // The entry is put into the window before it is shown, since a widget can hold the keyboard
    // focus only inside a window, and the focus is grabbed only once ShowWindowAt has succeeded.
    ASSERT_TRUE(ShowWindowAt(window, 200, 150));
    // The keyboard reaches it.
    gtk_widget_grab_focus(entry);
    TapKey(XK_a);
    WaitUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "a"; }, "the typed key");

    bool deleted = false;
    // Returning TRUE tells GTK that the event is handled, so the default destruction of the window
    // does not follow. The guard thus still owns a live window and destroys it once.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                         *static_cast<bool*>(data) = true;
                         return TRUE;
                     }),
                     &deleted);
    gtk_window_close(GTK_WINDOW(window));
    WaitUntil([&] { return deleted; }, "the close box's delete event");
}

TEST(WindowClassesTest, InstallerViewIsInert)
{
    ASSERT_TRUE(RequireDisplay());
    GtkWidget* window = CustomWindowNew();
    WindowGuard guard(window, gtk_widget_destroy);
    GtkWidget* view = InstallerViewNew();
    gtk_widget_set_size_request(view, 120, 80);
    gtk_container_add(GTK_CONTAINER(window), view);
    ASSERT_TRUE(ShowWindowAt(window, 300, 200));
    // The view asked for 80 pixels and is on screen, yet the height reads 0, so it is not taken
    // from the widget's allocation.
    EXPECT_EQ(InstallerViewWindowHeight(INSTALLER_VIEW(view)), 0);
    Vector2I size{640, 480};
    InstallerViewSetWindowSize(INSTALLER_VIEW(view), &size);
    InstallerViewUpdateTimer(INSTALLER_VIEW(view));
    gtk_widget_grab_focus(view);
    EXPECT_TRUE(gtk_widget_has_focus(view));
    // A click on it changes nothing and is not passed on.
    const GdkRectangle r = RootRectangle(view);
    MovePointer(r.x + 10, r.y + 10);
    PressPointerButton();
    ReleasePointerButton();
    SettleDisplay();
    // The width is still the requested 120 and not the 640 handed to InstallerViewSetWindowSize,
    // so neither that call nor the click at (10, 10), which lies inside the 120 by 80 view, has
    // resized it.
    EXPECT_EQ(gtk_widget_get_allocated_width(view), 120);
}

}  // namespace
