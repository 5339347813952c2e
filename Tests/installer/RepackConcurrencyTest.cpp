// A file list checked on the main thread and installed on a thread started
// through the bridge, as the engine runs it: the install thread patches a
// game that is still running, so its wait posts progress messages that the
// main thread serves, until the game quits.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileOperations/Converter.h"
#include "InstallerState.h"
#include "Platform/Process.h"
#include "Seams/UIBridge.h"
#include "Support/OperationProbe.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/Services/Services.h"
#include "archive/Support/ArchiveBuilder.h"

namespace
{

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using Bytes = std::vector<std::uint8_t>;

// The terminating null is left out, so the byte count equals the text length that the patch header
// and size attribute use.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Drives the wait by its number of polls instead of by time, so the game quits at a fixed point
// however fast the machine is.
class QuitAfterPolls : public RepackClock
{
  public:
    // A constant reading means no time passes on this clock, so a wait measured by it cannot run
    // out before the game quits.
    std::uint32_t GetSeconds() override { return 1000; }
    void SleepPoll() override
    {
        // The test for exactly 30 writes the quit file once. Polls 1 to 29 return at once, and
        // those from 30 on pause for 2 ms.
        const int n = ++polls;
        if (n == 30)
            PCB::WriteFile(quitFile, B("quit"));
        // Lets the game see the file and end.
        if (n >= 30)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::atomic<int> polls{0};
    std::string quitFile;
};

// Shared by both threads. Only done is atomic; the main thread reads committed and statuses after
// the thread has finished.
struct InstallThread
{
    OperationList* list = nullptr;
    std::atomic<bool> done{false};
    bool committed = false;
    std::vector<InstallerStatus> statuses;
};

// Each step runs only if the ones before it succeeded, since ok short-circuits the chain. A
// failure anywhere, including in ResolveConflicts itself, ends in UncreateAllObjects, so the
// working objects are either committed or rolled back.
void RunInstallThread(void* argument)
{
    auto* run = static_cast<InstallThread*>(argument);
    bool ok = g_conflictManager.CreateAllObjects(run->statuses);
    ok = ok && run->list->RunPreflight(run->statuses);
    ok = ok && run->list->RunExecute(run->statuses);
    ok = ok && run->list->RunPostflight(run->statuses);
    if (ok && g_conflictManager.ResolveConflicts(run->statuses))
        run->committed = true;
    else
        g_conflictManager.UncreateAllObjects(run->statuses);
    // Stored last: a reader that sees true also sees the plain fields written before it.
    run->done = true;
}

TEST(RepackConcurrencyTest, AnInstallThreadWaitsForTheGameWhileTheMainThreadServesItsMessages)
{
    Varnholt::Test::TempFolder folder;
    const std::string game = folder / "Game";
    const std::string macos = game + "/Game.app/Contents/MacOS";
    std::filesystem::create_directories(macos);
    std::filesystem::create_directories(game + "/Game.app/Contents/Resources");
    // Both versions have the same length and differ in the last character, so only a comparison of
    // the bytes shows that the patch was applied.
    const Bytes before = B("resource file of the running game, version 1");
    const Bytes after = B("resource file of the running game, version 2");
    ASSERT_TRUE(PCB::WriteFile(game + "/Game.app/Contents/Resources/data.dat", before));
    const std::string patches = folder / "patch.krv";
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("data.dat.ptc",
                PCB::BSDiff(PCB::HeaderFor(2, before, static_cast<std::uint32_t>(after.size())),
                            PCB::SimpleDifference(before, after)),
                0);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(patches, builder.Build()));

    // These objects are global to the test program, so what an earlier test left in them has to go
    // first.
    InstallerLocalization.Clear();
    g_installerState.Reset();
    g_conflictManager.Reset();
    Conditions::ClearRunConditions();
    g_installerState.SetString(k_installPath, game);
    Varnholt::Test::ScriptedEngine engine;
    Varnholt::Test::ScopedEngineServices useEngine{engine};
    Varnholt::Test::RecordingBridge bridge;
    Varnholt::Test::ScopedUIBridge useBridge{bridge};
    bridge.SetInstallPath(game);
    QuitAfterPolls clock;
    clock.quitFile = folder / "quit";
    RepackClock* previousClock = SetRepackClock(&clock);

