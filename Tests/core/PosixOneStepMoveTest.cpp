// The one-step renames a commit relies on (swap, hard link, replacing
// rename), the folder sync, and the host error codes that tell a busy file
// from a permanent failure.
#include "System/Error/Error.h"
#include "System/File/FileStack.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace {

namespace File = Varnholt::File;
namespace Error = Varnholt::Error;
using FileTest::TempTree;

// Failures are recorded as kHostErrorBase plus the errno value, so expected codes are built with
// the same sum and not compared with a bare errno.
int HostError(int error)
{
    return Error::kHostErrorBase + error;
}

TEST(PosixOneStepMove, ExchangeSwapsTwoFilesAndAFileWithAFolder)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.WriteFile("a", "old");
    tree.WriteFile("b", "new");
    // The swap needs both names to exist, and neither content is lost: "a" ends with "new" and "b"
    // with "old".
    ASSERT_TRUE(File::Exchange(tree.Path("a").c_str(), tree.Path("b").c_str()));
    EXPECT_EQ(tree.ReadFile("a"), "new");
    EXPECT_EQ(tree.ReadFile("b"), "old");

    tree.MakeDirectory("folder");
    tree.WriteFile("folder/inside", "x");
    // After the first swap "a" holds "new". Trading it with the folder makes the folder's content
    // reachable as "a/inside", while the name "folder" becomes a plain file reading "new".
    ASSERT_TRUE(File::Exchange(tree.Path("folder").c_str(), tree.Path("a").c_str()));
    EXPECT_EQ(tree.ReadFile("a/inside"), "x");
    EXPECT_EQ(tree.ReadFile("folder"), "new");
}

TEST(PosixOneStepMove, ExchangeWithNothingFailsWithTheHostCode)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.WriteFile("a", "old");
    // Cleared first so that LastCode() can only report the failure of the next call, not a code
    // left over from earlier work.
    FileTest::ClearErrors();
    EXPECT_FALSE(File::Exchange(tree.Path("a").c_str(), tree.Path("missing").c_str()));
    EXPECT_EQ(FileTest::LastCode(), HostError(ENOENT));
    // A failed swap must leave the one existing file under its old name with its old bytes.
    EXPECT_EQ(tree.ReadFile("a"), "old");
}

TEST(PosixOneStepMove, LinkRefusesAnExistingNameAndKeepsBothNames)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.WriteFile("a", "bytes");
    tree.WriteFile("taken", "other");
    ASSERT_TRUE(File::Link(tree.Path("a").c_str(), tree.Path("b").c_str()));
    EXPECT_EQ(tree.ReadFile("a"), "bytes");
    EXPECT_EQ(tree.ReadFile("b"), "bytes");
    FileTest::ClearErrors();
    // The second name is occupied, so the link must fail with EEXIST and leave "other" in place. A
    // commit can therefore use it without overwriting a file.
    EXPECT_FALSE(File::Link(tree.Path("a").c_str(), tree.Path("taken").c_str()));
    EXPECT_EQ(FileTest::LastCode(), HostError(EEXIST));
    EXPECT_EQ(tree.ReadFile("taken"), "other");
}

TEST(PosixOneStepMove, LinkOfASymbolicLinkLinksTheLinkItself)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    // The target does not exist, so a link call that followed the symbolic link would fail here
    // instead of making "copy".
    tree.Link("/nonexistent-target", "dangling");
    ASSERT_TRUE(File::Link(tree.Path("dangling").c_str(), tree.Path("copy").c_str()));
    struct stat status;
    // lstat looks at the link itself; stat would follow it to the absent target and fail.
    ASSERT_EQ(::lstat(tree.Path("copy").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

TEST(PosixOneStepMove, MoveReplacingReplacesAFileInOneStep)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.WriteFile("working", "new");
    tree.WriteFile("target", "old");
    ASSERT_TRUE(File::MoveReplacing(tree.Path("working").c_str(), tree.Path("target").c_str()));
    EXPECT_EQ(tree.ReadFile("target"), "new");
    // The working name is gone as well, which tells a rename from a copy.
    EXPECT_FALSE(tree.Has("working"));
}

TEST(PosixOneStepMove, PlainMoveStillNeverReplaces)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.WriteFile("a", "a");
    tree.WriteFile("b", "b");
    FileTest::ClearErrors();
    // In contrast to MoveReplacing, an occupied target is an error, and its content stays "b".
    EXPECT_FALSE(File::Move(tree.Path("a").c_str(), tree.Path("b").c_str()));
    EXPECT_EQ(FileTest::LastCode(), HostError(EEXIST));
    EXPECT_EQ(tree.ReadFile("b"), "b");
}

TEST(PosixOneStepMove, FailedDeletionsRecordTheHostCode)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.MakeDirectory("full");
    tree.WriteFile("full/file", "x");
    struct Row {
        const char* name;
        bool (*call)(const char*);
        std::string path;
        int error;
    };
    // These calls must all fail, so the rows do not disturb one another. Delete on a folder
    // expects EISDIR, and RemoveDirectory on a folder that still has an entry expects ENOTEMPTY.
    const Row rows[] = {
        {"delete missing", File::Delete, tree.Path("missing"), ENOENT},
        {"delete folder", File::Delete, tree.Path("full"), EISDIR},
        {"rmdir not empty", File::RemoveDirectory, tree.Path("full"), ENOTEMPTY},
        {"rmdir missing", File::RemoveDirectory, tree.Path("missing"), ENOENT},
    };
    for (const Row& row : rows) {
        FileTest::ClearErrors();
        EXPECT_FALSE(row.call(row.path.c_str())) << row.name;
        EXPECT_EQ(FileTest::LastCode(), HostError(row.error)) << row.name;
    }
    EXPECT_EQ(tree.ReadFile("full/file"), "x");
}

TEST(PosixOneStepMove, SyncFolderSyncsAFolderAndRefusesWhatIsNone)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.MakeDirectory("folder");
    tree.WriteFile("file", "x");
    EXPECT_TRUE(File::SyncFolder(tree.Path("folder").c_str()));
    EXPECT_TRUE(File::SyncFolder(tree.Root().c_str()));
    FileTest::ClearErrors();
    EXPECT_FALSE(File::SyncFolder(tree.Path("missing").c_str()));
    EXPECT_EQ(FileTest::LastCode(), HostError(ENOENT));
    FileTest::ClearErrors();
    // An existing plain file gives ENOTDIR, which keeps it apart from the missing path above with
    // ENOENT.
    EXPECT_FALSE(File::SyncFolder(tree.Path("file").c_str()));
    EXPECT_EQ(FileTest::LastCode(), HostError(ENOTDIR));
}

}  // namespace
