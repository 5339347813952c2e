// Whole file lists through the real parser, phase runners and conflict
// manager: a patch of a file on disk, an archive rebuilt member by member and
// a deprecated copy, each checked by a snapshot of the game folder before,
// after the commit and after a rollback; and failed outputs inside nonfatal
// blocks, which leave what was there.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileOperations/Converter.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "Support/FileFaults.h"
#include "Support/OperationProbe.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "archive/Support/ArchiveBuilder.h"

namespace
{

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The defaulted comparison covers bytes and mode, so a file restored with the right contents but
// other permissions still makes two snapshots differ.
struct Entry
{
    Bytes bytes;
    unsigned mode = 0;
    bool operator==(const Entry& other) const = default;
};
using Snapshot = std::map<std::string, Entry>;

// Every file below the folder with its bytes and permission bits.
Snapshot Snap(const std::string& folder)
{
    Snapshot snapshot;
    // Directories are skipped, so an empty one left behind or lost does not show in a snapshot.
    // Tests that care about directories check them separately.
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
        if (!item.is_regular_file())
            continue;
        struct stat info{};
        stat(item.path().c_str(), &info);
        // Keys are relative to the folder, such as "Data/game.dat". The mask drops the file type
        // and keeps the permission, set-id and sticky bits.
        snapshot[std::filesystem::relative(item.path(), folder).string()] =
            Entry{PCB::ReadFile(item.path().string()), static_cast<unsigned>(info.st_mode & 07777)};
    }
    return snapshot;
}

// Opens the archive anew on each call, so it reads what is on disk after the commit. A failure
// comes back as a marker text instead of a status: it makes a comparison with real data fail, and
// lets a test assert that a member is gone by expecting "<no member>".
Bytes Member(const std::string& archivePath, const std::string& name)
{
    KRVArchive archive;
    if (archive.Open(archivePath.c_str(), 0, 0).IsFatal())
        return B("<no archive>");
    KRVFile file;
    if (file.OpenFromArchive(name.c_str(), archive.GetArchive()).IsFatal())
        return B("<no member>");
    std::uint32_t size = 0;
    file.GetFileSize(&size);
    Bytes data(size);
    // An empty member has no buffer to read into, so the read is left out and the empty vector is
    // returned.
    if (size != 0)
        file.Read(0, size, data.data());
    return data;
}

// A retry window that ends after the second attempt: every reading of the
// clock is 40 seconds later than the one before.
class FastClock : public RepackClock
{
  public:
    // The first reading is 1040 and the next 1080. With SleepPoll doing nothing, a retry loop ends
    // without real waiting.
    std::uint32_t GetSeconds() override { return m_seconds += 40; }
    void SleepPoll() override {}

  private:
    std::uint32_t m_seconds = 1000;
};

// The header is made from the source bytes, which ties the container to that source. Tests pass a
// source such as "other" to get a well-formed container that must be refused for the file it is
// applied to.
Bytes PatchFor(const Bytes& source, const Bytes& target)
{
    return PCB::BSDiff(PCB::HeaderFor(2, source, static_cast<std::uint32_t>(target.size())),
                       PCB::SimpleDifference(source, target));
}

// Holds a temporary game folder, the scripted engine and the recording bridge, and runs whole
// installs through Install. The global state is cleared both before and after each test, so
// neither a previous test nor this one leaks into the next.
class RepackFileListTest : public ::testing::Test
{
  protected:
    RepackFileListTest()
    {
        InstallerLocalization.Clear();
        g_installerState.Reset();
        g_conflictManager.Reset();
        Conditions::ClearRunConditions();
        game = folder / "Game";
        std::filesystem::create_directories(game + "/Data");
        // The install path is given twice, to the installer state and to the bridge, and both must
        // name the same folder.
        g_installerState.SetString(k_installPath, game);
        bridge.SetInstallPath(game);
        m_previousClock = SetRepackClock(&clock);
    }
    ~RepackFileListTest() override
    {
        // The installed clock is a member of this fixture, so the earlier one is put back before
        // the members are destroyed.
        SetRepackClock(m_previousClock);
        g_installerState.Reset();
        g_conflictManager.Reset();
        Symbols.ResetToDefaults();
    }

