/*
 * Builds archive images in memory, with optional deliberate damage, and opens them for tests.
 * Build first completes the member list, since the attributes need the final member count, then
 * encodes each member at its offset and derives the hash and block tables from the results. The
 * header's space is reserved at the start and filled in last, when the table offsets and the total
 * size are known. Offsets inside the archive are relative to its start, while the positions
 * reported in BuildLayout are absolute in the file. Blocks and tables are compressed before they
 * are enciphered.
 */
#include "ArchiveBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <zlib.h>

#include "Packages/IOUnit/IOUnit.h"
#include "TestUnit.h"

namespace Varnholt::Test {

using namespace Varnholt::Karvo;

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    uint8_t b[4];
    StoreU32LE(b, v);
    out.insert(out.end(), b, b + 4);
}

void Put64(std::vector<uint8_t>& out, uint64_t v)
{
    uint8_t b[8];
    StoreU64LE(b, v);
    out.insert(out.end(), b, b + 8);
}

// A stored block: method byte 0x02 and a zlib stream when that is shorter
// than the data, else the data itself.
std::vector<uint8_t> StoreBlock(const uint8_t* data, uint32_t length, bool compress)
{
    // A single byte cannot get shorter, since the method byte alone would already take its place.
    if (compress && length > 1) {
        uLongf capacity = compressBound(length);
        std::vector<uint8_t> packed(capacity + 1);
        // compress2 replaces capacity with the stream's length. The comparison counts the method
        // byte and is strict: a 511-byte stream for a 512-byte sector would total 512, so the
        // sector stays raw. A block as long as its data therefore never carries a method byte.
        if (compress2(packed.data() + 1, &capacity, data, length, 9) == Z_OK && capacity + 1 < length) {
            packed[0] = 0x02;
            packed.resize(capacity + 1);
            return packed;
        }
    }
    return std::vector<uint8_t>(data, data + length);
}

// Returns the member exactly as it lies in the archive, in one of three shapes: plain data, one
// block, or an offset table followed by sectors. For plain data the encoder, compress and
// checksums settings have no effect on the bytes.
std::vector<uint8_t> EncodeMember(const BuilderMember& m, uint32_t flags, uint32_t sectorSize, uint32_t key)
{
    const uint32_t size = static_cast<uint32_t>(m.data.size());
    const bool enciphered = (flags & KRV_FILE_ENCRYPTED) != 0;
    if ((flags & k_storageMask) == 0)
        return m.data;
    if (flags & KRV_FILE_SINGLE_UNIT) {
        std::vector<uint8_t> block =
            m.encoder ? m.encoder(m.data.data(), size) : StoreBlock(m.data.data(), size, m.compress);
        if (enciphered)
            EncipherBlock(block.data(), static_cast<uint32_t>(block.size()), key);
        return block;
    }
    const uint32_t sectors = GetSectorCount(size, sectorSize);
    const bool entry = m.checksums != BuilderMember::Checksums::None;
    // One offset per sector, one for the end of the last sector and, with checksums, one for the
    // end of the checksum block. Three sectors need 4 words, so the first sector starts at 16;
    // with checksums it is 5 words and 20.
    const uint32_t tableWords = sectors + 1 + (entry ? 1 : 0);
    std::vector<uint32_t> table(tableWords);
    std::vector<uint8_t> body;
    std::vector<uint32_t> sums;
    uint32_t position = 4 * tableWords;
    for (uint32_t i = 0; i < sectors; ++i) {
        uint32_t expected = GetExpectedSectorLength(i, size, sectorSize);
        const uint8_t* plain = m.data.data() + uint64_t(i) * sectorSize;
        std::vector<uint8_t> block = m.encoder ? m.encoder(plain, expected) : StoreBlock(plain, expected, m.compress);
        // Taken over the stored bytes, after compression but before enciphering, so this must stay
        // ahead of EncipherBlock. Each sector is then enciphered with its own key, key + i.
        sums.push_back(ComputeSectorChecksum(block.data(), static_cast<uint32_t>(block.size())));
        if (enciphered)
            EncipherBlock(block.data(), static_cast<uint32_t>(block.size()), key + i);
        table[i] = position;
        position += static_cast<uint32_t>(block.size());
        body.insert(body.end(), block.begin(), block.end());
    }
    // End of the last sector and also the start of the checksum block. Every length is the
    // difference between two neighbouring words.
    table[sectors] = position;
    if (entry) {
        std::vector<uint8_t> sumBlock;
        switch (m.checksums) {
        case BuilderMember::Checksums::Valid:
        case BuilderMember::Checksums::Corrupt:
            // XOR with a nonzero constant guarantees a value different from the right one. It
            // needs at least one sector.
            if (m.checksums == BuilderMember::Checksums::Corrupt)
                sums[0] ^= 0x5A5A5A5A;
            for (uint32_t s : sums)
                Put32(sumBlock, s);
            break;
        case BuilderMember::Checksums::Zero: sumBlock.assign(4ull * sectors, 0); break;
        default: break;
        }
        // Stored raw: a block of exactly 4 × S bytes needs no method byte.
        body.insert(body.end(), sumBlock.begin(), sumBlock.end());
        // With Checksums::Empty no case above fills sumBlock, so this word equals the one before
        // it and the block has length 0. The sums stay in plain form even in an enciphered member.
        table[sectors + 1] = position + static_cast<uint32_t>(sumBlock.size());
    }
    std::vector<uint8_t> out;
    for (uint32_t t : table)
        Put32(out, t);
    // Done last because all offsets must be in place. The table uses key - 1, apart from the
    // sector keys that start at key.
    if (enciphered)
        EncipherBlock(out.data(), static_cast<uint32_t>(out.size()), key - 1);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The gap is added after enciphering as plain 0xA5 bytes. It is part of the returned vector, so
// the stored size reported for the hash table includes it.
std::vector<uint8_t> StoreTable(std::vector<uint8_t> plain, bool compress, uint32_t key, uint32_t gap)
{
    std::vector<uint8_t> stored = StoreBlock(plain.data(), static_cast<uint32_t>(plain.size()), compress);
    EncipherBlock(stored.data(), static_cast<uint32_t>(stored.size()), key);
    stored.insert(stored.end(), gap, 0xA5);
    return stored;
}

}  // namespace

