// The message sheet through the desktop bridge's ShowErrorSheet, called from
// worker threads and from the main thread, on the test's own display: the
// list's text, tags and pictures, the buttons and keys, the blocking-dialog
// turns and the links.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/MessageSheet.h"
#include "FrontEnd/MessageList.h"
#include "Support/Display.h"
#include "Support/SkinFixture.h"
#include "SymbolTable.h"
#include "platform/Support/TempFolder.h"

namespace {

using FrontEnd::MessageSheet;
using VarnholtTest::WaitUntil;

// Hidden processing is off here, which is what lets ShowErrorSheet put up a real sheet. With no
// busy install thread, an open sheet is what stands in the way of quitting.
class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

// One ShowErrorSheet call on a worker thread, as the install thread makes it.
class Caller {
public:
    // The lambda copies the statuses and strings, so the pointers from c_str() stay valid for the
    // whole blocking call, whatever happens to the constructor's arguments. The bridge and the
    // dialog queue are held by reference and must outlive the caller.
    Caller(FrontEnd::DesktopBridge& bridge, FrontEnd::BlockingDialogQueue& dialogs,
           std::vector<InstallerStatus> statuses, std::string headline, std::string first, std::string second,
           std::int32_t defaultAnswer = 1)
        : m_dialogs(dialogs),
          m_thread([=, this, &bridge] {
              m_result = bridge.ShowErrorSheet(statuses, headline.c_str(), first.c_str(), second.c_str(),
                                               defaultAnswer);
              // Set after the result is stored, so whoever sees m_done also sees the final answer.
              m_done = true;
          })
    {
    }
    // A test that stopped on a failure leaves its sheet unanswered: closing
    // the dialogs lets the caller go.
    ~Caller()
    {
        // Result() has already joined the thread, so there is nothing left to release.
        if (!m_thread.joinable())
            return;
        // One CancelAll may come before the worker has queued its request, so it is repeated until
        // the call returns. The main loop is turned in between without blocking, because the
        // worker depends on work done on this thread.
        while (!m_done) {
            m_dialogs.CancelAll();
            g_main_context_iteration(nullptr, FALSE);
        }
        m_thread.join();
    }
    bool Done() const { return m_done; }
    // Waits with the main loop running before it joins: a plain join would block the very thread
    // that has to show and close the sheet. It can be called once per caller, since the thread is
    // no longer joinable afterwards.
    std::int32_t Result()
    {
        EXPECT_TRUE(WaitUntil([&] { return m_done.load(); }, "the caller's answer"));
        m_thread.join();
        return m_result;
    }

private:
    FrontEnd::BlockingDialogQueue& m_dialogs;
    std::atomic<std::int32_t> m_result{0};
    std::atomic<bool> m_done{false};
    // Declared last so that the result and the flag are initialized before the thread starts and
    // writes to them.
    std::thread m_thread;
};

// The text of a range of the buffer, pictures as U+FFFC.
std::string Slice(GtkTextBuffer* buffer, int from, int to)
{
    // An offset of -1 means the end of the buffer. The slice keeps a character for each picture,
    // where gtk_text_buffer_get_text would drop it, so positions in the result agree with buffer
    // offsets.
    GtkTextIter a, b;
    gtk_text_buffer_get_iter_at_offset(buffer, &a, from);
    gtk_text_buffer_get_iter_at_offset(buffer, &b, to);
    gchar* text = gtk_text_buffer_get_slice(buffer, &a, &b, TRUE);
    std::string result = text;
    g_free(text);
    return result;
}

// Which characters of the buffer carry the tag, as a string of '.' and 'x'.
std::string TagMap(GtkTextBuffer* buffer, const char* name)
{
    // A tag that is not in the table gives a map of dots instead of a crash, so a missing tag
    // shows up as an ordinary mismatch.
    GtkTextTag* tag = gtk_text_tag_table_lookup(gtk_text_buffer_get_tag_table(buffer), name);
    std::string map;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(buffer, &at);
    while (!gtk_text_iter_is_end(&at)) {
        map += tag != nullptr && gtk_text_iter_has_tag(&at, tag) ? 'x' : '.';
        gtk_text_iter_forward_char(&at);
    }
    return map;
}

// The link target at each character of the buffer, "" where there is none.
std::vector<std::string> LinkTargets(GtkTextBuffer* buffer)
{
    // Link tags are recognised by the target stored on the tag object, not by a tag name. The
    // result has one entry per character, so its size is the buffer's character count.
    std::vector<std::string> targets;
    GtkTextIter at;
    gtk_text_buffer_get_start_iter(buffer, &at);
    while (!gtk_text_iter_is_end(&at)) {
        std::string target;
        GSList* tags = gtk_text_iter_get_tags(&at);
        for (GSList* t = tags; t != nullptr; t = t->next) {
            if (auto* data = static_cast<const char*>(g_object_get_data(G_OBJECT(t->data), FrontEnd::k_linkTargetKey)))
                target = data;
        }
        // Frees the list cells; the tags themselves stay with the buffer's tag table.
        g_slist_free(tags);
        targets.push_back(target);
        gtk_text_iter_forward_char(&at);
    }
    return targets;
}

// The picture is borrowed from the buffer and must not be unreferenced. The result is null where
// the character is not a picture.
GdkPixbuf* PictureAt(GtkTextBuffer* buffer, int offset)
{
    GtkTextIter at;
    gtk_text_buffer_get_iter_at_offset(buffer, &at, offset);
    return gtk_text_iter_get_pixbuf(&at);
}

const std::string k_picture = "\xEF\xBF\xBC";  // U+FFFC, a picture's character

class MessageSheetTest : public VarnholtTest::SkinFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        // The skin and the symbols are in place before the windows are built and before a sheet
        // asks for them. The product name carries quotes and a non-ASCII letter to show that it
        // reaches the window title unchanged.
        OpenGeneratedSkin();
        InstallerLocalization.Clear();
        InstallerLocalization.DefineSymbol("OK", "&OK");
        InstallerLocalization.DefineSymbol("Cancel", "&Cancel");
        InstallerLocalization.DefineSymbol("RepairButton", "&Repair");
        InstallerProductData.Clear();
        InstallerProductData.DefineSymbol("DisplayProductName", "Zyrhold \"Deluxe\" \xC3\x9C");
        m_controller.BuildWindows("Demo");
        m_bridge.SetDialogQueue(&m_dialogs);
    }
    void TearDown() override
    {
        // Open dialogs go first, while the symbol tables are still filled; the base class cleans
        // up last.
        m_dialogs.CancelAll();
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        SkinFixture::TearDown();
    }

    // Null covers three situations: no dialog is up, the current one is of another kind, or its
    // window has not been created yet.
    MessageSheet* Shown()
    {
        auto* sheet = dynamic_cast<MessageSheet*>(m_dialogs.Current());
        return sheet != nullptr && sheet->Window() != nullptr ? sheet : nullptr;
    }

    // Waits until a sheet is mapped and has the keyboard focus.
    MessageSheet& WaitForSheet()
    {
        // Being mapped is not enough: simulated keys go to the window with the focus, so a key
        // sent too early would miss the sheet.
        EXPECT_TRUE(WaitUntil(
            [&] {
                return Shown() != nullptr && gtk_widget_get_mapped(Shown()->Window()) &&
                       gtk_window_is_active(GTK_WINDOW(Shown()->Window()));
            },
            "the message sheet"));
        VarnholtTest::SettleDisplay();
        return *Shown();
    }

    GtkTextBuffer* Buffer(MessageSheet& sheet) { return gtk_text_view_get_buffer(GTK_TEXT_VIEW(sheet.List())); }

    // Moves the real pointer to the widget's centre and presses there. Unlike gtk_button_clicked,
    // this fails if the button is hidden, covered or placed elsewhere.
    void Click(GtkWidget* widget)
    {
        const GdkRectangle r = VarnholtTest::RootRectangle(widget);
        VarnholtTest::MovePointer(r.x + r.width / 2, r.y + r.height / 2);
        VarnholtTest::PressPointerButton();
        VarnholtTest::ReleasePointerButton();
    }

    // The queue comes first because the source, the bridge and the dialog queue are all built on
    // it; members are destroyed in reverse order, so it also goes last.
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_idle;
    FrontEnd::DesktopController m_controller{m_idle};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
    FrontEnd::BlockingDialogQueue m_dialogs{m_queue};
};

