// The sections of the generated file list read back by the installer: a
// document of the header, the delete list, the left-over clean-up, the
// patch archives with the notes inside them and the closing loads with
// LoadFileListFromFile and gives the operations in document order; the
// patch archive is checked with the key the header put into PublicKey.

#include "Engine/OperationList.h"
#include "LineIO.h"
#include "Patcher/DeleteList.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchArchiveSection.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchNotes.h"
#include "StringUtilities.h"
#include "Support/GeneratedFileList.h"
#include "Support/GeneratorFixture.h"
#include "Support/OperationProbe.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

// The slash is added before the conversion, so the result ends in a backslash and a file name can
// be put straight after it, as the expected lines do with "x.Temporary".
std::string InternalFolder(const std::string& folder) { return ToBackslashPath(folder + "/"); }

// Ties the generator's settings to two temporary folders, one standing for the game and one for
// the generator's output. A test calls MakeGame, WritePatch and WriteDocument in that order,
// because the sections are written from what lies in the game folder at that moment, and then
// loads the result from DocumentPath.
class FileListSectionsLoadTest : public VarnholtTest::GeneratorTest
{
protected:
    FileListSectionsLoadTest()
    {
        // DocumentPath looks for the finished list in this same folder, so the two must stay in
        // step.
        engine.SetTemporaryDataFolder(InternalFolder(temporary.Path()));
        engine.SetBootstrapPath(InstallPath());
        // The name must match the archive WritePatch writes into the game folder. One name here is
        // why WriteDocument expects an archive count of 1.
        engine.SetPatchList({"zyr-patch.KRV"});
        // Four characters are copied into each slot, without a terminating NUL. In the expected
        // operations just "enUS" leads to ZDB folders; "base" leads to none.
        std::memcpy(locales.slots[0], "base", 4);
        std::memcpy(locales.slots[1], "enUS", 4);
        // This text comes back as the message of the log operation.
        settings.patchVersion = "Patch 2.0.1";
    }

    std::string InstallPath() const { return InternalFolder(game.Path()); }

    // Gives each kind of deletion something to find: a single file, an empty folder, a folder with
    // contents, and a left-over file that no delete list names.
    void MakeGame()
    {
        std::filesystem::create_directories(game / "Interface");
        std::filesystem::create_directories(game / "Movies");
        std::filesystem::create_directories(game / "Tools.app/Contents");
        VarnholtTest::WriteFile(game / "Interface/Old.xml", "old");
        VarnholtTest::WriteFile(game / "Tools.app/Contents/Info.plist", "x");
        VarnholtTest::WriteFile(game / "x.Temporary", "12345");
    }

    void WritePatch(bool sign)
    {
        VarnholtTest::PatchArchiveBuilder patch;
        // The four names take different ways: Old.xml becomes a file deletion, the empty Movies an
        // optional folder deletion, and Tools.app, which has contents, a recursive one.
        // Missing.xml is not on disk and yields no operation at all.
        patch.AddList(Patcher::k_deleteListName, {"Interface\\Old.xml", "Movies", "Tools.app", "Missing.xml"})
            .AddText("Patch.html", "<p>notes</p>")
            .AddMissingRequiredLists();
        ASSERT_TRUE(patch.Write(game / "zyr-patch.KRV", sign));
    }

    // The sections in the generator's order, with the notes inside the patch
    // archive's element; the patch archives are closed before the closing,
    // as the generator closes them.
    void WriteDocument()
    {
        // The statuses are combined and checked once at the end, so every section is written even
        // when an earlier one reports something.
        LineWriter writer;
        Patcher::PatchArchiveList archives;
        // The archives must be open before the patch section and the notes, as both are written
        // from what the archive holds.
        ASSERT_EQ(Patcher::OpenPatchArchives(archives).GetLevel(), SUCCESS);
        std::int32_t archiveCount = 0;
        Patcher::RepackEntryList entries;
        InstallerStatus status = Patcher::WriteFileListHeader(writer, settings);
        status.Combine(Patcher::WriteDeleteList(writer, InstallPath()));
        status.Combine(Patcher::WriteLeftoverCleanup(writer, InstallPath(), locales));
        // The section hands back how many archives it wrote, and the closing needs that number, so
        // this call has to come first.
        status.Combine(Patcher::WritePatchArchiveSection(writer, archives, &archiveCount));
        status.Combine(Patcher::WritePatchNotes(writer, InstallPath(), entries));
        Patcher::ClosePatchArchives(archives);
        status.Combine(Patcher::WriteFileListClosing(writer, archiveCount));
        ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
        ASSERT_EQ(archiveCount, 1);
    }

