// Retries of busy files on a fake clock: the budgets, the schedule, the log
// lines, what is not retried, and the stop request.
#include "RetryingFileOps.h"

#include "Support/ConflictTree.h"
#include "Support/FileFaults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

namespace File = Varnholt::File;
using ConflictTest::FakeClock;
using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FileFault;
using Varnholt::Test::MoveFault;
using Varnholt::Test::ScopedFileFaults;

// Moves a plain errno value into the installer's own range of codes. The faults and the error
// checks below expect this form; a bare EBUSY is a different code and does not count as busy.
int32_t Host(int error) { return Varnholt::Error::kHostErrorBase + error; }

// A search from the back limited to position 0 can match only at the start of the line, so this is
// a prefix test and text further in does not count.
size_t CountStarting(const std::vector<std::string>& lines, const std::string& start)
{
    size_t count = 0;
    for (const std::string& line : lines)
        count += line.rfind(start, 0) == 0 ? 1 : 0;
    return count;
}

// The rows fix a floor, a rate and a cap. 2^30 bytes at 60 ms per million bytes give 64424.5, cut
// to 64424; 6000000000 bytes would give 360000 and are held at 300000. The largest 64-bit value
// must reach the cap as well, not wrap round to a small budget.
TEST(RetryingFileOps, BudgetsGrowWithTheDataWritten)
{
    struct Row {
        uint64_t bytes;
        uint32_t budget;
    };
    const Row rows[] = {{0, 5000}, {1, 5000}, {1ull << 30, 64424}, {6000000000ull, 300000}, {~0ull, 300000}};
    for (const Row& row : rows)
        EXPECT_EQ(ComputeRetryBudget(row.bytes), row.budget) << row.bytes;
}

TEST(RetryingFileOps, OnlyBusyFilesAreRetried)
{
    EXPECT_TRUE(IsTransientFileError(Host(EBUSY)));
    EXPECT_TRUE(IsTransientFileError(Host(ETXTBSY)));
    EXPECT_TRUE(IsTransientFileError(Host(EAGAIN)));
    // The last code is EBUSY without the host base, so a match on the raw errno value would fail
    // here.
    for (int32_t code : {Host(EACCES), Host(EEXIST), Host(ENOENT), Varnholt::Error::kFailure,
                         Varnholt::Error::kNotSupported, int32_t(EBUSY)})
        EXPECT_FALSE(IsTransientFileError(code)) << code;
}

// With 6 GB written the budget is 300000 ms, far above the 122500 ms slept here, so the limit of
// 50 attempts ends the loop and not the time.
TEST(RetryingFileOps, ABusyMoveIsRetriedFiftyTimesWithGrowingSleeps)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    g_installerState.AddBytesWritten(6000000000ull);
    tree.Write("from", "x");
    ScopedFileFaults faults({MoveFault(File::MoveNoReplace, Host(EBUSY))});
    EXPECT_FALSE(RetryingMove(tree.Path("from"), tree.Path("to")));
    EXPECT_EQ(faults.Refusals(0), 50u);
    const std::vector<std::string> lines = session.engine.LogLines();
    // Stops the test on a wrong count, since the first and last lines are read next.
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(CountStarting(lines, "Error moving " + tree.Path("from") + " to " + tree.Path("to") +
                                       ".  Will retry.  ("),
              49u);
    EXPECT_EQ(lines[0], "Error moving " + tree.Path("from") + " to " + tree.Path("to") +
                            ".  Will retry.  (1 attempt(s) in 0ms)");
    EXPECT_EQ(lines.back(), "Failed to move " + tree.Path("from") + " to " + tree.Path("to") +
                                ".  (50 attempt(s) in 122500ms)");
    // There is a sleep between attempts but none after the last, hence 49 for 50 attempts. They
    // last 100, 200 and so on to 4900 ms, which adds up to the 122500 ms of the final line.
    ASSERT_EQ(FakeClock::sleeps.size(), 49u);
    for (size_t i = 0; i < FakeClock::sleeps.size(); ++i)
        EXPECT_EQ(FakeClock::sleeps[i], 100 * (i + 1));
    EXPECT_EQ(tree.Read("from"), "x");
}

