// Writing a modified or new archive back when its last reference goes.
//
// A change is all or nothing. Everything it writes (the members, then the
// name list, the attributes and the tables) lies behind what the header on
// disk names, and everything is flushed before the one write of the new
// header; a change cut short anywhere leaves the file reading as the archive
// it was. A failed write-back cuts the file back to where the change began.
#include "Packages/Karvo/WriteArchiveChanges.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/MemberUnit.h"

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
    std::uint32_t keptFromFile = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!(archive->blockTable[i].flags & KRV_FILE_EXISTS))
            continue;
        newIndex[i] = kept;
        if (kept != i)
            archive->blockTable[kept] = archive->blockTable[i];
        ++kept;
        if (i < archive->fileBlocks)
            ++keptFromFile;
    }
    archive->blockTable.resize(kept);
    archive->fileBlocks = keptFromFile;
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

// The name list member: every real member, in the order of the name set,
// each name followed by CR LF.
bool WriteNameList(Archive* archive)
{
    Vector<std::uint8_t> text;
    for (const auto& item : archive->names) {
        if (!item.second || IsReserved(item.first))
            continue;
        text.insert(text.end(), item.first.begin(), item.first.end());
        text.push_back('\r');
        text.push_back('\n');
    }
    return WriteMember(archive, k_listFileName, text.data(), static_cast<std::uint32_t>(text.size()),
                       "creating listfile failed", "writing listfile failed", "closing listfile failed");
}

// The attributes member: the CRC-32, file time and MD5 of every entry in
// block order, its own entry last (all zero).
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
        SetArchiveError(QFILE_ERROR_FILE_INVALID, "WriteArchiveChanges - QFILE_ERROR_FILE_INVALID - %s", archive->name);
        return false;
    }
    const Archive* outer = t_writingBack;
    t_writingBack = archive;
    const bool result = WriteBack(archive);
    t_writingBack = outer;
    return result;
}

namespace {

// The tables in their stored form, as the header will name them.
struct StoredTables {
    Vector<std::uint8_t> hash;
    Vector<std::uint8_t> block;
    Vector<std::uint8_t> extended;  // empty when the archive needs none
};

StoredTables EncodeTables(const Archive* archive, bool compress)
{
    StoredTables stored;
    const auto slots = static_cast<std::uint32_t>(archive->hashTable.size());
    Vector<std::uint8_t> hashBytes(16ull * slots);
    for (std::uint32_t i = 0; i < slots; ++i)
        SerializeHashEntry(archive->hashTable[i], hashBytes.data() + 16ull * i);
    stored.hash = EncodeTable(std::move(hashBytes), compress, k_hashTableKey);

    const auto blocks = static_cast<std::uint32_t>(archive->blockTable.size());
    Vector<std::uint8_t> blockBytes(16ull * blocks);
    Vector<std::uint8_t> highWords(2ull * blocks);
    bool needsExtended = false;
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const BlockEntry& entry = archive->blockTable[i];
        const std::uint64_t relative = entry.offset - archive->archiveStart;
        std::uint8_t* p = blockBytes.data() + 16ull * i;
        StoreU32LE(p, static_cast<std::uint32_t>(relative));
        StoreU32LE(p + 4, entry.storedSize);
        StoreU32LE(p + 8, entry.size);
        StoreU32LE(p + 12, entry.flags);
        StoreU16LE(highWords.data() + 2ull * i, static_cast<std::uint16_t>(relative >> 32));
        if (relative >> 32)
            needsExtended = true;
    }
    stored.block = EncodeTable(std::move(blockBytes), compress, k_blockTableKey);
    // A compressed block table without an extended table is read up to the
    // end of the file, so the next change could not append anything while
    // this header still names it; the extended table fixes its end.
    const bool blockCompressed = stored.block.size() < 16ull * blocks;
    if (archive->header.formatVersion != 0 && (needsExtended || blockCompressed))
        stored.extended.swap(highWords);
    return stored;
}