TEST_F(MessageSheetTest, TheListShowsIconTextAndGapForEveryNonEmptyStatus)
{
    // The second status is empty and leaves neither icon nor gap. The buffer then holds 7 + 9 + 8
    // = 24 characters, with icons at 0, 7 and 16.
    Caller caller(m_bridge, m_dialogs,
                  {InstallerStatus(1, "one"), InstallerStatus(2, ""), InstallerStatus(2, "two \xC3\xA9"),
                   InstallerStatus(3, "three")},
                  "Something to read", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    VarnholtTest::Screenshot screenshot("list");
    EXPECT_TRUE(screenshot.IsValid());

    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(sheet.Window())), std::string("Zyrhold \"Deluxe\" \xC3\x9C"));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(sheet.Headline())), std::string("Something to read"));
    GtkTextBuffer* buffer = Buffer(sheet);
    // [M] one\n\n[W] two é\n\n[E] three\n  (no empty line at the end)
    EXPECT_EQ(Slice(buffer, 0, -1), k_picture + " one\n\n" + k_picture + " two \xC3\xA9\n\n" + k_picture + " three\n");
    // Each line of the map is one entry. The first two characters are the icon and the blank,
    // which stay outside the "text" tag, as do the line breaks.
    EXPECT_EQ(TagMap(buffer, "text"), "..xxx.."
                                      "..xxxxx.."
                                      "..xxxxx.");
    // The tag sits on the second line break of a gap, at offsets 6 and 15. The last entry has no
    // such break.
    EXPECT_EQ(TagMap(buffer, "gap"), "......x"
                                     "........x"
                                     "........");
    EXPECT_EQ(TagMap(buffer, "grey"), std::string(24, 'x'));
    // The pictures of the bundle, in the order of the levels.
    ASSERT_NE(FrontEnd::MessageIcon(1), nullptr);
    ASSERT_NE(FrontEnd::MessageIcon(2), nullptr);
    ASSERT_NE(FrontEnd::MessageIcon(3), nullptr);
    // Pointers are compared, so the buffer has to hold the very picture that MessageIcon returns.
    // The null checks above matter here: with missing pictures both sides would be null and still
    // equal.
    EXPECT_EQ(PictureAt(buffer, 0), FrontEnd::MessageIcon(1));
    EXPECT_EQ(PictureAt(buffer, 7), FrontEnd::MessageIcon(2));
    EXPECT_EQ(PictureAt(buffer, 16), FrontEnd::MessageIcon(3));
    EXPECT_FALSE(gtk_text_view_get_editable(GTK_TEXT_VIEW(sheet.List())));
    EXPECT_FALSE(gtk_text_view_get_cursor_visible(GTK_TEXT_VIEW(sheet.List())));
    EXPECT_EQ(gtk_adjustment_get_value(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(sheet.ScrolledList()))),
              0.0);

    gtk_button_clicked(GTK_BUTTON(sheet.FirstButton()));
    EXPECT_EQ(caller.Result(), 1);
    // The sheet is already out of the controller's count when the caller has its answer.
    EXPECT_EQ(m_controller.SheetCount(), 0);
}

