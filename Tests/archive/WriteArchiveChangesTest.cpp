// Writing an archive back: the hash-table size, compaction and renumbering
// (a slot whose entry was dropped included), the name list and attributes,
// compressed tables kept, the old archive valid while modifying, a file that
// takes no writes, and archives whose tables failed to load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Packages/Karvo/CopyFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/WriteArchiveChanges.h"
#include "System/Checksum/CRC32.h"
#include "System/Error/Error.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// A builder archive opened for writing on a unit the test can read back.
struct OpenedArchive {
    TestUnit* unit = nullptr;
    QFileArchive archive = nullptr;

    explicit OpenedArchive(const Bytes& bytes)
    {
        unit = TestUnit::Create(bytes);
        EXPECT_TRUE(QFileOpenArchiveFromIOUnit(unit, "opened.krv", 0, QFILE_OPEN_READ_WRITE, &archive));
    }
    ~OpenedArchive()
    {
        if (archive)
            QFileCloseArchive(archive);
        IOUnit::Release(unit);
    }
    bool Close()
    {
        bool ok = QFileCloseArchive(archive);
        archive = nullptr;
        return ok;
    }
};

std::string ListFileText(QFileArchive archive)
{
    Bytes list;
    EXPECT_TRUE(ReadMember(archive, k_listFileName, &list));
    return std::string(list.begin(), list.end());
}

}  // namespace

TEST(WriteArchiveChanges, HashTableSize)
{
    struct Case {
        uint32_t entries;
        uint32_t slots;
    } cases[] = {{0, 4},
                 {1, 4},
                 {3, 4},
                 {4, 8},
                 {100, 256},
                 {0x7FFF, 0x10000},
                 {0x8000, 0x10000},
                 {0xFFFF, 0x10000},
                 {0x10000, 0x20000},
                 {0x18000, 0x20000},
                 {0x18001, 0x40000}};
    for (const Case& c : cases)
        EXPECT_EQ(GetRewriteHashTableSize(c.entries), c.slots) << c.entries;
}

// Deleted members leave the block table; the slots of the members that moved
// down point at their new entries.
TEST(WriteArchiveChanges, CompactionRenumbersSlots)
{
    MemoryArchive created;
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(WriteMember(created.archive, NumberedName("m", i), TextBytes(3000, i), KRV_FILE_COMPRESSED));
    ASSERT_EQ(QFileDeleteFile(created.archive, "m1", 0), QFILE_DELETED_MEMBER);
    ASSERT_EQ(QFileDeleteFile(created.archive, "m3", 0), QFILE_DELETED_MEMBER);
    ASSERT_TRUE(created.Close());

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    EXPECT_EQ(reopened->header.blockTableEntries, 4u + 2);
    for (int i : {0, 2, 4, 5}) {
        Bytes back;
        ASSERT_TRUE(ReadMember(reopened, NumberedName("m", i), &back));
        EXPECT_EQ(back, TextBytes(3000, i));
    }
    Bytes back;
    EXPECT_FALSE(ReadMember(reopened, "m1", &back));
    EXPECT_EQ(ListFileText(reopened), "m0\r\nm2\r\nm4\r\nm5\r\n");
    QFileCloseArchive(reopened);
}

// A loaded archive can hold a slot whose entry has lost KRV_FILE_EXISTS.
// After the rewrite that name must not lead to the member that moved into
// the dropped entry's place.
TEST(WriteArchiveChanges, SlotOfDroppedEntryIsFreed)
{
    ArchiveBuilder builder;
    builder.hashEntries = 64;
    builder.Add("a", TextBytes(100, 1));
    builder.Add("ghost", TextBytes(100, 2));
    builder.Add("b", TextBytes(100, 3));
    OpenedArchive opened(builder.Build());
    int32_t slot = FindHashEntry(opened.archive, "ghost", nullptr);
    ASSERT_GE(slot, 0);
    opened.archive->blockTable[opened.archive->hashTable[slot].blockIndex].flags &= ~KRV_FILE_EXISTS;
    ASSERT_TRUE(WriteMember(opened.archive, "c", TextBytes(100, 4), 0));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(opened.Close());
    testing::internal::GetCapturedStderr();

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(opened.unit->Bytes(), 0, &reopened));
    Bytes back;
    EXPECT_FALSE(ReadMember(reopened, "ghost", &back));
    for (auto [name, seed] : {std::pair<const char*, uint32_t>{"a", 1}, {"b", 3}, {"c", 4}}) {
        ASSERT_TRUE(ReadMember(reopened, name, &back)) << name;
        EXPECT_EQ(back, TextBytes(100, seed)) << name;
    }
    EXPECT_EQ(ListFileText(reopened), "a\r\nb\r\nc\r\n");
    QFileCloseArchive(reopened);
}

