// Whole runs of the installer program in its real windows. The program's
// own entry function runs inside the test process (under CTest each case is
// a process of its own) on the harness's display and bus, against a fixture
// game and patch made at run time, with a product name of its own per case
// (the single-instance name comes from it) and every per-user folder in the
// test's temporary folder. A watcher on the main loop looks at the windows
// as a person would and presses keys through XTest; the cases that need a
// second process start the real build/bin/installer with posix_spawn.
//
// Every step has a deadline; a run that misses one ends the test process
// with a failure, so that no program is left running.

#include "FrontEnd/Desktop/DesktopProgram.h"
#include "FrontEnd/Desktop/Views/VHProgress.h"
#include "FrontEnd/Desktop/Views/WebView.h"
#include "Platform/Bundle.h"
#include "SymbolTable.h"
#include "System/Services/Services.h"

#include "Support/Display.h"
#include "Support/TestSupport.h"
#include "Tools/skinbuilder/SkinBuilder.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "platform/Support/FakeNotificationServer.h"
#include "streaming/Support/ControllerPeer.h"

#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
// After googletest: X11's macros (None, Bool) would break its headers.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace Containers = Varnholt::Test::PatchContainerBuilder;
namespace Skin = Varnholt::SkinBuilder;
using VarnholtTest::IsUrgent;
using VarnholtTest::OtherClient;

// GLib's monotonic clock counts microseconds, so both intervals are kept in that unit: this one is
// 60 * 1,000,000 = 60,000,000. Each watcher step gets the whole of it again, and so does the wait
// for the program to end after the last step.
constexpr gint64 k_stepDeadline = 60 * G_USEC_PER_SEC;
// The product is taken before the division, so the integer arithmetic loses nothing: 200 *
// 1,000,000 / 1000 = 200,000 microseconds, which is 200 ms.
constexpr gint64 k_stillInterval = 200 * G_USEC_PER_SEC / 1000;

std::string ReadText(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just as an empty file does. Callers
    // compare the result with non-empty text, so a missing file shows up as a failed comparison.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    // The stream is a temporary, closed at the end of this statement, so a reader on the next line
    // sees the whole text. An existing file is replaced, which lets WritePatch write the
    // executable again after SetUp.
    std::ofstream(path, std::ios::binary) << text;
}

std::string Container(const std::string& source, const std::string& target)
{
    // The strings are turned into byte vectors by their iterators and not through c_str(), so a
    // zero byte inside would not cut them short. The result goes back into a string because the
    // archive builder's AddText is given strings.
    const Containers::Bytes bytes = Containers::SimpleContainer(Containers::Bytes(source.begin(), source.end()),
                                                                Containers::Bytes(target.begin(), target.end()));
    return std::string(bytes.begin(), bytes.end());
}

// Members of the patch are named with backslashes. The same executable is reached on disk with
// forward slashes, as "Zyrhold.app/Contents/MacOS/Zyrhold", so a change of this name has to be
// made in both spellings.
const char k_executable[] = "Zyrhold.app\\Contents\\MacOS\\Zyrhold";
const char k_login[] = "Interface\\Login.xml";
const char k_logName[] = "Window Test Log";
// Old and new differ in length as well as in content, in both directions: the executable grows
// from 2028 to 2033 bytes, while the login text below shrinks from 520 to 500. A result that kept
// the old length would fail the comparison.
const std::string k_oldExecutable = "executable of version 2.0.0 " + std::string(2000, 'e');
const std::string k_newExecutable = "executable of version 2.0.1 " + std::string(2000, 'e') + " more";
const std::string k_oldLogin = "<login version=\"1\"/>" + std::string(500, ' ');
const std::string k_newLogin = "<login version=\"2\"/>" + std::string(480, ' ');

// --- Widgets, read on the main thread.

void CollectDescendants(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found)
{
    // The widget itself counts, and parents are added before their children, so the front of the
    // list is the first match in tree order. A menu item's submenu is not among its container
    // children, so a search through menus has to enter submenus separately.
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type))
        found.push_back(widget);
    if (!GTK_IS_CONTAINER(widget))
        return;
    // The list belongs to the caller but the widgets in it do not, so the list alone is freed once
    // the walk is over.
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next)
        CollectDescendants(GTK_WIDGET(child->data), type, found);
    g_list_free(children);
}

// Returns null when nothing matches. With several matches the first in tree order wins, so
// LabelText gives a sheet's text as long as that label comes before any other label in the window.
GtkWidget* FirstDescendant(GtkWidget* widget, GType type)
{
    std::vector<GtkWidget*> found;
    CollectDescendants(widget, type, found);
    return found.empty() ? nullptr : found.front();
}

bool IsShown(GtkWidget* window)
{
    // A widget has no GdkWindow before it is realized, hence the null check. The mapped flag is
    // GTK's own state; viewable also asks that the window's ancestors are mapped. A null argument
    // gives false, so callers can pass on the result of a failed search.
    GdkWindow* gdk = window != nullptr ? gtk_widget_get_window(window) : nullptr;
    return window != nullptr && gtk_widget_get_mapped(window) && gdk != nullptr && gdk_window_is_viewable(gdk);
}

std::vector<GtkWidget*> Toplevels()
{
    std::vector<GtkWidget*> windows;
    // Hidden windows are in this list too, so callers filter by IsShown or by the mapped flag. The
    // list holds no references to the widgets: the pointers are good for the current callback and
    // should not be kept across a return to the main loop.
    GList* list = gtk_window_list_toplevels();
    for (GList* item = list; item != nullptr; item = item->next)
        windows.push_back(GTK_WIDGET(item->data));
    g_list_free(list);
    return windows;
}

// The shown top-level window that holds a widget of the type: the skinned
// bar for a progress sheet (plain or HTML), the text view for the message
// sheet.
GtkWidget* ShownWindowWith(GType type)
{
    for (GtkWidget* window : Toplevels())
        if (IsShown(window) && FirstDescendant(window, type) != nullptr)
            return window;
    return nullptr;
}

GtkWidget* ProgressSheetWindow()
{
    return ShownWindowWith(VH_TYPE_PROGRESS);
}

std::string LabelText(GtkWidget* window)
{
    // Null, or a window without a label, gives an empty text. This lets the final step record what
    // it found and leaves the failure to the comparison after the run.
    GtkWidget* label = window != nullptr ? FirstDescendant(window, GTK_TYPE_LABEL) : nullptr;
    return label != nullptr ? gtk_label_get_text(GTK_LABEL(label)) : "";
}

std::string TextViewText(GtkWidget* window)
{
    GtkWidget* view = window != nullptr ? FirstDescendant(window, GTK_TYPE_TEXT_VIEW) : nullptr;
    if (view == nullptr)
        return "";
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    // The buffer hands out a newly allocated string, which is copied before it is freed. FALSE
    // leaves out text that is tagged invisible, so the result is what a person could read in the
    // list.
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}

std::string WindowTitle(GtkWidget* window)
{
    // A window may have no title at all, and building a std::string from a null pointer is
    // undefined, so null becomes an empty string.
    const char* title = window != nullptr ? gtk_window_get_title(GTK_WINDOW(window)) : nullptr;
    return title != nullptr ? title : "";
}