TEST_F(MessageSheetTest, TheIconFollowsTheLevel)
{
    const struct {
        std::int32_t level;
        std::int32_t sameAs;  // the level whose icon is expected
    } cases[] = {{4, 1}, {0, 1}, {-1, 1}, {5, 3}};
    std::vector<InstallerStatus> statuses;
    for (const auto& c : cases)
        statuses.emplace_back(c.level, "x");
    Caller caller(m_bridge, m_dialogs, statuses, "Levels", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    // An entry with the text "x" takes 5 characters: icon, blank, x and two line breaks. The icons
    // are therefore at 0, 5, 10 and 15.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(PictureAt(Buffer(sheet), int(i) * 5), FrontEnd::MessageIcon(cases[i].sameAs)) << cases[i].level;
    // With a single button, closing the window gives the same answer as that button.
    gtk_window_close(GTK_WINDOW(sheet.Window()));
    EXPECT_EQ(caller.Result(), 1);
}

TEST_F(MessageSheetTest, ALongListScrollsAndStartsAtTheTop)
{
    std::vector<InstallerStatus> statuses;
    // Eighty lines are meant to exceed the view several times over. A list that fits could not
    // scroll, and its position would be 0 whatever the sheet did.
    for (int i = 0; i < 80; ++i)
        statuses.emplace_back(2, "warning number " + std::to_string(i));
    Caller caller(m_bridge, m_dialogs, statuses, "Many", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(sheet.ScrolledList()));
    // The list is laid out in the background; wait until it is all there.
    EXPECT_TRUE(WaitUntil(
        [&] { return gtk_adjustment_get_upper(scroll) > 4 * gtk_adjustment_get_page_size(scroll); },
        "the list longer than its view"));
    EXPECT_EQ(gtk_adjustment_get_value(scroll), 0.0);
    gtk_button_clicked(GTK_BUTTON(sheet.FirstButton()));
    EXPECT_EQ(caller.Result(), 1);
}

TEST_F(MessageSheetTest, OnlyEmptyTextsShowTheHeadlineAndAnEmptyList)
{
    Caller caller(m_bridge, m_dialogs, {InstallerStatus(3, ""), InstallerStatus(1, "")}, "Nothing below", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(sheet.Headline())), std::string("Nothing below"));
    // Not even a final line break is written when no entry is left, yet the sheet still comes up
    // for its headline.
    EXPECT_EQ(gtk_text_buffer_get_char_count(Buffer(sheet)), 0);
    gtk_button_clicked(GTK_BUTTON(sheet.FirstButton()));
    EXPECT_EQ(caller.Result(), 1);
}

