// Whole runs through the install engine: Begin on the test's thread acting as
// the main thread, the install thread started through the bridge, and the
// finish step posted back. The game folder, the interface data and the file
// list are made per case; each case compares the folder before and after.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Shared/CommChannel/CommClient.h"
#include "Support/FileFaults.h"
#include "Support/InstallRun.h"
#include "Support/MemoryRegistry.h"
#include "gamebuilder/PatchContainerBuilder.h"

using namespace Varnholt::Test::InstallRun;
using Varnholt::Test::FlowTestBridge;

namespace {

using InstallFlowTest = InstallFlowFixture;

// Baseline of the unattended run: the path is preset and the autostart switch that the licence
// cases use stays untouched, so the flow goes straight to the progress sheet. The checks cover the
// calls made, the resulting folder and the order in which the sheet's parts were driven.
TEST_F(InstallFlowTest, PresetPathRunsWithoutLicenceOrPathSheetAndQuits)
{
    PresetGamePath();
    Run(StandardList());

    EXPECT_EQ(CallsOf("ShowRtfSheet"), 0u);
    EXPECT_EQ(CallsOf("ShowPathSheet"), 0u);
    EXPECT_EQ(CallsOf("ProgressSheetWaitForOK"), 0u);
    EXPECT_EQ(CallsOf("ProgressSheetShow"), 1u);
    EXPECT_EQ(CallsOf("ProgressSheetHide"), 1u);
    EXPECT_TRUE(Titles().empty());
    EXPECT_FALSE(game.Has("old.txt"));
    // The new folder stayed empty, so the clean-up of leftovers pruned it.
    EXPECT_FALSE(game.Has("NewFolder"));
    EXPECT_EQ(game.Mode("Zyrhold.app/Zyrhold"), 0755u);
    EXPECT_EQ(game.Read("keep.txt"), "keep");
    EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
    // The log is written into the game folder.
    EXPECT_NE(ReadText(game.Path("InstallLog.html")).find("html"), std::string::npos);
    ExpectBarFollowsThePhases();
    // The stop button goes before the bar reaches the postflight range.
    EXPECT_LT(FirstIndexOf("ProgressSheetDisableStop"), bridge.Calls().size());
    // These two comparisons pin the order show, disable stop, hide. They mean something because
    // the check before them has established that the disable call is in the list.
    EXPECT_LT(FirstIndexOf("ProgressSheetShow"), FirstIndexOf("ProgressSheetDisableStop"));
    EXPECT_LT(FirstIndexOf("ProgressSheetDisableStop"), FirstIndexOf("ProgressSheetHide"));
}

// The log goes into the application folder instead of the game folder. The equals signs are
// counted, so the amount of output is pinned while the wording of the message stays free.
TEST_F(InstallFlowTest, ErrorsOptionLogsOneSuccessMessage)
{
    PresetGamePath();
    const std::string log = application.File("messages.log");
    Options({"--errors=" + log});
    Run(StandardList());

    const std::string text = ReadText(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '='), 8) << text;
    EXPECT_NE(text.find("MESSAGE: "), std::string::npos) << text;
    EXPECT_TRUE(Titles().empty());
}

// A warning in the list is raised at load time, before the progress sheet, so declining it needs
// no rollback.
TEST_F(InstallFlowTest, LoadWarningIsShownAndCancelChangesNothing)
{
    PresetGamePath();
    // Answer 2 is the second button, here the one that gives up; the next case answers 1 to go on.
    // What the second button does depends on the sheet: after a failed run it starts the repair
    // program.
    bridge.ScriptSheetAnswers({2});
    Run(StandardList("<warn message=\"Careful\"/>"));

    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].statuses.at(0).GetMessage(), "Careful");
    // The second button must carry a text, as that is what turns the warning into a question the
    // player can decline.
    EXPECT_EQ(bridge.Sheets()[0].secondButton.empty(), false);
    EXPECT_EQ(CallsOf("ProgressSheetShow"), 0u);
    EXPECT_TRUE(Unchanged());
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
}

