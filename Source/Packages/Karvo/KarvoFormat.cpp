/*
 * Turns the raw bytes of a KRV archive into checked values and back: records, table positions,
 * name hashes, enciphered blocks, sector tables and the two list members. A reader parses the
 * header, passes it to ComputeArchiveEnd, and gives that absolute end to IsHeaderValid and the
 * table extents; the parse functions themselves reject nothing. Names go through the fold and
 * crypt tables in HashName, whose results also serve as file keys for the block cipher. Those two
 * constant tables are the only data the functions share, and ListFileParser alone keeps state
 * between calls.
 */
#include "Packages/Karvo/KarvoFormat.h"

#include <array>
#include <zlib.h>

#include "Packages/IOUnit/AlignUnit.h"

namespace Varnholt::Karvo {

namespace {

// r must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit value.
constexpr std::uint32_t Rotl(std::uint32_t x, int r)
{
    return (x << r) | (x >> (32 - r));
}

// The crypt table is a SplitMix64 sequence from a fixed seed, the high 32
// bits of each output. It is part of the file format.
constexpr std::array<std::uint32_t, 1280> MakeCryptTable()
{
    std::array<std::uint32_t, 1280> table{};
    std::uint64_t s = 0x4B52565441424C45ull;
    for (std::uint32_t i = 0; i < 1280; ++i) {
        s += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = s;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        table[i] = static_cast<std::uint32_t>(z >> 32);
    }
    return table;
}

// Maps each byte to the form that is hashed: 'a' to 'z' become capitals, '/' becomes '\', and
// other bytes, those above 0x7F included, stay as they are. "Units/a.txt" and "units\A.TXT"
// therefore hash alike.
constexpr std::array<std::uint8_t, 256> MakeFoldTable()
{
    std::array<std::uint8_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i)
        table[i] = static_cast<std::uint8_t>(i);
    for (std::uint32_t c = 'a'; c <= 'z'; ++c)
        table[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
    table['/'] = '\\';
    return table;
}

// Both tables are constant-initialized, so code running during static initialization can already
// hash names.
constexpr std::array<std::uint32_t, 1280> s_cryptTable = MakeCryptTable();
constexpr std::array<std::uint8_t, 256> s_foldTable = MakeFoldTable();

// These seeds shape every hash, file key and enciphered block; with other values existing archives
// could no longer be read.
constexpr std::uint32_t k_hashSeed1 = 0x243F6A88u;
constexpr std::uint32_t k_hashSeed2 = 0x85A308D3u;
constexpr std::uint32_t k_cipherSeed = 0xB7E15162u;

// Runs both directions with one loop. The key advances from its own previous value alone, while
// the state also takes in each plain word, so a word's mask depends on all plain words before it.
// A block must therefore be processed from its first word, in one call.
void CipherBlock(void* data, std::uint32_t length, std::uint32_t key, bool encipher)
{
    auto* bytes = static_cast<std::uint8_t*>(data);
    const std::uint32_t* section = s_cryptTable.data() + 256 * k_hashCipher;
    std::uint32_t state = k_cipherSeed;
    for (std::uint32_t i = 0; i + 4 <= length; i += 4) {
        std::uint32_t in = LoadU32LE(bytes + i);
        state += section[key & 0xFF];
        std::uint32_t out = in ^ (key + state);
        key = (Rotl(key, 21) + 0x3C6EF372u) ^ (key >> 11);
        // The plain word is the input when enciphering and the output when deciphering. Feeding
        // back that one in both directions keeps the state sequences equal, which is what makes
        // the second pass undo the first.
        std::uint32_t plain = encipher ? in : out;
        state = (state ^ plain) * 0x01000193u + 0x7F4A7C15u;
        StoreU32LE(bytes + i, out);
    }
}

// An unsigned sum that wrapped is smaller than either operand; it becomes the largest value, so a
// huge offset fails later range checks instead of passing as a small one.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t r = a + b;
    return r < a ? ~0ull : r;
}

}  // namespace

// ---------------------------------------------------------------------------

UserDataHeader ParseUserDataHeader(const void* bytes12)
{
    const auto* b = static_cast<const std::uint8_t*>(bytes12);
    UserDataHeader h;
    h.magic = LoadU32LE(b);
    h.userDataSize = LoadU32LE(b + 4);
    h.headerOffset = LoadU32LE(b + 8);
    return h;
}

void SerializeUserDataHeader(const UserDataHeader& header, void* bytes12)
{
    auto* b = static_cast<std::uint8_t*>(bytes12);
    StoreU32LE(b, header.magic);
    StoreU32LE(b + 4, header.userDataSize);
    StoreU32LE(b + 8, header.headerOffset);
}

