// Creating archives and members, the start of a modification, the data end,
// rehashing, and the per-archive settings of new members.
#include "Packages/Karvo/CreateFile.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "Packages/IOUnit/AlignUnit.h"
#include "Packages/IOUnit/ChecksumUnit.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/RangeUnit.h"
#include "Packages/IOUnit/SectorWriteUnit.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/WriteArchiveChanges.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"
#include "System/String/String.h"

namespace Varnholt::Karvo {

namespace {

constexpr std::uint32_t k_createdHashEntries = 0x10000;
// Growing a hash table beyond this many slots is worth a warning.
constexpr std::uint32_t k_largeHashTable = 0xFFFFF;
constexpr std::uint32_t k_defaultSectorSize = 4096;
// Storage bits of a member the writer can produce: method-byte compression.
constexpr std::uint32_t k_decoderByteMask = 0x0000FF00u;

// Archives with a compressed member being written. An archive stays alive
// while one is (its member holds a reference until the bottom of the chain
// has closed), so its address cannot be reused meanwhile.
std::mutex& WritersMutex()
{
    static std::mutex mutex;
    return mutex;
}
// Archive -> the member unit of its compressed member in progress.
std::map<const Archive*, const void*>& Writers()
{
    static std::map<const Archive*, const void*> writers;
    return writers;
}

void SetWriterActive(const Archive* archive, const void* member)
{
    std::lock_guard<std::mutex> lock(WritersMutex());
    Writers()[archive] = member;
}

// Only the member that is in progress ends it: a member that completed
// earlier may close while the next one is being written.
void SetWriterDone(const Archive* archive, const void* member)
{
    std::lock_guard<std::mutex> lock(WritersMutex());
    auto found = Writers().find(archive);
    if (found != Writers().end() && found->second == member)
        Writers().erase(found);
}

class ScopedArchiveMutex {
public:
    // Nothing while the archive is being written back (see
    // IsWritingArchiveChanges).
    explicit ScopedArchiveMutex(Archive* archive) : m_archive(IsWritingArchiveChanges(archive) ? nullptr : archive)
    {
        if (m_archive)
            Thread::LockMutex(&m_archive->mutex);
    }
    ~ScopedArchiveMutex()
    {
        if (m_archive)
            Thread::UnlockMutex(&m_archive->mutex);
    }
    ScopedArchiveMutex(const ScopedArchiveMutex&) = delete;
    ScopedArchiveMutex& operator=(const ScopedArchiveMutex&) = delete;

private:
    Archive* m_archive;
};

bool IsReservedName(const char* name)
{
    return String::Length(name) != 0 &&
           (std::strcmp(name, k_listFileName) == 0 || std::strcmp(name, k_attributesName) == 0 ||
            std::strcmp(name, k_signatureName) == 0);
}

std::uint16_t SectorShiftOf(std::uint32_t sectorSize)
{
    std::uint16_t shift = 0;
    for (std::uint32_t s = sectorSize / 512; s > 1; s >>= 1)
        ++shift;
    return shift;
}

// The first empty or deleted slot from the name's home slot, or -1.
std::int64_t FindFreeSlot(const Archive* archive, const char* name)
{
    const std::uint32_t n = static_cast<std::uint32_t>(archive->hashTable.size());
    if (n == 0)
        return -1;
    const std::uint32_t mask = n - 1;
    const std::uint32_t home = HashName(k_hashIndex, name) & mask;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t slot = (home + i) & mask;
        const std::uint32_t index = archive->hashTable[slot].blockIndex;
        if (index == k_hashSlotEmpty || index == k_hashSlotDeleted)
            return slot;
    }
    return -1;
}

// A free hash slot for the name, growing the table once when it is full;
// -1, with the reason on standard error, when there is none.
std::int64_t ClaimHashSlot(Archive* archive, const char* memberName)
{
    std::int64_t slot = FindFreeSlot(archive, memberName);
    if (slot >= 0)
        return slot;
    const auto current = static_cast<std::uint32_t>(archive->hashTable.size());
    const std::uint32_t grown = std::max<std::uint32_t>(current * 2, k_createdHashEntries);
    if (grown > k_largeHashTable)
        std::fprintf(stderr, "QFileCreateFile: warning - hash table about to exceed 2^24 items!\n");
    if (RehashArchive(archive, grown))
        slot = FindFreeSlot(archive, memberName);
    if (slot < 0)
        std::fprintf(stderr, "QFileCreateFile: unable to insert an entry into the hash table!\n");
    return slot;
}

// Points the slot at the block entry of the name.
void PointSlotAt(Archive* archive, const char* memberName, std::int64_t slot, std::uint32_t blockIndex)
{
    HashEntry& hash = archive->hashTable[static_cast<std::size_t>(slot)];
    hash.hashA = HashName(k_hashCheckA, memberName);
    hash.hashB = HashName(k_hashCheckB, memberName);
    hash.locale = archive->locale;
    hash.platform = archive->platform;
    hash.reserved = 0;
    hash.blockIndex = blockIndex;
}

// Appends a new block entry to the block table and points the slot at it
// (no slot, -1, for a replacement, which takes its slot once whole); the
// entry's index.
std::uint32_t FillTables(Archive* archive, const char* memberName, std::int64_t slot, const BlockEntry& entry)
{
    const auto blockIndex = static_cast<std::uint32_t>(archive->blockTable.size());
    if (slot >= 0)
        PointSlotAt(archive, memberName, slot, blockIndex);
    archive->blockTable.push_back(entry);
    archive->header.blockTableEntries = static_cast<std::uint32_t>(archive->blockTable.size());
    return blockIndex;
}

// The ranges a new file has received: it counts as whole when the bytes
// from 0 to its size have all been written, in whatever order they came.
class WrittenPrefix {
public:
    void Note(std::uint64_t start, std::uint64_t end)
    {
        if (start == end)
            return;
        if (start <= m_end) {
            m_end = std::max(m_end, end);
        } else {
            m_pending.push_back({start, end});
            return;
        }
        // Ranges that came early join once the prefix reaches them.
        if (m_pending.empty())
            return;
        std::sort(m_pending.begin(), m_pending.end());
        std::size_t joined = 0;
        while (joined < m_pending.size() && m_pending[joined].first <= m_end) {
            m_end = std::max(m_end, m_pending[joined].second);
            ++joined;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(joined));
    }