TEST_F(MessageSheetTest, TextsAreShownAsWrittenNeverAsMarkup)
{
    Caller caller(m_bridge, m_dialogs, {InstallerStatus(2, "<b>bold</b> &amp; \xFF")}, "<i>head</i>", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    // Had the label parsed its text as markup, the tags would be missing here and "head" alone
    // would come back.
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(sheet.Headline())), std::string("<i>head</i>"));
    // The slice starts at 2 to skip the icon and the blank. The lone byte \xFF is not valid UTF-8
    // and appears as U+FFFD.
    EXPECT_EQ(Slice(Buffer(sheet), 2, -1), "<b>bold</b> &amp; \xEF\xBF\xBD\n");
    gtk_button_clicked(GTK_BUTTON(sheet.FirstButton()));
    EXPECT_EQ(caller.Result(), 1);
}

TEST_F(MessageSheetTest, OneButtonHidesTheSecondAndEscapeDoesNothing)
{
    // The default answer is 2 on purpose: the click at the end must still give 1, so the answer
    // comes from the button and not from the default.
    Caller caller(m_bridge, m_dialogs, {InstallerStatus(3, "failed")}, "Install failed", "&OK", "", 2);
    MessageSheet& sheet = WaitForSheet();
    EXPECT_FALSE(gtk_widget_get_mapped(sheet.SecondButton()));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(sheet.FirstButton())), std::string("OK"));
    VarnholtTest::TapKey(GDK_KEY_Escape);
    // Lets the key press reach the sheet first. Without it the next check would pass just because
    // nothing had been handled yet.
    VarnholtTest::SettleDisplay();
    // The key has been handled: the sheet is still up, nobody answered.
    EXPECT_FALSE(caller.Done());
    EXPECT_EQ(Shown(), &sheet);
    Click(sheet.FirstButton());
    EXPECT_EQ(caller.Result(), 1);
}

