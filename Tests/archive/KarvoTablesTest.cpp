// Loading the hash, block and extended tables and the attributes of an
// opened archive, the hash-slot search, and the library's direct reader of
// its own members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// An open archive for one test, closed at the end.
class Opened {
public:
    // A failed open is recorded but does not end the test, so the handle can still be null. Tests
    // that need the archive to go on assert on get() first.
    explicit Opened(const std::vector<uint8_t>& bytes, uint32_t flags = 0)
    {
        EXPECT_TRUE(OpenArchiveBytes(bytes, flags, &m_handle));
    }
    ~Opened()
    {
        // The close has to succeed as well, so each test using this class also checks it. A null
        // handle from a failed open is skipped.
        if (m_handle) {
            EXPECT_TRUE(QFileCloseArchive(m_handle));
        }
    }
    Archive* operator->() const { return m_handle; }
    Archive* get() const { return m_handle; }

private:
    QFileArchive m_handle = nullptr;
};

// Loads the tables with standard error captured; answers what was written.
std::string LoadCapturingErrors(Archive* archive)
{
    // The capture must begin before the load and end after it, because the messages are written
    // during the call. Tables that are already loaded give an empty string.
    testing::internal::CaptureStderr();
    LoadArchiveTables(archive);
    return testing::internal::GetCapturedStderr();
}

bool Finds(Archive* archive, const char* name)
{
    // Slot 0 is a real position, so only a negative answer means not found.
    return FindHashEntry(archive, name, nullptr) >= 0;
}

// Reads a member as a caller would: the name gives a slot, the slot gives the block index, and the
// block entry locates the data. The name is passed on to the load too, since the key of an
// enciphered member is made from it. A missing name records a failure and returns empty data, so
// the test can go on.
std::vector<uint8_t> MemberData(Archive* archive, const char* name)
{
    std::int32_t slot = FindHashEntry(archive, name, nullptr);
    EXPECT_GE(slot, 0) << name;
    if (slot < 0)
        return {};
    Vector<std::uint8_t> data;
    EXPECT_TRUE(LoadArchiveMemberData(archive, archive->hashTable[slot].blockIndex, name, &data)) << name;
    return std::vector<uint8_t>(data.begin(), data.end());
}

}  // namespace

TEST(KarvoTablesTest, PlainAndCompressedTablesLoadTheSame)
{
    // Both storage forms must lead to the same tables in memory; only tablesCompressed may tell
    // them apart.
    for (bool compressed : {false, true}) {
        ArchiveBuilder b;
        b.compressTables = compressed;
        b.hashEntries = 64;
        BuilderMember m;
        m.name = "Data\\one.txt";
        m.data = TextBytes(1000);
        m.fileTime = 0x0123456789ABCDEFull;
        // The bytes run from 1 to 16, so md5[15] = 16 below shows that the digest is neither
        // shifted nor cut short.
        for (int i = 0; i < 16; ++i)
            m.md5[i] = static_cast<uint8_t>(i + 1);
        b.Add(m);
        b.Add("two.bin", RandomBytes(700), KRV_FILE_COMPRESSED);
        Opened a(b.Build());
        EXPECT_EQ(LoadCapturingErrors(a.get()), "") << compressed;
        EXPECT_EQ(a->tablesLoaded, 1);
        EXPECT_EQ(a->tablesCompressed, compressed ? 1 : 0);
        EXPECT_EQ(a->hashTable.size(), 64u);
        ASSERT_EQ(a->blockTable.size(), 4u);          // two members, the name list, the attributes
        EXPECT_TRUE(Finds(a.get(), "data/ONE.TXT"));  // case and separator fold alike
        EXPECT_TRUE(Finds(a.get(), "two.bin"));
        EXPECT_TRUE(Finds(a.get(), k_listFileName));
        EXPECT_FALSE(Finds(a.get(), "three"));

        const BlockEntry& one = a->blockTable[0];
        // The first member follows the 44-byte header directly.
        EXPECT_EQ(one.offset, 44u);  // absolute
        EXPECT_EQ(one.size, 1000u);
        EXPECT_EQ(one.storedSize, 1000u);
        EXPECT_EQ(one.flags, KRV_FILE_EXISTS);
        EXPECT_EQ(one.fileTime, 0x0123456789ABCDEFull);
        EXPECT_EQ(one.md5[15], 16);
        std::vector<uint8_t> text = TextBytes(1000);
        // The checksum covers the member's own data, so it can be recalculated here with zlib.
        EXPECT_EQ(one.crc32, crc32(0, text.data(), 1000));
        EXPECT_EQ(a->blockTable[3].crc32, 0u);  // the attributes' own entry
        EXPECT_EQ(MemberData(a.get(), "two.bin"), RandomBytes(700));
    }
}