    // Bytes 0 to here have been written.
    std::uint64_t End() const { return m_end; }

private:
    std::uint64_t m_end = 0;
    Vector<std::pair<std::uint64_t, std::uint64_t>> m_pending;  // written ranges beyond the prefix
};

// ---------------------------------------------------------------------------
// The member unit of a member being written.
//
// It keeps its archive reference until the whole chain below it has closed:
// the align unit writes the member's last sector back only in its own Close,
// after this unit's, and the sector write unit completes the member there.
// So a compressed member is judged complete or not from the sector write
// unit's Close (FinishWriting); a plain one from this unit's Close. A member
// that did not receive all its bytes is removed and its Close fails.
//
// A member that replaces one of the same name has a block entry but no hash
// slot while it is written: the name still leads to the old member, so that
// a member that fails half way (or is never finished) loses nothing. Only
// the complete member takes the name over (TakeOverName).
class IOCreatedMemberUnit final : public IOWriteOnlyKRVFileUnit {
public:
    IOCreatedMemberUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name,
                        std::uint32_t blockIndex, std::uint32_t size, IOKarvoSectorWriteUnit* writer, bool replacing)
        : IOWriteOnlyKRVFileUnit(ownsMemory, child, archive, name, blockIndex), m_size(size), m_writer(writer),
          m_replacing(replacing)
    {
    }

    bool Write(const void* buffer, std::uint64_t position, std::uint32_t count) override
    {
        if (position > m_size || count > m_size - position || !m_child)
            return false;
        if (!m_child->Write(buffer, position, count))
            return false;
        m_written.Note(position, position + count);
        return true;
    }

    bool Close() override
    {
        if (m_writer)
            return true;  // judged when the sector write unit closes
        return FinishWriting(true);
    }

    // Ends the member's life as a writer: an incomplete member is removed,
    // the writer mark is cleared, and the archive reference goes.
    bool FinishWriting(bool writerComplete)
    {
        Archive* archive = m_archive;
        bool complete = writerComplete && m_written.End() >= m_size;
        if (archive) {
            ScopedArchiveMutex lock(archive);
            if (complete && m_replacing)
                complete = TakeOverName(archive);
            if (!complete)
                RemoveEntry(archive);
            if (m_writer)
                SetWriterDone(archive, this);
        }
        // The archive's write-back runs here when the archive was closed
        // while this member was open; its failure is this member's too.
        const bool released = IOKarvoUnitInternal::Close();
        return complete && released;
    }

    static bool OnSectorsWritten(IOUnit* owner, std::uint32_t storedSize)
    {
        auto* self = static_cast<IOCreatedMemberUnit*>(owner);
        Archive* archive = self ? self->m_archive : nullptr;
        if (!archive)
            return false;
        ScopedArchiveMutex lock(archive);
        RegistryLock tables;
        if (self->m_blockIndex < archive->blockTable.size()) {
            BlockEntry& entry = archive->blockTable[self->m_blockIndex];
            entry.storedSize = storedSize;
            if ((entry.flags & KRV_FILE_EXISTS) && archive->dataEnd != k_dataEndUnknown)
                archive->dataEnd = std::max(archive->dataEnd, entry.offset + storedSize);
        }
        SetWriterDone(archive, self);
        return true;
    }

