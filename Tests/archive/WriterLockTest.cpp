// One writer at a time: an archive open for writing holds the writer's lock
// on its file, so a second writer fails with its own error and changes
// nothing, while readers go on reading.
#include <gtest/gtest.h>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Support/ArchiveSnapshot.h"
#include "System/File/FileStack.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

void MakeArchive(const std::string& path)
{
    ArchiveBuilder builder;
    builder.Add("a.txt", TextBytes(1000));
    builder.Add("b.txt", TextBytes(2000, 2));
    ASSERT_TRUE(WriteBytesToFile(path, builder.Build()));
}

}  // namespace

TEST(WriterLock, SecondWriterFailsAndReadersRead)
{
    TempFolder folder;
    const std::string path = folder.File("locked.krv");
    ASSERT_NO_FATAL_FAILURE(MakeArchive(path));
    QFileArchive writer = nullptr;
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &writer));
    ASSERT_EQ(QFileDeleteFile(writer, "a.txt", 0), QFILE_DELETED_MEMBER);

    QFileArchive second = nullptr;
    QFileSetLastError(0);
    EXPECT_FALSE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &second));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_ARCHIVE_IN_USE);

    // A new archive created on the same file is a second writer too.
    IOUnit* unit =
        IOFileUnit::Create(path.c_str(), File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenExistingOnly);
    ASSERT_NE(unit, nullptr);
    QFileArchive created = nullptr;
    QFileSetLastError(0);
    EXPECT_FALSE(QFileCreateArchive(unit, path.c_str(), 0, 100, &created, nullptr));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_ARCHIVE_IN_USE);
    IOUnit::Release(unit);

    ArchiveSnapshot seen;
    std::string why;
    ASSERT_TRUE(TakeSnapshot(path, &seen, &why)) << why;
    EXPECT_EQ(seen.members.size(), 2u);

    ASSERT_TRUE(QFileCloseArchive(writer));
    ASSERT_TRUE(TakeSnapshot(path, &seen, &why)) << why;
    EXPECT_EQ(seen.members.count("a.txt"), 0u);
    // The lock goes with the writer.
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &second));
    EXPECT_TRUE(QFileCloseArchive(second));
}

// A unit the caller keeps open gives the lock back when its archive goes.
TEST(WriterLock, CallersUnitIsUnlockedWhenTheArchiveGoes)
{
    TempFolder folder;
    const std::string path = folder.File("created.krv");
    IOUnit* unit = IOFileUnit::Create(path.c_str(),
                                      File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate);
    ASSERT_NE(unit, nullptr);
    QFileArchive created = nullptr;
    ASSERT_TRUE(QFileCreateArchive(unit, path.c_str(), 0, 0, &created, nullptr));
    ASSERT_TRUE(WriteMember(created, "x", TextBytes(100), 0));
    QFileArchive other = nullptr;
    EXPECT_FALSE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &other));
    ASSERT_TRUE(QFileCloseArchive(created));
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &other));
    EXPECT_TRUE(QFileCloseArchive(other));
    IOUnit::Release(unit);
}

// Two archives on one unit share its open file, which the file lock cannot
// tell apart: the second writer must still be refused.
TEST(WriterLock, SecondWriterOnTheSameUnitFails)
{
    TempFolder folder;
    const std::string path = folder.File("shared.krv");
    ASSERT_NO_FATAL_FAILURE(MakeArchive(path));
    IOUnit* unit =
        IOFileUnit::Create(path.c_str(), File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenExistingOnly);
    ASSERT_NE(unit, nullptr);
    QFileArchive first = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "shared.krv", 0, QFILE_OPEN_READ_WRITE, &first));
    QFileArchive second = nullptr;
    QFileSetLastError(0);
    EXPECT_FALSE(QFileOpenArchiveFromIOUnit(unit, "shared.krv", 0, QFILE_OPEN_READ_WRITE, &second));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_ARCHIVE_IN_USE);
    if (second)
        QFileCloseArchive(second);
    // A reader on the same unit is no writer.
    QFileArchive reader = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "shared.krv", 0, 0, &reader));
    EXPECT_TRUE(QFileCloseArchive(reader));
    ASSERT_TRUE(QFileCloseArchive(first));
    // The lock goes with the first writer.
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "shared.krv", 0, QFILE_OPEN_READ_WRITE, &second));
    EXPECT_TRUE(QFileCloseArchive(second));
    IOUnit::Release(unit);
}
