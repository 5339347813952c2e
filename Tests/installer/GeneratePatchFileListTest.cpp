// The patch file-list generator from start to end, on fixture games: the
// small example gives its golden document, failures end the generation with
// their status and leave no file list, warnings stay in the result, and every
// complete document loads with the installer's file-list reader.

#include "Engine/OperationList.h"
#include "Seams/EngineServices.h"
#include "Packages/Karvo/QFile.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratePatchFileList.h"
#include "Patcher/GeneratorState.h"
#include "StringUtilities.h"
#include "Support/FileFaults.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratedFileList.h"
#include "Support/GeneratorFixture.h"
#include "Support/GoldenText.h"
#include "Support/OperationProbe.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;

const char k_contact[] = "Please contact Varnholt Technical Support.";
const char k_zyrhold[] = "Zyrhold.app\\Contents\\MacOS\\Zyrhold";
const char k_login[] = "Interface\\Login.xml";

// The small example's patch command file.
const Lines k_exampleCommands = {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1",
                                 "SetLauncher \"$(InstallPath)\\Zyrhold.app\""};

enum class Backup
{
    none,
    // A backup archive of enUS that holds the hard-disk file.
    holdsTheFile,
    // Bytes that are no archive where the backup of enUS belongs.
    unreadable,
};