int MappedToplevelCount()
{
    int count = 0;
    // Mapped is enough here, without the viewable test of IsShown: the hidden-processing cases
    // must notice a window as soon as GTK has mapped it.
    for (GtkWidget* window : Toplevels())
        count += gtk_widget_get_mapped(window) ? 1 : 0;
    return count;
}

// --- The screen, captured without running the main loop (the watcher runs
// inside it).

struct PixbufFree {
    void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufFree>;

Pixbuf Capture(const GdkRectangle& area)
{
    // Drawing requests may still be queued on the connection. The sync sends them and waits until
    // the X server has handled them, so the picture holds what was drawn before this call. The
    // picture is taken from the root window and therefore shows whatever covers the area, other
    // programs' windows included.
    gdk_display_sync(gdk_display_get_default());
    return Pixbuf(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height));
}

Pixbuf CaptureScreen()
{
    GdkWindow* root = gdk_get_default_root_window();
    return Capture(GdkRectangle{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)});
}

Skin::Colour PixelAt(GdkPixbuf* pixbuf, int x, int y)
{
    // A missing picture or a point outside it gives the default colour instead of a read past the
    // buffer, so callers may pass the result of a failed capture.
    if (pixbuf == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf) || y >= gdk_pixbuf_get_height(pixbuf))
        return Skin::Colour{};
    // Rows can be padded, so the step from row to row is the rowstride and not width * channels.
    // With 3 channels and a rowstride of 304, pixel (2, 1) starts at byte 304 + 6 = 310. A fourth
    // channel, if there is one, is ignored.
    const guchar* p =
        gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
    return Skin::Colour{p[0], p[1], p[2]};
}

bool SamePixels(GdkPixbuf* a, GdkPixbuf* b)
{
    if (a == nullptr || b == nullptr || gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) ||
        gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b))
        return false;
    // Just the bytes that hold pixels are compared. The padding behind them has no defined content
    // and could make two equal pictures look different: at 3 channels a row of 101 pixels has 303
    // bytes to compare, even if the rowstride is 304.
    const size_t row = size_t(gdk_pixbuf_get_width(a)) * size_t(gdk_pixbuf_get_n_channels(a));
    for (int y = 0; y < gdk_pixbuf_get_height(a); ++y)
        if (std::memcmp(gdk_pixbuf_get_pixels(a) + y * gdk_pixbuf_get_rowstride(a),
                        gdk_pixbuf_get_pixels(b) + y * gdk_pixbuf_get_rowstride(b), row) != 0)
            return false;
    return true;
}

// The columns of the bar's middle row drawn from the full image: each of
// its pixels names its own source column in red.
int FilledColumns(GtkWidget* bar)
{
    // One row at half the bar's height is captured, which keeps the work on each tick small. The
    // picture is one pixel high, so the row is read at y = 0 below.
    const GdkRectangle area = VarnholtTest::RootRectangle(bar);
    const Pixbuf shot = Capture(GdkRectangle{area.x, area.y + area.height / 2, area.width, 1});
    int filled = 0;
    for (int x = 0; x < area.width; ++x) {
        const Skin::Colour pixel = PixelAt(shot.get(), x, 0);
        // The pixel's red value is used as the column to look up in the full image. A pixel with
        // red 40 counts when it equals BarColour(true, 40) in all its channels; a pixel of the
        // empty bar or of anything lying over it does not match and adds nothing.
        filled += pixel == Skin::BarColour(true, pixel.r) ? 1 : 0;
    }
    return filled;
}

// --- The watcher: steps run from the main loop while the program runs.

class Watcher {
public:
    using Condition = std::function<bool()>;
    using Action = std::function<void()>;

    // Steps run strictly in the order they were added, at most one per tick. The condition is
    // asked again on each tick until it holds, then the action runs once. All steps have to be
    // added before the program starts, because a Tick holds a reference into the vector while an
    // action runs.
    void Then(const std::string& what, Condition ready, Action act = nullptr)
    {
        m_steps.push_back({what, std::move(ready), std::move(act)});
    }
    // Before the program starts: the hooks see every map and every label
    // text, however short the run, while the ticks sample the screen.
    void Start()
    {
        m_stepStart = g_get_monotonic_time();
        // The timeout sits on the default main context, so it also fires inside nested loops that
        // the program runs there, such as one that waits for a dialog's answer. That is how steps
        // can act while the program's own call has not yet returned.
        m_source = g_timeout_add(30, &Tick, this);
        m_mapSignal = g_signal_lookup("map", GTK_TYPE_WIDGET);
        // An emission hook on GTK_TYPE_WIDGET sees the signal from every widget, including windows
        // that do not exist yet. Connecting to single windows would need them first and could miss
        // their first map.
        m_mapHook = g_signal_add_emission_hook(m_mapSignal, 0, &OnMap, this, nullptr);
        // "notify" takes no hooks: each label gets a handler once it is put
        // into a window, before the program sets any text.
        m_parentSignal = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
        m_parentHook = g_signal_add_emission_hook(m_parentSignal, 0, &OnParentSet, this, nullptr);
    }
    void Stop()
    {
        // The timer and both hooks carry a bare pointer to this watcher, so they must go before it
        // does. The ids are set back to 0, which makes a second Stop do nothing.
        if (m_source != 0)
            g_source_remove(m_source);
        m_source = 0;
        if (m_mapHook != 0)
            g_signal_remove_emission_hook(m_mapSignal, m_mapHook);
        if (m_parentHook != 0)
            g_signal_remove_emission_hook(m_parentSignal, m_parentHook);
        m_mapHook = m_parentHook = 0;
    }
    // Also true when no step was ever added. A case without steps, such as the message-log run,
    // therefore has 60 seconds from Start for its whole run.
    bool Finished() const { return m_next == m_steps.size(); }
    // Runs on every tick, beside the steps.
    void Watch(Action look) { m_look = std::move(look); }

    // What the progress sheet showed: every text of its label, and the
    // filled width of its bar in successive screenshots.
    std::vector<std::string> texts;
    std::vector<int> filled;
    // Set by the map hook and never cleared, so it stays true even for a sheet that came and went
    // between two ticks.
    bool sheetWasShown = false;

private:
    struct Step {
        std::string what;
        Condition ready;
        Action act;
    };

