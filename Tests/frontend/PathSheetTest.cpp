/*
 * Drives the install folder sheet on a real GTK display, from a button press to the callback.
 * Tests get a sheet from NewSheet, show it, press buttons or pick folders, then read the widgets
 * or the answer that RecordAnswer stored. The callback is a plain function without a context
 * argument, so the answer, the controller and the current sheet are globals that must be set
 * before it runs. The folder chooser is replaced by a lambda, except in two tests that open the
 * real dialog. Screen changes arrive through the main loop, which is why many steps wait for a
 * condition.
 */
#include "FrontEnd/Desktop/Sheets/PathSheet.h"

#include "Support/Display.h"
#include "Support/TestSupport.h"

#include "StringUtilities.h"
#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using Varnholt::Test::TempFolder;
using VarnholtTest::RequireDisplay;

namespace {

// Answers idle to both questions, so a refused quit in these tests comes from the open sheet and
// not from the engine.
class FakeEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

// What the sheet's callback saw.
struct Answer {
    // Needed beside path, because an empty path means both "not called yet" and "cancelled".
    bool called = false;
    std::optional<std::string> path;
    std::string append;
    // The starting values here and below are ones the tests do not expect, so a callback that
    // never ran cannot pass for a correct one.
    int sheetsAtCall = -1;
    bool viewVisibleAtCall = true;
};
Answer g_answer;
// Neither pointer owns its object. The controller belongs to the fixture and the sheet to the
// running test, so both are valid only until that test ends.
FrontEnd::DesktopController* g_controller = nullptr;
FrontEnd::PathSheet* g_sheet = nullptr;

// A null path leaves g_answer.path as it was, and nothing here resets it, so a test that shows a
// sheet twice must put a new Answer in place between the two. The strings are copied, so the
// answer does not depend on how long the caller keeps them. The sheet count and the view are
// sampled here because the order "sheet ended, then callback" can be seen only from inside the
// callback.
void RecordAnswer(const char* path, const char* append)
{
    g_answer.called = true;
    if (path != nullptr)
        g_answer.path = path;
    g_answer.append = append != nullptr ? append : "";
    g_answer.sheetsAtCall = g_controller->SheetCount();
    g_answer.viewVisibleAtCall = gtk_widget_get_visible(g_sheet->View().Widget());
}

class PathSheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test touches widgets
        // without a display.
        ASSERT_TRUE(RequireDisplay());
        InstallerLocalization.Clear();
        InstallerLocalization.DefineSymbol("Win32_PleaseChooseDirectory", "Choose a folder.");
        InstallerLocalization.DefineSymbol("CantInstallUnderZyrFolder", "Not under the game.");
        // The labels carry accelerator marks in both styles, inside the word and in closing
        // parentheses, so the tests can see that buttons show them stripped.
        InstallerLocalization.DefineSymbol("Install", "&Install");
        InstallerLocalization.DefineSymbol("Cancel", "Cancel (&C)");
        InstallerLocalization.DefineSymbol("SelectFolder", "&Select Folder");
        InstallerLocalization.DefineSymbol("Choose", "C&hoose");
        InstallerLocalization.DefineSymbol("MacOS_InstallationSize", "Installation size:");
        InstallerLocalization.DefineSymbol("MacOS_AvailableDiskSpace", "Available:");
        Symbols.Clear();
        mkdir(m_root.File("games").c_str(), 0755);
        mkdir(m_root.File("games/Zyr").c_str(), 0755);
        m_controller.BuildWindows("Demo");
        g_controller = &m_controller;
        // The answer is global and would otherwise still hold the previous test's result.
        g_answer = Answer();
    }
    void TearDown() override
    {
        InstallerLocalization.Clear();
        Symbols.Clear();
    }

    // Makes a sheet whose chooser is this lambda. It reads m_chooserAnswer when it is called, so a
    // test can change the answer between two choices; an empty one plays a cancel and leaves
    // chosen alone. The lambda captures the fixture, so the sheet must not outlive it, which holds
    // while tests keep the sheet in a local variable.
    std::unique_ptr<FrontEnd::PathSheet> NewSheet()
    {
        auto sheet = std::make_unique<FrontEnd::PathSheet>(
            m_controller, [this](GtkWindow*, const std::string& start, std::string& chosen) {
                m_chooserStart = start;
                if (m_chooserAnswer.empty())
                    return false;
                // Links are resolved here because the real chooser also answers with the resolved
                // folder.
                chosen = FrontEnd::CanonicalFolder(m_chooserAnswer);
                return true;
            });
        // RecordAnswer looks at the newest sheet only, so a test with two sheets would need to set
        // this again.
        g_sheet = sheet.get();
        return sheet;
    }

    // Clicks a button of the shown sheet through XTest, as a user does, and
    // waits for the sheet's callback.
    bool ClickAndWaitForAnswer(FrontEnd::PathSheet& sheet, GtkWidget* button)
    {
        // The click goes to a place on the screen and not to a widget, so the window has to be
        // viewable first, besides the button being mapped. If this wait fails, nothing is clicked.
        // The last wait tests g_answer.called, so a value left from an earlier answer would end it
        // at once.
        const bool onScreen = VarnholtTest::WaitUntil(
            [&] {
                GdkWindow* window = gtk_widget_get_window(sheet.Window());
                return gtk_widget_get_mapped(button) && window != nullptr && gdk_window_is_viewable(window);
            },
            "the sheet on screen");
        return onScreen && VarnholtTest::ClickWidget(button) &&
               VarnholtTest::WaitUntil([] { return g_answer.called; }, "the sheet's callback");
    }

    TempFolder m_root;
    // Declared before the controller, which is built with a reference to it; members are
    // constructed in this order and destroyed in reverse.
    FakeEngine m_engine;
    FrontEnd::DesktopController m_controller{m_engine};
    std::string m_chooserAnswer;
    std::string m_chooserStart;
};

