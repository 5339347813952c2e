// The frame of the generated file list, the patch archive section and the
// patch notes, compared byte for byte with the texts in
// Tests/Data/PatchGenerator/.

#include "LineIO.h"
#include "Packages/Karvo/QFile.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/PatchArchiveSection.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchNotes.h"
#include "StringUtilities.h"
#include "Support/FileFaults.h"
#include "Support/GeneratorFixture.h"
#include "Support/GoldenText.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace
{

using VarnholtTest::ReadFileBytes;

std::string Golden(const std::string& name, const VarnholtTest::Replacements& replacements = {})
{
    return VarnholtTest::GoldenText(name, replacements);
}

// The install path of a test folder in internal form, with a trailing '\'.
std::string InternalFolder(const std::string& folder) { return ToBackslashPath(folder + "/"); }

// Names come in the order of the directory iterator, which is unspecified. The tests compare with
// an empty list or a single name; a test that expects two names has to sort first.
std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Gives the generator a fresh temporary folder and a test signature key, so a look at the folder
// shows what a run left behind.
class FileListFrameTest : public VarnholtTest::GeneratorTest
{
protected:
    FileListFrameTest() { engine.SetTemporaryDataFolder(InternalFolder(temporary.Path())); }

    VarnholtTest::ScopedTestSignatureKey signatureKey;
    Varnholt::Test::TempFolder temporary;
    Patcher::PatchSettings settings;
};

TEST_F(FileListFrameTest, HeaderWritesTheNineLinesWithTheVersionEscapedAndTheKeyAsStored)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"1.2 \" & < >", "1.2 &quot; &amp; &lt; &gt;"},
    };
    for (const auto& [version, escaped] : cases)
    {
        SCOPED_TRACE(version);
        LineWriter writer;
        settings.patchVersion = version;
        EXPECT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), SUCCESS);
        // The header alone leaves the file under its working name; closing gives it the final name
        // that is read next. With a count of 0 the closing part is just the tail appended to the
        // golden text.
        EXPECT_EQ(Patcher::WriteFileListClosing(writer, 0).GetLevel(), SUCCESS);
        EXPECT_EQ(ReadFileBytes(temporary / Patcher::k_fileListName),
                  Golden("FileListHeader.txt", {{"@VERSION@", escaped}}) + "\r\n</install>\r\n");
        // Removed so that the second case cannot find the first one's file.
        std::filesystem::remove(temporary / Patcher::k_fileListName);
    }
}

TEST_F(FileListFrameTest, HeaderFailsWithoutWritingWhenTheKeyOrTheFolderIsMissing)
{
    {
        SCOPED_TRACE("unreadable key setting");
        // The header needs the stored key, so without its setting it has to fail before the writer
        // opens the working file, and the folder stays empty.
        std::filesystem::remove(signatureKey.SettingPath());
        LineWriter writer;
        EXPECT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), ERROR);
        EXPECT_FALSE(writer.IsOpen());
        EXPECT_TRUE(FolderNames(temporary.Path()).empty());
    }
    {
        SCOPED_TRACE("no temporary data folder");
        engine.SetTemporaryDataFolder("");
        LineWriter writer;
        EXPECT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), ERROR);
        EXPECT_FALSE(writer.IsOpen());
    }
}

TEST_F(FileListFrameTest, AFolderThatCannotBeWrittenLeavesNoFileUnderEitherName)
{
    // A folder that is not there cannot be written, whoever runs the test.
    engine.SetTemporaryDataFolder(InternalFolder(temporary / "gone"));
    LineWriter writer;
    EXPECT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), ERROR);
    // The failed header left nothing to finish, so closing has to fail too instead of reporting a
    // complete list.
    EXPECT_EQ(Patcher::WriteFileListClosing(writer, 0).GetLevel(), ERROR);
    EXPECT_TRUE(FolderNames(temporary.Path()).empty());
}