    static gboolean Tick(gpointer data)
    {
        Watcher& watcher = *static_cast<Watcher*>(data);
        // Looking comes before acting: if this tick's step closes the sheet, its last state has
        // already been recorded.
        watcher.Observe();
        if (watcher.Finished()) {
            // The last step's key or click must end the program.
            if (g_get_monotonic_time() - watcher.m_stepStart > k_stepDeadline) {
                std::fprintf(stderr, "FAILED: the program still runs 60 s after its last step\n");
                std::fflush(stderr);
                // _Exit leaves without destructors or exit handlers, which could otherwise wait on
                // the program's threads. It need not flush streams either, so the reason is
                // flushed by hand first.
                std::_Exit(1);
            }
            return G_SOURCE_CONTINUE;
        }
        Step& step = watcher.m_steps[watcher.m_next];
        if (step.ready()) {
            if (step.act)
                step.act();
            // The index moves on after the action, and the deadline starts afresh. Three steps may
            // thus take up to 60 seconds each. The next step is looked at on the next tick, about
            // 30 ms later, which gives the main loop time to deliver the events the action caused.
            ++watcher.m_next;
            watcher.m_stepStart = g_get_monotonic_time();
        } else if (g_get_monotonic_time() - watcher.m_stepStart > k_stepDeadline) {
            // A failure recorded here would never be printed: the program
            // would wait on. The process ends with the reason instead.
            std::fprintf(stderr, "FAILED: gave up after 60 s waiting for %s\n", step.what.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        return G_SOURCE_CONTINUE;
    }

    // A window with the skinned bar is a progress sheet; its label is the
    // sheet's text.
    static bool OnSheet(GtkWidget* widget)
    {
        // For a widget that is not yet in a window this returns the topmost ancestor, which can be
        // the widget itself, so the type is checked. A text set before the label and the bar share
        // a window is not recorded.
        GtkWidget* top = gtk_widget_get_toplevel(widget);
        return GTK_IS_WINDOW(top) && FirstDescendant(top, VH_TYPE_PROGRESS) != nullptr;
    }

    static gboolean OnMap(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        // The first value of an emission is the object that sent it. The hook is called for all
        // widgets that get mapped, so anything but a window is passed over here.
        GObject* object = count > 0 ? G_OBJECT(g_value_get_object(&values[0])) : nullptr;
        if (object != nullptr && GTK_IS_WINDOW(object) && OnSheet(GTK_WIDGET(object)))
            static_cast<Watcher*>(data)->sheetWasShown = true;
        // TRUE keeps the hook installed; FALSE would remove it after the first widget.
        return TRUE;
    }

    static gboolean OnParentSet(GSignalInvocationHint*, guint count, const GValue* values, gpointer data)
    {
        GObject* object = count > 0 ? G_OBJECT(g_value_get_object(&values[0])) : nullptr;
        Watcher& watcher = *static_cast<Watcher*>(data);
        // Marked on the label itself: an address may come back for a new one.
        if (object != nullptr && GTK_IS_LABEL(object) && g_object_get_data(object, "run-test-watched") == nullptr) {
            // Any non-null value will do as the mark. A label that is moved to another parent
            // sends the signal again; without the mark it would get a second handler and each of
            // its texts would be recorded twice.
            g_object_set_data(object, "run-test-watched", &watcher);
            g_signal_connect(object, "notify::label", G_CALLBACK(OnLabel), data);
        }
        return TRUE;
    }

    static void OnLabel(GObject* label, GParamSpec*, gpointer data)
    {
        // Whether the label belongs to a progress sheet is asked at each change and not when the
        // handler is connected, because at that time the label may not have reached its final
        // window.
        if (OnSheet(GTK_WIDGET(label)))
            static_cast<Watcher*>(data)->texts.push_back(gtk_label_get_text(GTK_LABEL(label)));
    }

    void Observe()
    {
        // This must come before the early return below: under hidden processing there is no sheet,
        // yet the look has to run on every tick to count windows.
        if (m_look)
            m_look();
        GtkWidget* sheet = ProgressSheetWindow();
        if (sheet == nullptr)
            return;
        filled.push_back(FilledColumns(FirstDescendant(sheet, VH_TYPE_PROGRESS)));
    }

    std::vector<Step> m_steps;
    Action m_look;
    // Index of the step being waited for; equal to the number of steps once all have run.
    size_t m_next = 0;
    gint64 m_stepStart = 0;
    guint m_source = 0;
    guint m_mapSignal = 0, m_parentSignal = 0;
    gulong m_mapHook = 0, m_parentHook = 0;
};

// Waits, inside a watcher step, until two screenshots taken 200 ms apart
// are the same.
class StillScreen {
public:
    // The first call has nothing to compare with: it takes a picture and returns false. Calls
    // within the next 200 ms return false without a capture. With ticks every 30 ms the second
    // picture comes after about 210 ms. If it differs it becomes the new reference and the wait
    // starts again.
    bool operator()()
    {
        const gint64 now = g_get_monotonic_time();
        if (m_last && now - m_taken < k_stillInterval)
            return false;
        Pixbuf next = CaptureScreen();
        const bool same = m_last && SamePixels(m_last.get(), next.get());
        // The newer picture is kept in both cases, so after a true result Last() is the picture
        // that was just found to be still, and the step's action can save it or read pixels from
        // it.
        m_last = std::move(next);
        m_taken = now;
        return same;
    }
    GdkPixbuf* Last() const { return m_last.get(); }

private:
    Pixbuf m_last;
    gint64 m_taken = 0;
};

struct Outcome {
    // Stays -1 when the program could not be started or was ended by a signal, so it never equals
    // the exit code of a normal end.
    int status = -1;
    std::string out;
};

// A game of one locale with the installer's bundle inside it (the program
// copied in, its skin, the test key) and a patch beside it that changes the
// game executable and a member of the locale archive.
class DesktopRunTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The flag lives as long as the process, so a second case in the same process stops here.
        // A fatal failure in SetUp also keeps the test's body from running.
        static bool s_ran = false;
        ASSERT_FALSE(s_ran) << "one whole run per process: run each case on its own (CTest does)";
        s_ran = true;

        for (const char* folder : {"home", "data", "config", "cache", "runtime"})
            fs::create_directories(m_root / folder);
        ::chmod((m_root / "runtime").c_str(), 0700);
        // The same pairs are kept for Spawn, so a second process sees the same per-user folders as
        // the program run in this one.
        m_environment = {{"HOME", m_root / "home"},
                         {"XDG_DATA_HOME", m_root / "data"},
                         {"XDG_CONFIG_HOME", m_root / "config"},
                         {"XDG_CACHE_HOME", m_root / "cache"},
                         {"XDG_RUNTIME_DIR", m_root / "runtime"}};
        // These have to be set before the program is started, because GLib works out its user
        // folders once and then keeps the answer.
        for (const auto& [name, value] : m_environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        // The pointer lies away from every window, so no button shows its
        // hover image in a screenshot.
        VarnholtTest::MovePointer(1279, 799);

        // The name goes into the patch's ProductData, and a spawned copy reads the same patch. The
        // second launch therefore has the same product name as the first, while cases running side
        // by side differ by process id and test name.
        m_product = "Zyrhold Window " + std::to_string(::getpid()) + " " +
                    testing::UnitTest::GetInstance()->current_test_info()->name();
        m_gameFolder = std::make_unique<VarnholtTest::GameFolder>();
        m_game = m_gameFolder->Folder();
        m_bundle = m_game + "/Installer.app";
        const std::string resources = m_bundle + "/Contents/Resources";
        // The main-window case expects "Installer" as the window title and in the Quit entry, the
        // same word as CFBundleName here. The executable name matches the path that Program()
        // returns.
        WriteText(m_bundle + "/Contents/Info.plist",
                  "<plist><dict><key>CFBundleExecutable</key><string>installer</string>"
                  "<key>CFBundleName</key><string>Installer</string></dict></plist>");
        WriteText(resources + "/Data/Settings/DefaultSignatureKey.txt",
                  ReadText(VARNHOLT_TEST_DATA "/Keys/TestSigningKey.public.txt"));
        std::string error;
        ASSERT_TRUE(Skin::WriteSkin(resources, &error)) << error;
        fs::create_directories(m_bundle + "/Contents/MacOS");
        // A copy inside the bundle, not a link to the build's own file, lets a spawned process run
        // from the same place in the game folder that RunHere gives as the first argument.
        fs::copy_file(std::string(VARNHOLT_BIN_DIR) + "/installer", Program());
        // The process that runs is the test binary, which lies outside the bundle, so the bundle
        // has to be named explicitly. TearDown takes the override back while m_bundle still
        // exists.
        Varnholt::Platform::SetMainBundlePathOverride(m_bundle.c_str());

        m_gameFolder->WriteBundleInfo({"2.0.0.6120", "", "Zyrhold (Zyr)"});
        WriteText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold", k_oldExecutable);
        VarnholtTest::PatchArchiveBuilder locale =
            VarnholtTest::GameFolder::DefaultArchiveMembers("Data/enUS/locale-enUS.KRV");
        locale.AddText(k_login, k_oldLogin);
        ASSERT_TRUE(m_gameFolder->WriteDataArchive("Data/enUS/locale-enUS.KRV", locale));
    }

    void TearDown() override { Varnholt::Platform::SetMainBundlePathOverride(nullptr); }

    std::string Program() const { return m_bundle + "/Contents/MacOS/installer"; }
    std::string LogPath() const { return m_game + "/" + k_logName + ".html"; }
    std::string TemporaryRoot() const { return m_root / "cache/Varnholt/Temporary"; }

    // LogFileName has to agree with LogPath(): the step that waits for the install log looks for
    // exactly that file and would run into its deadline if the two differed.
    std::string ProductData() const
    {
        return "<product_data>\nProductName " + m_product + "\nLogFileName " + k_logName + "\n</product_data>";
    }

    bool WritePatch(bool damaged, bool notes)
    {
        // SetUp wrote the small executable, but a case may have set m_bigExecutable since. The
        // file on disk and the source inside the container must hold the same bytes, so the file
        // is written again here from the same function.
        WriteText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold", OldExecutable());
        VarnholtTest::PatchArchiveBuilder patch;
        // Each row of patch.lst names the target, its container and the component it belongs to.
        // For a damaged patch just the login container is replaced by junk; the executable's
        // container stays valid, so the failing case has a good change beside the bad one and
        // checks that neither remains.
        patch
            .AddList("patch.lst", {std::string(k_executable) + ";Patch\\Zyrhold.ptc;base",
                                   std::string(k_login) + ";Patch\\enUS\\Login.xml.ptc;enUS"})
            .AddList("hdfiles.lst", {std::string(k_executable) + ";base"})
            .AddList("revert.lst", {})
            .AddList("delete.lst", {})
            .AddText("Patch\\Zyrhold.ptc", Container(OldExecutable(), NewExecutable()))
            .AddText("Patch\\enUS\\Login.xml.ptc",
                     damaged ? std::string("damaged container") : Container(k_oldLogin, k_newLogin))
            .AddList("patch.cmd", {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1"})
            .AddText("InstallCD\\Localization.xml", ReadText(VARNHOLT_TEST_DATA "/Demo/Localization.xml"))
            .AddText("InstallCD\\ProductData.xml", ProductData());
        // The page decides which sheet the run shows: with it the progress sheet has a web view,
        // whose address the first case checks.
        if (notes)
            patch.AddText("Patch.html",
                          "<html><body><h1>Patch 2.0.1</h1><p>The window test's notes.</p></body></html>\n");
        return patch.Write(m_game + "/zyr-patch.KRV", true);
    }

    // An installer with its own internal archive and no patch: start-up
    // finds neither a preset path nor AutostartInstall.
    bool WriteInternalArchive()
    {
        VarnholtTest::PatchArchiveBuilder archive;
        archive.AddText("InstallCD\\Localization.xml", ReadText(VARNHOLT_TEST_DATA "/Demo/Localization.xml"));
        archive.AddText("InstallCD\\ProductData.xml", ProductData());
        return archive.Write(m_bundle + "/Contents/Resources/standalone.KRV");
    }

    // Every file of the game folder with its bytes (the bundle aside).
    std::map<std::string, std::string> Snapshot() const
    {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(m_game); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == "Installer.app") {
                // Without this call the iterator would still descend into the bundle after the
                // continue, and its files would enter the comparison.
                it.disable_recursion_pending();
                continue;
            }
            const std::string name = fs::relative(it->path(), m_game).string();
            // Links are tested first, because is_regular_file follows them and would record the
            // target's bytes. A link is recorded by its target path and a folder by a fixed word,
            // so a link turned into a file, or an empty folder left behind, also shows as a
            // difference.
            if (it->is_symlink())
                files[name] = "-> " + fs::read_symlink(it->path()).string();
            else if (it->is_regular_file())
                files[name] = ReadText(it->path().string());
            else
                files[name] = "(folder)";
        }
        return files;
    }

    // The game as a run that changed nothing leaves it: the same files, the
    // install log aside (every run records itself there).
    std::map<std::string, std::string> WithoutLog(std::map<std::string, std::string> files) const
    {
        // The map is taken by value, so the caller's copy keeps the entry. Erasing a name that is
        // not there does nothing, which is the case for a snapshot taken before the run.
        files.erase(std::string(k_logName) + ".html");
        return files;
    }

    std::string LoginMember() const
    {
        const std::string out = m_root / "login.out";
        // The changed member is read from patch-enUS.KRV, not from the locale archive that SetUp
        // wrote. The single quotes keep the shell from treating the backslashes in the member's
        // name as escapes.
        const std::string command = std::string(VARNHOLT_BIN_DIR) + "/krvtool extract '" + m_game +
                                    "/Data/enUS/patch-enUS.KRV' '" + k_login + "' '" + out + "' >/dev/null 2>&1";
        // The substitute text equals neither login version, so a failed extraction makes the
        // comparison fail and says why.
        if (std::system(command.c_str()) != 0)
            return "(not extracted)";
        return ReadText(out);
    }

    // A large executable makes the run last long enough for another window
    // to take the focus while it goes on.
    std::string OldExecutable() const
    {
        // 12 << 20 is 12,582,912 bytes, added to the old and the new executable alike. Set
        // m_bigExecutable before WritePatch, which builds both the file and the container from
        // these two functions.
        return m_bigExecutable ? k_oldExecutable + std::string(12 << 20, 'b') : k_oldExecutable;
    }
    std::string NewExecutable() const
    {
        return m_bigExecutable ? k_newExecutable + std::string(12 << 20, 'b') : k_newExecutable;
    }

    // Either outcome counts as cleaned up: the folder itself removed, or still there with nothing
    // in it.
    bool TemporaryDataGone() const { return !fs::exists(TemporaryRoot()) || fs::is_empty(TemporaryRoot()); }

    // Runs the program's entry function here with the watcher's steps.
    int RunHere(std::vector<std::string> options)
    {
        std::vector<std::string> arguments = {Program()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // The pointers lead into the strings of arguments, which therefore must not change from
        // here until the program has returned.
        std::vector<const char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(argument.c_str());
        m_watcher.Start();
        // This call returns when the program ends. Its main loop runs inside it, and so do the
        // watcher's ticks; steps added after this line would come too late.
        const int status =
            FrontEnd::RunDesktopProgram(Varnholt::System::CommandLine(static_cast<int>(argv.size()), argv.data()));
        m_watcher.Stop();
        // Not a fatal check, so the caller still gets the status and its own expectations can add
        // to the picture.
        EXPECT_TRUE(m_watcher.Finished()) << "the program ended before every step was seen";
        return status;
    }

    // The real program in its own process, with the test's display, bus and
    // per-user folders; withDisplay false leaves DISPLAY out.
    pid_t Spawn(std::vector<std::string> options, bool withDisplay)
    {
        // The child's environment is built from nothing, so settings of the machine that runs the
        // test do not reach it. What it needs is listed here or copied below.
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                                                "GDK_BACKEND=x11"};
        for (const auto& [name, value] : m_environment)
            environment.push_back(name + "=" + value);
        for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            // A variable that is not set is left out rather than passed on empty. Without a
            // display just DISPLAY is dropped; the bus address is still handed over.
            if (value != nullptr && (withDisplay || std::strcmp(name, "DISPLAY") != 0))
                environment.push_back(std::string(name) + "=" + value);
        }
        std::vector<std::string> arguments = {Program()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv, envp;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        // posix_spawn finds the end of both arrays by a null pointer. The strings behind the
        // pointers stay alive in this function until the call has returned.
        argv.push_back(nullptr);
        for (std::string& variable : environment)
            envp.push_back(variable.data());
        envp.push_back(nullptr);

        // Reap reads the file named by this member, so a spawned program has to be reaped before
        // the next one is started.
        m_spawnedOutput = m_root / ("spawned-" + std::to_string(++m_spawnCount) + ".out");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, m_spawnedOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they are added: standard output is opened first and then
        // copied onto standard error, so both go to one file with one shared position and neither
        // overwrites the other.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addchdir_np(&actions, m_root.Path().c_str());
        pid_t child = -1;
        const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0);
        // -1 is a valid input for Reap, which answers with the default outcome, and the
        // second-launch case treats it as ended.
        return spawned == 0 ? child : -1;
    }

