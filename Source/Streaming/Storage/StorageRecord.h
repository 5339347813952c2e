// Storage records and block maps: for every streamed file the streaming
// layer has opened, what the manifest says of it, where its data lives and
// the state of each of its 16384-byte blocks; the split of a read range into
// per-block segments; block state changes; and the copy of a stored block.
//
// Two storage modes exist. In part-file mode (the mode at start, and the one
// this system uses) every streamed file has its own ".part" file beside its
// path holding a header, the block records and the block data (PartFile.h).
// In storage-file mode one shared storage file holds the records of all files
// (StorageFile.h); that mode is not entered yet.
//
// Thread safety: one recursive storage lock (StorageLock) guards the storage
// map, every record's block entries and dataEnd, and the writer's queue
// (StorageWriter.h). A record's own lock guards only its handle and open
// count. Records live in the map by pointer, so the pointers handed out stay
// valid until the record is removed or storage stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "System/File/FileStack.h"
#include "System/Thread/Thread.h"

namespace FileStack_Streaming
{

// Every file is stored in blocks of this size; a file of size s has
// ceil(s / 16384) blocks and block i covers [i * 16384, min((i + 1) * 16384, s)).
constexpr std::uint32_t k_blockSize = 16384;

// Manifest item flags that change how a file is stored and read.
constexpr std::uint32_t k_flagSequentialPrefix = 1; // fetched from its beginning
constexpr std::uint32_t k_flagWholeFile = 2;        // reading any part fetches all of it
constexpr std::uint32_t k_flagNoStorage = 4;        // never stored

// BlockEntry::state.
enum BlockState : std::uint32_t
{
    BlockMissing = 0,
    BlockQueued = 1,      // a download request is queued
    BlockDownloaded = 2,  // waiting in the storage writer's queue
    BlockPresent = 3,     // written to the ".part" file
    BlockDownloading = 4, // a download thread works on it
};

struct BlockEntry
{
    std::uint32_t state = BlockMissing;
    std::uint64_t offset = 0;    // position of the block in the file (storage-file mode)
    std::uint64_t location = 0;  // position of its data in the ".part" file; 0 = none yet
    std::uint64_t location2 = 0; // kept and written with the block record (0 in part-file mode)
    std::uint32_t length = 0;    // bytes of the block
};

// ReadSegment::kind.
enum SegmentKind : std::uint32_t
{
    SegmentReadable = 0,    // downloaded or present: copy it now
    SegmentDownloading = 1,
    SegmentMissing = 2,
    SegmentQueued = 3,
    SegmentDownloadOnly = 4, // not part of the read: delivers nothing (read length 0)
};

// The unit in which reads, downloads and range queries are planned: the
// bytes one block delivers to a read and the range to download for it.
struct ReadSegment
{
    std::uint64_t readOffset = 0;
    std::uint32_t readLength = 0;
    std::uint64_t downloadOffset = 0; // the block's start; 0 with length 0 when nothing to download
    std::uint32_t downloadLength = 0; // the block's length
    std::uint32_t kind = SegmentReadable;
};

struct StorageRecord
{
    StorageRecord();
    ~StorageRecord();
    StorageRecord(const StorageRecord&) = delete;
    StorageRecord& operator=(const StorageRecord&) = delete;