TEST_F(FileListFrameTest, ACompleteRunLeavesOnlyTheFinalName)
{
    LineWriter writer;
    ASSERT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), SUCCESS);
    EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{Patcher::k_fileListWorkingName});
    EXPECT_EQ(Patcher::WritePostPatchActions(writer, settings).GetLevel(), SUCCESS);
    EXPECT_EQ(Patcher::WriteFileListClosing(writer, 2).GetLevel(), SUCCESS);
    EXPECT_EQ(FolderNames(temporary.Path()), std::vector<std::string>{Patcher::k_fileListName});
    const std::string text = ReadFileBytes(temporary / Patcher::k_fileListName);
    // Compares the tail alone, since the header and the post-patch text come first. The text must
    // be at least as long as the golden part, or the subtraction wraps and substr throws.
    EXPECT_EQ(text.substr(text.size() - Golden("FileListClosing.txt").size()), Golden("FileListClosing.txt"));
}

TEST_F(FileListFrameTest, AFailedWriteOrCloseNeverGivesTheFinalName)
{
    namespace File = Varnholt::File;
    struct Case
    {
        const char* what;
        Varnholt::Test::FileFault fault;
    };
    // The rows target the working name, which the file carries until closing succeeds. The close
    // row performs the call and then reports failure, so the handle does not stay open; its
    // designated names leave the fields in between at their defaults.
    const Case cases[] = {
        {"write", {File::OpWriteAt, Patcher::k_fileListWorkingName}},
        {"sync", {File::OpFlush, Patcher::k_fileListWorkingName}},
        {"close", {.operation = File::OpClose, .pathPart = Patcher::k_fileListWorkingName, .performAnyway = true}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        LineWriter writer;
        ASSERT_EQ(Patcher::WriteFileListHeader(writer, settings).GetLevel(), SUCCESS);
        {
            // Installed after the header succeeded, so the fault strikes during closing, and
            // lifted before the folder is inspected.
            Varnholt::Test::ScopedFileFaults faults({c.fault});
            EXPECT_EQ(Patcher::WriteFileListClosing(writer, 1).GetLevel(), ERROR);
        }
        // An empty folder means that the working file was removed too, not just that the final
        // name is absent.
        EXPECT_TRUE(FolderNames(temporary.Path()).empty());
    }
}

TEST_F(FileListFrameTest, PostPatchActionsWriteTheLauncherOnlyWhenThereIsOne)
{
    const std::string game = "\\Games\\Zyrhold\\";
    const std::string full = Golden("PostPatchActions.txt", {{"@GAME@", game}});
    // Cutting at the last launcher line of the golden text leaves what is expected without a
    // launcher.
    const std::string withoutLauncher = full.substr(0, full.rfind("    <launch_on_shutdown"));
    const std::pair<std::string, std::string> cases[] = {
        {"", withoutLauncher},
        {game + "Zyrhold & Co.app", full},
    };
    for (const auto& [launcher, expected] : cases)
    {
        SCOPED_TRACE(launcher);
        LineWriter writer;
        settings.launcher = launcher;
        EXPECT_EQ(Patcher::WritePostPatchActions(writer, settings).GetLevel(), SUCCESS);
        // No header was written, so the text is still waiting in the writer and can be compared
        // without a file.
        EXPECT_EQ(writer.GetPendingText(), expected);
    }
}

// ---------------------------------------------------------------------------
// Patch archives and notes

class PatchArchiveSectionTest : public VarnholtTest::GeneratorTest
{
protected:
    PatchArchiveSectionTest() { engine.SetBootstrapPath(InternalFolder(game.Path())); }
    // Runs before the members are destroyed, so the archives are closed while the game folder
    // object still exists.
    ~PatchArchiveSectionTest() override { Patcher::ClosePatchArchives(archives); }

    // Takes the builder by value, so the required lists are added to a copy and the caller's
    // builder stays as it was. A failed ASSERT leaves this helper but not the test that called it.
    void WriteArchive(const std::string& relative, VarnholtTest::PatchArchiveBuilder builder = {})
    {
        std::filesystem::create_directories(std::filesystem::path(game / relative).parent_path());
        builder.AddMissingRequiredLists();
        ASSERT_TRUE(builder.Write(game / relative)) << relative;
    }

    void Open(std::vector<std::string> patchList)
    {
        engine.SetPatchList(std::move(patchList));
        ASSERT_EQ(Patcher::OpenPatchArchives(archives).GetLevel(), SUCCESS);
    }

    Varnholt::Test::TempFolder game;
    Patcher::PatchArchiveList archives;
};

TEST_F(PatchArchiveSectionTest, PartialArchivesBesideTheFirstComeFirstAndEveryArchiveIsCounted)
{
    WriteArchive("zyr-patch.KRV");
    WriteArchive("Second & Last/zyr-patch.KRV");
    WriteArchive("zyr-partial-1.KRV");
    WriteArchive("zyr-partial-2.KRV");
    // Beside the second patch archive only: never looked for there.
    WriteArchive("Second & Last/zyr-partial-3.KRV");
    Open({"zyr-patch.KRV", "Second & Last\\zyr-patch.KRV"});

    LineWriter writer;
    // Starts at 1 to show that the section adds to the count instead of setting it: 1 plus two
    // partial and two patch archives gives 5.
    std::int32_t archiveCount = 1;
    EXPECT_EQ(Patcher::WritePatchArchiveSection(writer, archives, &archiveCount).GetLevel(), SUCCESS);
    EXPECT_EQ(writer.GetPendingText(), Golden("PatchArchiveSection.txt", {{"@GAME@", InternalFolder(game.Path())}}));
    EXPECT_EQ(archiveCount, 5);
}

TEST_F(PatchArchiveSectionTest, AMissingFirstPartialOpensNoPartialAndAnEmptyListOnlyTheHeading)
{
    const std::string golden = Golden("PatchArchiveSection.txt", {{"@GAME@", InternalFolder(game.Path())}});
    // Whatever precedes the first archive element is the heading, which is written even when no
    // archive is open.
    const std::string heading = golden.substr(0, golden.find("  <archive"));
    const std::string firstPatch = "  <archive origin=\"root\" channel=\"1\" path=\"" + InternalFolder(game.Path()) +
                                   "zyr-patch.KRV\" signature=\"{PublicKey}\">\r\n";
    {
        SCOPED_TRACE("an empty list");
        LineWriter writer;
        std::int32_t archiveCount = 0;
        EXPECT_EQ(Patcher::WritePatchArchiveSection(writer, archives, &archiveCount).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), heading);
        EXPECT_EQ(archiveCount, 0);
    }
    {
        SCOPED_TRACE("partial 3 without partial 1");
        WriteArchive("zyr-patch.KRV");
        WriteArchive("zyr-partial-2.KRV");
        // Partial 1 is absent, so neither 2 nor 3 is opened though both exist, and the one patch
        // archive makes the count 1.
        WriteArchive("zyr-partial-3.KRV");
        Open({"zyr-patch.KRV"});
        LineWriter writer;
        std::int32_t archiveCount = 0;
        EXPECT_EQ(Patcher::WritePatchArchiveSection(writer, archives, &archiveCount).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), heading + firstPatch);
        EXPECT_EQ(archiveCount, 1);
    }
}

