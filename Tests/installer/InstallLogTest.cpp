/*
 * Checks the HTML install log by running it against temporary folders and comparing the bytes it
 * leaves on disk. A run goes Clear, Open, AddLine or AddStatus, then Write, and the finished file
 * holds the header, the newest entry, the older entries and the footer. Expected text comes from
 * golden files or is put together from the same five template pieces. The log's path is derived
 * from process-wide product data and installer state, so the fixture fills both before a test and
 * clears them after it.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include <fstream>
#include <string>
#include <vector>

#include "Engine/InstallLog.h"
#include "InstallerState.h"
#include "Patcher/PatcherProduct.h"
#include "StringUtilities.h"
#include "Support/FileFaults.h"
#include "Support/GoldenText.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "SymbolTable.h"
#include "Support/TestSupport.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"

namespace File = Varnholt::File;
using Log = Engine::InstallLog;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;
using VarnholtTest::ReadFileBytes;

namespace {

// Turns an errno value into the code the fault table uses, so a test can imitate a failed system
// call: Host(EIO) is kHostErrorBase + EIO.
int32_t Host(int error) { return Varnholt::Error::kHostErrorBase + error; }

// Titles carry ready-made markup. The expected files hold them unescaped between the h2 tags,
// unlike the text of lines and statuses.
const char* const k_firstTitle = "Zyrhold (<span class=\"ver\">1.0</span> - <span class=\"ver\">1.1</span>)";
const char* const k_secondTitle = "Zyrhold (<span class=\"ver\">1.1</span> - <span class=\"ver\">1.2</span>)";

std::string Golden(const std::string& name) { return ReadFileBytes(std::string(VARNHOLT_TEST_DATA "/InstallLog/") + name); }

// Truncation matters because tests rewrite one path with contents of different lengths. A leftover
// tail would spoil the comparison of the footer.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A folder that can't be opened gives an empty list, which fails a comparison that expects the
// log. readdir promises no order, so comparing with a fixed list works here because one name is
// expected.
std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// A game folder as the install path, LogFileName "Logs\ZyrPatch" (so the log
// is <game>/Logs/ZyrPatch.html), the English marks of warnings and errors,
// and the scripted engine, which finds no template file unless told to.
class InstallLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerProductData.Clear();
        InstallerProductData.SetSymbol("LogFileName", "Logs\\ZyrPatch");
        InstallerLocalization.SetSymbol("Warning", "Warning");
        InstallerLocalization.SetSymbol("Error", "Error");
        // The expected paths are this value, LogFileName and ".html" run together, so the closing
        // backslash has to be part of the value.
        g_installerState.SetString(k_installPath, ToBackslashPath(game.Path()) + "\\");
        ASSERT_TRUE(File::CreateDirectory(game.File("Logs").c_str(), false));
        // The same file that GetInstallLogPath names, but with the host's slashes, so that the
        // tests can read it directly.
        logPath = game.File("Logs/ZyrPatch.html");
    }
    void TearDown() override
    {
        InstallerProductData.Clear();
        g_installerState.ClearString(k_installPath);
    }

    // One run: open, the lines of the first golden entry, write.
    InstallerStatus FirstRun(Log& log)
    {
        log.SetTitleFunction([] { return std::string(k_firstTitle); });
        // Drops the lines of an earlier run when the same Log is used twice. Without it the new
        // entry would repeat them.
        log.Clear();
        EXPECT_EQ(log.Open(Engine::GetInstallLogPath().c_str()).GetLevel(), SUCCESS);
        log.AddLine("Installing <Zyrhold> & \"more\"");
        log.AddStatus(InstallerStatus(WARNING, "Disk is slow"));
        log.AddStatus(InstallerStatus(ERROR, "Couldn't open Data\\a.KRV"));
        log.AddStatus(InstallerStatus(MESSAGE, "Done."));
        return log.Write(Engine::GetInstallLogPath().c_str());
    }

    // A run with a single line.
    InstallerStatus OneLineRun(Log& log, const char* line, const char* title = k_secondTitle)
    {
        log.SetTitleFunction([title] { return std::string(title); });
        log.Clear();
        log.Open(logPath.c_str());
        log.AddLine(line);
        return log.Write(logPath.c_str());
    }

    // Takes the pieces in the order of Log::Piece and needs k_pieceCount of them. An empty string
    // writes no file but still registers its path, so the log is sent to a file that doesn't
    // exist. The folder is made first because ofstream creates none.
    void UseTemplateFiles(const std::vector<std::string>& pieces)
    {
        ASSERT_TRUE(File::CreateDirectory(data.File("InstallLogTemplate").c_str(), false));
        for (int piece = 0; piece < Log::k_pieceCount; ++piece) {
            const char* name = Log::DataFileOf(Log::Piece(piece));
            if (!pieces[piece].empty()) WriteBytes(data.File(name), pieces[piece]);
            engine.SetDataFile(name, data.File(name));
        }
    }

    TempFolder game;
    TempFolder data;
    std::string logPath;
    ScriptedEngine engine;
    // Declared after the engine and so destroyed before it: the scripted engine outlives its time
    // as the installed service.
    ScopedEngineServices use{engine};
};

TEST_F(InstallLogTest, FirstRunWithoutTemplatesWritesBuiltInPiecesAndOneEntry)
{
    Log log;
    EXPECT_EQ(Engine::GetInstallLogPath(), ToBackslashPath(game.Path()) + "\\Logs\\ZyrPatch.html");
    EXPECT_EQ(FirstRun(log).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(logPath), Golden("FirstRun.html"));
    EXPECT_EQ(FolderEntries(game.File("Logs")), std::vector<std::string>{"ZyrPatch.html"});
}

// Newest entry first: the new one goes between the header and the old entries, so the old file's
// remainder stays unchanged behind it.
TEST_F(InstallLogTest, SecondRunPutsItsEntryAboveTheFirst)
{
    {
        Log log;
        FirstRun(log);
    }
    // A second process: the pieces are loaded again and match the file.
    Log log;
    EXPECT_EQ(OneLineRun(log, "Second run").GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(logPath), Golden("SecondRun.html"));

    // A second run in the same process reads the file again as well.
    Log same;
    FirstRun(same);
    const std::string first = ReadFileBytes(logPath);
    OneLineRun(same, "Second run");
    // The two golden files differ by exactly the "Second run" entry, so their difference in size
    // is what this run must add to the file that was there before it.
    EXPECT_EQ(ReadFileBytes(logPath).size(), Golden("SecondRun.html").size() + first.size() -
                                                  Golden("FirstRun.html").size());
}

// The limit is 256 * 1024 = 262144 bytes and is itself excluded: 262143 is still reused, 262144
// starts a new log.
TEST_F(InstallLogTest, PreviousLogIsReusedOnlyBelow256KiB)
{
    const std::string header = Log::BuiltInHeader("Logs\\ZyrPatch");
    const std::string footer = "</body>\r\n</html>\r\n";
    struct Case {
        size_t size;
        bool reused;
    } cases[] = {{262143, true}, {262144, false}, {300000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Header and footer are intact and the filler makes up the exact size, so size alone
        // decides whether the old log is kept.
        const std::string old = header + std::string(c.size - header.size() - footer.size(), 'x') + footer;
        ASSERT_EQ(old.size(), c.size);
        WriteBytes(logPath, old);
        Log log;
        OneLineRun(log, "new");
        const std::string written = ReadFileBytes(logPath);
        EXPECT_EQ(written.find("xxxx") != std::string::npos, c.reused);
        // The offset skips "<h2>" (4 characters), the title and "</h2>" with its CR LF (7). It is
        // the same in all three cases, because the new entry directly follows the header even when
        // old text is kept.
        EXPECT_EQ(written.find("<pre>\r\nnew\r\n</pre>\r\n"), header.size() + 4 + strlen(k_secondTitle) + 7);
        EXPECT_TRUE(written.size() >= footer.size() && written.substr(written.size() - footer.size()) == footer);
    }
}

// An old log is kept only if it begins with the current header and ends with the current footer.
// Otherwise its whole content is dropped, including entries that look intact, and the run still
// succeeds.
TEST_F(InstallLogTest, ForeignOrDamagedPreviousLogStartsANewLog)
{
    const std::string header = Log::BuiltInHeader("Logs\\ZyrPatch");
    const std::string footer = "</body>\r\n</html>\r\n";
    const std::string entry = "<h2>old</h2>\r\n<pre>\r\nOLD ENTRY\r\n</pre>\r\n";
    const std::string olds[] = {
        "<html><head><title>Other</title></head><body>\r\n" + entry + footer,  // other header
        header + entry + "</body></html>",                                      // other footer
        header + entry,                                                         // cut short
        std::string("\0\xff\x01 binary", 10),                                   // any bytes
        header + footer,  // no larger than the pieces together
    };
    for (const std::string& old : olds) {
        WriteBytes(logPath, old);
        Log log;
        EXPECT_EQ(OneLineRun(log, "new").GetLevel(), SUCCESS);
        EXPECT_EQ(ReadFileBytes(logPath),
                  header + "<h2>" + k_secondTitle + "</h2>\r\n<pre>\r\nnew\r\n</pre>\r\n" + footer);
    }
}

// The second piece is built with an explicit length of 13 to include its closing NUL. Built from
// the bare literal, the string would stop before it and the case would be lost.
TEST_F(InstallLogTest, TemplatePiecesFromFilesAreUsedByteForByte)
{
    // Braces, printf directives, lone CRs and NULs stay as they are.
    const std::vector<std::string> pieces = {
        "<html><body class=\"{LogFileName}\">%s\r",
        std::string("<h3 id=\"%d\">\0", 13),
        "</h3><ul>\n",
        "</ul>{Warning}\r\n",
        "</body></html>\n",
    };
    UseTemplateFiles(pieces);
    Log log;
    OneLineRun(log, "one", "T");
    // The log ends its own line with CR LF whatever line endings the pieces use, and adds nothing
    // else between them.
    std::string expected = pieces[0] + pieces[1] + "T" + pieces[2] + "one\r\n" + pieces[3] + pieces[4];
    EXPECT_EQ(ReadFileBytes(logPath), expected);

    // The next run keeps the entry: the file matches the same pieces.
    Log next;
    OneLineRun(next, "two", "U");
    // Only the header is cut from the earlier file. Its entry and footer follow the new entry as
    // they were.
    EXPECT_EQ(ReadFileBytes(logPath), pieces[0] + pieces[1] + "U" + pieces[2] + "two\r\n" + pieces[3] +
                                          expected.substr(pieces[0].size()));
}

TEST_F(InstallLogTest, OnePieceThatFailsToLoadBringsAllFiveBuiltIns)
{
    const std::string builtIn = Golden("FirstRun.html");
    // One byte over the limit, so this file exists and can be read but is refused for its size.
    const std::string big(Engine::k_maximumTemplatePiece + 1, 'b');
    struct Case {
        int piece;
        std::string bytes;  // "" : the file is missing
    } cases[] = {{Log::k_header, ""}, {Log::k_footer, ""}, {Log::k_entryTitleToContent, big}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.piece);
        TempFolder folder;
        // One-letter pieces differ from the built-in ones, so a single piece taken from a file
        // would show up in the comparison with the golden file.
        std::vector<std::string> pieces = {"H", "S", "M", "E", "F"};
        pieces[c.piece] = c.bytes;
        ASSERT_TRUE(File::CreateDirectory(folder.File("InstallLogTemplate").c_str(), false));
        for (int piece = 0; piece < Log::k_pieceCount; ++piece) {
            const char* name = Log::DataFileOf(Log::Piece(piece));
            if (!pieces[piece].empty()) WriteBytes(folder.File(name), pieces[piece]);
            engine.SetDataFile(name, folder.File(name));
        }
        // The log of the previous case matches the built-in pieces and would be kept, giving two
        // entries where the golden file has one.
        File::Delete(logPath.c_str());
        Log log;
        FirstRun(log);
        EXPECT_EQ(ReadFileBytes(logPath), builtIn);
    }
}

// Only warnings and errors get a localized mark, followed by a colon and a space. Cancel and
// success statuses are written as plain text, and each line ends in CR LF.
TEST_F(InstallLogTest, LinesAreEscapedAndStatusesMarked)
{
    Log log;
    log.AddLine("a < b & c > \"d\"");
    log.AddStatus(InstallerStatus(WARNING, "w<"));
    log.AddStatus(InstallerStatus(ERROR, "e&"));
    log.AddStatus(InstallerStatus(CANCEL, "c"));
    log.AddStatus(InstallerStatus(SUCCESS, "s"));
    EXPECT_EQ(log.PendingText(),
              "a &lt; b &amp; c &gt; &quot;d&quot;\r\nWarning: w&lt;\r\nError: e&amp;\r\nc\r\ns\r\n");

    Log quiet;
    // A status without text leaves no line at all, not even its mark.
    quiet.AddStatus(InstallerStatus(WARNING, ""));
    quiet.AddStatus(InstallerStatus(ERROR, ""));
    EXPECT_TRUE(quiet.IsEmpty());
    quiet.AddLine("");
    EXPECT_FALSE(quiet.IsEmpty());  // an empty line is still a line
}

TEST_F(InstallLogTest, ClearKeepsThePiecesAndDropsTheRun)
{
    UseTemplateFiles({"H", "S", "M", "E", "F"});
    Log log;
    log.SetTitleFunction([] { return std::string("T"); });
    log.Open(logPath.c_str());
    log.AddLine("dropped");
    log.Clear();
    EXPECT_TRUE(log.IsEmpty());
    // Files that change later in the run are not read again.
    WriteBytes(data.File(Log::DataFileOf(Log::k_header)), "X");
    log.Open(logPath.c_str());
    log.AddLine("kept");
    log.Write(logPath.c_str());
    // Reads as H, S, the title T, M, the line, E, F. The header is still H although its file now
    // holds X, and the title function set before Clear is still in use.
    EXPECT_EQ(ReadFileBytes(logPath), "HSTMkept\r\nEF");
}

// The name is judged by whole path components, split at either slash. "..x" passes because it
// merely begins with dots, while "a\\.." is refused although ".html" would follow it. A leading
// slash is refused too. Accepted names keep their slashes as written.
TEST_F(InstallLogTest, UnsafeOrMissingLogFileNameSwitchesTheLogOff)
{
    const std::string base = ToBackslashPath(game.Path()) + "\\";
    struct Case {
        const char* name;
        bool logged;
    } cases[] = {
        {"ZyrPatch", true},     {"Logs\\ZyrPatch", true}, {"Logs/Zyr Patch", true}, {"..x", true},
        {"..\\x", false},       {"../x", false},          {"/x", false},            {"\\x", false},
        {"a\\..\\..\\x", false}, {"a/./x", false},         {".\\x", false},          {"a\\..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallerProductData.SetSymbol("LogFileName", c.name);
        EXPECT_EQ(Engine::GetInstallLogPath(), c.logged ? base + c.name + ".html" : std::string());
    }
    InstallerProductData.Clear();
    EXPECT_EQ(Engine::GetInstallLogPath(), "");
}

// The faults hit different stages of a write: creation, a piece in the middle, the flush and the
// final move. In each case the old log must survive byte for byte, which rules out writing into it
// directly.
TEST_F(InstallLogTest, FailedWriteKeepsTheOldLogAndLeavesNoWorkingFile)
{
    {
        Log log;
        FirstRun(log);
    }
    const std::string old = ReadFileBytes(logPath);
    ASSERT_EQ(old, Golden("FirstRun.html"));

    const Varnholt::Test::FileFault faults[] = {
        {File::OpWriteAt, "ZyrPatch.html", 0, Host(EIO), /*skip=*/2, /*times=*/1},  // the third piece
        {File::OpFlush, "ZyrPatch.html", 0, Host(EIO)},                             // the sync
        {File::OpMove, "ZyrPatch.html", 0, Host(EACCES)},                           // the rename
        {File::OpOpen, "ZyrPatch.html", File::OpenWrite, Host(EACCES)},             // the creation
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.operation);
        Log log;
        InstallerStatus status;
        {
            // The inner block ends the faults before the file and the folder are inspected, so
            // they act on the run alone.
            ScopedFileFaults active({fault});
            status = OneLineRun(log, "lost");
        }
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(ReadFileBytes(logPath), old);
        EXPECT_EQ(FolderEntries(game.File("Logs")), std::vector<std::string>{"ZyrPatch.html"});
    }
}

TEST_F(InstallLogTest, EntryTitleIsThePatchTitleAsItStands)
{
    InstallerProductData.SetSymbol("ProductName", "Zyr & Co");
    Log log;
    // No title function is set here, so the entry gets the log's default title, which must equal
    // FormatPatchTitle.
    log.Open(logPath.c_str());
    log.AddLine("x");
    log.Write(logPath.c_str());
    const std::string title = Patcher::FormatPatchTitle();
    // Makes sure that the title contains markup. Without any, the next check couldn't tell a raw
    // title from an escaped one.
    ASSERT_NE(title.find("<span"), std::string::npos);
    EXPECT_NE(ReadFileBytes(logPath).find("<h2>" + title + "</h2>"), std::string::npos);
}

}  // namespace