// Counterpart of the case before: the same list and warning, differing in the scripted answer, so
// the answer alone decides between an untouched folder and a finished install.
TEST_F(InstallFlowTest, LoadWarningAnsweredInstallGoesOn)
{
    PresetGamePath();
    bridge.ScriptSheetAnswers({1});
    Run(StandardList("<warn message=\"Careful\"/>"));

    EXPECT_FALSE(game.Has("old.txt"));
    EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
}

// An error at load ends the run without a choice, so no sheet answer is scripted. The missing
// progress sheet shows that the flow stopped before the install phase.
TEST_F(InstallFlowTest, LoadErrorIsReportedAndTouchesNothing)
{
    PresetGamePath();
    Run(StandardList("<flunk message=\"Broken\"/>"));

    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].statuses.at(0).GetMessage(), "Broken");
    EXPECT_TRUE(Unchanged());
    EXPECT_EQ(CallsOf("ProgressSheetShow"), 0u);
}

TEST_F(InstallFlowTest, UnreadableListIsReportedAndTouchesNothing)
{
    PresetGamePath();
    // The text breaks off inside a tag, so the list fails as XML before a single operation can be
    // read from it. That is reported as a fatal status.
    Run("<install><target");

    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_TRUE(bridge.Sheets()[0].statuses.at(0).IsFatal());
    EXPECT_TRUE(Unchanged());
}

// A stop asked for by the player is not a failure to repair. The run is rolled back like a failed
// one, but its sheet has one button.
TEST_F(InstallFlowTest, StopDuringExecuteRollsBackAndOffersNoRepair)
{
    PresetGamePath();
    // An executable Repair.exe is present so that the empty second button below comes from the
    // stop and not from the lack of a program to offer. It is written before the run and therefore
    // belongs to the state that must be found again.
    game.Write("Repair.exe", "#!/bin/sh\n", 0755);
    // The callback sets the stop request from inside the running operation, so the stop lands in
    // the execute phase each time without a second thread to synchronize.
    bridge.OnProgressText("Working", [] { Engine::GetInstallerEngine().Cancel(); });
    Run(StandardList());

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_TRUE(bridge.Sheets()[0].secondButton.empty());
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
    EXPECT_EQ(CallsOf("ProgressSheetHide"), 1u);
}

// The run goes through its phases and is then undone. Its outcome is reported at CANCEL level
// although the message speaks of success, and the InstallComplete condition stays unset, so
// callers must not take the message for a finished install.
TEST_F(InstallFlowTest, NonDestructiveRunLeavesTheFolderAsItWas)
{
    PresetGamePath();
    Options({"--nondestructive=1"});
    Run(StandardList());

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    const auto statuses = bridge.Sheets()[0].statuses;
    EXPECT_TRUE(std::any_of(statuses.begin(), statuses.end(), [](const InstallerStatus& status) {
        return status.GetLevel() == CANCEL &&
               status.GetMessage() ==
                   "Installation completed successfully in non-destructive mode. All changes have been undone.";
    }));
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
}

TEST_F(InstallFlowTest, LicenceDisagreedEndsWithNothingChanged)
{
    // Autostart takes the place of the preset path here, which sends the flow through the licence
    // sheet and then the path sheet. Answer 2 to the licence ends it before the path sheet.
    Engine::InstallerSetAutostartInstall(true);
    bridge.SetAgreementAnswer(2);
    Run(StandardList());

    ASSERT_EQ(CallsOf("ShowRtfSheet"), 1u);
    EXPECT_EQ(bridge.CallsOf("ShowRtfSheet")[0].arguments[4], "gate");
    EXPECT_EQ(CallsOf("ShowPathSheet"), 0u);
    EXPECT_TRUE(Unchanged());
}

