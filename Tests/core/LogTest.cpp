#include "System/Log/Log.h"

#include "Platform/Bundle.h"
#include "System/Services/Services.h"
#include "platform/Support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

using namespace Varnholt;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using VarnholtTest::FileExists;
using VarnholtTest::FolderEntries;
using VarnholtTest::ReadFile;
using VarnholtTest::TempFolder;

namespace {

std::atomic<uint32_t> g_now{1000};
uint32_t FakeClock()
{
    return g_now.load();
}

constexpr const char* kStamp = "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4} ";

int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++count;
    return count;
}

// Each test gets a fresh log system whose application folder is a temporary
// folder and whose millisecond clock the test moves.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        Platform::SetMainBundlePathOverride((m_folder / "Installer.app").c_str());
        g_now = 1000;
        Log::Testing::SetMillisecondClock(FakeClock);
        Log::Testing::Reset();
    }
    void TearDown() override
    {
        Log::Testing::Reset();
        Log::Testing::SetMillisecondClock(nullptr);
        Platform::SetMainBundlePathOverride(nullptr);
    }
    // Closes the files idle or open too long, as the maintenance pass does.
    void Advance(uint32_t milliseconds)
    {
        g_now += milliseconds;
        Log::Testing::CloseIdleFiles();
    }
    std::string Contents(const std::string& name)
    {
        Log::CloseAll(0);
        return ReadFile(m_folder / name);
    }

    TempFolder m_folder;
};

