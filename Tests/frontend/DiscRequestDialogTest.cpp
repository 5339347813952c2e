// The disc request dialog: called from worker threads over a fake mount
// table, a fake sysfs tree and a fake udisks2 service, shown on the test's
// own display.
#include "FrontEnd/Desktop/Sheets/DiscRequestDialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "FrontEnd/Desktop/QueueSource.h"
#include "Support/Display.h"
#include "Support/FakeUDisks.h"
#include "SymbolTable.h"
#include "platform/Support/FakeVolumes.h"
#include "platform/Support/TempFolder.h"

namespace {

using FrontEnd::BlockingDialog;
using FrontEnd::BlockingDialogQueue;
using FrontEnd::DiscRequestDialog;
using VarnholtTest::FakeUDisks;
using VarnholtTest::FakeVolumes;
using VarnholtTest::TempFolder;
using VarnholtTest::WaitUntil;

// The tests mount "GAME DISC" or "Game Disc" and store the check file as data/setup.krv, so
// finding the disc also depends on matching that ignores letter case and takes either separator.
const char k_volume[] = "Game Disc";
const char k_check[] = "Data\\Setup.KRV";
// Kept different from k_volume, so the prompt test can tell which of the two texts the dialog
// shows.
const char k_display[] = "Zyrhold Disc 2";

// One disc request on a worker thread, as the install thread makes it.
class Request {
public:
    // The lambda copies the sources but holds the dialog queue by reference, so the queue must
    // outlive the request. The display text is stored in a member because the worker passes its
    // c_str() on for the whole call.
    Request(BlockingDialogQueue& dialogs, const Varnholt::Platform::VolumeSources& sources,
            std::string display = k_display)
        : m_display(std::move(display)),
          m_thread([this, &dialogs, sources] {
              // The result is written before m_done is set, so a thread that sees Done() return
              // true can rely on the text being complete.
              m_result = FrontEnd::RequestDisc(dialogs, k_volume, k_check, m_display.c_str(), sources);
              m_done = true;
          })
    {
    }
    ~Request()
    {
        // Result() may have joined already. A thread still joinable here must be joined, because
        // destroying it would end the process through std::terminate.
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Done() const { return m_done; }
    std::string Result()
    {
        // Good for one call per request, since joining a second time throws. The tests wait for
        // Done() first: a bare join would block the main thread, which has to serve the dialog.
        m_thread.join();
        return m_result;
    }

private:
    std::string m_display;
    std::string m_result;
    std::atomic<bool> m_done{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the three above as soon as it starts.
    std::thread m_thread;
};

// Another blocking dialog, as the message sheet is one.
class OtherDialog : public BlockingDialog {
public:
    void Show() override { shown = true; }
    void Hide() override { shown = false; }
    // Nothing reads an answer from this dialog, so there is none to set.
    void SetCancelAnswer() override {}
    bool shown = false;
};

class DiscRequestDialogTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The bus comes first: GDBus looks up the system bus once.
        ASSERT_FALSE(VarnholtTest::RequirePrivateSystemBus().empty());
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        // The symbol table is global. It is emptied before and after each test, so no text carries
        // over to the next one.
        InstallerLocalization.Clear();
        // The %s belongs to the symbol's name as well as to its text. With k_display the prompt
        // becomes "Please insert Zyrhold Disc 2."
        InstallerLocalization.DefineSymbol("PleaseInsertCD%s", "Please insert %s.");
        InstallerLocalization.DefineSymbol("Installer", "Installer");
        // The ampersand is not part of the visible label: the button is expected to read "Cancel".
        InstallerLocalization.DefineSymbol("Cancel", "&Cancel");
        m_fake.AddStandardDevices();
    }
    void TearDown() override { InstallerLocalization.Clear(); }

    // A disc whose source cannot be probed: its name is its mount point's.
    std::string MountDisc(unsigned minor, const std::string& name, bool withCheckFile)
    {
        const std::string point = m_folder / name;
        VarnholtTest::MakeFolders(point + "/data");
        if (withCheckFile)
            VarnholtTest::WriteFile(point + "/data/setup.krv", "x");
        // Major 11 is the Linux number of SCSI CD drives, so minor 0 stands for sr0 and minor 1
        // for sr1.
        m_fake.Mount(11, minor, point, m_folder / "no-device");
        return point;
    }

    // Null covers three states: no current dialog, a current dialog of another type, and a disc
    // dialog whose window does not exist yet.
    DiscRequestDialog* Shown()
    {
        auto* dialog = dynamic_cast<DiscRequestDialog*>(m_dialogs.Current());
        return dialog != nullptr && dialog->Window() != nullptr ? dialog : nullptr;
    }