TEST_F(MessageSheetTest, TwoButtonsAnswerByTheirNumberAndEscapeIsTheSecond)
{
    // Escape and the close box differ: Escape stands for the second button, while closing the
    // window answers 1, which is also the default passed here.
    const struct {
        const char* how;
        std::int32_t answer;
    } cases[] = {{"escape", 2}, {"click 1", 1}, {"click 2", 2}, {"close box", 1}};
    for (const auto& c : cases) {
        // Created inside the loop so that a row's thread has ended before the next row puts up its
        // own sheet.
        Caller caller(m_bridge, m_dialogs, {InstallerStatus(2, "conflicts")}, "Go on?", "&Install", "Cancel (&C)");
        MessageSheet& sheet = WaitForSheet();
        EXPECT_TRUE(gtk_widget_get_mapped(sheet.SecondButton()));
        // The accelerators are gone from both titles.
        EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(sheet.FirstButton())), std::string("Install"));
        // An accelerator in parentheses is removed as a whole, and the blank before it stays:
        // "Cancel (&C)" becomes "Cancel ".
        EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(sheet.SecondButton())), std::string("Cancel "));
        const std::string how = c.how;
        if (how == "escape")
            VarnholtTest::TapKey(GDK_KEY_Escape);
        else if (how == "click 1")
            Click(sheet.FirstButton());
        else if (how == "click 2")
            Click(sheet.SecondButton());
        else
            gtk_window_close(GTK_WINDOW(sheet.Window()));
        EXPECT_EQ(caller.Result(), c.answer) << c.how;
        // The answered dialog has left the queue, so the next row's sheet does not have to wait
        // behind it.
        EXPECT_EQ(m_dialogs.Count(), 0u);
    }
}

TEST_F(MessageSheetTest, AClosingProgramAnswersWithTheCallersDefault)
{
    // The last row asks for default 2 without having a second button, and the answer becomes 1:
    // the default counts only if its button exists.
    const struct {
        const char* second;
        std::int32_t defaultAnswer;
        std::int32_t answer;
    } cases[] = {{"&Cancel", 2, 2}, {"&Cancel", 1, 1}, {"", 2, 1}};
    for (const auto& c : cases) {
        // Each row has a queue and a bridge of its own, so cancelling does not touch the
        // fixture's. Both are declared before the caller, whose thread uses them, and so are
        // destroyed after it.
        FrontEnd::BlockingDialogQueue dialogs{m_queue};
        FrontEnd::DesktopBridge bridge{m_queue, m_controller};
        bridge.SetDialogQueue(&dialogs);
        Caller caller(bridge, dialogs, {InstallerStatus(3, "failed")}, "Closing", "&OK", c.second, c.defaultAnswer);
        // It is enough that the dialog is current; the row does not need the window mapped or
        // focused, because no input is sent to it.
        ASSERT_TRUE(WaitUntil([&] { return dialogs.Current() != nullptr; }, "the sheet"));
        dialogs.CancelAll();
        EXPECT_EQ(caller.Result(), c.answer) << c.second << " " << c.defaultAnswer;
        EXPECT_EQ(m_controller.SheetCount(), 0);
    }
}

TEST_F(MessageSheetTest, WhileUpQuittingIsRefusedAndPostedWorkRuns)
{
    Caller caller(m_bridge, m_dialogs, {InstallerStatus(2, "careful")}, "Warning", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    EXPECT_EQ(m_controller.SheetCount(), 1);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(sheet.Window())));
    // The counter runs on through the whole process, so the refusal is measured against its value
    // just before.
    const unsigned beeps = FrontEnd::BeepCount();
    EXPECT_FALSE(m_controller.RequestQuit());
    EXPECT_EQ(FrontEnd::BeepCount(), beeps + 1);

    // Progress from another thread goes on behind the sheet.
    std::atomic<bool> ran{false};
    std::atomic<bool> posted{false};
    std::thread worker([&] {
        // The flag is passed through the untyped argument because the callback captures nothing.
        // It lives on this stack frame, which stays until the worker has been joined.
        m_bridge.RunOnMainThread([](void* flag) { *static_cast<std::atomic<bool>*>(flag) = true; }, &ran, true);
        posted = true;
    });
    // Joining at once would deadlock: the posted function needs the main thread, and the main
    // thread would be waiting for the worker.
    EXPECT_TRUE(WaitUntil([&] { return posted.load(); }, "the posted function"));
    worker.join();
    EXPECT_TRUE(ran);
    // The posted work ran without closing or answering the sheet.
    EXPECT_FALSE(caller.Done());

    gtk_button_clicked(GTK_BUTTON(sheet.FirstButton()));
    EXPECT_EQ(caller.Result(), 1);
    // Refusing to quit lasts only as long as the sheet is up.
    EXPECT_TRUE(m_controller.IsQuitAllowed());
}