    static bool HasEnded(pid_t child)
    {
        siginfo_t info{};
        // WNOWAIT leaves the child's status to be collected, so Reap can still read it afterwards.
        // With WNOHANG a running child gives 0 and leaves si_pid at 0, which is why info starts
        // zeroed. An error, such as a child that does not exist, counts as ended so that no caller
        // waits for it.
        return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    }

    // Waits for a spawned program; one still running at its deadline is
    // killed and counts as a failure.
    Outcome Reap(pid_t child)
    {
        Outcome outcome;
        if (child <= 0)
            return outcome;
        const gint64 deadline = g_get_monotonic_time() + k_stepDeadline;
        // This blocks the calling thread. In the second-launch case it runs inside the first
        // program's main loop, so that case waits for HasEnded in a step of its own and calls Reap
        // when there is nothing left to wait for.
        while (!HasEnded(child) && g_get_monotonic_time() < deadline)
            g_usleep(20000);
        if (!HasEnded(child)) {
            ADD_FAILURE() << "the spawned installer was still running at its deadline";
            ::kill(child, SIGKILL);
        }
        int status = 0;
        // This wait also removes the child from the process table after a kill. A program ended by
        // a signal did not exit by itself, so the status stays -1.
        if (waitpid(child, &status, 0) == child && WIFEXITED(status))
            outcome.status = WEXITSTATUS(status);
        outcome.out = ReadText(m_spawnedOutput);
        return outcome;
    }

