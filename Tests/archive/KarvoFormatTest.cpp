// The format primitives against the fixed vectors of the format constants,
// and the reader's validity rules.
#include "Packages/Karvo/KarvoFormat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Varnholt::Karvo;

namespace {

// The position in values is the section number passed to HashName, so one row pins a name under
// four separate hashes.
struct HashVector {
    const char* name;
    std::uint32_t values[4];
};

// The two spellings of the patch name share their values, which can hold only if letter case and
// both slashes are folded before hashing. The row with the empty name gives 0x243F6A88 in each
// section: with no character to mix in, the start value comes out unchanged.
const HashVector k_hashVectors[] = {
    {"(listfile)", {0xD9BE190A, 0x5A022A09, 0xD3F16B93, 0x01D1319A}},
    {"(attributes)", {0xEA916A8B, 0x894F9987, 0x3047589B, 0x5762D88E}},
    {"(signature)", {0xBE4B7CBC, 0x8EB2B24C, 0xF149F578, 0x9D2046E2}},
    {"Data\\patch.KRV", {0x83F25FD4, 0x448C9385, 0x2231F761, 0x50A0F743}},
    {"data/PATCH.krv", {0x83F25FD4, 0x448C9385, 0x2231F761, 0x50A0F743}},
    {"", {0x243F6A88, 0x243F6A88, 0x243F6A88, 0x243F6A88}},
};

}  // namespace

TEST(KarvoFormatTest, NameHashMatchesTheFormatVectors)
{
    for (const auto& v : k_hashVectors)
        for (std::uint32_t section = 0; section < 4; ++section)
            EXPECT_EQ(HashName(section, v.name), v.values[section]) << v.name << " section " << section;
    // A null name must hash like the empty one, so it gives the bare start value instead of being
    // dereferenced.
    EXPECT_EQ(HashName(k_hashIndex, nullptr), 0x243F6A88u);
}

TEST(KarvoFormatTest, CryptAndFoldTables)
{
    const std::uint32_t* crypt = GetCryptTable();
    EXPECT_EQ(crypt[0], 0x1C7EA706u);
    EXPECT_EQ(crypt[1], 0x76D1D7D7u);
    EXPECT_EQ(crypt[2], 0xAECC2038u);
    EXPECT_EQ(crypt[3], 0x16648672u);
    // Index 1279 is the last entry of the fifth block of 256, so this also catches a table that is
    // filled too short.
    EXPECT_EQ(crypt[256 * 4 + 255], 0x340244ECu);

    const std::uint8_t* fold = GetFoldTable();
    // The counter is an int because a byte would wrap from 255 to 0 and the loop would not end.
    // Bytes above 127 must map to themselves, so accented letters are not folded.
    for (int c = 0; c < 256; ++c) {
        int expected = c;
        if (c >= 'a' && c <= 'z')
            expected = c - 'a' + 'A';
        if (c == '/')
            expected = '\\';
        EXPECT_EQ(fold[c], expected) << c;
    }
}

TEST(KarvoFormatTest, FileKeyUsesTheBaseNameAndAdjustment)
{
    // The key comes from what follows the last separator, so the full path and the bare name
    // agree. Without KRV_FILE_KEY_ADJUSTED the offset and the size have no effect.
    EXPECT_EQ(GetFileKey("Interface\\Icons\\a.png", 0, 0x1234, 100), 0xE66F3992u);
    EXPECT_EQ(GetFileKey("a.png", 0, 0, 0), 0xE66F3992u);
    // The adjusted key is (base key + offset) ^ size: 0xE66F3992 + 0x1234 = 0xE66F4BC6, and XOR
    // with 100 (0x64) gives 0xE66F4BA2. The order matters, since adding after the XOR would give
    // another key.
    EXPECT_EQ(GetFileKey("Interface/Icons/a.png", KRV_FILE_KEY_ADJUSTED, 0x1234, 100), 0xE66F4BA2u);
    // Only the low 32 bits of the offset count.
    EXPECT_EQ(GetFileKey("x\\a.png", KRV_FILE_KEY_ADJUSTED, 0x500001234ull, 100), 0xE66F4BA2u);
    EXPECT_EQ(GetFileKey(nullptr, 0, 0, 0), HashName(k_hashFileKey, ""));
}

