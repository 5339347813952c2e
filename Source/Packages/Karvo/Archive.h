// The object behind an archive handle, the process-wide registry of open
// archives, and the internal functions of the library that work on them.
//
// Locks: the registry mutex guards the set of archives, every search across
// archives and the final release of an archive (flush hook included). An
// archive's mutex guards its names, its tables while members are created,
// deleted or written, its client data and enumerator steps. Both are
// recursive. A thread holding an archive's mutex may take the registry mutex;
// the reverse happens only in an archive's final release.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <set>

#include "Packages/Compression/Compression.h"
#include "Packages/Karvo/KarvoAllocator.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/QFile.h"
#include "System/Thread/Thread.h"

namespace Varnholt {
class IOUnit;
}

namespace Varnholt::Karvo {

// One block-table entry in memory. The offset is absolute (archive start +
// the 48-bit relative offset); CRC-32, file time and MD5 come from
// "(attributes)".
struct BlockEntry {
    std::uint64_t offset = 0;
    std::uint32_t storedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
    std::uint64_t fileTime = 0;
    std::uint32_t crc32 = 0;
    std::uint8_t md5[16] = {};
    std::uint8_t reserved = 0;  // always 0
};

using Digest = std::array<std::uint8_t, 16>;

// Case-insensitive byte order of member names (strcasecmp).
struct NameLess {
    bool operator()(const CoreString& a, const CoreString& b) const;
};

using NameMap = Map<CoreString, bool, NameLess>;

// Archive::dataEnd when it must be computed again (a member was removed or
// the data end has not been asked for yet).
constexpr std::uint64_t k_dataEndUnknown = ~0ull;

struct Archive;
using FlushHook = bool (*)(Archive* archive);

struct Archive {
    Thread::Mutex mutex;
    IOUnit* ioUnit = nullptr;  // one reference held; null for a folder-backed archive
    std::int32_t priority = 0;
    std::int32_t openSequence = 0;
    Archive* parent = nullptr;  // the archive a view was opened on
    ArchiveHeader header;
    std::uint64_t archiveStart = 0;
    std::uint64_t archiveEnd = 0;
    std::uint32_t openFlags = 0;
    std::uint32_t sectorSize = 0;
    std::uint8_t tablesCompressed = 0;
    std::uint32_t creationReserved = 0;  // the reserved word of a new archive's creation settings, kept as given
    char name[QFILE_MAX_PATH] = {};      // the path the archive was opened with
    CoreString prefix;  // a view's sub-folder or a folder archive's folder, '\'-separated, ending in '\'
    Vector<BlockEntry> blockTable;
    Vector<HashEntry> hashTable;
    Map<Digest, std::uint32_t> digestIndex;
    std::uint8_t digestIndexValid = 0;
    std::uint8_t tablesLoaded = 0;
    // The hash, block or extended table could not be read: the empty tables
    // in memory stand for members still in the file, so the archive is read
    // as far as it loaded and never written back.
    std::uint8_t tablesLoadFailed = 0;
    std::uint16_t locale = 0;
    std::uint8_t platform = 0;
    std::uint32_t checksumFlags = 0;  // 0x1 CRC-32, 0x2 file time, 0x4 MD5 for new members
    Vector<QCompMethod> compression;
    void* clientData = nullptr;
    FlushHook flushHook = nullptr;
    NameMap names;  // name -> listed (false for the reserved names)
    std::uint8_t namesComplete = 0;
    std::int32_t namesUseCount = 0;
    std::uint64_t dataEnd = k_dataEndUnknown;  // cached end of the member data
    // Where a change may start writing: everything before it may still be
    // named by the header on disk (0 for a new archive).
    std::uint64_t writeFloor = 0;
    // The block entries read from the file (the first ones of the table)
    // when the change began; one of them that claims bytes past the write
    // floor is damaged and never moves the data end.
    std::uint32_t fileBlocks = 0;
    // The change began by clearing the magic on disk (a layout that cannot
    // take a change behind it); a change that fails puts it back.
    std::uint8_t magicCleared = 0;
    std::uint8_t writerLocked = 0;  // holds the writer's lock on the file below ioUnit
    std::atomic<std::int32_t> references{1};
    std::atomic<std::int32_t> openCount{1};