    static bool OnWriterClosed(IOUnit* owner, bool complete)
    {
        auto* self = static_cast<IOCreatedMemberUnit*>(owner);
        return self ? self->FinishWriting(complete) : complete;
    }

    static bool OnCRC(IOUnit* owner, std::uint32_t crc)
    {
        return UpdateEntry(owner, [crc](BlockEntry& entry) { entry.crc32 = crc; });
    }

    static bool OnMD5(IOUnit* owner, const std::uint8_t digest[16])
    {
        return UpdateEntry(owner, [digest](BlockEntry& entry) { std::memcpy(entry.md5, digest, 16); });
    }

private:
    // Applies `change` to the member's block entry under the locks every
    // change of the tables takes; false once the member has no archive.
    template <typename Change> static bool UpdateEntry(IOUnit* owner, Change change)
    {
        auto* self = static_cast<IOCreatedMemberUnit*>(owner);
        if (!self || !self->m_archive)
            return false;
        ScopedArchiveMutex lock(self->m_archive);
        RegistryLock tables;
        if (self->m_blockIndex < self->m_archive->blockTable.size())
            change(self->m_archive->blockTable[self->m_blockIndex]);
        return true;
    }

    // The complete replacement takes the name: the old member's slot points
    // at it and the old entry loses KRV_FILE_EXISTS, as a deletion would
    // leave it. When the old member was deleted while this one was written,
    // the name gets a free slot. False when there is none.
    bool TakeOverName(Archive* archive)
    {
        RegistryLock tables;
        if (m_blockIndex >= archive->blockTable.size())
            return false;
        std::int64_t slot = FindHashEntry(archive, m_name, nullptr);
        if (slot >= 0) {
            HashEntry& hash = archive->hashTable[static_cast<std::size_t>(slot)];
            archive->blockTable[hash.blockIndex].flags &= ~KRV_FILE_EXISTS;
            hash.blockIndex = m_blockIndex;
            archive->dataEnd = k_dataEndUnknown;
        } else {
            slot = ClaimHashSlot(archive, m_name);
            if (slot < 0)
                return false;
            PointSlotAt(archive, m_name, slot, m_blockIndex);
        }
        // The name list keeps the spelling of the new member.
        archive->names.erase(CoreString(m_name));
        archive->names[CoreString(m_name)] = !IsReservedName(m_name);
        m_replacing = false;
        return true;
    }

    void RemoveEntry(Archive* archive)
    {
        RegistryLock tables;
        if (m_blockIndex >= archive->blockTable.size())
            return;
        if (!(archive->blockTable[m_blockIndex].flags & KRV_FILE_EXISTS))
            return;
        for (std::uint32_t slot = 0; slot < archive->hashTable.size(); ++slot)
            if (archive->hashTable[slot].blockIndex == m_blockIndex) {
                DeleteHashEntry(archive, m_name, static_cast<std::int32_t>(slot));
                break;
            }
        archive->blockTable[m_blockIndex].flags &= ~KRV_FILE_EXISTS;
        archive->dataEnd = k_dataEndUnknown;
    }

    std::uint64_t m_size;
    WrittenPrefix m_written;
    IOKarvoSectorWriteUnit* m_writer;
    bool m_replacing;  // waits to take the name from the member it replaces
};

IOKarvoUnit* BuildWriteChain(Archive* archive, const char* name, std::uint32_t blockIndex, std::uint64_t offset,
                             std::uint32_t size, bool compressing, bool singleUnit, bool replacing)
{
    IOUnitContainer container =
        IOUnitContainer::Create({IORangeUnit::GetUnitSize(), IOKarvoSectorWriteUnit::GetUnitSize(),
                                 IOChecksumUnit::GetMD5UnitSize(), IOChecksumUnit::GetCRCUnitSize(),
                                 IOAlignUnit::GetUnitSize(), IOUnitContainer::RoundSize(sizeof(IOCreatedMemberUnit))});

    IOUnit::Acquire(archive->ioUnit);
    const std::uint64_t end = compressing && !singleUnit ? offset + 0xFFFFFFFFull : offset + size;
    IOUnit* unit = IORangeUnit::Create(&container, offset, end, archive->ioUnit);
    IOKarvoSectorWriteUnit* writer = nullptr;
    if (unit && compressing) {
        const QCompMethod* methods = archive->compression.data();
        const auto count = static_cast<std::uint32_t>(archive->compression.size());
        unit = singleUnit ? IOKarvoSectorWriteUnit::CreateSingleUnit(
                                &container, methods, count, size, IOCreatedMemberUnit::OnSectorsWritten, &writer, unit)
                          : IOKarvoSectorWriteUnit::Create(&container, methods, count, size, archive->sectorSize,
                                                           IOCreatedMemberUnit::OnSectorsWritten, &writer, unit);
    }
    IOChecksumUnit* md5 = nullptr;
    IOChecksumUnit* crc = nullptr;
    if (unit)
        unit = IOChecksumUnit::CreateMD5(
            &container, size, (archive->checksumFlags & k_attributeMD5) ? IOCreatedMemberUnit::OnMD5 : nullptr, false,
            &md5, unit);
    if (unit)
        unit = IOChecksumUnit::CreateCRC(
            &container, size, (archive->checksumFlags & k_attributeCRC32) ? IOCreatedMemberUnit::OnCRC : nullptr, false,
            &crc, unit);
    if (unit && writer)
        unit = IOAlignUnit::Create(&container, MemberAlignSettings(archive->sectorSize, size, singleUnit, true), unit);
    if (!unit)
        return nullptr;
    auto* member =
        IOUnitContainer::New<IOCreatedMemberUnit>(&container, unit, archive, name, blockIndex, size, writer, replacing);
    if (writer) {
        writer->SetOwner(member);
        writer->SetCloseCallback(IOCreatedMemberUnit::OnWriterClosed);
        SetWriterActive(archive, member);
    }
    if (md5)
        md5->SetUserData(member);
    if (crc)
        crc->SetUserData(member);
    return member;
}

