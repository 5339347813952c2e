// Deleting members and disk files, and deletion markers hiding a name from
// the archives below.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Lookup.h"
#include "System/File/FileStack.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

TEST(DeleteMember, MemberIsGoneAfterTheRewrite)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "keep", TextBytes(100, 1), 0));
    ASSERT_TRUE(WriteMember(created.archive, "Folder\\Drop", TextBytes(100, 2), KRV_FILE_COMPRESSED));
    EXPECT_EQ(QFileDeleteFile(created.archive, "folder/drop", 0), QFILE_DELETED_MEMBER);
    QFileSetLastError(0);
    EXPECT_EQ(QFileDeleteFile(created.archive, "folder/drop", 0), QFILE_DELETE_FAILED);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(created.Close());
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    Bytes back;
    EXPECT_FALSE(ReadMember(reopened, "Folder\\Drop", &back));
    ASSERT_TRUE(ReadMember(reopened, "keep", &back));
    EXPECT_EQ(reopened->header.blockTableEntries, 3u);
    QFileCloseArchive(reopened);
}

TEST(DeleteMember, RefusedArguments)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "x", TextBytes(10), 0));
    struct Case {
        QFileArchive archive;
        uint32_t flags;
    } cases[] = {
        {created.archive, QFILE_FLAG_OVERRIDE_BASE_NAME}, {nullptr, 0}, {nullptr, QFILE_FLAG_OVERRIDE_FULL_NAME}};
    for (const Case& c : cases) {
        QFileSetLastError(0);
        EXPECT_EQ(QFileDeleteFile(c.archive, "x", c.flags), QFILE_DELETE_FAILED);
        EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_PARAMETER);
    }
    EXPECT_GE(FindHashEntry(created.archive, "x", nullptr), 0);
}

// Without an archive, disk-only deletion removes the file a rooted name
// names.
TEST(DeleteMember, DiskFileWithoutArchive)
{
    TempFolder folder;
    std::string path = folder.File("loose.txt");
    std::ofstream(path) << "text";
    EXPECT_EQ(QFileDeleteFile(nullptr, path.c_str(), QFILE_FLAG_DISK_ONLY | QFILE_FLAG_OVERRIDE_FULL_NAME),
              QFILE_DELETED_DISK_FILE);
    EXPECT_FALSE(std::ifstream(path).good());
}

// A deletion marker in the higher archive hides the name of the lower one;
// the marker itself is an empty member flagged as such.
TEST(DeleteMember, DeletionMarkerHidesLowerArchives)
{
    ArchiveBuilder base;
    base.Add("shared.txt", TextBytes(50));
    QFileArchive lower = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(base.Build(), 0, &lower, 0, "lower.krv"));

    MemoryArchive patch;
    ASSERT_TRUE(QFileCreateDeleteMarker(patch.archive, "shared.txt"));
    ASSERT_TRUE(patch.Close());
    QFileArchive upper = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(patch.Data(), 0, &upper, 10, "upper.krv"));
    BlockEntry entry;
    ASSERT_TRUE(GetEntry(upper, "shared.txt", &entry));
    EXPECT_NE(entry.flags & KRV_FILE_DELETE_MARKER, 0u);
    EXPECT_EQ(entry.size, 0u);

    IOKarvoUnit* member = nullptr;
    EXPECT_EQ(QFileOpenFile(nullptr, "shared.txt", 0, &member), QFILE_OPEN_FAILED);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    QFileCloseArchive(upper);
    ASSERT_EQ(QFileOpenFile(nullptr, "shared.txt", 0, &member), QFILE_OPENED_MEMBER);
    QFileCloseFile(member);
    QFileCloseArchive(lower);
}

// A view's member lives in its parent under the view's folder.
TEST(DeleteMember, ThroughAView)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "Sub\\inner.txt", TextBytes(20), 0));
    ASSERT_TRUE(WriteMember(created.archive, "inner.txt", TextBytes(30), 0));
    QFileArchive view = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(created.archive, "Sub", 0, &view));
    EXPECT_EQ(QFileDeleteFile(view, "inner.txt", 0), QFILE_DELETED_MEMBER);
    EXPECT_LT(FindHashEntry(created.archive, "Sub\\inner.txt", nullptr), 0);
    EXPECT_GE(FindHashEntry(created.archive, "inner.txt", nullptr), 0);
    ASSERT_TRUE(WriteMember(view, "made.txt", TextBytes(5), 0));
    EXPECT_GE(FindHashEntry(created.archive, "Sub\\made.txt", nullptr), 0);
    EXPECT_TRUE(QFileCloseArchive(view));
    ASSERT_TRUE(created.Close());
}

// Two names with the same home slot form a chain: deleting the first must
// leave a deleted slot, not an empty one, or the search for the second
// would stop there and lose it. A deletion at the end of a chain empties
// its slot.
TEST(DeleteMember, MemberBehindADeletedNameInItsChainStaysFindable)
{
    constexpr uint32_t entries = 8;
    std::string first = "chain0";
    std::string second;
    for (int i = 1; second.empty() && i < 1000; ++i) {
        const std::string name = NumberedName("chain", i);
        if (ArchiveBuilder::HomeSlot(name, entries) == ArchiveBuilder::HomeSlot(first, entries))
            second = name;
    }
    ASSERT_FALSE(second.empty());
    ArchiveBuilder builder;
    builder.hashEntries = entries;
    builder.Add(first, TextBytes(100, 1));
    builder.Add(second, TextBytes(200, 2));
    BuildLayout layout;
    const Bytes bytes = builder.Build(&layout);
    ASSERT_EQ(layout.memberSlots[1], (layout.memberSlots[0] + 1) % entries);

    TestUnit* unit = TestUnit::Create(bytes);
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "chain.krv", 0, QFILE_OPEN_READ_WRITE, &archive));
    ASSERT_EQ(QFileDeleteFile(archive, first.c_str(), 0), QFILE_DELETED_MEMBER);
    EXPECT_EQ(archive->hashTable[layout.memberSlots[0]].blockIndex, k_hashSlotDeleted);
    Bytes back;
    ASSERT_TRUE(ReadMember(archive, second, &back));
    EXPECT_EQ(back, TextBytes(200, 2));
    // The second is the chain's end unless a library member follows it.
    const uint32_t after = (layout.memberSlots[1] + 1) % entries;
    ASSERT_EQ(QFileDeleteFile(archive, second.c_str(), 0), QFILE_DELETED_MEMBER);
    EXPECT_EQ(archive->hashTable[layout.memberSlots[1]].blockIndex,
              archive->hashTable[after].blockIndex == k_hashSlotEmpty ? k_hashSlotEmpty : k_hashSlotDeleted);
    QFileCloseArchive(archive);
    IOUnit::Release(unit);
}
