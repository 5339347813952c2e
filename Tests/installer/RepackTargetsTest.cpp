// The three repack targets and the seven converters, on files and archives
// made in the test: outputs go to working copies and reach their places only
// when the pass is resolved; a failed output leaves what was there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ConflictManager.h"
#include "FileOperations/ConverterKinds.h"
#include "InstallerFile.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "Packages/Karvo/Enumerator.h"
#include "Platform/ForkStore.h"
#include "Platform/Process.h"
#include "System/Services/Services.h"
#include "Packages/Karvo/QFile.h"
#include "RepackTargets/FileTarget.h"
#include "RepackTargets/ForkTarget.h"
#include "RepackTargets/KRVTarget.h"
#include "StringUtilities.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/RecordingBridge.h"
#include "Support/RecordingTarget.h"
#include "Support/ScopedSeam.h"
#include "Seams/EngineServices.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "archive/Support/ArchiveBuilder.h"
#include "archive/Support/TestUnit.h"

namespace
{

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using Bytes = std::vector<std::uint8_t>;
using Varnholt::Test::RecordingTarget;

// The terminating NUL is left out, so B("short") is five bytes and compares equal to a file that
// holds just those letters.
Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes ReadAll(const std::string& path) { return PCB::ReadFile(path); }

// The Finder information of a file, or empty when it has none (or the file
// system keeps no user attributes).
Bytes FinderInfoOf(const std::string& path)
{
    // Exactly 32 bytes are accepted. A longer value makes getxattr fail because the buffer is too
    // small, and a shorter one gives another count, so both come back as empty, like a missing
    // attribute. Callers check the size before they index into the result.
    Bytes info(32);
    const ssize_t got = getxattr(path.c_str(), "user.com.apple.FinderInfo", info.data(), info.size());
    if (got != 32)
        return Bytes();
    return info;
}

// Tries a real attribute on a throwaway file, because support depends on the file system that
// holds the test folder. The probe is removed again, so it can't turn up among a test's outputs.
bool UserAttributesWork(const std::string& folder)
{
    const std::string probe = folder + "/xattr-probe";
    PCB::WriteFile(probe, B("x"));
    const bool works = setxattr(probe.c_str(), "user.varnholt.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return works;
}

// Stands in for the clock the repack code polls with. The time is frozen at 1000 seconds and a
// poll returns at once, so a wait advances by the number of polls and takes no real time unless
// onPoll sleeps.
class TestClock : public RepackClock
{
  public:
    std::uint32_t GetSeconds() override { return 1000; }
    void SleepPoll() override
    {
        // Counted before the callback runs, so onPoll sees 1 on the first poll and a test that
        // acts at 25 acts during the twenty-fifth.
        ++polls;
        if (onPoll)
            onPoll(polls);
    }
    int polls = 0;
    std::function<void(int)> onPoll;
};

class RepackTargetsTest : public ::testing::Test
{
  protected:
    // The localization, the installer state and the conflict manager are globals shared by the
    // tests in this process, so they are cleared here as well as in the destructor. The previous
    // clock is kept so that the destructor can put it back.
    RepackTargetsTest()
    {
        InstallerLocalization.Clear();
        g_installerState.Reset();
        g_conflictManager.Reset();
        root = folder.Path();
        g_installerState.SetString(k_installPath, root);
        bridge.SetInstallPath(root);
        m_previousClock = SetRepackClock(&clock);
    }
    // The body runs before the members are destroyed, so the folder, the engine and the clock
    // still exist while the working objects are undone and the old clock is restored.
    ~RepackTargetsTest() override
    {
        std::vector<InstallerStatus> statuses;
        // A test that ended before its resolve, through a failed assertion or on purpose, still
        // has working objects. They have to be undone before Reset forgets them.
        if (!g_conflictManager.IsCommitted())
            g_conflictManager.UncreateAllObjects(statuses);
        g_installerState.Reset();
        g_conflictManager.Reset();
        SetRepackClock(m_previousClock);
    }

    // The folder targets' paths are below the target root.
    void BeginPass()
    {
        // Unlike the install path set in the constructor, the target root ends with a slash. Tests
        // call BeginPass before they make a target's conflict checks, since a relative name such
        // as "one" is placed below this root.
        g_installerState.SetString(k_targetRoot, root + "/");
        g_installerState.SetPassIndex(1);
    }
    // Makes the working objects of what was registered.
    void CreateObjects()
    {
        // The conflict checks must come first: this makes objects for what is registered by now. A
        // failed ASSERT here leaves this helper but not the calling test.
        std::vector<InstallerStatus> statuses;
        ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    }
    // Fatal statuses are reported with their messages, so a failed commit shows its cause and not
    // just a false result. Warnings are passed over. Callers wrap the call in ASSERT_TRUE because
    // their later checks read the final files.
    bool Resolve()
    {
        std::vector<InstallerStatus> statuses;
        const bool resolved = g_conflictManager.ResolveConflicts(statuses);
        for (const InstallerStatus& status : statuses)
            if (status.IsFatal())
                ADD_FAILURE() << status.GetMessage();
        return resolved;
    }

    // One whole output through a target: register, create, write, resolve.
    InstallerStatus WriteOne(RepackTarget& target, const std::string& to, const Bytes& data,
                             const std::string& source = "in", const std::string& options = "")
    {
        // A fatal Open returns at once, with neither Write nor Abort. The size declared is the
        // real size of the data, so tests of unknown or wrong sizes call the target themselves.
        InstallerStatus status = target.Open(to, source, static_cast<std::uint32_t>(data.size()), options);
        if (status.IsFatal())
            return status;
        // Empty data skips Write altogether. Open followed by Close must therefore be enough to
        // make an empty output, which the "none" and "empty.txt" cases rely on.
        if (!data.empty())
            status.Combine(target.Write(data.data(), static_cast<std::uint32_t>(data.size())));
        // After a fatal Write the output is aborted instead of closed. The write's status is kept
        // and combined with the result of the Abort, so the caller still sees the failure.
        status.Combine(status.IsFatal() ? target.Abort() : target.Close());
        return status;
    }

    Varnholt::Test::TempFolder folder;
    std::string root;
    Varnholt::Test::ScriptedEngine engine;
    // Declared after the engine it refers to, and so destroyed before it. The bridge and its
    // scoped holder follow the same order, and swapping either pair would leave a reference to a
    // dead object.
    Varnholt::Test::ScopedEngineServices useEngine{engine};
    Varnholt::Test::RecordingBridge bridge;
    Varnholt::Test::ScopedUIBridge useBridge{bridge};
    TestClock clock;

  private:
    RepackClock* m_previousClock = nullptr;
};

// ---------------------------------------------------------------------------
// File and fork targets.

TEST_F(RepackTargetsTest, FileOutputsAreWrittenToWorkingFilesAndCountWholeBlocks)
{
    BeginPass();
    FileTarget target(g_replaceConflictResolution, nullptr);
    PCB::WriteFile(root + "/old.dat", B("a much longer earlier content"));
    for (const char* name : {"one", "none", "more", "old.dat"})
        ASSERT_EQ(target.ConflictCheck(name).GetLevel(), SUCCESS) << name;
    CreateObjects();
    // The count goes up by whole blocks of 4096 bytes. One byte costs one block, nothing costs
    // nothing, and 4097 bytes need a second block: 2 * 4096 = 8192.
    const struct
    {
        const char* to;
        std::uint32_t size;
        std::uint64_t added;
    } cases[] = {{"one", 1, 4096}, {"none", 0, 0}, {"more", 4097, 8192}};
    for (const auto& c : cases) {
        // The counter is a running total over the outputs, so each case compares it with its own
        // starting value.
        const std::uint64_t before = g_installerState.GetBytesWritten();
        ASSERT_EQ(WriteOne(target, c.to, Bytes(c.size, 'x')).GetLevel(), SUCCESS);
        EXPECT_EQ(g_installerState.GetBytesWritten() - before, c.added) << c.to;
    }
    // A second, shorter output to the same file keeps only its own bytes.
    ASSERT_EQ(WriteOne(target, "old.dat", B("first output, rather long")).GetLevel(), SUCCESS);
    // The first output has 25 bytes and the second has 5. If the working file weren't cut on the
    // second Open, the tail of the first would follow "short" in the committed file.
    ASSERT_EQ(WriteOne(target, "old.dat", B("short")).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadAll(root + "/old.dat"), B("a much longer earlier content")); // not before the commit
    ASSERT_TRUE(Resolve());
    EXPECT_EQ(ReadAll(root + "/old.dat"), B("short"));
    EXPECT_EQ(ReadAll(root + "/more").size(), 4097u);
    EXPECT_EQ(ReadAll(root + "/none").size(), 0u);
}

// The option is applied when it holds exactly the eight characters of a type and a creator. The
// four-character value is no error: its output succeeds too, but no type or creator is stored for
// it.
TEST_F(RepackTargetsTest, TypeAndCreatorOfEightCharactersAreStored)
{
    if (!UserAttributesWork(root))
        GTEST_SKIP() << "the file system keeps no user extended attributes";
    BeginPass();
    FileTarget target(ConflictResolution(), nullptr);
    ASSERT_EQ(target.ConflictCheck("eight").GetLevel(), SUCCESS);
    ASSERT_EQ(target.ConflictCheck("four").GetLevel(), SUCCESS);
    CreateObjects();
    ASSERT_EQ(WriteOne(target, "eight", B("x"), "in", "type_and_creator/Z!rvZyr!").GetLevel(), SUCCESS);
    ASSERT_EQ(WriteOne(target, "four", B("x"), "in", "type_and_creator/Z!rv").GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
    const Bytes info = FinderInfoOf(root + "/eight");
    ASSERT_EQ(info.size(), 32u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 8), B("Z!rvZyr!"));
    // The attribute may be missing, or may be there with its first eight bytes zero. Both mean
    // that no type or creator was set.
    const Bytes none = FinderInfoOf(root + "/four");
    EXPECT_TRUE(none.empty() || Bytes(none.begin(), none.begin() + 8) == Bytes(8, 0));
}

TEST_F(RepackTargetsTest, AFinderAttributeTheFileSystemRefusesIsAWarningThatKeepsTheOutput)
{
    BeginPass();
    FileTarget target(ConflictResolution(), nullptr);
    ASSERT_EQ(target.ConflictCheck("typed").GetLevel(), SUCCESS);
    CreateObjects();
    // The seam is global, so it is switched off straight after the write and before the first
    // check. A failing assertion then can't leave it on for later tests.
    Varnholt::Platform::SetForkStoreUnsupportedForTesting(true);
    const InstallerStatus status = WriteOne(target, "typed", B("kept bytes"), "in", "type_and_creator/Z!rvZyr!");
    Varnholt::Platform::SetForkStoreUnsupportedForTesting(false);
    EXPECT_EQ(status.GetLevel(), WARNING) << status.GetMessage();
    ASSERT_TRUE(Resolve());
    EXPECT_EQ(ReadAll(root + "/typed"), B("kept bytes"));
}

// Postflight recognises the plist by its place in the bundle, whatever the case of its letters,
// and takes backslashes as separators. Another file in the same Contents folder, PkgInfo, leaves
// the bundle's time alone. No output is written here: Postflight is called on its own.
TEST_F(RepackTargetsTest, AnInfoPlistMakesItsBundleNewer)
{
    BeginPass();
    ASSERT_EQ(mkdir((root + "/Foo.app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/Foo.app/Contents").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/Bar.app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/Bar.app/Contents").c_str(), 0755), 0);
    // The times are set after the Contents folders are made, because making an entry in a folder
    // renews that folder's modification time. In the other order both bundles would look new from
    // the start.
    struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimes((root + "/Foo.app").c_str(), past), 0);
    ASSERT_EQ(utimes((root + "/Bar.app").c_str(), past), 0);
    FileTarget target(ConflictResolution(), nullptr);
    EXPECT_EQ(target.Postflight("Foo.app\\Contents\\info.PLIST").GetLevel(), SUCCESS);
    EXPECT_EQ(target.Postflight("Bar.app\\Contents\\PkgInfo").GetLevel(), SUCCESS);
    struct stat foo{};
    struct stat bar{};
    ASSERT_EQ(stat((root + "/Foo.app").c_str(), &foo), 0);
    ASSERT_EQ(stat((root + "/Bar.app").c_str(), &bar), 0);
    EXPECT_GT(foo.st_mtime, 1000000);
    EXPECT_EQ(bar.st_mtime, 1000000);
}

// The prefix of the source name chooses the fork, in either case: "rf.Icon" goes to the resource
// fork, and "DF.Plain" and "df.Kept" go to the data fork. The destination name carries no prefix,
// and a source without one is refused.
TEST_F(RepackTargetsTest, ForksAreChosenByTheInputsNameAndTrailersSetFinderInformation)
{
    // Asked once at the start, because the test runs in part without attributes. The data forks
    // are checked in either case, and the skip further down leaves out just the checks that need
    // attributes.
    const bool attributes = UserAttributesWork(root);
    BeginPass();
    ForkTarget target(ConflictResolution(), nullptr);
    for (const char* name : {"Icon", "Plain", "Kept"})
        ASSERT_EQ(target.ConflictCheck(name).GetLevel(), SUCCESS);
    CreateObjects();

    const InstallerStatus unnamed = WriteOne(target, "Icon", B("data"), "Resources\\Icon");
    EXPECT_EQ(unnamed.GetLevel(), ERROR);
    EXPECT_EQ(unnamed.GetMessage(), "Couldn't identify destination fork of \"Resources/Icon\"; the destination "
                                    "filename wasn't prefixed with either \"DF.\" or \"RF.\" <ContactTechSupport> "
                                    "(ForkTarget::Open)");

    // The fork target counts the size given to Open.
    const std::uint64_t before = g_installerState.GetBytesWritten();
    // A warning is accepted as well as success, since a file system that refuses the attribute
    // gives a warning and not an error. The 14 bytes count as one block of 4096 although they
    // don't go to the data fork.
    ASSERT_LE(WriteOne(target, "Icon", B("resource bytes"), "rf.Icon").GetLevel(), WARNING);
    EXPECT_EQ(g_installerState.GetBytesWritten() - before, 4096u);

    // A trailer alone with flag 0x1: an empty data fork, the other flags
    // applied.
    std::uint8_t trailer[32] = {':', 'V', 'E', 'R', 0, 0, 0, 0, 0x0B, 0, 0x34, 0x12,
                                0x76, 0x72, 0x21, 0x5A, 0x21, 0x72, 0x79, 0x5A};
    // The output consists of the 32 trailer bytes and nothing else, so once the trailer is taken
    // off the data fork is empty. That is checked after the resolve.
    ASSERT_LE(WriteOne(target, "Plain", Bytes(trailer, trailer + 32), "DF.Plain").GetLevel(), WARNING);
    // Without 0x1 the trailer stays in the data.
    trailer[8] = 0x02;
    // Seven bytes of payload and 32 of trailer must come back as 39 bytes. The flag 0x02 was also
    // part of the earlier 0x0B, and it still sets the type and creator, so reading a trailer and
    // removing it are separate decisions.
    Bytes kept = B("payload");
    kept.insert(kept.end(), trailer, trailer + 32);
    ASSERT_LE(WriteOne(target, "Kept", kept, "df.Kept").GetLevel(), WARNING);
    ASSERT_TRUE(Resolve());

    EXPECT_EQ(ReadAll(root + "/Plain").size(), 0u);
    EXPECT_EQ(ReadAll(root + "/Kept"), kept);
    if (!attributes)
        GTEST_SKIP() << "the file system keeps no user extended attributes";
    // The buffer is larger than the expected 14 bytes and is then cut to what was returned, so
    // extra bytes in the fork would show up in the comparison.
    Bytes fork(64);
    const ssize_t got = getxattr((root + "/Icon").c_str(), "user.com.apple.ResourceFork", fork.data(), fork.size());
    ASSERT_GE(got, 0);
    fork.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(fork, B("resource bytes"));
    const Bytes info = FinderInfoOf(root + "/Plain");
    ASSERT_EQ(info.size(), 32u);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 8), B("Z!rvZyr!"));
    // The flags are stored in the opposite byte order to the trailer: 0x34, 0x12 there becomes
    // 0x12, 0x34 in the Finder information.
    EXPECT_EQ(info[8], 0x12);
    EXPECT_EQ(info[9], 0x34);
    const Bytes keptInfo = FinderInfoOf(root + "/Kept");
    ASSERT_EQ(keptInfo.size(), 32u);
    EXPECT_EQ(Bytes(keptInfo.begin(), keptInfo.begin() + 8), B("Z!rvZyr!"));
}

// Withdrawing cancels the replacement of a file that was there and the creation of one that
// wasn't. "game.dat" is withdrawn after bytes were written to its working file, "new.dat" without
// ever being opened, and the resolve succeeds with both gone from the pass.
TEST_F(RepackTargetsTest, AFailedOutputIsWithdrawnAndTheEarlierFileStays)
{
    BeginPass();
    PCB::WriteFile(root + "/game.dat", B("the player's file"));
    FileTarget target(g_replaceConflictResolution, nullptr);
    ASSERT_EQ(target.ConflictCheck("game.dat").GetLevel(), SUCCESS);
    ASSERT_EQ(target.ConflictCheck("new.dat").GetLevel(), SUCCESS);
    CreateObjects();
    ASSERT_EQ(target.Open("game.dat", "in", 5, "").GetLevel(), SUCCESS);
    ASSERT_EQ(target.Write("junk!", 5).GetLevel(), SUCCESS);
    // The output is ended before it is withdrawn, the order in which a failed output is given up.
    // The second Abort below finds no output open and has to be harmless.
    target.Abort();
    EXPECT_EQ(target.WithdrawOutput("game.dat", "").GetLevel(), SUCCESS);
    target.Abort();
    EXPECT_EQ(target.WithdrawOutput("new.dat", "").GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
    EXPECT_EQ(ReadAll(root + "/game.dat"), B("the player's file"));
    EXPECT_EQ(access((root + "/new.dat").c_str(), F_OK), -1);
}

// A folder target has no archive, so the archive calls are answered with an error that names the
// base class. Paths that climb out of the target root, or are absolute, are refused by the
// conflict check, before any output could be opened.
TEST_F(RepackTargetsTest, FolderTargetsRefuseArchiveWorkAndPathsOutsideTheirFolder)
{
    BeginPass();
    FileTarget target(ConflictResolution(), nullptr);
    KRVFile member;
    EXPECT_EQ(target.DoKRVCopy(member, "x").GetMessage(),
              "Current target is not an KRV archive. (RepackTarget::DoKRVCopy)");
    QFileArchive archive = nullptr;
    EXPECT_EQ(target.GetKRVArchive(&archive).GetMessage(),
              "Current target is not an KRV archive. (RepackTarget::GetKRVArchive)");
    const InstallerStatus climbing = target.ConflictCheck("..\\outside.dat");
    EXPECT_EQ(climbing.GetLevel(), ERROR);
    EXPECT_EQ(climbing.GetMessage(), "Invalid path \"../outside.dat\" in the installer file list. "
                                     "<ContactTechSupport> (FileTarget::ConflictCheck)");
    EXPECT_EQ(target.ConflictCheck("/etc/passwd").GetLevel(), ERROR);
    // Looks under the absolute path the climbing name would have led to: for a root of /tmp/x that
    // is /tmp/outside.dat. Nothing may be registered there, or a later CreateAllObjects would act
    // outside the folder.
    EXPECT_EQ(g_conflictManager.FindObject(root.substr(0, root.rfind('/')) + "/outside.dat"), nullptr);

    RecordingTarget recording;
    std::string inputs[8];
    std::uint32_t channels[8] = {};
    std::uint8_t md5s[8][16] = {};
    // The converter asks its target for the archive and passes the refusal on unchanged, so the
    // message names the target's method and not the converter.
    EXPECT_EQ(DeleteMarkerConverter().Repack(&target, inputs, channels, md5s, "x", "", 0, false).GetMessage(),
              "Current target is not an KRV archive. (RepackTarget::GetKRVArchive)");
}

// ---------------------------------------------------------------------------
// The wait for a running game.

class RunningGameTest : public RepackTargetsTest
{
  protected:
    // Copies the helper program into a bundle of the test tree and starts it;
    // it runs until the quit file exists.
    void StartGame(const std::string& bundle)
    {
        // The helper has to be a real process whose program file lies inside the bundle, as the
        // running check is asked about the bundle's path. data.dat gives the tests an existing
        // file in the same bundle to preflight.
        const std::string macos = root + "/" + bundle + "/Contents/MacOS";
        std::filesystem::create_directories(macos);
        std::filesystem::create_directories(root + "/" + bundle + "/Contents/Resources");
        ASSERT_TRUE(PCB::WriteFile(root + "/" + bundle + "/Contents/Resources/data.dat", B("game data")));
        program = macos + "/Game";
        std::filesystem::copy_file(std::string(VARNHOLT_BIN_DIR) + "/helperapp", program);
        chmod(program.c_str(), 0755);
        quitFile = root + "/quit";
        // The variable is set just around the start, so the child inherits it and programs started
        // later don't. The path must be in quitFile before this, since QuitGame signals through
        // the same file.
        setenv("VARNHOLT_HELPER_WAIT_FOR", quitFile.c_str(), 1);
        exited = false;
        ASSERT_TRUE(Varnholt::Platform::SpawnDetached(
            program, {program}, false, [](void* data, int) { static_cast<std::atomic<bool>*>(data)->store(true); },
            &exited));
        unsetenv("VARNHOLT_HELPER_WAIT_FOR");
        // A started process may not be visible to the check at once. Without this wait Preflight
        // could find nothing running and pass without polling. The limit is 12000 * 10 ms, or two
        // minutes.
        const std::string bundlePath = root + "/" + bundle;
        // A guard against hanging, not a measure of speed.
        for (int i = 0; i < 12000 && !Varnholt::System::IsApplicationRunning(bundlePath.c_str()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(Varnholt::System::IsApplicationRunning(bundlePath.c_str()));
    }
    // Asks the helper to end by making the file it waits for, then waits for the exit callback,
    // for two minutes at the most. It may be called again after the game has ended.
    void QuitGame()
    {
        PCB::WriteFile(quitFile, B("quit"));
        for (int i = 0; i < 12000 && !exited; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The exit callback holds a pointer to exited, so the process has to be gone before that
    // member is destroyed. This also ends the game in tests that leave it running, and does so
    // before the base class removes the folder.
    ~RunningGameTest() override { QuitGame(); }

    // The texts set on the progress sheet, in call order. A call without arguments shows as "?" so
    // that it still takes its place in the sequence.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const auto& call : bridge.CallsOf("ProgressSheetSetMessage"))
            messages.push_back(call.arguments.empty() ? "?" : call.arguments[0]);
        return messages;
    }

    std::string program;
    std::string quitFile;
    // Atomic because the exit callback may run on another thread than the one that loops in
    // QuitGame.
    std::atomic<bool> exited{false};
};

TEST_F(RunningGameTest, TheInstallWaitsWhileTheGameRunsFromItsBundle)
{
    StartGame("Game.app");
    BeginPass();
    FileTarget target(ConflictResolution(), nullptr);
    // The game is told to quit at poll 25, which leaves enough polls for the message to change
    // several times. From then on each poll really sleeps 2 ms, since the helper needs real time
    // to exit while the test clock would let the loop spin.
    clock.onPoll = [&](int polls) {
        if (polls == 25)
            PCB::WriteFile(quitFile, B("quit"));
        if (polls >= 25)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    EXPECT_EQ(target.Preflight("Game.app\\Contents\\Resources\\data.dat").GetLevel(), SUCCESS);
    const std::vector<std::string> messages = Messages();
    // The message alternates between the text and nothing while the wait goes on, and ends with
    // the preparing text once the game is gone. The number of changes depends on how fast the
    // helper exits, so just the first three and the last are fixed.
    ASSERT_GE(messages.size(), 5u);
    EXPECT_EQ(messages[0], "<WaitingForFileClose>");
    EXPECT_EQ(messages[1], "");
    EXPECT_EQ(messages[2], "<WaitingForFileClose>");
    EXPECT_EQ(messages.back(), "<PreparingToInstall>");
}

TEST_F(RunningGameTest, AStopDuringTheWaitCancels)
{
    StartGame("Game.app");
    BeginPass();
    FileTarget target(ConflictResolution(), nullptr);
    // The stop arrives at the twelfth poll, with the game still running. Preflight has to notice
    // it inside the wait, as the game is not told to quit before the fixture's destructor.
    clock.onPoll = [&](int polls) {
        if (polls == 12)
            engine.SetCancelRequested(true);
    };
    EXPECT_EQ(target.Preflight("Game.app\\Contents\\Resources\\data.dat"),
              InstallerStatus(CANCEL, "<FilesMustBeClosed>"));
    engine.SetCancelRequested(false);
}

// The launcher's bundle is truly running here, so the missing wait comes from the rules and not
// from an idle bundle. data.dat exists and new.dat does not; neither call polls the clock or sets
// a message.
TEST_F(RunningGameTest, TheLauncherAndNewFilesNeverWait)
{
    StartGame("Zyrhold Launcher.app");
    BeginPass();
    FileTarget target(ConflictResolution(), nullptr);
    EXPECT_EQ(target.Preflight("Zyrhold Launcher.app\\Contents\\Resources\\data.dat").GetLevel(), SUCCESS);
    EXPECT_EQ(target.Preflight("Zyrhold Launcher.app\\Contents\\Resources\\new.dat").GetLevel(), SUCCESS);
    EXPECT_TRUE(Messages().empty());
    EXPECT_EQ(clock.polls, 0);
}

// ---------------------------------------------------------------------------
// The archive target.

struct MemberFacts
{
    // Stays false when the archive or the member can't be opened, so tests check it before they
    // trust the other fields.
    bool present = false;
    bool compressed = false;
    Bytes data;
    std::uint32_t crc = 0;
};

// Opens the archive afresh for each call, so after a resolve it reads what reached the container's
// final place and not what the target still had in memory.
MemberFacts ReadMember(const std::string& archivePath, const std::string& name)
{
    MemberFacts facts;
    KRVArchive archive;
    if (archive.Open(archivePath.c_str(), 0, 0).IsFatal())
        return facts;
    KRVFile file;
    if (file.OpenFromArchive(name.c_str(), archive.GetArchive()).IsFatal())
        return facts;
    facts.present = true;
    std::uint32_t size = 0;
    std::uint32_t stored = 0;
    file.GetFileSize(&size);
    file.GetCompressedFileSize(&stored);
    // Derived from the sizes: a member kept as it is takes as many bytes as it holds. Test data
    // must be compressible for this to tell the cases apart, and an empty member counts as not
    // compressed.
    facts.compressed = stored < size;
    facts.data.resize(size);
    if (size != 0)
        file.Read(0, size, facts.data.data());
    facts.crc = file.GetCRC();
    return facts;
}

// A failure ends the list early and looks the same as an archive without markers. The callers
// expect a marker by name, so a failure still shows in their comparison.
std::vector<std::string> DeletionMarkers(const std::string& archivePath)
{
    std::vector<std::string> markers;
    KRVArchive archive;
    if (archive.Open(archivePath.c_str(), 0, 0).IsFatal())
        return markers;
    KRVEnumerator enumerator;
    if (enumerator.Open(archive.GetArchive(), nullptr,
                        QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES | QFILE_ENUM_DELETION_MARKERS).IsFatal())
        return markers;
    for (;;) {
        std::string name;
        bool marker = false;
        // The enumeration has no count: an empty name marks its end. Ordinary files are listed
        // too, and the marker flag sorts them out.
        if (enumerator.Enumerate(name, &marker).IsFatal() || name.empty())
            break;
        if (marker)
            markers.push_back(name);
    }
    return markers;
}

TEST_F(RepackTargetsTest, AnArchiveTargetStoresMediaCompressesTheRestAndStampsTheContainer)
{
    BeginPass();
    const std::string container = root + "/Game.krv";
    auto* target = static_cast<KRVTarget*>(
        CreateKRVTarget("Game.krv", g_replaceConflictResolution, nullptr, "type_and_creator/Z!rvZyr!"));
    ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
    CreateObjects();
    // The same text goes into all four members, so whether a member is compressed can depend on
    // its name alone.
    const Bytes text = Varnholt::Test::TextBytes(20000);
    for (const char* name : {"a.mp3", "a.dat", "a.KRV", "noext"})
        ASSERT_EQ(WriteOne(*target, name, text).GetLevel(), SUCCESS) << name;
    ASSERT_EQ(WriteOne(*target, "empty.txt", Bytes()).GetLevel(), SUCCESS);
    // A deletion marker goes through the normal Open and Close, told apart by the option. It has
    // no source and no bytes, so without the option it would be an empty member like "empty.txt".
    ASSERT_EQ(WriteOne(*target, "gone.dat", Bytes(), "", "delete_marker/1").GetLevel(), SUCCESS);
    // Unknown size: the first write sets it, a second write overruns.
    ASSERT_EQ(target->Open("sized.dat", "in", 0xFFFFFFFF, "").GetLevel(), SUCCESS);
    ASSERT_EQ(target->Write(text.data(), 300).GetLevel(), SUCCESS);
    const InstallerStatus overrun = target->Write(text.data(), 1);
    EXPECT_EQ(overrun.GetLevel(), ERROR);
    EXPECT_NE(overrun.GetMessage().find("(KRVTarget::Write/overrun)"), std::string::npos);
    ASSERT_EQ(target->Close().GetLevel(), SUCCESS);
    // The target is released before the resolve, here and in the other archive tests, so its work
    // on the container is over when the working copy takes its final place. The pointer is not
    // used afterwards.
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());

    // The extension decides: ".mp3" and ".KRV" are stored as they are, while ".dat" and a name
    // without an extension are compressed.
    const struct
    {
        const char* name;
        bool compressed;
    } members[] = {{"a.mp3", false}, {"a.dat", true}, {"a.KRV", false}, {"noext", true}};
    for (const auto& m : members) {
        const MemberFacts facts = ReadMember(container, m.name);
        ASSERT_TRUE(facts.present) << m.name;
        EXPECT_EQ(facts.compressed, m.compressed) << m.name;
        EXPECT_EQ(facts.data, text) << m.name;
        EXPECT_EQ(facts.crc, PCB::Crc32(text)) << m.name;
    }
    const MemberFacts empty = ReadMember(container, "empty.txt");
    EXPECT_TRUE(empty.present);
    EXPECT_TRUE(empty.data.empty());
    EXPECT_EQ(ReadMember(container, "sized.dat").data, Bytes(text.begin(), text.begin() + 300));
    EXPECT_EQ(DeletionMarkers(container), std::vector<std::string>{"gone.dat"});
    // The type and creator option was given for the whole container, so it is looked for on the
    // archive file. Without attributes this part is left out and the checks above still count.
    if (UserAttributesWork(root)) {
        const Bytes info = FinderInfoOf(container);
        ASSERT_EQ(info.size(), 32u);
        EXPECT_EQ(Bytes(info.begin(), info.begin() + 8), B("Z!rvZyr!"));
    }
}

// The target gathers a member's writes into larger requests: small writes,
// writes that cross the gathering limit and writes larger than it leave the
// member's bytes in the order they were given. (Every write but a member's
// last is whole sectors, as the archive asks.)
TEST_F(RepackTargetsTest, AMemberKeepsItsBytesInOrderWhateverTheWriteSizes)
{
    constexpr std::uint32_t k_limit = KRVTarget::k_stagingSize;
    // The sizes sit around the gathering limit. "crossing.dat" stops 4096 bytes short of it, and
    // its next 8192 bytes go 4096 past. "large.dat" brings a write larger than the limit when
    // bytes are already waiting, and "exact.dat" fills the limit to the byte twice.
    const struct
    {
        const char* name;
        std::vector<std::uint32_t> writes;
    } cases[] = {
        {"small.dat", {4096, 8192, 300}},
        {"chunks.dat", std::vector<std::uint32_t>(17, 0x80000)},
        {"crossing.dat", {k_limit - 4096, 8192, 0x80000, 5}},
        {"large.dat", {0x80000, k_limit + 4096, 7}},
        {"exact.dat", {k_limit, k_limit}},
    };
    BeginPass();
    const std::string container = root + "/Order.krv";
    auto* target = static_cast<KRVTarget*>(CreateKRVTarget("Order.krv", g_replaceConflictResolution, nullptr, ""));
    ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
    CreateObjects();
    std::vector<Bytes> expected;
    for (const auto& c : cases) {
        std::uint64_t total = 0;
        for (const std::uint32_t n : c.writes)
            total += n;
        expected.push_back(Varnholt::Test::TextBytes(static_cast<std::uint32_t>(total), 3));
        const Bytes& data = expected.back();
        // The exact total is declared up front, so the writes must add up to it: for "small.dat"
        // 4096 + 8192 + 300 = 12588.
        ASSERT_EQ(target->Open(c.name, "in", static_cast<std::uint32_t>(total), "").GetLevel(), SUCCESS) << c.name;
        std::size_t at = 0;
        for (const std::uint32_t n : c.writes) {
            ASSERT_EQ(target->Write(data.data() + at, n).GetLevel(), SUCCESS) << c.name;
            at += n;
        }
        ASSERT_EQ(target->Close().GetLevel(), SUCCESS) << c.name;
    }
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const MemberFacts facts = ReadMember(container, cases[i].name);
        ASSERT_TRUE(facts.present) << cases[i].name;
        EXPECT_TRUE(facts.data == expected[i]) << cases[i].name;
        EXPECT_EQ(facts.crc, PCB::Crc32(expected[i])) << cases[i].name;
    }
}

TEST_F(RepackTargetsTest, DisabledCompressionAndNonDestructiveRunsStoreEveryMemberWithItsCRC)
{
    // Two ways to the same result: the first run disables compression through the container's
    // option, the second leaves the option empty and sets the engine to nondestructive. One cause
    // is active per run, so neither hides a fault in the other.
    for (const bool nonDestructive : {false, true}) {
        SCOPED_TRACE(nonDestructive ? "non-destructive" : "compression disabled");
        // The first run's pass is already resolved, so the second starts from an empty conflict
        // manager. It also uses another container name, as the first container is there by then.
        g_conflictManager.Reset();
        engine.SetOption(InstallerOptions::nondestructive, nonDestructive ? "1" : "");
        BeginPass();
        const std::string name = nonDestructive ? "Plain.krv" : "Stored.krv";
        RepackTarget* target =
            CreateKRVTarget(name, ConflictResolution(), nullptr, nonDestructive ? "" : "disable_compression/1");
        ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
        CreateObjects();
        const Bytes text = Varnholt::Test::TextBytes(20000);
        ASSERT_EQ(WriteOne(*target, "a.dat", text).GetLevel(), SUCCESS);
        EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
        ASSERT_TRUE(Resolve());
        const MemberFacts facts = ReadMember(root + "/" + name, "a.dat");
        ASSERT_TRUE(facts.present);
        EXPECT_FALSE(facts.compressed);
        EXPECT_EQ(facts.crc, PCB::Crc32(text));
    }
    engine.SetOption(InstallerOptions::nondestructive, "");
}

TEST_F(RepackTargetsTest, AContainerOutsideTheTargetRootIsRefusedBeforeAnythingIsWritten)
{
    BeginPass();
    RepackTarget* target = CreateKRVTarget("..\\Outside.krv", ConflictResolution(), nullptr, "");
    EXPECT_EQ(target->ContainerConflictCheck(),
              InstallerStatus(ERROR, "Invalid path \"../Outside.krv\" in the installer file list. "
                                     "<ContactTechSupport> (KRVTarget::ContainerConflictCheck)"));
    // The refused check isn't the last barrier: an Open after it fails too, so a caller that
    // overlooks the refusal can't write the container. Releasing the target still succeeds
    // although it never opened an archive.
    EXPECT_EQ(target->Open("a.dat", "in", 1, "").GetLevel(), ERROR);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    EXPECT_EQ(access((root + "/../Outside.krv").c_str(), F_OK), -1);
}

TEST_F(RepackTargetsTest, ArchivesFlushAfterEvery64MiBAndCountTheFilesGrowth)
{
    BeginPass();
    RepackTarget* target = CreateKRVTarget("Big.krv", ConflictResolution(), nullptr, "disable_compression/1");
    ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
    CreateObjects();
    // Random bytes with compression disabled, so each member adds a full mebibyte and the
    // threshold can be counted in members.
    const Bytes mebibyte = Varnholt::Test::RandomBytes(1u << 20);
    const std::uint64_t start = g_installerState.GetBytesWritten();
    // 63 members make 63 MiB, one short of the threshold, so the counter hasn't moved at all. The
    // next member completes 64 MiB and brings the whole growth in at once.
    for (int i = 0; i < 63; ++i)
        ASSERT_EQ(WriteOne(*target, FormatString("m%02d.bin", i), mebibyte).GetLevel(), SUCCESS);
    EXPECT_EQ(g_installerState.GetBytesWritten(), start);
    ASSERT_EQ(WriteOne(*target, "m63.bin", mebibyte).GetLevel(), SUCCESS);
    // At least 64 MiB and not exactly, because the file's growth is counted and an archive holds
    // more than its members' bytes.
    EXPECT_GE(g_installerState.GetBytesWritten() - start, 64u << 20);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
}

TEST_F(RepackTargetsTest, OneLongStreamFlushesWhenItsMemberCloses)
{
    // One mebibyte above the 64 MiB at which the previous test saw a flush, but in a single
    // member, so there is no earlier member whose close could have caused the count.
    const std::uint32_t size = 65u << 20;
    ASSERT_TRUE(PCB::WriteFile(root + "/long.bin", Bytes(size, 'z')));
    g_installerState.SetString(k_sourceRoot, root + "/");
    BeginPass();
    RepackTarget* target = CreateKRVTarget("Long.krv", ConflictResolution(), nullptr, "disable_compression/1");
    ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
    CreateObjects();
    std::string inputs[8] = {"long.bin"};
    std::uint32_t channels[8] = {};
    std::uint8_t md5s[8][16] = {};
    const std::uint64_t start = g_installerState.GetBytesWritten();
    PassthroughConverter converter;
    EXPECT_EQ(converter.Repack(target, inputs, channels, md5s, "long.bin", "", size, false).GetLevel(), SUCCESS);
    // The flush came at the close: the file's growth is counted.
    EXPECT_GE(g_installerState.GetBytesWritten() - start, static_cast<std::uint64_t>(size));
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
}

// ---------------------------------------------------------------------------
// Converters into a recording target.

class ConverterKindsTest : public RepackTargetsTest
{
  protected:
    // Passes the fixture's input arrays along. They keep their values between runs of one test, so
    // a block that needs fewer inputs than the one before must clear the slots left over.
    InstallerStatus Run(Converter& converter, RepackTarget& target, const std::string& to, std::uint32_t size,
                        bool estimate = false)
    {
        return converter.Repack(&target, inputs, channels, md5s, to, "", size, estimate);
    }
    // Also points the source root at the test folder, which is how a bare name in inputs is found
    // on disk. The root ends with a slash because names are added to it directly.
    void DiskInput(const std::string& name, const Bytes& bytes)
    {
        g_installerState.SetString(k_sourceRoot, root + "/");
        ASSERT_TRUE(PCB::WriteFile(root + "/" + name, bytes));
    }

    std::string inputs[8];
    std::uint32_t channels[8] = {};
    std::uint8_t md5s[8][16] = {};
};

// Counts plain substrings of the target's trace. Calls with arguments are looked for with their
// bracket, as in "Write(", while Close and Abort are recorded without one.
int CountOf(const std::string& trace, const std::string& call)
{
    int count = 0;
    for (std::size_t at = trace.find(call); at != std::string::npos; at = trace.find(call, at + 1))
        ++count;
    return count;
}

TEST_F(ConverterKindsTest, ThePassthroughCopiesInChunksWhereTheTargetTakesThem)
{
    // Chunks are 512 KiB and start at 4 MiB: 10 MiB gives 20 writes and exactly 4 MiB gives 8, but
    // one byte less goes in a single write. A target that takes no partial writes gets a single
    // write at any size, and an empty input gets none.
    const struct
    {
        std::uint32_t size;
        bool partial;
        int writes;
    } cases[] = {{10u << 20, true, 20}, {10u << 20, false, 1}, {0x400000, true, 8}, {0x3FFFFF, true, 1},
                 {0, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(FormatString("%u bytes, partial %d", c.size, c.partial));
        DiskInput("in.bin", Bytes(c.size, 'q'));
        inputs[0] = "in.bin";
        RecordingTarget target;
        target.SetPartialWrites(c.partial);
        PassthroughConverter converter;
        EXPECT_EQ(Run(converter, target, "out.bin", c.size).GetLevel(), SUCCESS);
        EXPECT_EQ(CountOf(target.Trace(), "Write("), c.writes) << target.Trace();
        EXPECT_EQ(CountOf(target.Trace(), "Close"), 1);
        EXPECT_EQ(target.Bytes().size(), c.size);
        g_installerState.ClearString(k_sourceRoot);
    }
}

TEST_F(ConverterKindsTest, ThePassthroughWarnsOfAWrongSizeAndStopsBetweenChunks)
{
    DiskInput("in.bin", Bytes(120, 'q'));
    inputs[0] = "in.bin";
    PassthroughConverter converter;
    {
        RecordingTarget target;
        // The list says 100 bytes and the file has 120. The mismatch is a warning, and all 120
        // bytes are copied, not just the 100 announced.
        const InstallerStatus status = Run(converter, target, "out", 100);
        EXPECT_EQ(status, InstallerStatus(WARNING, "File size of \"in.bin\" (120 bytes) doesn't match installer "
                                                   "file list size (100 bytes). (PassthroughConverter::Repack)"));
        EXPECT_EQ(target.Bytes().size(), 120u);
    }
    {
        RecordingTarget target;
        // With the estimate flag the same mismatch passes silently. Without it a warning is given
        // even when no size is stated.
        EXPECT_EQ(Run(converter, target, "out", 100, true).GetLevel(), SUCCESS);
        EXPECT_EQ(Run(converter, target, "out", Converter::k_noSize).GetLevel(), WARNING);
    }
    {
        // 5 MiB is above the 4 MiB from which the copy goes in chunks. The stop is requested
        // before the run, so it is noticed ahead of the first chunk: the target was opened, gets
        // no bytes and is aborted.
        DiskInput("big.bin", Bytes(5u << 20, 'q'));
        inputs[0] = "big.bin";
        RecordingTarget target;
        engine.SetCancelRequested(true);
        const InstallerStatus status = Run(converter, target, "out", 5u << 20);
        engine.SetCancelRequested(false);
        EXPECT_EQ(status, InstallerStatus(CANCEL, "<InstallCanceled>"));
        EXPECT_EQ(CountOf(target.Trace(), "Write("), 0) << target.Trace();
        EXPECT_EQ(CountOf(target.Trace(), "Abort"), 1) << target.Trace();
    }
    {
        // A write failure ends the output and is not retried.
        RecordingTarget target;
        // The input is still "big.bin" from the block above. A failing target wouldn't get better
        // by reading again, so there is a single Open and no logged retry, unlike the failed reads
        // in the next test.
        target.FailCall(RecordingTarget::k_write, MakeErrorStatus("disk full"));
        EXPECT_EQ(Run(converter, target, "out", 5u << 20).GetMessage(), "disk full");
        EXPECT_EQ(CountOf(target.Trace(), "Open("), 1) << target.Trace();
        EXPECT_TRUE(engine.LogLines().empty());
    }
}

TEST_F(ConverterKindsTest, AFailedReadIsRetriedThroughTheReopenedArchive)
{
    using Varnholt::Test::TestUnit;
    const Bytes text = Varnholt::Test::TextBytes(3000);
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("Data\\a.dat", text, 0);
    const Bytes bytes = builder.Build();
    const std::string path = root + "/flaky.krv";
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, bytes));
    // The order matters: the second round deletes the archive file that the first round's retry
    // reopens.
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "archive file removed" : "archive file there");
        g_installerState.Reset();
        TestUnit* unit = TestUnit::Create(bytes);
        QFileArchive archive = nullptr;
        ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, path.c_str(), 7001, 0, &archive));
        g_installerState.PushArchive(0, archive);
        {
            // The tables are read on the first look-up; the member's read
            // is the one to fail.
            KRVFile warmUp;
            ASSERT_EQ(warmUp.OpenFromArchive("Data\\a.dat", archive).GetLevel(), SUCCESS);
        }
        // Just one read fails, and it fails in the unit behind the open archive. The file at the
        // path holds the same bytes, so a retry that reopens it by name can succeed.
        unit->FailNext(TestUnit::Op::Read);
        if (removed)
            unlink(path.c_str());
        inputs[0] = "Data\\a.dat";
        RecordingTarget target;
        PassthroughConverter converter;
        const InstallerStatus status = Run(converter, target, "a.dat", 3000);
        if (!removed) {
            EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
            // The failed attempt is aborted before any write, and the second starts over with its
            // own Open, so the output can't hold a mix of two attempts.
            EXPECT_EQ(target.Trace(), "Open(a.dat,3000) Abort Open(a.dat,3000) Write(3000) Close");
            EXPECT_EQ(target.Bytes(), text);
            EXPECT_EQ(engine.LogLines().size(), 1u);
        } else {
            EXPECT_EQ(status.GetLevel(), ERROR);
            // With the file gone the reopening fails, so the target is aborted and not opened a
            // second time.
            EXPECT_EQ(target.Trace(), "Open(a.dat,3000) Abort");
            // The retry never made an empty archive file.
            EXPECT_EQ(access(path.c_str(), F_OK), -1);
        }
        // The state is reset before the unit is released, so it no longer lists an archive that
        // reads from that unit.
        g_installerState.Reset();
        Varnholt::IOUnit::Release(unit);
    }
}