// ---------------------------------------------------------------------------
// The steps of QFileCreateFile, in the order it takes them.

// The path of a disk file for QFILE_CREATE_DISK_FILE: the name itself when
// rooted, else the name under the base path.
bool ResolveDiskPath(const char* name, char (&path)[QFILE_MAX_PATH])
{
    if (File::GetRootLength(name) != 0) {
        if (String::Length(name) >= QFILE_MAX_PATH)
            return Fail(QFILE_ERROR_BAD_PATHNAME, "QFileCreateFile - QFILE_ERROR_BAD_PATHNAME");
        String::Copy(path, name, sizeof path);
        return true;
    }
    if (!StaysInsideFolder(name, false) || !MakeBasePathFile(name, path))
        return Fail(QFILE_ERROR_BAD_PATHNAME, "QFileCreateFile - QFILE_ERROR_BAD_PATHNAME");
    return true;
}

// The member's name with the archive's prefix. A view's members live in its
// parent's tables, so the lock moves to the parent.
bool ResolveMemberName(ArchiveLock& lock, const char* name, char (&fullName)[QFILE_MAX_PATH])
{
    const std::size_t prefixLength = lock->prefix.size();
    if (prefixLength + String::Length(name) >= QFILE_MAX_PATH)
        return Fail(QFILE_ERROR_BAD_PATHNAME, "QFileCreateFile - QFILE_ERROR_BAD_PATHNAME");
    if (prefixLength != 0)
        Path::Combine(fullName, sizeof fullName, lock->prefix.c_str(), name);
    else
        String::Copy(fullName, name, sizeof fullName);
    if (lock->IsView() && !lock.Switch(lock->parent))
        return Fail(QFILE_ERROR_INVALID_HANDLE, "QFileCreateFile - QFILE_ERROR_INVALID_HANDLE");
    return true;
}

// The writer compresses with method bytes only and never enciphers; an entry
// claiming anything else could not be read back.
bool CheckStorageFlags(std::uint32_t flags, bool compressing)
{
    if ((flags & KRV_FILE_ENCRYPTED) || (compressing && (flags & k_decoderByteMask) != KRV_FILE_COMPRESSED))
        return Fail(QFILE_ERROR_INVALID_PARAMETER, "QFileCreateFile - QFILE_ERROR_INVALID_PARAMETER");
    return true;
}

// Clears the way for a member of that name: waits for no compressed member
// (one with data is refused while one is in progress), and refuses an
// existing name, quietly, unless QFILE_CREATE_REPLACE is given (the flag is
// dropped). `replacing` tells whether there is a member to replace: it stays
// in place until the new one is whole, so a failed write loses nothing.
bool MakeRoomForMember(Archive* archive, const char* memberName, std::uint32_t size, std::uint32_t* flags,
                       bool* replacing)
{
    if (size > 0 && IsCompressedWriterActive(archive))
        return FailWithLine(QFILE_ERROR_ARCHIVE_IN_USE, "QFileCreateFile - QFILE_ERROR_ARCHIVE_IN_USE",
                            "QFileCreateFile: a compressed member of \"%s\" is still being written\n", archive->name);
    *replacing = FindHashEntry(archive, memberName, nullptr) >= 0;
    if (*flags & QFILE_CREATE_REPLACE) {
        *flags &= ~QFILE_CREATE_REPLACE;
        return true;
    }
    return !*replacing;
}