// Answers each sheet as it comes up, by its headline, and notes the order
// and how many message sheets were up at once.
struct Answerer {
    MessageSheetTest* test = nullptr;
    FrontEnd::BlockingDialogQueue* dialogs = nullptr;
    std::map<std::string, std::int32_t> answers;
    std::vector<std::string> order;
    std::size_t mostAtOnce = 0;

    // Runs from a timer on the main thread, and therefore also inside the nested loop of a
    // blocking ShowErrorSheet call. A tick answers at most one sheet.
    static gboolean Tick(gpointer self)
    {
        Answerer& a = *static_cast<Answerer*>(self);
        auto* sheet = dynamic_cast<MessageSheet*>(a.dialogs->Current());
        // Between two sheets there may be none, or one whose window is not mapped yet; the next
        // tick tries again.
        if (sheet == nullptr || sheet->Window() == nullptr || !gtk_widget_get_mapped(sheet->Window()))
            return G_SOURCE_CONTINUE;
        // Counts the visible modal toplevels. Two requests shown together would make this 2, even
        // though the queue names a single current dialog.
        std::size_t up = 0;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) {
            if (gtk_widget_get_visible(GTK_WIDGET(w->data)) && gtk_window_get_modal(GTK_WINDOW(w->data)))
                ++up;
        }
        g_list_free(windows);
        a.mostAtOnce = std::max(a.mostAtOnce, up);
        // Copied before the click, because the label owns this text and the click may take the
        // sheet down.
        const std::string headline = gtk_label_get_text(GTK_LABEL(sheet->Headline()));
        a.order.push_back(headline);
        gtk_button_clicked(GTK_BUTTON(a.answers[headline] == 2 ? sheet->SecondButton() : sheet->FirstButton()));
        // The timer removes itself once there are as many answered sheets as expected answers.
        return a.order.size() < a.answers.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
};

TEST_F(MessageSheetTest, RequestsAtOnceShowOneAfterTheOtherEachWithItsOwnAnswer)
{
    Caller install(m_bridge, m_dialogs, {InstallerStatus(2, "a")}, "install thread", "&OK", "&Cancel");
    // Waiting here and again below for a count of 2 fixes the order of the requests. Without it
    // the two threads could queue in either order.
    ASSERT_TRUE(WaitUntil([&] { return Shown() != nullptr; }, "the first sheet"));
    Caller worker(m_bridge, m_dialogs, {InstallerStatus(2, "b")}, "worker", "&OK", "&Cancel");
    ASSERT_TRUE(WaitUntil([&] { return m_dialogs.Count() == 2; }, "the second request waiting"));

    Answerer answerer;
    answerer.dialogs = &m_dialogs;
    answerer.answers = {{"install thread", 2}, {"worker", 1}, {"main thread", 2}};
    // Started before the main thread's own request, since that call does not return until its
    // sheet is answered, and nothing after it could do so.
    const guint source = g_timeout_add(20, &Answerer::Tick, &answerer);
    // The main thread's own request waits in a nested loop for its turn.
    const std::int32_t mine = m_bridge.ShowErrorSheet({InstallerStatus(1, "c")}, "main thread", "&OK", "&Cancel", 1);
    // After the last answer the timer has already removed itself, and removing it again would make
    // GLib complain. It is removed here only if it is still running, because it points to a local
    // object.
    if (answerer.order.size() < answerer.answers.size())
        g_source_remove(source);

    EXPECT_EQ(mine, 2);
    EXPECT_EQ(install.Result(), 2);
    EXPECT_EQ(worker.Result(), 1);
    // The turns follow the order of the requests. The main thread gets no precedence although it
    // is the one that shows the sheets.
    EXPECT_EQ(answerer.order, (std::vector<std::string>{"install thread", "worker", "main thread"}));
    EXPECT_EQ(answerer.mostAtOnce, 1u);
}