    bool WaitForDialog()
    {
        // Waits for the window to be mapped, not merely created, because the tests go on to click
        // in it and check its focus.
        return WaitUntil(
            [&] { return Shown() != nullptr && gtk_widget_get_mapped(Shown()->Window()); }, "the disc dialog");
    }

    TempFolder m_folder;
    FakeVolumes m_fake{m_folder.Path()};
    // Declared before the source and the dialog queue, which both refer to it; destruction in
    // reverse order lets it outlive them.
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    BlockingDialogQueue m_dialogs{m_queue};
};

TEST_F(DiscRequestDialogTest, TheDiscAlreadyMountedClosesTheDialogAndGivesItsRoot)
{
    MountDisc(0, "GAME DISC", true);
    // The expected root comes from the same search the dialog relies on, so the test does not
    // depend on where the temporary folder lies.
    const std::string root = FrontEnd::InstallerFindDisc(k_volume, k_check, m_fake.Sources());
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(root.back(), '\\');

    Request request(m_dialogs, m_fake.Sources());
    ASSERT_TRUE(WaitUntil([&] { return request.Done(); }, "the answer"));
    EXPECT_EQ(request.Result(), root);
    EXPECT_EQ(m_dialogs.Count(), 0u);
}

TEST_F(DiscRequestDialogTest, AWrongDiscIsEjectedAndTheRightOneClosesTheDialog)
{
    FakeUDisks udisks({{"sr0", "DVD_A"}, {"sr1", "DVD_B"}});
    ASSERT_TRUE(udisks.IsServing());
    // The right name without the check file is a wrong disc as well.
    MountDisc(0, "Game Disc", false);
    // The byte \xff never occurs in valid UTF-8. The prompt checks below therefore look at the
    // text on either side of it and leave the replacement open.
    Request request(m_dialogs, m_fake.Sources(), "Zyrhold \xff Disc 2");
    ASSERT_TRUE(WaitForDialog());
    // The recorded calls are awaited first: waiting for pending ejects proves nothing while none
    // has been started.
    ASSERT_TRUE(WaitUntil([&] { return udisks.Calls().size() >= 2; }, "the eject"));
    ASSERT_TRUE(VarnholtTest::WaitForEjects());
    EXPECT_EQ(udisks.Calls(),
              (std::vector<FakeUDisks::Call>{{"Unmount", "/org/freedesktop/UDisks2/block_devices/sr0", true},
                                             {"Eject", "/org/freedesktop/UDisks2/drives/DVD_A", true}}));
    EXPECT_FALSE(request.Done());

    // The dialog as the user sees it: modal, no close box, the display name
    // (repaired into UTF-8), never the volume name.
    DiscRequestDialog* dialog = Shown();
    ASSERT_NE(dialog, nullptr);
    GtkWindow* window = GTK_WINDOW(dialog->Window());
    EXPECT_TRUE(gtk_window_get_modal(window));
    EXPECT_FALSE(gtk_window_get_deletable(window));
    EXPECT_STREQ(gtk_window_get_title(window), "Installer");
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dialog->CancelButton())), "Cancel");
    const std::string prompt = gtk_label_get_text(GTK_LABEL(dialog->Prompt()));
    EXPECT_TRUE(g_utf8_validate(prompt.c_str(), -1, nullptr));
    EXPECT_EQ(prompt.rfind("Please insert Zyrhold ", 0), 0u) << prompt;
    EXPECT_NE(prompt.find(" Disc 2."), std::string::npos) << prompt;
    // Closing the window is not an answer.
    gtk_window_close(window);
    VarnholtTest::SettleDisplay();
    EXPECT_EQ(Shown(), dialog);

    // The user swaps discs: the right one in the other drive closes it.
    m_fake.UnmountAll();
    // Only the disc in sr1 is mounted now, with both the name and the check file right, so the
    // same request ends without a click.
    const std::string point = MountDisc(1, "GAME DISC", true);
    ASSERT_TRUE(WaitUntil([&] { return request.Done(); }, "the answer"));
    const std::string root = request.Result();
    EXPECT_EQ(root, FrontEnd::InstallerFindDisc(k_volume, k_check, m_fake.Sources()));
    EXPECT_NE(root.find("GAME DISC\\"), std::string::npos) << root;
    EXPECT_EQ(m_dialogs.Count(), 0u);
}

