// The KRV archive format: byte layouts, flags, the name hash, the file key,
// the table cipher and the validity rules a reader applies. Everything here
// is a pure function of its arguments; opening, reading and writing archives
// build on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Varnholt {
struct IOAlignSettings;
}

namespace Varnholt::Karvo {

// ---------------------------------------------------------------------------
// Little-endian access. Every integer of the format is little-endian.

inline std::uint16_t LoadU16LE(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
inline std::uint32_t LoadU32LE(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
inline std::uint64_t LoadU64LE(const void* p)
{
    const auto* b = static_cast<const std::uint8_t*>(p);
    return static_cast<std::uint64_t>(LoadU32LE(b)) | (static_cast<std::uint64_t>(LoadU32LE(b + 4)) << 32);
}
inline void StoreU16LE(void* p, std::uint16_t v)
{
    auto* b = static_cast<std::uint8_t*>(p);
    b[0] = static_cast<std::uint8_t>(v);
    b[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void StoreU32LE(void* p, std::uint32_t v)
{
    auto* b = static_cast<std::uint8_t*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void StoreU64LE(void* p, std::uint64_t v)
{
    auto* b = static_cast<std::uint8_t*>(p);
    StoreU32LE(b, static_cast<std::uint32_t>(v));
    StoreU32LE(b + 4, static_cast<std::uint32_t>(v >> 32));
}

// ---------------------------------------------------------------------------
// Magics and sizes.

constexpr std::uint32_t k_archiveMagic = 0x1A56524Bu;   // 'K','R','V',0x1A
constexpr std::uint32_t k_userDataMagic = 0x1B56524Bu;  // 'K','R','V',0x1B
constexpr std::uint32_t k_userDataHeaderSize = 12;
constexpr std::uint32_t k_headerSizeVersion0 = 32;
constexpr std::uint32_t k_headerSize = 44;
constexpr std::uint32_t k_hashEntrySize = 16;
constexpr std::uint32_t k_blockEntrySize = 16;

// The largest sector size the writer creates archives with. Readers accept
// every sector size that fits 32 bits (shifts 0 to 22), as the format does;
// what they allocate for a sector is bounded by the member's size and the
// stored bytes the file holds, never by the sector size alone.
constexpr std::uint32_t k_maximumSectorSize = 1u << 20;
constexpr std::uint32_t k_largestReadableSectorSize = 1u << 31;
// The largest entry count of either table a reader accepts. It bounds the
// memory that one damaged header can make a reader allocate.
constexpr std::uint32_t k_maximumTableEntries = 1u << 24;

// Block flags.
constexpr std::uint32_t KRV_FILE_EXISTS = 0x80000000u;
constexpr std::uint32_t KRV_FILE_SECTOR_CHECKSUMS = 0x04000000u;
constexpr std::uint32_t KRV_FILE_DELETE_MARKER = 0x02000000u;
constexpr std::uint32_t KRV_FILE_SINGLE_UNIT = 0x01000000u;
constexpr std::uint32_t KRV_FILE_KEY_ADJUSTED = 0x00020000u;
constexpr std::uint32_t KRV_FILE_ENCRYPTED = 0x000F0000u;
constexpr std::uint32_t KRV_FILE_COMPRESSED = 0x00000200u;
constexpr std::uint32_t KRV_FILE_IMPLODED = 0x00000100u;
// A member with none of these bits is plain: its stored bytes are its data.
constexpr std::uint32_t k_storageMask = 0x000FFF00u;

// Block index values of a hash slot that holds no member.
constexpr std::uint32_t k_hashSlotEmpty = 0xFFFFFFFFu;
constexpr std::uint32_t k_hashSlotDeleted = 0xFFFFFFFEu;
// Block indices at or below this value denote a slot in use.
constexpr std::uint32_t k_hashSlotLastUsed = 0xFFFFFFFDu;

// Sections of the crypt table.
enum HashSection : std::uint32_t {
    k_hashIndex = 0,
    k_hashCheckA = 1,
    k_hashCheckB = 2,
    k_hashFileKey = 3,
    k_hashCipher = 4,
};

constexpr std::uint32_t k_hashTableKey = 0x1F3D5B79u;
constexpr std::uint32_t k_blockTableKey = 0xC2B2AE3Du;

// Reserved member names.
constexpr const char k_listFileName[] = "(listfile)";
constexpr const char k_attributesName[] = "(attributes)";
constexpr const char k_signatureName[] = "(signature)";

// Attributes member.
constexpr std::uint32_t k_attributesVersion = 100;
constexpr std::uint32_t k_attributeCRC32 = 0x1;
constexpr std::uint32_t k_attributeFileTime = 0x2;
constexpr std::uint32_t k_attributeMD5 = 0x4;

// Name-list lines of this length or more end the list.
constexpr std::uint32_t k_maximumListLine = 1024;

// ---------------------------------------------------------------------------
// On-disk records.

struct UserDataHeader {
    std::uint32_t magic = 0;
    std::uint32_t userDataSize = 0;
    std::uint32_t headerOffset = 0;  // distance from this header to the archive header
};

// The 44-byte archive header; a version 0 header holds the first 32 bytes.
struct ArchiveHeader {
    std::uint32_t magic = 0;
    std::uint32_t headerSize = 0;
    std::uint32_t archiveSize = 0;
    std::uint16_t formatVersion = 0;
    std::uint16_t sectorShift = 0;
    std::uint32_t hashTableOffset = 0;   // low 32 bits
    std::uint32_t blockTableOffset = 0;  // low 32 bits
    std::uint32_t hashTableEntries = 0;
    std::uint32_t blockTableEntries = 0;
    std::uint64_t extendedTableOffset = 0;
    std::uint16_t hashTableOffsetHigh = 0;
    std::uint16_t blockTableOffsetHigh = 0;
};

struct HashEntry {
    std::uint32_t hashA;
    std::uint32_t hashB;
    std::uint16_t locale;
    std::uint8_t platform;
    std::uint8_t reserved;
    std::uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);

// One block-table entry as stored (the offset is relative and 32 bits).
struct DiskBlockEntry {
    std::uint32_t offset;
    std::uint32_t storedSize;
    std::uint32_t size;
    std::uint32_t flags;
};
static_assert(sizeof(DiskBlockEntry) == 16);

UserDataHeader ParseUserDataHeader(const void* bytes12);
void SerializeUserDataHeader(const UserDataHeader& header, void* bytes12);

// Reads 44 bytes; for a version 0 header the fields past byte 32 read as 0.
ArchiveHeader ParseArchiveHeader(const void* bytes44);
// Writes 44 bytes (the caller writes 32 of them for version 0).
void SerializeArchiveHeader(const ArchiveHeader& header, void* bytes44);

HashEntry ParseHashEntry(const void* bytes16);
void SerializeHashEntry(const HashEntry& entry, void* bytes16);

// 48-bit table offsets, relative to the archive start.
std::uint64_t GetHashTableOffset(const ArchiveHeader& header);
std::uint64_t GetBlockTableOffset(const ArchiveHeader& header);

// The header size its version requires: 32 for version 0, exactly 44 for
// version 1, at least 44 otherwise.
bool IsHeaderSizeValid(const ArchiveHeader& header);

// The sector size a shift gives (512 << (shift mod 32)), computed without
// overflow; 0 when it is not a usable sector size (0 or above 1 MiB).
std::uint32_t GetSectorSize(std::uint16_t sectorShift);

// The absolute archive end: start + min(T, file size), T being the furthest
// end of the three tables relative to the start.
std::uint64_t ComputeArchiveEnd(const ArchiveHeader& header, std::uint64_t archiveStart, std::uint64_t fileSize);

// The full validity rule: magic, header size, a usable sector size, and both
// table offsets below the archive end.
bool IsHeaderValid(const ArchiveHeader& header, std::uint64_t archiveStart, std::uint64_t archiveEnd);

// Where one table lies and how many bytes it occupies. Valid only when the
// bytes lie inside the file, the entry count is at most k_maximumTableEntries
// (and for the hash table a power of two) and the stored size is neither 0
// nor more than the table's 16 × n bytes.
struct TableExtent {
    bool valid = false;
    std::uint64_t position = 0;    // absolute
    std::uint64_t storedSize = 0;  // bytes on disk
    std::uint32_t entries = 0;
    bool compressed = false;  // storedSize < 16 × entries
};
TableExtent GetHashTableExtent(const ArchiveHeader& header, std::uint64_t archiveStart, std::uint64_t archiveEnd,
                               std::uint64_t fileSize);
TableExtent GetBlockTableExtent(const ArchiveHeader& header, std::uint64_t archiveStart, std::uint64_t archiveEnd,
                                std::uint64_t fileSize);
// The extended table: 2 × block entries bytes at start + its offset.
TableExtent GetExtendedTableExtent(const ArchiveHeader& header, std::uint64_t archiveStart, std::uint64_t fileSize);

// Turns a table's stored bytes (already read) into its 16 × entries bytes:
// deciphers them with the key and, when they are shorter, decompresses them.
// `output` holds 16 × entries bytes; `stored` may be modified. False when a
// compressed table does not decode to exactly its size.
bool DecodeTable(std::uint8_t* stored, std::uint32_t storedSize, std::uint32_t key, std::uint8_t* output,
                 std::uint32_t entries);

// ---------------------------------------------------------------------------
// Hash and cipher.

// The 5 × 256 crypt table; section k, entry j is word 256·k + j.
const std::uint32_t* GetCryptTable();
// The 256-byte case-fold table.
const std::uint8_t* GetFoldTable();

std::uint32_t HashName(std::uint32_t section, const char* name);
std::uint32_t HashName(std::uint32_t section, const char* name, std::size_t length);

// The base name: the part after the last '/' or '\\' ("" for null).
const char* GetBaseName(const char* name);

// The file key of a member: the file-key hash of its base name; with
// KRV_FILE_KEY_ADJUSTED, (key + relative offset low 32 bits) XOR size.
std::uint32_t GetFileKey(const char* name, std::uint32_t flags, std::uint64_t relativeOffset, std::uint32_t size);

// The table cipher over whole little-endian words; a trailing partial word
// is left alone.
void EncipherBlock(void* data, std::uint32_t length, std::uint32_t key);
void DecipherBlock(void* data, std::uint32_t length, std::uint32_t key);

// ---------------------------------------------------------------------------
// Sectored members.

// The block a member's sector cache works in: a sector, or the whole member
// when it is smaller than one (its only sector is then the member itself).
std::uint32_t CacheBlockSize(std::uint32_t sectorSize, std::uint32_t size);
// The align unit of a compressed member's chain. Sectored members work in
// cache blocks, sent to the child in runs and with a short last block; a
// single unit is one block of the member's size, always whole. Writing chains
// hand their blocks to the sector write unit in position order.
IOAlignSettings MemberAlignSettings(std::uint32_t sectorSize, std::uint32_t size, bool singleUnit, bool writing);
// ceil(size / sectorSize); 0 for a size of 0.
std::uint32_t GetSectorCount(std::uint32_t size, std::uint32_t sectorSize);
// The uncompressed length of sector `index`: a full sector, the last one the
// remainder (a full sector when the remainder is 0).
std::uint32_t GetExpectedSectorLength(std::uint32_t index, std::uint32_t size, std::uint32_t sectorSize);

struct SectorTableInfo {
    bool hasChecksumBlock = false;
    std::uint32_t checksumStart = 0;  // [start, end) relative to the member
    std::uint32_t checksumEnd = 0;
};
// Checks a deciphered sector offset table t[0..S] (and t[S+1] when
// `wordsRead` > S + 1) against the member's stored size. Beyond the format's
// rule (increasing offsets within the stored size) a stored sector longer than
// its expected length is refused: no writer produces one and a reader would
// stage it before its output. On success fills `info` about the checksum block.
bool CheckSectorOffsetTable(const std::uint32_t* table, std::uint32_t wordsRead, std::uint32_t size,
                            std::uint32_t sectorSize, std::uint32_t storedSize, SectorTableInfo* info);

// The sector checksum: adler32 from start value 0, 0 stored as 0xFFFFFFFF.
std::uint32_t ComputeSectorChecksum(const void* data, std::uint32_t length);
// True when `expected` is 0 (no checksum) or equals the computed value.
bool IsSectorChecksumValid(std::uint32_t expected, const void* data, std::uint32_t length);

// ---------------------------------------------------------------------------
// "(listfile)" and "(attributes)".

// Cuts name-list text fed in pieces into names: a line ends at CR or LF,
// empty lines are skipped, text after the last line end is ignored, and a line
// of k_maximumListLine characters or more ends the list.
class ListFileParser {
public:
    using Callback = void (*)(const char* name, std::uint32_t length, void* context);
    // False once the list has ended (a line that is too long).
    bool Feed(const void* data, std::uint32_t length, Callback callback, void* context);
    bool HasEnded() const { return m_ended; }

private:
    char m_line[k_maximumListLine];
    std::uint32_t m_length = 0;
    bool m_ended = false;
};

// The summed lengths of the blocks the flags announce for N entries.
std::uint64_t GetAttributesBlocksLength(std::uint32_t flags, std::uint32_t entries);
// The acceptance rule of the attributes member of length L for N entries.
bool IsAttributesLengthValid(std::uint64_t length, std::uint32_t flags, std::uint32_t entries);

}  // namespace Varnholt::Karvo
