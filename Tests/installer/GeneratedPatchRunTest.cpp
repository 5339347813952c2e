// A player's patch run without the engine's windows: on a fixture game the
// generator writes the installer file list, the installer's reader loads it,
// and the phase runners and the conflict manager run it in the engine's
// order with the game folder as the target root. Then the same patch with a
// damaged container, which must leave the game exactly as it was.

#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "InstallerState.h"
#include "Packages/Karvo/QFile.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratePatchFileList.h"
#include "Patcher/GeneratorState.h"
#include "StringUtilities.h"
#include "Support/FileListRun.h"
#include "Support/GeneratorFixture.h"
#include "Support/PatchedGame.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/TestSupport.h"
#include "gamebuilder/PatchRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using VarnholtTest::PatchedGame;

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below the folder with its bytes (the folders too, as empty
// texts under "<path>/"), so that a left-over working file shows.
std::map<std::string, std::string> Snapshot(const std::string& folder)
{
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        if (entry.is_directory())
            files[relative + "/"] = "";
        else
            files[relative] = ReadBytes(entry.path());
    }
    return files;
}

// The engine's phases in its order; a failure before the resolution rolls
// every working object back.
struct PhaseRun
{
    bool completed = false;
    std::string stoppedAt;
    std::vector<InstallerStatus> statuses;
};

PhaseRun RunAsTheEngine(OperationList& list)
{
    using Runner = bool (OperationList::*)(std::vector<InstallerStatus>&);
    PhaseRun run;
    const auto phases = [&](std::initializer_list<std::pair<const char*, Runner>> steps)
    {
        for (const auto& [name, runner] : steps) {
            if (!(list.*runner)(run.statuses)) {
                run.stoppedAt = name;
                return false;
            }
        }
        return true;
    };
    if (!phases({{"validate", &OperationList::RunValidate},
                 {"calculate", &OperationList::RunCalculate},
                 {"conflict check", &OperationList::RunConflictCheck}}))
        return run;
    if (!g_conflictManager.CreateAllObjects(run.statuses)) {
        run.stoppedAt = "creation";
        g_conflictManager.UncreateAllObjects(run.statuses);
        return run;
    }
    if (!phases({{"preflight", &OperationList::RunPreflight}, {"execute", &OperationList::RunExecute}})) {
        g_conflictManager.UncreateAllObjects(run.statuses);
        return run;
    }
    if (!g_conflictManager.ResolveConflicts(run.statuses)) {
        run.stoppedAt = "resolution";
        g_conflictManager.UncreateAllObjects(run.statuses);
        return run;
    }
    g_conflictManager.Summary();
    run.completed = phases({{"postflight", &OperationList::RunPostflight}});
    return run;
}

std::string Describe(const std::vector<InstallerStatus>& statuses)
{
    std::string text;
    for (const InstallerStatus& status : statuses)
        if (status.GetLevel() > MESSAGE) text += std::string("\n  ") + status.GetText();
    return text;
}

class GeneratedPatchRunTest : public VarnholtTest::GeneratorTest
{
protected:
    void Prepare(bool damaged)
    {
        game = std::make_unique<PatchedGame>(damaged);
        ASSERT_TRUE(game->Built());
        engine.SetTemporaryDataFolder(ToBackslashPath(temporary.Path() + "/"));
        engine.SetPatchList({PatchedGame::k_patchArchive});
        engine.SetBootstrapPath(game->InstallPath());
        before = Snapshot(game->Folder());
        // Start-up keeps the first archive of the patch list open for the
        // whole run.
        ASSERT_TRUE(QFileOpenArchive((game->Folder() + "/" + PatchedGame::k_patchArchive).c_str(), 1000, 0,
                                     &internal));
    }

    ~GeneratedPatchRunTest() override
    {
        list.reset();
        if (internal != nullptr) QFileCloseArchive(internal);
        g_conflictManager.Reset();
        g_installerState.Reset();
    }

    // Generates the file list and runs it.
    PhaseRun GenerateAndRun()
    {
        const InstallerStatus generated = Patcher::GeneratePatchFileList();
        EXPECT_LE(generated.GetLevel(), WARNING) << generated.GetText();
        const std::string document = ReadBytes(temporary.Path() + "/" + Patcher::k_fileListName);
        EXPECT_FALSE(document.empty());
        g_conflictManager.Reset();
        g_installerState.Reset();
        g_installerState.SetString(k_installPath, game->InstallPath());
        Varnholt::Test::LoadedList loaded = Varnholt::Test::LoadFileListText(document);
        EXPECT_LE(loaded.status.GetLevel(), WARNING) << loaded.status.GetText();
        list = std::move(loaded.list);
        if (loaded.status.GetLevel() > WARNING) return PhaseRun();
        return RunAsTheEngine(*list);
    }

    std::string Path(const std::string& relative) const { return game->Folder() + "/" + relative; }

