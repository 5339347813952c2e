// The desktop controller: menu titles, the sheet count, the quit gate over
// every window source, the window calls of the bridge.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <atomic>
#include <string>
#include <thread>

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "Support/Display.h"

namespace {

using FrontEnd::DesktopController;
using VarnholtTest::RequireDisplay;
using VarnholtTest::WaitUntil;

// Stands in for the install engine. Tests flip busy between steps on the main thread, so it needs
// no locking.
class FakeEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return busy; }
    bool IsHiddenProcessing() override { return false; }
    bool busy = false;
};

TEST(DesktopMenuTitles, StarBecomesTheBundleName)
{
    struct Case {
        const char* title;
        const char* name;
        const char* expected;
    };
    // The third row fixes the rule for several stars: the first becomes the name, and the text
    // from the second star on is dropped, so "a*b*c" gives "aDemob". An empty name simply removes
    // the star.
    const Case cases[] = {
        {"Quit *", "Demo", "Quit Demo"},
        {"Quit", "Demo", "Quit"},
        {"a*b*c", "Demo", "aDemob"},
        {"Quit *", "", "Quit "},
        {"*", "Demo", "Demo"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrontEnd::ExpandMenuTitle(c.title, c.name), c.expected) << c.title << " / " << c.name;
}

TEST(DesktopMenuTitles, InvalidUtf8IsRepairedForGtk)
{
    // The byte 0xff can't occur in valid UTF-8. The test asks only for valid output that still
    // starts with "Demo", leaving the replacement open, while valid text must come back unchanged.
    const std::string repaired = FrontEnd::ToGtkText("Demo\xff");
    EXPECT_TRUE(g_utf8_validate(repaired.c_str(), -1, nullptr));
    EXPECT_EQ(repaired.rfind("Demo", 0), 0u);
    EXPECT_EQ(FrontEnd::ToGtkText("Zyrhold"), "Zyrhold");
}

class DesktopControllerTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(RequireDisplay());
        m_controller.BuildWindows("Demo");
        // Replaces the real ending of the program with a counter, so a granted quit can be
        // observed and the test runs on.
        m_controller.SetTerminate([this] { ++m_terminations; });
    }

    // Returns a toplevel that isn't shown yet. GTK keeps a toplevel alive until it is destroyed,
    // so each test must call gtk_widget_destroy on it after EndSheet.
    GtkWidget* NewSheet()
    {
        GtkWidget* sheet = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(sheet), 200, 100);
        return sheet;
    }

    // Must stay declared before m_controller, whose initializer takes it; members are built in
    // declaration order and destroyed in reverse.
    FakeEngine m_engine;
    DesktopController m_controller{m_engine};
    int m_terminations = 0;
};

TEST_F(DesktopControllerTest, MenuHoldsQuitWithTheBundleName)
{
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(m_controller.QuitItem())), "Quit Demo");
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(m_controller.ApplicationMenuItem())), "Demo");
}

TEST_F(DesktopControllerTest, SheetsInPairsKeepTheCountCentredAboveTheMainWindowWithTheFocus)
{
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    GtkWidget* first = NewSheet();
    GtkWidget* second = NewSheet();
    m_controller.BeginSheet(first);
    EXPECT_EQ(m_controller.SheetCount(), 1);
    GtkWindowPosition position;
    g_object_get(first, "window-position", &position, nullptr);
    EXPECT_EQ(position, GTK_WIN_POS_CENTER);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(first)), GTK_WINDOW(m_controller.MainWindow()));
    EXPECT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(first)); }, "the sheet has the focus"));
    m_controller.BeginSheet(second);
    EXPECT_EQ(m_controller.SheetCount(), 2);
    EXPECT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(second)); }, "the second sheet has the focus"));
    m_controller.EndSheet(second);
    // EndSheet hides the window but leaves it alive, which is why the test can still query it here
    // and destroys it itself below.
    EXPECT_FALSE(gtk_widget_get_visible(second));
    m_controller.EndSheet(first);
    EXPECT_EQ(m_controller.SheetCount(), 0);
    EXPECT_FALSE(gtk_widget_get_visible(first));
    gtk_widget_destroy(first);
    gtk_widget_destroy(second);
}

TEST(DesktopControllerDeathTest, EndSheetWithNoneCountedStopsOnTheAssertion)
{
    // In this style the child starts the test binary afresh instead of continuing from a fork, so
    // it opens its own display connection rather than sharing the parent's.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs only in the child, hence the separate GTK start and local controller.
    // EndSheet without a matching BeginSheet takes the count from 0 below zero, and the pattern is
    // matched against the assertion text on stderr.
    EXPECT_DEATH(
        {
            if (!gtk_init_check(nullptr, nullptr))
                RequireDisplay();
            FakeEngine engine;
            DesktopController controller(engine);
            GtkWidget* sheet = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            controller.EndSheet(sheet);
        },
        "s_quitDisabled >= 0");
}