TEST(KarvoTablesTest, TablesBehindUserDataAreRelativeToTheArchive)
{
    ArchiveBuilder b;
    b.withUserData = true;
    // 3000 bytes do not end on a 512-byte boundary, so the archive begins at the next one, 6 × 512
    // = 3072.
    b.userData = RandomBytes(3000);
    b.Add("inner\\file", TextBytes(5000), KRV_FILE_COMPRESSED);
    Opened a(b.Build());
    EXPECT_EQ(a->archiveStart, 3072u);
    EXPECT_EQ(LoadCapturingErrors(a.get()), "");
    // The stored offset is 44, relative to the archive. Loading adds the start once, giving 3116,
    // and readers must not add it again.
    EXPECT_EQ(a->blockTable[0].offset, 3072u + 44);
    EXPECT_EQ(MemberData(a.get(), "inner\\file"), TextBytes(5000));
}

TEST(KarvoTablesTest, HeaderVersions)
{
    // The extended table is asked for only from version 1 on, as a version 0 header has no field
    // for its offset.
    struct Case {
        uint16_t version;
        uint32_t headerSize;
        bool extended;
    } cases[] = {{0, 32, false}, {1, 44, false}, {1, 44, true}, {2, 48, true}};
    for (const auto& c : cases) {
        ArchiveBuilder b;
        b.formatVersion = c.version;
        b.headerSize = c.headerSize;
        b.writeExtendedTable = c.extended;
        b.Add("m", TextBytes(2000), KRV_FILE_COMPRESSED);
        Opened a(b.Build());
        // MemberData dereferences the archive, so a null handle has to end the test here.
        ASSERT_NE(a.get(), nullptr);
        EXPECT_EQ(LoadCapturingErrors(a.get()), "") << c.version;
        EXPECT_EQ(MemberData(a.get(), "m"), TextBytes(2000)) << c.version;
    }
}

TEST(KarvoTablesTest, ExtendedTableHighWordsMoveTheOffsets)
{
    ArchiveBuilder b;
    b.writeExtendedTable = true;
    // Only the first block gets a high word; the name list and the attributes after it must stay
    // below 4 GiB.
    b.extendedHighWords = {2};
    b.Add("far", TextBytes(10));
    Opened a(b.Build());
    EXPECT_EQ(LoadCapturingErrors(a.get()), "");
    // The high word 2 stands for 2 × 2^32 bytes, to which the low word 44 is added. The member's
    // data is not read, since that position lies far outside the file.
    EXPECT_EQ(a->blockTable[0].offset, (2ull << 32) + 44);
    EXPECT_EQ(a->blockTable[1].offset >> 32, 0u);
}