// The folder the player picks is the parent: the AppendToInstallLocation symbol adds its name to
// the answer before the path is checked and used. No licence answer is set, so the case relies on
// the fixture's default letting the flow pass.
TEST_F(InstallFlowTest, LicenceAgreedThenPathSheetAnswerIsTheInstallFolder)
{
    Engine::InstallerSetAutostartInstall(true);
    InstallerProductData.SetSymbol("AppendToInstallLocation", "Game");
    // A second old.txt inside Game tells the two possible targets apart. If the appended name were
    // lost, the outer file would be deleted and the inner one would stay.
    game.Mkdir("Game");
    game.Write("Game/old.txt", "old in game");
    bridge.SetPathAnswer(game.Key("") + "\\");
    Run(StandardList());

    ASSERT_EQ(CallsOf("ShowPathSheet"), 1u);
    EXPECT_EQ(bridge.CallsOf("ShowPathSheet")[0].arguments[2], "Game");
    ASSERT_EQ(CallsOf("InstallerCanInstallToPath"), 1u);
    // The answer is the tree's own key plus a backslash; after appending Game, the path handed to
    // the check is the key of Game, again with a closing backslash.
    EXPECT_EQ(bridge.CallsOf("InstallerCanInstallToPath")[0].arguments[0], game.Key("Game") + "\\");
    EXPECT_FALSE(game.Has("Game/old.txt"));
    EXPECT_TRUE(game.Has("old.txt"));
    EXPECT_TRUE(game.Has("Game/InstallLog.html"));
}