// The name list and attributes of a modified archive: the reserved names
// never appear, N counts every entry, CRC-32s follow the block order.
TEST(WriteArchiveChanges, NameListAndAttributes)
{
    ArchiveBuilder builder;
    builder.Add("Zeta\\file", TextBytes(500, 1));
    builder.Add("alpha", TextBytes(600, 2));
    builder.Add("(signature)", TextBytes(64, 3));
    OpenedArchive opened(builder.Build());
    ASSERT_TRUE(WriteMember(opened.archive, "Beta", TextBytes(700, 4), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(opened.Close());

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(opened.unit->Bytes(), 0, &reopened));
    EXPECT_EQ(ListFileText(reopened), "alpha\r\nBeta\r\nZeta\\file\r\n");
    EXPECT_LT(FindHashEntry(reopened, "(signature)", nullptr), 0);
    Bytes attributes;
    ASSERT_TRUE(ReadMember(reopened, k_attributesName, &attributes));
    const uint32_t n = reopened->header.blockTableEntries;
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(attributes.size(), 8u + 28 * n);
    for (uint32_t i = 0; i < n; ++i)
        EXPECT_EQ(LoadU32LE(attributes.data() + 8 + 4 * i), reopened->blockTable[i].crc32) << i;
    EXPECT_EQ(LoadU32LE(attributes.data() + 8 + 4 * (n - 1)), 0u);
    Bytes beta = TextBytes(700, 4);
    BlockEntry entry;
    ASSERT_TRUE(GetEntry(reopened, "Beta", &entry));
    EXPECT_EQ(entry.crc32, CRC32::Compute(beta.data(), uint32_t(beta.size()), 0));
    QFileCloseArchive(reopened);
}

// Tables stay compressed when they were; a created archive gets plain tables
// unless its settings ask otherwise.
TEST(WriteArchiveChanges, TablesCompressedAsBefore)
{
    ArchiveBuilder builder;
    builder.compressTables = true;
    builder.hashEntries = 256;
    builder.Add("x", TextBytes(100));
    OpenedArchive opened(builder.Build());
    ASSERT_TRUE(WriteMember(opened.archive, "y", TextBytes(100), 0));
    ASSERT_TRUE(opened.Close());
    Bytes bytes = opened.unit->Bytes();
    ArchiveHeader header = ParseArchiveHeader(bytes.data());
    EXPECT_LT(header.blockTableOffset - header.hashTableOffset, 16u * header.hashTableEntries);

    MemoryArchive plain;
    ASSERT_TRUE(WriteMember(plain.archive, "x", TextBytes(100), 0));
    ASSERT_TRUE(plain.Close());
    bytes = plain.Data();
    header = ParseArchiveHeader(bytes.data());
    EXPECT_EQ(header.blockTableOffset - header.hashTableOffset, 16u * header.hashTableEntries);

    MemoryArchive compressed(4096, 0, true);
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(WriteMember(compressed.archive, NumberedName("name", i), TextBytes(10, i), 0));
    ASSERT_TRUE(compressed.Close());
    bytes = compressed.Data();
    header = ParseArchiveHeader(bytes.data());
    EXPECT_LT(header.blockTableOffset - header.hashTableOffset, 16u * header.hashTableEntries);
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &reopened));
    Bytes back;
    ASSERT_TRUE(ReadMember(reopened, "name39", &back));
    EXPECT_EQ(back, TextBytes(10, 39));
    QFileCloseArchive(reopened);
}

