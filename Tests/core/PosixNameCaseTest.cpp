// Names that ignore letter case: a path is tried as given first, then each
// missing component is matched against its folder ignoring ASCII case.
#include "System/File/FileStack.h"
#include "System/File/PosixFileLayer.h"
#include "System/Memory/Memory.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace File = Varnholt::File;
using FileTest::TempTree;

namespace {

// Asks the File calls for paths in the wrong letter case and compares the outcome with the names
// really on disk. Each test gets its own fixture, so SetUp gives it a new tree holding
// data/foo.krv and it can create, move and delete without affecting the others. Paths go to File
// through P or Backslashed, and the tree's listings then show whether a second spelling was
// created.
class NameCase : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.Valid());
        tree.MakeDirectory("data");
        tree.WriteFile("data/foo.krv", "archive");
    }
    std::string P(const std::string& relative) const { return tree.Path(relative); }
    // The tree root with '\' separators, as the installer writes its paths.
    std::string Backslashed(const std::string& relative) const
    {
        std::string path = P(relative);
        for (char& c : path)
            c = c == '/' ? '\\' : c;
        return path;
    }

    TempTree tree;
};

TEST_F(NameCase, FindsAFileWrittenInAnotherCase)
{
    const std::string path = Backslashed("Data\\Foo.KRV");
    // Separators and case are both resolved here: the part Data\Foo.KRV comes back as
    // data/foo.krv.
    EXPECT_EQ(P("data/foo.krv"), File::NativePath(path.c_str()));
    EXPECT_EQ(File::file, File::Exists(path.c_str()));
    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(path.c_str(), &info));
    EXPECT_EQ(7u, info.size);

    char* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(File::LoadFile(path.c_str(), &data, &size, 0));
    // The comparison reads up to a null byte, so it relies on LoadFile leaving one after the seven
    // bytes of the archive.
    EXPECT_STREQ("archive", data);
    Varnholt::Memory::Free(data);

    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1001, &handle));
    // The handle reports the name on disk, not the spelling passed to Open. It is read before
    // Close, while the handle is still valid.
    EXPECT_STREQ(P("data/foo.krv").c_str(), File::GetFileInfoByHandle(handle)->name);
    File::Close(handle);
    EXPECT_EQ(File::directory, File::Exists(P("DATA").c_str()));
}

TEST_F(NameCase, CreatesInsideTheFolderThatExists)
{
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("Data/New.txt").c_str(), 0x402, &handle));
    EXPECT_TRUE(File::WriteAll(handle, "n", 1));
    File::Close(handle);
    // A single entry in the root proves that no Data folder was created beside data. New.txt
    // matched nothing, so it keeps the spelling it was given.
    EXPECT_EQ((std::set<std::string>{"data"}), tree.List(""));
    EXPECT_EQ((std::set<std::string>{"foo.krv", "New.txt"}), tree.List("data"));

    EXPECT_TRUE(File::CreateDirectory(P("DATA/Sub/Deeper/").c_str(), true));
    EXPECT_TRUE(tree.Has("data/Sub/Deeper"));
    // Sub already exists and answers to SUB, so the call succeeds without adding a folder, as the
    // listing below confirms.
    EXPECT_TRUE(File::CreateDirectory(P("data/SUB").c_str(), false));
    EXPECT_EQ((std::set<std::string>{"foo.krv", "New.txt", "Sub"}), tree.List("data"));

    // An existing file written in another case is opened, not created twice.
    ASSERT_TRUE(File::Open(P("DATA/FOO.KRV").c_str(), 0x402, &handle));
    File::Close(handle);
    EXPECT_EQ((std::set<std::string>{"foo.krv", "New.txt", "Sub"}), tree.List("data"));
    // Opening with 0x402 emptied the matched file, which held "archive" until then.
    EXPECT_EQ("", tree.ReadFile("data/foo.krv"));
}

TEST_F(NameCase, PathOperationsFollowTheMatch)
{
    EXPECT_TRUE(File::Copy(P("DATA/Foo.krv").c_str(), P("Data/Copy.krv").c_str(), false));
    EXPECT_EQ("archive", tree.ReadFile("data/Copy.krv"));
    // The destination exists under another case: the move is refused.
    EXPECT_FALSE(File::Move(P("data/copy.KRV").c_str(), P("DATA/FOO.krv").c_str()));
    // The source resolves to Copy.krv and the folder to data, while moved.krv has no match and is
    // created as spelled.
    EXPECT_TRUE(File::Move(P("data/copy.KRV").c_str(), P("DATA/moved.krv").c_str()));
    EXPECT_EQ("archive", tree.ReadFile("data/moved.krv"));
    EXPECT_TRUE(File::Delete(P("Data/MOVED.krv").c_str()));
    EXPECT_FALSE(tree.Has("data/moved.krv"));

    tree.MakeDirectory("data/empty");
    EXPECT_TRUE(File::IsDirectoryEmpty(P("Data/Empty").c_str()));
    EXPECT_TRUE(File::RemoveDirectory(P("DATA/EMPTY").c_str()));
    EXPECT_FALSE(tree.Has("data/empty"));
    EXPECT_FALSE(File::IsInUse(P("data/FOO.krv").c_str()));
}

TEST_F(NameCase, ExactNamesComeFirstAndMissingStaysMissing)
{
    // These names differ only in case, so the tree must be on a case-sensitive file system, or the
    // second write would overwrite the first. In byte order 'E' comes before 'e', which puts
    // README ahead of Readme.
    tree.WriteFile("data/README", "upper");
    tree.WriteFile("data/Readme", "mixed");
    struct {
        const char* asked;
        const char* found;  // null: missing
    } const cases[] = {
        {"data/Readme", "mixed"},
        {"data/README", "upper"},
        // Several match: the first in byte order, whatever the listing order.
        {"data/readme", "upper"},
        {"data/bar.krv", nullptr},
        {"nothing/foo.krv", nullptr},
        {"data/foo.krv/inside", nullptr},
    };
    for (const auto& c : cases) {
        char* data = nullptr;
        const bool loaded = File::LoadFile(P(c.asked).c_str(), &data, nullptr, 0);
        EXPECT_EQ(c.found != nullptr, loaded) << c.asked;
        if (loaded) {
            EXPECT_STREQ(c.found, data) << c.asked;
            Varnholt::Memory::Free(data);
        }
    }
    // Relative paths are matched from the working directory.
    char before[4096];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end. The checks in between use EXPECT, which carries on after a failure, so the restore
    // still runs.
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));
    ASSERT_TRUE(File::SetWorkingDirectory(P("DATA").c_str()));
    EXPECT_EQ(File::file, File::Exists("FOO.KRV"));
    EXPECT_EQ(File::file, File::Exists("..\\Data\\foo.Krv"));
    EXPECT_TRUE(File::SetWorkingDirectory(before));
}

}  // namespace
