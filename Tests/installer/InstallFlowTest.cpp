// Whole runs through the install engine: Begin on the test's thread acting as
// the main thread, the install thread started through the bridge, and the
// finish step posted back. The game folder, the interface data and the file
// list are made per case; each case compares the folder before and after.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InterfaceData.h"
#include "Engine/ProgramServices.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "StringUtilities.h"
#include "Support/ConflictTree.h"
#include "Support/FlowTestBridge.h"
#include "Support/MemoryRegistry.h"
#include "Support/PatchContainerBuilder.h"
#include "Support/ScopedSeam.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "archive/Support/ArchiveBuilder.h"
#include "System/File/FileStack.h"

using ConflictTest::Tree;
using Varnholt::Test::FlowTestBridge;
using Varnholt::Test::ScopedUIBridge;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

void WriteArchive(const std::string& path, const Members& members)
{
    Varnholt::Test::ArchiveBuilder builder;
    builder.hashEntries = 64;
    for (const auto& [name, data] : members)
        builder.Add(name, std::vector<uint8_t>(data.begin(), data.end()), Varnholt::Karvo::KRV_FILE_COMPRESSED);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, builder.Build()));
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The list of every case: a file deleted, a folder made, a progress text.
std::string StandardList(const std::string& extra = "")
{
    return "<install><target location=\"user\">"
           "<delete path=\"old.txt\"/>"
           "<create_folder path=\"NewFolder\"/>"
           "<progress message=\"Working\"/>" +
           extra + "</target></install>";
}

class InstallFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(game.Valid());
        game.Mkdir("Zyrhold.app");
        game.Write("Zyrhold.app/Zyrhold", "#!/bin/sh\n", 0755);
        game.Write("old.txt", "old");
        game.Write("keep.txt", "keep");
        Engine::ResetStartupState();
        Engine::ForgetUnpackedFolders();
        Engine::UseProgramServices();
        InstallerProductData.Clear();
        InstallerLocalization.Clear();
        Symbols.ResetToDefaults();
        InstallerProductData.SetSymbol("LogFileName", "InstallLog");
        InstallerProductData.SetSymbol("DisplayProductName", "Zyrhold");
        InstallerProductData.SetSymbol("MacOS_InstallerData", "Disc:ZYR:ui.KRV");
        Engine::InstallerSetBootstrapExecutable((boot.Path() + "/Installer").c_str());
        Engine::InstallerSetApplicationDirectory((application.Path() + "/").c_str());
        temporary = ToSlashPath(Engine::GetTemporaryDataFolder());
        ASSERT_FALSE(temporary.empty());
        ClearFolder(temporary);
        interfaceData = {{"InstallCD\\EULA\\EULA.html", "<p>licence</p>"}};
    }
    void TearDown() override
    {
        bridge.FinishThreads();
        Engine::GetInstallerEngine().Reset();
        g_conflictManager.Reset();
        InstallerProductData.Clear();
        Symbols.ResetToDefaults();
        Engine::ResetStartupState();
    }

    static void ClearFolder(const std::string& folder)
    {
        Tree::RemoveAll(folder);
        ::mkdir(folder.c_str(), 0700);
    }

    void Options(std::vector<std::string> options)
    {
        std::vector<const char*> argv = {"Installer"};
        for (const std::string& option : options)
            argv.push_back(option.c_str());
        ASSERT_EQ(Engine::ParseCommandLine(static_cast<int>(argv.size()), argv.data(), "/").GetLevel(), SUCCESS);
    }

    void PresetGamePath() { Engine::InstallerSetInstallPath((game.Key("") + "\\").c_str()); }

    // Runs Begin and serves the main thread until the finish step asked to
    // quit.
    void Run(const std::string& list, const char* conditions = "")
    {
        WriteArchive(boot.File("ui.KRV"), interfaceData);
        WriteText(temporary + "InstallerFileList.xml", list);
        before = game.Take();
        Engine::GetInstallerEngine().Begin(conditions);
        bridge.DrainUntil([this] { return bridge.QuitAsked(); });
        bridge.FinishThreads();
    }

    size_t CallsOf(const char* function) const { return bridge.CallsOf(function).size(); }
    std::vector<std::string> Titles() const
    {
        std::vector<std::string> titles;
        for (const auto& sheet : bridge.Sheets())
            titles.push_back(sheet.title);
        return titles;
    }
    // The folder as it was, but for the install log every run writes.
    bool Unchanged() const
    {
        Tree::Snapshot after = game.Take();
        after.erase("InstallLog.html");
        Tree::Snapshot was = before;
        was.erase("InstallLog.html");
        for (const auto& [path, entry] : after)
            if (!was.count(path) || !(was.at(path) == entry))
                ADD_FAILURE() << "changed: " << path;
        for (const auto& [path, entry] : was)
            if (!after.count(path))
                ADD_FAILURE() << "gone: " << path;
        return after == was;
    }

    // Every bar value, in order, inside [0, 1] and never falling.
    void ExpectBarRises() const
    {
        float last = 0.0f;
        for (const auto& call : bridge.CallsOf("ProgressSheetUpdateBar")) {
            const float value = std::stof(call.arguments[0]);
            if (value <= 0.0f)
                continue;
            EXPECT_GE(value + 1e-6f, last);
            EXPECT_LE(value, 1.0f + 1e-6f);
            last = value;
        }
    }

    // The index of the first call of the function, or the call count.
    size_t FirstIndexOf(const char* function) const
    {
        const auto calls = bridge.Calls();
        for (size_t i = 0; i < calls.size(); ++i)
            if (calls[i].function == function)
                return i;
        return calls.size();
    }

    Tree game;
    Varnholt::Test::TempFolder boot;
    Varnholt::Test::TempFolder application;
    std::string temporary;
    Members interfaceData;
    FlowTestBridge bridge;
    ScopedUIBridge useBridge{bridge};
    Tree::Snapshot before;
};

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
    ExpectBarRises();
    // The stop button goes before the bar reaches the postflight range.
    EXPECT_LT(FirstIndexOf("ProgressSheetDisableStop"), bridge.Calls().size());
    EXPECT_LT(FirstIndexOf("ProgressSheetShow"), FirstIndexOf("ProgressSheetDisableStop"));
    EXPECT_LT(FirstIndexOf("ProgressSheetDisableStop"), FirstIndexOf("ProgressSheetHide"));
}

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