// While modified, the file on disk is still the archive as it was: its
// header and tables stay in place and new data goes behind them. The
// rewrite's header names the new tables behind everything, and what stood
// after the old tables (a signature block) is no longer at the archive end.
TEST(WriteArchiveChanges, OldArchiveStaysValidWhileModifying)
{
    ArchiveBuilder builder;
    builder.Add("x", TextBytes(100));
    builder.Add("y", TextBytes(300, 2));
    builder.trailer = {'N', 'G', 'I', 'S', 1, 2, 3, 4, 5, 6, 7, 8};
    Bytes original = builder.Build();
    OpenedArchive opened(original);
    ASSERT_EQ(QFileDeleteFile(opened.archive, "x", 0), QFILE_DELETED_MEMBER);
    ASSERT_TRUE(WriteMember(opened.archive, "z", TextBytes(5000, 3), KRV_FILE_COMPRESSED));
    const Bytes during = opened.unit->Bytes();
    ASSERT_GT(during.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), during.begin()));
    QFileArchive old = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(during, 0, &old));
    Bytes back;
    EXPECT_TRUE(ReadMember(old, "x", &back));
    EXPECT_EQ(back, TextBytes(100));
    EXPECT_FALSE(ReadMember(old, "z", &back));
    QFileCloseArchive(old);

    ASSERT_TRUE(opened.Close());
    Bytes bytes = opened.unit->Bytes();
    ArchiveHeader header = ParseArchiveHeader(bytes.data());
    EXPECT_EQ(header.magic, k_archiveMagic);
    EXPECT_EQ(header.archiveSize, bytes.size());
    EXPECT_EQ(header.blockTableOffset + 16u * header.blockTableEntries, bytes.size());
    EXPECT_GE(header.hashTableOffset, original.size());
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &reopened));
    EXPECT_FALSE(ReadMember(reopened, "x", &back));
    EXPECT_TRUE(ReadMember(reopened, "z", &back));
    EXPECT_EQ(back, TextBytes(5000, 3));
    QFileCloseArchive(reopened);
}

// When nothing can be written, nothing changes: the member fails, the
// write-back fails, and the file is the archive it was.
TEST(WriteArchiveChanges, UnwritableFileKeepsTheArchive)
{
    ArchiveBuilder builder;
    builder.Add("x", TextBytes(100));
    OpenedArchive opened(builder.Build());
    opened.unit->FailAlways(TestUnit::Op::Write);
    IOKarvoUnit* member = nullptr;
    testing::internal::CaptureStderr();
    if (QFileCreateFile(opened.archive, "y", 10, 0, &member)) {
        EXPECT_FALSE(QFileWriteFile(member, "0123456789", 10));
        EXPECT_FALSE(QFileCloseFile(member));
    }
    EXPECT_EQ(QFileDeleteFile(opened.archive, "x", 0), QFILE_DELETED_MEMBER);
    EXPECT_FALSE(opened.Close());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened.unit->Bytes(), builder.Build());
}

// A file that cannot be prepared for appending (its compressed block table
// would grow into what is appended, and nothing can be written) refuses the
// change with a code and leaves the file as it was.
TEST(WriteArchiveChanges, FileThatCannotBePreparedRefusesTheChange)
{
    ArchiveBuilder builder;
    builder.compressTables = true;
    builder.Add("x", TextBytes(3000));
    OpenedArchive opened(builder.Build());
    opened.unit->FailAlways(TestUnit::Op::Write);
    IOKarvoUnit* member = nullptr;
    QFileSetLastError(0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(QFileCreateFile(opened.archive, "y", 10, 0, &member));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_OPERATION_FAILED);
    EXPECT_EQ(opened.unit->Bytes(), builder.Build());
}

