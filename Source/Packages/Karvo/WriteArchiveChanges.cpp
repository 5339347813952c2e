// Writing a modified or new archive back when its last reference goes.
#include "Packages/Karvo/WriteArchiveChanges.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/Lookup.h"

namespace Varnholt::Karvo {

namespace {

thread_local const Archive* t_writingBack = nullptr;

void Report(const char* message)
{
    std::fprintf(stderr, "*** WriteArchiveChanges: %s\n", message);
}

bool IsReserved(const CoreString& name)
{
    return name == k_listFileName || name == k_attributesName || name == k_signatureName;
}

// Drops the entries without KRV_FILE_EXISTS and points every slot at its
// entry's new index. A slot whose entry was dropped (or that points past the
// table) is freed, and names that only such slots carried leave the name set:
// left alone, the slot would name whichever entry moved into its old index.
void CompactTables(Archive* archive)
{
    const auto count = static_cast<std::uint32_t>(archive->blockTable.size());
    constexpr std::uint32_t k_dropped = 0xFFFFFFFFu;
    Vector<std::uint32_t> newIndex(count, k_dropped);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!(archive->blockTable[i].flags & KRV_FILE_EXISTS))
            continue;
        newIndex[i] = kept;
        if (kept != i)
            archive->blockTable[kept] = archive->blockTable[i];
        ++kept;
    }
    archive->blockTable.resize(kept);
    archive->header.blockTableEntries = kept;

    struct Pair {
        std::uint32_t a;
        std::uint32_t b;
    };
    Vector<Pair> freed;
    Vector<Pair> live;
    for (HashEntry& slot : archive->hashTable) {
        if (slot.blockIndex > k_hashSlotLastUsed)
            continue;
        if (slot.blockIndex >= count || newIndex[slot.blockIndex] == k_dropped) {
            freed.push_back({slot.hashA, slot.hashB});
            slot.blockIndex = k_hashSlotDeleted;
        } else {
            slot.blockIndex = newIndex[slot.blockIndex];
            live.push_back({slot.hashA, slot.hashB});
        }
    }
    if (freed.empty())
        return;
    auto same = [](const Pair& x, const Pair& y) { return x.a == y.a && x.b == y.b; };
    for (auto it = archive->names.begin(); it != archive->names.end();) {
        const Pair key{HashName(k_hashCheckA, it->first.c_str()), HashName(k_hashCheckB, it->first.c_str())};
        auto matches = [&](const Pair& p) { return same(p, key); };
        if (std::any_of(freed.begin(), freed.end(), matches) && std::none_of(live.begin(), live.end(), matches))
            it = archive->names.erase(it);
        else
            ++it;
    }
}

bool WriteMember(Archive* archive, const char* name, const std::uint8_t* data, std::uint32_t length,
                 const char* createMessage, const char* writeMessage, const char* closeMessage)
{
    IOKarvoUnit* member = nullptr;
    if (!QFileCreateFile(archive, name, length, KRV_FILE_COMPRESSED, &member)) {
        Report(createMessage);
        return false;
    }
    bool ok = true;
    if (length != 0 && !QFileWriteFile(member, data, length)) {
        Report(writeMessage);
        ok = false;
    }
    if (!QFileCloseFile(member)) {
        Report(closeMessage);
        ok = false;
    }
    return ok;
}

