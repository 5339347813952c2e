/*
 * Runs ReadPatchCommands over small command files and checks the status it returns, the settings
 * it fills and the shared state it leaves in Generator(). The fixture's Read builds a fresh game
 * folder, writes the text there, sets the engine options and then reads; the large table compares
 * the outcome field by field. Flags gathered in Generator() outlive a reading, so a test that
 * needs a clean start must call ResetGeneratorStateForTesting first. Two tests bypass Read to
 * control the install path or the source of the command file, and the last table checks
 * IsContainedPatchPath by itself.
 */
#include "Patcher/PatchCommands.h"

#include "Patcher/GeneratorState.h"
#include "Seams/EngineServices.h"
#include "SymbolTable.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using namespace Patcher;
using VarnholtTest::BundleInfo;
using VarnholtTest::GameFolder;
using VarnholtTest::GameFolderOptions;
using VarnholtTest::GeneratorTest;

namespace {

// Ends the refusals that blame the command file, such as a bad path or PatchIndex. The texts about
// a wrong game version or edition go without it.
constexpr const char* k_contact = "Please contact Varnholt Technical Support.";
// A TargetVersion that passes the generation check of a generation-2 game.
constexpr const char* k_target = "TargetVersion 2.0.1.6200\n";

std::string InvalidPath(int line)
{
    return "Invalid path on line " + std::to_string(line) + " of patch.cmd. " + k_contact + " (ReadPatchCommands)";
}

// The version named is the one in the game's bundle, 2.0.0.6120 in these cases, not the
// TargetVersion that the patch asked for.
std::string GenerationMessage(const char* version)
{
    return std::string("This patch needs Zyrhold version ") + version + ".";
}

class PatchCommandsTest : public GeneratorTest {
protected:
    // The table fills this by position, as in {2, false, true} for a forced run, so a new member
    // belongs at the end. The defaults describe a generation-2 game whose bundle passes the check
    // with k_target.
    struct Run {
        int generation = 2;
        bool streaming = false;
        bool forceIncremental = false;
        BundleInfo bundle = {"2.0.0.6120", "", "Zyrhold (Zyr)"};
    };

    // Reads the text as patch.cmd, named by the option externalpatchcmd, for
    // a fresh game folder.
    InstallerStatus Read(const std::string& text, const Run& run, PatchSettings& settings)
    {
        // The folder must exist before the bundle and patch.cmd are written into it, and all
        // options must be set before the reading. Nothing here resets Generator(): the caller
        // decides whether flags from an earlier reading stay.
        GameFolderOptions options;
        options.generation = run.generation;
        m_game = std::make_unique<GameFolder>(options);
        m_game->WriteBundleInfo(run.bundle);
        const std::string path = m_game->Folder() + "/patch.cmd";
        VarnholtTest::WriteFile(path, text);
        engine.SetOption(InstallerOptions::externalpatchcmd, path);
        // Both switches are written on every call, also when off, so that a forced or streaming
        // case does not leak into the next one.
        engine.SetOption(InstallerOptions::forceincremental, run.forceIncremental ? "1" : "");
        engine.SetGameStreaming(run.streaming);
        return ReadPatchCommands(m_game->InstallPath(), settings);
    }

    // Turns four booleans into one comparable string. The letters come in the fixed order C, I, F,
    // B, whatever the order of the statements, so FixFonts before IgnoreBackupKrv still gives
    // "IF".
    static std::string Flags()
    {
        const GeneratorState& state = Generator();
        std::string flags;
        if (state.componentPatch) flags += "C";
        if (state.ignoreBackupKrv) flags += "I";
        if (state.fixFonts) flags += "F";
        if (state.closedBetaHack) flags += "B";
        return flags;
    }