// Failed writes of a new archive are reported and fail the close; no header
// is written, so nothing passes for an archive.
TEST(WriteArchiveChanges, FailedWriteBackFailsTheClose)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "x", TextBytes(100), 0));
    created.unit->FailAlways(TestUnit::Op::Write);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(created.Close());
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("*** WriteArchiveChanges: "), std::string::npos);
    EXPECT_NE(LoadU32LE(created.Data().data()), k_archiveMagic);
}

namespace {

// A memory unit whose writes at one position fail.
class FailAtUnit final : public TestUnit {
public:
    FailAtUnit(bool ownsMemory, IOUnit* child) : TestUnit(ownsMemory, child) {}
    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        return position != failAt && TestUnit::Write(buffer, position, count);
    }
    uint64_t failAt = UINT64_MAX;
};

}  // namespace

// A table that does not reach the file keeps the header from being written:
// otherwise the archive would pass for a valid one whose tables are damaged.
TEST(WriteArchiveChanges, FailedTableWriteWritesNoHeader)
{
    auto build = [](TestUnit* unit) {
        QFileArchive archive = nullptr;
        EXPECT_TRUE(QFileCreateArchive(unit, "memory.krv", 0, 0, &archive, nullptr));
        EXPECT_TRUE(WriteMember(archive, "x", TextBytes(100), 0));
        return QFileCloseArchive(archive);
    };
    TestUnit* reference = TestUnit::Create();
    ASSERT_TRUE(build(reference));
    const ArchiveHeader written = ParseArchiveHeader(reference->Bytes().data());
    IOUnit::Release(reference);

    struct Case {
        const char* table;
        uint64_t position;
    } cases[] = {
        {"hash", written.hashTableOffset},
        {"block", written.blockTableOffset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        auto* unit = IOUnitContainer::New<FailAtUnit>(nullptr, nullptr);
        unit->failAt = c.position;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(build(unit));
        testing::internal::GetCapturedStderr();
        Bytes bytes = unit->Bytes();
        bytes.resize(std::max<size_t>(bytes.size(), k_headerSize));
        EXPECT_NE(ParseArchiveHeader(bytes.data()).magic, k_archiveMagic);
        IOUnit::Release(unit);
    }
}

// Deleting the last member gives its space back at once.
TEST(WriteArchiveChanges, SpaceOfDeletedLastMemberIsReused)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "a", TextBytes(1000), 0));
    ASSERT_TRUE(WriteMember(created.archive, "b", TextBytes(5000), KRV_FILE_COMPRESSED));
    BlockEntry b;
    ASSERT_TRUE(GetEntry(created.archive, "b", &b));
    ASSERT_EQ(QFileDeleteFile(created.archive, "b", 0), QFILE_DELETED_MEMBER);
    ASSERT_TRUE(WriteMember(created.archive, "c", TextBytes(10), 0));
    BlockEntry c;
    ASSERT_TRUE(GetEntry(created.archive, "c", &c));
    EXPECT_EQ(c.offset, b.offset);
    ASSERT_TRUE(created.Close());
}

namespace {

// A file-like unit that keeps only the 64 KiB pages written to, so that an
// archive can reach past 4 GiB without that much memory. Unwritten bytes
// below the size read as zero.
class SparseUnit final : public IOUnitWithIdentifier<IOUnitIdentifier("spar")> {
public:
    static constexpr uint64_t k_page = 0x10000;

    SparseUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        uint32_t available = position >= m_size ? 0 : uint32_t(std::min<uint64_t>(count, m_size - position));
        if (done)
            *done = available;
        else if (available != count)
            return false;
        auto* out = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < available;) {
            const uint64_t at = position + i;
            const uint32_t n = uint32_t(std::min<uint64_t>(available - i, k_page - at % k_page));
            auto page = m_pages.find(at / k_page);
            if (page == m_pages.end())
                std::memset(out + i, 0, n);
            else
                std::memcpy(out + i, page->second.data() + at % k_page, n);
            i += n;
        }
        return true;
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        const auto* in = static_cast<const uint8_t*>(buffer);
        for (uint32_t i = 0; i < count;) {
            const uint64_t at = position + i;
            const uint32_t n = uint32_t(std::min<uint64_t>(count - i, k_page - at % k_page));
            std::vector<uint8_t>& page = m_pages[at / k_page];
            page.resize(k_page);
            std::memcpy(page.data() + at % k_page, in + i, n);
            i += n;
        }
        m_size = std::max(m_size, position + count);
        return true;
    }

    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        *size = m_size;
        return true;
    }
    bool SetSize(uint64_t size) override
    {
        m_size = size;
        return true;
    }