TEST_F(ConverterKindsTest, AnInputOf4GiBIsRefusedBeforeTheTargetOpens)
{
    const std::string path = root + "/huge.bin";
    ASSERT_TRUE(PCB::WriteFile(path, B("x")));
    // Extends the one-byte file to 4294967296 bytes without writing them. That is one more than a
    // 32-bit size can hold; cut to 32 bits it would look like an empty file.
    if (truncate(path.c_str(), 0x100000000ll) != 0)
        GTEST_SKIP() << "no sparse files here";
    g_installerState.SetString(k_sourceRoot, root + "/");
    inputs[0] = "huge.bin";
    RecordingTarget target;
    PassthroughConverter converter;
    const InstallerStatus status = Run(converter, target, "out", 1);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_NE(status.GetMessage().find("(PassthroughConverter::Repack)"), std::string::npos) << status.GetMessage();
    // An ordinary size mismatch is a warning and still copies. Here the empty trace shows that the
    // refusal came before the target's Open, so there is nothing to withdraw.
    EXPECT_EQ(target.Trace(), "");
}

TEST_F(ConverterKindsTest, PatchesAndCopyPatches)
{
    const Bytes source = B("the game's file as it was");
    const Bytes middle = B("the game's file, patched once");
    const Bytes final = B("the game's file, patched twice over");
    DiskInput("game.dat", source);
    // The containers form a chain: p1 turns the source into the middle text and p2 turns that into
    // the final one. Each header is made for the input of its own step, so p2 can't be applied to
    // the original file.
    DiskInput("p1.ptc", PCB::BSDiff(PCB::HeaderFor(2, source, static_cast<std::uint32_t>(middle.size())),
                                     PCB::SimpleDifference(source, middle)));
    DiskInput("p2.ptc", PCB::BSDiff(PCB::HeaderFor(2, middle, static_cast<std::uint32_t>(final.size())),
                                     PCB::SimpleDifference(middle, final)));
    DiskInput("stored.ptc", PCB::Stored(final));
    // A container for another source: its CRC does not match.
    DiskInput("wrong.ptc", PCB::BSDiff(PCB::HeaderFor(2, B("something else"), 3),
                                        PCB::SimpleDifference(B("something else"), B("abc"))));
    PatchConverter patch;
    {
        inputs[0] = "game.dat";
        inputs[1] = "p1.ptc";
        inputs[2] = "p2.ptc";
        RecordingTarget target;
        EXPECT_EQ(Run(patch, target, "game.dat", 0, true).GetLevel(), SUCCESS);
        EXPECT_EQ(target.Bytes(), final);
    }
    {
        // The first patch still fits, but the second was made for other data. The chain is worked
        // out before the target is opened, so a failure at a later step leaves no half-made
        // output.
        inputs[2] = "wrong.ptc";
        RecordingTarget target;
        EXPECT_EQ(Run(patch, target, "game.dat", 0, true).GetLevel(), ERROR);
        EXPECT_EQ(target.Trace(), "");
    }
    {
        // A stored container never needs its source.
        inputs[0] = "missing.dat";
        inputs[1] = "stored.ptc";
        // Slot 2 still names the container that doesn't match from the block above. An empty slot
        // ends the list of patches.
        inputs[2].clear();
        RecordingTarget target;
        EXPECT_EQ(Run(patch, target, "game.dat", 0, true).GetLevel(), SUCCESS);
        EXPECT_EQ(target.Bytes(), final);
    }
    CopyPatchConverter copyPatch;
    {
        // Here the patch itself is the first input and there is no source. A stored container
        // holds the whole result, so it can be used alone.
        inputs[0] = "stored.ptc";
        inputs[1].clear();
        RecordingTarget target;
        EXPECT_EQ(Run(copyPatch, target, "out.dat", 0, true).GetLevel(), SUCCESS);
        EXPECT_EQ(target.Bytes(), final);
    }
    {
        // p1 holds differences against a source, which this converter has no way to supply. The
        // error names both files, the output with forward slashes, and comes before the target is
        // opened.
        inputs[0] = "p1.ptc";
        RecordingTarget target;
        EXPECT_EQ(Run(copyPatch, target, "Data\\out.dat", 0, true),
                  InstallerStatus(ERROR, "The source data for a patch file could not be located. (Patch: \"p1.ptc\". "
                                         "Output: \"Data/out.dat\".) (CopyPatchConverter::Repack)"));
        EXPECT_EQ(target.Trace(), "");
    }
}

