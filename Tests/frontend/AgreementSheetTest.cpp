// The agreement sheet shown through the desktop bridge, as the engine's
// agreement step shows it on the main thread, with real licence pages in
// WebKit; and the web sheet.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/AgreementSheet.h"
#include "FrontEnd/Desktop/Sheets/WebSheet.h"
#include "FrontEnd/Desktop/Views/WebView.h"
#include "FrontEnd/SheetTexts.h"
#include "InstallerStatus.h"
#include "StringUtilities.h"
#include "Support/Display.h"
#include "Support/FakeOpener.h"
#include "SymbolTable.h"
#include "platform/Support/TempFolder.h"

namespace {

using VarnholtTest::WaitUntil;

// Longer than the view, with a link at its end.
const char* k_longLicence =
    "<html><head><title>long</title></head><body>"
    "<p style='height:4000px'>The licence.</p>"
    "<p>End of the licence: <a id='link' href='https://example.com/licence-terms'>terms</a></p></body></html>";
// Fits in the view, so its distance to the end is zero without any scrolling. The title differs
// from the long page's, which lets a test tell which of the two is loaded.
const char* k_shortLicence = "<html><head><title>short</title></head><body><p>Short.</p></body></html>";

// Reports no install thread and no hidden work, so neither can be the reason when a quit is
// refused.
class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

// What the engine's callback saw when it ran: it is a plain function, so
// the record is global.
struct Answer {
    // The defaults are the opposite of what the tests expect after an answer: no button, an
    // impossible sheet count and a visible window.
    std::int32_t button = 0;
    int sheetsShown = -1;
    bool windowVisible = true;
};
std::vector<Answer> g_answers;
// Both pointers are borrowed from the fixture that is running. RecordAnswer uses them without a
// null check, so it may run only between SetUp and TearDown.
FrontEnd::DesktopController* g_controller = nullptr;
GtkWidget* g_sheetWindow = nullptr;

void RecordAnswer(std::int32_t button)
{
    // The sheet count and the visibility are read during the callback itself. Read later by the
    // test, they could not show whether the sheet ended before or after the engine was told.
    g_answers.push_back(Answer{button, g_controller->SheetCount(), gtk_widget_get_visible(g_sheetWindow) != 0});
}

// Takes the expected text from the localization table, so the tests do not depend on the wording
// behind a reference.
std::string Localized(const char* reference) { return FrontEnd::ToGtkText(InstallerLocalization.Substitute(reference)); }

class AgreementSheetTest : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on to use
        // GTK without a display.
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        ASSERT_TRUE(m_opener.IsValid());
        // A button is drawn in its new state at once, not faded into it,
        // so the screenshots show what the test saw.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
        m_controller.BuildWindows("Demo");
        // The record is global and outlives each fixture. Without this, answers from an earlier
        // test would spoil the checks for an empty list or exactly one answer.
        g_answers.clear();
        g_controller = &m_controller;
        g_sheetWindow = Sheet().Window();
        VarnholtTest::WriteFile(m_folder / "long.html", k_longLicence);
        VarnholtTest::WriteFile(m_folder / "short.html", k_shortLicence);
    }
    void TearDown() override { g_controller = nullptr; }

    FrontEnd::AgreementSheet& Sheet() { return m_bridge.Agreement(); }

    // As the engine does: an internal path, titles with accelerators.
    void Show(const std::string& name, bool gate)
    {
        // The temporary path string lives until this call returns. The call does not wait for the
        // user: RecordAnswer runs later, when a button is pressed, so a test can look at the open
        // sheet in between.
        m_bridge.ShowRtfSheet(ToBackslashPath(m_folder / name).c_str(), "Licence", "I &Agree", "Disagree (&D)",
                              &RecordAnswer, gate);
        ASSERT_TRUE(WaitUntil([&] { return gtk_widget_get_mapped(Sheet().Window()) != 0; }, "the sheet mapped"));
    }

    // A failed load counts as finished too, so a test that cares about the result must also ask
    // LastLoadSucceeded. The count is only compared with zero; the test that shows a second
    // licence waits for its title instead.
    bool WaitForLoad() { return WaitUntil([&] { return Sheet().View().FinishedLoads() > 0; }, "the licence loaded"); }

    std::string Text() { return gtk_label_get_text(GTK_LABEL(Sheet().TextField())); }
    bool FirstEnabled() { return gtk_widget_get_sensitive(Sheet().FirstButton()) != 0; }

    // Sends a real pointer press to the middle of the button: with x 100 and width 80 the pointer
    // goes to 140. The press arrives through the main loop, so callers must wait for its effect,
    // unlike after ClickFirst or ClickSecond.
    void Click(GtkWidget* button)
    {
        const GdkRectangle area = VarnholtTest::RootRectangle(button);
        VarnholtTest::MovePointer(area.x + area.width / 2, area.y + area.height / 2);
        VarnholtTest::PressPointerButton();
        VarnholtTest::ReleasePointerButton();
    }

    void ScrollToBottom()
    {
        // scrollTo gives undefined, so the closing 0 makes the script's value a plain number. The
        // result is ignored, and callers wait for what the scrolling changes instead.
        Sheet().View().RunScript("window.scrollTo(0, document.scrollingElement.scrollHeight); 0",
                                 [](const FrontEnd::WebScriptResult&) {});
    }

    // Members are destroyed in reverse order, so the bridge goes before the controller and queue
    // it refers to, and the controller before its engine. Keep this order when adding members.
    VarnholtTest::TempFolder m_folder;
    VarnholtTest::FakeOpener m_opener;
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_idle;
    FrontEnd::DesktopController m_controller{m_idle};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
};