TEST(KarvoFormatTest, TableCipherVectorsAndRoundTrip)
{
    const std::uint32_t plain[4] = {0x00000000, 0x00000001, 0xDEADBEEF, 0xFFFFFFFF};
    struct {
        std::uint32_t key;
        std::uint32_t expected[4];
    } cases[] = {
        {k_hashTableKey, {0x57A8845A, 0xEA693BA6, 0x2F1302E0, 0x121C0A71}},
        {k_blockTableKey, {0xE14E5FF5, 0x39D3B23C, 0x60143DFD, 0x0B5F4AF7}},
    };
    for (const auto& c : cases) {
        // Four whole words and three bytes over, 19 in all, so that the length is deliberately no
        // multiple of 4.
        std::uint8_t bytes[16 + 3];
        for (int i = 0; i < 4; ++i)
            StoreU32LE(bytes + 4 * i, plain[i]);
        bytes[16] = 0xAA;
        bytes[17] = 0xBB;
        bytes[18] = 0xCC;
        // The full 19 bytes are passed, so it is the cipher itself that has to round down to whole
        // words.
        EncipherBlock(bytes, sizeof bytes, c.key);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(LoadU32LE(bytes + 4 * i), c.expected[i]) << std::hex << c.key << " word " << i;
        // The trailing partial word is left alone.
        EXPECT_EQ(bytes[16], 0xAA);
        EXPECT_EQ(bytes[18], 0xCC);
        // Deciphering with the same key must restart from the same state as enciphering did. The
        // words are processed in order from the first, so a partial buffer has to begin at the
        // start of the enciphered block.
        DecipherBlock(bytes, sizeof bytes, c.key);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(LoadU32LE(bytes + 4 * i), plain[i]);
    }
}

namespace {

// Lays out a small archive that the later tests calculate with: the hash table runs from 44 for 4
// × 16 = 64 bytes, the block table from 108 for 2 × 16 = 32 bytes, and the end is at 140. The
// offsets stay the same for every header size passed in. The extended offset and the high words
// keep the defaults of ArchiveHeader.
ArchiveHeader MakeHeader(std::uint16_t version, std::uint32_t headerSize)
{
    ArchiveHeader h;
    h.magic = k_archiveMagic;
    h.headerSize = headerSize;
    h.formatVersion = version;
    h.sectorShift = 3;
    h.hashTableOffset = 44;
    h.blockTableOffset = 44 + 16 * 4;
    h.hashTableEntries = 4;
    h.blockTableEntries = 2;
    return h;
}

}  // namespace

TEST(KarvoFormatTest, HeaderSerialisationRoundTripsAndVersion0IgnoresTheTail)
{
    ArchiveHeader h = MakeHeader(1, 44);
    // The value needs more than 32 bits, so a field cut to its low half would show up in the
    // comparison below.
    h.extendedTableOffset = 0x123456789ull;
    h.hashTableOffsetHigh = 7;
    h.blockTableOffsetHigh = 9;
    std::uint8_t bytes[44];
    SerializeArchiveHeader(h, bytes);
    EXPECT_EQ(std::memcmp(bytes, "KRV\x1A", 4), 0);
    ArchiveHeader back = ParseArchiveHeader(bytes);
    EXPECT_EQ(back.extendedTableOffset, 0x123456789ull);
    // The high word supplies bits 32 and up, and the 32-bit field the rest.
    EXPECT_EQ(GetHashTableOffset(back), (7ull << 32) | 44);
    EXPECT_EQ(GetBlockTableOffset(back), (9ull << 32) | (44 + 64));

    // Only the version changes. The header size still says 44 and the tail bytes still hold their
    // values, so the zeros expected below show that the parser decides by version.
    StoreU16LE(bytes + 12, 0);  // version 0
    back = ParseArchiveHeader(bytes);
    EXPECT_EQ(back.extendedTableOffset, 0u);
    EXPECT_EQ(back.hashTableOffsetHigh, 0u);
    EXPECT_EQ(back.blockTableOffsetHigh, 0u);
}

