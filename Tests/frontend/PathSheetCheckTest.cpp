/*
 * Exercises the rules behind the install folder sheet without opening a window: which pairs of
 * chosen folder and appended name are refused, where the game folder comes from, and how the final
 * path is spelled. Two tests walk tables, so a new case is one more row. The fixture makes real
 * folders, because one rule depends on what is on disk. It also fills the global text table from
 * which the expected messages come.
 */
#include "FrontEnd/Desktop/Sheets/PathSheetCheck.h"

#include "Support/TestSupport.h"

#include "StringUtilities.h"
#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

using Varnholt::Test::TempFolder;

namespace {

// GoogleTest builds a new fixture object for each test, so m_root is a new folder tree each time.
// The two symbol tables are global and have to be reset by hand.
class PathSheetCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerLocalization.Clear();
        // The texts differ from one another, so comparing the message alone shows which branch of
        // the check answered.
        InstallerLocalization.DefineSymbol("Win32_DirectoryExists", "That folder exists.");
        InstallerLocalization.DefineSymbol("CantInstallUnderZyrFolder", "Not under the game.");
        InstallerLocalization.DefineSymbol("Win32_PleaseChooseDirectory", "Choose a folder.");
        InstallerLocalization.DefineSymbol("ContactTechSupport", "Call us.");
        // mkdir makes one level at a time, so parents come before children.
        mkdir(m_root.File("games").c_str(), 0755);
        mkdir(m_root.File("games/Zyr").c_str(), 0755);
        mkdir(m_root.File("games/Zyr/Data").c_str(), 0755);
    }
    void TearDown() override
    {
        InstallerLocalization.Clear();
        // SetUp does not clear this table, so a game folder defined by one test would otherwise
        // stay for the next one in the same process.
        Symbols.Clear();
    }

    TempFolder m_root;
};

TEST_F(PathSheetCheckTest, FolderRules)
{
    // The game folder is given with backslashes and the chosen folders with slashes, so a match
    // also proves that the check compares them in one form.
    const std::string game = ToBackslashPath(m_root.File("games/Zyr"));
    const std::string gameWithSeparator = game + "\\";
    const std::string games = m_root.File("games");
    const std::string error = "Call us. (PathSheet/AppendToInstallLocation)";
    // Under rule 4, games + Zyr is refused because SetUp made games/Zyr, while games + Other
    // passes. Rule 3 lets games + Zyr through, since it looks at the parent only. For the appended
    // names, a/../../x goes down one level and up two, so it leaves the folder; a..b is an
    // ordinary name.
    struct Case {
        std::int32_t rule;
        std::string gameFolder;
        std::string chosen;
        std::string append;
        std::int32_t level;
        std::string message;
    } cases[] = {
        // Rule 3 compares the chosen parent with the game folder, any case.
        {3, game, m_root.File("GAMES/zyr"), "Zyr", ERROR, "Not under the game."},
        {3, game, m_root.File("games/Zyr/Data"), "Zyr", ERROR, "Not under the game."},
        {3, gameWithSeparator, m_root.File("games/Zyr/"), "New", ERROR, "Not under the game."},
        {3, game, games, "Zyr", MESSAGE, "Choose a folder."},
        // A sibling whose name starts with the game's is not inside it.
        {3, game, m_root.File("games/ZyrOther"), "Zyr", MESSAGE, "Choose a folder."},
        // Rule 4 also refuses a chosen folder already holding the new one.
        {4, "", games, "Zyr", ERROR, "That folder exists."},
        {4, game, games, "Zyr", ERROR, "That folder exists."},
        {4, game, m_root.File("games/zyr/Data"), "New", ERROR, "Not under the game."},
        {4, "", games, "Other", MESSAGE, "Choose a folder."},
        {4, "", games, "", MESSAGE, "Choose a folder."},
        // The other rules check nothing.
        {0, game, m_root.File("games/Zyr"), "Zyr", MESSAGE, "Choose a folder."},
        {1, game, m_root.File("games/Zyr"), "Zyr", MESSAGE, "Choose a folder."},
        {2, game, games, "Zyr", MESSAGE, "Choose a folder."},
        // No game folder refuses nothing (an empty one is not "/").
        {3, "", m_root.File("games/Zyr"), "Zyr", MESSAGE, "Choose a folder."},
        // An appended name leaving the chosen folder is refused under every rule.
        {0, "", games, "../x", ERROR, error},
        {3, "", games, "..\\x", ERROR, error},
        {0, "", games, "a/../../x", ERROR, error},
        {0, "", games, "/x", ERROR, error},
        {0, "", games, "\\x", ERROR, error},
        {0, "", games, "..", ERROR, error},
        {0, "", games, "a..b", MESSAGE, "Choose a folder."},
    };
    for (const Case& c : cases) {
        // The fields here run rule, chosen, append, game folder, unlike the order in Case. Three
        // of them are strings, so a swap would still compile.
        const FrontEnd::PathSheetChoice choice{c.rule, c.chosen, c.append, c.gameFolder};
        const InstallerStatus status = FrontEnd::CheckPathSheetFolder(choice);
        const std::string where = "rule " + std::to_string(c.rule) + " " + c.chosen + " + " + c.append;
        EXPECT_EQ(status.GetLevel(), c.level) << where;
        EXPECT_EQ(status.GetMessage(), c.message) << where;
        // Install stays possible up to WARNING, which relies on the level constants being ordered
        // by severity.
        EXPECT_EQ(FrontEnd::PathSheetCanInstall(status), c.level <= WARNING) << where;
    }
}

