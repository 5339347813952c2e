// The plain progress sheet driven through the desktop bridge from a worker
// thread, as the install thread drives it.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"
#include "FrontEnd/Desktop/Views/RolloverImageButton.h"
#include "FrontEnd/Desktop/Views/VHProgress.h"
#include "Shared/CommChannel/CommClient.h"
#include "Support/Display.h"
#include "Support/FakeOpener.h"
#include "Support/SkinFixture.h"
#include "SymbolTable.h"

namespace {

using VarnholtTest::WaitUntil;

class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

// Stands in for the engine and records what the sheet tells it. The vectors are shared between
// threads and need the mutex; the cancel count is atomic and can be read without it. The two plain
// fields at the end are changed by the test only while none of its workers is running.
class RecordingEngine : public FrontEnd::ProgressSheetEngine {
public:
    void Cancel() override { ++cancels; }
    void ReportProgress(std::int32_t value, std::int32_t maximum) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(value);
        maxima.push_back(maximum);
    }
    void ReportMessage(const char* text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The text is copied into a string, so the record outlives the caller's pointer.
        messages.push_back(text);
    }
    bool IsHiddenProcessing() override { return hidden; }
    CommClient* ChannelClient() override { return client; }

    std::mutex mutex;
    std::vector<std::int32_t> reports;
    std::vector<std::int32_t> maxima;
    std::vector<std::string> messages;
    std::atomic<int> cancels{0};
    bool hidden = false;
    CommClient* client = nullptr;
};

// The channel to the controlling process: it records the completion and
// holds its reply until the test lets it go.
class HoldingClient : public CommClient {
public:
    explicit HoldingClient(bool reply) : m_reply(reply) {}
    bool SendComplete() override
    {
        // The count goes up under the lock before the wait begins, so a test that sees Sent()
        // return 1 knows the completion has arrived. Waiting gives up the mutex, which lets Sent()
        // and Reply() in while the caller is held.
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_sent;
        // The condition is tested before sleeping and after each wakeup, so a reply given early is
        // not lost and a spurious wakeup does not end the wait.
        m_changed.wait(lock, [this] { return m_replied; });
        return m_reply;
    }
    int Sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }
    void Reply()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replied = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_sent = 0;
    // Once set it stays set, so a later completion on the same client would return at once. A test
    // that needs a new hold makes a new client.
    bool m_replied = false;
    bool m_reply;
};

// The sheets draw the project's generated skin, whose backgrounds are plain
// colours a screenshot can tell apart.
const VarnholtTest::Rgb k_plainBackground{60, 70, 90};
const VarnholtTest::Rgb k_notesBackground{70, 90, 70};

// The test body runs on the main thread and the bridge calls come from workers. A call that blocks
// until the main thread has served it would hang if made from the test body, so OnWorker keeps the
// main loop going meanwhile.
class ProgressSheetTest : public VarnholtTest::SkinFixture {
protected:
    void SetUp() override
    {
        // The sheet and its windows need a display and a skin, so both come first. The bridge is
        // given the sheet last, when it is fully built.
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        OpenGeneratedSkin();
        m_controller.BuildWindows("Demo");
        m_sheetHolder = std::make_unique<FrontEnd::ProgressSheet>(m_controller, m_engine);
        m_bridge.SetProgressSheet(m_sheetHolder.get());
    }
    void TearDown() override
    {
        // TearDown also runs after SetUp has stopped at a failed assertion, and then there may be
        // no sheet to hide.
        if (m_sheetHolder)
            Sheet().Hide();
        // The bridge holds a bare pointer, so it has to let go before the sheet is destroyed.
        m_bridge.SetProgressSheet(nullptr);
        m_sheetHolder.reset();
        SkinFixture::TearDown();
    }