TEST(KarvoFormatTest, HeaderValidity)
{
    // The header size has to match the version: 32 for version 0, 44 for version 1 and 48 for
    // version 2. The sector size is 512 << shift in 32 bits and must not become 0. Shift 22 gives
    // 2^31, shift 23 gives 2^32 and so 0, while shift 32 counts as 0 and gives 512 again.
    struct Case {
        const char* what;
        std::uint16_t version;
        std::uint32_t headerSize;
        std::uint16_t shift;
        bool valid;
    } cases[] = {
        {"version 0, 32 bytes", 0, 32, 3, true},
        {"version 0, 44 bytes", 0, 44, 3, false},
        {"version 1, 44 bytes", 1, 44, 3, true},
        {"version 1, 32 bytes", 1, 32, 3, false},
        {"version 1, 48 bytes", 1, 48, 3, false},
        {"version 2, 48 bytes", 2, 48, 3, true},
        {"version 2, 40 bytes", 2, 40, 3, false},
        {"sector shift 11 (1 MiB)", 1, 44, 11, true},
        {"sector shift 12 (2 MiB)", 1, 44, 12, true},
        {"sector shift 22 (2 GiB, the largest in 32 bits)", 1, 44, 22, true},
        {"sector shift 23 (wraps to 0 in 32 bits)", 1, 44, 23, false},
        {"sector shift 31", 1, 44, 31, false},
        {"sector shift 32 (mod 32 gives 512)", 1, 44, 32, true},
    };
    for (const auto& c : cases) {
        ArchiveHeader h = MakeHeader(c.version, c.headerSize);
        h.sectorShift = c.shift;
        // The end is calculated from the header under test, as a caller would do, because the
        // validity check compares the hash-table offset with it.
        std::uint64_t end = ComputeArchiveEnd(h, 0, 1000);
        EXPECT_EQ(IsHeaderValid(h, 0, end), c.valid) << c.what;
    }

    ArchiveHeader h = MakeHeader(1, 44);
    // The rest of the header is the valid version 1 case from above, so the magic alone causes the
    // refusal.
    h.magic = 0;
    EXPECT_FALSE(IsHeaderValid(h, 0, ComputeArchiveEnd(h, 0, 1000)));
}

TEST(KarvoFormatTest, ArchiveEndAndTableOffsets)
{
    ArchiveHeader h = MakeHeader(1, 44);  // tables end at 44 + 64 + 32 = 140
    EXPECT_EQ(ComputeArchiveEnd(h, 0, 1000), 140u);
    // Table offsets are relative to the archive, so the start is added after the largest table end
    // has been found.
    EXPECT_EQ(ComputeArchiveEnd(h, 1024, 5000), 1024u + 140);
    // The file size caps T (the whole file's size, not the part after start).
    EXPECT_EQ(ComputeArchiveEnd(h, 1024, 100), 1024u + 100);
    h.extendedTableOffset = 500;
    // The extended table holds one 16-bit high word for each block entry: 500 + 2 × 2 = 504, which
    // now lies beyond the block table's end at 140.
    EXPECT_EQ(ComputeArchiveEnd(h, 0, 1000), 504u);
    // A huge extended offset does not wrap.
    h.extendedTableOffset = ~0ull - 1;
    // The offset is 2 below 2^64, so adding the 4 table bytes plainly would wrap to 2. The sum has
    // to count as huge and be capped at the file size.
    EXPECT_EQ(ComputeArchiveEnd(h, 0, 1000), 1000u);

    // A hash-table offset that is not below the end makes the header invalid.
    h = MakeHeader(1, 44);
    h.hashTableOffset = 140;
    // With no entries the hash table adds nothing past 140, so the end stays at the block table's
    // end and equals the hash-table offset. This tests the boundary itself.
    h.hashTableEntries = 0;
    std::uint64_t end = ComputeArchiveEnd(h, 0, 1000);
    EXPECT_EQ(end, 140u);
    EXPECT_FALSE(IsHeaderValid(h, 0, end));
}