TEST_F(AgreementSheetTest, GateOnAgreeWaitsUntilTheUserHasScrolledToTheEnd)
{
    Show("long.html", true);
    EXPECT_FALSE(FirstEnabled());
    EXPECT_TRUE(gtk_widget_get_sensitive(Sheet().SecondButton()));
    EXPECT_EQ(Text(), Localized("{ScrollToEnd}"));
    EXPECT_TRUE(Sheet().IsTimerRunning());
    // Accelerators written the Windows way are gone.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Sheet().FirstButton())), "I Agree");
    // From "Disagree (&D)" the whole bracket is removed but the blank before it stays. In "I
    // &Agree" only the ampersand goes, because the letter belongs to the word.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(Sheet().SecondButton())), "Disagree ");

    // Loaded and looked at, the top of the licence keeps the gate closed.
    ASSERT_TRUE(WaitForLoad());
    EXPECT_TRUE(Sheet().View().LastLoadSucceeded());
    // Two readings prove that the gate is closed because the page was measured, not because nobody
    // has asked yet.
    ASSERT_TRUE(WaitUntil([&] { return Sheet().Readings() >= 2; }, "the gate to read the page"));
    EXPECT_FALSE(FirstEnabled());
    EXPECT_EQ(Text(), Localized("{ScrollToEnd}"));
    { VarnholtTest::Screenshot shot("gate-closed"); }

    VarnholtTest::DrawWatch pageDrawn(Sheet().View().Widget());
    VarnholtTest::DrawWatch drawn(Sheet().FirstButton());
    // The counts are taken before the scroll, because a draw it causes may come before the wait
    // begins. If pageDraws is 7, the page is waited for past 8, one draw more than the wait for
    // the button asks.
    const std::uint64_t pageDraws = pageDrawn.Count();
    const std::uint64_t draws = drawn.Count();
    ScrollToBottom();
    ASSERT_TRUE(WaitUntil([&] { return FirstEnabled(); }, "agree enabled at the end"));
    EXPECT_EQ(Text(), Localized("{ConfirmAgreement}"));
    EXPECT_FALSE(Sheet().IsTimerRunning());
    // Kept for people to look at, once agree is drawn enabled.
    ASSERT_TRUE(drawn.WaitForDrawAfter(draws, "agree drawn enabled"));
    ASSERT_TRUE(pageDrawn.WaitForDrawAfter(pageDraws + 1, "the end of the licence drawn"));
    { VarnholtTest::Screenshot shot("gate-open"); }

    // Quitting is refused while the sheet waits for its answer.
    EXPECT_FALSE(m_controller.RequestQuit());
    Click(Sheet().FirstButton());
    ASSERT_TRUE(WaitUntil([&] { return !g_answers.empty(); }, "the answer"));
    // Fatal, because the next lines index the list. The answer is the button's number: 1 for
    // agree, 2 for disagree.
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].button, 1);
    // The sheet had ended before the engine heard of it.
    EXPECT_EQ(g_answers[0].sheetsShown, 0);
    EXPECT_FALSE(g_answers[0].windowVisible);
    EXPECT_TRUE(m_controller.IsQuitAllowed());
    // A second press after the answer does nothing.
    Sheet().ClickSecond();
    EXPECT_EQ(g_answers.size(), 1u);
}