    // The phases of an install; true when it committed. A failure after the
    // working objects were made rolls them back, and so does a
    // non-destructive run once it has executed, as the engine does.
    bool Install(const std::string& body)
    {
        // A test may install several times; the operations, statuses and executed flag of the last
        // run must not mix with the new ones.
        list.Clear();
        statuses.clear();
        executed = false;
        // The body is wrapped here, so callers pass just the elements inside the block. Parse
        // warnings are accepted, as some lists give a repack without a size.
        const InstallerStatus parsed = Varnholt::Test::ParseDocument("<then><pass/>" + body + "</then>", list);
        EXPECT_LE(parsed.GetLevel(), WARNING) << parsed.GetMessage();
        using Runner = Varnholt::Test::PhaseRun (*)(OperationList&);
        // These phases come before the working objects are created, so a failure here returns at
        // once with nothing to roll back.
        for (Runner run : {&Varnholt::Test::RunValidate, &Varnholt::Test::RunCalculate,
                           &Varnholt::Test::RunConflictCheck}) {
            if (!Keep(run(list)))
                return false;
        }
        std::vector<InstallerStatus> made;
        // Creation statuses are kept even when creation fails, and that failure still reaches the
        // rollback below, since some objects may already exist.
        const bool created = g_conflictManager.CreateAllObjects(made);
        statuses.insert(statuses.end(), made.begin(), made.end());
        bool ran = created;
        // The left side of the && is tested first, so a failed creation skips both phases and a
        // failed preflight skips execute.
        for (Runner run : {&Varnholt::Test::RunPreflight, &Varnholt::Test::RunExecute})
            ran = ran && Keep(run(list));
        // Recorded before postflight and the commit, so a test can tell a run that executed and
        // was then rolled back from one that failed earlier.
        executed = ran;
        const bool nonDestructive = !InstallerOption(InstallerOptions::nondestructive).empty();
        // A non-destructive run turns ran false here, which skips postflight and sends it down the
        // same rollback path as a failure. Install therefore returns false for it even when
        // nothing went wrong.
        ran = ran && !nonDestructive && Keep(Varnholt::Test::RunPostflight(list));
        std::vector<InstallerStatus> resolved;
        // ResolveConflicts is called only after a fully successful run. If it fails, the rollback
        // adds its statuses to the same vector, so Messages shows both.
        if (!ran || !g_conflictManager.ResolveConflicts(resolved)) {
            g_conflictManager.UncreateAllObjects(resolved);
            statuses.insert(statuses.end(), resolved.begin(), resolved.end());
            return false;
        }
        statuses.insert(statuses.end(), resolved.begin(), resolved.end());
        return true;
    }

    // Collects the statuses before reporting the result, so a failed phase leaves its messages for
    // the assertion output.
    bool Keep(const Varnholt::Test::PhaseRun& run)
    {
        statuses.insert(statuses.end(), run.statuses.begin(), run.statuses.end());
        return run.completed;
    }

    std::string Messages() const
    {
        std::string text;
        for (const InstallerStatus& status : statuses)
            text += std::string(status.GetLevelName()) + " " + status.GetMessage() + "\n";
        return text;
    }

    // Prepares another install within one test: the files on disk stay, the recorded state goes.
    // The state's reset drops the install path, so it is set again.
    void Reset()
    {
        g_installerState.Reset();
        g_conflictManager.Reset();
        g_installerState.SetString(k_installPath, game);
    }

    // Returns the path it was given so that a call can initialise the variable used in the list. A
    // failed write is reported as a test failure but does not stop the test.
    std::string WriteArchive(const std::string& path, const std::vector<std::pair<std::string, Bytes>>& members)
    {
        Varnholt::Test::ArchiveBuilder builder;
        for (const auto& [name, data] : members)
            builder.Add(name, data, 0);
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, builder.Build()));
        return path;
    }

    // Members are destroyed in reverse order, so the folder outlives everything that uses it, and
    // engine and bridge outlive the scoped objects that hold them in place. Keep each pair in this
    // order.
    Varnholt::Test::TempFolder folder;
    std::string game;
    Varnholt::Test::ScriptedEngine engine;
    Varnholt::Test::ScopedEngineServices useEngine{engine};
    Varnholt::Test::RecordingBridge bridge;
    Varnholt::Test::ScopedUIBridge useBridge{bridge};
    FastClock clock;
    OperationList list;
    std::vector<InstallerStatus> statuses;
    bool executed = false;  // the last Install got through execute

  private:
    RepackClock* m_previousClock = nullptr;
};