TEST_F(ConverterKindsTest, EmptyFilesArchiveCopiesAndMarkers)
{
    RecordingTarget target;
    EmptyFileConverter empty;
    // No input is named, and the output is made by Open and Close without a Write.
    EXPECT_EQ(Run(empty, target, "blank", 0).GetLevel(), SUCCESS);
    EXPECT_EQ(CountOf(target.Trace(), "Write("), 0);
    EXPECT_EQ(CountOf(target.Trace(), "Close"), 1);

    inputs[0] = "Data\\a.dat";
    // No archive has been pushed on this channel. The error has to name the channel and the
    // member, as that is what a wrong file list would need to be traced.
    channels[0] = 3;
    KarvoCopyConverter copy;
    EXPECT_EQ(Run(copy, target, "a.dat", 0),
              InstallerStatus(ERROR, "No archive is open on channel 3 to copy \"Data/a.dat\" from. "
                                     "<ContactTechSupport> (KarvoCopyConverter::Repack)"));
}

TEST_F(ConverterKindsTest, KarvoCopyCopiesStoredBytesIntoTheArchive)
{
    Varnholt::Test::ArchiveBuilder builder;
    const Bytes text = Varnholt::Test::TextBytes(30000);
    builder.Add("Data\\a.dat", text, 0);
    const std::string sourcePath = root + "/source.krv";
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(sourcePath, builder.Build()));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(sourcePath.c_str(), 7000, 0, &archive));
    // Pushed on channel 0, the value the fixture's channels start with, so the copy finds it
    // without setting a channel.
    g_installerState.PushArchive(0, archive);

    BeginPass();
    RepackTarget* target = CreateKRVTarget("Out.krv", ConflictResolution(), nullptr, "");
    ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
    CreateObjects();
    inputs[0] = "Data\\a.dat";
    KarvoCopyConverter copy;
    EXPECT_EQ(copy.Repack(target, inputs, channels, md5s, "Data\\a.dat", "", 0, true).GetLevel(), SUCCESS);
    DeleteMarkerConverter marker;
    // A fresh set of empty inputs, because inputs[0] still names the member copied just before.
    std::string none[8];
    EXPECT_EQ(marker.Repack(target, none, channels, md5s, "old.dat", "", 0, true).GetLevel(), SUCCESS);
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
    const MemberFacts facts = ReadMember(root + "/Out.krv", "Data\\a.dat");
    ASSERT_TRUE(facts.present);
    EXPECT_EQ(facts.data, text);
    // Compared with the source archive's own value, so the checksum must survive the copy along
    // with the bytes.
    EXPECT_EQ(facts.crc, ReadMember(sourcePath, "Data\\a.dat").crc);
    EXPECT_EQ(DeletionMarkers(root + "/Out.krv"), std::vector<std::string>{"old.dat"});
}