    bool Saw(const std::string& text) const
    {
        for (const std::string& shown : m_watcher.texts)
            if (shown == text)
                return true;
        return false;
    }

    // The sheet's end: the install log written, the screen still, then the
    // screenshot is kept.
    void ThenTheSheetWaitsForOK()
    {
        // Call this before RunHere: it adds steps and does not wait itself. The log's existence is
        // taken as the sign that the work is over, and the still screen after it that the sheet
        // has finished drawing.
        m_watcher.Then("the install log", [this] { return fs::exists(LogPath()); });
        // The reference is needed: std::function copies what it holds, and StillScreen owns a
        // picture that cannot be copied. It also makes Last() in the action read the same object
        // that took the pictures.
        m_watcher.Then("a still screen", std::ref(m_still), [this] {
            m_finalSheet = ProgressSheetWindow();
            m_finalText = LabelText(m_finalSheet);
            m_finalTitle = WindowTitle(m_finalSheet);
            GtkWidget* button = m_finalSheet != nullptr ? FirstDescendant(m_finalSheet, GTK_TYPE_BUTTON) : nullptr;
            if (button != nullptr) {
                const GdkRectangle area = VarnholtTest::RootRectangle(button);
                // The sample lies 3 pixels inside the left edge at half height. For a button at
                // (100, 200) of size 80 x 24 that is (103, 212), while the centre kept for a later
                // click is (140, 212).
                m_finalButton = PixelAt(m_still.Last(), area.x + 3, area.y + area.height / 2);
                m_okCentre = {area.x + area.width / 2, area.y + area.height / 2, 1, 1};
            }
            GtkWidget* web = m_finalSheet != nullptr ? FirstDescendant(m_finalSheet, WEBKIT_TYPE_WEB_VIEW) : nullptr;
            // A web view that has loaded nothing has no address, and assigning a null pointer to a
            // string is undefined.
            if (web != nullptr && webkit_web_view_get_uri(WEBKIT_WEB_VIEW(web)) != nullptr)
                m_notesAddress = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(web));
            m_finalShown = IsShown(m_finalSheet);
            const std::string path = VarnholtTest::ScreenshotPath();
            std::error_code ignored;
            // An error here is ignored on purpose: if the folder is missing, the save below fails
            // and reports the path.
            fs::create_directories(fs::path(path).parent_path(), ignored);
            EXPECT_TRUE(gdk_pixbuf_save(m_still.Last(), path.c_str(), "png", nullptr, nullptr)) << path;
        });
    }

    void ExpectBarNeverFell() const
    {
        ASSERT_FALSE(m_watcher.filled.empty()) << "the bar was never seen";
        // Equal widths are fine, since several ticks may see the same progress. A fatal check
        // returns from this helper alone, so the case goes on with its next line.
        for (size_t i = 1; i < m_watcher.filled.size(); ++i)
            ASSERT_GE(m_watcher.filled[i], m_watcher.filled[i - 1]) << "screenshot " << i << " shows the bar lower";
        EXPECT_GT(m_watcher.filled.back(), 0) << "the bar is drawn at the end";
    }

    Varnholt::Test::TempFolder m_root;
    std::vector<std::pair<std::string, std::string>> m_environment;
    std::unique_ptr<VarnholtTest::GameFolder> m_gameFolder;
    std::string m_game;
    std::string m_bundle;
    std::string m_product;
    Watcher m_watcher;
    StillScreen m_still;
    std::string m_spawnedOutput;
    int m_spawnCount = 0;
    bool m_bigExecutable = false;

    // Taken while the sheet is on screen, because the windows may be gone once RunHere has
    // returned. The pointer is for use inside that step; the tests read the copied values.
    GtkWidget* m_finalSheet = nullptr;
    std::string m_finalText;
    std::string m_finalTitle;
    Skin::Colour m_finalButton;
    bool m_finalShown = false;
    GdkRectangle m_okCentre{};
    std::string m_notesAddress;

    // The message sheet as it was shown, then answered with Return.
    void ThenTheMessageSheetIsAnswered()
    {
        // The progress sheet is told by its bar, the message sheet by its text view. Both can be
        // on screen together, so each search asks for its own widget type.
        m_watcher.Then("the message sheet", [] { return ShownWindowWith(GTK_TYPE_TEXT_VIEW) != nullptr; });
        m_watcher.Then("a still screen", std::ref(m_still), [this] {
            GtkWidget* sheet = ShownWindowWith(GTK_TYPE_TEXT_VIEW);
            m_messageTitle = WindowTitle(sheet);
            m_messageHeadline = LabelText(sheet);
            m_messageList = TextViewText(sheet);
            // Keys pressed through XTest go to the window that has the keyboard focus, so this
            // records whether the Return below was meant for this sheet.
            m_messageFocused = gtk_window_is_active(GTK_WINDOW(sheet));
            const std::string path = VarnholtTest::ScreenshotPath("message-sheet");
            std::error_code ignored;
            fs::create_directories(fs::path(path).parent_path(), ignored);
            EXPECT_TRUE(gdk_pixbuf_save(m_still.Last(), path.c_str(), "png", nullptr, nullptr)) << path;
            // The key comes last: once it is handled the sheet may be destroyed, and its title,
            // headline and list have to be copied before that.
            VarnholtTest::TapKey(GDK_KEY_Return);
        });
    }

    std::string m_messageTitle;
    std::string m_messageHeadline;
    std::string m_messageList;
    bool m_messageFocused = false;
};