// Three installs run on one tree: one that fails and rolls back, one that commits, and one whose
// patch does not fit but is nonfatal. Each starts from what the one before left.
TEST_F(RepackFileListTest, APatchOfAFileOnDiskFromChannelOne)
{
    const Bytes before = B("the game's data file, version 1");
    const Bytes after = B("the game's data file, version 2, longer");
    ASSERT_TRUE(PCB::WriteFile(game + "/Data/game.dat", before));
    // An unusual mode, so that a replacement file created with default permissions would show up
    // in the snapshot.
    chmod((game + "/Data/game.dat").c_str(), 0640);
    // The second container is valid in itself but made for the source "other", so it cannot fit
    // game.dat.
    const std::string patches = WriteArchive(folder / "patch.krv", {{"Data\\game.dat.ptc", PatchFor(before, after)},
                                                                    {"Data\\wrong.ptc", PatchFor(B("other"), after)}});
    // The closing tags are kept apart in end, so the failing install can add a second block after
    // this one without repeating the text.
    const std::string block =
        "<archive origin=\"root\" path=\"" + patches + "\" channel=\"1\">"
        "<source location=\"user\"><target location=\"user\">"
        "<repack_into type=\"file\" conflict=\"replace\">"
        "<repack type=\"patch\" input0=\"Data\\game.dat\" input1=\"Data\\game.dat.ptc\" to=\"Data\\game.dat\" "
        "size=\"" + std::to_string(after.size()) + "\"/>"
        "</repack_into>";
    const std::string end = "</target></source></archive>";
    const Snapshot original = Snap(game);

    // A list that fails at its end rolls back to the same tree.
    ASSERT_FALSE(Install(block + "<repack_into type=\"file\"><repack input0=\"missing.bin\" to=\"new.bin\" "
                                 "size=\"1\"/></repack_into>" + end))
        << Messages();
    // The patch comes before the missing input in the list, so an equal snapshot shows that its
    // output was undone and no working file stayed behind.
    EXPECT_EQ(Snap(game), original);

    Reset();
    ASSERT_TRUE(Install(block + end)) << Messages();
    // Only the bytes are changed in the expected tree. The mode must still be 0640, and an extra
    // file, such as a leftover backup, would break the comparison.
    Snapshot expected = original;
    expected["Data/game.dat"].bytes = after;
    EXPECT_EQ(Snap(game), expected);

    // A nonfatal patch whose container names another source keeps the
    // player's file as it is.
    Reset();
    // Taken after the successful patch, so the file to be preserved here is version 2, not the
    // original.
    const Snapshot patched = Snap(game);
    ASSERT_TRUE(Install("<archive origin=\"root\" path=\"" + patches + "\" channel=\"1\">"
                        "<source location=\"user\"><target location=\"user\">"
                        "<repack_into type=\"file\" conflict=\"replace\"><nonfatal>"
                        "<repack type=\"patch\" input0=\"Data\\game.dat\" input1=\"Data\\wrong.ptc\" "
                        "to=\"Data\\game.dat\" size=\"1?\"/>"
                        "</nonfatal></repack_into>" + end))
        << Messages();
    EXPECT_EQ(Snap(game), patched);
}