bool WriteAttributes(Archive* archive)
{
    // N counts the attributes member's own entry, created below.
    const auto n = static_cast<std::uint32_t>(archive->blockTable.size()) + 1;
    const std::uint32_t length = 8 + 28 * n;
    IOKarvoUnit* member = nullptr;
    if (!QFileCreateFile(archive, k_attributesName, length, KRV_FILE_COMPRESSED, &member)) {
        Report("creating attributes file failed");
        return false;
    }
    Vector<std::uint8_t> header(8), crcs(4ull * n), times(8ull * n), digests(16ull * n);
    StoreU32LE(header.data(), k_attributesVersion);
    StoreU32LE(header.data() + 4, k_attributeCRC32 | k_attributeFileTime | k_attributeMD5);
    {
        for (std::uint32_t i = 0; i + 1 < n && i < archive->blockTable.size(); ++i) {
            const BlockEntry& entry = archive->blockTable[i];
            StoreU32LE(crcs.data() + 4ull * i, entry.crc32);
            StoreU64LE(times.data() + 8ull * i, entry.fileTime);
            std::memcpy(digests.data() + 16ull * i, entry.md5, 16);
        }
    }
    bool ok = true;
    struct Block {
        const Vector<std::uint8_t>* bytes;
        const char* message;
    } blocks[] = {
        {&header, "writing attributes file header failed"},
        {&crcs, "writing attributes file CRC block failed"},
        {&times, "writing attributes file time block failed"},
        {&digests, "writing attributes file MD5 block failed"},
    };
    for (const Block& block : blocks)
        if (!QFileWriteFile(member, block.bytes->data(), static_cast<std::uint32_t>(block.bytes->size()))) {
            Report(block.message);
            ok = false;
        }
    if (!QFileCloseFile(member)) {
        Report("closing attributes file failed");
        ok = false;
    }
    return ok;
}

// The table's stored form: compressed with zlib when allowed and shorter,
// then enciphered.
Vector<std::uint8_t> EncodeTable(Vector<std::uint8_t> bytes, bool compress, std::uint32_t key)
{
    if (compress && !bytes.empty()) {
        static const QCompMethod k_tableMethods[1] = {{kCompMethodZlib, 0}};
        Vector<std::uint8_t> stored(bytes.size());
        auto length = static_cast<std::uint32_t>(bytes.size());
        bool needsChecksum = false;
        if (System_QComp::Compress(stored.data(), &length, &needsChecksum, bytes.data(),
                                   static_cast<std::uint32_t>(bytes.size()), 1, k_tableMethods) &&
            length < bytes.size()) {
            stored.resize(length);
            bytes.swap(stored);
        }
    }
    EncipherBlock(bytes.data(), static_cast<std::uint32_t>(bytes.size()), key);
    return bytes;
}

bool WriteBack(Archive* archive);

}  // namespace

std::uint32_t GetRewriteHashTableSize(std::uint32_t blockEntries)
{
    if (blockEntries >= 0x8000 && blockEntries <= 0xFFFF)
        return 0x10000;
    const std::uint32_t wanted = std::max<std::uint32_t>(4, static_cast<std::uint32_t>(4u * blockEntries) / 3);
    std::uint32_t size = 4;
    while (size < wanted && size < 0x80000000u)
        size <<= 1;
    return size;
}

bool IsWritingArchiveChanges(const Archive* archive)
{
    return archive != nullptr && t_writingBack == archive;
}

bool WriteArchiveChanges(Archive* archive)
{
    if (!archive || !archive->ioUnit)
        return false;
    // Never write tables over the ones that could not be read.
    if (archive->tablesLoadFailed) {
        Report("the archive's tables failed to load");
        SetArchiveError(QFILE_ERROR_FILE_INVALID, "WriteArchiveChanges - QFILE_ERROR_FILE_INVALID - %s",
                        archive->name);
        return false;
    }
    const Archive* outer = t_writingBack;
    t_writingBack = archive;
    const bool result = WriteBack(archive);
    t_writingBack = outer;
    return result;
}