// No path answer is scripted, which the bridge reports as a cancelled sheet. The flow must end
// there without showing progress.
TEST_F(InstallFlowTest, CancelledPathSheetChangesNothing)
{
    Engine::InstallerSetAutostartInstall(true);
    Run(StandardList());

    EXPECT_EQ(CallsOf("ShowPathSheet"), 1u);
    EXPECT_EQ(CallsOf("ProgressSheetShow"), 0u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(InstallFlowTest, RunConditionsStopAtTheFirstEmptyField)
{
    PresetGamePath();
    // The list is read from the left: a and b are set, the empty third field ends the reading, and
    // c is not reached.
    Run(StandardList(), "a,b,,c");

    EXPECT_TRUE(Conditions::IsSet("a"));
    EXPECT_TRUE(Conditions::IsSet("b"));
    EXPECT_FALSE(Conditions::IsSet("c"));
}

TEST_F(InstallFlowTest, NotesPageFromTheInstallerDataWaitsForOK)
{
    PresetGamePath();
    // The page must be added before Run, which works with the interface data as it then stands. On
    // unpacking, the InstallCD and Notes folders are dropped from the name, so the page is
    // expected directly in the temporary folder.
    interfaceData.push_back({"InstallCD\\Notes\\Notes.html", "<p>notes</p>"});
    Run(StandardList());

    ASSERT_EQ(CallsOf("ProgressSheetShow"), 1u);
    EXPECT_EQ(bridge.CallsOf("ProgressSheetShow")[0].arguments[0], temporary + "Notes.html");
    EXPECT_EQ(CallsOf("ProgressSheetWaitForOK"), 1u);
}

// Here the notes are a member at the root of the archive, without the InstallCD prefix. Both the
// path given to the sheet and the text on disk are checked, since a path alone would not show that
// the member was extracted.
TEST_F(InstallFlowTest, PatchNotesMemberIsWrittenIntoTheTemporaryFolder)
{
    PresetGamePath();
    interfaceData.push_back({"patch.html", "<p>patch</p>"});
    Run(StandardList());

    ASSERT_EQ(CallsOf("ProgressSheetShow"), 1u);
    EXPECT_EQ(bridge.CallsOf("ProgressSheetShow")[0].arguments[0], temporary + "patch.html");
    EXPECT_EQ(ReadText(temporary + "patch.html"), "<p>patch</p>");
}

TEST_F(InstallFlowTest, NoPatchNotesOptionShowsThePlainSheet)
{
    PresetGamePath();
    Options({"--nopatchnotes=1"});
    // The same notes page as in the case that waits for OK, so the empty page argument and the
    // absent wait are due to the option and not to absent notes.
    interfaceData.push_back({"InstallCD\\Notes\\Notes.html", "<p>notes</p>"});
    Run(StandardList());

    ASSERT_EQ(CallsOf("ProgressSheetShow"), 1u);
    EXPECT_EQ(bridge.CallsOf("ProgressSheetShow")[0].arguments[0], "");
    EXPECT_EQ(CallsOf("ProgressSheetWaitForOK"), 0u);
}

// The clean-up matches the endings .temp and .Temporary with regard to case and goes into
// subfolders: Data/a.temp and b.Temporary go, x.TEMP stays. A .Trash file is kept as well.
TEST_F(InstallFlowTest, CleanUpRemovesWorkingLeftoversButKeepsTrash)
{
    PresetGamePath();
    game.Mkdir("Data");
    game.Write("Data/a.temp", "t");
    game.Write("b.Temporary", "t");
    game.Write("x.TEMP", "t");
    game.Write("c.Trash", "t");
    Symbols.SetSymbol("OriginalInstallPath", (game.Key("") + "\\").c_str());
    Run(StandardList());

    EXPECT_FALSE(game.Has("Data/a.temp"));
    EXPECT_FALSE(game.Has("b.Temporary"));
    EXPECT_TRUE(game.Has("x.TEMP"));
    EXPECT_TRUE(game.Has("c.Trash"));
}

// Guards the player's other files: the clean-up must not sweep a folder merely because the symbol
// names it. The values tried are a folder without the game, the root and the home folder.
TEST_F(InstallFlowTest, OriginalInstallPathWithoutTheGameIsNotCleaned)
{
    PresetGamePath();
    Tree other;
    other.Write("a.temp", "t");
    // HOME may be unset, and building a string from a null pointer is undefined, hence the
    // fallback.
    const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "/root";
    for (const std::string& value : {other.Key("") + "\\", std::string("\\"), ToBackslashPath(home)}) {
        SCOPED_TRACE(value);
        Symbols.SetSymbol("OriginalInstallPath", value.c_str());
        // The loop reuses one engine, so its state is reset and its threads are finished before
        // the next run. The previous pass deleted old.txt, so it is written again; otherwise the
        // last check would pass without a delete having happened.
        Engine::GetInstallerEngine().Reset();
        bridge.FinishThreads();
        game.Write("old.txt", "old");
        Run(StandardList());
        EXPECT_TRUE(other.Has("a.temp"));
        EXPECT_FALSE(game.Has("old.txt"));
    }
}

TEST_F(InstallFlowTest, StaleListBesideTheApplicationIsNotRun)
{
    PresetGamePath();
    // The stale list would raise an error if it were loaded, so an empty list of sheet titles
    // proves that the run took its own list.
    WriteText(application.File("InstallerFileList.xml"), "<install><flunk message=\"Stale\"/></install>");
    Run(StandardList());

    EXPECT_TRUE(Titles().empty());
    EXPECT_FALSE(game.Has("old.txt"));
}

}  // namespace

namespace {

// The list that installs a file from one of the game's archives.
std::string ArchiveList(const std::string& member, const std::string& extra = "")
{
    // The delete stands before the repack, so a run that fails on the member also has a delete to
    // undo. The size is the length of the installed file, 4 for "new!", so cases that expect
    // success must pack four bytes. The extra text lands inside the target, after the repack.
    return "<install><source location=\"user\"><archive path=\"Data\\base.KRV\">"
           "<target location=\"user\">"
           "<delete path=\"old.txt\"/>"
           "<repack_into type=\"file\" conflict=\"replace\">"
           "<repack type=\"raw\" input0=\"" + member + "\" to=\"Zyrhold.app\\Zyrhold\" size=\"4\"/>"
           "</repack_into>" + extra + "</target></archive></source></install>";
}

// The packed member is given as a name and a text without a mode, so the 0755 found afterwards
// must come from the file that was replaced.
TEST_F(InstallFlowTest, FileFromAnArchiveReplacesTheExecutableAndKeepsItsMode)
{
    PresetGamePath();
    game.Mkdir("Data");
    WriteArchive(game.Path("Data/base.KRV"), {{"NEW.BIN", "new!"}});
    Run(ArchiveList("NEW.BIN"));

    EXPECT_TRUE(Titles().empty()) << (Titles().empty() ? "" : bridge.Sheets()[0].statuses.at(0).GetMessage());
    EXPECT_EQ(game.Read("Zyrhold.app/Zyrhold"), "new!");
    EXPECT_EQ(game.Mode("Zyrhold.app/Zyrhold"), 0755u);
}


bool HasStatus(const std::vector<InstallerStatus>& statuses, int32_t level, const std::string& text)
{
    // Level and message must both match exactly, not in part. A text that the engine extends with
    // the reporting function must be passed with that suffix.
    return std::any_of(statuses.begin(), statuses.end(), [&](const InstallerStatus& status) {
        return status.GetLevel() == level && status.GetMessage() == text;
    });
}

// The list names a member that the archive does not hold, so the run fails after the delete step
// has been listed, and is rolled back. Unlike a stop by the player, this failure offers the repair
// program.
TEST_F(InstallFlowTest, FailureInExecuteRollsBackAndOffersTheRepairProgram)
{
    PresetGamePath();
    game.Mkdir("Data");
    WriteArchive(game.Path("Data/base.KRV"), {{"NEW.BIN", "new!"}});
    const std::string repair = game.Path("Repair.exe");
    // A real program is copied into place because answering the sheet launches it. The copy
    // happens before the run, so the comparison with the earlier state accepts it.
    ASSERT_EQ(std::system(("cp " + std::string(VARNHOLT_BIN_DIR) + "/helperapp '" + repair + "'").c_str()), 0);
    // The marker lies in the application folder, so writing it cannot disturb the comparison of
    // the game folder.
    const std::string marker = application.File("repaired");
    setenv("VARNHOLT_HELPER_OUTPUT", marker.c_str(), 1);
    bridge.ScriptSheetAnswers({2});
    Run(ArchiveList("MISSING.BIN"));
    // A child process receives its environment when it is started, so the variable has to stay set
    // until Run has returned.
    unsetenv("VARNHOLT_HELPER_OUTPUT");

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    const auto sheet = bridge.Sheets()[0];
    EXPECT_EQ(sheet.title, LocalizedFormat("{InstallFailed}"));
    EXPECT_EQ(sheet.secondButton, LocalizedFormat("{RepairButton}"));
    ASSERT_FALSE(sheet.statuses.empty());
    EXPECT_EQ(sheet.statuses.back().GetMessage(), LocalizedFormat("{ClickRepairButton}"));
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
    // The launched program says it ran by writing its marker.
    for (int i = 0; i < 6000 && !Varnholt::File::IsPlainFile(marker.c_str()); ++i)
        usleep(10000);
    // The wait above ends after 6000 turns of 10 ms, about a minute, even without a marker, so its
    // presence has to be checked here once more.
    EXPECT_TRUE(Varnholt::File::IsPlainFile(marker.c_str()));
}

// Once the files are in place, a failure no longer rolls back: the new files stay, InstallComplete
// is set and the sheet reports warnings instead of a failed install. Compare the stop during
// execute, where the same request undoes the run.
TEST_F(InstallFlowTest, FailedPostflightAfterTheCommitKeepsTheInstall)
{
    PresetGamePath();
    game.Mkdir("Data");
    WriteArchive(game.Path("Data/base.KRV"), {{"NEW.BIN", "new!"}});
    // A stop request arriving as the postflight starts (the controlling
    // process quits, say) fails that phase after the files were put in place.
    bridge.OnDisableStop([] { Engine::GetInstallerEngine().Cancel(); });
    Run(ArchiveList("NEW.BIN"));

    EXPECT_EQ(game.Read("Zyrhold.app/Zyrhold"), "new!");
    EXPECT_FALSE(game.Has("old.txt"));
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].title, LocalizedFormat("{InstalledWithWarnings}"));
    EXPECT_TRUE(HasStatus(bridge.Sheets()[0].statuses, WARNING,
                          LocalizedFormat("{FilesMayBeLeftBehind} (InstallerEngine::Install)")));
    EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
}