TEST_F(PathSheetTest, InstallCallsBackWithTheInternalPathAfterTheSheetEnded)
{
    auto sheet = NewSheet();
    // Rule 3 is on, but SetUp left OriginalInstallPath undefined, so there is no game folder to
    // compare with and Install stays enabled.
    sheet->Show(ToBackslashPath(m_root.File("games")), "Zyr Expansion", "Zyr", 0, 3, RecordAnswer);
    EXPECT_EQ(m_controller.SheetCount(), 1);
    EXPECT_FALSE(m_controller.IsQuitAllowed()) << "quitting is refused while the sheet is up";
    EXPECT_EQ(sheet->Message(), "Choose a folder.");
    EXPECT_TRUE(gtk_widget_get_sensitive(sheet->InstallButton()));
    // A size of 0 is shown as the dash and not as a number; the test with 4096 below covers the
    // other case.
    EXPECT_EQ(sheet->SizeText(), "--");
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(sheet->InstallButton()))), "Install");
    // Only the mark in parentheses is cut, so the blank before it stays in the label.
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(sheet->CancelButton()))), "Cancel ");
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(sheet->SelectButton()))), "Select Folder");
    EXPECT_FALSE(gtk_window_get_deletable(GTK_WINDOW(sheet->Window())));
    // The view has one line for each folder of the path, and the appended name comes last although
    // it need not exist yet.
    EXPECT_GE(sheet->View().Items().size(), 3u);
    EXPECT_EQ(sheet->View().Items().back().name, "Zyr");

    ASSERT_TRUE(ClickAndWaitForAnswer(*sheet, sheet->InstallButton()));
    ASSERT_TRUE(g_answer.path.has_value());
    EXPECT_EQ(*g_answer.path, ToBackslashPath(m_root.File("games")) + "\\Zyr\\");
    EXPECT_EQ(g_answer.append, "Zyr");
    EXPECT_EQ(g_answer.sheetsAtCall, 0) << "ended before the callback";
    EXPECT_FALSE(g_answer.viewVisibleAtCall) << "path view hidden before the callback";
    EXPECT_TRUE(m_controller.IsQuitAllowed());
}