// The index is also the block index, because Build keeps the added members first and in this
// order.
uint32_t ArchiveBuilder::Add(const BuilderMember& member)
{
    members.push_back(member);
    return static_cast<uint32_t>(members.size() - 1);
}

uint32_t ArchiveBuilder::Add(const std::string& name, const std::vector<uint8_t>& data, uint32_t flags)
{
    BuilderMember m;
    m.name = name;
    m.data = data;
    m.flags = flags;
    return Add(m);
}

// All fields are 0xFF except the block index, which alone marks the slot as deleted.
void ArchiveBuilder::ForceDeletedSlot(uint32_t slot)
{
    HashEntry e;
    std::memset(&e, 0xFF, sizeof e);
    e.blockIndex = k_hashSlotDeleted;
    forcedSlots.push_back({slot, e});
}

// The block index is not checked, so a test can point a valid name at any entry, even one that
// does not exist.
void ArchiveBuilder::ForceSlot(uint32_t slot, const std::string& name, uint32_t blockIndex)
{
    HashEntry e{};
    e.hashA = HashName(k_hashCheckA, name.c_str());
    e.hashB = HashName(k_hashCheckB, name.c_str());
    e.blockIndex = blockIndex;
    forcedSlots.push_back({slot, e});
}

// The mask replaces a modulo and needs a power of two: 16 entries give a mask of 15.
uint32_t ArchiveBuilder::HomeSlot(const std::string& name, uint32_t entries)
{
    return HashName(k_hashIndex, name.c_str()) & (entries - 1);
}