ArchiveHeader ParseArchiveHeader(const void* bytes44)
{
    const auto* b = static_cast<const std::uint8_t*>(bytes44);
    ArchiveHeader h;
    h.magic = LoadU32LE(b);
    h.headerSize = LoadU32LE(b + 4);
    h.archiveSize = LoadU32LE(b + 8);
    h.formatVersion = LoadU16LE(b + 12);
    h.sectorShift = LoadU16LE(b + 14);
    h.hashTableOffset = LoadU32LE(b + 16);
    h.blockTableOffset = LoadU32LE(b + 20);
    h.hashTableEntries = LoadU32LE(b + 24);
    h.blockTableEntries = LoadU32LE(b + 28);
    // In a version 0 archive the header stops at byte 32 and other content may follow, so these
    // bytes must not be taken for offsets. The fields keep their zero defaults, which also means
    // no extended table.
    if (h.formatVersion != 0) {
        h.extendedTableOffset = LoadU64LE(b + 32);
        h.hashTableOffsetHigh = LoadU16LE(b + 40);
        h.blockTableOffsetHigh = LoadU16LE(b + 42);
    }
    return h;
}

// Stores all 44 bytes whatever the version, so the buffer must have room for them even when only
// 32 are to be written out.
void SerializeArchiveHeader(const ArchiveHeader& h, void* bytes44)
{
    auto* b = static_cast<std::uint8_t*>(bytes44);
    StoreU32LE(b, h.magic);
    StoreU32LE(b + 4, h.headerSize);
    StoreU32LE(b + 8, h.archiveSize);
    StoreU16LE(b + 12, h.formatVersion);
    StoreU16LE(b + 14, h.sectorShift);
    StoreU32LE(b + 16, h.hashTableOffset);
    StoreU32LE(b + 20, h.blockTableOffset);
    StoreU32LE(b + 24, h.hashTableEntries);
    StoreU32LE(b + 28, h.blockTableEntries);
    StoreU64LE(b + 32, h.extendedTableOffset);
    StoreU16LE(b + 40, h.hashTableOffsetHigh);
    StoreU16LE(b + 42, h.blockTableOffsetHigh);
}

HashEntry ParseHashEntry(const void* bytes16)
{
    const auto* b = static_cast<const std::uint8_t*>(bytes16);
    HashEntry e;
    e.hashA = LoadU32LE(b);
    e.hashB = LoadU32LE(b + 4);
    e.locale = LoadU16LE(b + 8);
    e.platform = b[10];
    e.reserved = b[11];
    e.blockIndex = LoadU32LE(b + 12);
    return e;
}

void SerializeHashEntry(const HashEntry& e, void* bytes16)
{
    auto* b = static_cast<std::uint8_t*>(bytes16);
    StoreU32LE(b, e.hashA);
    StoreU32LE(b + 4, e.hashB);
    StoreU16LE(b + 8, e.locale);
    b[10] = e.platform;
    b[11] = e.reserved;
    StoreU32LE(b + 12, e.blockIndex);
}

std::uint64_t GetHashTableOffset(const ArchiveHeader& h)
{
    // The high part is widened before the shift, since shifting it by 32 as an int would be
    // undefined. High 1 and low 0x200 give 0x100000200.
    return (static_cast<std::uint64_t>(h.hashTableOffsetHigh) << 32) | h.hashTableOffset;
}

std::uint64_t GetBlockTableOffset(const ArchiveHeader& h)
{
    return (static_cast<std::uint64_t>(h.blockTableOffsetHigh) << 32) | h.blockTableOffset;
}

bool IsHeaderSizeValid(const ArchiveHeader& h)
{
    switch (h.formatVersion) {
    case 0: return h.headerSize == k_headerSizeVersion0;
    case 1: return h.headerSize == k_headerSize;
    default: return h.headerSize >= k_headerSize;
    }
}

std::uint32_t GetSectorSize(std::uint16_t sectorShift)
{
    // The 64-bit shift cannot overflow, as the count is at most 31. Shift 3 gives 4096, shift 22
    // gives 2^31, shift 23 gives 2^32 and so 0, and shift 32 wraps round to 512.
    std::uint64_t size = 512ull << (sectorShift % 32);
    return size > k_largestReadableSectorSize ? 0 : static_cast<std::uint32_t>(size);
}