// An archive of format version 0 has 32-bit offsets: the archive as it would
// be after this member, with its tables and names, must stay below 4 GiB.
bool FitsFormatVersion0(const Archive* archive, std::uint64_t end, std::uint32_t size)
{
    if (archive->header.formatVersion != 0)
        return true;
    const std::uint64_t projected = end + size + size / (archive->sectorSize / 4) + 8 +
                                    49ull * archive->blockTable.size() + 16ull * archive->hashTable.size() +
                                    262ull * archive->names.size() + 0x10000;
    if (projected >= 0x100000000ull)
        return Fail(QFILE_ERROR_INVALID_PARAMETER, "QFileCreateFile - QFILE_ERROR_INVALID_PARAMETER");
    return true;
}

struct PlannedEntry {
    BlockEntry entry;
    bool plain;       // stored as it is, its stored size known at once
    bool singleUnit;  // compressed in one piece rather than by sectors
};

// The new block entry at `end`, and how its chain stores the data.
PlannedEntry PlanBlockEntry(const Archive* archive, std::uint64_t end, std::uint32_t size, std::uint32_t flags,
                            bool compressing)
{
    PlannedEntry plan;
    plan.singleUnit = (flags & KRV_FILE_SINGLE_UNIT) != 0;
    plan.plain = !compressing || (plan.singleUnit && archive->compression.empty());
    plan.entry.offset = end;
    plan.entry.size = size;
    plan.entry.flags = flags | KRV_FILE_EXISTS;
    if (plan.plain) {
        plan.entry.flags &= ~KRV_FILE_SINGLE_UNIT;
        // A single unit without a compression list is stored as a plain
        // member: with its storage bits it would read as sectored.
        if (compressing)
            plan.entry.flags &= ~k_storageMask;
        plan.entry.storedSize = size;
        plan.singleUnit = false;
    } else if (!plan.singleUnit) {
        plan.entry.flags |= KRV_FILE_SECTOR_CHECKSUMS;
    }
    return plan;
}

}  // namespace

bool IsCompressedWriterActive(const Archive* archive)
{
    std::lock_guard<std::mutex> lock(WritersMutex());
    return Writers().count(archive) != 0;
}

std::uint64_t GetArchiveDataEnd(Archive* archive)
{
    if (archive->dataEnd != k_dataEndUnknown)
        return archive->dataEnd;
    std::uint64_t end = std::max(archive->archiveStart + k_headerSize, archive->writeFloor);
    const auto count = static_cast<std::uint32_t>(archive->blockTable.size());
    for (std::uint32_t i = 0; i < count; ++i) {
        const BlockEntry& entry = archive->blockTable[i];
        if (!(entry.flags & KRV_FILE_EXISTS))
            continue;
        // An entry from the file whose bytes would end past it holds nothing
        // there (it cannot be read); followed, it would send every new
        // member gigabytes beyond the end of the file.
        const std::uint64_t entryEnd = entry.offset + entry.storedSize;
        if (i < archive->fileBlocks && entryEnd > archive->writeFloor)
            continue;
        end = std::max(end, entryEnd);
    }
    archive->dataEnd = end;
    return end;
}

bool BeginArchiveModification(Archive* archive)
{
    if (!archive)
        return false;
    if (!archive->ioUnit)
        return true;
    // Tables that failed to load are empty in memory while the members they
    // name are still in the file: a write-back would drop every one of them.
    LoadArchiveTables(archive);
    if (archive->tablesLoadFailed) {
        SetArchiveError(QFILE_ERROR_FILE_INVALID, "BeginArchiveModification - QFILE_ERROR_FILE_INVALID - %s",
                        archive->name);
        return false;
    }
    if (archive->flushHook)
        return true;
    // The header and tables on disk stay valid until the write-back's header
    // write: new data goes only behind everything the file holds now.
    std::uint64_t fileSize = ~0ull;
    if (!archive->ioUnit->GetSize(&fileSize) || fileSize == ~0ull)
        fileSize = archive->archiveEnd;
    fileSize = std::max(fileSize, archive->archiveEnd);
    std::uint64_t floor = 0;
    if (!MakeLayoutAppendSafe(archive, fileSize, &floor)) {
        return FailWithLine(QFILE_ERROR_OPERATION_FAILED, "BeginArchiveModification - QFILE_ERROR_OPERATION_FAILED",
                            "BeginArchiveModification: unable to prepare archive \"%s\" for a change\n", archive->name);
    }
    archive->fileBlocks = static_cast<std::uint32_t>(archive->blockTable.size());
    archive->writeFloor = floor;
    archive->dataEnd = k_dataEndUnknown;
    archive->writeFloor = std::max(floor, GetArchiveDataEnd(archive));
    archive->dataEnd = k_dataEndUnknown;  // recomputed with the floor
    AcquireArchiveNames(archive);
    for (const char* reserved : {k_listFileName, k_signatureName, k_attributesName}) {
        std::int32_t slot = FindHashEntry(archive, reserved, nullptr);
        if (slot >= 0)
            DeleteHashEntry(archive, reserved, slot);
    }
    archive->flushHook = WriteArchiveChanges;
    return true;
}

