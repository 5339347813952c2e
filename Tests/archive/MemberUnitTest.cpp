// Archive member units: entry queries, the read-only and write-only kinds,
// files on disk, splicing under the lock, and the archive reference a member
// holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/LockUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// Walks the list of open archives and compares handle values without dereferencing the argument,
// so it can also be asked about an archive that is already gone.
bool IsRegistered(QFileArchive handle)
{
    for (QFileArchive a = QFileGetNextArchive(nullptr); a; a = QFileGetNextArchive(a))
        if (a == handle)
            return true;
    return false;
}

// Each test gets an open archive with its tables loaded. The order of the Add calls fixes the
// block indexes the tests pass to the factories: "first" with 50 bytes is block 0,
// "Folder\\member.bin" with 3000 bytes is block 1.
class MemberUnitTest : public testing::Test {
protected:
    void SetUp() override
    {
        ArchiveBuilder b;
        BuilderMember m;
        m.name = "Folder\\member.bin";
        m.data = TextBytes(3000);
        m.flags = KRV_FILE_COMPRESSED | KRV_FILE_KEY_ADJUSTED;
        m.fileTime = 0x1122334455667788ull;
        m.md5[0] = 0xAB;
        m.checksums = BuilderMember::Checksums::Valid;
        b.Add("first", TextBytes(50));
        b.Add(m);
        ASSERT_TRUE(OpenArchiveBytes(b.Build(), 0, &m_archive));
        // Loading the tables of a well-formed archive must print nothing, so the capture encloses
        // just that call.
        testing::internal::CaptureStderr();
        LoadArchiveTables(m_archive);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    void TearDown() override
    {
        // The handle is null when a test has closed the archive itself, or when SetUp stopped at
        // its ASSERT; gtest runs TearDown in that case too.
        if (m_archive) {
            EXPECT_TRUE(QFileCloseArchive(m_archive));
        }
    }

    QFileArchive m_archive = nullptr;
};

}  // namespace

TEST_F(MemberUnitTest, ArchivedMemberAnswersItsEntry)
{
    // This is a copy of the block entry, so the values compared below stay as they were when
    // MarkDeleted later changes the live table.
    const BlockEntry entry = m_archive->blockTable[1];
    // The child holds just 10 bytes while the entry says 3000, so the size checked below can only
    // have come from the block entry and not from the child.
    IOKarvoUnit* member =
        IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, "Folder\\member.bin", 1, TestUnit::Create(TextBytes(10)));
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->GetIdentifier(), k_ioUnitKarvo);
    EXPECT_EQ(member->GetArchive(), m_archive);
    EXPECT_STREQ(member->GetFileName(), "Folder\\member.bin");
    EXPECT_STREQ(member->GetFilePath(), "Folder\\member.bin");
    uint64_t value = 0;
    EXPECT_TRUE(member->GetFileCompressedSize(&value));
    EXPECT_EQ(value, entry.storedSize);
    EXPECT_EQ(QFileGetFileCompressedSize(member), entry.storedSize);
    // An archived member names the archive's unit as its owner, not its own child; a disk file
    // names the file itself.
    EXPECT_EQ(member->GetOwnerIOUnit(), m_archive->ioUnit);
    EXPECT_EQ(member->GetFileOffset(), entry.offset);
    EXPECT_EQ(QFileGetFileOffset(member), entry.offset);
    EXPECT_EQ(member->GetFileTime(), 0x1122334455667788ull);
    EXPECT_EQ(member->GetCRC(), entry.crc32);
    EXPECT_NE(entry.crc32, 0u);
    EXPECT_EQ(member->GetMD5()[0], 0xAB);
    EXPECT_EQ(member->GetReservedByte(), 0);
    EXPECT_EQ(member->GetFlags(), entry.flags);
    EXPECT_TRUE(member->IsEncrypted());
    EXPECT_TRUE(member->GetSize(&value));
    EXPECT_EQ(value, 3000u);
    // Even setting the size it already has is refused.
    EXPECT_FALSE(member->SetSize(3000));
    // Read-only: writes are refused; reads go to the child.
    EXPECT_FALSE(QFileWriteFile(member, "x", 1));
    char bytes[4];
    EXPECT_TRUE(member->Read(bytes, 0, 4, nullptr));

    // The mark goes into the archive's own block table, not into a private copy held by the
    // member.
    EXPECT_TRUE(member->MarkDeleted());
    EXPECT_TRUE(m_archive->blockTable[1].flags & KRV_FILE_DELETE_MARKER);
    // One reference belongs to the open handle in the fixture and one to the member; closing the
    // member brings the count back to 1.
    EXPECT_EQ(m_archive->references.load(), 2);  // the member's reference
    EXPECT_TRUE(QFileCloseFile(member));
    EXPECT_EQ(m_archive->references.load(), 1);
}

