// Loading an archive's tables and attributes; finding and removing hash slots.
#include <cstdio>
#include <cstring>

#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "System/File/StreamingSeam.h"
#include "System/Memory/Memory.h"

namespace Varnholt::Karvo {

namespace {

// A block of the core allocator that is not zero-filled: decoders write
// every byte they produce, and a block that fails to decode is dropped
// without its pages ever being touched.
class RawBuffer {
public:
    // A zero size is raised to 1, so even an empty table asks the allocator for a real block.
    explicit RawBuffer(std::uint64_t size)
        : m_data(static_cast<std::uint8_t*>(Memory::Allocate(size ? size : 1, 0, __FILE__, __LINE__, "Karvo")))
    {
    }
    ~RawBuffer() { Memory::Free(m_data); }
    // Copying is deleted because two owners would each free the same block.
    RawBuffer(const RawBuffer&) = delete;
    RawBuffer& operator=(const RawBuffer&) = delete;
    std::uint8_t* data() const { return m_data; }

private:
    std::uint8_t* m_data;
};

// A zero count succeeds without touching the unit, so an empty stored table gets past the read and
// is refused later by DecodeTable, which rejects a stored size of 0.
bool ReadExact(IOUnit* unit, void* buffer, std::uint64_t position, std::uint64_t count)
{
    if (count == 0)
        return true;
    return unit->Read(buffer, position, static_cast<std::uint32_t>(count), nullptr);
}

// Reads and decodes one table of `extent` into `output` (16 × entries bytes).
bool ReadTable(Archive* archive, const TableExtent& extent, std::uint32_t key, Vector<std::uint8_t>* output)
{
    // Position and sizes mean something only in a valid extent, so this comes before they are used
    // to allocate and read.
    if (!extent.valid)
        return false;
    RawBuffer stored(extent.storedSize);
    if (!ReadExact(archive->ioUnit, stored.data(), extent.position, extent.storedSize))
        return false;
    RawBuffer table(16ull * extent.entries);
    // Decoding deciphers inside the stored buffer, which is thrown away afterwards, so the changed
    // bytes are never seen by a caller.
    if (!DecodeTable(stored.data(), static_cast<std::uint32_t>(extent.storedSize), key, table.data(), extent.entries))
        return false;
    // The output is assigned only after a full decode; on each failure above it keeps what it
    // held.
    output->assign(table.data(), table.data() + 16ull * extent.entries);
    return true;
}

// The format must contain exactly one %s, which receives the name.
void Warn(const char* format, const char* name)
{
    std::fprintf(stderr, format, name);
}

// Reads "(attributes)" through the member reader, like any member.
void LoadAttributes(Archive* archive)
{
    // The count comes from the archive's own block table, so the loaded table must already be
    // swapped in when this runs.
    std::uint32_t entries = static_cast<std::uint32_t>(archive->blockTable.size());
    bool ok = false;
    // Loading tables is no call of the caller's: a missing member leaves the
    // last error as it was.
    const std::uint32_t lastError = QFileGetLastError();
    // Starts as null because the release at the end tests it whatever result the open returned.
    IOKarvoUnit* member = nullptr;
    if (QFileOpenFileEx(archive, k_attributesName, nullptr, QFILE_FLAG_CLOSED_ARCHIVES, &member) ==
        QFILE_OPENED_MEMBER) {
        std::uint64_t length = 0;
        std::uint8_t* data = nullptr;
        std::uint32_t size = 0;
        // The length rule is checked before anything is read.
        if (member->GetSize(&length) && length >= 8 && length <= 512ull * entries + 8 &&
            ReadWholeMember(member, 0, &data, &size)) {
            // The flags sit at offset 4 and the data starts at offset 8, which is why a length
            // under 8 is refused above.
            std::uint32_t flags = LoadU32LE(data + 4);
            if (IsAttributesLengthValid(size, flags, entries)) {
                const std::uint8_t* p = data + 8;
                // Each flag adds one whole column, in the fixed order CRC32, time, MD5, and p must
                // move past a column that is present before the next is read. With 10 entries and
                // all three flags, the CRCs fill bytes 8 to 47, the times 48 to 127 and the
                // digests 128 to 287.
                if (flags & k_attributeCRC32) {
                    for (std::uint32_t i = 0; i < entries; ++i)
                        archive->blockTable[i].crc32 = LoadU32LE(p + 4 * i);
                    p += 4ull * entries;
                }
                if (flags & k_attributeFileTime) {
                    for (std::uint32_t i = 0; i < entries; ++i)
                        archive->blockTable[i].fileTime = LoadU64LE(p + 8 * i);
                    p += 8ull * entries;
                }
                if (flags & k_attributeMD5) {
                    for (std::uint32_t i = 0; i < entries; ++i)
                        std::memcpy(archive->blockTable[i].md5, p + 16 * i, 16);
                }
                ok = true;
            }
        }
        // Outside the length test, so a buffer is released even when the read or the length check
        // failed; data is still null if nothing was read.
        Memory::Free(data);
    }
    if (member)
        IOUnit::Release(member);
    SetLastError(lastError);
    // A missing, unreadable or badly sized member only causes this warning; the block table stays
    // usable without its attributes.
    if (!ok)
        Warn("Unable to read extra attributes: \"%s\"\n", archive->name);
}

}  // namespace

bool DecodeTable(std::uint8_t* stored, std::uint32_t storedSize, std::uint32_t key, std::uint8_t* output,
                 std::uint32_t entries)
{
    std::uint64_t size = 16ull * entries;
    // The stored size decides the format, so it must lie between 1 and the decoded size. For 4
    // entries the decoded size is 64: 64 stored bytes are a plain table, 1 to 63 a compressed one,
    // and 65 or more are refused.
    if (entries == 0 || entries > k_maximumTableEntries || storedSize == 0 || storedSize > size)
        return false;
    // Deciphers in place, before any decompression, so the caller's stored bytes are changed and
    // cannot be decoded a second time.
    DecipherBlock(stored, storedSize, key);
    if (storedSize == size) {
        std::memcpy(output, stored, storedSize);
        return true;
    }
    std::uint32_t length = static_cast<std::uint32_t>(size);
    // length goes in as the room in output and comes back as the bytes produced; a stream that
    // yields fewer than the full table is a failure.
    return System_QComp::Decompress(output, &length, stored, storedSize) && length == size;
}

// Leaves the archive loaded but without members. hashEntries must be a power of two, because
// FindHashEntry uses the count minus 1 as its probe mask.
void ResetArchiveTables(Archive* archive, std::uint32_t hashEntries)
{
    archive->blockTable.clear();
    archive->fileBlocks = 0;
    archive->header.blockTableEntries = 0;
    // Setting all bits gives every slot the block index that lookups read as never used, so a
    // search stops at its home slot.
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof empty);
    archive->hashTable.assign(hashEntries, empty);
    archive->header.hashTableEntries = hashEntries;
    archive->digestIndex.clear();
    // An empty index matches an empty block table, so it counts as valid at once.
    archive->digestIndexValid = 1;
    archive->tablesLoaded = 1;
}

