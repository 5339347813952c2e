// The display harness of the window tests.
//
// A test that shows windows asks for a display first. The first request of
// the test process starts its own Xvfb (on a display number Xvfb picks) and
// a private D-Bus session bus that starts no service on demand, points
// DISPLAY and DBUS_SESSION_BUS_ADDRESS at them (so no test ever touches a
// developer's desktop, nor a service another test started), and starts GTK;
// both servers are stopped by their process ids when the tests end, and die
// with the test process if it is killed. No window manager runs: windows
// have no title bar, gtk_window_present gives the focus, and a close box is
// pressed with gtk_window_close.
//
// Input goes through XTest, so GTK receives it as real pointer and key
// events. Waiting runs the main loop until a condition holds; its deadline
// (30 s) only turns a hang into a failure, no test asserts on time.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

// Xlib's display connection, for OtherClient.
struct _XDisplay;

namespace VarnholtTest {

// Starts the private display, bus and GTK on the first call; false (with a
// test failure recorded) when that is impossible.
bool RequireDisplay();

// Stops the private display and bus now; for a program that runs no test
// cases (the demo), whose test environment never tears down.
void StopDisplay();

// Runs the main loop until the condition holds. False, with a test failure
// naming what was awaited, when the deadline passes first.
bool WaitUntil(const std::function<bool()>& condition, const char* what);

// Runs every pending main-loop event and waits until the X server has
// handled every request sent so far.
void SettleDisplay();

// Places a top-level window at root coordinates, shows it, presents it and
// waits until it is mapped, drawn and holds the keyboard focus.
bool ShowWindowAt(GtkWidget* window, int x, int y);

// The widget's rectangle in root-window coordinates.
GdkRectangle RootRectangle(GtkWidget* widget);

// Counts the draws of a widget, so that a test can wait for the drawing that
// follows a change.
class DrawWatch {
public:
    explicit DrawWatch(GtkWidget* widget);
    ~DrawWatch();
    DrawWatch(const DrawWatch&) = delete;
    DrawWatch& operator=(const DrawWatch&) = delete;

    std::uint64_t Count() const { return m_count; }
    // Waits for a draw after the given count.
    bool WaitForDrawAfter(std::uint64_t count, const char* what);

private:
    static gboolean OnDraw(GtkWidget*, cairo_t*, gpointer data);
    GtkWidget* m_widget;
    gulong m_handler = 0;
    std::uint64_t m_count = 0;
};

// --- XTest input, in root coordinates.
void MovePointer(int x, int y);
void PressPointerButton(unsigned button = 1);
void ReleasePointerButton(unsigned button = 1);
void PressKey(unsigned keysym);
void ReleaseKey(unsigned keysym);
// Press and release.
void TapKey(unsigned keysym);
// Clicks the first pointer button in the middle of the widget, as a user
// does: the pointer moves there first and the widget sees it arrive before
// the press. Waits until the X server shows the widget's window, and returns
// once GTK has handled the click; the caller waits for what the click
// starts. False, with a test failure, when the widget never comes on screen.
bool ClickWidget(GtkWidget* widget);

// --- Screenshots.
struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};
std::string ToString(const Rgb& colour);

// Where a screenshot of the current test is kept:
// "<build>/Testing/Screenshots/<Suite>.<Test>[-label].png".
std::string ScreenshotPath(const char* label = nullptr);

// The whole root window, captured through GDK and saved as
// "<build>/Testing/Screenshots/<Suite>.<Test>[-label].png".
class Screenshot {
public:
    explicit Screenshot(const char* label = nullptr);
    // A capture kept only in memory when save is false.
    Screenshot(const char* label, bool save);
    ~Screenshot();
    Screenshot(const Screenshot&) = delete;
    Screenshot& operator=(const Screenshot&) = delete;

    bool IsValid() const { return m_pixbuf != nullptr; }
    Rgb At(int x, int y) const;
    const std::string& Path() const { return m_path; }
    // Saves the capture as a PNG file at path.
    bool SaveAs(const std::string& path) const;
    // The same size and the same pixels.
    bool SamePixels(const Screenshot& other) const;

private:
    GdkPixbuf* m_pixbuf = nullptr;
    std::string m_path;
};

// Whether the window's X window carries the urgency hint.
bool IsUrgent(GtkWidget* window);

// A window of another program, on its own connection to the display, mapped
// at root coordinates x, y, that takes the keyboard focus.
class OtherClient {
public:
    OtherClient(int x, int y);
    ~OtherClient();
    OtherClient(const OtherClient&) = delete;
    OtherClient& operator=(const OtherClient&) = delete;
    bool IsValid() const { return m_display != nullptr; }

private:
    _XDisplay* m_display = nullptr;
    unsigned long m_window = 0;
};

}  // namespace VarnholtTest