struct Case
{
    const char* name = {};
    Lines commands = k_exampleCommands;
    Lines deleteList = {"Interface\\Old.xml"};
    Backup backup = Backup::none;
    // No game bundle in the bootstrap folder and no stored path.
    bool noGame = false;
    // The backup flag of enUS after the run.
    std::uint8_t backupFlag = 0;
    std::int32_t level = SUCCESS;
    std::string message = {};
    // The golden document in Tests/Data/PatchGenerator/Generated/, if any.
    const char* golden = nullptr;
    // Lines the complete document holds, and texts it does not hold.
    Lines holds = {};
    Lines lacks = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case k_cases[] = {
    {.name = "SmallExample", .golden = "SmallExample.txt"},
    {
        .name = "MissingGameFolder",
        .noGame = true,
        .level = ERROR,
        .message = std::string("The file \"Zyrhold.app\" could not be found. ") + k_contact,
    },
    {
        // The backup is neither read nor rebuilt.
        .name = "IgnoreBackupKrv",
        .commands = {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1", "IgnoreBackupKrv"},
        .backup = Backup::holdsTheFile,
    },
    {
        .name = "BackupHoldsTheFile",
        .backup = Backup::holdsTheFile,
        .backupFlag = 1,
    },
    {
        .name = "DeleteListLeavesTheGame",
        .deleteList = {"..\\Outside.xml"},
        .level = ERROR,
        .message = std::string("Invalid path on line 1 of delete.lst. ") + k_contact + " (WriteDeleteList)",
    },
    {
        // The backup that cannot be read is left as it is, not rebuilt.
        .name = "UnreadableBackupWarns",
        .backup = Backup::unreadable,
        .level = WARNING,
        .lacks = {"container=\"Data\\enUS\\backup-enUS.KRV\""},
    },
    {
        // The fonts of enUS's locale archive become empty members of its new
        // patch archive; the base archive has no fonts.
        .name = "FixFontsEmptiesTheLocalesFonts",
        .commands = {"TargetVersion 2.0.1.6200", "FixFonts"},
        .holds = {"     <!-- clear fonts -->",
                  "     <repack type=\"emptyfile\" to=\"Fonts\\CJKSONG.TTF\" size=\"0\" />",
                  "     <repack type=\"emptyfile\" to=\"Fonts\\CJKHEIL.ttf\" size=\"0\" />"},
    },
};

// Counts the elements of each kind the loaded list opens and closes.
void ExpectBalanced(const Lines& operations)
{
    const auto count = [&](const char* prefix)
    {
        return std::count_if(operations.begin(), operations.end(),
                             [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    };
    EXPECT_EQ(count("archive("), count("/archive"));
    EXPECT_EQ(count("target("), count("/target"));
    EXPECT_EQ(count("repack_into("), count("repack_into_end"));
    EXPECT_EQ(count("nonfatal"), count("/nonfatal"));
    ASSERT_FALSE(operations.empty());
    EXPECT_EQ(operations.back(), "FinishInstall");
}

class GeneratePatchFileListTest : public VarnholtTest::GeneratorTest
{
protected:
    GeneratePatchFileListTest()
    {
        engine.SetTemporaryDataFolder(ToBackslashPath(temporary.Path() + "/"));
        engine.SetPatchList({"zyr-patch.KRV"});
    }

    // The small example: generation 2 with enUS, one patched file on the
    // disk, one patched archive member, one deleted file and the html note.
    void MakeGame(const Case& c)
    {
        game.WriteBundleInfo({"2.0.0.6120", "", "Zyrhold (Zyr)"});
        std::filesystem::create_directories(game.Folder() + "/Zyrhold.app/Contents/MacOS");
        std::filesystem::create_directories(game.Folder() + "/Interface");
        VarnholtTest::WriteFile(game.Folder() + "/Zyrhold.app/Contents/MacOS/Zyrhold", "binary");
        VarnholtTest::WriteFile(game.Folder() + "/Interface/Old.xml", "old");

        VarnholtTest::PatchArchiveBuilder locale = VarnholtTest::GameFolder::DefaultArchiveMembers(
            "Data/enUS/locale-enUS.KRV");
        locale.AddMember(k_login, 2048);
        ASSERT_TRUE(game.WriteDataArchive("Data/enUS/locale-enUS.KRV", locale));
        if (c.backup == Backup::holdsTheFile)
        {
            VarnholtTest::PatchArchiveBuilder backup;
            backup.AddMember(k_zyrhold, 300);
            ASSERT_TRUE(game.WriteDataArchive("Data/enUS/backup-enUS.KRV", backup));
        }
        if (c.backup == Backup::unreadable)
        {
            ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(game.DataParent() + "/Data/enUS/backup-enUS.KRV",
                                                         std::vector<std::uint8_t>(300, 'x')));
        }

        VarnholtTest::PatchArchiveBuilder patch;
        patch.AddList("patch.lst", {std::string(k_zyrhold) + ";Patch\\Zyrhold.ptc;base",
                                    std::string(k_login) + ";Patch\\enUS\\Login.xml.ptc;enUS"})
            .AddList("hdfiles.lst", {std::string(k_zyrhold) + ";base"})
            .AddList("revert.lst", {})
            .AddList("delete.lst", c.deleteList)
            .AddMember("Patch\\Zyrhold.ptc", 5000)
            .AddMember("Patch\\enUS\\Login.xml.ptc", 1500)
            .AddMember("Patch.html", 812)
            .AddList("patch.cmd", c.commands);
        ASSERT_TRUE(patch.Write(game.Folder() + "/zyr-patch.KRV", true));
        engine.SetBootstrapPath(c.noGame ? ToBackslashPath(elsewhere.Path() + "/") : game.InstallPath());
        OpenInternalArchive();
    }

    // Start-up opens the first archive of the patch list as the internal
    // archive and keeps it open for the whole run: the command file and the
    // notes are read from it while the generator's own holders are closed.
    void OpenInternalArchive()
    {
        ASSERT_EQ(QFileGetNextArchive(nullptr), nullptr);
        ASSERT_TRUE(QFileOpenArchive((game.Folder() + "/zyr-patch.KRV").c_str(), 1000, 0, &internal));
    }

    ~GeneratePatchFileListTest() override
    {
        if (internal != nullptr)
            QFileCloseArchive(internal);
    }

    // Neither the patch archives nor the game's are left open: only the
    // internal archive.
    void ExpectOnlyTheInternalArchiveOpen()
    {
        EXPECT_EQ(QFileGetNextArchive(nullptr), internal);
        EXPECT_EQ(QFileGetNextArchive(internal), nullptr);
    }

    std::string WriteCommands(const Lines& commands, const char* name = "patch.cmd")
    {
        std::string text;
        for (const std::string& line : commands)
            text += line + "\r\n";
        const std::string path = elsewhere.Path() + "/" + name;
        VarnholtTest::WriteFile(path, text);
        return path;
    }

    std::string DocumentPath() const { return temporary.Path() + "/" + Patcher::k_fileListName; }
    std::string WorkingPath() const { return temporary.Path() + "/" + Patcher::k_fileListWorkingName; }

    // A complete document ends the install element and the file; its
    // archive elements are balanced and it loads as a balanced list.
    void ExpectCompleteDocument(Lines* operations = nullptr)
    {
        const std::string text = VarnholtTest::ReadFileBytes(DocumentPath());
        ASSERT_GE(text.size(), 12u);
        EXPECT_EQ(text.substr(text.size() - 12), "</install>\r\n");
        std::size_t opened = 0;
        std::size_t closed = 0;
        for (std::size_t at = text.find("<archive "); at != std::string::npos; at = text.find("<archive ", at + 1))
            ++opened;
        for (std::size_t at = text.find("</archive>"); at != std::string::npos; at = text.find("</archive>", at + 1))
            ++closed;
        EXPECT_EQ(opened, closed);
        EXPECT_FALSE(std::filesystem::exists(WorkingPath()));

        OperationList list;
        const InstallerStatus loaded = VarnholtTest::LoadGeneratedList(DocumentPath(), list);
        ASSERT_EQ(loaded.GetLevel(), SUCCESS) << loaded.GetText();
        const Lines described = VarnholtTest::DescribeGeneratedList(list);
        ExpectBalanced(described);
        if (operations != nullptr)
            *operations = described;
    }

    VarnholtTest::ScopedTestSignatureKey signatureKey;
    Varnholt::Test::TempFolder temporary;
    Varnholt::Test::TempFolder elsewhere;
    VarnholtTest::GameFolder game;
    QFileArchive internal = nullptr;
};

class GeneratePatchFileListCaseTest : public GeneratePatchFileListTest, public ::testing::WithParamInterface<Case>
{
};

TEST_P(GeneratePatchFileListCaseTest, EndsWithTheStatusOfTheRunAndACompleteDocumentOrNone)
{
    const Case& c = GetParam();
    MakeGame(c);

    const InstallerStatus status = Patcher::GeneratePatchFileList();
    EXPECT_EQ(status.GetLevel(), c.level) << status.GetText();
    if (!c.message.empty())
    {
        EXPECT_EQ(std::string(status.GetText()), c.message);
    }
    ExpectOnlyTheInternalArchiveOpen();
    EXPECT_EQ(Patcher::Generator().localeBackupFlags[1], c.backupFlag);

    if (status.IsFatal())
    {
        EXPECT_FALSE(std::filesystem::exists(DocumentPath()));
        EXPECT_FALSE(std::filesystem::exists(WorkingPath()));
        return;
    }
    ExpectCompleteDocument();
    const std::string document = VarnholtTest::ReadFileBytes(DocumentPath());
    for (const std::string& line : c.holds)
        EXPECT_NE(document.find("\r\n" + line + "\r\n"), std::string::npos) << line;
    for (const std::string& text : c.lacks)
        EXPECT_EQ(document.find(text), std::string::npos) << text;
    if (c.golden != nullptr)
    {
        std::string key;
        ASSERT_TRUE(Patcher::GetArchiveSignatureKeyText(&key));
        EXPECT_EQ(VarnholtTest::ReadFileBytes(DocumentPath()),
                  VarnholtTest::GoldenText(std::string("Generated/") + c.golden,
                                           {{"@GAME@", game.InstallPath()}, {"@KEY@", key}}));
    }
}

// The example loads as the install flow would run it: the deletes and the
// clean-up first, then, inside the patch archive, the notes, the disk
// patches and the archives' rebuilds.
TEST_F(GeneratePatchFileListTest, TheExampleLoadsAsItsOperationsAndKeepsTheRunsTexts)
{
    MakeGame(Case{});
    ASSERT_EQ(Patcher::GeneratePatchFileList().GetLevel(), SUCCESS);
    Lines operations;
    ExpectCompleteDocument(&operations);
    const std::string g = game.InstallPath();
    const std::string zyrhold = g + k_zyrhold;
    const std::string diskPatch = "repack(type=patch,input0=" + zyrhold + ",input1=Patch\\Zyrhold.ptc,to=";
    const std::string krv = "repack_into(type=krv,options=type_and_creator/Z!rvZyr!,conflict=replace,container=";
    EXPECT_EQ(operations, (Lines{
                              "BeginInstall",
                              "OpenPass",
                              "pad_install_size(megabytes=50)",
                              "log(message=Patch 2.0.1)",
                              "target(location=2)",
                              "delete(type=file,path=Interface\\Old.xml)",
                              "/target",
                              "target(location=1)",
                              "/target",
                              "target(location=2)",
                              "create_folder(path=Cache,conflict=overlay_folders,uninstall=recursive)",
                              "delete(type=recursive_folder,path=Cache\\ZDB,optional=1)",
                              "create_folder(path=Cache\\ZDB\\enUS,uninstall=recursive)",
                              "delete(type=recursive_folder,path=Data\\enUS\\ZDB,optional=1)",
                              "/target",
                              "archive(origin=4,channel=1,path=" + g + "zyr-patch.KRV,signature)",
                              "repack_into(type=file,conflict=replace)",
                              "nonfatal",
                              "repack(input0_channel1=Patch.html,to=" + g + "Patch.html,size=812)",
                              "/nonfatal",
                              "repack_into_end()",
                              "target(location=1)",
                              "repack_into(type=file,conflict=replace)",
                              diskPatch + zyrhold + ",size=5000?)",
                              "repack_into_end()",
                              "/target",
                              "target(location=2)",
                              krv + "Data\\enUS\\backup-enUS.KRV)",
                              diskPatch + k_zyrhold + ",size=5000?)",
                              "repack_into_end()",
                              krv + "Data\\patch.KRV)",
                              "repack_into_end()",
                              krv + "Data\\enUS\\patch-enUS.KRV)",
                              "archive(origin=1,channel=0,path=Data\\enUS\\locale-enUS.KRV)",
                              "progress(message=Installing files into patch-enUS.KRV)",
                              "repack(type=patch,input0=Interface\\Login.xml,input1=Patch\\enUS\\Login.xml.ptc,"
                              "to=Interface\\Login.xml,size=2048?)",
                              "/archive",
                              "repack_into_end()",
                              "launch_on_shutdown(path=Zyrhold.app)",
                              "/target",
                              "/archive",
                              "FinishInstall",
                          }));
    // Read later by the install log's title.
    EXPECT_EQ(Patcher::Generator().targetVersionText, "2.0.1.6200");
}

// A command file that fails is read once more after finding the game again;
// the first reading's failure is the one reported.
class TwoCommandFilesEngine : public Varnholt::Test::ScriptedEngine
{
public:
    std::string InstallerOption(int32_t index) override
    {
        if (index != InstallerOptions::externalpatchcmd)
            return ScriptedEngine::InstallerOption(index);
        return ++asked == 1 ? first : second;
    }

    std::string first;
    std::string second;
    std::atomic<int> asked{0};
};

TEST_F(GeneratePatchFileListTest, AFailingCommandFileIsReadTwiceAndTheFirstFailureReported)
{
    MakeGame(Case{});
    const std::string message = "This patch needs Zyrhold version 2.0.0.6120.";
    struct
    {
        const char* what;
        Lines second;
        std::int32_t level;
        std::string text;
    } const cases[] = {
        {"both fail", {"PatchIndex 99"}, ERROR, message},
        {"the second succeeds", k_exampleCommands, SUCCESS, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Patcher::ResetGeneratorStateForTesting();
        TwoCommandFilesEngine twice;
        twice.SetTemporaryDataFolder(ToBackslashPath(temporary.Path() + "/"));
        twice.SetPatchList({"zyr-patch.KRV"});
        twice.SetBootstrapPath(game.InstallPath());
        twice.first = WriteCommands({"TargetVersion 3.0.2.8870"}, "first.cmd");
        twice.second = WriteCommands(c.second, "second.cmd");
        Varnholt::Test::ScopedEngineServices use(twice);

        const InstallerStatus status = Patcher::GeneratePatchFileList();
        EXPECT_EQ(status.GetLevel(), c.level) << status.GetText();
        EXPECT_EQ(std::string(status.GetText()), c.text);
        EXPECT_EQ(twice.asked.load(), 2);
        // The game was looked for before each reading.
        EXPECT_EQ(twice.InstallPathsSet().size(), 2u);
        ExpectOnlyTheInternalArchiveOpen();
        if (status.IsFatal())
        {
            EXPECT_FALSE(std::filesystem::exists(DocumentPath()));
            EXPECT_FALSE(std::filesystem::exists(WorkingPath()));
        }
        else
        {
            ExpectCompleteDocument();
            std::filesystem::remove(DocumentPath());
        }
    }
}

// The sections before the notes run whatever their statuses: with the
// removal of the working file refused, it shows the clean-up and the patch
// archive after the failed delete list, and nothing after them.
TEST_F(GeneratePatchFileListTest, AFailedDeleteListStillWritesTheCleanUpAndThePatchArchives)
{
    Case c;
    c.deleteList = {"..\\Outside.xml"};
    MakeGame(c);
    InstallerStatus status;
    {
        Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpDelete, Patcher::k_fileListWorkingName}});
        status = Patcher::GeneratePatchFileList();
    }
    EXPECT_EQ(status.GetLevel(), ERROR);
    const std::string text = VarnholtTest::ReadFileBytes(WorkingPath());
    // The delete list ends after its heading.
    EXPECT_NE(text.find("<!-- Remove hard disk files -->"), std::string::npos);
    EXPECT_EQ(text.find("<!-- handle delete list -->"), std::string::npos);
    EXPECT_EQ(text.find("<delete type="), text.find("<delete type=\"recursive_folder\" path=\"Cache\\ZDB\""));
    EXPECT_NE(text.find("<!-- deleting left-over temporary files -->"), std::string::npos);
    EXPECT_NE(text.find("signature=\"{PublicKey}\">"), std::string::npos);
    EXPECT_EQ(text.find("<!-- patch notes -->"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(DocumentPath()));
    ExpectOnlyTheInternalArchiveOpen();
}

INSTANTIATE_TEST_SUITE_P(Cases, GeneratePatchFileListCaseTest, ::testing::ValuesIn(k_cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

} // namespace