TEST(KarvoTablesTest, UnreadableTablesLeaveAnEmptyArchive)
{
    // A row can act at two points: setup changes the builder before the archive is made, and
    // damage edits the finished bytes with the positions from the layout. Either may be null. Each
    // failure must name the table that could not be read and leave the same empty state.
    struct Case {
        const char* what;
        void (*setup)(ArchiveBuilder&);
        void (*damage)(std::vector<uint8_t>&, const BuildLayout&);
        const char* message;
    } cases[] = {
        {"no hash entries", [](ArchiveBuilder& b) { b.hashEntries = 0; }, nullptr,
         "Unable to read archive hash table: \"memory.krv\"\n"},
        {"a compressed hash table with a gap that does not decode",
         [](ArchiveBuilder& b) {
             b.compressTables = true;
             // The hash table's stored size is the distance to the block table, so the gap bytes
             // are taken as part of the compressed data.
             b.hashTableGap = 7;
         },
         nullptr, "Unable to read archive hash table: \"memory.krv\"\n"},
        {"a plain hash table with a gap (too long for its entries)", [](ArchiveBuilder& b) { b.hashTableGap = 16; },
         nullptr, "Unable to read archive hash table: \"memory.krv\"\n"},
        {"a damaged compressed block table", [](ArchiveBuilder& b) { b.compressTables = true; },
         [](std::vector<uint8_t>& bytes, const BuildLayout& l) { bytes[l.blockTablePosition + 3] ^= 0xFF; },
         "Unable to read archive block table: \"memory.krv\"\n"},
        {"an extended table past the file", [](ArchiveBuilder& b) { b.writeExtendedTable = true; },
         [](std::vector<uint8_t>& bytes, const BuildLayout&) { bytes.pop_back(); },
         "Unable to read extended block table: \"memory.krv\"\n"},
        {"a block count far beyond the cap", nullptr,
         [](std::vector<uint8_t>& bytes, const BuildLayout& l) {
             // The block count lies 28 bytes into the header. At 16 bytes an entry, 0x40000000
             // entries make 2^34 bytes, which is 0 in 32 bits, so the count must be checked before
             // the product is used.
             StoreU32LE(bytes.data() + l.archiveStart + 28, 0x40000000u);
         },
         "Unable to read archive block table: \"memory.krv\"\n"},
    };
    for (const auto& c : cases) {
        ArchiveBuilder b;
        if (c.setup)
            c.setup(b);
        // The member is added after setup, so every row has a name that a sound archive would
        // find.
        b.Add("a.txt", TextBytes(100));
        BuildLayout layout;
        std::vector<uint8_t> bytes = b.Build(&layout);
        if (c.damage)
            c.damage(bytes, layout);
        Opened a(bytes);
        ASSERT_NE(a.get(), nullptr) << c.what;
        EXPECT_EQ(LoadCapturingErrors(a.get()), c.message) << c.what;
        // The flag is set after a failure too, which keeps later lookups from reading and
        // reporting the same damage again.
        EXPECT_EQ(a->tablesLoaded, 1) << c.what;
        EXPECT_EQ(a->blockTable.size(), 0u) << c.what;
        // One slot remains even after a failure, so a lookup still has a table to search and ends
        // there without a match.
        EXPECT_EQ(a->hashTable.size(), 1u) << c.what;
        EXPECT_FALSE(Finds(a.get(), "a.txt")) << c.what;
        // Loaded once: a second lookup writes nothing.
        EXPECT_EQ(LoadCapturingErrors(a.get()), "") << c.what;
    }
}

TEST(KarvoTablesTest, AttributesAcceptance)
{
    // A row's length has to fit its flags exactly unless an unknown flag is set. Flag 0x1 with one
    // byte more is refused, while 0x9 with 13 more is accepted.
    struct Case {
        const char* what;
        uint32_t blocks;
        uint32_t extra;
        bool accepted;
    } cases[] = {
        {"CRC block alone", 0x1, 0, true},
        {"CRC block and one byte more", 0x1, 1, false},
        {"an unknown flag with extra bytes", 0x9, 13, true},
        {"all three blocks", 0x7, 0, true},
    };
    for (const auto& c : cases) {
        ArchiveBuilder b;
        b.attributeBlocks = c.blocks;
        b.attributesExtraBytes = c.extra;
        // Stored plain, the member's length in the archive is the length that the rule judges.
        b.attributesFlags = 0;  // plain
        b.Add("a.txt", TextBytes(100));
        Opened a(b.Build());
        std::string errors = LoadCapturingErrors(a.get());
        EXPECT_EQ(errors.empty(), c.accepted) << c.what << ": " << errors;
        std::vector<uint8_t> text = TextBytes(100);
        // The checksum reaches the block entry only from accepted attributes, so the comparison
        // has to be true for an accepted row and false for a refused one.
        EXPECT_EQ(a->blockTable[0].crc32 == crc32(0, text.data(), 100), c.accepted) << c.what;
    }

    // No attributes member at all is reported too; the tables stay.
    ArchiveBuilder b;
    // Missing attributes are reported, but unlike a damaged hash or block table they do not empty
    // the archive.
    b.writeAttributes = false;
    b.Add("a.txt", TextBytes(100));
    Opened a(b.Build());
    EXPECT_EQ(LoadCapturingErrors(a.get()), "Unable to read extra attributes: \"memory.krv\"\n");
    EXPECT_TRUE(Finds(a.get(), "a.txt"));
}