TEST_F(ConverterKindsTest, AnArchiveCopyWhoseSourceReadFailsNamesTheTargetsLocation)
{
    using Varnholt::Test::TestUnit;
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("a.dat", Varnholt::Test::TextBytes(30000), 0);
    const Bytes bytes = builder.Build();
    TestUnit* unit = TestUnit::Create(bytes);
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, (root + "/source.krv").c_str(), 7002, 0, &archive));
    g_installerState.PushArchive(0, archive);
    {
        // Opens the member once so that the archive's tables are already read. The failing reads
        // set up below then hit the member's data and not the look-up, which would give another
        // error.
        KRVFile warmUp;
        ASSERT_EQ(warmUp.OpenFromArchive("a.dat", archive).GetLevel(), SUCCESS);
    }
    BeginPass();
    RepackTarget* target = CreateKRVTarget("Out.krv", ConflictResolution(), nullptr, "");
    ASSERT_EQ(target->ContainerConflictCheck().GetLevel(), SUCCESS);
    CreateObjects();
    // The target's archive is open before the source's reads start failing.
    ASSERT_EQ(target->GetKRVArchive(nullptr).GetLevel(), SUCCESS);
    // Enough failures in a row that repeated tries within the copy can't get past them, where the
    // retry test above lets a single read fail.
    unit->FailNext(TestUnit::Op::Read, 1000);
    inputs[0] = "a.dat";
    KarvoCopyConverter copy;
    const InstallerStatus status = copy.Repack(target, inputs, channels, md5s, "a.dat", "", 0, true);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_NE(status.GetMessage().find("(KRVTarget::DoKRVCopy)"), std::string::npos) << status.GetMessage();
    // rfind with position 0 matches at the very start alone, so the message has to begin with the
    // media error and not just contain it.
    EXPECT_EQ(status.GetMessage().rfind("<MediaError2002Reading", 0), 0u) << status.GetMessage();
    EXPECT_NE(status.GetMessage().find("Out.krv"), std::string::npos) << status.GetMessage();
    // There is no resolve in this test, so the container's working object is undone by the
    // fixture's destructor.
    EXPECT_EQ(target->ReleaseTarget().GetLevel(), SUCCESS);
    g_installerState.Reset();
    Varnholt::IOUnit::Release(unit);
}

} // namespace