TEST_F(PathSheetTest, EmptyAppendedNameGivesTheFolderOnceAndCancelGivesNoPath)
{
    auto sheet = NewSheet();
    // The folder already ends in a separator and nothing is appended, so joining without care
    // would double the separator at the end.
    sheet->Show(ToBackslashPath(m_root.File("games")) + "\\", "Zyr", "", 1024, 0, RecordAnswer);
    ASSERT_TRUE(ClickAndWaitForAnswer(*sheet, sheet->InstallButton()));
    ASSERT_TRUE(g_answer.path.has_value());
    EXPECT_EQ(*g_answer.path, ToBackslashPath(m_root.File("games")) + "\\");

    // Without this reset, called would still be true and the wait for Cancel would return at once,
    // with the path from the first answer still stored. The same sheet object is shown again, so
    // ending a sheet must leave it reusable.
    g_answer = Answer();
    sheet->Show(ToBackslashPath(m_root.File("games")), "Zyr", "Zyr", 1024, 0, RecordAnswer);
    EXPECT_FALSE(m_controller.IsQuitAllowed());
    ASSERT_TRUE(ClickAndWaitForAnswer(*sheet, sheet->CancelButton()));
    EXPECT_FALSE(g_answer.path.has_value());
    // Cancel passes a null path but still hands over the appended name.
    EXPECT_EQ(g_answer.append, "Zyr");
    EXPECT_EQ(g_answer.sheetsAtCall, 0);
    EXPECT_FALSE(g_answer.viewVisibleAtCall);
    EXPECT_TRUE(m_controller.IsQuitAllowed());
}

TEST_F(PathSheetTest, TheProductNameHeadsTheSheetAsPlainText)
{
    auto sheet = NewSheet();
    // The byte ff cannot occur in UTF-8, which GTK text has to be. It is replaced by U+FFFD, whose
    // UTF-8 bytes are ef bf bd, while the tags stay as typed characters.
    sheet->Show(ToBackslashPath(m_root.File("games")), "Zyr <b>Gold</b> \xff", "Zyr", 0, 0, RecordAnswer);
    EXPECT_EQ(sheet->ProductText(), "Zyr <b>Gold</b> \xef\xbf\xbd") << "markup kept as text, bytes made valid";
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(sheet->Window()))), sheet->ProductText());
    // Measured while the name is visible, so that the second showing has a height to compare with.
    int withName = 0;
    gtk_widget_get_preferred_height(sheet->Window(), nullptr, &withName);
    ASSERT_TRUE(ClickAndWaitForAnswer(*sheet, sheet->CancelButton()));

    // Without a name the heading takes no room.
    sheet->Show(ToBackslashPath(m_root.File("games")), "", "Zyr", 0, 0, RecordAnswer);
    // Hiding the label is what frees its room: GTK leaves hidden widgets out of the preferred
    // height, while an empty visible label would still ask for a line.
    EXPECT_FALSE(gtk_widget_get_visible(sheet->ProductLabel()));
    int withoutName = 0;
    gtk_widget_get_preferred_height(sheet->Window(), nullptr, &withoutName);
    EXPECT_LT(withoutName, withName);
    // Emits the click directly, without a pointer or a wait, which is enough where the answer is
    // not examined and the sheet only has to end.
    gtk_button_clicked(GTK_BUTTON(sheet->CancelButton()));
}

TEST_F(PathSheetTest, NoFreeSpaceAnswerShowsTheDash)
{
    // A relative folder that does not exist: no folder to measure, so the
    // query answers 0, shown as the dash; the view has no line.
    auto sheet = NewSheet();
    sheet->Show("nowhere\\games", "Zyr", "Zyr", 4096, 0, RecordAnswer);
    EXPECT_EQ(sheet->FreeSpaceText(), "--");
    // The size given to Show does not depend on the folder, so it appears as text even where the
    // free space cannot be measured.
    EXPECT_NE(sheet->SizeText(), "--");
    EXPECT_TRUE(sheet->View().Items().empty());
    gtk_button_clicked(GTK_BUTTON(sheet->CancelButton()));
}

