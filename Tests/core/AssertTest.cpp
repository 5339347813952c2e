/*
 * Pins what an assertion report says, where it is written and whether the program goes on after
 * it. The fixture points the application folder into a fresh temporary folder for each test, so
 * the log starts out absent and can be read back. Assertions that stop the program run in the
 * child process of a gtest death test, and the parent then reads the log file the child left on
 * disk. The folder override and the continue flag would outlive a test, so the fixture resets
 * both.
 */
#include "System/Assert/Assert.h"

#include "Platform/Bundle.h"
#include "platform/Support/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

using namespace Varnholt;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using VarnholtTest::ReadFile;
using VarnholtTest::TempFolder;

namespace {

// The two trailing spaces belong to the report: they separate the date from the source path.
// MatchesRegex has to match the whole text, so whatever follows this pattern must describe the
// rest of the line.
constexpr const char* kDatePattern = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}  ";

// Places the application folder (and so "Errors/Assert.log") in a temporary
// folder for the test.
class AssertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        // The log is expected beside the bundle, not inside it: "Installer.app" and "Errors" share
        // the temporary folder as parent.
        Platform::SetMainBundlePathOverride((m_folder / "Installer.app").c_str());
    }
    void TearDown() override
    {
        Platform::SetMainBundlePathOverride(nullptr);
        // A flag left set would let later failing assertions return, and the death tests would
        // then fail.
        Error::SetContinueAfterAssert(false);
    }
    std::string AssertLog() const { return m_folder / "Errors/Assert.log"; }

    TempFolder m_folder;
};

TEST_F(AssertTest, ReportLineFormat)
{
    struct Case {
        const char* expression;
        const char* message;
        const char* source;
        int line;
        std::string tail;
    };
    // Null strings print as nothing. In the last row the three spaces after "failed:" are the one
    // before the missing expression and the two after it.
    const Case cases[] = {
        {"x == 1", "bad x", "src/Module.cpp", 42, "src/Module.cpp\\(42\\) : Assertion failed: x == 1  \"bad x\"\n"},
        // An empty message still shows both quotes.
        {"ptr", "", "a.cpp", 7, "a.cpp\\(7\\) : Assertion failed: ptr  \"\"\n"},
        // Source paths are shown with forward slashes.
        {"ok", "m", "Source\\System\\File.cpp", -1, "Source/System/File.cpp\\(-1\\) : Assertion failed: ok  \"m\"\n"},
        {nullptr, nullptr, nullptr, 0, "\\(0\\) : Assertion failed:   \"\"\n"},
    };
    for (const Case& c : cases) {
        char buffer[2048];
        Error::FormatAssertionReport(buffer, sizeof buffer, c.expression, c.message, c.source, c.line);
        EXPECT_THAT(std::string(buffer), MatchesRegex(std::string(kDatePattern) + c.tail)) << c.tail;
    }
}

TEST_F(AssertTest, LongSourcePathIsCutTo255Characters)
{
    std::string source(400, 'a');
    char buffer[2048];
    Error::FormatAssertionReport(buffer, sizeof buffer, "e", "m", source.c_str(), 1);
    EXPECT_THAT(std::string(buffer), HasSubstr(std::string(255, 'a') + "(1)"));
    // The check above would also hold for an uncut path, because 400 letters still end in 255 of
    // them before "(1)". Only the absence of a run of 256 proves the cut.
    EXPECT_THAT(std::string(buffer), ::testing::Not(HasSubstr(std::string(256, 'a'))));
}

TEST_F(AssertTest, FailedAssertionStopsAndWritesTheAssertionLog)
{
    EXPECT_DEATH(VARNHOLT_ASSERT(1 + 1 == 3), "AssertTest.cpp\\([0-9]+\\) : Assertion failed: 1 \\+ 1 == 3  \"\"");
    EXPECT_DEATH(VARNHOLT_ASSERT_MSG(false, "with a message"), "Assertion failed: false  \"with a message\"");
    std::vector<std::string> lines = VarnholtTest::Lines(ReadFile(AssertLog()));
    // Each death test ran in a process of its own, so two lines mean that the second one appended
    // to the log instead of replacing it.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], MatchesRegex(std::string(kDatePattern) + ".*AssertTest.cpp\\([0-9]+\\) : Assertion "
                                                                   "failed: 1 \\+ 1 == 3  \"\""));
    EXPECT_THAT(lines[1], HasSubstr("Assertion failed: false  \"with a message\""));
}

TEST_F(AssertTest, StopsEvenWhenTheLogCannotBeWritten)
{
    // The application folder lies below a plain file, so "Errors" cannot exist.
    VarnholtTest::WriteFile(m_folder / "blocker", "x");
    Platform::SetMainBundlePathOverride((m_folder / "blocker/Installer.app").c_str());
    EXPECT_DEATH(Error::AssertionFailed("cannot log", "m", "f.cpp", 3), "f.cpp\\(3\\) : Assertion failed: cannot log");
}

TEST_F(AssertTest, PassingAssertionDoesNothing)
{
    int evaluations = 0;
    // The side effect counts evaluations: a macro that evaluated its expression twice would leave
    // 2 here.
    VARNHOLT_ASSERT(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
    EXPECT_FALSE(VarnholtTest::FileExists(AssertLog()));
}

TEST_F(AssertTest, ContinueAfterAssertFlagReturnsAfterTheReport)
{
    EXPECT_FALSE(Error::GetContinueAfterAssert());
    Error::SetContinueAfterAssert(true);
    ::testing::internal::CaptureStderr();
    // Getting past this line is part of the test, since the same macro stops the program while the
    // flag is off.
    VARNHOLT_ASSERT_MSG(2 < 1, "kept going");
    std::string console = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(console, HasSubstr("Assertion failed: 2 < 1  \"kept going\"\n"));
    EXPECT_THAT(ReadFile(AssertLog()), HasSubstr("Assertion failed: 2 < 1  \"kept going\"\n"));
}

TEST_F(AssertTest, InternalErrorReportNeverEndsTheProgram)
{
    // With the flag off, coming back from the calls below is due to the internal error report
    // itself.
    ASSERT_FALSE(Error::GetContinueAfterAssert());
    ::testing::internal::CaptureStderr();
    VARNHOLT_INTERNAL_ERROR("!\"Unable to determine shared data path.\"", "");
    Error::ReportInternalError("err == noErr", "err = -43", "PathView.cpp", 12);
    std::string console = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> lines = VarnholtTest::Lines(ReadFile(AssertLog()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("Assertion failed: !\"Unable to determine shared data path.\"  \"\""));
    EXPECT_THAT(lines[1], MatchesRegex(std::string(kDatePattern) +
                                       "PathView.cpp\\(12\\) : Assertion failed: err == noErr  \"err = -43\""));
    // The comparison includes the dates, so console and log must carry the same stamp for each
    // report.
    EXPECT_EQ(console, ReadFile(AssertLog()));
}

}  // namespace