    // Runs the call on a worker and serves the main loop until it returns.
    void OnWorker(const std::function<void()>& call, const char* what)
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            call();
            done = true;
        });
        // This expects rather than asserts, so that the join below is reached even after a
        // timeout; destroying a thread that was not joined would end the whole program.
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }, what));
        worker.join();
    }

    // A message posted after other requests: once it is shown, everything
    // before it has been served.
    void Flush(const std::string& marker)
    {
        // The marker has to differ from the text already on the label. Otherwise the wait below
        // could succeed at once, before the earlier requests are served.
        OnWorker([&] { m_bridge.ProgressSheetSetMessage(marker.c_str(), "", 0); }, "the marker posted");
        EXPECT_TRUE(WaitUntil([&] { return gtk_label_get_text(GTK_LABEL(Sheet().Text())) == marker; },
                              "the marker shown"));
    }

    void Show(const std::string& page = std::string())
    {
        // An empty page name asks for the plain sheet, and a file name for the one with notes.
        OnWorker([&] { m_bridge.ProgressSheetShow(page.c_str()); }, "the sheet shown");
    }

    // Waits until the sheet is on screen with its background drawn, and
    // keeps a screenshot of it.
    bool WaitForBackground(const VarnholtTest::Rgb& colour, const char* label)
    {
        // The window is picked once, before the wait, so the sheet must already have been shown in
        // the kind the caller wants to look at.
        GtkWidget* window = Sheet().Window();
        return WaitUntil(
            [&] {
                // Until the window is mapped it has no place on the screen to sample.
                if (!gtk_widget_get_mapped(window))
                    return false;
                VarnholtTest::SettleDisplay();
                const GdkRectangle area = VarnholtTest::RootRectangle(window);
                VarnholtTest::Screenshot shot(label);
                // One pixel near the top left corner stands for the background. For a window at
                // 100, 50 it is the pixel at 106, 56.
                return shot.IsValid() && shot.At(area.x + 6, area.y + 6) == colour;
            },
            label);
    }

    // A notes page whose script shows its query string as its title.
    std::string WriteNotesPage(const std::string& folder)
    {
        EXPECT_TRUE(VarnholtTest::MakeFolders(folder));
        const std::string page = folder + "/notes.html";
        // The title gives back the query exactly as the page received it, escapes included, so a
        // test can check the encoding from outside. The two links differ in scheme, one for the
        // web and one for a local file.
        VarnholtTest::WriteFile(page,
                                "<html><head><script>document.title = location.search;</script></head><body>"
                                "<a id='web' href='https://example.com/patch-notes'>web</a>"
                                "<a id='file' href='file:///etc/hostname'>file</a></body></html>");
        return page;
    }

    bool WaitForNotesTitle(const std::string& title)
    {
        // There is no view until a notes page has been shown, so the pointer is tested before the
        // title is read.
        return WaitUntil([&] { return Sheet().NotesView() != nullptr && Sheet().NotesView()->Title() == title; },
                         title.c_str());
    }

    // Runs a script in the notes page and waits until it has run.
    void RunInNotes(const std::string& script)
    {
        bool done = false;
        // The result arrives through a callback and not from the call itself, so the flag is what
        // tells that the script has run.
        Sheet().NotesView()->RunScript(script, [&](const FrontEnd::WebScriptResult&) { done = true; });
        EXPECT_TRUE(WaitUntil([&] { return done; }, "the script run"));
    }

    FrontEnd::ProgressSheet& Sheet() { return *m_sheetHolder; }

    // Reads the value from the widget and not from the sheet's state, so a move that never reached
    // the screen is noticed.
    double BarValue() { return VHProgressDoubleValue(VH_PROGRESS(Sheet().Bar())); }

    // The order of these members matters. Members are built from top to bottom and destroyed in
    // reverse, so the queue and the engines exist before the source, the controller and the bridge
    // that refer to them, and outlive them too.
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_idle;
    RecordingEngine m_engine;
    FrontEnd::DesktopController m_controller{m_idle};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
    // Built once the display is there.
    std::unique_ptr<FrontEnd::ProgressSheet> m_sheetHolder;

};

TEST_F(ProgressSheetTest, ShowReturnsOnceThePlainSheetIsUpAndReset)
{
    Show();
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));
    // Visible holds as soon as Show has returned, but mapping may take further turns of the main
    // loop and is waited for.
    EXPECT_TRUE(WaitUntil([&] { return gtk_widget_get_mapped(Sheet().Window()) != 0; }, "the sheet mapped"));
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(Sheet().Window())), FrontEnd::ToGtkText(GetProductTitle()));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Sheet().Text())),
              FrontEnd::ToGtkText(InstallerLocalization.Substitute("{PreparingToInstall}")));
    EXPECT_EQ(BarValue(), 0.0);
    EXPECT_TRUE(RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())));
    EXPECT_EQ(m_controller.SheetCount(), 1);
    EXPECT_FALSE(Sheet().IsHtmlSheet());
    EXPECT_EQ(Sheet().NotesView(), nullptr);
    EXPECT_TRUE(WaitForBackground(k_plainBackground, "plain"));

    // Hidden and shown again: everything starts over.
    OnWorker([&] { m_bridge.ProgressSheetUpdateBar(0.5f, 0.0f, ""); }, "bar posted");
    // Makes sure the bar move has been served before the sheet is hidden, so the 0 read after the
    // second Show comes from a reset and not from a request still in the queue.
    Flush("marker");
    OnWorker([&] { m_bridge.ProgressSheetHide(); }, "the sheet hidden");
    EXPECT_FALSE(gtk_widget_get_visible(Sheet().Window()));
    EXPECT_EQ(m_controller.SheetCount(), 0);
    Show();
    EXPECT_EQ(BarValue(), 0.0);
    EXPECT_EQ(m_controller.SheetCount(), 1);
}