namespace {

// A table that cannot be read leaves the archive with empty tables, marked
// so that no change is ever written over the ones still in the file.
bool FailTableLoad(Archive* archive, const char* message)
{
    Warn(message, archive->name);
    // One empty slot is the smallest table that works: the mask is 0, each name lands on slot 0,
    // and the lookup returns -1. The reset also sets tablesLoaded, so the failed load is not tried
    // again.
    ResetArchiveTables(archive, 1);
    archive->tablesLoadFailed = 1;
    return false;
}

// Fills the caller's table rather than the archive's. On failure the archive has already been
// reset by FailTableLoad, and the caller must not store anything over that.
bool LoadHashTable(Archive* archive, std::uint64_t fileSize, Vector<HashEntry>* table, bool* compressed)
{
    const ArchiveHeader& header = archive->header;
    const TableExtent extent = GetHashTableExtent(header, archive->archiveStart, archive->archiveEnd, fileSize);
    Vector<std::uint8_t> bytes;
    if (header.hashTableEntries == 0 || !ReadTable(archive, extent, k_hashTableKey, &bytes))
        return FailTableLoad(archive, "Unable to read archive hash table: \"%s\"\n");
    table->resize(header.hashTableEntries);
    for (std::uint32_t i = 0; i < header.hashTableEntries; ++i) {
        (*table)[i] = ParseHashEntry(bytes.data() + 16ull * i);
        (*table)[i].reserved = 0;
    }
    *compressed = *compressed || extent.compressed;
    return true;
}

// The block table, with the high words of the offsets from the extended
// table where there is one.
bool LoadBlockTable(Archive* archive, std::uint64_t fileSize, Vector<BlockEntry>* table, bool* compressed)
{
    const ArchiveHeader& header = archive->header;
    const std::uint64_t start = archive->archiveStart;
    const std::uint32_t entries = header.blockTableEntries;
    // No blocks is a valid state, unlike an empty hash table, which fails the load.
    if (entries == 0)
        return true;
    const TableExtent extent = GetBlockTableExtent(header, start, archive->archiveEnd, fileSize);
    Vector<std::uint8_t> bytes;
    if (!ReadTable(archive, extent, k_blockTableKey, &bytes))
        return FailTableLoad(archive, "Unable to read archive block table: \"%s\"\n");
    *compressed = *compressed || extent.compressed;
    table->resize(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint8_t* p = bytes.data() + 16ull * i;
        BlockEntry& entry = (*table)[i];
        // Offsets in the table are relative to the archive's start; adding it here makes them
        // positions in the whole file.
        entry.offset = start + LoadU32LE(p);
        entry.storedSize = LoadU32LE(p + 4);
        entry.size = LoadU32LE(p + 8);
        entry.flags = LoadU32LE(p + 12);
    }
    if (header.extendedTableOffset == 0)
        return true;
    const TableExtent extended = GetExtendedTableExtent(header, start, fileSize);
    Vector<std::uint8_t> high(static_cast<std::size_t>(extended.storedSize));
    if (!extended.valid || !ReadExact(archive->ioUnit, high.data(), extended.position, extended.storedSize))
        return FailTableLoad(archive, "Unable to read extended block table: \"%s\"\n");
    // Each entry has a 16-bit high word, added on top of the offset computed above. A high word of
    // 2 adds 0x200000000, and because it is an addition the archive start already included is
    // kept.
    for (std::uint32_t i = 0; i < entries; ++i)
        (*table)[i].offset += static_cast<std::uint64_t>(LoadU16LE(high.data() + 2ull * i)) << 32;
    return true;
}

}  // namespace

