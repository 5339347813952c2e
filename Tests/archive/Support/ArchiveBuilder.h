#pragma once

// Writes crafted archives byte by byte on the format primitives, so that
// opening and reading can be tested independently of the library's writer:
// user data, each header version, plain, single-unit and sectored members,
// compressed and enciphered (optionally key-adjusted) members, sector
// checksum variants, compressed tables with a gap, deleted and empty slots,
// the name list and the attributes member. The layout is the writer's:
// members from the end of the header on, then the hash table, the block
// table and the extended table.
//
// Build() answers the file bytes and where everything went, so that a test
// can damage exactly the byte it means to.

#include <cstdint>
#include <string>
#include <vector>

#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/QFile.h"
#include "Support/TestSupport.h"

namespace Varnholt::Test {

struct BuilderMember {
    enum class Checksums : uint8_t {
        None,     // no checksum entry in the offset table
        Valid,    // a checksum block with every sector's value
        Empty,    // a checksum entry whose block is empty
        Zero,     // a checksum block whose values are all 0 (unchecked)
        Corrupt,  // a checksum block whose first value is wrong
    };

    std::string name;
    std::vector<uint8_t> data;
    // Block flags besides KRV_FILE_EXISTS. None of 0x000FFF00: a plain
    // member; KRV_FILE_SINGLE_UNIT with a storage bit: one block; any other
    // storage bit (compression or encryption): sectored.
    uint32_t flags = 0;
    // Compress sectors / the single unit with zlib (method byte 0x02) where
    // that makes them shorter; otherwise they are stored raw.
    bool compress = true;
    Checksums checksums = Checksums::None;
    // Attributes written for this member.
    uint32_t crc32 = 0;
    bool autoCRC = true;  // crc32 of the data
    uint64_t fileTime = 0;
    uint8_t md5[16] = {};
    // Overrides of the block entry as stored (for damaged entries).
    bool overrideStoredSize = false;
    uint32_t storedSize = 0;
    bool overrideSize = false;
    uint32_t size = 0;
    // No hash slot for this member (an entry only the block table knows).
    bool noSlot = false;
    // Encodes one block (each sector, or the single unit) in place of the
    // zlib default: answers the stored block, the data itself when nothing
    // is gained. Null: the default.
    using BlockEncoder = std::vector<uint8_t> (*)(const uint8_t* data, uint32_t length);
    BlockEncoder encoder = nullptr;
};

struct BuildLayout {
    uint64_t archiveStart = 0;
    uint64_t hashTablePosition = 0;  // absolute
    uint64_t hashTableStored = 0;
    uint64_t blockTablePosition = 0;
    uint64_t blockTableStored = 0;
    uint64_t extendedTablePosition = 0;
    uint64_t end = 0;
    std::vector<uint64_t> memberPositions;  // absolute, in block order
    std::vector<uint32_t> memberStoredSizes;
    std::vector<uint32_t> memberSlots;  // hash slot of each member (0xFFFFFFFF: none)
};

class ArchiveBuilder {
public:
    // --- Header and placement.
    uint16_t formatVersion = 1;
    uint32_t headerSize = 0;    // 0: 32 for version 0, 44 otherwise
    uint16_t sectorShift = 0;   // 512-byte sectors by default: small members span sectors
    uint32_t hashEntries = 16;  // a power of two
    // User data in front of the archive: a user-data header at 0, the data,
    // then the archive at (size + 523) & ~511.
    bool withUserData = false;
    std::vector<uint8_t> userData;
    // Bytes of other data in front of everything (an archive appended to a
    // file); the archive then starts after them, rounded up to 512.
    uint32_t leadingBytes = 0;
    // Bytes appended after the last table.
    std::vector<uint8_t> trailer;

    // --- Tables.
    bool compressTables = false;  // zlib with method byte 0x02 where shorter
    uint32_t hashTableGap = 0;    // bytes between the hash and block table
    bool writeExtendedTable = false;
    std::vector<uint16_t> extendedHighWords;  // default: all 0

    // --- Library members, written after the members added.
    bool writeListFile = true;
    bool writeAttributes = true;
    uint32_t listFileFlags = Karvo::KRV_FILE_COMPRESSED;
    uint32_t attributesFlags = Karvo::KRV_FILE_COMPRESSED;
    // Text of the name list instead of the members' names.
    bool overrideListFile = false;
    std::string listFileText;
    // Attributes flags field, and extra bytes appended to the member.
    uint32_t attributeBlocks = 7;
    uint32_t attributesExtraBytes = 0;

    // Adds a member; answers its block index.
    uint32_t Add(const BuilderMember& member);
    uint32_t Add(const std::string& name, const std::vector<uint8_t>& data, uint32_t flags = 0);

    // Slots written after the members were placed (overwriting them).
    struct ForcedSlot {
        uint32_t slot;
        Karvo::HashEntry entry;
    };
    std::vector<ForcedSlot> forcedSlots;
    // A deleted slot at the given index.
    void ForceDeletedSlot(uint32_t slot);
    // A slot that names `name` and points at the block index.
    void ForceSlot(uint32_t slot, const std::string& name, uint32_t blockIndex);

    std::vector<uint8_t> Build(BuildLayout* layout = nullptr) const;

    // The home slot of a name in a table of `entries` slots.
    static uint32_t HomeSlot(const std::string& name, uint32_t entries);

    std::vector<BuilderMember> members;
};

// Writes the bytes to a file; false on failure.
bool WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Opens the bytes as an archive on an in-memory unit (the archive holds the
// only reference on it).
bool OpenArchiveBytes(const std::vector<uint8_t>& bytes, uint32_t flags, QFileArchive* out, int32_t priority = 0,
                      const char* name = "memory.krv");

}  // namespace Varnholt::Test
