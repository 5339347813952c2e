/*
 * Checks what an installation keeps between its steps: archives stacked by channel, reused
 * archives, cached search lists, texts, the depth of nonfatal blocks and the repack target. The
 * fixture writes small archives to disk and opens them under rising order numbers, so a test can
 * see both which one is on top and whether a handle is still open. PopArchive closes one archive,
 * EndPhase closes the stack but keeps what later phases need, and Reset clears that as well.
 * Misuse that stops the program is covered by the death tests at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileUtilities.h"
#include "InstallerState.h"
#include "Packages/Karvo/DeleteFile.h"
#include "RepackTargets/RepackTarget.h"
#include "Support/RecordingTarget.h"
#include "Support/FileFaults.h"
#include "System/File/FileStack.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::TempFolder;
using Varnholt::Test::TextBytes;
namespace File = Varnholt::File;

namespace {

// The localisation table is empty here, so every reference of a text shows
// as its key in angle brackets with the values filled in.

// Small archives on disk, opened as the archive operation opens them: the
// counter first goes up by one and is the open priority.
class InstallerStateTest : public ::testing::Test {
protected:
    std::string MakeArchiveFile(const std::string& name)
    {
        ArchiveBuilder builder;
        builder.Add("member.txt", TextBytes(100));
        const std::string path = folder.File(name);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, builder.Build()));
        return path;
    }
    QFileArchive Open(const std::string& name, uint32_t flags = 0)
    {
        QFileArchive archive = nullptr;
        // The counter rests at 6000, so the first archive of a test gets 6001 and the second 6002.
        state.SetArchiveOrder(state.GetArchiveOrder() + 1);
        EXPECT_TRUE(QFileOpenArchive(MakeArchiveFile(name).c_str(), state.GetArchiveOrder(), flags, &archive));
        return archive;
    }
    ArchiveStackEntry Push(int32_t channel, const std::string& name)
    {
        // Open is evaluated as an argument, so the counter has gone up before PushArchive takes it
        // as the entry's order.
        return state.PushArchive(channel, Open(name));
    }
    bool IsOpen(QFileArchive archive)
    {
        char name[1024];
        // The name is not used. The call serves as a probe, since it fails for a handle that has
        // been closed.
        return QFileGetArchiveName(archive, name, sizeof(name));
    }

    // Members are destroyed in reverse order, so the state goes before the folder that its
    // archives lie in.
    TempFolder folder;
    InstallerState state;
};

// The order number decides, not the channel: channel 1 was pushed after channel 3, has 6002
// against 6001 and is popped first. A stack with nothing on it reports channel -1.
TEST_F(InstallerStateTest, TheStackPopsTheNewestArchiveOverAllChannels)
{
    const ArchiveStackEntry three = Push(3, "three.krv");
    const ArchiveStackEntry one = Push(1, "one.krv");
    EXPECT_EQ(three.order, 6001u);
    EXPECT_EQ(one.order, 6002u);
    EXPECT_EQ(state.TopChannel(), 1);
    ArchiveStackEntry top;
    ASSERT_TRUE(state.TopArchive(top));
    EXPECT_EQ(top.archive, one.archive);

    EXPECT_EQ(state.PopArchive().GetLevel(), SUCCESS);
    EXPECT_FALSE(IsOpen(one.archive));
    EXPECT_EQ(state.TopChannel(), 3);
    EXPECT_EQ(state.PopArchive().GetLevel(), SUCCESS);
    EXPECT_FALSE(IsOpen(three.archive));
    EXPECT_EQ(state.TopChannel(), -1);
    EXPECT_FALSE(state.TopArchive(top));

    // Nothing to pop: the ERROR, and nothing changes.
    const InstallerStatus status = state.PopArchive();
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(), "Archive stack is unbalanced. (InstallerState::PopArchive)");
    EXPECT_EQ(state.TopChannel(), -1);

    // Equal order numbers: the lower channel wins; null archives pop fine.
    state.PushArchive(6, nullptr);
    // Pushing does not raise the counter by itself, so this entry has the same order as the one on
    // channel 6.
    state.PushArchive(2, nullptr);
    EXPECT_EQ(state.TopChannel(), 2);
    EXPECT_EQ(state.PopArchive().GetLevel(), SUCCESS);
    EXPECT_EQ(state.TopChannel(), 6);
    // Order numbers compare unsigned.
    state.SetArchiveOrder(-1);
    // As an unsigned number -1 is 4294967295, the highest order there is. Compared as signed, this
    // entry would lie below those with orders from 6001 up, and channel 6 would stay on top.
    state.PushArchive(7, nullptr);
    EXPECT_EQ(state.TopChannel(), 7);
}

TEST_F(InstallerStateTest, EndPhaseClosesTheStackAndKeepsReusedArchivesAndTheDepth)
{
    const ArchiveStackEntry stacked = Push(0, "stacked.krv");
    Push(4, "other.krv");
    // Open raises the counter here as well, but a reused archive gets the fixed order and not the
    // counter's value.
    const ArchiveStackEntry reused = state.PushReusedArchive(Open("reused.krv"));
    EXPECT_EQ(reused.order, k_reusedArchiveOrder);
    state.BeginNonfatal();
    state.SetPassIndex(3);
    EXPECT_TRUE(state.SetString(k_basePath, "\\base\\"));
    EXPECT_TRUE(state.SetString(k_installPath, "\\game\\"));
    state.SetDiscInfo("Disc 1", "check.txt", "Zyrhold");

    state.EndPhase();
    EXPECT_FALSE(IsOpen(stacked.archive));
    EXPECT_EQ(state.TopChannel(), -1);
    EXPECT_TRUE(IsOpen(reused.archive));
    // The depth outlives the phase, so that an EndNonfatal which comes later still finds a count
    // above zero.
    EXPECT_TRUE(state.IsNonfatal());
    EXPECT_EQ(state.GetPassIndex(), 0);
    // The two texts differ in lifetime: the base path ends with the phase, while the install path
    // stays until Reset.
    EXPECT_EQ(state.GetString(k_basePath), "");
    EXPECT_EQ(state.GetString(k_installPath), "\\game\\");
    EXPECT_EQ(state.GetDiscInfo().title, "");
    EXPECT_EQ(state.GetArchiveOrder(), k_restingArchiveOrder);
    // With the counter back at rest, the numbering of the next phase starts again at 6001.
    EXPECT_EQ(Push(0, "next.krv").order, 6001u);

    // Set after EndPhase, so the checks below show the work of Reset alone.
    state.AddBytesWritten(10);
    state.AddExtraUninstallLine("line");
    state.Reset();
    EXPECT_FALSE(IsOpen(reused.archive));
    EXPECT_FALSE(state.IsNonfatal());
    EXPECT_EQ(state.GetString(k_installPath), "");
    EXPECT_EQ(state.GetBytesWritten(), 0u);
    EXPECT_TRUE(state.GetExtraUninstallLines().empty());
    // Reset brings back starting values, which are not zero throughout: the desktop shortcut is
    // on.
    EXPECT_TRUE(state.GetDesktopShortcut());
}

TEST_F(InstallerStateTest, TheSearchListIsCachedPerChannelUntilItChanges)
{
    const ArchiveStackEntry a = Push(2, "a.krv");
    const ArchiveSearchList* first = &state.GetArchiveSearchList(2);
    ASSERT_EQ(first->size(), 1u);
    // Asked again with nothing changed: the same list.
    EXPECT_EQ(&state.GetArchiveSearchList(2), first);
    EXPECT_EQ(state.GetArchiveSearchList(2).size(), 1u);

    Push(5, "elsewhere.krv");
    EXPECT_EQ(state.GetArchiveSearchList(2).size(), 1u);  // another channel: not rebuilt
    const ArchiveStackEntry b = Push(2, "b.krv");
    EXPECT_EQ(state.GetArchiveSearchList(2).size(), 2u);  // the same channel: rebuilt
    const ArchiveStackEntry reused = state.PushReusedArchive(Open("reused.krv"));
    const ArchiveSearchList& list = state.GetArchiveSearchList(2);  // a reuse: rebuilt
    ASSERT_EQ(list.size(), 3u);

    // Walked from its end: the reused archives, then newest to oldest.
    EXPECT_EQ(list[2].archive, reused.archive);
    EXPECT_EQ(list[1].archive, b.archive);
    EXPECT_EQ(list[0].archive, a.archive);

    // Another channel's list, then back: rebuilt for channel 2.
    EXPECT_EQ(state.GetArchiveSearchList(5).size(), 2u);
    // Channel 5 had two entries, its own archive and the reused one. Channel 2 must have its three
    // again: a, b and the reused one.
    EXPECT_EQ(state.GetArchiveSearchList(2).size(), 3u);
}

// A caller may hold the list while more archives are pushed. Plain pointers into a growing vector
// would dangle after the first move of its storage, so the entries must stay reachable through the
// list without asking for it again.
TEST_F(InstallerStateTest, ASearchListSurvivesGrowthAndSeesEntriesRewrittenInPlace)
{
    const ArchiveStackEntry a = Push(1, "a.krv");
    const ArchiveStackEntry b = Push(1, "b.krv");
    const ArchiveSearchList& list = state.GetArchiveSearchList(1);
    ASSERT_EQ(list.size(), 2u);
    // Enough pushes to move the channel's storage many times over.
    for (int i = 0; i < 1000; ++i) state.PushArchive(1, nullptr);
    EXPECT_EQ(list[0].archive, a.archive);
    EXPECT_EQ(list[1].archive, b.archive);
    EXPECT_EQ(list[1].order, b.order);

    // A reader that reopens an archive writes the new handle into the
    // entry; the next read sees it.
    ArchiveStackEntry& entry = list.At(0);
    ASSERT_TRUE(QFileCloseArchive(entry.archive));
    // Closing leaves the old value in the entry, and without this line readers would go on getting
    // a closed handle.
    entry.archive = nullptr;
    // The pushes made the earlier list out of date, so this one is built anew from the channel.
    // The null at index 0 therefore shows that the write reached the stacked entry and not a copy
    // inside the list.
    EXPECT_EQ(state.GetArchiveSearchList(1)[0].archive, nullptr);
}

// Closing goes from the newest to the oldest. When the middle one fails, the last is already
// closed and the first has not been touched.
TEST_F(InstallerStateTest, ClosingReusedArchivesStopsAtTheFirstFailure)
{
    const ArchiveStackEntry first = state.PushReusedArchive(Open("first.krv"));
    // A modified archive whose write-back fails.
    const ArchiveStackEntry failing = state.PushReusedArchive(Open("failing.krv", QFILE_OPEN_READ_WRITE));
    // Only a changed archive has something to write when it is closed, so without the marker the
    // faults below would not be met.
    ASSERT_TRUE(QFileCreateDeleteMarker(failing.archive, "gone.txt"));
    const ArchiveStackEntry last = state.PushReusedArchive(Open("last.krv"));
    // Taken while the archive is still open, because the expected message needs it after the
    // failed close.
    const std::string location = DescribeLocation(failing.archive);

    InstallerStatus status;
    {
        // Every kind of operation that the write-back could begin with is made to fail. The faults
        // end with this block, so the second call can go through.
        ScopedFileFaults faults({{File::OpWriteAt, "failing.krv"},
                                 {File::OpWrite, "failing.krv"},
                                 {File::OpSetEndOfFile, "failing.krv"},
                                 {File::OpFlush, "failing.krv"}});
        status = state.CloseReusedArchives();
    }
    EXPECT_EQ(status.GetLevel(), ERROR);
    // The error number is read before the handles are probed, since a failing probe could replace
    // it.
    EXPECT_EQ(status.GetMessage(), "<Error" + std::to_string(QFileGetLastError()) + "Closing" + location +
                                       "> <ContactTechSupport> (InstallerState::PopArchive)");
    EXPECT_FALSE(IsOpen(last.archive));
    EXPECT_TRUE(IsOpen(first.archive));
    EXPECT_EQ(state.CloseReusedArchives().GetLevel(), SUCCESS);
    EXPECT_FALSE(IsOpen(first.archive));
}

// A target that counts its releases.
class CountingTarget : public Varnholt::Test::RecordingTarget {
public:
    // The counter belongs to the test, because the target no longer exists when the count is read.
    explicit CountingTarget(int* released) : m_released(released) {}
    InstallerStatus ReleaseTarget() override
    {
        ++*m_released;
        // The target ends its own life here, so it has to come from new, and nothing after this
        // line may touch a member.
        delete this;
        return InstallerStatus(MESSAGE, "released");
    }

private:
    int* m_released;
};

TEST_F(InstallerStateTest, ASecondValueIsRefusedAndTheFirstKept)
{
    EXPECT_TRUE(state.SetString(k_sourceRoot, "\\first\\"));
    // A second value is turned down, not written over the first; ClearString has to come in
    // between.
    EXPECT_FALSE(state.SetString(k_sourceRoot, "\\second\\"));
    EXPECT_EQ(state.GetString(k_sourceRoot), "\\first\\");
    state.ClearString(k_sourceRoot);
    EXPECT_TRUE(state.SetString(k_sourceRoot, "\\second\\"));
    // The engine's own texts are always taken.
    EXPECT_TRUE(state.SetString(k_installPath, "\\a\\"));
    EXPECT_TRUE(state.SetString(k_installPath, "\\b\\"));

    int released = 0;
    CountingTarget* held = new CountingTarget(&released);
    // An object on the stack works here because the state refuses it. If it were taken, its
    // release would delete it.
    CountingTarget refused(&released);
    EXPECT_TRUE(state.SetRepackTarget(held));
    EXPECT_FALSE(state.SetRepackTarget(&refused));
    EXPECT_EQ(state.GetRepackTarget(), held);

    state.EndPhase();
    EXPECT_EQ(released, 1);
    EXPECT_EQ(state.GetRepackTarget(), nullptr);
    // The first EndPhase let go of the target, so a second one must not release it again.
    state.EndPhase();
    EXPECT_EQ(released, 1);

    const InstallerStatus none = state.ReleaseRepackTarget();
    EXPECT_EQ(none.GetLevel(), ERROR);
    EXPECT_TRUE(state.SetRepackTarget(new CountingTarget(&released)));
    // The status of the target itself comes back unchanged, not one made by the state.
    EXPECT_EQ(state.ReleaseRepackTarget(), InstallerStatus(MESSAGE, "released"));
    EXPECT_EQ(released, 2);
}

TEST(InstallerStateDeathTest, EndingANonFatalBlockThatWasNotBegunIsABug)
{
    // In this style the child process runs the test from its start, which does not depend on the
    // threads the parent has at that moment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            InstallerState state;
            state.EndNonfatal();
        },
        "m_nonfatal > 0");
    // Channels run from 0 to 7, so 8 is the first one out of range.
    EXPECT_DEATH(
        {
            InstallerState state;
            state.PushArchive(8, nullptr);
        },
        "channel = 8");
}

}  // namespace