TEST_F(PathSheetTest, ChooserUpdatesTheViewAndTheCheckAndACancelChangesNothing)
{
    // Gives rule 3 a game folder to compare with, and has to be defined before the sheet runs its
    // check.
    Symbols.DefineSymbol("OriginalInstallPath", ToBackslashPath(m_root.File("games/Zyr")).c_str());
    // The link's own path does not lie under the game folder, so the refusal further down works
    // only if the link is resolved first.
    symlink(m_root.File("games/Zyr").c_str(), m_root.File("link").c_str());
    auto sheet = NewSheet();
    sheet->Show(ToBackslashPath(m_root.File("games")), "Zyr", "Zyr", 0, 3, RecordAnswer);
    EXPECT_TRUE(gtk_widget_get_sensitive(sheet->InstallButton()));
    const std::size_t lines = sheet->View().Items().size();
    const std::string free = sheet->FreeSpaceText();
    EXPECT_NE(free, "--");

    // An empty answer makes the lambda return false, as a cancelled dialog would; folder, lines
    // and button must then be as before.
    m_chooserAnswer.clear();
    sheet->ClickSelectFolder();
    // The sheet was given its folder with backslashes but passes it to the chooser with slashes,
    // the form file calls need.
    EXPECT_EQ(m_chooserStart, m_root.File("games")) << "the chooser starts in the sheet's folder";
    EXPECT_EQ(sheet->Folder(), m_root.File("games"));
    EXPECT_EQ(sheet->View().Items().size(), lines);
    EXPECT_TRUE(gtk_widget_get_sensitive(sheet->InstallButton()));

    // A link to the game folder is the game folder: refused.
    m_chooserAnswer = m_root.File("link");
    sheet->ClickSelectFolder();
    EXPECT_EQ(sheet->Folder(), m_root.File("games/Zyr"));
    // The lines ended in games, Zyr before, the last being the appended name. They now end in
    // games, Zyr, Zyr, which is one more.
    EXPECT_EQ(sheet->View().Items().size(), lines + 1);
    EXPECT_EQ(sheet->Message(), "Not under the game.");
    EXPECT_FALSE(gtk_widget_get_sensitive(sheet->InstallButton()));
    gtk_button_clicked(GTK_BUTTON(sheet->CancelButton()));
}