TEST(KarvoTablesTest, HashSlotSearch)
{
    // Eight slots, a power of two as the hash table requires, and few enough for searches to wrap
    // round.
    const uint32_t n = 8;
    ArchiveBuilder b;
    b.hashEntries = n;
    // Without the name list and the attributes the archive has exactly two block entries, 0 and 1,
    // and no other names take up slots.
    b.writeListFile = false;
    b.writeAttributes = false;
    b.Add("alpha", TextBytes(10));
    b.Add("beta", TextBytes(10));
    BuildLayout layout;
    // This first build also tells which slots the two names get; the cases below use those
    // positions to replace a slot.
    std::vector<uint8_t> plain = b.Build(&layout);

    {
        Opened a(plain);
        // No table has been loaded explicitly: the first lookup does it.
        EXPECT_EQ(FindHashEntry(a.get(), "alpha", nullptr), static_cast<int32_t>(layout.memberSlots[0]));
        EXPECT_EQ(FindHashEntry(a.get(), "BETA", nullptr), static_cast<int32_t>(layout.memberSlots[1]));
    }

    // A deleted slot at alpha's home is passed over; alpha then sits after it.
    {
        // Each case works on its own copy of the builder, so forced slots do not carry over to the
        // next one.
        ArchiveBuilder d = b;
        uint32_t home = ArchiveBuilder::HomeSlot("alpha", n);
        d.ForceDeletedSlot(home);
        // The modulo takes a home slot of 7 on to slot 0, as the search itself does. Block 0 is
        // alpha's data.
        d.ForceSlot((home + 1) % n, "alpha", 0);
        Opened a(d.Build());
        EXPECT_EQ(FindHashEntry(a.get(), "alpha", nullptr), static_cast<int32_t>((home + 1) % n));
    }

    // A name whose home slot is empty is not found, even when a slot further
    // on would match.
    {
        ArchiveBuilder d = b;
        // The data stays in the block table, but the name gets no slot of its own, which leaves
        // its home slot empty.
        d.members[0].noSlot = true;
        uint32_t home = ArchiveBuilder::HomeSlot("alpha", n);
        d.ForceSlot((home + 2) % n, "alpha", 0);
        Opened a(d.Build());
        // An empty slot ends the search, while a deleted one does not. Removing a name must
        // therefore mark its slot as deleted, or names placed after it would be lost.
        EXPECT_EQ(FindHashEntry(a.get(), "alpha", nullptr), -1);
    }

    // A table of only deleted and used slots is searched around once.
    {
        ArchiveBuilder d = b;
        for (uint32_t i = 0; i < n; ++i)
            d.ForceDeletedSlot(i);
        // This replaces the deleted slot set at position 3 just before, so the later of two forced
        // slots counts.
        d.ForceSlot(3, "beta", 1);
        Opened a(d.Build());
        // With no empty slot to stop at, the search has to end once it has come back to its start.
        EXPECT_EQ(FindHashEntry(a.get(), "gamma", nullptr), -1);
        EXPECT_EQ(FindHashEntry(a.get(), "beta", nullptr), 3);
    }

    // A slot whose block index lies beyond the block table counts as damaged.
    {
        ArchiveBuilder d = b;
        // There are two block entries, so index 2 is the first one out of range.
        d.ForceSlot(layout.memberSlots[0], "alpha", 2);
        Opened a(d.Build());
        // The capture starts before the lookup because the message is written while it searches.
        testing::internal::CaptureStderr();
        EXPECT_EQ(FindHashEntry(a.get(), "alpha", nullptr), -1);
        std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("damaged hash table entry"), std::string::npos) << errors;
    }

    // The reserved byte of every slot is cleared when the table loads.
    {
        ArchiveBuilder d = b;
        d.ForceSlot(layout.memberSlots[0], "alpha", 0);
        // The slot forced last is at the back of the list, so this has to follow its ForceSlot
        // directly.
        d.forcedSlots.back().entry.reserved = 7;
        Opened a(d.Build());
        // The name is still found although its slot was stored with a reserved byte of 7, so that
        // byte must not spoil the match.
        int32_t slot = FindHashEntry(a.get(), "alpha", nullptr);
        ASSERT_GE(slot, 0);
        EXPECT_EQ(a->hashTable[slot].reserved, 0);
    }

    // Slots of another locale or platform stay invisible.
    {
        ArchiveBuilder d = b;
        uint32_t slot = layout.memberSlots[0];
        d.ForceSlot(slot, "alpha", 0);
        // Name and block index still fit, so the locale alone keeps this slot from matching.
        d.forcedSlots.back().entry.locale = 0x409;
        Opened a(d.Build());
        EXPECT_EQ(FindHashEntry(a.get(), "alpha", nullptr), -1);
    }
}