private:
    std::map<uint64_t, std::vector<uint8_t>> m_pages;
    uint64_t m_size = 0;
};

}  // namespace

// Members beyond 4 GiB: the tables behind them get the high words of their
// offsets in the header, every entry's high offset bits go into the
// extended table, and the archive reads back with every member in place.
TEST(WriteArchiveChanges, OffsetsBeyondFourGiBUseTheExtendedTable)
{
    auto* unit = IOUnitContainer::New<SparseUnit>(nullptr, nullptr);
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileCreateArchive(unit, "sparse.krv", 0, 0, &archive, nullptr));
    const Bytes low = TextBytes(100);
    const Bytes plain = Pattern(3000, 3);
    const Bytes packed = TextBytes(40000);
    ASSERT_TRUE(WriteMember(archive, "low", low, 0));
    // Data so far ends just below 4 GiB: the next member starts there and
    // runs across the boundary, the one after it lies wholly above.
    const uint64_t boundary = 0x100000000ull;
    archive->dataEnd = boundary - 1000;
    ASSERT_TRUE(WriteMember(archive, "across", plain, 0));
    ASSERT_TRUE(WriteMember(archive, "above", packed, KRV_FILE_COMPRESSED));
    BlockEntry above;
    ASSERT_TRUE(GetEntry(archive, "above", &above));
    EXPECT_EQ(above.offset, boundary - 1000 + plain.size());
    ASSERT_TRUE(QFileCloseArchive(archive));

    Bytes headerBytes(k_headerSize);
    ASSERT_TRUE(unit->Read(headerBytes.data(), 0, k_headerSize, nullptr));
    ArchiveHeader header = ParseArchiveHeader(headerBytes.data());
    EXPECT_EQ(header.magic, k_archiveMagic);
    EXPECT_EQ(header.hashTableOffsetHigh, 1u);
    EXPECT_EQ(header.blockTableOffsetHigh, 1u);
    ASSERT_NE(header.extendedTableOffset, 0u);
    // Blocks: low, across, above, the name list, the attributes.
    ASSERT_EQ(header.blockTableEntries, 5u);
    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(header.extendedTableOffset + 2ull * header.blockTableEntries, size);
    Bytes high(2ull * header.blockTableEntries);
    ASSERT_TRUE(unit->Read(high.data(), header.extendedTableOffset, uint32_t(high.size()), nullptr));
    const Bytes expectedHigh = {0, 0, 0, 0, 1, 0, 1, 0, 1, 0};
    EXPECT_EQ(high, expectedHigh);

    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "sparse.krv", 0, 0, &archive));
    struct Case {
        const char* name;
        const Bytes* data;
        uint64_t offset;
    } cases[] = {
        {"low", &low, k_headerSize},
        {"across", &plain, boundary - 1000},
        {"above", &packed, above.offset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockEntry entry;
        ASSERT_TRUE(GetEntry(archive, c.name, &entry));
        EXPECT_EQ(entry.offset, c.offset);
        Bytes back;
        ASSERT_TRUE(ReadMember(archive, c.name, &back));
        EXPECT_EQ(back, *c.data);
    }
    const std::string list = ListFileText(archive);
    for (const Case& c : cases)
        EXPECT_NE(list.find(std::string(c.name) + "\r\n"), std::string::npos) << c.name;
    EXPECT_TRUE(QFileCloseArchive(archive));
    IOUnit::Release(unit);
}