bool WriteBytes(IOUnit* unit, const Vector<std::uint8_t>& bytes, std::uint64_t position)
{
    return bytes.empty() || unit->Write(bytes.data(), position, static_cast<std::uint32_t>(bytes.size()));
}

// The header naming tables stored at `position` and ending at `end`.
ArchiveHeader MakeHeader(const Archive* archive, const StoredTables& tables, std::uint64_t position, std::uint64_t end)
{
    const bool version0 = archive->header.formatVersion == 0;
    const std::uint64_t start = archive->archiveStart;
    const std::uint64_t hashRelative = position - start;
    const std::uint64_t blockRelative = hashRelative + tables.hash.size();
    ArchiveHeader header;
    header.magic = k_archiveMagic;
    header.headerSize = version0 ? k_headerSizeVersion0 : k_headerSize;
    header.archiveSize = static_cast<std::uint32_t>(end - start);
    header.formatVersion = archive->header.formatVersion;
    header.sectorShift = archive->header.sectorShift;
    header.hashTableOffset = static_cast<std::uint32_t>(hashRelative);
    header.blockTableOffset = static_cast<std::uint32_t>(blockRelative);
    header.hashTableEntries = static_cast<std::uint32_t>(archive->hashTable.size());
    header.blockTableEntries = static_cast<std::uint32_t>(archive->blockTable.size());
    header.extendedTableOffset = tables.extended.empty() ? 0 : blockRelative + tables.block.size();
    header.hashTableOffsetHigh = version0 ? 0 : static_cast<std::uint16_t>(hashRelative >> 32);
    header.blockTableOffsetHigh = version0 ? 0 : static_cast<std::uint16_t>(blockRelative >> 32);
    return header;
}

// Cuts off what a change that is not committed appended, and puts back a
// magic the change cleared: the old header and tables were never touched.
void DropAppendedChanges(Archive* archive)
{
    IOUnit* unit = archive->ioUnit;
    if (!unit)
        return;
    if (archive->writeFloor > archive->archiveStart)
        unit->SetSize(archive->writeFloor);
    if (archive->magicCleared) {
        std::uint8_t magic[4];
        StoreU32LE(magic, k_archiveMagic);
        if (unit->Write(magic, archive->archiveStart, sizeof magic) && unit->Flush())
            archive->magicCleared = 0;
    }
}

}  // namespace

void AbandonArchiveChanges(Archive* archive)
{
    if (!archive || archive->flushHook != WriteArchiveChanges)
        return;
    Thread::LockMutex(&archive->mutex);
    archive->flushHook = nullptr;
    // Only what the change appended goes; the header on disk never named it.
    DropAppendedChanges(archive);
    Thread::UnlockMutex(&archive->mutex);
}

bool CommitArchiveTables(Archive* archive, std::uint64_t position, bool compress, std::uint64_t* end)
{
    IOUnit* unit = archive->ioUnit;
    const StoredTables tables = EncodeTables(archive, compress);
    const std::uint64_t blockPosition = position + tables.hash.size();
    const std::uint64_t extendedPosition = blockPosition + tables.block.size();
    *end = extendedPosition + tables.extended.size();
    if (archive->header.formatVersion == 0 && *end - archive->archiveStart > 0xFFFFFFFFull) {
        Report("the tables would lie beyond what a version 0 header can name");
        return false;
    }

    bool written = true;
    if (!WriteBytes(unit, tables.hash, position)) {
        Report("writing hash table failed");
        written = false;
    }
    if (written && !WriteBytes(unit, tables.block, blockPosition)) {
        Report("writing block table failed");
        written = false;
    }
    if (written && !WriteBytes(unit, tables.extended, extendedPosition)) {
        Report("writing extended block table failed");
        written = false;
    }
    // Everything the new header names reaches the disk before the header
    // does: until then the old header, and all it names, stays valid.
    if (written && !unit->Flush()) {
        Report("flushing archive failed");
        written = false;
    }
    if (!written)
        return false;

    const ArchiveHeader header = MakeHeader(archive, tables, position, *end);
    std::uint8_t headerBytes[k_headerSize];
    SerializeArchiveHeader(header, headerBytes);
    if (!unit->Write(headerBytes, archive->archiveStart, header.headerSize)) {
        Report("writing archive header failed");
        return false;
    }
    archive->header = header;
    archive->archiveEnd = *end;
    archive->magicCleared = 0;  // the new header carries it
    return true;
}