TEST(KarvoTablesTest, DeletionMarkerIsReported)
{
    ArchiveBuilder b;
    b.Add("gone", {}, KRV_FILE_DELETE_MARKER);
    b.Add("here", TextBytes(3));
    Opened a(b.Build());
    // The start value 9 is neither answer, so a marker left unwritten would show.
    uint8_t marker = 9;
    // A deletion marker counts as found and returns its slot. A caller that wants data has to look
    // at the marker as well.
    EXPECT_GE(FindHashEntry(a.get(), "gone", &marker), 0);
    EXPECT_EQ(marker, 1);
    // The marker still holds 1 from the call before, so it must be written as 0 for an ordinary
    // member too.
    EXPECT_GE(FindHashEntry(a.get(), "here", &marker), 0);
    EXPECT_EQ(marker, 0);
}

TEST(KarvoTablesTest, MemberDataOfEveryStorageKind)
{
    using C = BuilderMember::Checksums;
    // The sizes are chosen around 512-byte sectors: 2049 is four full sectors and one byte, 1025
    // two and one byte, and 512 exactly one. Only the wrong checksum makes a member unreadable;
    // zero checksums and an empty checksum block count as unchecked. Data that is flagged as
    // compressed but stored raw must be read as it is.
    struct Case {
        const char* what;
        uint32_t flags;
        bool compress;
        C checksums;
        uint32_t size;
        bool readable;
    } cases[] = {
        {"plain", 0, false, C::None, 1500, true},
        {"single unit, compressed", KRV_FILE_SINGLE_UNIT | KRV_FILE_COMPRESSED, true, C::None, 3000, true},
        {"single unit, raw", KRV_FILE_SINGLE_UNIT | KRV_FILE_COMPRESSED, false, C::None, 3000, true},
        {"single unit, enciphered", KRV_FILE_SINGLE_UNIT | KRV_FILE_COMPRESSED | 0x10000, true, C::None, 3000, true},
        {"sectored, no checksums", KRV_FILE_COMPRESSED, true, C::None, 2049, true},
        {"sectored, raw sectors", KRV_FILE_COMPRESSED, false, C::None, 2049, true},
        {"sectored, checksums", KRV_FILE_COMPRESSED, true, C::Valid, 2049, true},
        {"sectored, zero checksums", KRV_FILE_COMPRESSED, true, C::Zero, 2049, true},
        {"sectored, empty checksum block", KRV_FILE_COMPRESSED, true, C::Empty, 2049, true},
        {"sectored, a wrong checksum", KRV_FILE_COMPRESSED, true, C::Corrupt, 2049, false},
        {"sectored, enciphered", KRV_FILE_COMPRESSED | 0x10000, true, C::Valid, 2049, true},
        {"sectored, enciphered and key-adjusted", KRV_FILE_COMPRESSED | KRV_FILE_KEY_ADJUSTED, true, C::Valid, 2049,
         true},
        {"enciphered only", 0x10000, false, C::None, 1025, true},
        {"one full sector", KRV_FILE_COMPRESSED, true, C::Valid, 512, true},
    };
    for (const auto& c : cases) {
        ArchiveBuilder b;
        b.Add("pad", TextBytes(77));  // so that offsets are not 44
        BuilderMember m;
        // The name has folders because the key of an enciphered member uses only its last part,
        // and the reader is given the full path.
        m.name = "Some\\Folder\\member.dat";
        m.data = TextBytes(c.size, 3);
        m.flags = c.flags;
        m.compress = c.compress;
        m.checksums = c.checksums;
        b.Add(m);
        Opened a(b.Build());
        std::int32_t slot = FindHashEntry(a.get(), m.name.c_str(), nullptr);
        ASSERT_GE(slot, 0) << c.what;
        Vector<std::uint8_t> data;
        bool ok = LoadArchiveMemberData(a.get(), a->hashTable[slot].blockIndex, m.name.c_str(), &data);
        EXPECT_EQ(ok, c.readable) << c.what;
        if (ok) {
            // Both ends are passed for both ranges, so a difference in length fails as well.
            EXPECT_TRUE(std::equal(data.begin(), data.end(), m.data.begin(), m.data.end())) << c.what;
        }
    }
}