enum class Source { menuItem, controlQ, closeBox };

// Triggers one way of quitting and lets the main loop handle it.
void Trigger(DesktopController& controller, Source source, GtkWidget* focused)
{
    switch (source) {
    case Source::menuItem:
        gtk_menu_item_activate(GTK_MENU_ITEM(controller.QuitItem()));
        break;
    case Source::controlQ:
        // Key events go to the window with the focus, so pressing them earlier could miss the
        // program. A failed ASSERT returns from Trigger only; the calling test carries on.
        ASSERT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(focused)); }, "the focus"));
        VarnholtTest::PressKey(GDK_KEY_Control_L);
        VarnholtTest::TapKey(GDK_KEY_q);
        VarnholtTest::ReleaseKey(GDK_KEY_Control_L);
        break;
    case Source::closeBox:
        // Asks for the window to be closed as its close button would, so the controller's handler
        // decides whether anything happens.
        gtk_window_close(GTK_WINDOW(controller.MainWindow()));
        break;
    }
    VarnholtTest::SettleDisplay();
}

TEST_F(DesktopControllerTest, EveryWindowSourceGoesThroughTheOneGate)
{
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    const Source sources[] = {Source::menuItem, Source::controlQ, Source::closeBox};
    struct Case {
        bool busy;
        int sheets;
        bool allowed;
    };
    // A quit passes only with an idle engine and no sheet. Rows two and three show that either
    // condition alone blocks it; with three sources per row the gate is tried twelve times.
    const Case cases[] = {{false, 0, true}, {true, 0, false}, {false, 1, false}, {true, 2, false}};
    for (const Case& c : cases) {
        for (Source source : sources) {
            SCOPED_TRACE(testing::Message() << "busy " << c.busy << " sheets " << c.sheets << " source "
                                            << static_cast<int>(source));
            m_engine.busy = c.busy;
            std::vector<GtkWidget*> sheets;
            for (int i = 0; i < c.sheets; ++i) {
                sheets.push_back(NewSheet());
                m_controller.BeginSheet(sheets.back());
            }
            // With sheets up, the last one holds the focus, so Ctrl+Q is also tried from a sheet
            // and not just from the main window.
            GtkWidget* focused = sheets.empty() ? m_controller.MainWindow() : sheets.back();
            if (sheets.empty())
                gtk_window_present(GTK_WINDOW(focused));
            // Both counters keep growing across the rounds, so each round compares against its own
            // starting values.
            const unsigned beeps = FrontEnd::BeepCount();
            const int terminations = m_terminations;
            Trigger(m_controller, source, focused);
            // Waits for either answer, so a wrong one fails the exact checks below at once instead
            // of running into the timeout.
            EXPECT_TRUE(WaitUntil(
                [&] { return m_terminations != terminations || FrontEnd::BeepCount() != beeps; }, "an answer"));
            EXPECT_EQ(m_terminations - terminations, c.allowed ? 1 : 0);
            EXPECT_EQ(FrontEnd::BeepCount() - beeps, c.allowed ? 0u : 1u);
            // Even a granted close must leave the main window up: ending is left to the terminate
            // callback, and the next round needs the window again.
            EXPECT_TRUE(gtk_widget_get_visible(m_controller.MainWindow()));
            for (GtkWidget* sheet : sheets) {
                // Brings the sheet count back to zero, otherwise the next source would start with
                // the gate already shut.
                m_controller.EndSheet(sheet);
                gtk_widget_destroy(sheet);
            }
        }
    }
}

TEST_F(DesktopControllerTest, QuitItemIsDisabledWhenTheMenuOpensDuringABusyRun)
{
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    for (bool busy : {true, false}) {
        m_engine.busy = busy;
        // The item's parent is the menu bar, and selecting the item there opens its menu as a
        // click would. Going from busy to idle shows that the quit item's state is worked out
        // again at each opening.
        GtkWidget* bar = gtk_widget_get_parent(m_controller.ApplicationMenuItem());
        gtk_menu_shell_select_item(GTK_MENU_SHELL(bar), m_controller.ApplicationMenuItem());
        ASSERT_TRUE(WaitUntil([&] { return gtk_widget_get_mapped(m_controller.ApplicationMenu()); }, "menu open"));
        EXPECT_EQ(gtk_widget_get_sensitive(m_controller.QuitItem()), !busy);
        gtk_menu_shell_deactivate(GTK_MENU_SHELL(bar));
        ASSERT_TRUE(WaitUntil([&] { return !gtk_widget_get_mapped(m_controller.ApplicationMenu()); }, "closed"));
    }
}