TEST_F(MessageSheetTest, AClickOnALinkOpensItOnlyThroughTheAllowedSchemes)
{
    VarnholtTest::TempFolder folder;
    const std::string output = folder / "opened.txt";
    // Stands in for the desktop's opener: it appends its first argument to the output file as one
    // line, so no browser starts and the test can read what was opened.
    VarnholtTest::WriteFile(folder / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$VARNHOLT_URL_OUTPUT\"\n");
    ASSERT_EQ(::chmod((folder / "xdg-open").c_str(), 0755), 0);
    // Copied into a string, since the pointer from getenv may no longer be valid after setenv. It
    // is also used to restore the variable at the end.
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (folder.Path() + ":" + path).c_str(), 1);
    ::setenv("VARNHOLT_URL_OUTPUT", output.c_str(), 1);

    Caller caller(m_bridge, m_dialogs, {InstallerStatus(1, "see file:///etc/passwd first"), InstallerStatus(2, "then www.example.org.")},
                  "Links", "&OK", "");
    MessageSheet& sheet = WaitForSheet();
    // Both addresses are shown as links, each over its whole word.
    const std::vector<std::string> targets = LinkTargets(Buffer(sheet));
    std::vector<std::string> expected(targets.size());
    // The offset of the second entry's icon: icon and blank, 28 characters of text, two line
    // breaks, so 32.
    const int second = 2 + int(std::string("see file:///etc/passwd first").size()) + 2;
    // The address starts after the icon, the blank and "see ", at 6, and is 18 characters long, so
    // it covers 6 to 23.
    for (int i = 6; i < 6 + 18; ++i)
        expected[i] = "file:///etc/passwd";
    for (int i = second + 7; i < second + 7 + 16; ++i)
        expected[i] = "http://www.example.org.";
    EXPECT_EQ(targets, expected);
    GtkTextView* view = GTK_TEXT_VIEW(sheet.List());
    GdkWindow* text = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
    // Clicks on the character at a buffer offset. Its rectangle is in buffer coordinates, which
    // change into the text window's and then, with that window's origin, into those of the screen.
    // The 2 pixels move the pointer off the left edge into the character.
    auto clickAt = [&](int offset) {
        GtkTextIter at;
        gtk_text_buffer_get_iter_at_offset(Buffer(sheet), &at, offset);
        GdkRectangle r;
        gtk_text_view_get_iter_location(view, &at, &r);
        int x = 0, y = 0;
        gtk_text_view_buffer_to_window_coords(view, GTK_TEXT_WINDOW_TEXT, r.x + 2, r.y + r.height / 2, &x, &y);
        int originX = 0, originY = 0;
        gdk_window_get_origin(text, &originX, &originY);
        VarnholtTest::MovePointer(originX + x, originY + y);
        VarnholtTest::PressPointerButton();
        VarnholtTest::ReleasePointerButton();
        VarnholtTest::SettleDisplay();
    };
    // "see " is 4 characters after the icon and the blank; the second text
    // starts after "file:///etc/passwd first\n\n".
    clickAt(2 + 4 + 3);
    // The click on the file address came first, so an opener started for it would have had a head
    // start on this one.
    clickAt(second + 2 + 5 + 3);
    // The opener is a separate process. Waiting for the line break, and not just for the file,
    // makes sure that a complete line is read.
    ASSERT_TRUE(WaitUntil([&] { return VarnholtTest::ReadFile(output).find('\n') != std::string::npos; },
                          "the link opened"));
    // The file link is shown as a link but opened nothing; the full stop
    // belongs to the web address.
    EXPECT_EQ(VarnholtTest::ReadFile(output), "http://www.example.org.\n");
    gtk_button_clicked(GTK_BUTTON(sheet.FirstButton()));
    EXPECT_EQ(caller.Result(), 1);
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(MessageSheetTest, ButtonImagesFollowTheTitle)
{
    // The whole title is compared, ampersand included: "&Cancel" has its own picture, while
    // "Cancel" gets btn_ok like a title that is not known at all.
    const struct {
        const char* title;
        const char* images;
    } cases[] = {{"&OK", "btn_ok"}, {"&Cancel", "btn_cancel"}, {"&Repair", "btn_repair"},
                 {"&Install", "btn_ok"}, {"Cancel", "btn_ok"}};
    for (const auto& c : cases)
        EXPECT_STREQ(FrontEnd::ButtonImageForTitle(c.title), c.images) << c.title;
}

}  // namespace
