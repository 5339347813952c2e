// Whole runs with other threads at work: the worker that unpacks the main
// interface data beside the flow, and a stop request set from another
// thread while the install thread executes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Support/InstallRun.h"

using namespace Varnholt::Test::InstallRun;

namespace {

using InstallFlowConcurrencyTest = InstallFlowFixture;

TEST_F(InstallFlowConcurrencyTest, InstallRunsWhileTheMainInterfaceDataIsUnpacked)
{
    PresetGamePath();
    // The main interface data is its own archive, so the worker unpacks it
    // while the flow loads the list and the install thread runs.
    Members main = {{"InstallCD\\EULA\\EULA.html", "<p>licence</p>"}};
    for (int i = 0; i < 64; ++i)
        main.push_back({"InstallCD\\Unpack\\Pages\\page" + std::to_string(i) + ".html", std::string(4096, 'p')});
    WriteArchive(boot.File("main.KRV"), main);
    InstallerProductData.SetSymbol("MacOS_MainUIData", "Disc:ZYR:main.KRV");
    Run(StandardList());

    EXPECT_FALSE(game.Has("old.txt"));
    EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
    EXPECT_TRUE(Titles().empty());
    // FinishThreads joined the worker: every page is there.
    EXPECT_EQ(Engine::GetInstallerEngine().GetInterfaceDataState(), Engine::k_mainInterfaceDataUnpacked);
    EXPECT_EQ(ReadText(temporary + "Pages/page63.html"), std::string(4096, 'p'));
}

TEST_F(InstallFlowConcurrencyTest, StopFromAnotherThreadDuringExecuteRollsBack)
{
    PresetGamePath();
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool stopped = false;
    // The install thread, on its progress text, waits until the other
    // thread has set the stop request; the running operation then returns
    // and the pass stops.
    bridge.OnProgressText("Working", [&] {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait(lock, [&] { return stopped; });
    });
    std::thread stopper([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return reached; });
        Engine::GetInstallerEngine().Cancel();
        stopped = true;
        changed.notify_all();
    });
    Run(StandardList());
    stopper.join();

    EXPECT_TRUE(Unchanged());
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].title, LocalizedFormat("{InstallFailed}"));
}

}  // namespace