TEST_F(AgreementSheetTest, GateOffAgreeIsEnabledAtOnceAndTheLineIsEmpty)
{
    // The long licence is never scrolled here, which shows that its length does not matter with
    // the gate off.
    Show("long.html", false);
    EXPECT_TRUE(FirstEnabled());
    EXPECT_EQ(Text(), "");
    EXPECT_FALSE(Sheet().IsTimerRunning());
    Click(Sheet().SecondButton());
    ASSERT_TRUE(WaitUntil([&] { return !g_answers.empty(); }, "the answer"));
    EXPECT_EQ(g_answers[0].button, 2);
}

TEST_F(AgreementSheetTest, DisagreeWhileTheGateIsClosedStopsTheTimerAndAnswersTwo)
{
    Show("long.html", true);
    // Checked first, so that the stopped timer at the end can only be the work of the answer.
    ASSERT_TRUE(Sheet().IsTimerRunning());
    // Agree held back by the gate is no answer.
    Sheet().ClickFirst();
    EXPECT_TRUE(g_answers.empty());
    Click(Sheet().SecondButton());
    ASSERT_TRUE(WaitUntil([&] { return !g_answers.empty(); }, "the answer"));
    EXPECT_EQ(g_answers[0].button, 2);
    EXPECT_EQ(g_answers[0].sheetsShown, 0);
    EXPECT_FALSE(g_answers[0].windowVisible);
    EXPECT_FALSE(Sheet().IsTimerRunning());
}

TEST_F(AgreementSheetTest, AShortLicenceOpensTheGateOnceLoaded)
{
    Show("short.html", true);
    // Nothing scrolls the page: the first reading after the load can already find the end in view.
    ASSERT_TRUE(WaitUntil([&] { return FirstEnabled(); }, "agree enabled for a licence that fits"));
    EXPECT_EQ(Text(), Localized("{ConfirmAgreement}"));
    EXPECT_FALSE(Sheet().IsTimerRunning());
}

TEST_F(AgreementSheetTest, AMissingLicenceKeepsTheGateClosed)
{
    Show("missing.html", true);
    ASSERT_TRUE(WaitForLoad());
    EXPECT_FALSE(Sheet().View().LastLoadSucceeded());
    // A failed load asks for no readings, so the test counts timer ticks instead. From 5 ticks it
    // waits until 8, which gives the gate several chances to open wrongly.
    const unsigned ticks = Sheet().Ticks();
    ASSERT_TRUE(WaitUntil([&] { return Sheet().Ticks() >= ticks + 3; }, "the timer to tick after the load"));
    EXPECT_FALSE(FirstEnabled());
    EXPECT_EQ(Text(), Localized("{ScrollToEnd}"));
    EXPECT_TRUE(Sheet().IsTimerRunning());
    // Disagree still answers.
    Sheet().ClickSecond();
    // ClickSecond has delivered the answer by the time it returns, so no wait is needed.
    ASSERT_EQ(g_answers.size(), 1u);
    EXPECT_EQ(g_answers[0].button, 2);
}