namespace {

bool WriteBack(Archive* archive)
{
    IOUnit* unit = archive->ioUnit;
    archive->locale = 0;
    archive->platform = 0;
    archive->checksumFlags = k_attributeCRC32;
    CompactTables(archive);

    // The name list: every real member, in the order of the name set.
    Vector<std::uint8_t> text;
    for (const auto& item : archive->names) {
        if (!item.second || IsReserved(item.first))
            continue;
        text.insert(text.end(), item.first.begin(), item.first.end());
        text.push_back('\r');
        text.push_back('\n');
    }
    bool result = WriteMember(archive, k_listFileName, text.data(), static_cast<std::uint32_t>(text.size()),
                              "creating listfile failed", "writing listfile failed", "closing listfile failed");
    if (!WriteAttributes(archive))
        result = false;

    RehashArchive(archive, GetRewriteHashTableSize(static_cast<std::uint32_t>(archive->blockTable.size())));

    const std::uint64_t start = archive->archiveStart;
    const bool version0 = archive->header.formatVersion == 0;
    const bool compress = !version0 && archive->tablesCompressed;
    const std::uint64_t hashPosition = GetArchiveDataEnd(archive);

    const auto slots = static_cast<std::uint32_t>(archive->hashTable.size());
    Vector<std::uint8_t> hashBytes(16ull * slots);
    for (std::uint32_t i = 0; i < slots; ++i)
        SerializeHashEntry(archive->hashTable[i], hashBytes.data() + 16ull * i);
    Vector<std::uint8_t> hashStored = EncodeTable(std::move(hashBytes), compress, k_hashTableKey);

    const auto blocks = static_cast<std::uint32_t>(archive->blockTable.size());
    Vector<std::uint8_t> blockBytes(16ull * blocks);
    Vector<std::uint8_t> highWords(2ull * blocks);
    bool needsExtended = false;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const BlockEntry& entry = archive->blockTable[i];
        const std::uint64_t relative = entry.offset - start;
        std::uint8_t* p = blockBytes.data() + 16ull * i;
        StoreU32LE(p, static_cast<std::uint32_t>(relative));
        StoreU32LE(p + 4, entry.storedSize);
        StoreU32LE(p + 8, entry.size);
        StoreU32LE(p + 12, entry.flags);
        StoreU16LE(highWords.data() + 2ull * i, static_cast<std::uint16_t>(relative >> 32));
        if (relative >> 32)
            needsExtended = true;
    }
    Vector<std::uint8_t> blockStored = EncodeTable(std::move(blockBytes), compress, k_blockTableKey);
    const bool writeExtended = !version0 && needsExtended;

    // A header must not name tables that did not reach the file: the
    // archive would then be taken for a valid one with damaged tables.
    bool tablesWritten = true;
    if (!unit->Write(hashStored.data(), hashPosition, static_cast<std::uint32_t>(hashStored.size()))) {
        Report("writing hash table failed");
        tablesWritten = false;
    }
    const std::uint64_t blockPosition = hashPosition + hashStored.size();
    if (!unit->Write(blockStored.data(), blockPosition, static_cast<std::uint32_t>(blockStored.size())))
        tablesWritten = false;
    const std::uint64_t extendedPosition = blockPosition + blockStored.size();
    std::uint64_t end = extendedPosition;
    if (writeExtended) {
        if (!unit->Write(highWords.data(), extendedPosition, static_cast<std::uint32_t>(highWords.size()))) {
            Report("writing extended block table failed");
            tablesWritten = false;
        }
        end += highWords.size();
    }
    if (!tablesWritten)
        result = false;

    ArchiveHeader header;
    header.magic = k_archiveMagic;
    header.headerSize = version0 ? k_headerSizeVersion0 : k_headerSize;
    header.archiveSize = static_cast<std::uint32_t>(end - start);
    header.formatVersion = archive->header.formatVersion;
    header.sectorShift = archive->header.sectorShift;
    const std::uint64_t hashRelative = hashPosition - start;
    const std::uint64_t blockRelative = blockPosition - start;
    header.hashTableOffset = static_cast<std::uint32_t>(hashRelative);
    header.blockTableOffset = static_cast<std::uint32_t>(blockRelative);
    header.hashTableEntries = slots;
    header.blockTableEntries = blocks;
    header.extendedTableOffset = writeExtended ? extendedPosition - start : 0;
    header.hashTableOffsetHigh = version0 ? 0 : static_cast<std::uint16_t>(hashRelative >> 32);
    header.blockTableOffsetHigh = version0 ? 0 : static_cast<std::uint16_t>(blockRelative >> 32);
    archive->header = header;

    // Without its tables the header still goes out, with the magic left
    // zero, so the file stays marked as not valid.
    if (!tablesWritten)
        header.magic = 0;
    std::uint8_t headerBytes[k_headerSize];
    SerializeArchiveHeader(header, headerBytes);
    if (!unit->Write(headerBytes, start, header.headerSize)) {
        Report("writing archive header failed");
        result = false;
    }
    unit->SetSize(end);
    if (!unit->Flush()) {
        Report("flushing archive failed");
        result = false;
    }

    ReleaseArchiveNames(archive);
    if (archive->namesUseCount > 0)
        Report("listfile was Acquired more than Released");
    return result;
}

}  // namespace

}  // namespace Varnholt::Karvo