namespace PCB = Varnholt::Test::PatchContainerBuilder;

// Copies by range and not as a C string, so zero bytes inside a container survive the conversion.
std::string BytesText(const PCB::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A patch container that turns "keep" into "kept, patched".
std::string KeepPatch()
{
    // The source must equal the content of the file to be patched. The fixture's keep.txt and the
    // other.txt written by the failing cases both hold exactly these four bytes.
    const PCB::Bytes source = {'k', 'e', 'e', 'p'};
    const std::string target = "kept, patched";
    const PCB::Bytes targetBytes(target.begin(), target.end());
    return BytesText(PCB::BSDiff(PCB::HeaderFor(2, source, static_cast<uint32_t>(target.size())),
                                 PCB::SimpleDifference(source, targetBytes)));
}

// Every kind of step a patch run takes: a file from an archive, a file on
// disk patched, a file deleted, uninstall data, a registry value and a
// shortcut.
std::string FullList(const std::string& last = "")
{
    // The archives are nested so that both are open for the steps inside: NEW.BIN comes from
    // base.KRV, keep.ptc from patch.KRV. Input0 of the patch step is the file on disk and input1
    // the container; its size 13 is the length of "kept, patched". The last parameter is placed
    // behind the other steps, so a failure there comes when the earlier ones have work to undo.
    return "<install><source location=\"user\"><archive path=\"Data\\base.KRV\">"
           "<archive path=\"Data\\patch.KRV\" channel=\"1\">"
           "<target location=\"user\">"
           "<delete path=\"old.txt\"/>"
           "<repack_into type=\"file\" conflict=\"replace\">"
           "<repack type=\"raw\" input0=\"NEW.BIN\" to=\"Zyrhold.app\\Zyrhold\" size=\"4\"/>"
           "<repack type=\"patch\" input0=\"keep.txt\" input1=\"keep.ptc\" to=\"keep.txt\" size=\"13\"/>"
           "</repack_into>"
           "<create_uninstall_data path=\"Uninstall.xml\"/>"
           "<registry_key key_name=\"Software\\Zyrhold\" value_name=\"Version\" where=\"user\" string=\"2\"/>"
           "<create_shortcut origin=\"user\" path=\"Zyrhold.app\" shortcut_name=\"Zyrhold\" is_desktop_shortcut=\"1\"/>" +
           last + "</target></archive></archive></source></install>";
}

// Prepares both archives and a registry in memory, so that a case can run the full list without
// touching real settings. Cases may overwrite an archive before calling Run.
class WholeRunTest : public InstallFlowTest {
protected:
    // The base set-up comes first because the lines after it use the game tree and the bridge. The
    // desktop is placed in the game folder, which keeps the shortcut's target location inside the
    // test's own tree.
    void SetUp() override
    {
        InstallFlowTest::SetUp();
        game.Mkdir("Data");
        WriteArchive(game.Path("Data/base.KRV"), {{"NEW.BIN", "new!"}});
        WriteArchive(game.Path("Data/patch.KRV"), {{"keep.ptc", KeepPatch()}});
        bridge.SetDesktopFolder(game.Key("") + "\\");
        PresetGamePath();
    }
    Varnholt::Test::MemoryRegistry registry;
    // Declared after the registry it refers to: members are destroyed in reverse order, so the
    // redirection ends while the registry still exists.
    Varnholt::Test::ScopedRegistry useRegistry{registry};
};

TEST_F(WholeRunTest, EveryStepLandsAndNothingIsLeftBehind)
{
    Run(FullList());

    ExpectBarFollowsThePhases();
    EXPECT_TRUE(Titles().empty()) << (Titles().empty() ? "" : bridge.Sheets()[0].statuses.at(0).GetMessage());
    EXPECT_EQ(game.Read("Zyrhold.app/Zyrhold"), "new!");
    EXPECT_EQ(game.Mode("Zyrhold.app/Zyrhold"), 0755u);
    EXPECT_EQ(game.Read("keep.txt"), "kept, patched");
    EXPECT_FALSE(game.Has("old.txt"));
    EXPECT_TRUE(game.Has("Uninstall.xml"));
    EXPECT_NE(registry.Find("Software\\Zyrhold", "Version", 0), nullptr);
    EXPECT_EQ(CallsOf("InstallerCreateShortcut"), 1u);
    // No working or trash file stays.
    for (const auto& [path, entry] : game.Take()) {
        // The endings are searched for anywhere in the path, so a working folder left behind would
        // be found as well as a file.
        EXPECT_EQ(path.find(".temp"), std::string::npos) << path;
        EXPECT_EQ(path.find(".Trash"), std::string::npos) << path;
        EXPECT_EQ(path.find(".Temporary"), std::string::npos) << path;
    }
    const std::string log = ReadText(game.Path("InstallLog.html"));
    EXPECT_NE(log.find("keep.txt"), std::string::npos) << log;
}

TEST_F(WholeRunTest, DamagedContainerAsTheLastStepRollsEverythingBack)
{
    // Replaces the archive made in SetUp. The good container is packed again because the earlier
    // patch step needs it; the bad one is the first 20 bytes of the same container.
    WriteArchive(game.Path("Data/patch.KRV"), {{"keep.ptc", KeepPatch()}, {"bad.ptc", KeepPatch().substr(0, 20)}});
    // The content matches the container's source text, so the cut container is what makes the step
    // fail and not a wrong input file.
    game.Write("other.txt", "keep");
    Run(FullList("<repack_into type=\"file\" conflict=\"replace\">"
                 "<repack type=\"patch\" input0=\"other.txt\" input1=\"bad.ptc\" to=\"other.txt\" size=\"13\"/>"
                 "</repack_into>"));

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].title, LocalizedFormat("{InstallFailed}"));
    // The rollback has to cover the registry too, which the comparison of the folder cannot see.
    EXPECT_EQ(registry.Find("Software\\Zyrhold", "Version", 0), nullptr);
    // The free space sufficed: no full-disk hint.
    const auto shown = bridge.Sheets()[0].statuses;
    for (const auto& status : shown)
        EXPECT_EQ(status.GetMessage().find("DiskIsTooFull"), std::string::npos) << status.GetMessage();
}