TEST_F(MemberUnitTest, WriteOnlyMemberAdvancesOnlyOnSuccess)
{
    TestUnit* child = TestUnit::Create(std::vector<uint8_t>());
    // The member takes over the reference from Create, so without a second one the child would be
    // destroyed by QFileCloseFile, before its log could be read for closes.
    IOUnit::Acquire(child);  // keep it for inspection
    IOKarvoUnit* member = IOWriteOnlyKRVFileUnit::Create(nullptr, m_archive, "first", 0, child);
    ASSERT_NE(member, nullptr);
    std::vector<uint8_t> block = TextBytes(100);
    // Each write goes to the member's current position, which then moves by the length: 0 to 100,
    // then 100 to 200.
    EXPECT_TRUE(QFileWriteFile(member, block.data(), 100));
    EXPECT_TRUE(QFileWriteFile(member, block.data(), 100));
    EXPECT_EQ(member->GetPosition(), 200u);
    // The failed write was tried at 200 and leaves the position there, so the next one starts at
    // 200 again. In the log a failed call ends in an exclamation mark.
    child->FailNext(TestUnit::Op::Write);
    EXPECT_FALSE(QFileWriteFile(member, block.data(), 100));
    EXPECT_EQ(member->GetPosition(), 200u);
    EXPECT_TRUE(QFileWriteFile(member, block.data(), 50));
    EXPECT_EQ(child->Log(),
              (std::vector<std::string>{"write 0 100", "write 100 100", "write 200 100 !", "write 200 50"}));
    // A nonzero start value shows that the refused read really sets the count to 0 instead of
    // leaving it untouched.
    uint32_t done = 7;
    char buffer[4];
    EXPECT_FALSE(member->Read(buffer, 0, 4, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(QFileCloseFile(member));
    EXPECT_EQ(child->CountOf(TestUnit::Op::Close), 0u);  // still referenced here
    IOUnit::Release(child);
}

TEST_F(MemberUnitTest, DiskFileAnswersFixedValues)
{
    TestUnit* file = TestUnit::Create(TextBytes(1234));
    IOKarvoUnit* member = IODiskFileUnit::Create(nullptr, m_archive, "name.txt", "/some/where/name.txt", file);
    ASSERT_NE(member, nullptr);
    EXPECT_STREQ(member->GetFileName(), "name.txt");
    EXPECT_STREQ(member->GetFilePath(), "/some/where/name.txt");
    // A file on disk has no separate stored size, so the answer is the plain file size.
    EXPECT_EQ(QFileGetFileCompressedSize(member), 1234u);
    EXPECT_EQ(member->GetOwnerIOUnit(), file);
    EXPECT_EQ(member->GetFileOffset(), 0u);
    EXPECT_EQ(member->GetFileTime(), 0u);
    EXPECT_EQ(member->GetCRC(), 0u);
    static const uint8_t zeros[16] = {};
    EXPECT_EQ(std::memcmp(member->GetMD5(), zeros, 16), 0);
    EXPECT_EQ(member->GetFlags(), 0u);
    // There is no block entry to mark, so the call fails, although the unit was given an archive.
    EXPECT_FALSE(member->MarkDeleted());
    EXPECT_FALSE(member->IsEncrypted());
    // Reads, writes and sizes are the file's.
    EXPECT_TRUE(QFileWriteFile(member, "abc", 3));
    // Three bytes written at the start of a 1234-byte file overwrite what is there, so the size
    // does not change.
    uint64_t size = 0;
    EXPECT_TRUE(member->GetSize(&size));
    EXPECT_EQ(size, 1234u);
    // QFileGetFileCompressedSize returns the size itself and has no separate result for failure,
    // so a failed size query comes back as 0xFFFFFFFF.
    file->FailNext(TestUnit::Op::GetSize);
    EXPECT_EQ(QFileGetFileCompressedSize(member), 0xFFFFFFFFu);
    EXPECT_TRUE(QFileCloseFile(member));

    // An override file belongs to no archive.
    member = IODiskFileUnit::Create(nullptr, nullptr, "x", "/x", TestUnit::Create(TextBytes(1)));
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->GetArchive(), nullptr);
    EXPECT_TRUE(QFileCloseFile(member));
}

TEST_F(MemberUnitTest, FactoriesRefuseWhatDoesNotFit)
{
    EXPECT_EQ(IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, "n", 0, nullptr), nullptr);
    EXPECT_EQ(IOWriteOnlyKRVFileUnit::Create(nullptr, m_archive, "n", 0, nullptr), nullptr);
    EXPECT_EQ(IODiskFileUnit::Create(nullptr, m_archive, "n", "/n", nullptr), nullptr);
    // A name of QFILE_MAX_PATH characters leaves no room for its terminator. The longest accepted
    // name is one character shorter, which is tried at the end of this test.
    std::string tooLong(QFILE_MAX_PATH, 'x');
    std::vector<std::string> journal;
    TestUnit* child = TestUnit::Create(TextBytes(1));
    child->SetJournal(&journal, "child");
    EXPECT_EQ(IODiskFileUnit::Create(nullptr, m_archive, "n", tooLong.c_str(), child), nullptr);
    // The factory takes over the child even when it refuses: the child is closed and destroyed
    // before the call returns, so a caller must not release it afterwards.
    EXPECT_EQ(journal, (std::vector<std::string>{"close child", "destroy child"}));
    EXPECT_EQ(IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, tooLong.c_str(), 0, TestUnit::Create(TextBytes(1))),
              nullptr);
    // The refused members left no reference on the archive behind.
    EXPECT_EQ(m_archive->references.load(), 1);
    tooLong.pop_back();
    IOKarvoUnit* member =
        IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, tooLong.c_str(), 0, TestUnit::Create(TextBytes(1)));
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(std::string(member->GetFileName()), tooLong);
    EXPECT_TRUE(QFileCloseFile(member));
}