// Derives the end from the tables and leaves the header's archiveSize unused. The hash and block
// offsets have 48 bits, so adding 16 bytes per entry cannot overflow; the extended offset has 64
// and needs the saturating sum. With a furthest table end of 5000, a file of 4000 bytes and a
// start of 512, the result is 4512.
std::uint64_t ComputeArchiveEnd(const ArchiveHeader& h, std::uint64_t archiveStart, std::uint64_t fileSize)
{
    std::uint64_t hashEnd = GetHashTableOffset(h) + 16ull * h.hashTableEntries;
    std::uint64_t blockEnd = GetBlockTableOffset(h) + 16ull * h.blockTableEntries;
    std::uint64_t extendedEnd = SaturatingAdd(h.extendedTableOffset, 2ull * h.blockTableEntries);
    std::uint64_t t = hashEnd;
    if (blockEnd > t)
        t = blockEnd;
    if (extendedEnd > t)
        t = extendedEnd;
    return SaturatingAdd(archiveStart, t < fileSize ? t : fileSize);
}

bool IsHeaderValid(const ArchiveHeader& h, std::uint64_t /*archiveStart*/, std::uint64_t archiveEnd)
{
    if (h.magic != k_archiveMagic || !IsHeaderSizeValid(h))
        return false;
    if (GetSectorSize(h.sectorShift) == 0)
        return false;
    // The stored offsets are relative and the end absolute; the comparison is
    // the format's own rule.
    return GetHashTableOffset(h) < archiveEnd && GetBlockTableOffset(h) < archiveEnd;
}

namespace {

// Fills in position, size and count even when a check fails, so callers must look at valid first.
// With 16 entries, 256 stored bytes mean a plain table, 200 a compressed one, and 0 or 257 are
// refused.
TableExtent MakeExtent(std::uint64_t archiveStart, std::uint64_t offset, std::uint64_t storedSize,
                       std::uint32_t entries, std::uint64_t fileSize)
{
    TableExtent extent;
    extent.entries = entries;
    extent.storedSize = storedSize;
    extent.position = SaturatingAdd(archiveStart, offset);
    if (entries == 0 || entries > k_maximumTableEntries)
        return extent;
    if (storedSize == 0 || storedSize > 16ull * entries)
        return extent;
    // Testing the position first keeps the subtraction from wrapping, and comparing with the
    // remaining bytes avoids a sum that could overflow.
    if (extent.position > fileSize || storedSize > fileSize - extent.position)
        return extent;
    extent.compressed = storedSize < 16ull * entries;
    extent.valid = true;
    return extent;
}

}  // namespace

TableExtent GetHashTableExtent(const ArchiveHeader& h, std::uint64_t archiveStart, std::uint64_t /*archiveEnd*/,
                               std::uint64_t fileSize)
{
    std::uint64_t hashOffset = GetHashTableOffset(h);
    std::uint64_t blockOffset = GetBlockTableOffset(h);
    // The hash table runs up to the block table; one that lies after it has
    // no size the format can name.
    std::uint64_t stored = blockOffset > hashOffset ? blockOffset - hashOffset : 0;
    // A count of 0 would pass the power-of-two test below (12 & 11 is 8, 16 & 15 is 0), but
    // MakeExtent has already left such an extent invalid.
    TableExtent extent = MakeExtent(archiveStart, hashOffset, stored, h.hashTableEntries, fileSize);
    // Slots are found by masking the index hash, which reaches every slot
    // only when the count is a power of two.
    if ((h.hashTableEntries & (h.hashTableEntries - 1)) != 0)
        extent.valid = false;
    return extent;
}

// The stored size is the gap up to the extended table or, without one, up to the archive end, made
// relative first because the block offset is. For a start of 0, a last table of 10 entries at
// offset 1000 and a file of 1100 bytes, the gap is 100, less than 160, so the table counts as
// compressed.
TableExtent GetBlockTableExtent(const ArchiveHeader& h, std::uint64_t archiveStart, std::uint64_t archiveEnd,
                                std::uint64_t fileSize)
{
    std::uint64_t blockOffset = GetBlockTableOffset(h);
    std::uint64_t limit;
    if (h.extendedTableOffset != 0)
        limit = h.extendedTableOffset;
    else
        limit = archiveEnd >= archiveStart ? archiveEnd - archiveStart : 0;
    std::uint64_t stored = limit > blockOffset ? limit - blockOffset : 0;
    return MakeExtent(archiveStart, blockOffset, stored, h.blockTableEntries, fileSize);
}