TEST_F(DiscRequestDialogTest, CancelGivesAnEmptyTextAfterAnEarlierFoundDisc)
{
    MountDisc(0, "GAME DISC", true);
    {
        // The first request runs on the same dialog queue and ends with a root. A result left over
        // from it would show up as a non-empty text after the cancel below.
        Request found(m_dialogs, m_fake.Sources());
        ASSERT_TRUE(WaitUntil([&] { return found.Done(); }, "the first answer"));
        ASSERT_FALSE(found.Result().empty());
    }
    m_fake.UnmountAll();

    Request request(m_dialogs, m_fake.Sources());
    ASSERT_TRUE(WaitForDialog());
    ASSERT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(Shown()->Window())); }, "the focus"));
    // The rectangle is in root window coordinates, as the pointer needs. Half the width and height
    // are added to hit the middle: x 100 and width 80 give 140.
    const GdkRectangle button = VarnholtTest::RootRectangle(Shown()->CancelButton());
    VarnholtTest::MovePointer(button.x + button.width / 2, button.y + button.height / 2);
    VarnholtTest::SettleDisplay();
    VarnholtTest::PressPointerButton();
    VarnholtTest::ReleasePointerButton();
    ASSERT_TRUE(WaitUntil([&] { return request.Done(); }, "the answer"));
    EXPECT_EQ(request.Result(), "");
    EXPECT_EQ(m_dialogs.Count(), 0u);
}

TEST_F(DiscRequestDialogTest, AnotherBlockingDialogAndADiscRequestTakeTurns)
{
    OtherDialog other;
    // Run blocks its caller until the dialog is answered, so it needs a thread of its own while
    // the main thread keeps the loop going.
    std::thread sheet([&] { m_dialogs.Run(other); });
    ASSERT_TRUE(WaitUntil([&] { return other.shown; }, "the other dialog"));
    Request request(m_dialogs, m_fake.Sources());
    // Count includes waiting dialogs: one is up and one is queued behind it.
    ASSERT_TRUE(WaitUntil([&] { return m_dialogs.Count() == 2; }, "the waiting disc request"));
    // A few ticks' worth of loop: the disc dialog waits its turn.
    for (int i = 0; i < 3; ++i)
        VarnholtTest::SettleDisplay();
    EXPECT_EQ(Shown(), nullptr);

    // The answer lets Run return on the sheet thread, which frees the turn for the disc request.
    other.Answer();
    sheet.join();
    ASSERT_TRUE(WaitForDialog());
    EXPECT_FALSE(other.shown);
    gtk_button_clicked(GTK_BUTTON(Shown()->CancelButton()));
    ASSERT_TRUE(WaitUntil([&] { return request.Done(); }, "the answer"));
    EXPECT_EQ(request.Result(), "");
}

void SetFlag(void* flag) { *static_cast<bool*>(flag) = true; }

TEST_F(DiscRequestDialogTest, FunctionsPostedByAnotherWorkerRunWhileTheDialogIsUp)
{
    Request request(m_dialogs, m_fake.Sources());
    ASSERT_TRUE(WaitForDialog());
    bool ran = false;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        // With the last argument true, Post returns only after SetFlag has run, so "returned"
        // implies "ran". The plain bool is read after the join.
        m_queue.Post(&SetFlag, &ran, true);
        returned = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return returned.load(); }, "the posted function"));
    worker.join();
    EXPECT_TRUE(ran);
    EXPECT_NE(Shown(), nullptr);
    gtk_button_clicked(GTK_BUTTON(Shown()->CancelButton()));
    ASSERT_TRUE(WaitUntil([&] { return request.Done(); }, "the answer"));
    EXPECT_EQ(request.Result(), "");
}

// A caller on the main thread runs the dialog in a nested loop.
gboolean CancelLater(gpointer dialogs)
{
    // Called every 50 ms until the dialog and its button exist. It then clicks once and removes
    // itself, so it cannot cancel the second request of the test.
    auto* dialog = dynamic_cast<DiscRequestDialog*>(static_cast<BlockingDialogQueue*>(dialogs)->Current());
    if (dialog == nullptr || dialog->CancelButton() == nullptr)
        return G_SOURCE_CONTINUE;
    gtk_button_clicked(GTK_BUTTON(dialog->CancelButton()));
    return G_SOURCE_REMOVE;
}

TEST_F(DiscRequestDialogTest, AMainThreadCallerWaitsInANestedLoop)
{
    // The timer has to be set before the call, because RequestDisc holds this thread until an
    // answer arrives; its nested loop is what fires the timer.
    g_timeout_add(50, &CancelLater, &m_dialogs);
    EXPECT_EQ(FrontEnd::RequestDisc(m_dialogs, k_volume, k_check, k_display, m_fake.Sources()), "");
    MountDisc(0, "GAME DISC", true);
    EXPECT_EQ(FrontEnd::RequestDisc(m_dialogs, k_volume, k_check, k_display, m_fake.Sources()),
              FrontEnd::InstallerFindDisc(k_volume, k_check, m_fake.Sources()));
}

}  // namespace