void LoadArchiveTables(Archive* archive)
{
    if (!archive)
        return;
    // Lookups on several threads may reach the first load at once; the
    // registry mutex, which every lookup holds, serialises it.
    RegistryLock registryLock;
    // The hash table test also stops a nested call while attributes are being loaded, when the
    // tables are in place but tablesLoaded is not yet set.
    if (archive->tablesLoaded || !archive->hashTable.empty() || !archive->ioUnit || archive->IsView())
        return;
    // Holds the archive through the load, including the opening and releasing of the attributes
    // member. It pairs with ReleaseArchive at the end, so no return may be added in between.
    archive->references.fetch_add(1);

    std::uint64_t fileSize = 0;
    if (!archive->ioUnit->GetSize(&fileSize))
        fileSize = 0;
    // Both tables are built in locals and swapped in together, so a bad block table never leaves a
    // good hash table installed beside it.
    Vector<HashEntry> hashTable;
    Vector<BlockEntry> blockTable;
    bool compressed = false;
    if (LoadHashTable(archive, fileSize, &hashTable, &compressed) &&
        LoadBlockTable(archive, fileSize, &blockTable, &compressed)) {
        archive->hashTable.swap(hashTable);
        archive->blockTable.swap(blockTable);
        if (compressed)
            archive->tablesCompressed = 1;
        // Attributes are skipped only when streaming is active and the setting is non-zero. They
        // come after the swap because the member is opened by name and its values go into the
        // archive's block table.
        if (!(IsStreamingActive() && SkipArchiveAttributes.load() != 0))
            LoadAttributes(archive);
        archive->tablesLoaded = 1;
        // The index no longer matches the new block table. The failure path does not get here, as
        // its reset has already set both fields.
        archive->digestIndexValid = 0;
    }
    ReleaseArchive(archive);
}