// A damaged entry of the file that claims its bytes run gigabytes past the
// end of the file (unreadable, so nothing of it is in the file) does not
// decide where a change writes: new members and tables go right behind the
// file, not behind what the entry claims, and the archive stays small.
TEST(WriteArchiveChanges, EntryClaimingBytesPastTheFileDoesNotMoveTheDataEnd)
{
    ArchiveBuilder builder;
    const Bytes kept = TextBytes(300);
    builder.Add("kept", kept);
    BuilderMember hollow;
    hollow.name = "hollow";
    hollow.data = TextBytes(100);
    hollow.overrideStoredSize = true;
    hollow.storedSize = 0xC0000000u;
    hollow.overrideSize = true;
    hollow.size = 0xC0000000u;
    builder.Add(hollow);
    const Bytes bytes = builder.Build();

    auto* unit = IOUnitContainer::New<SparseUnit>(nullptr, nullptr);
    ASSERT_TRUE(unit->Write(bytes.data(), 0, uint32_t(bytes.size())));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "hollow.krv", 0, QFILE_OPEN_READ_WRITE, &archive));
    const Bytes added = TextBytes(2000);
    ASSERT_TRUE(WriteMember(archive, "added", added, KRV_FILE_COMPRESSED));
    BlockEntry entry;
    ASSERT_TRUE(GetEntry(archive, "added", &entry));
    EXPECT_GE(entry.offset, bytes.size());
    EXPECT_LT(entry.offset, bytes.size() + 4096);
    ASSERT_TRUE(QFileCloseArchive(archive));

    uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    EXPECT_LT(size, 1u << 20);
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "hollow.krv", 0, 0, &archive));
    for (const auto& [name, data] : {std::pair<const char*, const Bytes*>{"kept", &kept}, {"added", &added}}) {
        SCOPED_TRACE(name);
        Bytes back;
        ASSERT_TRUE(ReadMember(archive, name, &back));
        EXPECT_EQ(back, *data);
    }
    EXPECT_TRUE(QFileCloseArchive(archive));
    IOUnit::Release(unit);
}

