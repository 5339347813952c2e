// The deprecated move through the parser and the program's tag table: a
// delete of the source and a one-file repack inside repack_into, in a
// non-fatal block when the move is optional. A repack whose read fails
// withdraws its output and the deletion that depends on it.
#include <gtest/gtest.h>

#include <string>

#include "ConflictManager.h"
#include "FileOperations/FolderOperations.h"
#include "FileOperations/Repack.h"
#include "InstallerState.h"
#include "Support/ConflictTree.h"
#include "Support/FileFaults.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"

namespace {

namespace File = Varnholt::File;
using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::RunFileList;
using Varnholt::Test::RunUntil;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::StatusesOfLevel;

// Runs a move element over a real folder tree and compares the tree before and after. RunMove
// parses the element and passes the list to RunFileList, while the tests look up the resulting
// DeleteFile and Repack in the member loaded. One test stops after execution and then commits a
// second run; the other makes the source unreadable. Both runs of the first test work on the same
// global conflict manager and installer state, which it resets in between.
class MoveOperationTest : public ::testing::Test {
protected:
    MoveOperationTest() : session(tree.Key("") + "\\"), useBridge(bridge)
    {
        tree.Mkdir("Old");
        tree.Write("Old/a.txt", "the source");
        tree.Mkdir("New");
    }

    // The argument is raw attribute text placed straight after the to attribute, so a value that
    // isn't empty must begin with a space. The parsed list goes into loaded, where the next call
    // replaces it.
    Varnholt::Test::RunResult RunMove(const std::string& optional, RunUntil until)
    {
        loaded = LoadFileListText(R"(<install><source location="user"><target location="user">)"
                                  R"(<move from="Old\a.txt" to="New\b.txt")" +
                                  optional + "/></target></source></install>");
        EXPECT_EQ(loaded.status.GetLevel(), WARNING) << loaded.status.GetMessage();  // deprecated
        return RunFileList(*loaded.list, until);
    }

    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
    Varnholt::Test::LoadedList loaded;
};

TEST_F(MoveOperationTest, AMoveMovesTheFileAndARollbackLeavesTheSource)
{
    const Tree::Snapshot before = tree.Take();
    // This run executes the delete and the repack but stops short of the commit, so the tree must
    // equal the snapshot afterwards.
    const auto rolledBack = RunMove("", RunUntil::Executed);
    ASSERT_TRUE(rolledBack.completed) << rolledBack.stoppedAt;
    const DeleteFile* deletion = FindOperation<DeleteFile>(*loaded.list);
    ASSERT_NE(deletion, nullptr);
    EXPECT_TRUE(deletion->UsesSourcePath());
    EXPECT_FALSE(deletion->IsOptional());
    EXPECT_NE(FindOperation<Repack>(*loaded.list), nullptr);
    EXPECT_EQ(tree.Take(), before);

    // The second run must not meet objects or state left by the first. The install path is set
    // after the reset so that it is in place for that run.
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.SetString(k_installPath, tree.Key("") + "\\");
    const auto committed = RunMove("", RunUntil::Committed);
    ASSERT_TRUE(committed.completed) << committed.stoppedAt;
    EXPECT_FALSE(tree.Has("Old/a.txt"));
    EXPECT_EQ(tree.Read("New/b.txt"), "the source");
}

TEST_F(MoveOperationTest, AnOptionalMoveWhoseCopyFailsLeavesItsSource)
{
    // With a destination already there, the comparison at the end also shows that the failed copy
    // did not replace or remove it.
    tree.Write("New/b.txt", "the old destination");
    const Tree::Snapshot before = tree.Take();
    // Both kinds of read are made to fail, so the copy cannot get at the source by either of them.
    ScopedFileFaults faults({{File::OpRead, "Old/a.txt"}, {File::OpReadAt, "Old/a.txt"}});
    const auto run = RunMove(R"( optional="1")", RunUntil::Committed);
    EXPECT_TRUE(run.completed) << run.stoppedAt;
    const DeleteFile* deletion = FindOperation<DeleteFile>(*loaded.list);
    ASSERT_NE(deletion, nullptr);
    EXPECT_TRUE(deletion->IsOptional());
    EXPECT_EQ(tree.Take(), before);
    // The failed copy was lowered inside its non-fatal block.
    EXPECT_TRUE(StatusesOfLevel(run.statuses, ERROR).empty());
    const auto logged = StatusesOfLevel(session.engine.LogStatuses(), MESSAGE);
    bool copyReported = false;
    for (const InstallerStatus& status : logged)
        copyReported = copyReported || status.GetMessage().find("a.txt") != std::string::npos;
    EXPECT_TRUE(copyReported);
}

}  // namespace