TEST_F(ProgressSheetTest, BarMovesOnlyForwardAndReportsEachMove)
{
    Show();
    OnWorker(
        [&] {
            // 0.1 is taken, 0.05 lies behind it, 0.2 is taken, and zero, the negative value and
            // NaN are refused. Two moves remain, hence two reports.
            for (float value : {0.1f, 0.05f, 0.2f, 0.0f, -1.0f, std::nanf("")})
                m_bridge.ProgressSheetUpdateBar(value, 0.7f, "ignored");
        },
        "bar values posted");
    Flush("after the bar");
    // The float 0.2 widened to double is not the double 0.2, and the difference is too large for
    // this comparison. The expected value has to be widened in the same way.
    EXPECT_DOUBLE_EQ(BarValue(), static_cast<double>(0.2f));
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    EXPECT_EQ(m_engine.reports, (std::vector<std::int32_t>{100000, 200000}));
    // Each report carries the same maximum of one million, which makes 200000 mean 20 percent.
    EXPECT_EQ(m_engine.maxima, (std::vector<std::int32_t>{1000000, 1000000}));
}

TEST_F(ProgressSheetTest, MessageShowsTheTextOnlyAndRepairsInvalidUtf8)
{
    Show();
    Flush("Copying files");
    {
        // The lock ends with this block. ReportMessage takes the same mutex, so holding it while
        // the next message is served could block the reporting thread.
        std::lock_guard<std::mutex> lock(m_engine.mutex);
        ASSERT_FALSE(m_engine.messages.empty());
        EXPECT_EQ(m_engine.messages.back(), "Copying files");
    }
    OnWorker([&] { m_bridge.ProgressSheetSetMessage("bad \xff name", "detail", 1); }, "posted");
    // The byte 0xFF never occurs in valid UTF-8. The expected text comes from the conversion
    // function itself, so its validity is checked separately below.
    const std::string repaired = FrontEnd::ToGtkText("bad \xff name");
    EXPECT_TRUE(WaitUntil([&] { return gtk_label_get_text(GTK_LABEL(Sheet().Text())) == repaired; },
                          "the repaired text"));
    EXPECT_TRUE(g_utf8_validate(repaired.c_str(), -1, nullptr));
    EXPECT_EQ(repaired.find("detail"), std::string::npos);
}

TEST_F(ProgressSheetTest, StopCancelsOnceAndIsInertOnceDisabled)
{
    Show();
    // The click goes to the button's place on the screen, so the sheet has to be drawn there
    // first.
    ASSERT_TRUE(WaitForBackground(k_plainBackground, "stop"));
    ASSERT_TRUE(VarnholtTest::ClickWidget(Sheet().Button()));
    EXPECT_TRUE(WaitUntil([&] { return m_engine.cancels.load() == 1; }, "the cancel"));
    // The press itself disables the button, without a call to disable Stop.
    EXPECT_FALSE(RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())));
    VarnholtTest::ClickWidget(Sheet().Button());
    // This emits the clicked signal directly, without the pointer. The count must stay at 1 even
    // when the signal arrives by this way.
    gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
    EXPECT_EQ(m_engine.cancels.load(), 1);

    Show();
    OnWorker([&] { m_bridge.ProgressSheetDisableStop(); }, "posted");
    EXPECT_TRUE(WaitUntil([&] { return !RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())); },
                          "the stop button disabled"));
    gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
    // Still the one cancel from the first half; the new show and the disabled button have added
    // none.
    EXPECT_EQ(m_engine.cancels.load(), 1);
}