TEST_F(PathSheetTest, RealChooserDialogWiring)
{
    // The dialog is built and inspected without a modal loop, so the test keeps control and nobody
    // has to answer it.
    GtkWidget* dialog = FrontEnd::NewFolderChooserDialog(nullptr, m_root.File("games"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(std::string(gtk_button_get_label(GTK_BUTTON(accept))), "Choose");
    gtk_widget_show(dialog);
    // The chooser loads its folder in its own time, so asking once right after showing it could be
    // too early. GTK returns a newly allocated string, or null while there is no folder, and the
    // caller frees it.
    EXPECT_TRUE(VarnholtTest::WaitUntil(
        [&] {
            gchar* folder = gtk_file_chooser_get_current_folder(chooser);
            const bool there = folder != nullptr && std::string(folder) == m_root.File("games");
            g_free(folder);
            return there;
        },
        "the chooser starts in the sheet's folder"));
    // GTK keeps a toplevel window until it is destroyed. One left over here could be found by
    // ShownChooser in a later test.
    gtk_widget_destroy(dialog);
}

// Answers the real chooser from inside its modal loop: once it shows its
// start folder, a folder is set through the chooser's own API and the dialog
// is accepted (or cancelled). A chooser that never comes is cancelled at the
// deadline, so that a fault ends the test instead of hanging it.
struct ChooserScript {
    std::string start;
    std::string folder;  // empty: cancel
    // Serves the test as a result and AnswerChooser as its state: false while it waits for the
    // start folder, true once that was seen.
    bool sawStart = false;
    bool answered = false;
    // Microseconds on the monotonic clock, so 30 seconds from the moment the script is made,
    // whatever happens to the time of day.
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
};

// RunFolderChooser creates its dialog inside the call, so the test has no pointer to it and
// searches the toplevel windows instead. Unmapped dialogs are passed over, and null means that
// none is showing yet. Only the list is freed, because the windows in it are not owned.
GtkFileChooser* ShownChooser()
{
    GtkFileChooser* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER(w->data);
    g_list_free(windows);
    return found;
}

// Runs on a timer as a small state machine: wait for a dialog, wait for the start folder, set the
// new folder, wait until it shows, answer. With start games and folder shortcut that takes at
// least two ticks, one to set and one to accept. The script lives on the test's stack, which holds
// because the tick that answers the dialog also removes the timer.
gboolean AnswerChooser(gpointer data)
{
    auto* script = static_cast<ChooserScript*>(data);
    GtkFileChooser* chooser = ShownChooser();
    const bool late = g_get_monotonic_time() >= script->deadline;
    if (chooser == nullptr)
        return late ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    // Null while the chooser has no folder yet. It becomes an empty string, which differs from the
    // start folder, so the wait goes on.
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    const std::string folder = current != nullptr ? current : "";
    g_free(current);
    if (!script->sawStart) {
        if (folder != script->start && !late)
            return G_SOURCE_CONTINUE;
        // Past the deadline this may be reached with another folder showing; sawStart then stays
        // false and the test reports it.
        script->sawStart = folder == script->start;
        // The chooser takes the new folder in its own time; answered below
        // once it shows it.
        if (!script->folder.empty() && !late) {
            gtk_file_chooser_set_current_folder(chooser, script->folder.c_str());
            return G_SOURCE_CONTINUE;
        }
    } else if (folder == script->start && !late) {
        // Another folder than the start counts as the change having arrived; it is not compared
        // with script->folder.
        return G_SOURCE_CONTINUE;
    }
    script->answered = true;
    // The condition reads as (folder empty or late), so a late script cancels even if it had a
    // folder to accept.
    gtk_dialog_response(GTK_DIALOG(chooser), script->folder.empty() || late ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    return G_SOURCE_REMOVE;
}

TEST_F(PathSheetTest, RealChooserAnswersTheFolderSetThroughItsApi)
{
    mkdir(m_root.File("games/Other").c_str(), 0755);
    symlink(m_root.File("games/Other").c_str(), m_root.File("shortcut").c_str());
    char resolved[PATH_MAX];
    // The expected path is resolved as well, since the temporary folder may itself be reached
    // through a link.
    ASSERT_NE(realpath(m_root.File("games/Other").c_str(), resolved), nullptr);

    ChooserScript accept{m_root.File("games"), m_root.File("shortcut")};
    // Added before RunFolderChooser, which blocks until the dialog is answered. The timer fires
    // inside that call's own main loop.
    g_timeout_add(20, AnswerChooser, &accept);
    std::string chosen = "unchanged";
    EXPECT_TRUE(FrontEnd::RunFolderChooser(nullptr, m_root.File("games"), chosen));
    EXPECT_TRUE(accept.answered);
    EXPECT_TRUE(accept.sawStart) << "the chooser starts in the sheet's folder";
    EXPECT_EQ(chosen, resolved) << "a link is followed to its folder";

    // With no folder to set, AnswerChooser goes on to cancel in the same tick in which it sees the
    // start folder.
    ChooserScript cancel{m_root.File("games"), ""};
    g_timeout_add(20, AnswerChooser, &cancel);
    // A marker that a cancel has to leave alone, whereas the accepted choice above had to
    // overwrite it.
    chosen = "unchanged";
    EXPECT_FALSE(FrontEnd::RunFolderChooser(nullptr, m_root.File("games"), chosen));
    EXPECT_TRUE(cancel.answered);
    EXPECT_EQ(chosen, "unchanged");
}

// Needs no fixture, since resolving a folder uses no display. A path that cannot be resolved comes
// back as it was given, not empty.
TEST(PathSheetCanonical, LinksResolveAndMissingFoldersStay)
{
    TempFolder root;
    mkdir(root.File("real").c_str(), 0755);
    symlink(root.File("real").c_str(), root.File("link").c_str());
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(root.File("real").c_str(), resolved), nullptr);
    EXPECT_EQ(FrontEnd::CanonicalFolder(root.File("link")), resolved);
    EXPECT_EQ(FrontEnd::CanonicalFolder(root.File("missing")), root.File("missing"));
}

}  // namespace

namespace {

// The drawn path view: each line's icon area is 24 pixels below and 20 to
// the right of the one above, and the window keeps its top edge when a
// choice adds lines.
TEST_F(PathSheetTest, LinesAreDrawnStepByStepAndTheTopEdgeStays)
{
    // Moving from games to games/Zyr/Data adds two lines, so the window has to grow.
    mkdir(m_root.File("games/Zyr/Data").c_str(), 0755);
    auto sheet = NewSheet();
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    sheet->Show(ToBackslashPath(m_root.File("games")), "Zyr", "New", 0, 0, RecordAnswer);
    GtkWidget* area = sheet->View().Widget();
    VarnholtTest::DrawWatch watch(area);
    ASSERT_TRUE(VarnholtTest::WaitUntil([&] { return gtk_widget_get_mapped(area); }, "the path view is mapped"));
    // The starting position is read only after the display has settled; a window still being
    // placed would make the top edge seem to move later.
    VarnholtTest::SettleDisplay();
    const GdkRectangle before = VarnholtTest::RootRectangle(sheet->Window());

    m_chooserAnswer = m_root.File("games/Zyr/Data");
    // Counted before the click, so a redraw that happens during the click is not missed by the
    // wait.
    const std::uint64_t draws = watch.Count();
    sheet->ClickSelectFolder();
    ASSERT_TRUE(watch.WaitForDrawAfter(draws, "the path view redrawn"));
    const std::size_t lines = sheet->View().Items().size();
    // The first redraw can come before the window has its new size, and the screenshot below reads
    // real pixels, so both sizes must have arrived. At 24 pixels a line, eight lines need 192
    // pixels below the top of the area.
    ASSERT_TRUE(VarnholtTest::WaitUntil(
        [&] {
            // The X window itself, not only GTK's allocation, holds every line.
            GtkAllocation allocation;
            gtk_widget_get_allocation(area, &allocation);
            const int needed = allocation.y + static_cast<int>(lines) * FrontEnd::k_pathLineHeight;
            return allocation.height >= static_cast<int>(lines) * FrontEnd::k_pathLineHeight &&
                   gdk_window_get_height(gtk_widget_get_window(sheet->Window())) >= needed;
        },
        "the path view grown to its lines"));
    // The drawing that follows the growth, so that every line is on screen.
    const std::uint64_t grown = watch.Count();
    gtk_widget_queue_draw(area);
    ASSERT_TRUE(watch.WaitForDrawAfter(grown, "the grown path view drawn"));
    const GdkRectangle after = VarnholtTest::RootRectangle(sheet->Window());
    EXPECT_EQ(after.y, before.y) << "the top edge stays";
    EXPECT_GT(after.height, before.height);

    // Icon pixels differ from the view's background, taken at its top right.
    const VarnholtTest::Screenshot shot;
    ASSERT_TRUE(shot.IsValid());
    // Root coordinates, because the screenshot is addressed by screen position and not by widget
    // position.
    const GdkRectangle view = VarnholtTest::RootRectangle(area);
    const VarnholtTest::Rgb background = shot.At(view.x + view.width - 1, view.y);
    for (std::size_t line = 0; line < lines; ++line) {
        const int left = view.x + FrontEnd::k_pathIconX + FrontEnd::k_pathLineIndent * static_cast<int>(line);
        const int top = view.y + FrontEnd::k_pathLineTop + FrontEnd::k_pathLineHeight * static_cast<int>(line);
        // Counts the pixels in the icon square that are not background. One is enough, so the test
        // does not depend on how the icon looks.
        int differing = 0;
        for (int y = top; y < top + FrontEnd::k_pathIconSize; ++y)
            for (int x = left; x < left + FrontEnd::k_pathIconSize; ++x)
                differing += !(shot.At(x, y) == background);
        EXPECT_GT(differing, 0) << "icon of line " << line << " (" << sheet->View().Items()[line].name << ")";
    }
    gtk_button_clicked(GTK_BUTTON(sheet->CancelButton()));
}

}  // namespace