// Each row ends the loop for a different reason, with no bytes added and so the 5000 ms budget. In
// the last row nine sleeps make 4500 ms, still within it; the tenth makes 5500 ms, and the
// eleventh attempt is the last. In the stop row the request comes during the third sleep, after
// 100 + 200 + 300 ms, and one more attempt is made before giving up.
TEST(RetryingFileOps, WhatEndsTheRetries)
{
    struct Row {
        const char* name;
        int32_t error;       // of the fault; 0: none (a real failure)
        bool destinationExists;
        uint32_t stepPerReading;
        size_t stopAtSleep;  // 0: never
        size_t retryLines;
        const char* failedTail;
    };
    const Row rows[] = {
        // The clock is read again for the line (each reading adds 6000 ms).
        {"first attempt slower than the budget", Host(EBUSY), false, 6000, 0, 0, "(1 attempt(s) in 12000ms)"},
        {"permission refused", Host(EACCES), false, 0, 0, 0, "(1 attempt(s) in 0ms)"},
        {"destination exists", 0, true, 0, 0, 0, "(1 attempt(s) in 0ms)"},
        {"stop request during the retries", Host(EBUSY), false, 0, 3, 3, "(4 attempt(s) in 600ms)"},
        {"budget of 5 s used up", Host(EBUSY), false, 0, 0, 10, "(11 attempt(s) in 5500ms)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        tree.Write("from", "x");
        if (row.destinationExists)
            tree.Write("to", "y");
        FakeClock::stepPerReading = row.stepPerReading;
        // The hook holds the row and the session by reference, so it must not fire once this pass
        // of the loop is over.
        if (row.stopAtSleep != 0)
            FakeClock::onSleep = [&](size_t count) {
                if (count == row.stopAtSleep)
                    session.engine.SetCancelRequested(true);
            };
        // Hides the table of the same name for the rest of the body; the loop took its range
        // before, so the walk goes on unharmed. Left empty, it lets the real move run and fail on
        // the existing destination.
        std::vector<FileFault> rows;
        if (row.error != 0)
            rows.push_back(MoveFault(File::MoveNoReplace, row.error));
        ScopedFileFaults faults(rows);
        EXPECT_FALSE(RetryingMove(tree.Path("from"), tree.Path("to")));
        const std::vector<std::string> lines = session.engine.LogLines();
        // One line per retry plus the closing failure line. A failure that is not retried still
        // logs that one line.
        ASSERT_EQ(lines.size(), row.retryLines + 1);
        EXPECT_EQ(CountStarting(lines, "Error moving "), row.retryLines);
        EXPECT_TRUE(ConflictTest::EndsWith(lines.back(), row.failedTail)) << lines.back();
        EXPECT_EQ(FakeClock::sleeps.size(), row.retryLines);
        EXPECT_EQ(tree.Read("from"), "x");
    }
}

// A missing source and an empty path both return false without a log line, unlike the failures
// above, which end with a "Failed to" line.
TEST(RetryingFileOps, NothingAtTheSourceIsNoRetry)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    EXPECT_FALSE(RetryingMove(tree.Path("missing"), tree.Path("to")));
    EXPECT_FALSE(RetryingMove("", tree.Path("to")));
    EXPECT_FALSE(RetryingDelete(tree.Path("missing")));
    EXPECT_FALSE(RetryingDelete(""));
    EXPECT_TRUE(session.engine.LogLines().empty());
}

// A budget is computed at the first need and then kept, one for moves and another for deletions.
// The move budget fixed at 0 bytes must survive the 6 GB added later, while the deletion budget,
// first needed after that, gets the larger value.
TEST(RetryingFileOps, BudgetsStayForTheProgramRunAndAreKeptApart)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    tree.Write("from", "x");
    tree.Write("doomed", "x");
    size_t firstRunLines = 0;
    {
        Session session(tree.Root());
        ScopedFileFaults faults({MoveFault(File::MoveNoReplace, Host(EBUSY))});
        EXPECT_FALSE(RetryingMove(tree.Path("from"), tree.Path("to")));
        firstRunLines = session.engine.LogLines().size();
        // Ten retry lines and the final failure, as 5000 ms are used up after the tenth sleep.
        EXPECT_EQ(firstRunLines, 11u);
    }
    // A second run in the same program: the budgets are not reset between
    // runs (only this test's session does that), so keep them by hand.
    Session session(tree.Root());
    {
        ScopedFileFaults faults({MoveFault(File::MoveNoReplace, Host(EBUSY))});
        EXPECT_FALSE(RetryingMove(tree.Path("from"), tree.Path("to")));  // computes 5000 ms at 0 bytes
    }
    g_installerState.AddBytesWritten(6000000000ull);
    const size_t before = session.engine.LogLines().size();
    {
        ScopedFileFaults faults({MoveFault(File::MoveNoReplace, Host(EBUSY))});
        EXPECT_FALSE(RetryingMove(tree.Path("from"), tree.Path("to")));
    }
    // Still 11 lines: a budget computed afresh at 6 GB would have given 50.
    EXPECT_EQ(session.engine.LogLines().size() - before, firstRunLines);
    // The deletion budget is its own: computed now, at 6 GB.
    const size_t beforeDelete = session.engine.LogLines().size();
    {
        ScopedFileFaults faults({{File::OpDelete, "doomed", 0, Host(EBUSY)}});
        EXPECT_FALSE(RetryingDelete(tree.Path("doomed")));
    }
    const std::vector<std::string> lines = session.engine.LogLines();
    // 50 lines show that the deletion took neither the move's 5000 ms nor its count of attempts.
    EXPECT_EQ(lines.size() - beforeDelete, 50u);
    EXPECT_EQ(lines.back(), "Failed to delete " + tree.Path("doomed") + ".  (50 attempt(s) in 122500ms)");
    EXPECT_EQ(lines[beforeDelete], "Error deleting " + tree.Path("doomed") + ".  Will retry.  (1 attempt(s) in 0ms)");
}

TEST(RetryingFileOps, ABusyFileThatFreesUpIsMovedAndDeleted)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    tree.Write("from", "x");
    tree.Mkdir("folder");
    tree.Symlink(tree.Path("folder"), "link");
    {
        // The fault refuses two moves and lets the third through. Its scope ends before the
        // deletions, which run without faults.
        ScopedFileFaults faults({MoveFault(File::MoveNoReplace, Host(EBUSY), 2)});
        EXPECT_TRUE(RetryingMove(tree.Path("from"), tree.Path("to")));
    }
    EXPECT_EQ(tree.Read("to"), "x");
    // Two retry lines and nothing more: a move that succeeds in the end adds no line of its own.
    EXPECT_EQ(session.engine.LogLines().size(), 2u);
    // A link to a folder is deleted as a link; an empty folder is removed.
    EXPECT_TRUE(RetryingDelete(tree.Path("link")));
    // The folder must outlive its link; following the link would have removed the folder instead.
    EXPECT_TRUE(tree.IsFolder("folder"));
    EXPECT_TRUE(RetryingDelete(tree.Path("folder")));
    EXPECT_FALSE(tree.Has("folder"));
}

}  // namespace