// Same failing list as the case before, with the free space as the one difference, so the two
// together show that the hint depends on the disk and not on the kind of failure.
TEST_F(WholeRunTest, FullDiskHintOnlyWhenTheDiskIsNearlyFull)
{
    WriteArchive(game.Path("Data/patch.KRV"), {{"keep.ptc", KeepPatch()}, {"bad.ptc", KeepPatch().substr(0, 20)}});
    game.Write("other.txt", "keep");
    // Enough for the install itself, less than the hint's 40 MiB.
    Varnholt::Test::ScopedFileFaults faults({Varnholt::Test::FreeSpaceAnswer(1024 * 1024, game.Path(""))});
    Run(FullList("<repack_into type=\"file\" conflict=\"replace\">"
                 "<repack type=\"patch\" input0=\"other.txt\" input1=\"bad.ptc\" to=\"other.txt\" size=\"13\"/>"
                 "</repack_into>"));

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    const auto shown = bridge.Sheets()[0].statuses;
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const InstallerStatus& status) {
        return status.GetLevel() == ERROR && status.GetMessage().find("DiskIsTooFull") != std::string::npos;
    }));
    // The log is read from the folder that was just found unchanged, so the log survives the
    // rollback and is left out of that comparison.
    EXPECT_NE(ReadText(game.Path("InstallLog.html")).find("DiskIsTooFull"), std::string::npos);
}