    // Held by the fixture so that the folder outlives Read. The next Read replaces it.
    std::unique_ptr<GameFolder> m_game;
};

TEST_F(PatchCommandsTest, Statements)
{
    // One command file with everything it should leave behind. Rows are filled by position, and
    // the expected values apply to refused files as well, because statements read before the
    // refusal keep their effect.
    struct Case {
        const char* name;
        std::string text;
        Run run;
        int level;
        // Left empty where the text is not compared, which includes one refusal: the component
        // requirement.
        std::string message;
        // Counted from zero: "PatchIndex 5" in the file gives 4 here. The file may say 2 to 9; 1
        // and 10 are refused.
        int patchIndex;
        bool universal;
        std::string launcher;
        std::string patchVersion;
        std::string component;
        std::string flags;
        // Text kept in Generator() by a version requirement, even one that is not met, or the word
        // "Universal" after that statement.
        std::string fromVersion;
    };
    const Run gen2;
    const Run gen3{3};
    // While streaming, a missing TargetVersion is no error, and PatchIndex is skipped altogether,
    // so even the otherwise refused "PatchIndex 1" passes and leaves 0.
    const Run streaming{2, true};
    // Forcing raises the index to at least 2. A file with "PatchIndex 2" would give 1 and one
    // without the statement 0, and both become 2, while "PatchIndex 5" keeps its 4.
    const Run forced{2, false, true};
    // With this bundle "ProductCode ZyrT" is refused as another edition, not as an invalid code:
    // four characters still pass the length check.
    const Run trial{2, false, false, {"0.0.2.9040", "", ""}};
    // One character over the limit for a launcher. The cases use it whole for the refusal and
    // without its first character, 255 long, for the longest path that passes.
    const std::string longPath(256, 'a');
    const Case cases[] = {
        // The generation check.
        {"empty file", "", gen2, ERROR, GenerationMessage("2.0.0.6120"), 0, false, "", "", "", "", ""},
        {"no TargetVersion with ClosedBetaHack", "ClosedBetaHack\n", gen2, SUCCESS, "", 0, false, "", "", "", "B",
         ""},
        {"no TargetVersion with ToolsPatch", "ToolsPatch\n", gen2, SUCCESS, "", 0, false, "", "", "", "B", ""},
        {"no TargetVersion while streaming", "PatchVersion 1\n", streaming, SUCCESS, "", 0, false, "", "1", "", "",
         ""},
        {"TargetVersion 0.0.0.0", "TargetVersion 0.0.0.0\n", gen2, SUCCESS, "", 0, false, "", "", "", "", ""},
        {"TargetVersion of another generation", "TargetVersion 3.0.2.8870\n", gen2, ERROR,
         GenerationMessage("2.0.0.6120"), 0, false, "", "", "", "", ""},
        {"TargetVersion of generation 3", "TargetVersion 3.0.2.8870\n", gen3, SUCCESS, "", 0, false, "", "", "",
         "", ""},
        {"unreadable TargetVersion", "TargetVersion 2.0\n", gen2, ERROR, GenerationMessage("2.0.0.6120"), 0, false,
         "", "", "", "", ""},

        // Patch indexes, in file order.
        {"PatchIndex 1", std::string(k_target) + "PatchIndex 1\n", gen2, ERROR,
         std::string("Invalid PatchIndex \"1\". ") + k_contact, 0, false, "", "", "", "", ""},
        {"PatchIndex 10", std::string(k_target) + "PatchIndex 10\n", gen2, ERROR,
         std::string("Invalid PatchIndex \"10\". ") + k_contact, 0, false, "", "", "", "", ""},
        {"PatchIndex beyond 32 bits", std::string(k_target) + "PatchIndex 4294967298\n", gen2, ERROR,
         std::string("Invalid PatchIndex \"4294967298\". ") + k_contact, 0, false, "", "", "", "", ""},
        {"PatchIndex 2", std::string(k_target) + "PatchIndex 2\n", gen2, SUCCESS, "", 1, false, "", "", "", "", ""},
        {"PatchIndex 2 forced incremental", std::string(k_target) + "PatchIndex 2\n", forced, SUCCESS, "", 2, false,
         "", "", "", "", ""},
        {"no PatchIndex forced incremental", k_target, forced, SUCCESS, "", 2, false, "", "", "", "", ""},
        {"PatchIndex 5 not lowered by forcing", std::string(k_target) + "PatchIndex 5\n", forced, SUCCESS, "", 4,
         false, "", "", "", "", ""},
        {"ZyrPatchIndex 9", std::string(k_target) + "ZyrPatchIndex 9\n", gen2, SUCCESS, "", 8, false, "", "", "",
         "", ""},
        {"PatchIndex ignored while streaming", "PatchIndex 1\n", streaming, SUCCESS, "", 0, false, "", "", "", "",
         ""},
        {"Universal after PatchIndex 5", std::string(k_target) + "PatchIndex 5\nUniversal\n", gen2, SUCCESS, "", 0,
         true, "", "", "", "", "Universal"},
        {"PatchIndex after Universal", std::string(k_target) + "Universal\nPatchIndex 5\n", gen2, SUCCESS, "", 4,
         true, "", "", "", "", "Universal"},

        // The line format.
        {"lower-case keyword", std::string(k_target) + "patchindex 1\n", gen2, SUCCESS, "", 0, false, "", "", "", "",
         ""},
        {"line starting with a blank", std::string(k_target) + " PatchIndex 1\n\tPatchIndex 1\n", gen2, SUCCESS, "",
         0, false, "", "", "", "", ""},
        {"empty lines and unknown keywords", std::string("\n\n") + k_target + "Whatever 1\n\r\n", gen2, SUCCESS, "",
         0, false, "", "", "", "", ""},
        {"CR, LF and CRLF line ends", "PatchIndex 3\rPatchVersion 1.2 \r\nComponent Tools\nTargetVersion 2.0.0.1",
         gen2, SUCCESS, "", 2, false, "", "1.2 ", "Tools", "", ""},
        {"value after several blanks", std::string(k_target) + "PatchVersion \t  Zyrhold Patch 2.0.1\n", gen2,
         SUCCESS, "", 0, false, "", "Zyrhold Patch 2.0.1", "", "", ""},
        {"flags", std::string(k_target) + "ComponentPatch\nIgnoreBackupKrv\nFixFonts\n", gen2, SUCCESS, "", 0,
         false, "", "", "", "CIF", ""},

        // Launcher.
        {"quoted launcher with the install-path prefix",
         std::string(k_target) + "SetLauncher \"$(InstallPath)\\Zyrhold.app\" trailing\n", gen2, SUCCESS, "", 0,
         false, "Zyrhold.app", "", "", "", ""},
        {"unquoted launcher is the first word", std::string(k_target) + "SetLauncher Tools\\Launch.app now\n", gen2,
         SUCCESS, "", 0, false, "Tools\\Launch.app", "", "", "", ""},
        {"launcher of 255 characters", std::string(k_target) + "SetLauncher " + longPath.substr(1) + "\n", gen2,
         SUCCESS, "", 0, false, longPath.substr(1), "", "", "", ""},

        // Paths must stay inside the game folder.
        {"launcher ..\\x", std::string(k_target) + "SetLauncher ..\\x\n", gen2, ERROR, InvalidPath(2), 0, false, "",
         "", "", "", ""},
        {"launcher \\x", std::string(k_target) + "SetLauncher \\x\n", gen2, ERROR, InvalidPath(2), 0, false, "", "",
         "", "", ""},
        {"launcher /x", std::string(k_target) + "SetLauncher /x\n", gen2, ERROR, InvalidPath(2), 0, false, "", "",
         "", "", ""},
        {"launcher C:x", std::string(k_target) + "SetLauncher C:x\n", gen2, ERROR, InvalidPath(2), 0, false, "", "",
         "", "", ""},
        {"launcher with a tab", std::string(k_target) + "SetLauncher \"a\tb\"\n", gen2, ERROR, InvalidPath(2), 0,
         false, "", "", "", "", ""},
        {"launcher not UTF-8", std::string(k_target) + "SetLauncher Zyr\xFFhold.app\n", gen2, ERROR,
         InvalidPath(2), 0, false, "", "", "", "", ""},
        {"launcher with a reference", std::string(k_target) + "SetLauncher {PublicKey}\n", gen2, ERROR,
         InvalidPath(2), 0, false, "", "", "", "", ""},
        {"launcher with a . component", std::string(k_target) + "SetLauncher a/./b\n", gen2, ERROR, InvalidPath(2),
         0, false, "", "", "", "", ""},
        {"launcher with an empty component", std::string(k_target) + "SetLauncher a\\\\b\n", gen2, ERROR,
         InvalidPath(2), 0, false, "", "", "", "", ""},
        {"launcher ending in a separator", std::string(k_target) + "SetLauncher Zyrhold.app\\\n", gen2, ERROR,
         InvalidPath(2), 0, false, "", "", "", "", ""},
        {"empty launcher", std::string(k_target) + "SetLauncher \"\"\n", gen2, ERROR, InvalidPath(2), 0, false, "",
         "", "", "", ""},
        {"launcher of 256 characters", std::string(k_target) + "SetLauncher " + longPath + "\n", gen2, ERROR,
         InvalidPath(2), 0, false, "", "", "", "", ""},
        {"requirement name leaving the folder",
         "\r\n" + std::string(k_target) + "FileVersionEqualTo \"$(InstallPath)\\..\\Zyrhold.app\" 2.0.0.6120 "
                                          "255.255.255.65535\n",
         gen2, ERROR, InvalidPath(3), 0, false, "", "", "", "", ""},
        {"product requirement rooted", std::string(k_target) + "ProductVersionEqualTo /Zyrhold.app 2.0.0.6120 "
                                                               "255.255.255.65535\n",
         gen2, ERROR, InvalidPath(2), 0, false, "", "", "", "", ""},

        // Requirements.
        {"file version met", std::string(k_target) + "FileVersionEqualTo \"$(InstallPath)\\Zyrhold.app\" "
                                                     "2.0.0.6120 255.255.255.65535\n",
         gen2, SUCCESS, "", 0, false, "", "", "", "", "2.0.0.6120"},
        {"file version not met stops the reading",
         std::string(k_target) + "FileVersionLessThan Zyrhold.app 2.0.0.6120 255.255.255.65535\nPatchVersion 7\n",
         gen2, ERROR, "Zyrhold.app must be older than version 2.0.0.6120, but you have 2.0.0.6120.", 0, false, "",
         "", "", "", "2.0.0.6120"},
        {"component requirement always fails",
         std::string(k_target) + "Component Tools\nComponentVersionNotEqualTo 1.0.0.0 255.255.255.255\n", gen2, ERROR,
         "", 0, false, "", "", "Tools", "", ""},
        {"Language enUS", std::string(k_target) + "Language enUS\n", gen2, SUCCESS, "", 0, false, "", "", "", "", ""},
        {"Language en", std::string(k_target) + "Language en\nPatchVersion 7\n", gen2, ERROR,
         std::string("Locale code not recognized: \"en\". ") + k_contact + " (SetLanguage)", 0, false, "", "", "",
         "", ""},
        {"ProductCode of five characters", std::string(k_target) + "ProductCode ZyrTT\n", gen2, ERROR,
         std::string("This patch names an invalid product code. ") + k_contact, 0, false, "", "", "", "", ""},
        {"ProductCode matching ignoring case", std::string(k_target) + "ProductCode zYR\n", gen2, SUCCESS, "", 0,
         false, "", "", "", "", ""},
        {"ProductCode with a trailing blank", std::string(k_target) + "ProductCode Zyr \n", gen2, ERROR,
         "This patch is for another edition of the game.", 0, false, "", "", "", "", ""},
        {"ProductCode of a known trial build", std::string(k_target) + "ProductCode ZyrT\n", trial, ERROR,
         "This patch is for another edition of the game.", 0, false, "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this reset the "B" of the ClosedBetaHack case would show up in the flags of the
        // cases after it.
        ResetGeneratorStateForTesting();
        PatchSettings settings;
        InstallerStatus status = Read(c.text, c.run, settings);
        EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
        // The level alone decides when no text is given; the status text still appears in the
        // output if the level is wrong.
        if (!c.message.empty()) {
            EXPECT_EQ(status.GetMessage(), c.message);
        }
        // These also show where a reading stopped: after the unmet FileVersionLessThan the
        // following "PatchVersion 7" must leave patchVersion empty.
        EXPECT_EQ(settings.patchIndex, c.patchIndex);
        EXPECT_EQ(settings.universal, c.universal);
        EXPECT_EQ(settings.launcher, c.launcher);
        EXPECT_EQ(settings.patchVersion, c.patchVersion);
        EXPECT_EQ(settings.component, c.component);
        EXPECT_EQ(Flags(), c.flags);
        EXPECT_EQ(Generator().fromVersionText, c.fromVersion);
    }
}

TEST_F(PatchCommandsTest, TextsAndBuilds)
{
    // About 2000 characters with a blank at the end. Unlike a launcher, this path has no limit of
    // 255, and it must arrive uncut with its blank.
    const std::string repairList = "Repair\\" + std::string(2000, 'r') + ".lst ";
    PatchSettings settings;
    // A value no statement in the file sets, to prove that a reading clears the settings it is
    // given.
    settings.launcher = "left from before";
    // The uneven capitals of installBuild and Repairlist are deliberate: keywords are matched by
    // case, as the ignored "patchindex 1" in the table shows.
    InstallerStatus status = Read(std::string(k_target) + "BaseBuild 6120\ninstallBuild 6200 \nRepairlist " +
                                      repairList + "\r\n",
                                  Run(), settings);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(settings.baseBuild, "6120");
    EXPECT_EQ(settings.installBuild, "6200 ");
    // The file does not mention a shortcut, so this name is the default. The statement Test in the
    // second reading empties it.
    EXPECT_EQ(settings.shortcutName, "Zyrhold Shortcut");
    EXPECT_EQ(settings.launcher, "");
    EXPECT_EQ(Generator().targetVersionText, "2.0.1.6200");
    EXPECT_EQ(Generator().repairListPath, repairList);

    // Reuses the same settings object, so the empty baseBuild below proves that the 6120 of the
    // first reading is gone.
    status = Read(std::string(k_target) + "Test\n", Run(), settings);
    EXPECT_EQ(status.GetLevel(), SUCCESS);
    EXPECT_EQ(settings.shortcutName, "");
    EXPECT_EQ(settings.baseBuild, "");
}

TEST_F(PatchCommandsTest, SecondReadingStartsAfreshButKeepsTheFlags)
{
    PatchSettings settings;
    InstallerStatus status =
        Read(std::string(k_target) + "PatchIndex 4\nFixFonts\nIgnoreBackupKrv\nLanguage x\nComponentPatch\n", Run(),
             settings);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(settings.patchIndex, 3);
    EXPECT_EQ(Flags(), "IF");

    // There is no reset of Generator() in between. The settings start again, with the index back
    // from 3 to 0, but "IF" is carried over although this file sets neither flag.
    status = Read(std::string(k_target) + "Universal\n", Run(), settings);
    EXPECT_EQ(status.GetLevel(), SUCCESS);
    EXPECT_EQ(settings.patchIndex, 0);
    EXPECT_TRUE(settings.universal);
    EXPECT_EQ(Flags(), "IF");
}

TEST_F(PatchCommandsTest, ProductCodeTooLongIsRefusedBeforeTheDisk)
{
    // No bundle at all: the length decides first.
    GameFolder game;
    const std::string path = game.Folder() + "/patch.cmd";
    // Five characters, one more than a code may have. The file also lacks a TargetVersion, yet the
    // refusal must name the product code, since that statement fails while it is being read.
    VarnholtTest::WriteFile(path, "ProductCode ABCDE\n");
    engine.SetOption(InstallerOptions::externalpatchcmd, path);
    PatchSettings settings;
    // The "Missing" folder does not exist, so a reading that looked for the bundle before it
    // checked the length would end with a different text.
    InstallerStatus status = ReadPatchCommands(game.InstallPath() + "Missing\\", settings);
    EXPECT_EQ(status.GetMessage(), std::string("This patch names an invalid product code. ") + k_contact);
}

TEST_F(PatchCommandsTest, CommandFileSources)
{
    GameFolder game;
    VarnholtTest::TempFolder folder;
    PatchSettings settings;

    // A missing file named on the command line.
    engine.SetOption(InstallerOptions::externalpatchcmd, folder / "missing.cmd");
    // A file named by the option must exist; the reading fails instead of going on without
    // commands.
    EXPECT_EQ(ReadPatchCommands(game.InstallPath(), settings).GetLevel(), ERROR);

    // A file over the limit is refused before it is read.
    const std::string large = folder / "large.cmd";
    VarnholtTest::WriteFile(large, "");
    // Grows the empty file to one byte over the limit without writing its content, so the test
    // need not produce that much data.
    ASSERT_EQ(::truncate(large.c_str(), off_t(k_listFileSizeLimit) + 1), 0);
    engine.SetOption(InstallerOptions::externalpatchcmd, large);
    InstallerStatus status = ReadPatchCommands(game.InstallPath(), settings);
    EXPECT_EQ(status.GetLevel(), ERROR);
    // The refusal names the file, so a user can tell which one was too large.
    EXPECT_NE(status.GetMessage().find(large), std::string::npos) << status.GetMessage();

    // Without the option: the member of an open archive, kept open as
    // start-up keeps its internal archive open.
    engine.SetOption(InstallerOptions::externalpatchcmd, "");
    // An empty option counts as not set. No archive has been opened at this point, so there is
    // nowhere to find the commands.
    status = ReadPatchCommands(game.InstallPath(), settings);
    EXPECT_EQ(status.GetLevel(), ERROR) << "no archive holds patch.cmd";

    Varnholt::Test::ArchiveBuilder builder;
    const std::string text = std::string(k_target) + "PatchIndex 3\r\nPatchVersion 2.0.1\r\n";
    builder.Add("patch.cmd", std::vector<uint8_t>(text.begin(), text.end()));
    const std::string archivePath = folder / "zyr-patch.KRV";
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(archivePath, builder.Build()));
    QFileArchive archive = nullptr;
    // The handle is not passed on: ReadPatchCommands has to find patch.cmd through the archives
    // that are open at the time of the call.
    ASSERT_TRUE(QFileOpenArchive(archivePath.c_str(), 1000, 0, &archive));
    status = ReadPatchCommands(game.InstallPath(), settings);
    // Closed before the results are checked and before the temporary folder goes away, so the
    // archive stays open for this one reading only.
    QFileCloseArchive(archive);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(settings.patchIndex, 2);
    EXPECT_EQ(settings.patchVersion, "2.0.1");
}

TEST(PatchPathRuleTest, Paths)
{
    struct Case {
        // A std::string and not a character pointer, because one path has a zero byte in its
        // middle and is built with an explicit length of 3.
        std::string path;
        bool contained;
    };
    // Both slashes separate components, and a component is refused when it is empty, "." or "..".
    // Dots within a longer name are fine, hence "..x\\x.." passes. The bytes C0 AF are an overlong
    // UTF-8 form of "/", which a lax decoder would turn into a separator. The literal with "Gr" is
    // split before "e.txt" because the hex escape would otherwise take the "e" as another digit.
    const Case cases[] = {
        {"Zyrhold.app", true},
        {"Data\\enUS\\patch-enUS.KRV", true},
        {"Data/enUS/patch-enUS.KRV", true},
        {"Interface\\Login Screen.xml", true},
        {"Daten\\Gr\xC3\xBC\xC3\x9F" "e.txt", true},
        {"..x\\x..", true},
        {"", false},
        {"\\x", false},
        {"/x", false},
        {"C:x", false},
        {"..\\x", false},
        {"a\\..", false},
        {"a/../b", false},
        {".\\x", false},
        {"a\\\\b", false},
        {"a\\", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"a\x7F", false},
        {"a\xFF", false},
        {"a\xC0\xAF", false},
        {"{PublicKey}", false},
        {"a}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(IsContainedPatchPath(c.path), c.contained);
    }
}

} // namespace