TEST(KarvoTablesTest, KeyAdjustedMembersCannotMove)
{
    // The same stored bytes copied to another position: only a key that
    // does not depend on the offset still deciphers them.
    for (uint32_t cipher : {0x10000u, KRV_FILE_KEY_ADJUSTED}) {
        ArchiveBuilder b;
        // The pad is longer than the other member, which leaves room for its stored bytes at the
        // pad's position.
        b.Add("pad", TextBytes(4000));
        b.Add("moved.bin", TextBytes(1500, 5), KRV_FILE_COMPRESSED | cipher);
        BuildLayout layout;
        std::vector<uint8_t> bytes = b.Build(&layout);
        std::copy_n(bytes.begin() + layout.memberPositions[1], layout.memberStoredSizes[1],
                    bytes.begin() + layout.memberPositions[0]);
        Opened a(bytes);
        // The tables must be in memory before the offset is changed, since a later load would fill
        // the entry from the file.
        LoadCapturingErrors(a.get());
        // The entry now points at the copy, while its sizes and flags stay the same. An adjusted
        // key is calculated from this new offset and so no longer fits.
        a->blockTable[1].offset = layout.memberPositions[0];
        Vector<std::uint8_t> data;
        bool ok = LoadArchiveMemberData(a.get(), 1, "moved.bin", &data);
        EXPECT_EQ(ok, cipher != KRV_FILE_KEY_ADJUSTED) << std::hex << cipher;
        if (ok) {
            EXPECT_TRUE(std::equal(data.begin(), data.end(), TextBytes(1500, 5).begin())) << std::hex << cipher;
        }
    }
}