bool MakeLayoutAppendSafe(Archive* archive, std::uint64_t fileSize, std::uint64_t* floor)
{
    ArchiveHeader header = archive->header;
    const std::uint64_t start = archive->archiveStart;
    const std::uint64_t blocks = header.blockTableEntries;
    *floor = fileSize;
    // With an extended table, or a block table that ends before the file
    // does, the stored table sizes come from the offsets alone.
    if (header.extendedTableOffset != 0 || blocks == 0 ||
        ComputeArchiveEnd(header, start, fileSize) == ComputeArchiveEnd(header, start, ~0ull))
        return true;
    // Otherwise the (compressed) block table is read up to the end of the
    // file, and whatever is appended becomes part of it. An extended table
    // fixes its end: written at the end of the file first (the stored block
    // table then reads a little longer, which still decodes, since the
    // decoder stops at the end of its stream), then named by the header.
    IOUnit* unit = archive->ioUnit;
    const std::uint64_t stored = fileSize - (start + GetBlockTableOffset(header));
    // The table is deciphered in whole words, so only a stored size that
    // is a multiple of 4 reads the same with bytes behind it.
    if (header.formatVersion != 0 && stored % 4 == 0 && stored + 2 * blocks < 16 * blocks) {
        // No offset reaches 4 GiB without an extended table: every high word is 0.
        const Vector<std::uint8_t> highWords(2 * blocks, 0);
        header.extendedTableOffset = fileSize - start;
        std::uint8_t headerBytes[k_headerSize];
        SerializeArchiveHeader(header, headerBytes);
        if (WriteBytes(unit, highWords, fileSize) && unit->Flush() &&
            unit->Write(headerBytes, start, header.headerSize) && unit->Flush()) {
            archive->header = header;
            *floor = fileSize + highWords.size();
            return true;
        }
        unit->SetSize(fileSize);
        return false;
    }
    // No room for that: as a last resort the magic goes, so that a change
    // cut short is not taken for the archive it was.
    static const std::uint8_t k_zero[4] = {};
    if (!unit->Write(k_zero, start, sizeof k_zero))
        return false;
    archive->magicCleared = 1;
    return true;
}

namespace {

bool WriteBack(Archive* archive)
{
    IOUnit* unit = archive->ioUnit;
    archive->locale = 0;
    archive->platform = 0;
    archive->checksumFlags = k_attributeCRC32;
    CompactTables(archive);

    bool result = WriteNameList(archive);
    if (!WriteAttributes(archive))
        result = false;

    // A table that cannot be rebuilt to the new size (a slot without a known
    // name) is still a valid table: it is written as it is.
    RehashArchive(archive, GetRewriteHashTableSize(static_cast<std::uint32_t>(archive->blockTable.size())));

    // A change is all or nothing: the name list, the attributes and the
    // tables all lie past what the header on disk names, so until the one
    // header write below every reader still sees the archive as it was.
    // Nothing of a change that failed is committed.
    const bool compress = archive->header.formatVersion != 0 && archive->tablesCompressed;
    std::uint64_t end = 0;
    if (!result || !CommitArchiveTables(archive, GetArchiveDataEnd(archive), compress, &end)) {
        result = false;
        // Only what this change appended goes; should the cut fail, the
        // bytes left behind lie past everything the header names.
        DropAppendedChanges(archive);
    } else {
        // The file ends after the last table. A unit that cannot shrink keeps
        // stale bytes behind it, which nothing names.
        unit->SetSize(end);
        if (!unit->Flush()) {
            Report("flushing archive failed");
            result = false;
        }
    }

    ReleaseArchiveNames(archive);
    if (archive->namesUseCount > 0)
        Report("listfile was Acquired more than Released");
    return result;
}

}  // namespace

}  // namespace Varnholt::Karvo