// Differs from the other two tables: its size follows from the entry count, so it is never marked
// compressed, and a count of 0 gives a valid, empty extent. Offset 0 means there is no such table.
TableExtent GetExtendedTableExtent(const ArchiveHeader& h, std::uint64_t archiveStart, std::uint64_t fileSize)
{
    TableExtent extent;
    extent.entries = h.blockTableEntries;
    extent.storedSize = 2ull * h.blockTableEntries;
    extent.position = SaturatingAdd(archiveStart, h.extendedTableOffset);
    if (h.extendedTableOffset == 0 || h.blockTableEntries > k_maximumTableEntries)
        return extent;
    if (extent.position > fileSize || extent.storedSize > fileSize - extent.position)
        return extent;
    extent.valid = true;
    return extent;
}

// ---------------------------------------------------------------------------

const std::uint32_t* GetCryptTable()
{
    return s_cryptTable.data();
}

const std::uint8_t* GetFoldTable()
{
    return s_foldTable.data();
}

std::uint32_t HashName(std::uint32_t section, const char* name, std::size_t length)
{
    // The modulo keeps the section inside the 1280 words, so section 5 reads the same words as
    // section 0.
    const std::uint32_t* table = s_cryptTable.data() + 256 * (section % 5);
    std::uint32_t s1 = k_hashSeed1;
    std::uint32_t s2 = k_hashSeed2;
    for (std::size_t i = 0; i < length; ++i) {
        // Without the cast a char above 0x7F could be negative where char is signed and index
        // before the table.
        std::uint32_t c = s_foldTable[static_cast<std::uint8_t>(name[i])];
        s1 = Rotl((s1 + s2) ^ table[c], 7);
        s2 = s2 * 33 + c + s1 + 0x165667B1u;
    }
    return s1;
}

// A null name hashes like an empty one, which yields the first seed in every section.
std::uint32_t HashName(std::uint32_t section, const char* name)
{
    std::size_t length = 0;
    if (name)
        while (name[length])
            ++length;
    return HashName(section, name, length);
}

// Returns a pointer into the given name, not a copy, so it lives only as long as the name. A name
// ending in a separator gives "".
const char* GetBaseName(const char* name)
{
    if (!name)
        return "";
    const char* base = name;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || *p == '\\')
            base = p + 1;
    return base;
}

// The folder plays no part, so renaming only the folder keeps the key. With the adjusted flag the
// key is tied to offset and size: hash 0x10, offset 0x200 and size 0x30 give 0x210 ^ 0x30 = 0x220.
// Data enciphered under such a key must be enciphered anew when either changes.
std::uint32_t GetFileKey(const char* name, std::uint32_t flags, std::uint64_t relativeOffset, std::uint32_t size)
{
    std::uint32_t key = HashName(k_hashFileKey, GetBaseName(name));
    if (flags & KRV_FILE_KEY_ADJUSTED)
        key = (key + static_cast<std::uint32_t>(relativeOffset)) ^ size;
    return key;
}

void EncipherBlock(void* data, std::uint32_t length, std::uint32_t key)
{
    CipherBlock(data, length, key, true);
}

void DecipherBlock(void* data, std::uint32_t length, std::uint32_t key)
{
    CipherBlock(data, length, key, false);
}

// ---------------------------------------------------------------------------

std::uint32_t CacheBlockSize(std::uint32_t sectorSize, std::uint32_t size)
{
    // An empty member gets the full sector size, so the block size is not 0 unless the sector size
    // is. With 4096-byte sectors a 1000-byte member works in blocks of 1000.
    return size != 0 && size < sectorSize ? size : sectorSize;
}

IOAlignSettings MemberAlignSettings(std::uint32_t sectorSize, std::uint32_t size, bool singleUnit, bool writing)
{
    // KarvoFormat.h only declares this type; AlignUnit.h is included above so that it can be
    // filled in here.
    IOAlignSettings settings;
    settings.blockSize = singleUnit ? size : CacheBlockSize(sectorSize, size);
    settings.bulkTransfers = !singleUnit;
    settings.exactSize = !singleUnit;
    settings.unorderedWrites = !writing;
    return settings;
}

std::uint32_t GetSectorCount(std::uint32_t size, std::uint32_t sectorSize)
{
    if (sectorSize == 0)
        return 0;
    // The sum is made in 64 bits because a size near 4 GiB would wrap. For 10000 bytes in
    // 4096-byte sectors it is 14095 / 4096, so 3 sectors.
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(size) + sectorSize - 1) / sectorSize);
}

// For 10000 bytes in 4096-byte sectors the lengths are 4096, 4096 and 1808, and index 3 gives 0. A
// sector size of 0 gives a count of 0 and returns before the modulo could divide by it.
std::uint32_t GetExpectedSectorLength(std::uint32_t index, std::uint32_t size, std::uint32_t sectorSize)
{
    std::uint32_t count = GetSectorCount(size, sectorSize);
    if (index >= count)
        return 0;
    if (index + 1 < count)
        return sectorSize;
    std::uint32_t rest = size % sectorSize;
    return rest == 0 ? sectorSize : rest;
}