TEST(KarvoTablesTest, DamagedMembersAreRefused)
{
    // A row either changes the member before it is built or edits the stored bytes at its
    // position. The checks must refuse the member whichever of its sizes, offsets or data is
    // wrong, and must not rely on the tables having caught it.
    struct Case {
        const char* what;
        void (*change)(BuilderMember&);
        void (*damage)(std::vector<uint8_t>&, uint64_t memberPosition);
    } cases[] = {
        {"plain with stored size unlike size",
         [](BuilderMember& m) {
             // A plain member is stored byte for byte, so a stored size of 10 for 1500 bytes
             // contradicts itself.
             m.flags = 0;
             m.overrideStoredSize = true;
             m.storedSize = 10;
         },
         nullptr},
        {"stored bytes past the end of the file",
         [](BuilderMember& m) {
             m.overrideStoredSize = true;
             m.storedSize = 0x7FFFFFFF;
         },
         nullptr},
        {"an offset table entry past the stored size", nullptr,
         [](std::vector<uint8_t>& bytes, uint64_t at) { StoreU32LE(bytes.data() + at + 4, 0x00FFFFFF); }},
        {"offsets out of order", nullptr,
         [](std::vector<uint8_t>& bytes, uint64_t at) { StoreU32LE(bytes.data() + at + 4, 13); }},
        {"a damaged compressed sector", nullptr,
         [](std::vector<uint8_t>& bytes, uint64_t at) {
             // The first word of the offset table is the position of the first sector, relative to
             // the member. Going through it hits sector data and leaves the table intact.
             uint32_t first = LoadU32LE(bytes.data() + at);
             bytes[at + first + 5] ^= 0xFF;
         }},
        {"a size far beyond its sectors",
         [](BuilderMember& m) {
             m.overrideSize = true;
             // This size needs 0x800000 sectors of 512 bytes, while the stored table describes
             // only three.
             m.size = 0xFFFFFFF0u;
         },
         nullptr},
        {"a single unit stored longer than its size",
         [](BuilderMember& m) {
             m.flags = KRV_FILE_SINGLE_UNIT | KRV_FILE_COMPRESSED;
             // Stored raw, the unit takes 1500 bytes, far more than the 100 that its entry claims.
             m.compress = false;
             m.overrideSize = true;
             m.size = 100;
         },
         nullptr},
        {"an undecodable storage kind", [](BuilderMember& m) { m.flags = KRV_FILE_COMPRESSED | 0x400; }, nullptr},
    };
    for (const auto& c : cases) {
        ArchiveBuilder b;
        BuilderMember m;
        m.name = "victim";
        m.data = TextBytes(1500);
        // The defaults are set before the row's change runs, so a row can override them.
        m.flags = KRV_FILE_COMPRESSED;
        if (c.change)
            c.change(m);
        b.Add(m);
        BuildLayout layout;
        std::vector<uint8_t> bytes = b.Build(&layout);
        if (c.damage)
            c.damage(bytes, layout.memberPositions[0]);
        Opened a(bytes);
        LoadCapturingErrors(a.get());
        Vector<std::uint8_t> data;
        // The member is addressed by its block index 0, so the refusal comes from reading its data
        // and not from the name lookup.
        EXPECT_FALSE(LoadArchiveMemberData(a.get(), 0, "victim", &data)) << c.what;
    }
    // Indices beyond the table and entries without EXISTS are refused.
    ArchiveBuilder b;
    b.Add("x", TextBytes(5));
    Opened a(b.Build());
    LoadCapturingErrors(a.get());
    Vector<std::uint8_t> data;
    EXPECT_FALSE(LoadArchiveMemberData(a.get(), 99, "x", &data));
    // The entry is changed in memory after the load. Its offset and sizes are still good, so the
    // missing flag alone causes the refusal.
    a->blockTable[0].flags &= ~KRV_FILE_EXISTS;
    EXPECT_FALSE(LoadArchiveMemberData(a.get(), 0, "x", &data));
}

TEST(KarvoTablesTest, ResetArchiveTables)
{
    ArchiveBuilder b;
    b.Add("x", TextBytes(5));
    Opened a(b.Build());
    // The reset comes before any lookup, so the tables in the file have not been read at this
    // point.
    ResetArchiveTables(a.get(), 0x10000);
    EXPECT_EQ(a->hashTable.size(), 0x10000u);
    // Slot 123 stands for them all: a fresh slot must be empty and not deleted, so that a search
    // stops at it.
    EXPECT_EQ(a->hashTable[123].blockIndex, k_hashSlotEmpty);
    EXPECT_EQ(a->hashTable[123].hashA, 0xFFFFFFFFu);
    EXPECT_EQ(a->blockTable.size(), 0u);
    // With no block entries there is nothing to index, so the empty digest index already counts as
    // valid.
    EXPECT_EQ(a->digestIndexValid, 1);
    EXPECT_EQ(a->tablesLoaded, 1);
    // Tables in memory are not loaded over.
    EXPECT_EQ(LoadCapturingErrors(a.get()), "");
    // The file still contains the name, so not finding it shows that the lookup uses the reset
    // tables.
    EXPECT_FALSE(Finds(a.get(), "x"));
}