TEST(KarvoFormatTest, TableExtentsAreCheckedBeforeAnythingIsAllocated)
{
    ArchiveHeader h = MakeHeader(1, 44);
    std::uint64_t end = ComputeArchiveEnd(h, 0, 1000);
    // No stored size is kept in the header. It is the distance to the next table, here 108 - 44 =
    // 64, and it counts as plain because it equals 4 × 16.
    TableExtent hash = GetHashTableExtent(h, 0, end, 1000);
    EXPECT_TRUE(hash.valid);
    EXPECT_FALSE(hash.compressed);
    EXPECT_EQ(hash.position, 44u);
    EXPECT_EQ(hash.storedSize, 64u);
    // Nothing follows the block table here, so its stored size runs to the archive end: 140 - 108
    // = 32.
    TableExtent block = GetBlockTableExtent(h, 0, end, 1000);
    EXPECT_TRUE(block.valid);
    EXPECT_EQ(block.storedSize, 32u);

    // Each row changes one thing in the valid header. A distance below 64 reads as compressed, as
    // with 40, and one above 64 is refused, as with 80. With a file of 100 bytes the table would
    // need to reach 108.
    struct Case {
        const char* what;
        void (*change)(ArchiveHeader&);
        std::uint64_t fileSize;
        bool hashValid;
        bool hashCompressed;
    } cases[] = {
        {"a shorter hash table reads as compressed", [](ArchiveHeader& x) { x.blockTableOffset = 44 + 40; }, 1000, true,
         true},
        {"a gap makes the stored size too large for the table", [](ArchiveHeader& x) { x.blockTableOffset = 44 + 80; },
         1000, false, false},
        {"block table before the hash table", [](ArchiveHeader& x) { x.blockTableOffset = 20; }, 1000, false, false},
        {"zero hash entries", [](ArchiveHeader& x) { x.hashTableEntries = 0; }, 1000, false, false},
        {"a slot count that is no power of two",
         [](ArchiveHeader& x) {
             x.hashTableEntries = 3;
             // Three slots take 48 bytes, so the stored size fits exactly and only the slot count
             // can be at fault.
             x.blockTableOffset = 44 + 48;
         },
         1000, false, false},
        {"too many entries", [](ArchiveHeader& x) { x.hashTableEntries = k_maximumTableEntries + 1; }, 1000, false,
         false},
        {"the hash table runs past the file", [](ArchiveHeader&) {}, 100, false, false},
        {"a 48-bit offset far beyond the file", [](ArchiveHeader& x) { x.hashTableOffsetHigh = 1; }, 1000, false,
         false},
    };
    for (const auto& c : cases) {
        ArchiveHeader x = MakeHeader(1, 44);
        c.change(x);
        std::uint64_t e = ComputeArchiveEnd(x, 0, c.fileSize);
        TableExtent t = GetHashTableExtent(x, 0, e, c.fileSize);
        EXPECT_EQ(t.valid, c.hashValid) << c.what;
        // The compressed flag is compared only for a valid extent, as the rows give it no meaning
        // otherwise.
        if (t.valid) {
            EXPECT_EQ(t.compressed, c.hashCompressed) << c.what;
        }
    }

    // The block table runs to the extended table when there is one.
    h.extendedTableOffset = 44 + 64 + 24;
    // The extended table starts at 132, which leaves 132 - 108 = 24 bytes for a block table of 32,
    // so it reads as compressed.
    block = GetBlockTableExtent(h, 0, ComputeArchiveEnd(h, 0, 1000), 1000);
    EXPECT_TRUE(block.valid);
    EXPECT_TRUE(block.compressed);
    EXPECT_EQ(block.storedSize, 24u);
    TableExtent ext = GetExtendedTableExtent(h, 0, 1000);
    EXPECT_TRUE(ext.valid);
    EXPECT_EQ(ext.storedSize, 4u);
    // The extended table needs bytes 132 to 135, and a file of 135 bytes lacks the last one.
    EXPECT_FALSE(GetExtendedTableExtent(h, 0, 44 + 64 + 24 + 3).valid);
}