TEST_F(PathSheetCheckTest, GameFolderFromSymbols)
{
    Symbols.Clear();
    EXPECT_EQ(FrontEnd::GameFolderFromSymbols(), "") << "undefined";
    Symbols.DefineSymbol("OriginalInstallPath", "");
    EXPECT_EQ(FrontEnd::GameFolderFromSymbols(), "") << "empty";
    // A value that is only the symbol's own name in braces counts as no folder, the same as
    // undefined or empty.
    Symbols.DefineSymbol("OriginalInstallPath", "{OriginalInstallPath}");
    EXPECT_EQ(FrontEnd::GameFolderFromSymbols(), "") << "left as the reference";
    Symbols.DefineSymbol("OriginalInstallPath", "\\games\\Zyr\\");
    // A real value comes back untouched, with its backslashes and its closing separator. The check
    // copes with that separator, as the gameWithSeparator row shows.
    EXPECT_EQ(FrontEnd::GameFolderFromSymbols(), "\\games\\Zyr\\");

    // An empty game folder must not refuse every folder under rule 3.
    Symbols.DefineSymbol("OriginalInstallPath", "");
    const FrontEnd::PathSheetChoice choice{3, m_root.File("games"), "Zyr", FrontEnd::GameFolderFromSymbols()};
    EXPECT_TRUE(FrontEnd::PathSheetCanInstall(FrontEnd::CheckPathSheetFolder(choice)));
}

TEST_F(PathSheetCheckTest, InstallPath)
{
    struct Case {
        const char* chosen;
        const char* append;
        const char* expected;
    } cases[] = {
        {"/games", "Zyr", "\\games\\Zyr\\"},
        {"/games/", "Zyr", "\\games\\Zyr\\"},
        {"/games", "Zyr/", "\\games\\Zyr\\"},
        {"/games", "", "\\games\\"},
        {"/games/", "", "\\games\\"},
        {"/", "Zyr", "\\Zyr\\"},
        {"/games", "Sub\\Zyr", "\\games\\Sub\\Zyr\\"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrontEnd::PathSheetInstallPath(c.chosen, c.append), c.expected) << c.chosen << " + " << c.append;
    const std::string tmpGames = m_root.File("games");
    EXPECT_EQ(FrontEnd::PathSheetInstallPath(tmpGames, "Zyr"), ToBackslashPath(tmpGames) + "\\Zyr\\");
}

}  // namespace