// A channel client that notes whether the program had already been asked to
// quit when the completion was sent.
struct CompletionRecord {
    FlowTestBridge* bridge = nullptr;
    int completions = 0;
    bool quitBeforeCompletion = false;
};
// The factory function takes no arguments, so the client finds the test's record through this
// pointer. SendComplete uses it without a null check; it must be set before a client can be called
// and stay set until the channel is closed.
CompletionRecord* g_completion = nullptr;

// Stands in for the connection to a controlling process. Each call reports success, so the engine
// carries on as with a working channel, and the completion is the one event that is recorded.
class CompletionClient : public CommClient {
public:
    bool Init(int32_t) override { return true; }
    bool Connect(int32_t, CommClientOwner*) override { return true; }
    bool SendProgress(int32_t, int32_t) override { return true; }
    bool SendMessage(const char*, int32_t, bool) override { return true; }
    bool SendComplete() override
    {
        ++g_completion->completions;
        // The quit state is sampled at this moment, since after the run it would no longer tell
        // which of the two came first.
        g_completion->quitBeforeCompletion = g_completion->bridge->QuitAsked();
        return true;
    }
};

std::unique_ptr<CommClient> MakeCompletionClient() { return std::make_unique<CompletionClient>(); }

TEST_F(WholeRunTest, ControllingProcessHearsOfTheCompletionBeforeTheQuit)
{
    CompletionRecord record;
    record.bridge = &bridge;
    g_completion = &record;
    // The factory is replaced before hidden processing is enabled so that the engine gets the
    // recording client. The way back is reversed: the channel is closed first, then the factory is
    // restored and the pointer cleared, because the record lives on this function's stack.
    const CommClient::Factory previous = CommClient::SetFactory(MakeCompletionClient);
    ASSERT_TRUE(Engine::GetInstallerEngine().EnableHiddenProcessing(true, 9111, false));
    Run(FullList());
    Engine::GetInstallerEngine().DisableHiddenProcessing();
    CommClient::SetFactory(previous);
    g_completion = nullptr;

    EXPECT_EQ(record.completions, 1);
    EXPECT_FALSE(record.quitBeforeCompletion);
    // The quit must have been asked for in the end; without this check, a run that did not quit
    // would also satisfy the order check above.
    EXPECT_TRUE(bridge.QuitAsked());
}