bool RehashArchive(Archive* archive, std::uint32_t slots)
{
    if (!archive || slots == 0 || (slots & (slots - 1)) != 0)
        return false;
    struct NamedPair {
        std::uint32_t a;
        std::uint32_t b;
        const char* name;
        bool operator<(const NamedPair& other) const { return a != other.a ? a < other.a : b < other.b; }
    };
    const bool complete = AcquireArchiveNames(archive);
    if (!complete) {
        ReleaseArchiveNames(archive);
        return false;
    }
    // Lookups read the tables under the registry mutex only.
    RegistryLock tables;
    // The names stay in the set while it is used: the use held by the
    // modification keeps them after this one is given back.
    Vector<CoreString> names;
    names.reserve(archive->names.size());
    for (const auto& item : archive->names)
        names.push_back(item.first);
    ReleaseArchiveNames(archive);

    Vector<NamedPair> pairs;
    pairs.reserve(names.size());
    for (const CoreString& name : names)
        pairs.push_back({HashName(k_hashCheckA, name.c_str()), HashName(k_hashCheckB, name.c_str()), name.c_str()});
    std::sort(pairs.begin(), pairs.end());

    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof empty);
    Vector<HashEntry> table(slots, empty);
    const std::uint32_t mask = slots - 1;
    for (const HashEntry& entry : archive->hashTable) {
        if (entry.blockIndex > k_hashSlotLastUsed)
            continue;
        NamedPair key{entry.hashA, entry.hashB, nullptr};
        auto found = std::lower_bound(pairs.begin(), pairs.end(), key);
        if (found == pairs.end() || found->a != entry.hashA || found->b != entry.hashB)
            return false;
        const std::uint32_t home = HashName(k_hashIndex, found->name) & mask;
        bool placed = false;
        for (std::uint32_t i = 0; i < slots && !placed; ++i) {
            HashEntry& target = table[(home + i) & mask];
            if (target.blockIndex == k_hashSlotEmpty || target.blockIndex == k_hashSlotDeleted) {
                target = entry;
                placed = true;
            }
        }
        if (!placed)
            return false;
    }
    archive->hashTable.swap(table);
    archive->header.hashTableEntries = slots;
    return true;
}

namespace {

// Read and write, never locked; an existing file makes the open fail (a
// replacing file is new under its working name).
constexpr std::uint32_t k_newDiskFileMode =
    File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate | File::OpenFailIfExists;

// A disk file that replaces one of the same name is written under a working
// name beside it, in the same folder, so that the old file stays whole until
// the new one is: only a complete file (every byte up to its size written,
// no failed write, synced) is renamed over the old one, in one step. An
// incomplete one is removed and the old file is left as it was. Readers see
// the final path.
class IOReplacingDiskFileUnit final : public IODiskFileUnit {
public:
    IOReplacingDiskFileUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name,
                            const char* diskPath, const char* workingPath, std::uint64_t size)
        : IODiskFileUnit(ownsMemory, child, archive, name, diskPath), m_size(size)
    {
        String::Copy(m_workingPath, workingPath, sizeof m_workingPath);
    }

    bool Write(const void* buffer, std::uint64_t position, std::uint32_t count) override
    {
        if (!m_child || !m_child->Write(buffer, position, count)) {
            m_failed = true;
            return false;
        }
        m_written.Note(position, position + count);
        return true;
    }

    bool SetSize(std::uint64_t size) override
    {
        if (!m_child || !m_child->SetSize(size)) {
            m_failed = true;
            return false;
        }
        return true;
    }

    bool Close() override
    {
        const bool replaced = Replace();
        if (!replaced)
            File::Delete(m_workingPath);
        const bool released = IOKarvoUnitInternal::Close();
        return replaced && released;
    }

private:
    // The rename goes last, after the data is on the disk, and the folder is
    // synced after it so that the new name survives a crash as well.
    bool Replace()
    {
        if (m_failed || m_written.End() < m_size || !m_child || !m_child->Flush())
            return false;
        if (!File::MoveReplacing(m_workingPath, GetFilePath()))
            return false;
        char folder[QFILE_MAX_PATH];
        Path::Split(GetFilePath(), folder, sizeof folder, nullptr, 0);
        File::SyncFolder(folder[0] ? folder : ".");
        return true;
    }

    char m_workingPath[QFILE_MAX_PATH];
    std::uint64_t m_size;
    WrittenPrefix m_written;
    bool m_failed = false;
};