TEST_F(DesktopRunTest, PatchWithNotesEndsOnTheOkButtonAndReturnEndsTheProgram)
{
    ASSERT_TRUE(WritePatch(false, true));
    ThenTheSheetWaitsForOK();
    // The condition is always true, so the key is pressed one tick after the sheet's final state
    // was copied.
    m_watcher.Then(
        "the Return key", [] { return true; }, [] { VarnholtTest::TapKey(GDK_KEY_Return); });
    const int status = RunHere({});

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(m_finalShown) << "the progress sheet is mapped while it waits";
    EXPECT_EQ(m_finalTitle, GetProductTitle());
    EXPECT_EQ(m_finalText, InstallerLocalization.Substitute("{InstallSuccessful}"));
    // The expected colour is that of the normal state. It holds because SetUp moved the pointer to
    // (1279, 799), where it does not hover over the button.
    EXPECT_EQ(m_finalButton, Skin::ButtonColour("btn_ok", Skin::ButtonState::Normal)) << "the OK button is shown";
    EXPECT_TRUE(Saw(InstallerLocalization.Substitute("{PreparingToInstall}")));
    EXPECT_NE(m_notesAddress.find("patch.html?"), std::string::npos)
        << "the HTML sheet shows the notes page: " << m_notesAddress;
    ExpectBarNeverFell();

    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
    EXPECT_EQ(LoginMember(), k_newLogin);
    EXPECT_TRUE(TemporaryDataGone());
}

// A message log does not change the front end: the progress sheet shows the
// run, the lists go to the log, and no sheet waits for a person.
TEST_F(DesktopRunTest, WithAMessageLogTheSheetShowsTheRunAndNothingWaits)
{
    ASSERT_TRUE(WritePatch(false, true));
    const std::string log = m_root / "messages.log";
    const int status = RunHere({"--errors=" + log});

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(m_watcher.sheetWasShown);
    EXPECT_NE(ReadText(log).find(InstallerLocalization.Substitute("{InstallSuccessful}")), std::string::npos)
        << ReadText(log);
    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
}

// The close box of a sheet that waits for OK counts as OK.
TEST_F(DesktopRunTest, ClosingTheSheetWhileItWaitsForOkEndsTheRun)
{
    ASSERT_TRUE(WritePatch(false, true));
    ThenTheSheetWaitsForOK();
    // gtk_window_close asks for the close as a window manager's close button does, so the sheet's
    // handling of that request is what gets tested, not a direct destroy.
    m_watcher.Then(
        "the close box", [] { return true; }, [] { gtk_window_close(GTK_WINDOW(ProgressSheetWindow())); });
    const int status = RunHere({});

    EXPECT_EQ(m_finalText, InstallerLocalization.Substitute("{InstallSuccessful}"));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
}

TEST_F(DesktopRunTest, DamagedContainerShowsTheRollbackAndLeavesTheGameAsItWas)
{
    ASSERT_TRUE(WritePatch(true, true));
    // Taken after WritePatch, which adds the patch and rewrites the executable in the game folder.
    // An earlier snapshot would count those as changes made by the run.
    const auto before = Snapshot();
    ThenTheMessageSheetIsAnswered();
    const int status = RunHere({});

    EXPECT_EQ(status, 1);
    EXPECT_TRUE(m_watcher.sheetWasShown);
    EXPECT_TRUE(Saw(InstallerLocalization.Substitute("{CleaningUp}"))) << "the rollback's text is shown";
    EXPECT_EQ(m_messageTitle, GetProductTitle());
    EXPECT_EQ(m_messageHeadline, InstallerLocalization.Substitute("{InstallFailed}"));
    EXPECT_NE(m_messageList.find("The patch Patch\\enUS\\Login.xml.ptc could not be applied."), std::string::npos)
        << m_messageList;
    EXPECT_TRUE(m_messageFocused) << "the sheet has the keyboard, so Return answers it";
    EXPECT_EQ(WithoutLog(Snapshot()), WithoutLog(before)) << "the game folder is byte-identical";
    EXPECT_TRUE(TemporaryDataGone());
}

TEST_F(DesktopRunTest, NonDestructiveRunUndoesEverything)
{
    ASSERT_TRUE(WritePatch(false, true));
    const auto before = Snapshot();
    ThenTheMessageSheetIsAnswered();
    // The patch itself is valid, so the undoing is caused by the option alone. The run reports
    // success in its message but still ends with status 1, because the game was not changed.
    const int status = RunHere({"--nondestructive=1"});

    EXPECT_EQ(status, 1);
    EXPECT_TRUE(Saw(InstallerLocalization.Substitute("{CleaningUp}")));
    EXPECT_NE(m_messageList.find("Installation completed successfully in non-destructive mode. All changes have been "
                                 "undone."),
              std::string::npos)
        << m_messageList;
    EXPECT_EQ(WithoutLog(Snapshot()), WithoutLog(before)) << "the game folder is byte-identical";
    EXPECT_TRUE(TemporaryDataGone());
}

TEST_F(DesktopRunTest, SecondLaunchEndsAtOnceWhileTheFirstWaitsForOK)
{
    ASSERT_TRUE(WritePatch(false, true));
    ThenTheSheetWaitsForOK();
    // The steps hold these variables by reference and write to them during RunHere, so they are
    // declared out here and read after it returns.
    pid_t second = -1;
    Outcome secondOutcome;
    bool stillWaiting = false;
    m_watcher.Then(
        "the second launch", [] { return true; }, [&] { second = Spawn({}, true); });
    m_watcher.Then(
        "the second launch to end", [&] { return second <= 0 || HasEnded(second); },
        [&] {
            secondOutcome = Reap(second);
            GtkWidget* sheet = ProgressSheetWindow();
            GtkWidget* label = sheet != nullptr ? FirstDescendant(sheet, GTK_TYPE_LABEL) : nullptr;
            // IsShown is asked first: it is false for null, so the window call after it is not
            // reached without a sheet. The text is compared too, to show that the second launch
            // did not move the first run on.
            stillWaiting =
                IsShown(sheet) && gtk_window_is_active(GTK_WINDOW(sheet)) && label != nullptr &&
                gtk_label_get_text(GTK_LABEL(label)) == InstallerLocalization.Substitute("{InstallSuccessful}");
        });
    m_watcher.Then(
        "the Return key", [] { return true; }, [] { VarnholtTest::TapKey(GDK_KEY_Return); });
    const int status = RunHere({});

    EXPECT_EQ(secondOutcome.status, 1) << secondOutcome.out;
    EXPECT_TRUE(stillWaiting) << "the first's progress sheet is presented and still waits";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
}