TEST_F(DesktopControllerTest, ShowToggleWithoutAProgressSheetDoesNothingAndTogglesOne)
{
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    m_controller.ShowToggle();
    VarnholtTest::SettleDisplay();
    EXPECT_TRUE(gtk_widget_get_visible(m_controller.MainWindow()));

    GtkWidget* progress = NewSheet();
    m_controller.BeginSheet(progress);
    m_controller.SetProgressSheet(progress);
    m_controller.ShowToggle();
    EXPECT_FALSE(gtk_widget_get_visible(progress));
    m_controller.ShowToggle();
    EXPECT_TRUE(gtk_widget_get_visible(progress));
    EXPECT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(progress)); }, "the sheet in front"));
    // Cleared before the widget is destroyed, so the controller isn't left with a pointer to a
    // dead sheet.
    m_controller.SetProgressSheet(nullptr);
    m_controller.EndSheet(progress);
    gtk_widget_destroy(progress);
}

TEST_F(DesktopControllerTest, WakeUpPresentsTheShownWindowsOnly)
{
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    GtkWidget* other = NewSheet();
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(other, 300, 300));
    // The other window must hold the focus first; otherwise the main window could already be
    // active and the check after WakeUp would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(other)); }, "the other window active"));
    GtkWidget* hidden = NewSheet();
    m_controller.BeginSheet(hidden);
    // Hidden directly and not through EndSheet, so the controller still counts it as a sheet while
    // it is off screen.
    gtk_widget_hide(hidden);
    ASSERT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(other)); }, "the other window active"));

    m_controller.WakeUp();
    EXPECT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(m_controller.MainWindow())); },
                          "the main window active"));
    EXPECT_FALSE(gtk_widget_get_mapped(hidden));
    m_controller.EndSheet(hidden);
    gtk_widget_destroy(hidden);
    gtk_widget_destroy(other);
}

// Lives on the test's stack and is shared by pointer with the worker and the posted function, so
// the worker must be joined before it goes out of scope.
struct ModalState {
    GtkWidget* dialog = nullptr;
    std::atomic<bool> served{false};
    std::thread worker;
};

// Runs inside gtk_dialog_run's own loop: answers the dialog it was posted for.
void AnswerModal(void* argument)
{
    ModalState& state = *static_cast<ModalState*>(argument);
    // Set before the response, because the response ends gtk_dialog_run and the test then reads
    // the flag.
    state.served = true;
    gtk_dialog_response(GTK_DIALOG(state.dialog), GTK_RESPONSE_OK);
}

// Runs on the main thread as an idle callback. It gets only one pointer, the dialog, so the queue
// and the state travel as data attached to it.
gboolean PostFromWorker(gpointer argument)
{
    auto* queue = static_cast<FrontEnd::MainThreadQueue*>(g_object_get_data(G_OBJECT(argument), "queue"));
    auto* state = static_cast<ModalState*>(g_object_get_data(G_OBJECT(argument), "state"));
    // The worker waits for the main thread, which is inside the modal loop.
    state->worker = std::thread([queue, state] { queue->Post(&AnswerModal, state, true); });
    // One run only: a second would assign to a std::thread that is still joinable, which
    // terminates the process.
    return G_SOURCE_REMOVE;
}

TEST(DesktopQueueUnderGtk, PostsAreServedWhileAModalWindowIsUp)
{
    ASSERT_TRUE(RequireDisplay());
    FrontEnd::MainThreadQueue queue;
    FrontEnd::QueueSource source(queue);
    ModalState state;
    state.dialog = gtk_dialog_new();
    gtk_window_set_modal(GTK_WINDOW(state.dialog), TRUE);
    g_object_set_data(G_OBJECT(state.dialog), "queue", &queue);
    g_object_set_data(G_OBJECT(state.dialog), "state", &state);
    // Added before gtk_dialog_run, which blocks; the callback first fires inside the dialog's own
    // loop, so the post is certain to arrive while the window is modal.
    g_idle_add(&PostFromWorker, state.dialog);
    EXPECT_EQ(gtk_dialog_run(GTK_DIALOG(state.dialog)), GTK_RESPONSE_OK);
    EXPECT_TRUE(state.served);
    gtk_widget_destroy(state.dialog);
    // The worker's wait ends once its function ran.
    state.worker.join();
}

}  // namespace