    VarnholtTest::ScopedTestSignatureKey signatureKey;
    Varnholt::Test::TempFolder temporary;
    Varnholt::Test::RecordingBridge bridge;
    Varnholt::Test::ScopedUIBridge useBridge{bridge};
    std::unique_ptr<PatchedGame> game;
    std::unique_ptr<OperationList> list;
    std::map<std::string, std::string> before;
    QFileArchive internal = nullptr;
};

void ExpectVerified(const std::string& archive)
{
    const std::string tool = std::string(VARNHOLT_BIN_DIR) + "/krvtool";
    ASSERT_TRUE(fs::exists(tool)) << "build krvtool first";
    const VarnholtTest::PatchRun::ChildResult result = VarnholtTest::PatchRun::Run({tool, "verify", archive});
    EXPECT_EQ(result.Code(), 0) << archive << ": " << result.output;
}

TEST_F(GeneratedPatchRunTest, APatchRunBringsEveryFileAndMemberToTheNewVersion)
{
    Prepare(false);
    const PhaseRun run = GenerateAndRun();
    ASSERT_TRUE(run.completed) << run.stoppedAt << Describe(run.statuses);

    // The hard-disk files, the one the player changed too, and the notes.
    for (const auto& [relative, bytes] : game->PatchedFiles())
        EXPECT_TRUE(ReadBytes(Path(relative)) == bytes) << relative;
    EXPECT_EQ(ReadBytes(Path("Credits.txt")), before.at("Credits.txt"));

    // The archived data as the game reads it.
    std::vector<std::string> names = PatchedGame::FontMembers();
    for (const std::string& hidden : game->HiddenMembers()) names.push_back(hidden);
    for (const std::string locale : {"enUS", "deDE"}) {
        SCOPED_TRACE(locale);
        const std::map<std::string, std::string> expected = game->MembersAfter(locale);
        for (const auto& [name, bytes] : expected) names.push_back(name);
        const std::map<std::string, std::string> read = VarnholtTest::ReadAsTheGame(game->Folder(), locale, names);
        for (const auto& [name, bytes] : expected) {
            ASSERT_EQ(read.count(name), 1u) << name;
            EXPECT_TRUE(read.at(name) == bytes) << name;
        }
        for (const std::string& hidden : game->HiddenMembers()) EXPECT_EQ(read.count(hidden), 0u) << hidden;
        for (const std::string& font : PatchedGame::FontMembers()) {
            ASSERT_EQ(read.count(font), 1u) << font;
            EXPECT_EQ(read.at(font), "") << font;
        }
    }

    // The backup archives: enUS's new pristine copies and its untouched
    // member; deDE's made from the disk and the base archive.
    std::map<std::string, std::string> members;
    ASSERT_TRUE(VarnholtTest::ReadArchiveMembers(Path("Data/enUS/backup-enUS.KRV"), members));
    EXPECT_EQ(members, game->EnglishBackupAfter());
    ASSERT_TRUE(VarnholtTest::ReadArchiveMembers(Path("Data/deDE/backup-deDE.KRV"), members));
    EXPECT_EQ(members, game->GermanBackupAfter());

    // The deletes, the left-overs and the caches.
    EXPECT_FALSE(fs::exists(Path("Legacy.txt")));
    EXPECT_FALSE(fs::exists(Path("Cache/Old.Temporary")));
    EXPECT_FALSE(fs::exists(Path("Data/enUS/Stale.temporary")));
    EXPECT_TRUE(fs::exists(Path("Saved.Trash")));
    EXPECT_FALSE(fs::exists(Path("Cache/ZDB/stale.zdb")));
    EXPECT_TRUE(fs::is_directory(Path("Cache/ZDB/enUS")));
    EXPECT_TRUE(fs::is_directory(Path("Cache/ZDB/deDE")));

    // Every archive written is sound, and the data archives are untouched.
    for (const char* written : {"Data/patch.KRV", "Data/enUS/patch-enUS.KRV", "Data/deDE/patch-deDE.KRV",
                                "Data/enUS/backup-enUS.KRV", "Data/deDE/backup-deDE.KRV"})
        ExpectVerified(Path(written));
    for (const std::string& archive : game->DataArchives())
        EXPECT_TRUE(ReadBytes(Path(archive)) == before.at(archive)) << archive;

    // The launcher is started when the program quits.
    EXPECT_EQ(engine.PostLaunchPrograms(), std::vector<std::string>{game->Folder() + "/Zyrhold.app"});
}

TEST_F(GeneratedPatchRunTest, ADamagedContainerRollsTheWholeRunBack)
{
    Prepare(true);
    const PhaseRun run = GenerateAndRun();
    EXPECT_FALSE(run.completed);
    EXPECT_EQ(run.stoppedAt, "execute") << Describe(run.statuses);
    const std::map<std::string, std::string> after = Snapshot(game->Folder());
    for (const auto& [relative, bytes] : before) {
        ASSERT_EQ(after.count(relative), 1u) << relative << " is gone";
        EXPECT_TRUE(after.at(relative) == bytes) << relative << " changed";
    }
    for (const auto& [relative, bytes] : after) EXPECT_EQ(before.count(relative), 1u) << relative << " was left";
    EXPECT_TRUE(engine.PostLaunchPrograms().empty());
}

} // namespace
