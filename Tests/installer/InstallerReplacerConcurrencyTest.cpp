#include "Support/ReplacerFixture.h"

// The download thread beside the main thread: the start-up step that starts
// it, and the stop at exit that ends a transfer in the middle.
namespace
{

using namespace VarnholtTest::Replacer;

TEST_F(Replacer, StartupLaunchesANewerCopyOrStartsTheThread)
{
    // Without a cached copy: the thread starts (its query gets no answer) and
    // start-up goes on.
    m_transport.Script(k_query, {204, {}, 0});
    EXPECT_TRUE(InstallerReplacer::RunStartupStep());
    EXPECT_TRUE(InstallerReplacer::StopDownloadThread(120000));
    EXPECT_NE(Log().find("No local replacement installer.\n"), std::string::npos);
    EXPECT_TRUE(m_bridge.CallsOf("InstallerReleaseInstanceName").empty());

    InstallerReplacer::ResetForTesting();
    CacheCopy("2.0.0.7");
    EXPECT_FALSE(InstallerReplacer::RunStartupStep());
    EXPECT_EQ(m_bridge.CallsOf("InstallerReleaseInstanceName").size(), 1u);
    ASSERT_TRUE(WaitForMarker());
}

TEST_F(Replacer, TheThreadStopsWhenTheShutdownAsks)
{
    ScriptDownload("2.0.0.7");
    ScriptedResponse blocking{200, {"partial"}, 0};
    blocking.blockUntilCancelled = true;
    m_transport.Script(k_copyUrl, blocking);
    ASSERT_TRUE(InstallerReplacer::StartDownloadThread());
    while (!m_transport.IsBlocking())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(InstallerReplacer::StopDownloadThread(120000));
    EXPECT_FALSE(Exists(Cache()));
    EXPECT_NE(Log().find("File download failed.\n"), std::string::npos);
}

} // namespace
