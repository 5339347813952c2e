// The completion notice on the test's own display and private session bus:
// the focus test, the urgency hint read back from the windows' WM_HINTS, and
// the notification a fake notification server receives. Another X client (a
// plain Xlib window on the same display) takes the focus away.
#include "FrontEnd/Desktop/CompletionNotice.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Views/CustomWindow.h"
#include "Platform/Bundle.h"
#include "Support/Capture.h"
#include "Support/Display.h"
#include "platform/Support/FakeNotificationServer.h"
#include "platform/Support/TempFolder.h"

// After googletest: X11's macros (None, Bool) would break its headers.
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace {

using VarnholtTest::FakeNotificationServer;
using VarnholtTest::IsUrgent;
using VarnholtTest::OtherClient;
using VarnholtTest::WaitUntil;
using Notice = FakeNotificationServer::Notice;

const char k_title[] = "Zyrhold \"Deluxe\" \xC3\x9C";
const char k_success[] = "The installation was successful.";

class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

class CompletionNoticeTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        // The bundle, and with it the assertion log, in the test's folder; a
        // blank in its path shows the icon's address escaped.
        m_bundle = m_folder / "Zyr Game/Installer.app";
        ASSERT_TRUE(VarnholtTest::MakeFolders(m_bundle + "/Contents/Resources"));
        Varnholt::Platform::SetMainBundlePathOverride(m_bundle.c_str());
        m_controller.BuildWindows("Demo");
        ASSERT_TRUE(VarnholtTest::ShowWindowAt(m_controller.MainWindow(), 50, 50));
    }
    void TearDown() override { Varnholt::Platform::SetMainBundlePathOverride(nullptr); }

    // Runs the notice on a worker, as the install thread does, while the
    // main loop serves its window part.
    void Notify(int timeoutMilliseconds = Varnholt::Platform::k_notificationTimeoutMilliseconds)
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            FrontEnd::NotifyCompletion(m_queue, m_controller, k_title, k_success, timeoutMilliseconds);
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }, "the notice"));
        worker.join();
    }

    // The other client takes the focus; the installer sees it go.
    void GoToTheBackground(OtherClient& other)
    {
        ASSERT_TRUE(other.IsValid());
        ASSERT_TRUE(WaitUntil([] { return !FrontEnd::IsInstallerFrontmost(); }, "the installer in the background"));
    }

    Notice Expected(const std::string& icon) { return Notice{k_title, 0, icon, k_title, k_success, 0, 0, -1}; }

    VarnholtTest::TempFolder m_folder;
    std::string m_bundle;
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_idle;
    FrontEnd::DesktopController m_controller{m_idle};
};

TEST_F(CompletionNoticeTest, WithTheInstallerInFrontNothingHappens)
{
    FakeNotificationServer server(FakeNotificationServer::Mode::kPlain);
    ASSERT_TRUE(server.IsServing());
    ASSERT_TRUE(FrontEnd::IsInstallerFrontmost());
    Notify();
    EXPECT_FALSE(IsUrgent(m_controller.MainWindow()));
    EXPECT_EQ(server.CapabilityQueries(), 0);
    EXPECT_TRUE(server.Notices().empty());
}

TEST_F(CompletionNoticeTest, InTheBackgroundWithoutAServerTheWindowsAskForAttentionUntilFocused)
{
    GtkWidget* sheet = CustomWindowNew();
    gtk_widget_set_size_request(sheet, 200, 100);
    m_controller.BeginSheet(sheet);
    ASSERT_TRUE(WaitUntil([&] { return gtk_window_is_active(GTK_WINDOW(sheet)) != 0; }, "the sheet focused"));
    OtherClient other(700, 500);
    GoToTheBackground(other);

    VarnholtTest::StderrCapture errors;
    Notify();
    EXPECT_TRUE(IsUrgent(m_controller.MainWindow()));
    EXPECT_TRUE(IsUrgent(sheet));
    // No server is no failure.
    EXPECT_EQ(errors.Text(), "");

    // The user comes back to the installer: both hints go.
    gtk_window_present(GTK_WINDOW(m_controller.MainWindow()));
    EXPECT_TRUE(WaitUntil([&] { return !IsUrgent(m_controller.MainWindow()) && !IsUrgent(sheet); },
                          "the urgency hints cleared"));
    m_controller.EndSheet(sheet);
    gtk_widget_destroy(sheet);
}

TEST_F(CompletionNoticeTest, WithAServerOneNotificationWithTheTitleUnchangedAndTheBundlesIcon)
{
    OtherClient other(700, 500);
    GoToTheBackground(other);
    const std::string icon = m_bundle + "/Contents/Resources/Icon.png";
    const std::string url = "file://" + m_folder.Path() + "/Zyr%20Game/Installer.app/Contents/Resources/Icon.png";
    ASSERT_EQ(FrontEnd::NotificationIconURL(), "");
    {
        FakeNotificationServer server(FakeNotificationServer::Mode::kPlain);
        ASSERT_TRUE(server.IsServing());
        Notify();
        EXPECT_EQ(server.Notices(), (std::vector<Notice>{Expected("")}));
    }
    VarnholtTest::WriteFile(icon, "picture");
    {
        FakeNotificationServer server(FakeNotificationServer::Mode::kMarkup);
        ASSERT_TRUE(server.IsServing());
        Notify();
        EXPECT_EQ(server.Notices(), (std::vector<Notice>{Expected(url)}));
    }
    EXPECT_TRUE(IsUrgent(m_controller.MainWindow()));
}

TEST_F(CompletionNoticeTest, AServerThatFailsLeavesOneLineInTheAssertionLogAndTheRunGoesOn)
{
    OtherClient other(700, 500);
    GoToTheBackground(other);
    const struct {
        FakeNotificationServer::Mode mode;
        const char* reason;
    } cases[] = {{FakeNotificationServer::Mode::kNotifyFails, "refused by the test"},
                 {FakeNotificationServer::Mode::kSilent, "GetCapabilities"}};
    for (const auto& c : cases) {
        FakeNotificationServer server(c.mode);
        ASSERT_TRUE(server.IsServing());
        VarnholtTest::StderrCapture errors;
        Notify(300);
        const std::string text = errors.Text();
        EXPECT_EQ(VarnholtTest::CountLines(text), 1) << text;
        EXPECT_NE(text.find("InstallerNotification"), std::string::npos) << text;
        EXPECT_NE(text.find("Assertion failed: [error count] == 0"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    }
}

}  // namespace