TEST_F(ProgressSheetTest, WaitForOkBlocksUntilOkByClickOrReturn)
{
    for (bool byReturn : {false, true}) {
        SCOPED_TRACE(byReturn ? "Return" : "click");
        Show();
        std::atomic<bool> released{false};
        // A bare thread and not OnWorker, because the call returns only after OK is pressed and
        // the test has to press it in the meantime.
        std::thread worker([&] {
            m_bridge.ProgressSheetWaitForOK();
            released = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return Sheet().State().Button() == FrontEnd::ProgressButton::kOk; },
                              "the OK button"));
        // The OK button is up but nothing has been pressed, so the worker must still be inside its
        // call.
        EXPECT_FALSE(released.load());
        EXPECT_TRUE(RolloverImageButtonIsEnabled(ROLLOVER_IMAGE_BUTTON(Sheet().Button())));
        // The user's click, or Return typed into the sheet.
        if (byReturn) {
            // Typed keys go to the window that has the focus, so the sheet is brought forward and
            // must be active before Return is sent.
            gtk_window_present(GTK_WINDOW(Sheet().Window()));
            EXPECT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(Sheet().Window())) != 0; },
                                  "the sheet focused"));
            VarnholtTest::TapKey(GDK_KEY_Return);
        } else {
            EXPECT_TRUE(WaitForBackground(k_plainBackground, "ok"));
            EXPECT_TRUE(VarnholtTest::ClickWidget(Sheet().Button()));
        }
        EXPECT_TRUE(WaitUntil([&] { return released.load(); }, "the waiter released"));
        worker.join();
        // A second press has no one to release and cancels nothing.
        gtk_button_clicked(GTK_BUTTON(Sheet().Button()));
        // The same button widget serves as Stop and as OK. A press that confirms must not also be
        // taken for a cancel.
        EXPECT_EQ(m_engine.cancels.load(), 0);
    }
    // A new show takes the Return key away again.
    Show();
    // The function returns false when no accelerator of the window takes the key, which shows that
    // the shortcut is gone.
    EXPECT_FALSE(gtk_accel_groups_activate(G_OBJECT(Sheet().Window()), GDK_KEY_Return, GdkModifierType(0)));
}

TEST_F(ProgressSheetTest, CloseBoxTable)
{
    // Hidden processing: the close box only hides the sheet.
    Show();
    // Set only after Show, because a sheet shown during hidden processing leaves the screen by
    // itself and there would be nothing to close.
    m_engine.hidden = true;
    gtk_window_close(GTK_WINDOW(Sheet().Window()));
    EXPECT_TRUE(WaitUntil([&] { return !gtk_widget_get_visible(Sheet().Window()); }, "the sheet hidden"));
    // Put back before the next Show, or that sheet would be ordered out too.
    m_engine.hidden = false;
    Sheet().Hide();

    // Stop enabled: a cancel; the window stays up.
    Show();
    Sheet().CloseBox();
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));
    // Stop disabled: nothing.
    Sheet().CloseBox();
    // The first close worked like a press of Stop and disabled the button, so this second one
    // falls under the disabled case and the count stays at 1.
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));

    // Waiting for OK: closing confirms.
    Show();
    std::atomic<bool> released{false};
    std::thread worker([&] {
        m_bridge.ProgressSheetWaitForOK();
        released = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return Sheet().State().Button() == FrontEnd::ProgressButton::kOk; }, "OK"));
    Sheet().CloseBox();
    EXPECT_TRUE(WaitUntil([&] { return released.load(); }, "the waiter released"));
    worker.join();
    // The 1 is the cancel from the Stop case above; confirming by the close box has added none.
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_TRUE(gtk_widget_get_visible(Sheet().Window()));
}

TEST_F(ProgressSheetTest, RequestsWithoutASheetHaveNoEffectAndReleaseAWaiter)
{
    // The sheet object still exists, but the bridge no longer knows it, so the requests have
    // nowhere to go.
    m_bridge.SetProgressSheet(nullptr);
    OnWorker(
        [&] {
            m_bridge.ProgressSheetDisableStop();
            m_bridge.ProgressSheetUpdateBar(0.5f, 0.0f, "");
            // No button can ever release this wait. If the bridge did not answer it by itself, the
            // worker would never finish.
            m_bridge.ProgressSheetWaitForOK();
        },
        "the requests dropped");
    std::lock_guard<std::mutex> lock(m_engine.mutex);
    EXPECT_TRUE(m_engine.reports.empty());
}