// Start-up that leaves neither a preset path nor AutostartInstall: the
// engine's steps answer so (a patch run always finds its game folder).
class NoRunEngine : public FrontEnd::DesktopProgramEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
    void SetPathOption(const char*) override {}
    bool Startup(const Varnholt::System::CommandLine&) override { return true; }
    // Start-up succeeds but no run is wanted, which leaves the program with just its main window.
    // The two flags below record which of the engine's calls the program made.
    bool ShouldBegin() override { return false; }
    std::string Conditions() override { return std::string(); }
    void Begin(const char*) override { begun = true; }
    bool IsInstallComplete() override { return false; }
    void TerminateHook() override { terminated = true; }
    void Shutdown() override {}

    bool begun = false;
    bool terminated = false;
};

TEST_F(DesktopRunTest, WithoutPresetPathOnlyTheMainWindowShowsAndCtrlQEndsTheProgram)
{
    std::string title;
    std::string quit;
    int mapped = 0;
    GtkWidget* main = nullptr;
    m_watcher.Then(
        "the main window",
        [&] {
            for (GtkWidget* window : Toplevels())
                if (IsShown(window))
                    main = window;
            return main != nullptr;
        },
        [&] {
            // No window manager gives it the focus: a click does, as a
            // person would click into it.
            title = gtk_window_get_title(GTK_WINDOW(main));
            const GdkRectangle area = VarnholtTest::RootRectangle(main);
            // The click goes 10 pixels above the lower edge, in the middle of the width, far from
            // the menu bar at the top: a window at (0, 0) of 400 x 300 is clicked at (200, 290).
            VarnholtTest::MovePointer(area.x + area.width / 2, area.y + area.height - 10);
            VarnholtTest::PressPointerButton();
            VarnholtTest::ReleasePointerButton();
        });
    // A step of its own, because the focus arrives as an event and needs the main loop to run
    // after the click. Ctrl+Q sent earlier could go to no window at all.
    m_watcher.Then("the main window's focus", [&] { return gtk_window_is_active(GTK_WINDOW(main)); });
    m_watcher.Then("a still screen", std::ref(m_still), [&] {
        mapped = MappedToplevelCount();
        for (GtkWidget* window : Toplevels()) {
            std::vector<GtkWidget*> items;
            CollectDescendants(window, GTK_TYPE_MENU_ITEM, items);
            for (GtkWidget* item : items)
                if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)))
                    CollectDescendants(submenu, GTK_TYPE_MENU_ITEM, items);
            for (GtkWidget* item : items)
                if (const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item)))
                    if (std::strstr(text, "Quit") != nullptr)
                        quit = text;
        }
        const std::string path = VarnholtTest::ScreenshotPath();
        std::error_code ignored;
        fs::create_directories(fs::path(path).parent_path(), ignored);
        gdk_pixbuf_save(m_still.Last(), path.c_str(), "png", nullptr, nullptr);
        // Control has to be down while q is tapped, and it is released by hand afterwards, since
        // the X server would otherwise go on treating it as held.
        VarnholtTest::PressKey(GDK_KEY_Control_L);
        VarnholtTest::TapKey(GDK_KEY_q);
        VarnholtTest::ReleaseKey(GDK_KEY_Control_L);
    });
    NoRunEngine engine;
    const char* argv[] = {"installer"};
    // RunHere has no place for an engine, so its start, run and stop are repeated here around the
    // call that takes one.
    m_watcher.Start();
    const int status = FrontEnd::RunDesktopProgram(Varnholt::System::CommandLine(1, argv), engine);
    m_watcher.Stop();

    EXPECT_TRUE(m_watcher.Finished());
    EXPECT_EQ(status, 1) << "no run was begun";
    EXPECT_FALSE(engine.begun);
    EXPECT_TRUE(engine.terminated) << "Ctrl+Q ran the termination";
    EXPECT_EQ(title, "Installer");
    EXPECT_EQ(mapped, 1) << "only the main window";
    EXPECT_EQ(quit, "Quit Installer");
}