// Returns the slot of the name for the archive's current locale and platform, or -1. The tables
// are loaded on first use.
std::int32_t FindHashEntry(Archive* archive, const char* name, std::uint8_t* deletionMarker)
{
    // Cleared first so that every return of -1 leaves it at 0.
    if (deletionMarker)
        *deletionMarker = 0;
    if (!archive || !name)
        return -1;
    LoadArchiveTables(archive);
    std::uint32_t count = static_cast<std::uint32_t>(archive->hashTable.size());
    if (count == 0)
        return -1;
    std::uint32_t mask = count - 1;  // the slot count is a power of two
    // With 8 slots the mask is 7; a home slot of 6 is probed as 6, 7, 0, 1 and so on.
    std::uint32_t home = HashName(k_hashIndex, name) & mask;
    if (home >= count || archive->hashTable[home].blockIndex == k_hashSlotEmpty)
        return -1;
    // Names are not stored in the slots; two further hashes of the name stand in for a comparison.
    std::uint32_t a = HashName(k_hashCheckA, name);
    std::uint32_t b = HashName(k_hashCheckB, name);
    std::uint32_t slot = home;
    // The table is a power of two in size (checked when it loads), so the
    // probes wrap back to the home slot; the count bounds them regardless.
    std::uint32_t probes = 0;
    do {
        const HashEntry& entry = archive->hashTable[slot];
        // A never-used slot ends the chain, whereas a deleted one is stepped over, since entries
        // placed after it must stay reachable.
        if (entry.blockIndex == k_hashSlotEmpty)
            return -1;
        if (entry.blockIndex != k_hashSlotDeleted && entry.hashA == a && entry.hashB == b &&
            entry.locale == archive->locale && entry.platform == archive->platform) {
            // A matching slot with an index outside the block table ends the search as not found,
            // so callers can index the block table with the result.
            if (entry.blockIndex >= archive->blockTable.size()) {
                std::fprintf(stderr, "Archive \"%s\" has a damaged hash table entry for \"%s\"\n", archive->name, name);
                return -1;
            }
            // A deletion marker is still a found entry; the caller must look at this flag to tell
            // it from a normal member.
            if (deletionMarker)
                *deletionMarker = (archive->blockTable[entry.blockIndex].flags & KRV_FILE_DELETE_MARKER) ? 1 : 0;
            return static_cast<std::int32_t>(slot);
        }
        slot = (slot + 1) & mask;
    } while (slot != home && ++probes < count);
    return -1;
}

// A negative slot means look the name up; any other slot must be the one that belongs to name,
// since only its range is checked.
bool DeleteHashEntry(Archive* archive, const char* name, std::int32_t slot)
{
    if (!archive || !name)
        return false;
    // Lookups on other threads read the tables under the registry mutex.
    RegistryLock tables;
    // The lookup takes the registry lock again inside LoadArchiveTables, so the lock has to allow
    // the same thread to enter twice.
    if (slot < 0)
        slot = FindHashEntry(archive, name, nullptr);
    const auto count = static_cast<std::uint32_t>(archive->hashTable.size());
    if (slot < 0 || static_cast<std::uint32_t>(slot) >= count)
        return false;
    archive->names.erase(CoreString(name));
    HashEntry& entry = archive->hashTable[static_cast<std::uint32_t>(slot)];
    // The range test keeps the special empty and deleted index values from being used as block
    // numbers.
    if (entry.blockIndex < archive->blockTable.size())
        archive->blockTable[entry.blockIndex].flags &= ~KRV_FILE_EXISTS;
    const std::uint32_t next = (static_cast<std::uint32_t>(slot) + 1) & (count - 1);
    // If the next slot is empty, no chain runs through this one and it can become empty too.
    // Otherwise it must be marked deleted, or lookups would stop here and miss later entries. In a
    // table of 8, the slot after 7 is 0.
    entry.blockIndex = archive->hashTable[next].blockIndex == k_hashSlotEmpty ? k_hashSlotEmpty : k_hashSlotDeleted;
    // The known end of the data may have depended on the removed block, so it is forgotten.
    archive->dataEnd = k_dataEndUnknown;
    return true;
}

}  // namespace Varnholt::Karvo