    // The game, running from its bundle until the quit file exists.
    const std::string program = macos + "/Game";
    // The program must run from inside the bundle, because IsApplicationRunning is asked about the
    // bundle's path.
    std::filesystem::copy_file(std::string(VARNHOLT_BIN_DIR) + "/helperapp", program);
    chmod(program.c_str(), 0755);
    // The child inherits the variable when it is spawned, so it is set just before and removed
    // just after, which keeps it from later children.
    setenv("VARNHOLT_HELPER_WAIT_FOR", clock.quitFile.c_str(), 1);
    std::atomic<bool> exited{false};
    ASSERT_TRUE(Varnholt::Platform::SpawnDetached(
        program, {program}, false, [](void* data, int) { static_cast<std::atomic<bool>*>(data)->store(true); },
        &exited));
    unsetenv("VARNHOLT_HELPER_WAIT_FOR");
    const std::string bundle = game + "/Game.app";
    // Waits up to 12000 times 10 ms, or two minutes. Installing before the game is seen running
    // would leave nothing to wait for.
    for (int i = 0; i < 12000 && !Varnholt::System::IsApplicationRunning(bundle.c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(Varnholt::System::IsApplicationRunning(bundle.c_str()));

    OperationList list;
    // The repack has no "to", so its output takes the path of input0 and replaces the running
    // game's own resource.
    ASSERT_LE(Varnholt::Test::ParseDocument(
                  "<then><pass/><archive origin=\"root\" path=\"" + patches + "\" channel=\"1\">"
                  "<source location=\"user\"><target location=\"user\"><repack_into type=\"file\" "
                  "conflict=\"replace\"><repack type=\"patch\" input0=\"Game.app\\Contents\\Resources\\data.dat\" "
                  "input1=\"data.dat.ptc\" size=\"" + std::to_string(after.size()) + "\"/>"
                  "</repack_into></target></source></archive></then>",
                  list)
                  .GetLevel(),
              WARNING);
    std::vector<InstallerStatus> checked;
    ASSERT_TRUE(list.RunValidate(checked));
    ASSERT_TRUE(list.RunCalculate(checked));
    ASSERT_TRUE(list.RunConflictCheck(checked));

    InstallThread run;
    run.list = &list;
    StartUIThread(RunInstallThread, &run);
    // The main thread serves messages until done is set and joins afterwards, as the install
    // thread posts messages while it waits.
    EXPECT_TRUE(bridge.DrainUntil([&] { return run.done.load(); }));
    bridge.FinishThreads();

    EXPECT_TRUE(run.committed);
    for (const InstallerStatus& status : run.statuses)
        EXPECT_LE(status.GetLevel(), WARNING) << status.GetMessage();
    EXPECT_EQ(PCB::ReadFile(game + "/Game.app/Contents/Resources/data.dat"), after);
    std::vector<std::string> messages;
    for (const auto& call : bridge.CallsOf("ProgressSheetSetMessage"))
        messages.push_back(call.arguments.empty() ? "?" : call.arguments[0]);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), "<WaitingForFileClose>");
    EXPECT_EQ(messages.back(), "<PreparingToInstall>");

    // Written again in case the install ended before poll 30; otherwise the helper would keep
    // running.
    PCB::WriteFile(clock.quitFile, B("quit"));
    // The exit callback writes to a local variable, so the test stays until it has fired or two
    // minutes have passed.
    for (int i = 0; i < 12000 && !exited; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SetRepackClock(previousClock);
    g_installerState.Reset();
    g_conflictManager.Reset();
    Symbols.ResetToDefaults();
}

} // namespace
