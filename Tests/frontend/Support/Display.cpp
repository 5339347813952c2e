/*
 * Runs the window tests on a private X display and gives them waiting, input and screenshots.
 * RequireDisplay starts the servers and GTK once, and the other functions need it to have
 * succeeded. Input is sent through XTest on GDK's own connection and comes back as ordinary events
 * when the main loop runs. WaitUntil and SettleDisplay run that loop, and showing, clicking and
 * capturing are built on them.
 */
#include "Support/Display.h"

#include "Support/DisplayServers.h"

#include <gtest/gtest.h>

// After googletest: X11's macros (None, Bool) would break its headers.
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// System libraries keep some allocations in their own caches for the life of
// the process under Xvfb; they are not ours to free. Nothing here may hide a
// leak of the project's code (no pattern for all of GTK or GObject).
extern "C" const char* __lsan_default_suppressions()
{
    // Each line is one pattern, and a leak is suppressed when a frame of its allocation stack
    // matches.
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libdbus-1.so\n";
}

namespace VarnholtTest {

namespace {

constexpr gint64 k_deadlineMicroseconds = 30 * G_USEC_PER_SEC;

// Built on first use, so it does not depend on the order of static initialisation. Starting,
// stopping and the failure text all share this one object.
DisplayServers& TheServers()
{
    static DisplayServers servers;
    return servers;
}

// Stops both servers when the test program ends.
class ServersEnvironment : public testing::Environment {
public:
    // Runs at the end of the tests even when none asked for a display, so StopDisplayServers has
    // to cope with servers that were not started.
    void TearDown() override { StopDisplayServers(TheServers()); }
};

// Registered during static initialisation, before the tests run. Googletest owns the object and
// deletes it.
[[maybe_unused]] testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new ServersEnvironment);

bool StartServers(DisplayServers& servers)
{
    if (!StartDisplayServers(servers))
        return false;
    // A critical of this process fails the test. Nothing is exported to
    // child processes: WebKit's web and network processes are children of
    // this one, and a critical of WebKit's own (it logs some under load)
    // would kill the web process and leave the page unloaded.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));

    // GTK reads DISPLAY here, so the servers must be up first. gtk_init would end the program on
    // failure, whereas this form lets the reason be reported.
    if (!gtk_init_check(nullptr, nullptr)) {
        servers.failure = "GTK cannot open the display " + servers.display;
        return false;
    }
    return true;
}

// Does no work itself: being dispatched is enough to end a blocking loop iteration. Returning
// G_SOURCE_CONTINUE keeps the timer running.
gboolean Wake(gpointer)
{
    return G_SOURCE_CONTINUE;
}

Display* XDisplay()
{
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// Xlib buffers requests, so an input event could otherwise stay in this process while the test
// waits for its effect.
void FlushInput()
{
    XFlush(XDisplay());
}

std::string ScreenshotFolder()
{
    // Folding the ".." is done on the text alone, so "/b/bin" gives "/b/Testing/Screenshots" even
    // before that folder exists.
    return (std::filesystem::path(VARNHOLT_BIN_DIR) / ".." / "Testing" / "Screenshots").lexically_normal().string();
}

std::string CurrentTestName()
{
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    if (!info)
        return "NoTest";
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would read as folders:
    // "Sizes/Window.Draws/0" becomes "Sizes_Window.Draws_0".
    for (char& c : name)
        if (c == '/')
            c = '_';
    return name;
}

}  // namespace

bool RequireDisplay()
{
    // The start is tried once for the whole process. After a failure each later caller gets its
    // own test failure with the same stored reason, without a new attempt.
    static bool attempted = false;
    static bool ready = false;
    if (!attempted) {
        attempted = true;
        ready = StartServers(TheServers());
    }
    if (!ready)
        ADD_FAILURE() << "no display for the window tests: " << TheServers().failure;
    return ready;
}

std::string ScreenshotPath(const char* label)
{
    return ScreenshotFolder() + "/" + CurrentTestName() + (label ? std::string("-") + label : "") + ".png";
}

void StopDisplay()
{
    StopDisplayServers(TheServers());
}

bool WaitUntil(const std::function<bool()>& condition, const char* what)
{
    const gint64 deadline = g_get_monotonic_time() + k_deadlineMicroseconds;
    // Wakes the loop now and then, so that a condition that no event changes
    // is looked at again.
    const guint wake = g_timeout_add(20, Wake, nullptr);
    // Checked before the loop runs, so a condition that already holds dispatches no events.
    bool held = condition();
    while (!held && g_get_monotonic_time() < deadline) {
        // This call may block, and the deadline is looked at only between calls. The 20 ms timer
        // bounds the wait when no other event comes.
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    g_source_remove(wake);
    if (!held)
        ADD_FAILURE() << "gave up waiting for " << what;
    return held;
}

// The first sync brings in the events the server owes, and the loop handles them. Handlers may
// send new requests, which the second sync waits for.
void SettleDisplay()
{
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    gdk_display_sync(gdk_display_get_default());
}

bool ShowWindowAt(GtkWidget* window, int x, int y)
{
    // Connected before the window is shown, so that its first draw is counted.
    DrawWatch drawn(window);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
    const bool shown = WaitUntil(
        [&] {
            GdkWindow* w = gtk_widget_get_window(window);
            return gtk_widget_get_mapped(window) && w && gdk_window_is_viewable(w) && drawn.Count() > 0 &&
                   gtk_window_is_active(GTK_WINDOW(window));
        },
        "the window to be shown, drawn and focused");
    SettleDisplay();
    return shown;
}

// Adds the widget's offset in its top-level to that window's origin on the root: origin (100, 50)
// and offset (20, 10) give (120, 60). The top-level must be realized, since its GdkWindow is used
// unchecked.
GdkRectangle RootRectangle(GtkWidget* widget)
{
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
    int originX = 0, originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &originX, &originY);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    return GdkRectangle{originX + x, originY + y, allocation.width, allocation.height};
}

// The reference keeps the widget alive until the destructor has disconnected the handler, which
// holds a pointer to this object. A draw handler that returns TRUE ends the emission earlier, and
// such a draw is not counted.
DrawWatch::DrawWatch(GtkWidget* widget) : m_widget(widget)
{
    g_object_ref(m_widget);
    m_handler = g_signal_connect_after(widget, "draw", G_CALLBACK(OnDraw), this);
}

DrawWatch::~DrawWatch()
{
    g_signal_handler_disconnect(m_widget, m_handler);
    g_object_unref(m_widget);
}

gboolean DrawWatch::OnDraw(GtkWidget*, cairo_t*, gpointer data)
{
    ++static_cast<DrawWatch*>(data)->m_count;
    // FALSE lets the drawing go on to the remaining handlers.
    return FALSE;
}

// Read Count() before making the change and pass it here. A draw that happens between the change
// and this call then still counts.
bool DrawWatch::WaitForDrawAfter(std::uint64_t count, const char* what)
{
    const bool drawn = WaitUntil([&] { return m_count > count; }, what);
    SettleDisplay();
    return drawn;
}

void MovePointer(int x, int y)
{
    // Screen -1 means the one the pointer is on, and CurrentTime is 0, so the event has no delay.
    XTestFakeMotionEvent(XDisplay(), -1, x, y, CurrentTime);
    FlushInput();
}

void PressPointerButton(unsigned button)
{
    XTestFakeButtonEvent(XDisplay(), button, True, CurrentTime);
    FlushInput();
}

void ReleasePointerButton(unsigned button)
{
    XTestFakeButtonEvent(XDisplay(), button, False, CurrentTime);
    FlushInput();
}

// The keysym only selects a key, without its modifiers: the keysyms for "a" and "A" press the same
// key, and Shift has to be pressed separately.
void PressKey(unsigned keysym)
{
    XTestFakeKeyEvent(XDisplay(), XKeysymToKeycode(XDisplay(), keysym), True, CurrentTime);
    FlushInput();
}

void ReleaseKey(unsigned keysym)
{
    XTestFakeKeyEvent(XDisplay(), XKeysymToKeycode(XDisplay(), keysym), False, CurrentTime);
    FlushInput();
}

void TapKey(unsigned keysym)
{
    PressKey(keysym);
    ReleaseKey(keysym);
}

namespace {

// GTK counts a window as mapped as soon as it asks for the mapping; a click
// sent before the X server has made it viewable would go to what lies below.
bool IsViewableOnServer(GtkWidget* widget)
{
    if (!gtk_widget_get_mapped(widget))
        return false;
    GdkWindow* top = gtk_widget_get_window(gtk_widget_get_toplevel(widget));
    if (top == nullptr || !GDK_IS_X11_WINDOW(top))
        return false;
    XWindowAttributes attributes;
    // Asks the server itself. IsViewable requires the ancestors to be mapped as well as the
    // window.
    return XGetWindowAttributes(XDisplay(), gdk_x11_window_get_xid(top), &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

}  // namespace

bool ClickWidget(GtkWidget* widget)
{
    if (!WaitUntil([&] { return IsViewableOnServer(widget); }, "the widget to click on screen"))
        return false;
    // A window resized just before may not have placed its widgets anew; a
    // frame drawn from now on comes after the layout, so the widget's place
    // is where it is shown.
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    DrawWatch drawn(top);
    gtk_widget_queue_draw(top);
    // The watch is new, so any draw from here on exceeds 0.
    if (!drawn.WaitForDrawAfter(0, "the window drawn before the click"))
        return false;
    const GdkRectangle r = RootRectangle(widget);
    MovePointer(r.x + r.width / 2, r.y + r.height / 2);
    SettleDisplay();
    PressPointerButton();
    ReleasePointerButton();
    SettleDisplay();
    return true;
}

std::string ToString(const Rgb& colour)
{
    // The longest text, "(255, 255, 255)", takes 16 bytes with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "(%u, %u, %u)", colour.r, colour.g, colour.b);
    return text;
}

Screenshot::Screenshot(const char* label) : Screenshot(label, true) {}

Screenshot::Screenshot(const char* label, bool save)
{
    SettleDisplay();
    GdkWindow* root = gdk_get_default_root_window();
    m_pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    if (!m_pixbuf) {
        ADD_FAILURE() << "the root window could not be captured";
        return;
    }
    if (!save)
        return;
    // An error here is dropped because a missing folder makes the save below fail, and that is
    // reported.
    std::error_code ignored;
    std::filesystem::create_directories(ScreenshotFolder(), ignored);
    m_path = ScreenshotPath(label);
    if (!gdk_pixbuf_save(m_pixbuf, m_path.c_str(), "png", nullptr, nullptr))
        ADD_FAILURE() << "cannot save " << m_path;
}

Screenshot::~Screenshot()
{
    if (m_pixbuf)
        g_object_unref(m_pixbuf);
}

bool Screenshot::SaveAs(const std::string& path) const
{
    return m_pixbuf && gdk_pixbuf_save(m_pixbuf, path.c_str(), "png", nullptr, nullptr);
}

bool Screenshot::SamePixels(const Screenshot& other) const
{
    // Two failed captures count as different, so a comparison cannot succeed on missing pictures.
    if (!m_pixbuf || !other.m_pixbuf)
        return false;
    const int width = gdk_pixbuf_get_width(m_pixbuf), height = gdk_pixbuf_get_height(m_pixbuf);
    if (width != gdk_pixbuf_get_width(other.m_pixbuf) || height != gdk_pixbuf_get_height(other.m_pixbuf) ||
        gdk_pixbuf_get_n_channels(m_pixbuf) != gdk_pixbuf_get_n_channels(other.m_pixbuf))
        return false;
    // Rows can end in padding whose content means nothing, so only the pixel bytes are compared:
    // three pixels of three channels are 9 bytes even if the stride is 12.
    const size_t row = size_t(width) * size_t(gdk_pixbuf_get_n_channels(m_pixbuf));
    for (int y = 0; y < height; ++y) {
        const guchar* a = gdk_pixbuf_get_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf);
        const guchar* b = gdk_pixbuf_get_pixels(other.m_pixbuf) + y * gdk_pixbuf_get_rowstride(other.m_pixbuf);
        if (std::memcmp(a, b, row) != 0)
            return false;
    }
    return true;
}

Rgb Screenshot::At(int x, int y) const
{
    if (!m_pixbuf || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(m_pixbuf) || y >= gdk_pixbuf_get_height(m_pixbuf))
        return Rgb{};
    const guchar* p = gdk_pixbuf_get_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) +
                      x * gdk_pixbuf_get_n_channels(m_pixbuf);
    return Rgb{p[0], p[1], p[2]};
}

bool IsUrgent(GtkWidget* window)
{
    GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    if (gdk == nullptr)
        return false;
    // Lets the server handle what GTK has sent, since the hint is then read back from the window's
    // property. XGetWMHints answers null when no hints are set.
    gdk_display_sync(gdk_window_get_display(gdk));
    XWMHints* hints = XGetWMHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk));
    const bool urgent = hints != nullptr && (hints->flags & XUrgencyHint) != 0;
    if (hints != nullptr)
        XFree(hints);
    return urgent;
}

OtherClient::OtherClient(int x, int y)
{
    m_display = XOpenDisplay(nullptr);
    if (m_display == nullptr)
        return;
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), x, y, 200, 100, 0, 0, 0);
    // Selected before mapping; otherwise the MapNotify could be missed and the loop below would
    // block for good.
    XSelectInput(m_display, m_window, StructureNotifyMask);
    XMapWindow(m_display, m_window);
    XEvent event;
    do
        XWindowEvent(m_display, m_window, StructureNotifyMask, &event);
    while (event.type != MapNotify);
    // X refuses the focus to a window that is not viewable, hence the wait above. The sync makes
    // the server handle the change before the constructor returns.
    XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
    XSync(m_display, False);
}

OtherClient::~OtherClient()
{
    if (m_display == nullptr)
        return;
    XDestroyWindow(m_display, m_window);
    XCloseDisplay(m_display);
}

}  // namespace VarnholtTest