TEST(KarvoFormatTest, SectorGeometry)
{
    EXPECT_EQ(GetSectorCount(0, 4096), 0u);
    EXPECT_EQ(GetSectorCount(1, 4096), 1u);
    EXPECT_EQ(GetSectorCount(4096, 4096), 1u);
    EXPECT_EQ(GetSectorCount(4097, 4096), 2u);
    // Rounding up by adding 4095 in 32 bits would wrap to 0xFFE and give 0 sectors, so the count
    // must be formed without that overflow.
    EXPECT_EQ(GetSectorCount(0xFFFFFFFFu, 4096), 0x100000u);
    EXPECT_EQ(GetExpectedSectorLength(0, 4097, 4096), 4096u);
    EXPECT_EQ(GetExpectedSectorLength(1, 4097, 4096), 1u);
    // An exact multiple leaves no remainder, yet its last sector is full and not empty.
    EXPECT_EQ(GetExpectedSectorLength(1, 8192, 4096), 4096u);
    // An index past the last sector gives 0 and no wrapped difference.
    EXPECT_EQ(GetExpectedSectorLength(2, 8192, 4096), 0u);
    EXPECT_EQ(GetSectorSize(0), 512u);
    EXPECT_EQ(GetSectorSize(3), 4096u);
}

TEST(KarvoFormatTest, SectorOffsetTableCheck)
{
    // Two sectors of a 600-byte member with 512-byte sectors: 512 + 88.
    const std::uint32_t size = 600, sector = 512;
    // The first offset divided by 4 tells how many words the table has: 12 to 15 give 3, two
    // sector starts and one end, and 16 adds the end of a checksum block. Sectors may not be empty
    // or longer than their data, so the second may take 88 bytes at most, and 201 - 112 = 89 is
    // refused. Checksums take up to 4 × 2 = 8 bytes.
    struct Case {
        const char* what;
        std::vector<std::uint32_t> table;
        std::uint32_t stored;
        bool valid;
        bool checksums;
    } cases[] = {
        {"no checksum entry", {12, 112, 150}, 150, true, false},
        {"slack of 3 still means no checksum entry", {15, 112, 150}, 150, true, false},
        {"checksum block", {16, 112, 150, 158}, 158, true, true},
        {"empty checksum block", {16, 112, 150, 150}, 150, true, false},
        {"checksum block longer than 4 × S", {16, 112, 150, 159}, 159, false, false},
        {"checksum block past the stored size", {16, 112, 150, 158}, 157, false, false},
        {"decreasing offsets", {12, 112, 100}, 150, false, false},
        {"equal offsets", {12, 12, 150}, 150, false, false},
        {"offset past the stored size", {12, 112, 151}, 150, false, false},
        {"sector longer than its data", {12, 600, 620}, 620, false, false},
        {"last sector longer than the remainder", {12, 112, 201}, 201, false, false},
        {"too few words", {12, 112}, 150, false, false},
        {"checksum entry announced but missing", {16, 112, 150}, 150, false, false},
    };
    for (const auto& c : cases) {
        // The result is looked at only after a successful check, so nothing is required of it on
        // failure.
        SectorTableInfo info;
        bool ok = CheckSectorOffsetTable(c.table.data(), static_cast<std::uint32_t>(c.table.size()), size, sector,
                                         c.stored, &info);
        EXPECT_EQ(ok, c.valid) << c.what;
        if (ok) {
            EXPECT_EQ(info.hasChecksumBlock, c.checksums) << c.what;
        }
    }
}