    std::string path;        // the path the file was first opened with
    std::string fileversion; // the manifest item's fileversion
    std::uint8_t complete = 0; // a flag-1 file found complete at its last close
    std::uint8_t fresh = 1;    // created in this run (0: loaded from a storage file)
    std::uint8_t loaded = 0;   // part-file mode: the ".part" file is validated and loaded
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint64_t dataEnd = 0; // where the next new block is appended in the ".part" file
    std::uint32_t blockSize = k_blockSize;
    std::vector<BlockEntry> blocks;
    std::uint64_t storagePosition = 0; // storage-file mode: the record's entry
    Varnholt::File::FileHandle* handle = nullptr; // the one open handle (null while closed)
    std::int32_t openCount = 0;
    Varnholt::Thread::Mutex lock; // guards handle and openCount
    // Downloads a download thread runs on the file's handle; its last close
    // waits for them before the handle is freed.
    std::atomic<std::int32_t> downloadsInFlight{0};
};

// Number of blocks of a file of the size.
std::uint64_t BlockCount(std::uint64_t size);
// Bytes of block index of the record: the block size, the last block its
// remainder; 0 for an index past the end.
std::uint32_t BlockLength(const StorageRecord* record, std::uint64_t index);

// The recursive storage lock. It exists for the whole run.
Varnholt::Thread::Mutex* StorageLock();

// True once storage-file mode was entered (never yet: part-file mode only).
bool InStorageFileMode();
// Back to part-file mode (the storage start does this).
void SetPartFileMode();
// Storage-file mode (the storage file's start does this, StorageFile.h).
void SetStorageFileMode();

// True while the storage map exists (between the storage start and stop).
bool StorageStarted();
// Creates the empty map (nothing when it exists) / deletes it with its records.
void CreateStorageMap();
void DeleteStorageMap();
// Every record of the map in key order (empty without the map). The caller
// holds the storage lock for as long as it uses them.
std::vector<StorageRecord*> StorageRecordsInKeyOrder();

// The record of the key. A null path only looks it up. Otherwise a record of
// this run is reused, one loaded from a storage file only when it still
// matches its ".part" file, the size and the fileversion; else a new record
// is made. Null without the map, and when the ".part" name does not fit.
StorageRecord* GetStorageRecord(Varnholt::File::FileStack* lower, const std::string& key, const char* path,
                                std::uint64_t size, const std::string& fileversion, std::uint32_t flags);
// A new record with every block missing, inserted under the key (replacing
// any record of the key). Null without the map.
StorageRecord* CreateStorageRecord(const std::string& key, const char* path, std::uint64_t size,
                                   const std::string& fileversion, std::uint32_t flags);
// Erases the record of the path's key; false when there was none. Writes of
// the record still queued are dropped.
bool RemoveStorageRecord(const char* path);

// The segments of the read of count bytes at position, clamped to the file.
// Empty for an empty range. takeLock: take the storage lock for the split.
std::vector<ReadSegment> SplitReadRange(StorageRecord* record, std::uint64_t position, std::uint32_t count,
                                        bool takeLock);
// The splitters SplitReadRange picks by the record's flags; each appends to
// out and answers the number of segments appended. The caller holds the
// storage lock and has clamped the range to the file.
std::uint32_t SplitBlocks(const StorageRecord* record, std::uint64_t start, std::uint64_t length,
                          std::vector<ReadSegment>& out);
std::uint32_t SplitWithPrefix(const StorageRecord* record, std::uint64_t start, std::uint64_t length,
                              std::vector<ReadSegment>& out);
std::uint32_t SplitWholeFile(const StorageRecord* record, std::uint64_t start, std::uint64_t length,
                             std::vector<ReadSegment>& out);

// Every block touched by [offset, offset + length) gets the state; refused
// for a complete record.
bool SetBlockStates(StorageRecord* record, std::uint64_t offset, std::uint32_t length, std::uint32_t state);
// The same without the completeness check; a length of 0 or less sets the
// one block of offset.
void RestoreBlockStates(StorageRecord* record, std::uint64_t offset, std::int32_t length, std::uint32_t state);
// True when every block is present (also for a file without blocks).
bool AllBlocksPresent(StorageRecord* record);

// Copies length bytes at offset (within one block) into destination: from
// the ".part" file for a present block, from the writer's queue for one
// downloaded but not yet written. A block being downloaded is waited for
// with the storage lock released, so a caller that may meet one must not
// hold the lock itself. False for anything else.
bool ReadStoredBlock(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle, StorageRecord* record,
                     void* destination, std::uint64_t offset, std::uint32_t length);

// ---------------------------------------------------------------------------
// The streamed handle's record
//
// The streaming layer attaches one to every handle it serves, in the room
// the core keeps in each handle. streamingState points at state, which is
// non-zero exactly while a storage record is attached.
struct StreamingFileRecord
{
    std::uint32_t state;
    StorageRecord* storage;
    char* key;                  // the file key (allocated)
    std::uint64_t partFileSize; // the ".part" file's size
};
static_assert(sizeof(StreamingFileRecord) <= Varnholt::File::k_streamingRecordSize,
              "the streamed handle's record must fit the room the core keeps for it");
static_assert(alignof(StreamingFileRecord) <= 8, "the handle's room is 8-byte aligned");

// Attaches a record for the storage record to the handle (replacing one
// attached before).
void AttachStreamingFileRecord(Varnholt::File::FileHandle* handle, StorageRecord* storage, const std::string& key,
                               std::uint64_t partFileSize);
// Frees the key and clears the record; the handle then is a plain one.
void DetachStreamingFileRecord(Varnholt::File::FileHandle* handle);
// The attached record, or null for a plain handle.
StreamingFileRecord* GetStreamingFileRecord(Varnholt::File::FileHandle* handle);

// ---------------------------------------------------------------------------
// The storage's own transfers. Writes and truncations of ".part" files go to
// the given layer, which is the one below the streaming layer (the head when
// null): the streaming layer refuses callers' writes to streamed handles.

bool LowerReadAll(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle, void* buffer,
                  std::uint64_t position, std::uint32_t count);
// Reads the ".part" file's bytes from position on, in order, into the pieces
// (one vectored read of the host file). Only when the layer below is the
// POSIX layer itself, whose handles hold the host descriptor; false there
// and on any failure or short read, with nothing reported: the caller then
// reads through the layer below, which reports what goes wrong.
struct ScatterPiece
{
    void* buffer;
    std::uint32_t length;
};
bool LowerReadScattered(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                        const ScatterPiece* pieces, std::size_t count, std::uint64_t position);
bool LowerWriteAll(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle, const void* buffer,
                   std::uint64_t position, std::uint32_t count);
bool LowerSetEndOfFile(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle, std::uint64_t size);

} // namespace FileStack_Streaming