TEST_F(InstallFlowTest, LoadWarningIsShownAndCancelChangesNothing)
{
    PresetGamePath();
    bridge.ScriptSheetAnswers({2});
    Run(StandardList("<warn message=\"Careful\"/>"));

    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].statuses.at(0).GetMessage(), "Careful");
    EXPECT_EQ(bridge.Sheets()[0].secondButton.empty(), false);
    EXPECT_EQ(CallsOf("ProgressSheetShow"), 0u);
    EXPECT_TRUE(Unchanged());
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
}

TEST_F(InstallFlowTest, LoadWarningAnsweredInstallGoesOn)
{
    PresetGamePath();
    bridge.ScriptSheetAnswers({1});
    Run(StandardList("<warn message=\"Careful\"/>"));

    EXPECT_FALSE(game.Has("old.txt"));
    EXPECT_TRUE(Conditions::IsSet("InstallComplete"));
}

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
    Run("<install><target");

    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_TRUE(bridge.Sheets()[0].statuses.at(0).IsFatal());
    EXPECT_TRUE(Unchanged());
}

TEST_F(InstallFlowTest, StopDuringExecuteRollsBackAndOffersNoRepair)
{
    PresetGamePath();
    game.Write("Repair.exe", "#!/bin/sh\n", 0755);
    bridge.OnProgressText("Working", [] { Engine::GetInstallerEngine().Cancel(); });
    Run(StandardList());

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_TRUE(bridge.Sheets()[0].secondButton.empty());
    EXPECT_FALSE(Conditions::IsSet("InstallComplete"));
    EXPECT_EQ(CallsOf("ProgressSheetHide"), 1u);
}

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
    Engine::InstallerSetAutostartInstall(true);
    bridge.SetAgreementAnswer(2);
    Run(StandardList());

    ASSERT_EQ(CallsOf("ShowRtfSheet"), 1u);
    EXPECT_EQ(bridge.CallsOf("ShowRtfSheet")[0].arguments[4], "gate");
    EXPECT_EQ(CallsOf("ShowPathSheet"), 0u);
    EXPECT_TRUE(Unchanged());
}

TEST_F(InstallFlowTest, LicenceAgreedThenPathSheetAnswerIsTheInstallFolder)
{
    Engine::InstallerSetAutostartInstall(true);
    InstallerProductData.SetSymbol("AppendToInstallLocation", "Game");
    game.Mkdir("Game");
    game.Write("Game/old.txt", "old in game");
    bridge.SetPathAnswer(game.Key("") + "\\");
    Run(StandardList());

    ASSERT_EQ(CallsOf("ShowPathSheet"), 1u);
    EXPECT_EQ(bridge.CallsOf("ShowPathSheet")[0].arguments[2], "Game");
    ASSERT_EQ(CallsOf("InstallerCanInstallToPath"), 1u);
    EXPECT_EQ(bridge.CallsOf("InstallerCanInstallToPath")[0].arguments[0], game.Key("Game") + "\\");
    EXPECT_FALSE(game.Has("Game/old.txt"));
    EXPECT_TRUE(game.Has("old.txt"));
    EXPECT_TRUE(game.Has("Game/InstallLog.html"));
}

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
    Run(StandardList(), "a,b,,c");

    EXPECT_TRUE(Conditions::IsSet("a"));
    EXPECT_TRUE(Conditions::IsSet("b"));
    EXPECT_FALSE(Conditions::IsSet("c"));
}

