// ShowErrorSheet in hidden processing: nothing is shown, the list goes to the
// controlling process through the engine's channel client (a recording fake
// from the client factory), and the caller's default comes back at once.
//
// Its own executable: hidden processing stays on in the engine of the
// process once enabled.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/InstallerEngine.h"
#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "Shared/CommChannel/CommClient.h"
#include "Support/Display.h"
#include "SymbolTable.h"

namespace {

// One SendMessage call as the fake client saw it. The defaults, kind -1 above all, match no
// expected row, and PrintTo makes a failed comparison readable.
struct Sent {
    std::string text;
    std::int32_t kind = -1;
    bool flag = false;
    bool operator==(const Sent&) const = default;
    friend void PrintTo(const Sent& s, std::ostream* out) { *out << '"' << s.text << "\" " << s.kind << ' ' << s.flag; }
};

// Guards g_sent, because SendMessage can run on a worker thread while the test reads from the main
// thread.
std::mutex g_mutex;
std::vector<Sent> g_sent;

// Reports success at every step so that the engine carries on, and records nothing but messages.
// The record is global, so a test needs no access to the client object that the engine owns.
class RecordingClient : public CommClient {
public:
    bool Init(int32_t) override { return true; }
    bool Connect(int32_t, CommClientOwner*) override { return true; }
    bool SendProgress(int32_t, int32_t) override { return true; }
    bool SendMessage(const char* text, int32_t kind, bool flag) override
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sent.push_back({text, kind, flag});
        return true;
    }
    bool SendComplete() override { return true; }
};

std::unique_ptr<CommClient> MakeRecordingClient() { return std::make_unique<RecordingClient>(); }

class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return true; }
};

// Looks for mapped toplevels, since a window may exist without ever having been shown. The list
// belongs to the caller and is freed, the widgets in it do not.
bool AnyWindowShown()
{
    bool shown = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next)
        shown = shown || gtk_widget_get_mapped(GTK_WIDGET(w->data));
    g_list_free(windows);
    return shown;
}

class MessageSheetHiddenTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        InstallerLocalization.Clear();
        InstallerLocalization.DefineSymbol("RepairButton", "&Repair");
        // The recording factory goes in before hidden processing is enabled, so that a client
        // created from then on is the fake one.
        m_previous = CommClient::SetFactory(&MakeRecordingClient);
        ASSERT_TRUE(Engine::GetInstallerEngine().EnableHiddenProcessing(true, 4000, false));
        m_controller.BuildWindows("Demo");
        m_bridge.SetDialogQueue(&m_dialogs);
        // Clearing comes last: whatever was sent during the setup is not counted by the tests.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_sent.clear();
    }
    void TearDown() override
    {
        // The cancel request lives in the engine of the whole process and would otherwise change
        // the kind sent by the next test.
        Engine::GetInstallerEngine().ClearCancelRequest();
        Engine::GetInstallerEngine().DisableHiddenProcessing();
        CommClient::SetFactory(m_previous);
        InstallerLocalization.Clear();
    }

    // Returns a copy taken under the lock, so the caller can examine it without holding the mutex.
    std::vector<Sent> SentSoFar()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_sent;
    }

    CommClient::Factory m_previous = nullptr;
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    IdleEngine m_idle;
    FrontEnd::DesktopController m_controller{m_idle};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
    FrontEnd::BlockingDialogQueue m_dialogs{m_queue};
};

TEST_F(MessageSheetHiddenTest, TheListGoesToTheControllerAndTheDefaultComesBack)
{
    const std::vector<InstallerStatus> statuses = {InstallerStatus(2, "m1"), InstallerStatus(3, ""),
                                                   InstallerStatus(3, "m2")};
    // Two things vary independently. The kind is 3 while a cancel request is set and 1 otherwise.
    // The flag is true when the second title equals the RepairButton symbol exactly, so "Repair"
    // without its ampersand gives false.
    const struct {
        const char* second;
        bool cancel;
        std::int32_t defaultAnswer;
        std::int32_t kind;
        bool repair;
    } cases[] = {
        {"&Repair", false, 2, 1, true},  {"&Repair", true, 1, 3, true}, {"&Cancel", true, 2, 3, false},
        {"", false, 1, 1, false},        {"Repair", false, 1, 1, false},
    };
    for (const auto& c : cases) {
        // The engine keeps the request from one row to the next, so it is set or cleared
        // explicitly each time.
        if (c.cancel)
            Engine::GetInstallerEngine().Cancel();
        else
            Engine::GetInstallerEngine().ClearCancelRequest();
        // From the install thread, as the engine calls it.
        std::int32_t answer = 0;
        std::thread worker(
            [&] { answer = m_bridge.ShowErrorSheet(statuses, "headline", "&OK", c.second, c.defaultAnswer); });
        // The main thread blocks here without running its loop. A call that needed the main thread
        // for its answer would never return.
        worker.join();
        EXPECT_EQ(answer, c.defaultAnswer) << c.second;
        const std::vector<Sent> sent = SentSoFar();
        ASSERT_FALSE(sent.empty());
        // The records of earlier rows are still there, so the last one is this row's. The empty
        // text is skipped, and the two others each end with a line break after the "||".
        EXPECT_EQ(sent.back(), (Sent{"headline||m1\nm2\n", c.kind, c.repair})) << c.second << " " << c.cancel;
    }
    // One message per row in total: no call sent its list twice.
    EXPECT_EQ(SentSoFar().size(), std::size(cases));
    // Pending main loop work gets its chance first, so a sheet posted by mistake would be seen by
    // the checks below.
    VarnholtTest::SettleDisplay();
    EXPECT_EQ(m_dialogs.Count(), 0u);
    EXPECT_FALSE(AnyWindowShown());
}

TEST_F(MessageSheetHiddenTest, TheMainThreadIsAnsweredAtOnceToo)
{
    // With no statuses the text stops right after the separator, and the default 1 comes back
    // although no other thread is involved.
    EXPECT_EQ(m_bridge.ShowErrorSheet({}, "only a headline", "&OK", "", 1), 1);
    EXPECT_EQ(SentSoFar(), (std::vector<Sent>{{"only a headline||", 1, false}}));
    EXPECT_EQ(m_dialogs.Count(), 0u);
}

}  // namespace