    std::string DocumentPath() const { return temporary.Path() + "/" + Patcher::k_fileListName; }

    // Declared first and so destroyed last: the key outlives both folders and covers the signing
    // in WritePatch as well as the check during execution.
    VarnholtTest::ScopedTestSignatureKey signatureKey;
    Varnholt::Test::TempFolder temporary;
    Varnholt::Test::TempFolder game;
    Patcher::LocaleList locales;
    Patcher::PatchSettings settings;
};

TEST_F(FileListSectionsLoadTest, TheSectionsLoadAsTheirOperationsInDocumentOrder)
{
    MakeGame();
    WritePatch(true);
    WriteDocument();

    OperationList operations;
    const InstallerStatus loaded = VarnholtTest::LoadGeneratedList(DocumentPath(), operations);
    ASSERT_EQ(loaded.GetLevel(), SUCCESS) << loaded.GetText();
    // Hides the fixture's folder of the same name; here it is the install path as text, which the
    // full paths below begin with.
    const std::string game = InstallPath();
    // Nothing stands for Missing.xml, and the notes' size of 12 is the byte count of
    // "<p>notes</p>": 3 + 5 + 4.
    EXPECT_EQ(VarnholtTest::DescribeGeneratedList(operations),
              (Lines{
                  "BeginInstall",
                  "OpenPass",
                  "pad_install_size(megabytes=50)",
                  "log(message=Patch 2.0.1)",
                  "target(location=2)",
                  "delete(type=file,path=Interface\\Old.xml)",
                  "delete(type=folder,path=Movies,optional=1)",
                  "delete(type=recursive_folder,path=Tools.app)",
                  "/target",
                  "target(location=1)",
                  "delete(path=" + game + "x.Temporary)",
                  "/target",
                  "target(location=2)",
                  "create_folder(path=Cache,conflict=overlay_folders,uninstall=recursive)",
                  "delete(type=recursive_folder,path=Cache\\ZDB,optional=1)",
                  "create_folder(path=Cache\\ZDB\\enUS,uninstall=recursive)",
                  "delete(type=recursive_folder,path=Data\\enUS\\ZDB,optional=1)",
                  "/target",
                  "archive(origin=4,channel=1,path=" + game + "zyr-patch.KRV,signature)",
                  "repack_into(type=file,conflict=replace)",
                  "nonfatal",
                  "repack(input0_channel1=Patch.html,to=" + game + "Patch.html,size=12)",
                  "/nonfatal",
                  "repack_into_end()",
                  "/archive",
                  "FinishInstall",
              }));

    // The archive opens only with its signature checked against the key
    // that came in through {PublicKey}.
    const Varnholt::Test::PhaseRun run = Varnholt::Test::RunExecute(operations);
    // A completed run must also leave no statuses behind, so each one found is reported as a
    // failure with its text.
    EXPECT_TRUE(run.completed);
    for (const InstallerStatus& status : run.statuses)
        ADD_FAILURE() << status.GetText();
}

// The missing signature shows up only on execution: generating the document and loading it both
// succeed, and then the run stops with an error that names the archive.
TEST_F(FileListSectionsLoadTest, AnUnsignedPatchArchiveFailsItsCheck)
{
    MakeGame();
    WritePatch(false);
    WriteDocument();

    OperationList operations;
    ASSERT_EQ(VarnholtTest::LoadGeneratedList(DocumentPath(), operations).GetLevel(), SUCCESS);
    const Varnholt::Test::PhaseRun run = Varnholt::Test::RunExecute(operations);
    EXPECT_FALSE(run.completed);
    // Must be an ASSERT, since front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(run.statuses.empty());
    EXPECT_EQ(run.statuses.front().GetLevel(), ERROR) << run.statuses.front().GetText();
    EXPECT_NE(std::string(run.statuses.front().GetText()).find("zyr-patch.KRV"), std::string::npos)
        << run.statuses.front().GetText();
}

} // namespace