TEST_F(AgreementSheetTest, ALinkInTheLicenceOpensInTheBrowserAndTheLicenceStays)
{
    Show("long.html", true);
    ASSERT_TRUE(WaitForLoad());
    // The script needs the link element, so the page itself must be in place before it runs.
    ASSERT_TRUE(WaitUntil([&] { return Sheet().View().Title() == "long"; }, "the licence's title"));
    Sheet().View().RunScript("document.getElementById('link').click(); 0", [](const FrontEnd::WebScriptResult&) {});
    ASSERT_TRUE(m_opener.WaitForOpened(1, "the link opened"));
    EXPECT_EQ(m_opener.Opened()[0], "https://example.com/licence-terms");
    // An unchanged title and address show that the view did not follow the link as well as handing
    // it to the browser.
    EXPECT_EQ(Sheet().View().Title(), "long");
    EXPECT_EQ(Sheet().View().Address(), "file://" + (m_folder / "long.html"));
}

TEST_F(AgreementSheetTest, ShownAgainAfterAnAnswerTheSheetStartsOver)
{
    Show("short.html", true);
    ASSERT_TRUE(WaitUntil([&] { return FirstEnabled(); }, "the first licence's gate open"));
    Sheet().ClickFirst();
    ASSERT_EQ(g_answers.size(), 1u);

    Show("long.html", true);
    EXPECT_FALSE(FirstEnabled());
    EXPECT_EQ(Text(), Localized("{ScrollToEnd}"));
    EXPECT_TRUE(Sheet().IsTimerRunning());
    // One and not two: the first show was taken off the count when it was answered.
    EXPECT_EQ(m_controller.SheetCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return Sheet().View().Title() == "long"; }, "the second licence's title"));
    ASSERT_TRUE(WaitUntil([&] { return Sheet().Readings() >= 2; }, "the gate to read the second licence"));
    EXPECT_FALSE(FirstEnabled());
    Sheet().ClickSecond();
    ASSERT_EQ(g_answers.size(), 2u);
    EXPECT_EQ(g_answers[1].button, 2);
}

TEST_F(AgreementSheetTest, ALicencePathWithSpaceHashAndQuestionMarkLoadsThatFile)
{
    // In an address, "#" starts a fragment and "?" a query. Put in unescaped, this name would be
    // cut off after "EULA ", so the load succeeds only if the path is escaped.
    VarnholtTest::WriteFile(m_folder / "EULA #1 ?.html", k_shortLicence);
    Show("EULA #1 ?.html", false);
    ASSERT_TRUE(WaitForLoad());
    EXPECT_TRUE(Sheet().View().LastLoadSucceeded());
    // The title proves that this file's content arrived, not merely that some load succeeded.
    EXPECT_TRUE(WaitUntil([&] { return Sheet().View().Title() == "short"; }, "the licence's title"));
}

TEST(WebSheetTest, LoadsItsAddressAndTheCloseButtonEndsIt)
{
    ASSERT_TRUE(VarnholtTest::RequireDisplay());
    VarnholtTest::TempFolder folder;
    VarnholtTest::WriteFile(folder / "page.html", k_shortLicence);
    IdleEngine idle;
    FrontEnd::DesktopController controller{idle};
    controller.BuildWindows("Demo");
    // Declared after the controller it refers to, so it is destroyed first.
    FrontEnd::WebSheet sheet{controller};
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(sheet.CloseButton())),
              FrontEnd::ToGtkText(FrontEnd::StripAccelerator(LocalizedFormat("{OK}"))));

    // This sheet takes a complete address, whereas the licence sheet is given an internal path
    // with backslashes.
    sheet.Show("file://" + (folder / "page.html"));
    EXPECT_TRUE(sheet.IsShown());
    EXPECT_EQ(controller.SheetCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return sheet.View().Title() == "short"; }, "the page's title"));
    EXPECT_TRUE(WaitUntil([&] { return gtk_widget_get_mapped(sheet.Window()) != 0; }, "the sheet mapped"));

    // Emits the clicked signal directly, so the handlers have run when it returns and the sheet's
    // state can be checked at once.
    gtk_button_clicked(GTK_BUTTON(sheet.CloseButton()));
    EXPECT_FALSE(sheet.IsShown());
    EXPECT_EQ(controller.SheetCount(), 0);
    EXPECT_FALSE(gtk_widget_get_visible(sheet.Window()));
}

}  // namespace