TEST_F(LogTest, FirstWriteCreatesFoldersAndStartHeaderThenLinesAppend)
{
    Log::Write(0, "Logs/Sub/First.log", "hello %d\n", 1);
    Log::Write(0, "Logs/Sub/First.log", "second\n");
    std::string text = Contents("Logs/Sub/First.log");
    char machine[256];
    System::GetMachineName(machine, sizeof machine);
    std::vector<std::string> lines = VarnholtTest::Lines(text);
    ASSERT_EQ(lines.size(), 7u) << text;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "#-----------------------------------------------------------");
    EXPECT_THAT(lines[2], MatchesRegex("# System started at [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                       "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{4}"));
    EXPECT_EQ(lines[3], std::string("# system: ") + machine);
    EXPECT_EQ(lines[4], lines[1]);
    EXPECT_THAT(lines[5], MatchesRegex(std::string(kStamp) + "hello 1"));
    EXPECT_THAT(lines[6], MatchesRegex(std::string(kStamp) + "second"));
}

TEST_F(LogTest, ReopenAfterIdleCloseWritesNoHeaderButNewFileGetsDatedHeader)
{
    Log::Write(0, "Logs/Idle.log", "one\n");
    EXPECT_EQ(Log::Testing::OpenFileCount(), 1u);
    Advance(20000);
    EXPECT_EQ(Log::Testing::OpenFileCount(), 0u);
    Log::Write(0, "Logs/Idle.log", "two\n");
    std::string text = Contents("Logs/Idle.log");
    EXPECT_EQ(CountOf(text, "#----"), 2) << text;  // the one start header
    EXPECT_THAT(text, HasSubstr("one\n"));
    EXPECT_THAT(text, HasSubstr("two\n"));

    // The file vanishes between two writes: the new file gets the dated header.
    ASSERT_EQ(::unlink((m_folder / "Logs/Idle.log").c_str()), 0);
    Log::Write(0, "Logs/Idle.log", "three\n");
    text = Contents("Logs/Idle.log");
    EXPECT_THAT(text, MatchesRegex("\n#-+\n# [0-9]{4}-[0-9]{2}-[0-9]{2}\n# system: .*\n#-+\n" + std::string(kStamp) +
                                   "three\n"));
}

TEST_F(LogTest, MaintenancePassClosesByKindLimits)
{
    struct Case {
        uint32_t kind;
        uint32_t advance;      // after the last write
        uint32_t keepWriting;  // writes every 10 s before that, keeping the file busy
        bool closed;
    };
    const Case cases[] = {
        {0, 14000, 0, false},                        // kind 0: idle limit 15 s
        {0, 15001, 0, true},  {0, 9000, 3, true},    // busy, but open longer than 30 s
        {0, 9000, 2, false},                         // open 29 s
        {1, 2, 0, true},                             // kinds 1 and 2: open limit 1 ms
        {2, 2, 0, true},      {7, 14000, 0, false},  // kinds above 4 take kind 0's limits
        {7, 15001, 0, true},
    };
    for (const Case& c : cases) {
        Log::Testing::Reset();
        std::string name = "Logs/Limit" + std::to_string(c.kind) + ".log";
        Log::Write(c.kind, name.c_str(), "x\n");
        for (uint32_t i = 0; i < c.keepWriting; ++i) {
            Advance(10000);
            Log::Write(c.kind, name.c_str(), "x\n");
        }
        Advance(c.advance);
        EXPECT_EQ(Log::Testing::OpenFileCount(), c.closed ? 0u : 1u)
            << "kind " << c.kind << " advance " << c.advance << " busy " << c.keepWriting;
    }
}

TEST_F(LogTest, MaintenanceThreadClosesIdleFilesOnItsOwn)
{
    Log::Write(0, "Logs/Background.log", "x\n");
    Log::Write(0, "Logs/Busy.log", "x\n");
    ASSERT_EQ(Log::Testing::OpenFileCount(), 2u);
    g_now += 16000;  // idle for longer than 15 s by the log's clock
    Log::Write(0, "Logs/Busy.log", "y\n");
    // The thread looks every 100 ms and passes once 5 s of the clock went by.
    for (int i = 0; i < 12000 && Log::Testing::OpenFileCount() != 1u; ++i)
        ::usleep(10000);
    EXPECT_EQ(Log::Testing::OpenFileCount(), 1u);
}

TEST_F(LogTest, SeventeenthNameTakesTheSlotWrittenLongestAgo)
{
    for (int i = 0; i < 16; ++i) {
        g_now += 10;
        Log::Write(0, ("Logs/N" + std::to_string(i) + ".log").c_str(), "first %d\n", i);
    }
    EXPECT_EQ(Log::Testing::OpenFileCount(), 16u);
    // N0 was written longest ago; writing N3 again makes N1 the oldest next.
    g_now += 10;
    Log::Write(0, "Logs/N3.log", "again\n");
    g_now += 10;
    Log::Write(0, "Logs/N16.log", "new\n");
    EXPECT_EQ(Log::Testing::OpenFileCount(), 16u);
    g_now += 10;
    Log::Write(0, "Logs/N0.log", "back\n");  // takes N1's slot
    g_now += 10;
    Log::Write(0, "Logs/N1.log", "back\n");  // takes N2's slot
    Log::CloseAll(0);

    // The reused slot wrote its start header before: the new file gets the
    // dated header; files that existed get no header when reopened.
    std::string n16 = ReadFile(m_folder / "Logs/N16.log");
    EXPECT_THAT(n16, ::testing::Not(HasSubstr("System started")));
    EXPECT_THAT(n16, MatchesRegex("\n#-+\n# [0-9]{4}-[0-9]{2}-[0-9]{2}\n# system: .*\n#-+\n.*new\n"));
    for (const char* name : {"Logs/N0.log", "Logs/N1.log"}) {
        std::string text = ReadFile(m_folder / name);
        EXPECT_EQ(CountOf(text, "#----"), 2) << name;
        EXPECT_THAT(text, HasSubstr("back\n")) << name;
    }
    EXPECT_EQ(CountOf(ReadFile(m_folder / "Logs/N3.log"), "#----"), 2);
}

TEST_F(LogTest, ClosedSlotsAreReusedBeforeOpenOnes)
{
    for (int i = 0; i < 16; ++i) {
        g_now += 10;
        Log::Write(i < 8 ? 1 : 0, ("Logs/C" + std::to_string(i) + ".log").c_str(), "x\n");
    }
    // Kind 1 files are closed by the next pass; kind 0 files stay open.
    Advance(5);
    EXPECT_EQ(Log::Testing::OpenFileCount(), 8u);
    Log::Write(0, "Logs/Extra.log", "x\n");
    EXPECT_EQ(Log::Testing::OpenFileCount(), 9u);  // no open file was closed for it
}

// Of the closed slots, the one written longest ago is taken.
TEST_F(LogTest, TheClosedSlotWrittenLongestAgoIsReused)
{
    // C0 .. C7 (kind 1, closed by the next pass) written in a shuffled order
    // of time, so that neither the first nor the last closed slot is the
    // oldest.
    const int order[] = {5, 2, 7, 0, 3, 6, 1, 4};
    for (int i : order) {
        g_now += 10;
        Log::Write(1, ("Logs/C" + std::to_string(i) + ".log").c_str(), "x\n");
    }
    for (int i = 8; i < 16; ++i) {
        g_now += 10;
        Log::Write(0, ("Logs/C" + std::to_string(i) + ".log").c_str(), "x\n");
    }
    Advance(5);
    ASSERT_EQ(Log::Testing::OpenFileCount(), 8u);
    const int32_t oldest = Log::Testing::SlotIndexOf("Logs/C5.log");
    ASSERT_GE(oldest, 0);
    Log::Write(0, "Logs/Extra.log", "x\n");
    EXPECT_EQ(Log::Testing::SlotIndexOf("Logs/Extra.log"), oldest);
    EXPECT_EQ(Log::Testing::SlotIndexOf("Logs/C5.log"), -1);
    EXPECT_GE(Log::Testing::SlotIndexOf("Logs/C2.log"), 0);
}

TEST_F(LogTest, PlaceholdersInTheFileName)
{
    Log::Write(0, "Logs/Run_%T.log", "a\n");
    Log::Write(0, "Logs/Run_%T.log", "b\n");
    Log::Write(0, "Logs/D%Y-%Qx%%y.log", "c\n");
    Log::Write(0, "Logs/Tail%", "d\n");
    Log::CloseAll(0);
    std::vector<std::string> names = FolderEntries(m_folder / "Logs");
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_THAT(names[0], MatchesRegex("D[0-9]{6}-x%y\\.log"));
    EXPECT_THAT(names[1], MatchesRegex("Run_[0-9]{6}-[0-9]{6}\\.log"));
    EXPECT_EQ(names[2], "Tail");
    std::string run = ReadFile(m_folder / ("Logs/" + names[1]));
    EXPECT_THAT(run, HasSubstr("a\n"));
    EXPECT_THAT(run, HasSubstr("b\n"));
    // %Y is the date of %T.
    EXPECT_EQ(names[0].substr(1, 6), names[1].substr(4, 6));
}

TEST_F(LogTest, KindsDisabledDefaultAndInherited)
{
    Log::Write(3, "Logs/Streaming_Error.log", "silent\n");
    Log::Write(7, "Logs/Seven.log", "like kind 0\n");
    Log::CloseAll(0);
    EXPECT_FALSE(FileExists(m_folder / "Logs/Streaming_Error.log"));
    std::string seven = ReadFile(m_folder / "Logs/Seven.log");
    EXPECT_THAT(seven, HasSubstr("System started"));
    EXPECT_THAT(seven, MatchesRegex("(.|\n)*\n" + std::string(kStamp) + "like kind 0\n"));
}

TEST_F(LogTest, AbsoluteAndBackslashNames)
{
    TempFolder elsewhere;
    std::string absolute = elsewhere / "deep/er/Abs.log";
    Log::Write(4, absolute.c_str(), "abs\n");
    Log::Write(0, "Logs\\Win\\Back.log", "back\n");
    std::string rootedFile = elsewhere / "Flat.log";
    Log::Write(0, rootedFile.c_str(), "flat\n");
    Log::CloseAll(0);
    EXPECT_THAT(ReadFile(absolute), HasSubstr("abs\n"));
    EXPECT_FALSE(FileExists(m_folder / "deep"));
    EXPECT_THAT(ReadFile(m_folder / "Logs/Win/Back.log"), HasSubstr("back\n"));
    EXPECT_THAT(ReadFile(rootedFile), HasSubstr("flat\n"));
}

TEST_F(LogTest, UnusableNamesAreDroppedSilently)
{
    VarnholtTest::WriteFile(m_folder / "plain", "x");
    Log::Write(0, "plain/Below.log", "no folder possible\n");
    std::string tooLong = "Logs/" + std::string(1100, 'n') + ".log";
    Log::Write(0, tooLong.c_str(), "too long\n");
    Log::Write(0, "", "empty\n");
    Log::Write(0, nullptr, "null\n");
    EXPECT_EQ(Log::Testing::OpenFileCount(), 0u);
    // The log still works afterwards.
    Log::Write(0, "Logs/Fine.log", "fine\n");
    EXPECT_THAT(Contents("Logs/Fine.log"), HasSubstr("fine\n"));
}

// Formats that come from data go through the core's printf engine: a
// conversion that writes through its argument drops the entry, "%I64" reads
// as "%ll", and a text longer than any line buffer arrives whole.
TEST_F(LogTest, FormatsGoThroughTheCorePrintfEngine)
{
    std::string refused = "written %n\n";  // as if read from a file
    int count = -1;
    Log::Write(0, "Logs/Data.log", refused.c_str(), &count);
    EXPECT_EQ(count, -1);
    std::string wide = "value %I64d\n";
    Log::Write(0, "Logs/Data.log", wide.c_str(), 1234567890123LL);
    const std::string longText(10000, 'w');
    Log::Write(0, "Logs/Data.log", "%s|\n", longText.c_str());
    std::vector<std::string> lines = VarnholtTest::Lines(Contents("Logs/Data.log"));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_THAT(lines[5], MatchesRegex(std::string(kStamp) + "value 1234567890123"));
    EXPECT_EQ(lines[6].substr(lines[6].size() - 10001), longText + "|");
}

// A shutdown of a log nothing has started yet does not keep it from starting.
TEST_F(LogTest, ShutdownBeforeTheStartLeavesItStartable)
{
    Log::Testing::Reset();
    Log::Shutdown();
    Log::Write(0, "Logs/Later.log", "later\n");
    Log::CloseAll(0);
    EXPECT_THAT(ReadFile(m_folder / "Logs/Later.log"), HasSubstr("later\n"));
}

TEST_F(LogTest, NothingIsWrittenAfterShutdown)
{
    Log::Write(0, "Logs/Before.log", "before\n");
    Log::Shutdown();
    EXPECT_THAT(ReadFile(m_folder / "Logs/Before.log"), HasSubstr("before\n"));  // closed and flushed
    Log::Write(0, "Logs/After.log", "after\n");
    Log::CloseAll(0);
    Log::Shutdown();
    EXPECT_FALSE(FileExists(m_folder / "Logs/After.log"));
}

}  // namespace
