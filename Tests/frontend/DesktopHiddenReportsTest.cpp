// The desktop progress sheet under a controlling process: the program's
// sheet engine passes every move of the bar and every text to the install
// engine, whose channel client sends them to the controller (the test's
// peer on 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Engine/InstallerEngine.h"
#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/DesktopProgram.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"
#include "Support/Display.h"
#include "streaming/Support/ControllerPeer.h"

namespace {

using VarnholtTest::WaitUntil;

// The front end's view of the engine: hidden processing as the real engine
// reports it.
class HiddenEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return Engine::GetInstallerEngine().IsHiddenProcessingActive(); }
};

class DesktopHiddenReportsTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(VarnholtTest::RequireDisplay());
        m_peer.Start();
        ASSERT_TRUE(Engine::GetInstallerEngine().EnableHiddenProcessing(true, m_peer.Port(), false));
        m_controller.BuildWindows("Demo");
        m_sheetEngine = FrontEnd::MakeProgressSheetEngine(m_desktop);
        m_sheet = std::make_unique<FrontEnd::ProgressSheet>(m_controller, *m_sheetEngine);
        m_bridge.SetProgressSheet(m_sheet.get());
    }

    void TearDown() override
    {
        if (m_sheet)
            m_sheet->Hide();
        m_bridge.SetProgressSheet(nullptr);
        Engine::GetInstallerEngine().DisableHiddenProcessing();
    }

    // Runs the call on a worker, as the install thread calls the bridge,
    // and serves the main loop until it returns.
    void OnWorker(const std::function<void()>& call)
    {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            call();
            done = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return done.load(); }, "the bridge call"));
        worker.join();
    }

    // Serves the main loop until the peer has count messages.
    bool WaitForMessages(size_t count)
    {
        return WaitUntil([&] { return m_peer.Messages().size() >= count; }, "the controller's messages");
    }

    Testing::ControllerPeer m_peer;
    FrontEnd::MainThreadQueue m_queue;
    FrontEnd::QueueSource m_source{m_queue};
    HiddenEngine m_desktop;
    FrontEnd::DesktopController m_controller{m_desktop};
    FrontEnd::DesktopBridge m_bridge{m_queue, m_controller};
    std::unique_ptr<FrontEnd::ProgressSheetEngine> m_sheetEngine;
    std::unique_ptr<FrontEnd::ProgressSheet> m_sheet;
};

TEST_F(DesktopHiddenReportsTest, BarAndTextsReachTheController)
{
    OnWorker([&] { m_bridge.ProgressSheetShow(""); });
    OnWorker([&] {
        m_bridge.ProgressSheetSetMessage("Copying files", "", 0);
        m_bridge.ProgressSheetUpdateBar(0.125f, 0.0f, "");
        m_bridge.ProgressSheetUpdateBar(0.1f, 0.0f, "");  // back: not reported
        m_bridge.ProgressSheetUpdateBar(1.0f, 0.0f, "");
    });
    // Handshake, hello, the text, two moves of the bar.
    ASSERT_TRUE(WaitForMessages(5));
    const std::vector<Testing::PeerMessage> messages = m_peer.Messages();
    ASSERT_EQ(messages.size(), 5u);
    EXPECT_EQ(messages[1].header.type, CommChannel::kTypeHello);
    EXPECT_EQ(messages[2].header.type, CommChannel::kTypeMessage);
    EXPECT_EQ(messages[2].header.args[0], 0) << "progress texts are of kind 0";
    EXPECT_NE(messages[2].payload.find("Copying files"), std::string::npos) << messages[2].payload;
    EXPECT_EQ(messages[3].header.type, CommChannel::kTypeProgress);
    EXPECT_EQ(messages[3].header.args[0], 120000);
    EXPECT_EQ(messages[3].header.args[1], 1000000);
    EXPECT_EQ(messages[4].header.type, CommChannel::kTypeProgress);
    EXPECT_EQ(messages[4].header.args[0], 1000000);
}

}  // namespace