// An archive whose hash, block or extended table cannot be read stays
// readable as far as it loaded (nothing is found), but no change is taken:
// written back, its empty tables would replace the ones in the file and every
// member would be gone.
TEST(WriteArchiveChanges, TablesThatFailedToLoadRefuseEveryChange)
{
    struct Case {
        const char* what;
        void (*setup)(ArchiveBuilder&);
        void (*damage)(Bytes&, const BuildLayout&);
    } cases[] = {
        {"no hash entries", [](ArchiveBuilder& b) { b.hashEntries = 0; }, nullptr},
        {"a damaged compressed hash table", [](ArchiveBuilder& b) { b.compressTables = true; },
         [](Bytes& bytes, const BuildLayout& l) { bytes[l.hashTablePosition + 3] ^= 0xFF; }},
        {"a damaged compressed block table", [](ArchiveBuilder& b) { b.compressTables = true; },
         [](Bytes& bytes, const BuildLayout& l) { bytes[l.blockTablePosition + 3] ^= 0xFF; }},
        {"an extended table past the file", [](ArchiveBuilder& b) { b.writeExtendedTable = true; },
         [](Bytes& bytes, const BuildLayout&) { bytes.pop_back(); }},
    };
    ArchiveBuilder sourceBuilder;
    sourceBuilder.Add("s", TextBytes(300));
    QFileArchive source = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(sourceBuilder.Build(), 0, &source, 0, "source.krv"));

    for (const auto& c : cases) {
        ArchiveBuilder b;
        if (c.setup)
            c.setup(b);
        b.Add("a.txt", TextBytes(100));
        b.Add("b.txt", TextBytes(5000), KRV_FILE_COMPRESSED);
        BuildLayout layout;
        Bytes original = b.Build(&layout);
        if (c.damage)
            c.damage(original, layout);
        OpenedArchive opened(original);
        ASSERT_NE(opened.archive, nullptr) << c.what;
        testing::internal::CaptureStderr();

        Bytes data;
        EXPECT_FALSE(ReadMember(opened.archive, "a.txt", &data)) << c.what;
        EXPECT_EQ(opened.archive->tablesLoadFailed, 1) << c.what;

        IOKarvoUnit* member = nullptr;
        Error::SetErrorChain(nullptr);
        QFileSetLastError(0);
        EXPECT_FALSE(QFileCreateFile(opened.archive, "new.txt", 10, 0, &member)) << c.what;
        EXPECT_EQ(member, nullptr) << c.what;
        EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_INVALID) << c.what;
        ASSERT_NE(Error::GetErrorChain(), nullptr) << c.what;
        EXPECT_EQ(Error::GetErrorChain()->code, int32_t(QFILE_ERROR_FILE_INVALID)) << c.what;
        EXPECT_NE(std::string(Error::GetErrorChain()->message).find("opened.krv"), std::string::npos) << c.what;
        Error::SetErrorChain(nullptr);

        EXPECT_FALSE(QFileCreateDeleteMarker(opened.archive, "a.txt")) << c.what;
        EXPECT_EQ(QFileDeleteFile(opened.archive, "a.txt", 0), QFILE_DELETE_FAILED) << c.what;
        IOKarvoUnit* from = nullptr;
        ASSERT_EQ(QFileOpenFile(source, "s", 0, &from), QFILE_OPENED_MEMBER) << c.what;
        EXPECT_FALSE(QFileCopyFile(from, opened.archive, "s", 0)) << c.what;
        QFileCloseFile(from);
        EXPECT_EQ(opened.archive->flushHook, nullptr) << c.what;

        // The write-back itself refuses too, whoever calls it.
        EXPECT_FALSE(WriteArchiveChanges(opened.archive)) << c.what;
        EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_INVALID) << c.what;
        EXPECT_EQ(opened.unit->Bytes(), original) << c.what;

        EXPECT_TRUE(opened.Close()) << c.what;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened.unit->Bytes(), original) << c.what;
        Error::SetErrorChain(nullptr);
    }
    EXPECT_TRUE(QFileCloseArchive(source));
}

// A member still open when its archive is closed holds the last reference,
// so the write-back runs in the member's close and that close answers for it.
// Only the header write at 0 fails: the member's own bytes all go through,
// for a plain member (closed by itself) and a compressed one (closed by its
// sector writer).
TEST(WriteArchiveChanges, WriteBackInAMembersCloseReportsItsResult)
{
    for (uint32_t flags : {0u, uint32_t(KRV_FILE_COMPRESSED)}) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << (failing ? ", failing" : ""));
            auto* unit = IOUnitContainer::New<FailAtUnit>(nullptr, nullptr);
            QFileArchive archive = nullptr;
            ASSERT_TRUE(QFileCreateArchive(unit, "memory.krv", 0, 0, &archive, nullptr));
            ASSERT_TRUE(WriteMember(archive, "x", TextBytes(100), 0));
            IOKarvoUnit* member = nullptr;
            ASSERT_TRUE(QFileCreateFile(archive, "y", 5000, flags, &member));
            ASSERT_TRUE(QFileWriteFile(member, TextBytes(5000).data(), 5000));
            EXPECT_TRUE(QFileCloseArchive(archive));  // the member keeps the archive
            if (failing)
                unit->failAt = 0;
            testing::internal::CaptureStderr();
            EXPECT_EQ(QFileCloseFile(member), !failing);
            testing::internal::GetCapturedStderr();
            unit->failAt = UINT64_MAX;
            if (!failing) {
                QFileArchive reopened = nullptr;
                ASSERT_TRUE(OpenArchiveBytes(unit->Bytes(), 0, &reopened));
                Bytes data;
                EXPECT_TRUE(ReadMember(reopened, "y", &data));
                EXPECT_EQ(data, TextBytes(5000));
                EXPECT_TRUE(QFileCloseArchive(reopened));
            }
            IOUnit::Release(unit);
        }
    }
}