// Covers five outcomes in one rebuilt container: a member copied, patched, added, deleted, and
// kept because its patch failed inside a nonfatal block.
TEST_F(RepackFileListTest, AnArchiveRebuiltMemberByMember)
{
    const Bytes a = Varnholt::Test::TextBytes(5000, 1);
    const Bytes b = B("member b, version 1");
    const Bytes b2 = B("member b, version 2 after its patch");
    const Bytes c = B("member c, patched with the wrong container");
    const Bytes n = Varnholt::Test::TextBytes(3000, 2);
    const std::string container = game + "/Data/Game.krv";
    WriteArchive(container, {{"a.dat", a}, {"b.dat", b}, {"c.dat", c}, {"old.dat", B("to go")}});
    // PCB::Stored takes no source, so n.dat can be made from the container alone, while the
    // container for c.dat belongs to another source and must be refused.
    const std::string patches = WriteArchive(folder / "patch.krv", {{"b.dat.ptc", PatchFor(b, b2)},
                                                                    {"n.dat.ptc", PCB::Stored(n)},
                                                                    {"c.dat.ptc", PatchFor(B("other"), b2)}});
    // The nested archives give the inputs their channels: input0 reads the old container on
    // channel 0 and input1 the patch archive on channel 1. The copypatch has one input, so it
    // names channel 1 itself. The container is both source and output here, so its old members
    // must stay readable while the new one is written.
    const std::string list = "<archive origin=\"root\" path=\"" + container + "\" channel=\"0\">"
                             "<archive origin=\"root\" path=\"" + patches + "\" channel=\"1\">"
                             "<target location=\"user\">"
                             "<repack_into type=\"krv\" container=\"Data\\Game.krv\" conflict=\"replace\" "
                             "options=\"type_and_creator/Z!rvZyr!\">"
                             "<repack type=\"krvcopy\" input0=\"a.dat\"/>"
                             "<repack type=\"patch\" input0=\"b.dat\" input1=\"b.dat.ptc\" size=\"1?\"/>"
                             "<repack type=\"copypatch\" input0_channel1=\"n.dat.ptc\" to=\"n.dat\" size=\"1?\"/>"
                             "<repack type=\"deletemarker\" to=\"old.dat\"/>"
                             "<nonfatal><repack type=\"patch\" input0=\"c.dat\" input1=\"c.dat.ptc\" size=\"1?\"/>"
                             "</nonfatal>"
                             "</repack_into></target></archive></archive>";
    ASSERT_TRUE(Install(list)) << Messages();
    EXPECT_EQ(Member(container, "a.dat"), a);
    EXPECT_EQ(Member(container, "b.dat"), b2);
    EXPECT_EQ(Member(container, "n.dat"), n);
    // The member whose patch failed keeps its earlier version.
    EXPECT_EQ(Member(container, "c.dat"), c);
    // The marker from Member is the expected result: the archive opens but the deleted member does
    // not.
    EXPECT_EQ(Member(container, "old.dat"), B("<no member>"));
    // A second check by the separate tool, made only if it has been built. Its output is
    // discarded, as the exit code decides, and the path is quoted for the shell.
    const std::string tool = std::string(VARNHOLT_BIN_DIR) + "/krvtool verify \"" + container + "\" > /dev/null 2>&1";
    if (access((std::string(VARNHOLT_BIN_DIR) + "/krvtool").c_str(), X_OK) == 0) {
        EXPECT_EQ(std::system(tool.c_str()), 0);
    }
}

// The Docs folder does not exist beforehand, so the copy has to make it. The size 7 is the length
// of "read me".
TEST_F(RepackFileListTest, ADeprecatedCopy)
{
    ASSERT_TRUE(PCB::WriteFile(game + "/readme.txt", B("read me")));
    ASSERT_TRUE(Install("<source location=\"user\"><target location=\"user\">"
                        "<copy from=\"readme.txt\" to=\"Docs\\readme.txt\" size=\"7\"/>"
                        "</target></source>"))
        << Messages();
    EXPECT_EQ(PCB::ReadFile(game + "/Docs/readme.txt"), B("read me"));
    EXPECT_EQ(PCB::ReadFile(game + "/readme.txt"), B("read me"));
}

// A move whose copy cannot read its source, among other outputs: inside its
// nonfatal block (optional) the install commits the others and the source
// stays where it was; otherwise the install fails and rolls back to the same
// tree. Either way the destination keeps what it held.
TEST_F(RepackFileListTest, AFailedMoveKeepsItsSource)
{
    // The %s is replaced by hand for each case, so both lists are the same except for the optional
    // attribute.
    const std::string list = "<source location=\"user\"><target location=\"user\">"
                             "<copy from=\"readme.txt\" to=\"Docs\\readme.txt\" size=\"7\"/>"
                             "<move from=\"Old\\a.txt\" to=\"New\\b.txt\"%s/>"
                             "</target></source>";
    struct Case
    {
        const char* name;
        const char* optional;
        bool commits;
    };
    for (const Case& test : {Case{"optional", " optional=\"1\"", true}, Case{"required", "", false}}) {
        SCOPED_TRACE(test.name);
        Reset();
        // Both cases share one fixture, and the first one commits, so the tree is rebuilt from
        // nothing each time.
        std::filesystem::remove_all(game);
        std::filesystem::create_directories(game + "/Old");
        std::filesystem::create_directories(game + "/New");
        ASSERT_TRUE(PCB::WriteFile(game + "/readme.txt", B("read me")));
        ASSERT_TRUE(PCB::WriteFile(game + "/Old/a.txt", B("the source")));
        ASSERT_TRUE(PCB::WriteFile(game + "/New/b.txt", B("the old destination")));
        // An unusual mode again: a source that was moved away and recreated would probably not
        // have it.
        chmod((game + "/Old/a.txt").c_str(), 0604);
        const Snapshot original = Snap(game);
        std::string text = list;
        text.replace(text.find("%s"), 2, test.optional);
        bool committed = false;
        {
            // Both kinds of read are made to fail, whichever the copy uses. The faults end with
            // this scope, before Snap has to read the same file.
            Varnholt::Test::ScopedFileFaults faults(
                {{Varnholt::File::OpRead, "Old/a.txt"}, {Varnholt::File::OpReadAt, "Old/a.txt"}});
            committed = Install(text);
        }
        EXPECT_EQ(committed, test.commits) << Messages();
        Snapshot after = Snap(game);
        if (test.commits) {
            // A new file's permission bits are the file layer's, not the copy's.
            EXPECT_EQ(after["Docs/readme.txt"].bytes, B("read me"));
            // The copied file is the one permitted change. With it removed, the rest must equal
            // the original, so the source and the old destination are both checked. In the
            // required case nothing is removed, which shows that the copy was rolled back too.
            after.erase("Docs/readme.txt");
        }
        EXPECT_EQ(after, original);
        // Snapshots leave directories out, so the source's folder is checked by itself.
        EXPECT_TRUE(std::filesystem::is_directory(game + "/Old"));
    }
}