TEST_F(PatchArchiveSectionTest, PatchNotesCopyWhatTheOpenArchivesHoldHtmlFirst)
{
    const std::string install = "\\Games\\Zyr & hold\\";
    // The placeholder is filled with the path already escaped, while the writer gets the raw one
    // and has to escape the ampersand itself. The two sizes belong to the notes that AddNotes puts
    // into the archive and have to change with them.
    const std::string golden = Golden("PatchNotes.txt", {{"@GAME@", "\\Games\\Zyr &amp; hold\\"},
                                                        {"@HTMLSIZE@", "37"},
                                                        {"@TXTSIZE@", "11"}});
    // Cuts the nonfatal part out of the golden text: without notes the repack_into element is
    // still written, but with nothing in it.
    const std::string empty = golden.substr(0, golden.find("     <nonfatal>")) +
                              golden.substr(golden.find("    </repack_into>"));
    {
        SCOPED_TRACE("no notes");
        Patcher::RepackEntryList entries;
        LineWriter writer;
        EXPECT_EQ(Patcher::WritePatchNotes(writer, install, entries).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), empty);
    }
    {
        SCOPED_TRACE("both notes");
        VarnholtTest::PatchArchiveBuilder builder;
        builder.AddNotes();
        WriteArchive("zyr-patch.KRV", builder);
        Open({"zyr-patch.KRV"});
        Patcher::RepackEntryList entries;
        LineWriter writer;
        EXPECT_EQ(Patcher::WritePatchNotes(writer, install, entries).GetLevel(), SUCCESS);
        EXPECT_EQ(writer.GetPendingText(), golden);
        // The notes appear in the written text alone and add nothing to the caller's list.
        EXPECT_TRUE(entries.empty());
    }
}

} // namespace