TEST_F(MemberUnitTest, MembersFromOneContainer)
{
    // The container is sized for both units before either is built, so the list must name the same
    // kinds of unit that are then created in it.
    IOUnitContainer container =
        IOUnitContainer::Create({IOLockUnit::GetOwnedUnitSize(), IOReadOnlyKRVFileUnit::GetUnitSize()});
    IOUnit* base = TestUnit::Create(TextBytes(64));
    IOUnit* lock = IOLockUnit::CreateOwned(&container, base);
    ASSERT_NE(lock, nullptr);
    IOKarvoUnit* member = IOReadOnlyKRVFileUnit::Create(&container, m_archive, "first", 0, lock);
    ASSERT_NE(member, nullptr);
    // The first unit built in the container reports that it owns the memory and the second does
    // not, so the shared block has a single owner.
    EXPECT_TRUE(lock->OwnsMemory());
    EXPECT_FALSE(member->OwnsMemory());
    uint64_t size = 0;
    EXPECT_TRUE(member->GetSize(&size));
    EXPECT_EQ(size, 50u);
    EXPECT_TRUE(QFileCloseFile(member));
}

TEST_F(MemberUnitTest, SplicingBelowTheLock)
{
    // The chain is member, lock, base; GetUnitBelowLock steps over the lock and returns base.
    TestUnit* base = TestUnit::Create(TextBytes(64));
    IOUnit* lock = IOLockUnit::CreateOwned(nullptr, base);
    IOKarvoUnit* member = IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, "first", 0, lock);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(IOKarvoUnit::GetUnitBelowLock(member), base);
    EXPECT_EQ(IOKarvoUnit::GetUnitBelowLock(lock), nullptr);  // not a member
    EXPECT_EQ(IOKarvoUnit::GetUnitBelowLock(nullptr), nullptr);

    // A unit whose child is not the lock's child is refused.
    TestUnit* stranger = TestUnit::Create(TextBytes(1));
    // A refusal leaves the chain as it was and the reference with the caller, which is why the
    // test releases the stranger itself.
    EXPECT_FALSE(IOKarvoUnit::InsertBelowLock(member, stranger));
    EXPECT_EQ(lock->GetChild(), base);
    IOUnit::Release(stranger);

    // One over the lock's child is spliced in; it takes over the lock's
    // reference on that child.
    TestUnit* spliced = TestUnit::Create(nullptr, base);
    // The chain becomes member, lock, spliced, base. After a success the lock holds the reference
    // on the new unit, so the test does not release it; closing the member takes down the whole
    // chain.
    EXPECT_TRUE(IOKarvoUnit::InsertBelowLock(member, spliced));
    EXPECT_EQ(lock->GetChild(), spliced);
    EXPECT_EQ(IOKarvoUnit::GetUnitBelowLock(member), spliced);
    char bytes[8];
    EXPECT_TRUE(member->Read(bytes, 0, 8, nullptr));
    // The read passed through the new unit exactly once on its way down.
    EXPECT_EQ(spliced->CountOf(TestUnit::Op::Read), 1u);
    EXPECT_TRUE(QFileCloseFile(member));

    // A member whose child is no lock refuses.
    TestUnit* notLock = TestUnit::Create(TextBytes(4));
    member = IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, "first", 0, notLock);
    // Both this unit and notLock have a null child, so the refusal below cannot come from
    // differing children; it comes from the missing lock.
    TestUnit* over = TestUnit::Create(nullptr, nullptr);
    EXPECT_EQ(IOKarvoUnit::GetUnitBelowLock(member), nullptr);
    EXPECT_FALSE(IOKarvoUnit::InsertBelowLock(member, over));
    // Nor does a unit that only looks like a lock by its place.
    notLock->SetIdentifier(k_ioUnitLock);
    EXPECT_EQ(IOKarvoUnit::GetUnitBelowLock(member), nullptr);  // its child is null
    // The refused unit still belongs to the test.
    IOUnit::Release(over);
    EXPECT_TRUE(QFileCloseFile(member));
}

TEST_F(MemberUnitTest, LastMemberKeepsAndThenGivesBackTheArchive)
{
    IOKarvoUnit* member =
        IOReadOnlyKRVFileUnit::Create(nullptr, m_archive, "first", 0, TestUnit::Create(TextBytes(50)));
    ASSERT_NE(member, nullptr);
    // The handle value is kept for the registry checks, as the fixture's own copy is cleared
    // below.
    QFileArchive archive = m_archive;
    // This gives up the handle's reference, but the member still holds one, so the archive stays
    // registered.
    EXPECT_TRUE(QFileCloseArchive(m_archive));
    // Cleared so that TearDown does not close the archive a second time.
    m_archive = nullptr;
    EXPECT_TRUE(IsRegistered(archive));
    // Entry queries still work while the member holds the archive.
    EXPECT_EQ(member->GetFlags() & KRV_FILE_EXISTS, KRV_FILE_EXISTS);
    EXPECT_TRUE(QFileCloseFile(member));
    // Closing the member dropped the last reference, and with it the archive left the registry.
    EXPECT_FALSE(IsRegistered(archive));
}