// Creates the working file beside `path` under a name no other writer
// holds ("<name>.partial-<n>", created exclusively). Null when none could
// be made or the name would not fit.
IOUnit* CreateWorkingFile(const char* path, char* workingPath, std::uint32_t size)
{
    static std::atomic<std::uint32_t> s_counter{0};
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int length = std::snprintf(workingPath, size, "%s.partial-%u", path, s_counter.fetch_add(1) + 1);
        if (length < 0 || static_cast<std::uint32_t>(length) >= size)
            return nullptr;
        if (IOUnit* file = IOFileUnit::Create(workingPath, k_newDiskFileMode))
            return file;
        if (File::Exists(workingPath) == File::missing)
            return nullptr;  // refused for another reason than the name
    }
    return nullptr;
}

}  // namespace

bool CreateDiskFile(const char* path, const char* name, Archive* archive, std::uint32_t flags, std::uint32_t size,
                    IOKarvoUnit** out)
{
    *out = nullptr;
    char folder[QFILE_MAX_PATH];
    Path::Split(path, folder, sizeof folder, nullptr, 0);
    if (folder[0])
        File::CreateDirectory(folder, true);
    IODiskFileUnit* member = nullptr;
    if (flags & QFILE_CREATE_REPLACE) {
        char workingPath[QFILE_MAX_PATH];
        IOUnit* file = CreateWorkingFile(path, workingPath, sizeof workingPath);
        if (file && String::Length(name) < QFILE_MAX_PATH)
            member =
                IOUnitContainer::New<IOReplacingDiskFileUnit>(nullptr, file, archive, name, path, workingPath, size);
        if (file && !member) {
            IOUnit::Release(file);
            File::Delete(workingPath);
        }
    } else {
        IOUnit* file = IOFileUnit::Create(path, k_newDiskFileMode);
        member = file ? IODiskFileUnit::Create(nullptr, archive, name, path, file) : nullptr;
    }
    if (!member) {
        SetLastError(QFILE_ERROR_FILE_INVALID);
        return false;
    }
    *out = member;
    return true;
}

}  // namespace Varnholt::Karvo

using namespace Varnholt;
using namespace Varnholt::Karvo;

bool QFileCreateArchive(IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t userDataSize,
                        QFileArchive* out, const QFileCreationSettings* settings)
{
    if (out)
        *out = nullptr;
    if (!unit || !out)
        return false;
    const char* archiveName = name ? name : "";
    if (String::Length(archiveName) >= QFILE_MAX_PATH)
        return false;
    const std::uint32_t sectorSize = settings ? settings->sectorSize : k_defaultSectorSize;
    if (sectorSize < 512 || sectorSize > k_maximumSectorSize || (sectorSize & (sectorSize - 1)) != 0)
        return false;
    if (((static_cast<std::uint64_t>(userDataSize) + 523) & ~std::uint64_t(511)) > 0xFFFFFFFFull)
        return false;

    Archive* archive = CreateArchiveObject(priority, QFILE_OPEN_READ_WRITE);
    String::Copy(archive->name, archiveName, sizeof archive->name);
    IOUnit::Acquire(unit);
    archive->ioUnit = unit;
    // The lock comes before the first byte is written.
    if (!LockArchiveForWriting(archive)) {
        DestroyArchive(archive);
        return false;
    }
    std::uint64_t start = 0;
    if (userDataSize > 0) {
        start = (static_cast<std::uint64_t>(userDataSize) + 523) & ~std::uint64_t(511);
        UserDataHeader header;
        header.magic = k_userDataMagic;
        header.userDataSize = userDataSize;
        header.headerOffset = static_cast<std::uint32_t>(start);
        std::uint8_t bytes[k_userDataHeaderSize];
        SerializeUserDataHeader(header, bytes);
        if (!unit->Write(bytes, 0, sizeof bytes)) {
            DestroyArchive(archive);
            return false;
        }
    }
    archive->header.headerSize = k_headerSize;
    archive->header.formatVersion = 1;
    archive->header.sectorShift = SectorShiftOf(sectorSize);
    archive->sectorSize = sectorSize;
    archive->tablesCompressed = settings ? settings->tablesCompressed : 0;
    archive->creationReserved = settings ? settings->reserved : 0;
    archive->archiveStart = start;
    archive->archiveEnd = start + k_headerSize;
    archive->checksumFlags = k_attributeCRC32;
    archive->compression.assign(1, QCompMethod{kCompMethodZlib, 0});
    archive->flushHook = WriteArchiveChanges;
    archive->namesComplete = 1;
    archive->namesUseCount = 1;
    archive->dataEnd = k_dataEndUnknown;
    // The tables exist before the archive is visible, so a lookup on another
    // thread never tries to load them from the file.
    ResetArchiveTables(archive, k_createdHashEntries);
    RegisterArchive(archive);
    *out = archive;
    return true;
}