// Under a controlling process: the test's peer on 127.0.0.1.
TEST_F(DesktopRunTest, HiddenProcessingShowsNothingAndReportsTheRunToTheController)
{
    ASSERT_TRUE(WritePatch(false, false));
    Testing::ControllerPeer peer;
    peer.Start();
    int mostMapped = 0;
    // The highest count over all ticks is kept, so a window that has gone again by the end of the
    // run still fails the case.
    m_watcher.Watch([&] { mostMapped = std::max(mostMapped, MappedToplevelCount()); });
    const int status = RunHere({"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(peer.Port())});

    EXPECT_EQ(status, 0);
    EXPECT_EQ(mostMapped, 0) << "no window is mapped";
    // A command arriving after the run would be posted to the run's
    // main-thread queue, which is gone: the channel ends with the run.
    EXPECT_TRUE(peer.WaitForClosed()) << "the channel is closed when the run returns";
    // The completion was answered before the run ended, so the peer has it.
    const std::vector<Testing::PeerMessage> messages = peer.Messages();
    // The checks below need the hello at index 1, the completion at the end, and at least one
    // progress and one text message in between. The fatal check keeps the indexing inside the
    // vector.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_EQ(messages[1].header.type, CommChannel::kTypeHello);
    EXPECT_EQ(messages[1].header.args[1], ::getpid()) << "the hello carries the program's process id";
    EXPECT_EQ(messages.back().header.type, CommChannel::kTypeComplete);
    int32_t last = 0;
    size_t progress = 0, texts = 0;
    // Runs over what lies between the hello and the completion: with 6 messages, indexes 2, 3 and
    // 4. Writing index + 1 < size avoids subtracting from an unsigned size.
    for (size_t index = 2; index + 1 < messages.size(); ++index) {
        const CommChannel::CommBuf& header = messages[index].header;
        if (header.type == CommChannel::kTypeProgress) {
            ++progress;
            EXPECT_GE(header.args[0], last) << "the bar never goes back";
            EXPECT_LE(header.args[0], 1000000);
            last = header.args[0];
        } else if (header.type == CommChannel::kTypeMessage) {
            ++texts;
        }
    }
    EXPECT_GT(progress, 0u);
    EXPECT_GT(texts, 0u);
    EXPECT_TRUE(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold") == k_newExecutable);
}

// A failed run under a controlling process: the message list goes to it,
// nothing is shown, and the caller's default answers, so the program ends
// without a click.
TEST_F(DesktopRunTest, HiddenProcessingFailureSendsTheListAndAnswersWithTheDefault)
{
    ASSERT_TRUE(WritePatch(true, true));
    const auto before = Snapshot();
    Testing::ControllerPeer peer;
    peer.Start();
    int mostMapped = 0;
    m_watcher.Watch([&] { mostMapped = std::max(mostMapped, MappedToplevelCount()); });
    const int status = RunHere({"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(peer.Port())});

    EXPECT_EQ(status, 1);
    EXPECT_EQ(mostMapped, 0) << "no window is mapped";
    std::string list;
    // The message list is told from ordinary texts by a non-zero first argument. If several
    // arrive, the last one is kept.
    for (const Testing::PeerMessage& message : peer.Messages())
        if (message.header.type == CommChannel::kTypeMessage && message.header.args[0] != 0)
            list = message.payload;
    // rfind with position 0 can match at the very start and nowhere else, so this is a test for
    // the prefix: the headline, then two bars, then the entries.
    EXPECT_EQ(list.rfind(InstallerLocalization.Substitute("{InstallFailed}") + "||", 0), 0u) << list;
    EXPECT_NE(list.find("Login.xml.ptc could not be applied."), std::string::npos) << list;
    EXPECT_EQ(WithoutLog(Snapshot()), WithoutLog(before));
}

// Replies to the completions the peer receives once released, from a thread
// of its own: the program may wait for a reply on its main thread.
class CompletionReplier {
public:
    explicit CompletionReplier(Testing::ControllerPeer& peer) : m_peer(peer), m_thread([this] { Run(); }) {}
    ~CompletionReplier()
    {
        // The thread must be joined before its object is destroyed, or the process is terminated.
        // In the test the replier is declared after the peer and so ends first, while the peer it
        // uses still exists.
        m_stop = true;
        m_thread.join();
    }
    void Release() { m_released = true; }

private:
    void Run()
    {
        // Messages before this index have been dealt with. Nothing is examined until the release,
        // so a completion that came earlier is not lost: one at index 7 of 8 is answered in the
        // first round after it, and the next round begins at 8.
        size_t answered = 0;
        while (!m_stop) {
            if (m_released) {
                const std::vector<Testing::PeerMessage> messages = m_peer.Messages();
                for (size_t i = answered; i < messages.size(); ++i) {
                    if (messages[i].header.type != CommChannel::kTypeComplete)
                        continue;
                    CommChannel::CommBuf reply;
                    CommChannel::InitCommBuf(&reply, &messages[i].header);
                    // Set after InitCommBuf, which is given the completion's header, so the reply
                    // goes out with this type whatever the call has put there.
                    reply.type = CommChannel::kTypeReply;
                    m_peer.SendMessage(reply);
                }
                answered = messages.size();
            }
            g_usleep(10000);
        }
    }

    Testing::ControllerPeer& m_peer;
    std::atomic<bool> m_released{false};
    std::atomic<bool> m_stop{false};
    // Declared last because members are set up in this order: the thread starts running at once
    // and reads both flags and the peer, which must be ready by then.
    std::thread m_thread;
};

bool HasMessage(Testing::ControllerPeer& peer, std::uint16_t type)
{
    // Searches the messages the peer has recorded so far, so a condition built on it does not
    // depend on the tick at which the message came in.
    for (const Testing::PeerMessage& message : peer.Messages())
        if (message.header.type == type)
            return true;
    return false;
}

TEST_F(DesktopRunTest, HiddenProcessingShowRequestMapsTheSheetWhileTheCompletionWaits)
{
    ASSERT_TRUE(WritePatch(false, true));
    Testing::ControllerPeer peer;
    Testing::PeerScript script;
    // The peer keeps the completion unanswered, which holds the program in its wait until the
    // replier is released.
    script.answerComplete = false;
    peer.Start(script);
    CompletionReplier replier(peer);
    bool mappedWhileWaiting = false;
    m_watcher.Then(
        "the first progress frame", [&] { return HasMessage(peer, CommChannel::kTypeProgress); },
        [&] { EXPECT_TRUE(peer.SendCommand(CommChannel::kTypeShowHide)); });
    // Ticks come from the main loop, so this step can pass only if the program goes on serving
    // that loop while it waits for the reply. The release comes after the sheet was seen; a reply
    // before that could end the run with nothing shown.
    m_watcher.Then(
        "the completion, unanswered, with the sheet shown",
        [&] { return HasMessage(peer, CommChannel::kTypeComplete) && ProgressSheetWindow() != nullptr; },
        [&] {
            mappedWhileWaiting = true;
            replier.Release();
        });
    const int status = RunHere({"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(peer.Port())});

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(mappedWhileWaiting) << "the show request maps the progress sheet while the program waits";
    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
}

// A successful run that ends while another program's window has the
// focus: one notification, and the installer's windows ask for attention.
TEST_F(DesktopRunTest, SuccessInTheBackgroundNotifiesOnceAndSetsTheUrgencyHint)
{
    m_bigExecutable = true;
    ASSERT_TRUE(WritePatch(false, true));
    VarnholtTest::FakeNotificationServer server(VarnholtTest::FakeNotificationServer::Mode::kPlain);
    ASSERT_TRUE(server.IsServing());
    std::unique_ptr<OtherClient> other;
    bool urgent = false;
    size_t notices = 0;
    std::string summary;
    // The other program's window is opened once the sheet is up, so it takes the focus while the
    // run is still going on. It is owned outside the step and stays open until the case ends.
    m_watcher.Then(
        "the progress sheet", [] { return ProgressSheetWindow() != nullptr; },
        [&] { other = std::make_unique<OtherClient>(0, 600); });
    ThenTheSheetWaitsForOK();
    m_watcher.Then(
        "the urgency hint",
        [&] {
            GtkWidget* sheet = ProgressSheetWindow();
            // The hint may be on the sheet or on the window it belongs to, so both are asked. The
            // condition repeats on each tick until one of them is urgent.
            urgent = IsUrgent(sheet) || IsUrgent(gtk_window_get_transient_for(GTK_WINDOW(sheet)) != nullptr
                                                     ? GTK_WIDGET(gtk_window_get_transient_for(GTK_WINDOW(sheet)))
                                                     : nullptr);
            return urgent;
        },
        [&] {
            const std::vector<VarnholtTest::FakeNotificationServer::Notice> received = server.Notices();
            notices = received.size();
            if (!received.empty())
                summary = received.front().summary;
            // The keyboard is the other program's: OK is clicked.
            VarnholtTest::MovePointer(m_okCentre.x, m_okCentre.y);
            VarnholtTest::PressPointerButton();
            VarnholtTest::ReleasePointerButton();
        });
    const int status = RunHere({});

    // If the other window was never opened or was not valid, the run did not end in the background
    // and the checks below would prove nothing.
    ASSERT_TRUE(other && other->IsValid());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(urgent);
    EXPECT_EQ(notices, 1u);
    EXPECT_EQ(summary, GetProductTitle());
}

// Without a display the same program runs the patch without a person.
TEST_F(DesktopRunTest, WithoutDisplayTheProgramRunsUnattended)
{
    ASSERT_TRUE(WritePatch(false, true));
    // No main loop runs in this process here, so Reap may simply block. The child's standard
    // output and error are in one file, and the progress line is looked for in both together.
    const Outcome outcome = Reap(Spawn({"--errors=" + (m_root / "messages.log")}, false));

    EXPECT_EQ(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.out.find("Progress: 100%"), std::string::npos) << outcome.out;
    EXPECT_EQ(ReadText(m_game + "/Zyrhold.app/Contents/MacOS/Zyrhold"), k_newExecutable);
    EXPECT_EQ(LoginMember(), k_newLogin);
    EXPECT_TRUE(TemporaryDataGone());
}

}  // namespace