TEST_F(ProgressSheetTest, NotesPageShowsTheHtmlSheetWithTheLocaleInItsQuery)
{
    // Each byte with a meaning in an address is escaped: the space becomes %20, & becomes %26, =
    // becomes %3D, # becomes %23 and ? becomes %3F. Letters and digits stay, so "pt BR&x=1#y?"
    // arrives as one value behind the first question mark.
    struct Case {
        const char* locale;
        const char* title;  // what the page reads from its query string
    };
    // The code is a query value: product data cannot add a path or a fragment.
    const Case cases[] = {{"de", "?de"}, {"pt BR&x=1#y?", "?pt%20BR%26x%3D1%23y%3F"}};
    // A space, '#' and '?' in the path stay part of the file's name.
    const std::string page = WriteNotesPage(m_folder / "notes #1 ?dir");
    FrontEnd::WebView* view = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        // The locale must be set before Show, which loads the page with it in the query.
        InstallerProductData.SetSymbol("ProductLocaleCode", c.locale);
        Show(page);
        ASSERT_TRUE(Sheet().IsHtmlSheet());
        EXPECT_EQ(Sheet().Window(), Sheet().SheetWindow(true));
        ASSERT_NE(Sheet().NotesView(), nullptr);
        // Made on the first show, then kept.
        if (view != nullptr) {
            EXPECT_EQ(Sheet().NotesView(), view);
        }
        view = Sheet().NotesView();
        // The two titles differ, so the second pass cannot be satisfied by the page left over from
        // the first. Only after this wait do the load result and the title belong to the same
        // page.
        ASSERT_TRUE(WaitForNotesTitle(c.title));
        EXPECT_TRUE(view->LastLoadSucceeded());
        EXPECT_EQ(gtk_label_get_text(GTK_LABEL(Sheet().Text())),
                  FrontEnd::ToGtkText(InstallerLocalization.Substitute("{PreparingToInstall}")));
        EXPECT_EQ(BarValue(), 0.0);
    }
    // The product data is global, so the changed locale is taken back before it can reach another
    // test.
    InstallerProductData.ResetToDefaults();
    EXPECT_TRUE(WaitForBackground(k_notesBackground, "notes"));
    // The page's own white background inside the box.
    EXPECT_TRUE(WaitUntil(
        [&] {
            VarnholtTest::SettleDisplay();
            const GdkRectangle area = VarnholtTest::RootRectangle(view->Widget());
            VarnholtTest::Screenshot shot("notes");
            // The sample lies in the middle, 10 pixels above the lower edge, well away from the
            // links at the top of the page.
            return shot.IsValid() && shot.At(area.x + area.width / 2, area.y + area.height - 10) ==
                                         VarnholtTest::Rgb{255, 255, 255};
        },
        "the notes page drawn"));
    GtkAllocation box, web;
    gtk_widget_get_allocation(Sheet().NotesBox(), &box);
    gtk_widget_get_allocation(view->Widget(), &web);
    // The view is two pixels smaller than its box in both directions but starts at the same
    // origin: a box of 400 by 300 holds a view of 398 by 298.
    EXPECT_EQ(web.width, box.width - 2);
    EXPECT_EQ(web.height, box.height - 2);
    EXPECT_EQ(web.x, box.x);
    EXPECT_EQ(web.y, box.y);

    // The plain sheet after it: its own window, background and no web view.
    Show();
    EXPECT_FALSE(Sheet().IsHtmlSheet());
    EXPECT_EQ(Sheet().Window(), Sheet().SheetWindow(false));
    EXPECT_FALSE(gtk_widget_get_visible(Sheet().SheetWindow(true)));
    // Both windows exist from now on, but only the one on screen counts as a sheet.
    EXPECT_EQ(m_controller.SheetCount(), 1);
    // The view stays in the notes window; showing the plain sheet must not move it.
    EXPECT_EQ(gtk_widget_get_ancestor(view->Widget(), GTK_TYPE_WINDOW), Sheet().SheetWindow(true));
    EXPECT_TRUE(WaitForBackground(k_plainBackground, "plain-after-notes"));
}

