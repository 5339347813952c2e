// The desktop bridge: a second start presents the running instance's shown
// windows; the controlling process's show and hide reaches the progress
// sheet through the queue; a disc request shows the disc dialog among the
// blocking dialogs; the install-path sheet shows the product and hands back
// the clicked choice.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/DiscRequestDialog.h"
#include "FrontEnd/SingleInstance.h"
#include "Support/Display.h"
#include "Support/FakeUDisks.h"
#include "Support/TestSupport.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

#include <optional>
#include <string>
#include <sys/stat.h>

namespace {

using VarnholtTest::WaitUntil;

class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

class DesktopBridgeTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        m_controller.BuildWindows("Demo");
    }
    void TearDown() override { FrontEnd::GetInstanceEndpoint().Release(); }

    GtkWidget* NewWindow()
    {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 150, 80);
        return window;
    }

    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_engine;
    FrontEnd::DesktopController m_controller{m_engine};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
};

TEST_F(DesktopBridgeTest, SecondStartPresentsTheShownWindowsAndEndsItsOwnStartup)
{
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 10, 10));
    GtkWidget* hidden = NewWindow();
    m_controller.BeginSheet(hidden);
    gtk_widget_hide(hidden);
    GtkWidget* other = NewWindow();
    ASSERT_TRUE(VarnholtTest::ShowWindowAt(other, 400, 300));

    ASSERT_FALSE(m_bridge.InstallerIsAlreadyRunning());
    const std::string name = InstallerProductData.Substitute("(Varnholt Entertainment) {ProductName} Installer");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The second start: finds the first, wakes it, and ends.
        FrontEnd::InstanceEndpoint endpoint;
        _exit(endpoint.FindOrRegister(name, nullptr) ? 0 : 1);
    }
    EXPECT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(m_controller.MainWindow())); },
                          "the main window in front"));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(gtk_widget_get_mapped(hidden));
    m_controller.EndSheet(hidden);
    gtk_widget_destroy(hidden);
    gtk_widget_destroy(other);
}

TEST_F(DesktopBridgeTest, ToggleFromAnotherThreadReachesTheProgressSheetWithoutWaiting)
{
    // None up: nothing happens.
    std::thread([this] { m_bridge.InstallerToggleProgressSheet(); }).join();
    VarnholtTest::SettleDisplay();

    GtkWidget* progress = NewWindow();
    m_controller.BeginSheet(progress);
    m_controller.SetProgressSheet(progress);
    std::thread([this] { m_bridge.InstallerToggleProgressSheet(); }).join();
    EXPECT_TRUE(WaitUntil([&] { return !gtk_widget_get_visible(progress); }, "the sheet hidden"));
    std::thread([this] { m_bridge.InstallerToggleProgressSheet(); }).join();
    EXPECT_TRUE(WaitUntil([&] { return gtk_widget_get_visible(progress); }, "the sheet shown"));
    m_controller.SetProgressSheet(nullptr);
    m_controller.EndSheet(progress);
    gtk_widget_destroy(progress);
}

TEST(DesktopBridgeDisc, ARequestShowsTheDiscDialogOnceTheQueueIsSet)
{
    // The dialog ejects the system's discs while it waits: on a private
    // system bus, where no udisks2 answers, nothing of the machine's goes.
    ASSERT_FALSE(VarnholtTest::RequirePrivateSystemBus().empty());
    ASSERT_TRUE(VarnholtTest::RequireDisplay());
    FrontEnd::MainThreadQueue queue;
    FrontEnd::QueueSource source(queue);
    IdleEngine engine;
    FrontEnd::DesktopController controller(engine);
    FrontEnd::DesktopBridge bridge(queue, controller);
    // Without the queue the request is answered as unattended runs answer it.
    EXPECT_EQ(bridge.RequestDisc("No Such Disc", "Setup.KRV", "Disc 2"), "");

    FrontEnd::BlockingDialogQueue dialogs(queue);
    bridge.SetDialogQueue(&dialogs);
    std::string answer = "unanswered";
    std::thread worker([&] { answer = bridge.RequestDisc("No Such Disc", "Setup.KRV", "Disc 2"); });
    EXPECT_TRUE(WaitUntil([&] { return dialogs.Current() != nullptr; }, "the disc dialog"));
    auto* dialog = dynamic_cast<FrontEnd::DiscRequestDialog*>(dialogs.Current());
    EXPECT_NE(dialog, nullptr);
    if (dialog != nullptr)
        gtk_button_clicked(GTK_BUTTON(dialog->CancelButton()));
    else
        dialogs.CancelAll();  // the worker must not be left waiting
    worker.join();
    EXPECT_EQ(answer, "");
    EXPECT_EQ(controller.SheetCount(), 0);
}

// What the path sheet's callback was given.
std::optional<std::string> g_chosenPath;
std::string g_appended;
bool g_pathAnswered = false;

void RecordPath(const char* path, const char* appended)
{
    g_pathAnswered = true;
    g_chosenPath = path != nullptr ? std::optional<std::string>(path) : std::nullopt;
    g_appended = appended != nullptr ? appended : "";
}

TEST_F(DesktopBridgeTest, PathSheetShowsTheProductAndHandsBackTheClickedChoice)
{
    Varnholt::Test::TempFolder root;
    ASSERT_EQ(mkdir(root.File("games").c_str(), 0755), 0);
    const std::string games = ToBackslashPath(root.File("games"));
    m_bridge.ShowPathSheet(games.c_str(), "Zyr Gold", "Zyr", 1024, false, 0, RecordPath);
    FrontEnd::PathSheet* sheet = m_bridge.ShownPathSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(m_controller.SheetCount(), 1);
    EXPECT_EQ(sheet->ProductText(), "Zyr Gold");
    ASSERT_TRUE(VarnholtTest::ClickWidget(sheet->InstallButton()));
    ASSERT_TRUE(WaitUntil([] { return g_pathAnswered; }, "the path sheet's answer"));
    ASSERT_TRUE(g_chosenPath.has_value());
    EXPECT_EQ(*g_chosenPath, games + "\\Zyr\\");
    EXPECT_EQ(g_appended, "Zyr");
    EXPECT_EQ(m_controller.SheetCount(), 0);

    // A null product name and folder are taken as empty texts.
    g_pathAnswered = false;
    m_bridge.ShowPathSheet(nullptr, nullptr, "Zyr", 0, false, 0, RecordPath);
    EXPECT_EQ(m_bridge.ShownPathSheet(), sheet) << "the one sheet is shown again";
    EXPECT_EQ(sheet->ProductText(), "");
    ASSERT_TRUE(VarnholtTest::ClickWidget(sheet->CancelButton()));
    ASSERT_TRUE(WaitUntil([] { return g_pathAnswered; }, "the cancelled sheet's answer"));
    EXPECT_FALSE(g_chosenPath.has_value());
    EXPECT_EQ(g_appended, "Zyr");
}

}  // namespace