    Archive();
    ~Archive();
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool IsFolder() const { return ioUnit == nullptr && parent == nullptr; }
    bool IsView() const { return parent != nullptr; }
};

// Registry order: priority, higher first, then open sequence, higher first.
struct RegistryOrder {
    bool operator()(const Archive* a, const Archive* b) const;
};

struct ArchiveRegistry {
    std::set<Archive*, RegistryOrder, CoreAllocator<Archive*>> archives;
    // The same archives by address, so that an unknown handle is recognised
    // without being dereferenced.
    std::set<Archive*, std::less<Archive*>, CoreAllocator<Archive*>> known;
    Thread::Mutex mutex;
    char basePath[QFILE_MAX_PATH] = {};
    Thread::Mutex basePathMutex;

    ArchiveRegistry();
    ~ArchiveRegistry();
};

// The registry, created on first use and destroyed at exit.
ArchiveRegistry* GetArchiveRegistry();

// Holds the registry mutex for a scope.
class RegistryLock {
public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// A new archive object (one reference, open count 1, the next open sequence
// number), not yet registered.
Archive* CreateArchiveObject(std::int32_t priority, std::uint32_t openFlags);
// Enters the archive into the registry (under the registry mutex).
void RegisterArchive(Archive* archive);
// Takes the writer's lock on the file below the archive's IO unit (nothing
// to lock for units without a file). False with QFILE_ERROR_ARCHIVE_IN_USE
// when another writer holds it.
bool LockArchiveForWriting(Archive* archive);
// Destroys and frees an archive object that is not registered.
void DestroyArchive(Archive* archive);

// Checks a handle. Null gives null silently; an unregistered one gives null
// with QFILE_ERROR_INVALID_HANDLE. With addReference the caller owns one
// reference and gives it back with ReleaseArchive.
Archive* GetArchivePtr(QFileArchive handle, bool addReference);
// Drops one reference; the last one runs the flush hook, unregisters and
// destroys the archive. Its result is the flush hook's.
bool ReleaseArchive(Archive* archive);

// Holds a reference on an archive and, when acquired locked, its mutex.
class ArchiveLock {
public:
    ArchiveLock() = default;
    explicit ArchiveLock(QFileArchive handle, bool lock = true) { Acquire(handle, lock); }
    ~ArchiveLock() { Release(); }
    ArchiveLock(const ArchiveLock&) = delete;
    ArchiveLock& operator=(const ArchiveLock&) = delete;

    bool Acquire(QFileArchive handle, bool lock = true);
    void Release();
    // Releases the current archive and acquires the other one, locking it only
    // when this holder was locked.
    bool Switch(QFileArchive handle);

    Archive* Get() const { return m_archive; }
    Archive* operator->() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }
    bool IsLocked() const { return m_locked; }

private:
    Archive* m_archive = nullptr;
    bool m_locked = false;
};

// The header search on a new archive object with an IO unit. On failure the
// object is gone (destroyed) and *out null.
bool OpenArchive(Archive* archive, std::uint32_t flags, QFileArchive* out);

// Loads the hash, block and extended tables and the attributes the first
// time they are needed. Failures show on standard error and leave the archive
// with empty tables; an unreadable table also sets tablesLoadFailed.
void LoadArchiveTables(Archive* archive);
// Empty tables: no blocks, n empty hash slots, an empty valid digest index,
// tables loaded.
void ResetArchiveTables(Archive* archive, std::uint32_t hashEntries);

// The hash slot of a name in the archive's table, or -1. A slot whose block
// index lies beyond the block table counts as damaged and is not found. With
// deletionMarker, a found slot reports whether its block is a deletion
// marker.
std::int32_t FindHashEntry(Archive* archive, const char* name, std::uint8_t* deletionMarker);

// Removes a name from the tables: slot -1 is looked up by name. The entry
// loses KRV_FILE_EXISTS; the slot becomes empty when the next one is empty,
// deleted otherwise (so that a probe for a name further on still passes it).
// False when the name is not found.
bool DeleteHashEntry(Archive* archive, const char* name, std::int32_t slot);

// Reads a member's whole data by its block index through the member reader.
// `data` receives size bytes. False for anything damaged.
bool LoadArchiveMemberData(Archive* archive, std::uint32_t blockIndex, const char* name, Vector<std::uint8_t>* data);

// Sets the process-wide last error.
void SetLastError(std::uint32_t code);
// SetLastError plus an error record (source 4) with the formatted message.
void SetArchiveError(std::uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The failure exit of an archive call: SetArchiveError, then false, so that a
// check and its report are one line (`return Fail(code, "Function - CODE")`).
bool Fail(std::uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same for a failure that also writes a line to standard error: the
// formatted line (with its own line feed) goes out first, then `record`.
bool FailWithLine(std::uint32_t code, const char* record, const char* lineFormat, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace Varnholt::Karvo