TEST_F(ProgressSheetTest, NotesLinksOpenInTheBrowserOnceThePageHasLoaded)
{
    // Catches what would otherwise start the user's browser, so it must be in place before a link
    // is clicked.
    VarnholtTest::FakeOpener opener;
    ASSERT_TRUE(opener.IsValid());
    InstallerProductData.SetSymbol("ProductLocaleCode", "en");
    Show(WriteNotesPage(m_folder / "notes"));
    InstallerProductData.ResetToDefaults();
    ASSERT_TRUE(WaitForNotesTitle("?en"));
    FrontEnd::WebView* view = Sheet().NotesView();
    // The page itself has to load inside the view. Links go outside only after the policy has
    // changed, so a click before that would test the wrong state.
    ASSERT_TRUE(WaitUntil([&] { return view->Policy() == FrontEnd::WebViewPolicy::kOpenExternally; },
                          "links handed to the browser"));
    // The file link reaches no one; the web link after it does.
    RunInNotes("document.getElementById('file').click(); 0");
    // The file link is clicked first on purpose. Had it been passed on, it would be in the
    // opener's list next to the web address, and the exact comparison below would fail. The
    // trailing 0 gives the script a plain number as its result.
    RunInNotes("document.getElementById('web').click(); 0");
    ASSERT_TRUE(opener.WaitForOpened(1, "the link opened"));
    EXPECT_EQ(opener.Opened(), (std::vector<std::string>{"https://example.com/patch-notes"}));
    // An unchanged title and address show that the clicks did not navigate the view itself.
    EXPECT_EQ(view->Title(), "?en");
    EXPECT_NE(view->Address().find("/notes/notes.html?en"), std::string::npos) << view->Address();
}

TEST_F(ProgressSheetTest, AMissingNotesPageLeavesTheViewEmptyAndTheSheetWorking)
{
    Show(m_folder / "missing.html");
    ASSERT_NE(Sheet().NotesView(), nullptr);
    FrontEnd::WebView* view = Sheet().NotesView();
    // A failed load counts as finished too, so this wait ends for a missing file, and the result
    // read next is that of a completed load.
    ASSERT_TRUE(WaitUntil([&] { return view->FinishedLoads() > 0; }, "the load ended"));
    EXPECT_FALSE(view->LastLoadSucceeded());
    OnWorker([&] { m_bridge.ProgressSheetUpdateBar(0.5f, 0.0f, ""); }, "bar posted");
    Flush("still working");
    // 0.5 is exact in both float and double, so no widening is needed here.
    EXPECT_DOUBLE_EQ(BarValue(), 0.5);
}

// In hidden processing the controlling process stands for the user: the
// sheet is ordered out at once, and waiting for OK sends the completion and
// goes on after the reply, whatever it is, with the main thread free
// meanwhile.
TEST_F(ProgressSheetTest, HiddenProcessingWaitsForTheControllingProcessNotAClick)
{
    // Both answers have to release the waiter, so a refusal must not leave the install thread
    // blocked.
    for (bool reply : {true, false}) {
        SCOPED_TRACE(reply);
        HoldingClient client(reply);
        // Mode and client are set before Show, since the sheet leaves the screen as part of being
        // shown.
        m_engine.hidden = true;
        m_engine.client = &client;
        Show();
        EXPECT_TRUE(WaitUntil([&] { return !gtk_widget_get_visible(Sheet().Window()); }, "the sheet ordered out"));

        std::atomic<bool> released{false};
        std::thread worker([&] {
            m_bridge.ProgressSheetWaitForOK();
            released = true;
        });
        // The client counts before it blocks, so at this point the worker's request has come
        // through and the reply is being held.
        EXPECT_TRUE(WaitUntil([&] { return client.Sent() == 1; }, "the completion sent"));
        // The main thread still serves posted functions while the reply is held.
        bool ran = false;
        // Were the main thread the one stuck in SendComplete, this function would never run and
        // the flag would stay false.
        m_queue.Post([](void* flag) { *static_cast<bool*>(flag) = true; }, &ran, false);
        EXPECT_TRUE(WaitUntil([&] { return ran; }, "a posted function run"));
        EXPECT_FALSE(released.load());
        client.Reply();
        EXPECT_TRUE(WaitUntil([&] { return released.load(); }, "the waiter released"));
        // The worker must be finished before this pass ends, because it uses the local flag and
        // the client, which are destroyed with the pass.
        worker.join();
        EXPECT_EQ(client.Sent(), 1);
        EXPECT_EQ(m_engine.cancels.load(), 0);
        Sheet().Hide();
        // The client is a local of this pass, so the engine must not keep its pointer.
        m_engine.client = nullptr;
        m_engine.hidden = false;
    }
}

}  // namespace