// Needs count + 1 words, since each sector is bounded by its own offset and the next. The checks
// run before info is written, so a refused table leaves the caller's info untouched.
bool CheckSectorOffsetTable(const std::uint32_t* t, std::uint32_t wordsRead, std::uint32_t size,
                            std::uint32_t sectorSize, std::uint32_t storedSize, SectorTableInfo* info)
{
    SectorTableInfo result;
    std::uint32_t count = GetSectorCount(size, sectorSize);
    if (sectorSize == 0 || static_cast<std::uint64_t>(wordsRead) < static_cast<std::uint64_t>(count) + 1)
        return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (t[i] >= t[i + 1] || t[i + 1] > storedSize)
            return false;
        if (t[i + 1] - t[i] > GetExpectedSectorLength(i, size, sectorSize))
            return false;
    }
    // The first sector starts after the offset table, so its offset tells how many words the table
    // has. Three sectors need 4 words: a first offset of 16 leaves no slack, while 20 leaves 4,
    // room for one more word that ends a checksum block.
    std::uint32_t slack = t[0] - 4u * (count + 1);
    if (slack > 3) {
        if (static_cast<std::uint64_t>(wordsRead) < static_cast<std::uint64_t>(count) + 2)
            return false;
        std::uint32_t start = t[count];
        std::uint32_t end = t[count + 1];
        // Equal offsets mean an empty checksum block, which is accepted and reported as none.
        // Otherwise the block may take at most 4 bytes per sector.
        if (end > start) {
            if (end > storedSize || end - start > 4ull * count)
                return false;
            result.hasChecksumBlock = true;
            result.checksumStart = start;
            result.checksumEnd = end;
        }
    }
    if (info)
        *info = result;
    return true;
}

std::uint32_t ComputeSectorChecksum(const void* data, std::uint32_t length)
{
    std::uint32_t value = static_cast<std::uint32_t>(adler32(0, static_cast<const Bytef*>(data), length));
    // The start value 0, unlike the usual 1, makes data of zero bytes sum to 0. Since a stored 0
    // stands for no checksum, that result is moved to another value.
    return value == 0 ? 0xFFFFFFFFu : value;
}

bool IsSectorChecksumValid(std::uint32_t expected, const void* data, std::uint32_t length)
{
    return expected == 0 || expected == ComputeSectorChecksum(data, length);
}

// ---------------------------------------------------------------------------

bool ListFileParser::Feed(const void* data, std::uint32_t length, Callback callback, void* context)
{
    const auto* bytes = static_cast<const char*>(data);
    for (std::uint32_t i = 0; i < length && !m_ended; ++i) {
        char c = bytes[i];
        if (c == '\r' || c == '\n') {
            if (m_length > 0) {
                m_line[m_length] = 0;
                callback(m_line, m_length, context);
            }
            m_length = 0;
            continue;
        }
        // Keeps m_length at 1023 or less, so the terminator written at a line end still fits the
        // buffer.
        if (m_length + 1 >= k_maximumListLine) {
            // This character makes the line 1024 characters long.
            m_ended = true;
            break;
        }
        m_line[m_length++] = c;
    }
    return !m_ended;
}

// Unknown flag bits add nothing. Ten entries with CRC32 and MD5 give 40 + 160 = 200; the 64-bit
// count keeps the products from overflowing.
std::uint64_t GetAttributesBlocksLength(std::uint32_t flags, std::uint32_t entries)
{
    std::uint64_t n = entries;
    std::uint64_t length = 0;
    if (flags & k_attributeCRC32)
        length += 4 * n;
    if (flags & k_attributeFileTime)
        length += 8 * n;
    if (flags & k_attributeMD5)
        length += 16 * n;
    return length;
}

bool IsAttributesLengthValid(std::uint64_t length, std::uint32_t flags, std::uint32_t entries)
{
    // The lower bound covers the 8 bytes ahead of the blocks and keeps the subtractions below from
    // wrapping.
    if (length < 8 || length > 512ull * entries + 8)
        return false;
    std::uint64_t required = GetAttributesBlocksLength(flags, entries);
    // Flags beyond the three known ones may announce blocks of unknown length, so extra bytes are
    // allowed. Ten entries with flags 0x3 need exactly 128 bytes; with 0xB anything from 128 to
    // 5128 passes.
    if (flags & ~0x7u)
        return length - 8 >= required;
    return length - 8 == required;
}

}  // namespace Varnholt::Karvo