std::vector<uint8_t> ArchiveBuilder::Build(BuildLayout* layoutOut) const
{
    BuildLayout layout;
    std::vector<uint8_t> file(leadingBytes, 0xEE);
    // Rounds up to a multiple of 512: 100 becomes 512, 512 stays, 513 becomes 1024.
    uint64_t start = leadingBytes ? (uint64_t(leadingBytes) + 511) & ~uint64_t(511) : 0;
    if (withUserData) {
        uint32_t u = static_cast<uint32_t>(userData.size());
        uint64_t userStart = file.size();
        // 523 is the 12 header bytes plus 511 for rounding up. 500 bytes of user data put the
        // archive 512 after the user-data header, 501 bytes put it 1024 after.
        start = userStart + ((uint64_t(u) + 523) & ~uint64_t(511));
        uint8_t header[12];
        SerializeUserDataHeader({k_userDataMagic, u, static_cast<uint32_t>(start - userStart)}, header);
        file.insert(file.end(), header, header + 12);
        file.insert(file.end(), userData.begin(), userData.end());
    }
    file.resize(start, 0);
    layout.archiveStart = start;

    const uint32_t realHeaderSize = headerSize ? headerSize : (formatVersion == 0 ? 32 : 44);
    // A shift by 32 or more is undefined in C++, so the count is reduced here, while the header
    // below still receives sectorShift unchanged.
    const uint32_t sectorSize = 512u << (sectorShift % 32);

    // Members, then the name list and the attributes.
    std::vector<BuilderMember> all = members;
    std::vector<uint32_t> flagsOf;
    if (writeListFile) {
        BuilderMember list;
        list.name = k_listFileName;
        std::string text = listFileText;
        if (!overrideListFile) {
            text.clear();
            // Walks the added members rather than all, so the list names neither itself nor the
            // attributes.
            for (const auto& m : members)
                text += m.name + "\r\n";
        }
        list.data.assign(text.begin(), text.end());
        list.flags = listFileFlags;
        all.push_back(list);
    }
    // Appended while still empty so that n counts it. Its data is filled in below, once the number
    // of entries is fixed.
    if (writeAttributes) {
        BuilderMember attributes;
        attributes.name = k_attributesName;
        attributes.flags = attributesFlags;
        all.push_back(attributes);
    }
    const uint32_t n = static_cast<uint32_t>(all.size());
    if (writeAttributes) {
        std::vector<uint8_t>& a = all.back().data;
        Put32(a, k_attributesVersion);
        Put32(a, attributeBlocks);
        if (attributeBlocks & k_attributeCRC32)
            for (uint32_t i = 0; i < n; ++i) {
                const BuilderMember& m = all[i];
                // The last index is the attributes member itself. Its content cannot include its
                // own checksum, so its entries here and in the arrays below are 0.
                uint32_t crc = m.autoCRC && i + 1 < n
                                   ? static_cast<uint32_t>(crc32(0, m.data.data(), static_cast<uInt>(m.data.size())))
                                   : m.crc32;
                Put32(a, i + 1 < n ? crc : 0);
            }
        if (attributeBlocks & k_attributeFileTime)
            for (uint32_t i = 0; i < n; ++i)
                Put64(a, i + 1 < n ? all[i].fileTime : 0);
        if (attributeBlocks & k_attributeMD5)
            for (uint32_t i = 0; i < n; ++i)
                for (int j = 0; j < 16; ++j)
                    a.push_back(i + 1 < n ? all[i].md5[j] : 0);
        a.insert(a.end(), attributesExtraBytes, 0);
    }

    std::vector<uint8_t> archive(realHeaderSize, 0);
    std::vector<DiskBlockEntry> blocks;
    for (const BuilderMember& m : all) {
        uint32_t flags = m.flags | KRV_FILE_EXISTS;
        if (m.checksums != BuilderMember::Checksums::None)
            flags |= KRV_FILE_SECTOR_CHECKSUMS;
        uint64_t relative = archive.size();
        uint32_t size = static_cast<uint32_t>(m.data.size());
        // The key may depend on the flags, offset and size, so all three are settled first. It
        // uses the real data size; overrideSize alters only the block entry.
        uint32_t key = GetFileKey(m.name.c_str(), flags, relative, size);
        std::vector<uint8_t> stored = EncodeMember(m, flags, sectorSize, key);
        DiskBlockEntry e;
        e.offset = static_cast<uint32_t>(relative);
        e.storedSize = m.overrideStoredSize ? m.storedSize : static_cast<uint32_t>(stored.size());
        e.size = m.overrideSize ? m.size : size;
        e.flags = flags;
        blocks.push_back(e);
        layout.memberPositions.push_back(start + relative);
        // The real length, even when overrideStoredSize puts another value in the block entry, so
        // tests can still find the bytes.
        layout.memberStoredSizes.push_back(static_cast<uint32_t>(stored.size()));
        archive.insert(archive.end(), stored.begin(), stored.end());
    }

    // Hash table.
    std::vector<HashEntry> slots(hashEntries);
    // The all-ones fill is what marks slots as free for the probe loop below.
    if (!slots.empty())
        std::memset(slots.data(), 0xFF, slots.size() * sizeof(HashEntry));
    for (uint32_t i = 0; i < n; ++i) {
        if (all[i].noSlot || hashEntries == 0) {
            // The placeholder keeps memberSlots indexed by member.
            layout.memberSlots.push_back(0xFFFFFFFFu);
            continue;
        }
        uint32_t slot = HomeSlot(all[i].name, hashEntries);
        uint32_t probes = 0;
        // Linear probing with wrap-around: after slot 15 of 16 comes slot 0. The probe count ends
        // the search when the table has no free slot.
        while (slots[slot].blockIndex != k_hashSlotEmpty && slots[slot].blockIndex != k_hashSlotDeleted &&
               probes++ < hashEntries)
            slot = (slot + 1) & (hashEntries - 1);
        HashEntry& e = slots[slot];
        e.hashA = HashName(k_hashCheckA, all[i].name.c_str());
        e.hashB = HashName(k_hashCheckB, all[i].name.c_str());
        e.locale = 0;
        e.platform = 0;
        e.reserved = 0;
        e.blockIndex = i;
        layout.memberSlots.push_back(slot);
    }
    // Applied after placement so forced entries win over members. Slots outside the table are
    // ignored, and memberSlots keeps the original positions.
    for (const ForcedSlot& f : forcedSlots)
        if (f.slot < slots.size())
            slots[f.slot] = f.entry;

    std::vector<uint8_t> hashPlain(16ull * hashEntries);
    for (uint32_t i = 0; i < hashEntries; ++i)
        SerializeHashEntry(slots[i], hashPlain.data() + 16ull * i);
    std::vector<uint8_t> blockPlain;
    for (const DiskBlockEntry& e : blocks) {
        Put32(blockPlain, e.offset);
        Put32(blockPlain, e.storedSize);
        Put32(blockPlain, e.size);
        Put32(blockPlain, e.flags);
    }

    ArchiveHeader h;
    h.magic = k_archiveMagic;
    h.headerSize = realHeaderSize;
    h.formatVersion = formatVersion;
    h.sectorShift = sectorShift;
    h.hashTableEntries = hashEntries;
    h.blockTableEntries = n;

    // Each table's offset is read before its bytes are appended. The gap after the hash table
    // moves the block table along with it.
    uint64_t hashOffset = archive.size();
    std::vector<uint8_t> hashStored = StoreTable(hashPlain, compressTables, k_hashTableKey, hashTableGap);
    archive.insert(archive.end(), hashStored.begin(), hashStored.end());
    uint64_t blockOffset = archive.size();
    std::vector<uint8_t> blockStored = StoreTable(blockPlain, compressTables, k_blockTableKey, 0);
    archive.insert(archive.end(), blockStored.begin(), blockStored.end());
    h.hashTableOffset = static_cast<uint32_t>(hashOffset);
    h.blockTableOffset = static_cast<uint32_t>(blockOffset);
    layout.hashTablePosition = start + hashOffset;
    layout.hashTableStored = hashStored.size();
    layout.blockTablePosition = start + blockOffset;
    layout.blockTableStored = blockStored.size();
    if (writeExtendedTable) {
        h.extendedTableOffset = archive.size();
        layout.extendedTablePosition = start + archive.size();
        for (uint32_t i = 0; i < n; ++i) {
            // One 16-bit word per block entry, low byte first; entries without a supplied word get
            // 0.
            uint16_t high = i < extendedHighWords.size() ? extendedHighWords[i] : 0;
            archive.push_back(static_cast<uint8_t>(high));
            archive.push_back(static_cast<uint8_t>(high >> 8));
        }
    }
    // Covers the header, members and tables, but not leading bytes, user data or the trailer.
    h.archiveSize = static_cast<uint32_t>(archive.size());
    uint8_t headerBytes[44];
    SerializeArchiveHeader(h, headerBytes);
    // The serializer works on 44 bytes, but a shorter header takes only its own length, or the
    // copy would overwrite the first member. A longer one keeps zeros after byte 44.
    std::memcpy(archive.data(), headerBytes, realHeaderSize < 44 ? realHeaderSize : 44);

    file.insert(file.end(), archive.begin(), archive.end());
    layout.end = file.size();
    file.insert(file.end(), trailer.begin(), trailer.end());
    if (layoutOut)
        *layoutOut = layout;
    return file;
}

bool WriteBytesToFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs first so the file is closed even after a short write. Its result counts because
    // buffered data may only fail to be written at that point.
    return std::fclose(f) == 0 && ok;
}

bool OpenArchiveBytes(const std::vector<uint8_t>& bytes, uint32_t flags, QFileArchive* out, int32_t priority,
                      const char* name)
{
    TestUnit* unit = TestUnit::Create(bytes);
    bool ok = QFileOpenArchiveFromIOUnit(unit, name, priority, flags, out);
    // Drops the local reference whether or not opening succeeded; an opened archive holds its own.
    IOUnit::Release(unit);
    return ok;
}

}  // namespace Varnholt::Test