TEST_F(InstallFlowTest, StoredInstallPathIsTakenOnlyWhenAbsolute)
{
    Varnholt::Test::MemoryRegistry registry;
    Varnholt::Test::ScopedRegistry useRegistry{registry};
    Engine::InstallerSetAutostartInstall(true);
    // The part before the slash is the registry key and the part after it the value name, matching
    // the key and the value Path saved below.
    InstallerProductData.SetSymbol("BaseInstallRegistryKey", "Software\\Zyrhold/Path");
    char here[4096] = {};
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The relative path really leads to the game folder from the current directory. If it were
    // accepted, old.txt would be deleted, so the path sheet and the unchanged folder show that it
    // was refused for its form.
    const std::string relative = std::filesystem::relative(game.Path(""), here).string();
    ASSERT_TRUE(registry.QRegSaveString("Software\\Zyrhold", "Path", 4, ToBackslashPath(relative).c_str()));
    Run(StandardList());
    EXPECT_EQ(CallsOf("ShowPathSheet"), 1u);
    EXPECT_TRUE(Unchanged());
}

// Counterpart of the relative case: the same key holds the full path, without a closing backslash,
// and is used as it is. The licence is still answered, as a stored path replaces just the path
// sheet.
TEST_F(InstallFlowTest, StoredAbsoluteInstallPathSkipsThePathSheet)
{
    Varnholt::Test::MemoryRegistry registry;
    Varnholt::Test::ScopedRegistry useRegistry{registry};
    Engine::InstallerSetAutostartInstall(true);
    InstallerProductData.SetSymbol("BaseInstallRegistryKey", "Software\\Zyrhold/Path");
    ASSERT_TRUE(registry.QRegSaveString("Software\\Zyrhold", "Path", 4, game.Key("").c_str()));
    bridge.SetAgreementAnswer(1);
    Run(StandardList());
    EXPECT_EQ(CallsOf("ShowPathSheet"), 0u);
    EXPECT_FALSE(game.Has("old.txt"));
}


TEST_F(InstallFlowTest, SameMainAndPreloadDataAreNotUnpackedTwice)
{
    PresetGamePath();
    InstallerProductData.SetSymbol("MacOS_PreloadUIData", "Disc:ZYR:ui.KRV");
    // The two symbols name one archive in different case, so the comparison must ignore case. The
    // main data then counts as already there, and its unpacking state stays at not started while
    // the install completes.
    InstallerProductData.SetSymbol("MacOS_MainUIData", "disc:zyr:UI.krv");
    Run(StandardList());

    EXPECT_EQ(Engine::GetInstallerEngine().GetInterfaceDataState(), Engine::k_interfaceDataNotStarted);
    EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
}

}  // namespace