bool QFileCreateFile(QFileArchive handle, const char* name, std::uint32_t size, std::uint32_t flags, IOKarvoUnit** out)
{
    if (out)
        *out = nullptr;
    // A name with a line break would split the name list; refused quietly.
    if (!name || !out || std::strpbrk(name, "\r\n"))
        return false;

    ArchiveLock lock;
    lock.Acquire(handle, !IsWritingArchiveChanges(handle));
    if (flags & QFILE_CREATE_DISK_FILE) {
        char path[QFILE_MAX_PATH];
        return ResolveDiskPath(name, path) && CreateDiskFile(path, name, lock.Get(), flags, size, out);
    }
    if (!lock)
        return false;  // not an open archive

    char fullName[QFILE_MAX_PATH];
    if (!ResolveMemberName(lock, name, fullName))
        return false;
    Archive* archive = lock.Get();
    if (archive->IsFolder()) {
        if (!StaysInsideFolder(name, false))
            return Fail(QFILE_ERROR_BAD_PATHNAME, "QFileCreateFile - QFILE_ERROR_BAD_PATHNAME");
        char path[QFILE_MAX_PATH];
        Path::ToForwardSlashes(fullName, path, sizeof path);
        return CreateDiskFile(path, name, archive, flags, size, out);
    }
    const bool compressing = size > 0 && (flags & k_decoderByteMask) != 0;
    if (!CheckStorageFlags(flags, compressing))
        return false;
    if (!BeginArchiveModification(archive))
        return false;  // reported by BeginArchiveModification
    char memberName[QFILE_MAX_PATH];
    Path::ToBackslashes(fullName, memberName, sizeof memberName);
    bool replacing = false;
    if (!MakeRoomForMember(archive, memberName, size, &flags, &replacing))
        return false;

    // Lookups on other threads read the tables under the registry mutex
    // alone; it is held while they change.
    RegistryLock tables;
    const std::uint64_t end = GetArchiveDataEnd(archive);
    if (!FitsFormatVersion0(archive, end, size))
        return false;
    const PlannedEntry plan = PlanBlockEntry(archive, end, size, flags, compressing);
    const std::int64_t slot = replacing ? -1 : ClaimHashSlot(archive, memberName);
    if (!replacing && slot < 0)
        return false;
    const std::uint32_t blockIndex = FillTables(archive, memberName, slot, plan.entry);

    IOKarvoUnit* member =
        BuildWriteChain(archive, memberName, blockIndex, end, size, !plan.plain, plan.singleUnit, replacing);
    if (!member) {
        if (replacing)
            archive->blockTable[blockIndex].flags &= ~KRV_FILE_EXISTS;
        else
            DeleteHashEntry(archive, memberName, static_cast<std::int32_t>(slot));
        return Fail(QFILE_ERROR_FILE_INVALID, "QFileCreateFile - QFILE_ERROR_FILE_INVALID");
    }
    // A plain member's space is known now; a compressed one moves the data
    // end when its last sector is written (OnSectorsWritten).
    if (plan.plain && archive->dataEnd != k_dataEndUnknown)
        archive->dataEnd = std::max(archive->dataEnd, end + size);
    // A replacement's name is listed already; it takes the new spelling
    // once whole.
    if (!replacing)
        archive->names[CoreString(memberName)] = !IsReservedName(memberName);
    *out = member;
    return true;
}

bool QFileGetChecksumFlags(QFileArchive handle, std::uint32_t* out)
{
    ArchiveLock lock(handle);
    if (!lock || !out)
        return false;
    *out = lock->checksumFlags;
    return true;
}

bool QFileSetChecksumFlags(QFileArchive handle, std::uint32_t flags)
{
    ArchiveLock lock(handle);
    if (!lock)
        return false;
    lock->checksumFlags = flags;
    return true;
}

bool QFileSetCompression(QFileArchive handle, std::uint32_t count, const QCompMethod* methods)
{
    ArchiveLock lock(handle);
    if (!lock || (count != 0 && !methods))
        return false;
    lock->compression.assign(methods, methods + count);
    return true;
}

bool QFileSetFileTime(IOKarvoUnit* member, std::uint64_t time)
{
    auto* archived = dynamic_cast<IOKRVFileUnit*>(member);
    if (!archived)
        return false;
    ArchiveLock lock(archived->GetArchive());
    if (!lock || !lock->ioUnit || lock->IsView())
        return false;
    if (!BeginArchiveModification(lock.Get()))
        return false;
    RegistryLock tables;
    if (archived->GetBlockIndex() >= lock->blockTable.size())
        return false;
    lock->blockTable[archived->GetBlockIndex()].fileTime = time;
    return true;
}
