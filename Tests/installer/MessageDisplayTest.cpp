/*
 * Checks how status messages are reported and which button number comes back. With the "errors"
 * option set, a block of text is appended to a log file, no sheet is shown and the default answer
 * is returned. Without it, a bridge double records the sheets and gives scripted answers, and the
 * default is used when no front end is installed. The startup state is shared by the whole
 * process, so the tests that depend on the option reset it first. The last tests use a scripted
 * engine to see what ShowStatusMessage passes on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/EngineTexts.h"
#include "Engine/MessageDisplay.h"
#include "Engine/ProgramServices.h"
#include "Engine/StartupState.h"
#include "Seams/EngineServices.h"
#include "Support/EngineTestBridge.h"
#include "Support/FileFaults.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "System/File/FileStack.h"
#include "archive/Support/ArchiveBuilder.h"

namespace File = Varnholt::File;
using Varnholt::Test::EngineTestBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;

namespace {

// The header's time: the 24 characters of ctime.
const std::string k_time = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";
// A regular expression, not plain text: Block puts it in unescaped, while the message lines are
// escaped.
const std::string k_header = "\r\n====  Message Log " + k_time + "  ====\r\n";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Escaped(const std::string& text)
{
    // Puts a backslash before each character that has a meaning in a regular expression; in the
    // replacement, $& stands for the matched character. "Zyr.exe" becomes "Zyr\.exe", so its dot
    // matches nothing but a dot.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// A block pattern: the header, then the lines as given (each ends in CR LF).
std::string Block(const std::vector<std::string>& lines)
{
    std::string pattern = k_header;
    for (const std::string& line : lines) pattern += Escaped(line) + "\r\n";
    return pattern;
}

bool Matches(const std::string& text, const std::string& pattern)
{
    // The whole text must match, so an extra line or a second block makes the check fail.
    return std::regex_match(text, std::regex(pattern));
}

// The program's engine services with option "errors" naming a file of a
// fresh folder.
class MessageLogTest : public ::testing::Test {
protected:
    // The reset comes first so that options left by an earlier test are gone before the command
    // line is parsed.
    void SetUp() override
    {
        Engine::ResetStartupState();
        log = folder.File("messages.log");
        UseLog(log);
    }
    void TearDown() override { Engine::ResetStartupState(); }

    void UseLog(const std::string& path)
    {
        const std::string option = "--errors=" + path;
        // The array points into the option string, so that string must live until the parser
        // returns.
        const char* arguments[] = {"installer", option.c_str()};
        ASSERT_EQ(Engine::ParseCommandLine(2, arguments, "/"), InstallerStatus(SUCCESS));
    }

    TempFolder folder;
    std::string log;
    // The order of declaration matters here and below: the services and the bridge must exist
    // before the scoped objects that install them, and they are destroyed after those.
    Engine::ProgramServices services;
    ScopedEngineServices use{services};
    EngineTestBridge bridge;
    ScopedUIBridge useBridge{bridge};
};

TEST_F(MessageLogTest, AWarningAndAnErrorGiveFiveLinesAndTheDefaultAnswer)
{
    const std::vector<InstallerStatus> list{{WARNING, "Disk almost full."}, {ERROR, "Could not patch Zyr.exe."}};
    // Answer 1 picks the first button, so the CLICKED line names it, with its ampersand. Level
    // names are padded on the left to seven characters, which explains the two spaces before
    // ERROR.
    EXPECT_EQ(ShowMessages(list, "Title not written", "&OK", "Cancel", 1), 1);
    EXPECT_TRUE(Matches(ReadFile(log), Block({"WARNING: Disk almost full.", "  ERROR: Could not patch Zyr.exe.",
                                              "CLICKED: &OK"})))
        << ReadFile(log);
    // The log replaces the sheet; nothing may be shown as well.
    EXPECT_TRUE(bridge.Sheets().empty());
}

TEST_F(MessageLogTest, BlocksOfTheCasesThatMatter)
{
    struct Case {
        const char* what;
        std::vector<InstallerStatus> list;
        const char* second;
        int32_t defaultAnswer;
        std::vector<std::string> lines;
    };
    // The prefix "  ERROR: " takes 9 of the 1023 characters, so 1014 of these 1100 are left in the
    // log. The line end still follows the cut text.
    const std::string longText(1100, 'x');
    const std::vector<Case> cases = {
        {"an empty list", {}, nullptr, 1, {"CLICKED: OK"}},
        {"default 2 names the second button", {{MESSAGE, "Repair?"}}, "Repair", 2,
         {"MESSAGE: Repair?", "CLICKED: Repair"}},
        {"a lone empty CANCEL is written", {InstallerStatus(CANCEL)}, nullptr, 1, {" CANCEL: ", "CLICKED: OK"}},
        {"every level name", {{SUCCESS, "s"}, {MESSAGE, "m"}, {WARNING, "w"}, {ERROR, "e"}, {CANCEL, "c"}},
         nullptr, 1, {"SUCCESS: s", "MESSAGE: m", "WARNING: w", "  ERROR: e", " CANCEL: c", "CLICKED: OK"}},
        {"a line is cut at 1023 characters", {{ERROR, longText}}, nullptr, 1,
         {"  ERROR: " + longText.substr(0, 1023 - 9), "CLICKED: OK"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Removes the block of the row before. The first row finds no file, and errno is looked at
        // just when the removal fails.
        ASSERT_EQ(std::remove(log.c_str()) == 0 || errno == ENOENT, true);
        EXPECT_EQ(ShowMessages(test.list, "T", "OK", test.second, test.defaultAnswer), test.defaultAnswer);
        EXPECT_TRUE(Matches(ReadFile(log), Block(test.lines))) << ReadFile(log);
    }
}

TEST_F(MessageLogTest, TwoCallsAppendTwoBlocksAfterWhatTheFileHeld)
{
    // The stream is a temporary and closes at the end of this statement, so its bytes are in the
    // file before the first message is logged.
    std::ofstream(log, std::ios::binary) << "earlier run\r\n";
    ShowStatusMessage(InstallerStatus(WARNING, "one"), "T", "OK", nullptr, 1);
    ShowStatusMessage(InstallerStatus(ERROR, "two"), "T", "OK", "Retry", 2);
    EXPECT_TRUE(Matches(ReadFile(log), Escaped("earlier run\r\n") + Block({"WARNING: one", "CLICKED: OK"}) +
                                           Block({"  ERROR: two", "CLICKED: Retry"})))
        << ReadFile(log);
}

TEST_F(MessageLogTest, AMissingFileIsCreated)
{
    // Makes sure that the setup has not created the log, or the test would prove nothing.
    ASSERT_NE(::access(log.c_str(), F_OK), 0);
    EXPECT_EQ(ShowStatusMessage(InstallerStatus(MESSAGE, "created"), "T", "OK", nullptr, 1), 1);
    EXPECT_TRUE(Matches(ReadFile(log), Block({"MESSAGE: created", "CLICKED: OK"})));
}

TEST_F(MessageLogTest, AnExistingLogThatCannotBeOpenedForAppendingKeepsItsBytes)
{
    const std::string before = "earlier blocks\r\n";
    // These bytes must survive both rounds. Creating the file anew after a failed open for
    // appending would wipe them.
    std::ofstream(log, std::ios::binary) << before;
    for (uint32_t modeBits : {uint32_t(File::OpenWrite), uint32_t(0)}) {
        SCOPED_TRACE(modeBits);
        ScopedFileFaults faults({{File::OpOpen, "messages.log", modeBits}});
        EXPECT_EQ(ShowStatusMessage(InstallerStatus(ERROR, "lost"), "T", "OK", "Two", 2), 2);
        // Shows that the fault was really met; otherwise the unchanged file could mean that the
        // log was not tried at all.
        EXPECT_GT(faults.Seen(0), 0u);
        EXPECT_EQ(ReadFile(log), before);
    }
}

TEST_F(MessageLogTest, ALogPathThatCannotBeAFileGivesTheDefaultAndNoMessage)
{
    // The first path is an existing folder, the second lies in a folder that does not exist.
    // Neither can take a log, and the caller still gets its default of 2 without a sheet.
    for (const std::string& path : {folder.Path(), folder.File("missing/messages.log")}) {
        SCOPED_TRACE(path);
        UseLog(path);
        EXPECT_EQ(ShowStatusMessage(InstallerStatus(ERROR, "e"), "T", "OK", "Two", 2), 2);
        EXPECT_TRUE(bridge.Sheets().empty());
    }
    // The log may be created, but not the folder it would need.
    EXPECT_NE(::access(folder.File("missing").c_str(), F_OK), 0);
}

TEST_F(MessageLogTest, ALinkAtAMissingLogsPathIsNotFollowed)
{
    const std::string target = folder.File("elsewhere.txt");
    // The link points to a file that does not exist, so creating the log through it would make
    // that file appear.
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    ShowStatusMessage(InstallerStatus(ERROR, "e"), "T", "OK", nullptr, 1);
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

// Without a message log the sheet gets the caller's default, which a front
// end that shows nothing answers with.
TEST(MessageSheet, TheDefaultAnswerReachesTheSheet)
{
    Engine::ResetStartupState();
    Engine::ProgramServices services;
    ScopedEngineServices use{services};
    EngineTestBridge bridge;
    ScopedUIBridge useBridge{bridge};
    const std::vector<InstallerStatus> list{{WARNING, "Disk almost full."}};
    // Both answers are tried, because a fixed value in place of the caller's default would pass
    // with one of them.
    for (const int32_t answer : {1, 2})
        ShowMessages(list, "T", "&OK", "&Cancel", answer);
    const std::vector<EngineTestBridge::Sheet> sheets = bridge.Sheets();
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].defaultAnswer, 1);
    EXPECT_EQ(sheets[1].defaultAnswer, 2);
    Engine::ResetStartupState();
}

TEST(MessageLogTime, TheTimeIsWrittenAsCtimeWritesIt)
{
    const std::time_t moment = 1'766'130'796;  // a Friday in December 2025
    char expected[32] = {};
    ASSERT_NE(::ctime_r(&moment, expected), nullptr);
    // ctime_r puts a newline at index 24; cutting there leaves the 24 characters the log uses.
    // Both sides use the local time zone, so the test does not depend on which one it is.
    expected[24] = '\0';
    EXPECT_EQ(Engine::CtimeText(moment), expected);
    EXPECT_EQ(Engine::CtimeText(moment).size(), 24u);
}

// ---------------------------------------------------------------------------
// Dialog mode: no "errors" option.

class MessageDialogTest : public ::testing::Test {
protected:
    void SetUp() override { Engine::ResetStartupState(); }

    Engine::ProgramServices services;
    ScopedEngineServices use{services};
    EngineTestBridge bridge;
    ScopedUIBridge useBridge{bridge};
};

TEST_F(MessageDialogTest, ALoneEmptyCancelWithoutASecondButtonShowsNothing)
{
    bridge.ScriptSheetAnswers({2});
    // Both the script and the default say 2, yet 1 comes back, so neither was asked. With a log
    // the same list is written out, as the table above shows.
    EXPECT_EQ(ShowMessages({InstallerStatus(CANCEL)}, "T", "OK", nullptr, 2), 1);
    EXPECT_TRUE(bridge.Sheets().empty());
}

TEST_F(MessageDialogTest, OtherListsShowTheSheetAndAnswerItsButton)
{
    struct Case {
        const char* what;
        std::vector<InstallerStatus> list;
        const char* second;
    };
    const std::vector<Case> cases = {
        {"a CANCEL with a text", {{CANCEL, "Stopped."}}, nullptr},
        {"an empty CANCEL with a second button", {InstallerStatus(CANCEL)}, "Retry"},
        {"two empty CANCELs", {InstallerStatus(CANCEL), InstallerStatus(CANCEL)}, nullptr},
        {"an empty list", {}, nullptr},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The bridge keeps the sheets of earlier rows, so the check is on growth by one.
        const size_t shown = bridge.Sheets().size();
        // The scripted 2 differs from the default 1 passed below, which proves that the result
        // comes from the sheet.
        bridge.ScriptSheetAnswers({2});
        EXPECT_EQ(ShowMessages(test.list, "The title", "OK", test.second, 1), 2);
        ASSERT_EQ(bridge.Sheets().size(), shown + 1);
        const EngineTestBridge::Sheet sheet = bridge.Sheets().back();
        EXPECT_EQ(sheet.statuses, test.list);
        EXPECT_EQ(sheet.title, "The title");
        EXPECT_EQ(sheet.firstButton, "OK");
        // A missing second button arrives as an empty string.
        EXPECT_EQ(sheet.secondButton, test.second ? test.second : "");
    }
}

TEST(MessageDialogDefaults, WithoutAFrontEndTheSheetAnswersTheDefaultAndTheLanguageIsEnglish)
{
    Engine::ResetStartupState();
    Engine::ProgramServices services;
    ScopedEngineServices use(services);
    // No bridge is installed in this test. Asking with 2 and then with 1 shows that the answer
    // follows the caller's default.
    EXPECT_EQ(ShowMessages({{ERROR, "e"}}, "T", "OK", "Two", 2), 2);
    EXPECT_EQ(ShowMessages({{ERROR, "e"}}, "T", "OK", "Two", 1), 1);
    EXPECT_EQ(InstallerGetLanguage(), "English");
}

TEST(ShowStatusMessage, ANullSecondButtonShowsAOneButtonListAndAnswersOne)
{
    ScriptedEngine engine;
    ScopedEngineServices use(engine);
    EXPECT_EQ(ShowStatusMessage(InstallerStatus(ERROR, "Bad."), "Title", "&OK", nullptr, 1), 1);
    // Must hold before the first entry is read, since indexing an empty vector is undefined.
    ASSERT_EQ(engine.Dialogs().size(), 1u);
    const ScriptedEngine::Dialog dialog = engine.Dialogs()[0];
    // The single status arrives as a list of one, the form that ShowMessages takes too.
    EXPECT_EQ(dialog.statuses, std::vector<InstallerStatus>{InstallerStatus(ERROR, "Bad.")});
    EXPECT_EQ(dialog.title, "Title");
    EXPECT_EQ(dialog.firstButton, "&OK");
    EXPECT_EQ(dialog.secondButton, "");
    EXPECT_EQ(dialog.defaultButton, 1);
}

TEST(ShowStatusMessage, ASecondButtonsAnswerIsPassedBack)
{
    ScriptedEngine engine;
    ScopedEngineServices use(engine);
    engine.ScriptButtons({2});
    // The default is 1, so the 2 can come from the scripted button alone.
    EXPECT_EQ(ShowStatusMessage(InstallerStatus(WARNING, "w"), "T", "OK", "Skip", 1), 2);
}

}  // namespace