TEST(KarvoFormatTest, SectorChecksumStartsFromZero)
{
    // The start value 1 also enters the high half once for each of the nine bytes. Starting from 0
    // therefore lowers that half by 9 and gives 0x11DD0397.
    const char text[] = "Wikipedia";
    // adler32 from 1 of "Wikipedia" is 0x11E60398; from 0 the low half loses the 1.
    EXPECT_EQ(ComputeSectorChecksum(text, 9), 0x11E60398u - 9u * 0x10000u - 1u);
    // An empty block has adler32 0 from start value 0: stored as 0xFFFFFFFF.
    EXPECT_EQ(ComputeSectorChecksum(text, 0), 0xFFFFFFFFu);
    // Since a stored 0 is taken as unchecked, a real sum of 0 needs the other spelling to be
    // checked at all.
    EXPECT_TRUE(IsSectorChecksumValid(0xFFFFFFFFu, text, 0));
    EXPECT_TRUE(IsSectorChecksumValid(0, text, 9));  // 0 means unchecked
    EXPECT_FALSE(IsSectorChecksumValid(0x12345678u, text, 9));
}

namespace {

// Receives one name from the parser. The length is used because a terminator is not relied on, and
// the string is a copy that outlives the call.
void Collect(const char* name, std::uint32_t length, void* context)
{
    static_cast<std::vector<std::string>*>(context)->emplace_back(name, length);
}

// Feeds the text in pieces of the given size, so that one line may be spread over several calls. A
// false answer from Feed ends the parse, and the names gathered until then are kept.
std::vector<std::string> ParseInPieces(const std::string& text, std::size_t piece)
{
    std::vector<std::string> names;
    ListFileParser parser;
    for (std::size_t i = 0; i < text.size(); i += piece) {
        std::size_t n = std::min(piece, text.size() - i);
        if (!parser.Feed(text.data() + i, static_cast<std::uint32_t>(n), Collect, &names))
            break;
    }
    return names;
}

}  // namespace

TEST(KarvoFormatTest, ListFileParsing)
{
    // Mixes the line ends CR LF, LF and CR with blank lines, which yield no names. The last line
    // has no end and is not reported, as only a line end completes a name.
    std::string text = "a.txt\r\nDir\\b.bin\n\r\n\nc\rlast-without-end";
    // Pieces of one byte split each CR LF between two calls, so the parser has to carry its state
    // across them.
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096)}) {
        auto names = ParseInPieces(text, piece);
        EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "Dir\\b.bin", "c"})) << piece;
    }

    // A line of 1024 characters stops the parse for good, so the name after it is not reported
    // either.
    std::string longLine(1024, 'x');
    auto names = ParseInPieces("first\r\n" + longLine + "\r\nafter\r\n", 7);
    EXPECT_EQ(names, (std::vector<std::string>{"first"}));
    // 1023 characters are still a name.
    names = ParseInPieces(std::string(1023, 'y') + "\r\nafter\r\n", 4096);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].size(), 1023u);
}

TEST(KarvoFormatTest, AttributesLengthRule)
{
    const std::uint32_t n = 5;
    // The length is 8 header bytes plus the blocks named by the flags: 4 bytes per entry for 0x1
    // and 28 for 0x7. With five entries, 0x1 needs exactly 28 bytes. An unknown flag such as 0x8
    // allows more, but no less than the known blocks need and no more than 512 × 5 + 8 = 2568.
    struct Case {
        std::uint32_t flags;
        std::uint64_t length;
        bool valid;
    } cases[] = {
        {0x1, 8 + 4 * n, true},
        {0x1, 8 + 4 * n + 1, false},
        {0x1, 8 + 4 * n - 1, false},
        {0x7, 8 + 28 * n, true},
        {0x9, 8 + 4 * n + 30, true},
        {0x9, 8 + 4 * n - 1, false},
        {0x0, 8, true},
        {0x0, 7, false},
        {0x8, 512 * n + 8, true},
        {0x8, 512 * n + 9, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAttributesLengthValid(c.length, c.flags, n), c.valid) << c.flags << " " << c.length;
}