TEST_F(InstallFlowTest, NotesPageFromTheInstallerDataWaitsForOK)
{
    PresetGamePath();
    interfaceData.push_back({"InstallCD\\Notes\\Notes.html", "<p>notes</p>"});
    Run(StandardList());

    ASSERT_EQ(CallsOf("ProgressSheetShow"), 1u);
    EXPECT_EQ(bridge.CallsOf("ProgressSheetShow")[0].arguments[0], temporary + "Notes.html");
    EXPECT_EQ(CallsOf("ProgressSheetWaitForOK"), 1u);
}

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
    interfaceData.push_back({"InstallCD\\Notes\\Notes.html", "<p>notes</p>"});
    Run(StandardList());

    ASSERT_EQ(CallsOf("ProgressSheetShow"), 1u);
    EXPECT_EQ(bridge.CallsOf("ProgressSheetShow")[0].arguments[0], "");
    EXPECT_EQ(CallsOf("ProgressSheetWaitForOK"), 0u);
}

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

TEST_F(InstallFlowTest, OriginalInstallPathWithoutTheGameIsNotCleaned)
{
    PresetGamePath();
    Tree other;
    other.Write("a.temp", "t");
    const std::string home = getenv("HOME") != nullptr ? getenv("HOME") : "/root";
    for (const std::string& value : {other.Key("") + "\\", std::string("\\"), ToBackslashPath(home)}) {
        SCOPED_TRACE(value);
        Symbols.SetSymbol("OriginalInstallPath", value.c_str());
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
    return "<install><source location=\"user\"><archive path=\"Data\\base.KRV\">"
           "<archive path=\"Data\\patch.KRV\" channel=\"1\">"
           "<target location=\"user\">"
           "<delete path=\"old.txt\"/>"
           "<repack_into type=\"file\" conflict=\"replace\">"
           "<repack type=\"raw\" input0=\"" + member + "\" to=\"Zyrhold.app\\Zyrhold\" size=\"4\"/>"
           "</repack_into>" + extra + "</target></archive></source></install>";
}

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
    return std::any_of(statuses.begin(), statuses.end(), [&](const InstallerStatus& status) {
        return status.GetLevel() == level && status.GetMessage() == text;
    });
}

TEST_F(InstallFlowTest, FailureInExecuteRollsBackAndOffersTheRepairProgram)
{
    PresetGamePath();
    game.Mkdir("Data");
    WriteArchive(game.Path("Data/base.KRV"), {{"NEW.BIN", "new!"}});
    const std::string repair = game.Path("Repair.exe");
    ASSERT_EQ(std::system(("cp " + std::string(VARNHOLT_BIN_DIR) + "/helperapp '" + repair + "'").c_str()), 0);
    const std::string marker = application.File("repaired");
    setenv("VARNHOLT_HELPER_OUTPUT", marker.c_str(), 1);
    bridge.ScriptSheetAnswers({2});
    Run(ArchiveList("MISSING.BIN"));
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
    EXPECT_TRUE(Varnholt::File::IsPlainFile(marker.c_str()));
}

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

std::string BytesText(const PCB::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A patch container that turns "keep" into "kept, patched".
std::string KeepPatch()
{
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

class WholeRunTest : public InstallFlowTest {
protected:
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
    Varnholt::Test::ScopedRegistry useRegistry{registry};
};

TEST_F(WholeRunTest, EveryStepLandsAndNothingIsLeftBehind)
{
    Run(FullList());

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
        EXPECT_EQ(path.find(".temp"), std::string::npos) << path;
        EXPECT_EQ(path.find(".Trash"), std::string::npos) << path;
        EXPECT_EQ(path.find(".Temporary"), std::string::npos) << path;
    }
    const std::string log = ReadText(game.Path("InstallLog.html"));
    EXPECT_NE(log.find("keep.txt"), std::string::npos) << log;
}

TEST_F(WholeRunTest, DamagedContainerAsTheLastStepRollsEverythingBack)
{
    WriteArchive(game.Path("Data/patch.KRV"), {{"keep.ptc", KeepPatch()}, {"bad.ptc", KeepPatch().substr(0, 20)}});
    game.Write("other.txt", "keep");
    Run(FullList("<repack_into type=\"file\" conflict=\"replace\">"
                 "<repack type=\"patch\" input0=\"other.txt\" input1=\"bad.ptc\" to=\"other.txt\" size=\"13\"/>"
                 "</repack_into>"));

    EXPECT_TRUE(Unchanged());
    ASSERT_EQ(bridge.Sheets().size(), 1u);
    EXPECT_EQ(bridge.Sheets()[0].title, LocalizedFormat("{InstallFailed}"));
    EXPECT_EQ(registry.Find("Software\\Zyrhold", "Version", 0), nullptr);
    // The free space sufficed: no full-disk hint.
    const auto shown = bridge.Sheets()[0].statuses;
    for (const auto& status : shown)
        EXPECT_EQ(status.GetMessage().find("DiskIsTooFull"), std::string::npos) << status.GetMessage();
}

}  // namespace