// A non-destructive run executes the whole list, the archive written with
// its own chain, and then leaves the tree as it was.
TEST_F(RepackFileListTest, ANonDestructiveRunLeavesTheTreeAsItWas)
{
    const Bytes before = B("the game's data file, version 1");
    const Bytes after = B("the game's data file, version 2, longer");
    const Bytes b = B("member b, version 1");
    ASSERT_TRUE(PCB::WriteFile(game + "/Data/game.dat", before));
    ASSERT_TRUE(PCB::WriteFile(game + "/readme.txt", B("read me")));
    // Old is created but New and Docs are not, so the run has to make those two folders and then
    // remove them again.
    std::filesystem::create_directories(game + "/Old");
    ASSERT_TRUE(PCB::WriteFile(game + "/Old/a.txt", B("the source")));
    const std::string container = game + "/Data/Game.krv";
    WriteArchive(container, {{"a.dat", Varnholt::Test::TextBytes(5000, 1)}, {"b.dat", b}, {"old.dat", B("to go")}});
    const std::string patches =
        WriteArchive(folder / "patch.krv", {{"Data\\game.dat.ptc", PatchFor(before, after)},
                                            {"b.dat.ptc", PatchFor(b, B("member b, version 2"))}});
    const Snapshot original = Snap(game);
    // Install tests whether this option has any text and then rolls back after execute instead of
    // committing.
    engine.SetOption(InstallerOptions::nondestructive, "1");
    const bool committed =
        Install("<archive origin=\"root\" path=\"" + container + "\" channel=\"0\">"
                "<archive origin=\"root\" path=\"" + patches + "\" channel=\"1\">"
                "<source location=\"user\"><target location=\"user\">"
                "<repack_into type=\"file\" conflict=\"replace\">"
                "<repack type=\"patch\" input0=\"Data\\game.dat\" input1=\"Data\\game.dat.ptc\" to=\"Data\\game.dat\" "
                "size=\"1?\"/>"
                "</repack_into>"
                "<repack_into type=\"krv\" container=\"Data\\Game.krv\" conflict=\"replace\">"
                "<repack type=\"krvcopy\" input0=\"a.dat\"/>"
                "<repack type=\"patch\" input0=\"b.dat\" input1=\"b.dat.ptc\" size=\"1?\"/>"
                "<repack type=\"deletemarker\" to=\"old.dat\"/>"
                "<repack type=\"emptyfile\" to=\"new.dat\"/>"
                "</repack_into>"
                "<copy from=\"readme.txt\" to=\"Docs\\readme.txt\" size=\"7\"/>"
                "<move from=\"Old\\a.txt\" to=\"New\\b.txt\"/>"
                "</target></source></archive></archive>");
    engine.SetOption(InstallerOptions::nondestructive, "");
    // False alone would also fit a failed install. Together with executed being true and no status
    // above a warning, it shows a full run that was deliberately not committed.
    EXPECT_FALSE(committed);
    EXPECT_TRUE(executed) << Messages();
    for (const InstallerStatus& status : statuses)
        EXPECT_LE(status.GetLevel(), WARNING) << status.GetMessage();
    EXPECT_EQ(Snap(game), original);
    // The snapshot cannot show empty directories, so the two folders made during the run are
    // checked directly.
    EXPECT_FALSE(std::filesystem::exists(game + "/Docs"));
    EXPECT_FALSE(std::filesystem::exists(game + "/New"));
}

} // namespace
