// Storage records, block maps, read splits and stored-block copies.

#include "Streaming/Storage/StorageRecord.h"

#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "System/Memory/Memory.h"

namespace FileStack_Streaming
{

using Varnholt::File::FileHandle;
using Varnholt::File::FileStack;
using Varnholt::File::FileStackParams;
using Varnholt::Thread::MutexLock;

namespace
{

using StorageMap = std::map<std::string, std::unique_ptr<StorageRecord>>;

// Guarded by the storage lock.
StorageMap* g_map = nullptr;
// Atomic because the mode is read and set without the storage lock. Part-file mode is the initial
// state.
std::atomic<bool> g_storageFileMode{false};

// The kind of segment a block in the state gives; false for a state outside
// 0 to 4, which gives no segment.
bool KindOfState(std::uint32_t state, std::uint32_t* kind)
{
    switch (state)
    {
    // Both can be delivered without a download, but from different places: ReadStoredBlock takes a
    // present block from the file and a downloaded one from the writer's queue.
    case BlockDownloaded:
    case BlockPresent: *kind = SegmentReadable; return true;
    case BlockDownloading: *kind = SegmentDownloading; return true;
    case BlockMissing: *kind = SegmentMissing; return true;
    case BlockQueued: *kind = SegmentQueued; return true;
    default: return false;
    }
}

// A queued block counts as well as a missing one; a block already downloading does not, so it is
// not asked for twice.
bool NeedsDownload(std::uint32_t state) { return state == BlockMissing || state == BlockQueued; }

// Without a lower layer the call enters at the head of the file stack.
FileStack* LayerOrHead(FileStack* lower) { return lower != nullptr ? lower : Varnholt::File::GetHead(); }

// The download-only segment of a block.
ReadSegment DownloadOnly(const StorageRecord* record, std::uint64_t index)
{
    ReadSegment segment;
    // The read fields keep their defaults; a download covers the whole block, which is shorter
    // only for the file's last one.
    segment.downloadOffset = index * k_blockSize;
    segment.downloadLength = BlockLength(record, index);
    segment.kind = SegmentDownloadOnly;
    return segment;
}

// Appends the segment of block index delivering [position, position + length).
std::uint32_t AddSegment(const StorageRecord* record, std::uint64_t index, std::uint64_t position,
                         std::uint32_t length, std::vector<ReadSegment>& out)
{
    ReadSegment segment;
    // An index past the table or a state without a kind adds nothing, and the 0 tells the caller
    // so.
    if (index >= record->blocks.size() || !KindOfState(record->blocks[index].state, &segment.kind))
        return 0;
    segment.readOffset = position;
    segment.readLength = length;
    if (segment.kind == SegmentMissing || segment.kind == SegmentQueued)
    {
        // The download is widened to the whole block even when the read wants a part of it. A read
        // of 100 bytes at 20000 from a missing block gives a download of 16384 bytes from 16384,
        // if the file reaches that far.
        segment.downloadOffset = index * k_blockSize;
        segment.downloadLength = BlockLength(record, index);
    }
    out.push_back(segment);
    return 1;
}

// The segments of one partial block: from position to the block's end or
// the range's end, whichever comes first.
std::uint32_t AddPartialBlock(const StorageRecord* record, std::uint64_t* position, std::uint64_t* remaining,
                              std::vector<ReadSegment>& out)
{
    const std::uint64_t index = *position / k_blockSize;
    const std::uint64_t within = *position - index * k_blockSize;
    const std::uint64_t blockLength = BlockLength(record, index);
    // With position 20000 and 30000 bytes remaining, block 1 is entered at 3616, so 12768 bytes
    // are taken; the caller goes on at 32768 with 17232 left. A position past the block's data
    // uses up everything that remains, so the caller's range still ends.
    const std::uint64_t length = within < blockLength ? std::min(blockLength - within, *remaining) : *remaining;
    const std::uint32_t added = AddSegment(record, index, *position, static_cast<std::uint32_t>(length), out);
    *position += length;
    *remaining -= length;
    return added;
}

// Sets blocks first to last (clamped to the map) to the state.
void SetBlockRange(StorageRecord* record, std::int64_t first, std::int64_t last, std::uint32_t state)
{
    // Signed, so that a first or last block below 0 compares correctly; a last block past the
    // table is cut by the loop condition.
    const std::int64_t count = static_cast<std::int64_t>(record->blocks.size());
    for (std::int64_t i = std::max<std::int64_t>(first, 0); i <= last && i < count; ++i)
        record->blocks[static_cast<std::size_t>(i)].state = state;
}

std::uint32_t BlockStateLocked(StorageRecord* record, std::uint64_t index)
{
    MutexLock guard(StorageLock());
    return record->blocks[index].state;
}

// A block handed to the writer and not yet written is copied from its
// queued request; false when the request is no longer queued.
bool CopyFromQueue(const StorageRecord* record, std::uint64_t index, std::uint64_t within, void* destination,
                   std::uint32_t length)
{
    // Requests are looked up by the offset of their block's start, not by the read position. The
    // storage lock is held in both calls of this function, which keeps the queue and the copied
    // data stable.
    const StorageWriteRequest* queued = FindQueuedWrite(record, index * k_blockSize);
    if (queued == nullptr || within + length > queued->length)
        return false;
    std::memcpy(destination, queued->data + within, length);
    return true;
}

// A loaded record (from a storage file) is kept only while its ".part" file
// and the manifest still describe the same data.
bool LoadedRecordStillValid(FileStack* lower, const StorageRecord* record, const char* partName,
                            std::uint64_t size, const std::string& fileversion)
{
    // In storage-file mode the ".part" file holds nothing but appended block data, so its length
    // must equal dataEnd. An empty fileversion on either side fails the check, because two empty
    // texts would compare equal without proving anything.
    Varnholt::File::FileInfo info{};
    return Varnholt::File::StackGetFileInfo(LayerOrHead(lower), partName, &info) &&
           info.size == record->dataEnd && record->size == size && !fileversion.empty() &&
           !record->fileversion.empty() && fileversion == record->fileversion;
}

bool TransferAll(FileStack* lower, std::uint32_t op, FileHandle* handle, void* buffer, std::uint64_t position,
                 std::uint32_t count)
{
    FileStackParams params{};
    params.op = op;
    params.file = handle;
    params.buffer = buffer;
    params.count = count;
    params.position = position;
    // The layer reports the transferred count in the same field that carried the request, so a
    // short transfer is a failure even if the call succeeded.
    return Varnholt::File::CallLayer(LayerOrHead(lower), &params) && params.count == count;
}

} // namespace

StorageRecord::StorageRecord() { Varnholt::Thread::InitMutex(&lock); }

StorageRecord::~StorageRecord() { Varnholt::Thread::DestroyMutex(&lock); }

// Rounds up without adding to the size, which could overflow: 16384 gives 1, 16385 gives 2 and an
// empty file gives 0.
std::uint64_t BlockCount(std::uint64_t size) { return size / k_blockSize + (size % k_blockSize != 0 ? 1 : 0); }

std::uint32_t BlockLength(const StorageRecord* record, std::uint64_t index)
{
    const std::uint64_t start = index * k_blockSize;
    // Keeps the subtraction below from wrapping for an index past the end. In a file of 40000
    // bytes, block 2 starts at 32768 and has 7232 bytes, and block 3 gives 0.
    if (index >= BlockCount(record->size))
        return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(k_blockSize, record->size - start));
}

// Functions that hold this lock call others that take it again, as CreateStorageRecord does with
// StorageFileSize, so the mutex has to allow nested locking by one thread.
Varnholt::Thread::Mutex* StorageLock()
{
    // Made once and never destroyed: lookups may come from any thread at
    // any time, also while storage starts or stops.
    static Varnholt::Thread::Mutex* lock = [] {
        auto* made = new Varnholt::Thread::Mutex;
        Varnholt::Thread::InitMutex(made);
        return made;
    }();
    return lock;
}

bool InStorageFileMode() { return g_storageFileMode.load(); }

void SetPartFileMode() { g_storageFileMode.store(false); }

void SetStorageFileMode() { g_storageFileMode.store(true); }

// The pointers belong to the map, and the lock is released on return. A caller that uses them must
// hold the lock around the call and the use, or another thread could remove a record in between.
std::vector<StorageRecord*> StorageRecordsInKeyOrder()
{
    MutexLock guard(StorageLock());
    std::vector<StorageRecord*> records;
    if (g_map == nullptr)
        return records;
    records.reserve(g_map->size());
    for (const auto& entry : *g_map)
        records.push_back(entry.second.get());
    return records;
}

bool StorageStarted()
{
    MutexLock guard(StorageLock());
    return g_map != nullptr;
}

// An existing map is kept with its records, so calling this twice loses nothing.
void CreateStorageMap()
{
    MutexLock guard(StorageLock());
    if (g_map == nullptr)
        g_map = new StorageMap;
}

// The records are destroyed with the map, so every pointer handed out by a lookup is invalid
// afterwards.
void DeleteStorageMap()
{
    MutexLock guard(StorageLock());
    delete g_map;
    g_map = nullptr;
}

// Finds the record for a key or makes one. A null path asks for a lookup only and creates nothing;
// otherwise a record loaded from a storage file is first checked against its ".part" file and the
// given size and version, and replaced when they disagree.
StorageRecord* GetStorageRecord(FileStack* lower, const std::string& key, const char* path, std::uint64_t size,
                                const std::string& fileversion, std::uint32_t flags)
{
    MutexLock guard(StorageLock());
    if (g_map == nullptr)
        return nullptr;
    auto found = g_map->find(key);
    if (path == nullptr)
        return found != g_map->end() ? found->second.get() : nullptr;

    char partName[k_partNameSize];
    // A path whose ".part" name does not fit gets no record, even if one exists under the key.
    if (!PartFileName(partName, sizeof partName, path, "part"))
        return nullptr;
    if (found != g_map->end())
    {
        StorageRecord* record = found->second.get();
        // A record made in this run is returned as it is; size, fileversion and flags of the call
        // are not compared with it.
        if (record->fresh)
            return record;
        if (LoadedRecordStillValid(lower, record, partName, size, fileversion))
            return record;
        // Copied first, because the record that owns this text is destroyed inside the call.
        const std::string recordPath = record->path;
        RemoveStorageRecord(recordPath.c_str());
    }
    // A storage file keeps its block data apart: an old ".part" file of the
    // path holds nothing this record knows of.
    if (InStorageFileMode())
        Varnholt::File::Delete(partName);
    return CreateStorageRecord(key, path, size, fileversion, flags);
}

// Makes a record and puts it in the map under the key, replacing one that is there. The map owns
// it; the returned pointer is valid until the record is removed, replaced or the map deleted.
StorageRecord* CreateStorageRecord(const std::string& key, const char* path, std::uint64_t size,
                                   const std::string& fileversion, std::uint32_t flags)
{
    MutexLock guard(StorageLock());
    if (g_map == nullptr)
        return nullptr;
    auto record = std::make_unique<StorageRecord>();
    record->path = path != nullptr ? path : "";
    record->fileversion = fileversion;
    record->flags = flags;
    record->size = size;
    record->blocks.resize(BlockCount(size));
    const bool storageFile = InStorageFileMode();
    if (storageFile)
    {
        for (std::uint64_t i = 0; i < record->blocks.size(); ++i)
        {
            record->blocks[i].offset = i * k_blockSize;
            record->blocks[i].length = BlockLength(record.get(), i);
        }
        // Taken before the record enters the map, so that StorageFileSize sees the other entries
        // and not this one, whose position is not set yet.
        record->storagePosition = StorageFileSize();
    }
    // The unique_ptr gives up the record when it is moved into the map, so the plain pointer is
    // taken before that.
    StorageRecord* made = record.get();
    auto existing = g_map->find(key);
    // The assignment below destroys the old record, and queued writes that still refer to it must
    // go first.
    if (existing != g_map->end())
        DropQueuedWrites(existing->second.get());
    (*g_map)[key] = std::move(record);
    // Must come after the insertion: the file header is written with the number of records in the
    // map, this one included.
    if (storageFile)
        WriteStorageEntry(made, -1);
    return made;
}

bool RemoveStorageRecord(const char* path)
{
    MutexLock guard(StorageLock());
    if (g_map == nullptr || path == nullptr)
        return false;
    // The key is derived from the path again, so this finds only records stored under the key that
    // GetFileKey gives for it.
    auto found = g_map->find(GetFileKey(path));
    if (found == g_map->end())
        return false;
    // The writer must not reach a record that is gone.
    DropQueuedWrites(found->second.get());
    g_map->erase(found);
    return true;
}

// Turns a read into the segments that serve it, in one of three ways chosen by the record's flags.
// With takeLock false the caller must already hold the storage lock, since the block states are
// read here.
std::vector<ReadSegment> SplitReadRange(StorageRecord* record, std::uint64_t position, std::uint32_t count,
                                        bool takeLock)
{
    std::vector<ReadSegment> segments;
    if (record == nullptr)
        return segments;
    // The range is cut to the file: in a file of 40000 bytes a read of 20000 at 30000 becomes
    // 10000 bytes, and a read from 40000 on gives no segments.
    const std::uint64_t start = std::min(position, record->size);
    const std::uint64_t end = std::min(start + count, record->size);
    if (end == start)
        return segments;
    if (takeLock)
        Varnholt::Thread::LockMutex(StorageLock());
    // first and last serve only to estimate how many segments to reserve; the splits below work
    // out their own ranges.
    std::uint64_t first = start;
    if (record->flags & k_flagWholeFile)
        first = 0;
    else if (record->flags & k_flagSequentialPrefix)
        first = std::min(record->dataEnd, start);
    const std::uint64_t last = (record->flags & k_flagWholeFile) ? record->size : end;
    segments.reserve(static_cast<std::size_t>(BlockCount(last) - first / k_blockSize + 4));
    // The whole-file flag wins when both flags are set. The range is not empty here, which
    // SplitWholeFile needs to find its last block.
    if (record->flags & k_flagWholeFile)
        SplitWholeFile(record, start, end - start, segments);
    else if (record->flags & k_flagSequentialPrefix)
        SplitWithPrefix(record, start, end - start, segments);
    else
        SplitBlocks(record, start, end - start, segments);
    if (takeLock)
        Varnholt::Thread::UnlockMutex(StorageLock());
    return segments;
}

// Cuts a range at the block borders, one segment for each block touched. With 30000 bytes from
// 20000 the pieces are 12768, 16384 and 848 bytes. The position moves on even when a block yields
// no segment, so the returned count can be lower than the number of pieces.
std::uint32_t SplitBlocks(const StorageRecord* record, std::uint64_t start, std::uint64_t length,
                          std::vector<ReadSegment>& out)
{
    std::uint32_t added = 0;
    std::uint64_t position = start;
    std::uint64_t remaining = length;
    // Leading partial block.
    if (remaining > 0 && position % k_blockSize != 0)
        added += AddPartialBlock(record, &position, &remaining, out);
    // Whole blocks.
    while (remaining >= k_blockSize)
    {
        added += AddSegment(record, position / k_blockSize, position, k_blockSize, out);
        position += k_blockSize;
        remaining -= k_blockSize;
    }
    // Trailing partial block.
    if (remaining > 0)
        added += AddPartialBlock(record, &position, &remaining, out);
    return added;
}

std::uint32_t SplitWithPrefix(const StorageRecord* record, std::uint64_t start, std::uint64_t length,
                              std::vector<ReadSegment>& out)
{
    std::uint32_t added = 0;
    const std::uint64_t startBlock = start / k_blockSize;
    // The file is taken as filled up to dataEnd, so only the gap between there and the read needs
    // fetching. A read that begins before dataEnd or in its block has no gap.
    const std::uint64_t prefixStart = std::min(start, record->dataEnd);
    if (prefixStart / k_blockSize < startBlock)
    {
        // What lies before the read is fetched as well, so that the file
        // grows from its beginning; what is already there is not repeated.
        std::vector<ReadSegment> prefix;
        // The gap ends where the read's first block starts, because the split of the read itself
        // fetches that block whole. With dataEnd 16384 and a read at 50000, in block 3, the gap
        // runs from 16384 to 49152 and covers blocks 1 and 2.
        SplitBlocks(record, prefixStart, startBlock * k_blockSize - prefixStart, prefix);
        for (const ReadSegment& segment : prefix)
        {
            if (segment.kind != SegmentMissing && segment.kind != SegmentQueued)
                continue;
            ReadSegment only = segment;
            // The download range stays and the read range is cleared, since the reader did not ask
            // for these bytes.
            only.readOffset = 0;
            only.readLength = 0;
            only.kind = SegmentDownloadOnly;
            out.push_back(only);
            ++added;
        }
    }
    return added + SplitBlocks(record, start, length, out);
}

std::uint32_t SplitWholeFile(const StorageRecord* record, std::uint64_t start, std::uint64_t length,
                             std::vector<ReadSegment>& out)
{
    // Block 0 stands for the whole file: once it has been downloaded, the read is split like an
    // ordinary one and no further blocks are added.
    if (record->blocks.empty() || record->blocks[0].state == BlockDownloaded ||
        record->blocks[0].state == BlockPresent)
        return SplitBlocks(record, start, length, out);
    std::uint32_t added = 0;
    const std::uint64_t firstRead = start / k_blockSize;
    // The last byte of the read decides, so a read that ends exactly on a block border does not
    // count the next block. An empty length would be wrong here.
    const std::uint64_t lastRead = (start + length - 1) / k_blockSize;
    // The blocks before the read come first, then the read, then the rest. With 5 missing blocks
    // and a read inside block 2, the order is 0 and 1 as download-only, 2 as missing, then 3 and 4
    // as download-only.
    for (std::uint64_t i = 0; i < firstRead && i < record->blocks.size(); ++i)
        if (NeedsDownload(record->blocks[i].state))
        {
            out.push_back(DownloadOnly(record, i));
            ++added;
        }
    added += SplitBlocks(record, start, length, out);
    for (std::uint64_t i = lastRead + 1; i < record->blocks.size(); ++i)
        if (NeedsDownload(record->blocks[i].state))
        {
            out.push_back(DownloadOnly(record, i));
            ++added;
        }
    return added;
}

bool SetBlockStates(StorageRecord* record, std::uint64_t offset, std::uint32_t length, std::uint32_t state)
{
    MutexLock guard(StorageLock());
    // A complete file keeps its states; false tells the caller that nothing was changed.
    if (record->complete)
        return false;
    // Signed division rounding toward zero: an empty range at offset 0 still
    // names block 0.
    const std::int64_t first = static_cast<std::int64_t>(offset) / k_blockSize;
    // Every block touched by the range is set, even if only partly covered. Offset 16384 with
    // length 16384 gives block 1 alone, because the last byte is 32767.
    const std::int64_t last = (static_cast<std::int64_t>(offset) + std::int64_t(length) - 1) / k_blockSize;
    SetBlockRange(record, first, last, state);
    return true;
}

// Unlike SetBlockStates this also works on a complete record, and a length of 0 or less names the
// block at the offset: offset 16384 with length 0 sets block 1.
void RestoreBlockStates(StorageRecord* record, std::uint64_t offset, std::int32_t length, std::uint32_t state)
{
    MutexLock guard(StorageLock());
    const std::int64_t first = static_cast<std::int64_t>(offset) / k_blockSize;
    const std::int64_t last =
        length <= 0 ? first : (static_cast<std::int64_t>(offset) + length - 1) / k_blockSize;
    SetBlockRange(record, first, last, state);
}

bool AllBlocksPresent(StorageRecord* record)
{
    MutexLock guard(StorageLock());
    // A block that is downloaded but still waits for the writer does not count. A file without
    // blocks gives true.
    for (const BlockEntry& block : record->blocks)
        if (block.state != BlockPresent)
            return false;
    return true;
}

// Copies stored bytes of one block into the destination, waiting if that block is being
// downloaded. The caller must not hold the storage lock: the wait releases it once, and an outer
// hold would keep the download from ever finishing.
bool ReadStoredBlock(FileStack* lower, FileHandle* handle, StorageRecord* record, void* destination,
                     std::uint64_t offset, std::uint32_t length)
{
    MutexLock guard(StorageLock());
    if (record->flags & k_flagNoStorage)
        return false;
    const std::uint64_t index = offset / k_blockSize;
    const std::uint64_t within = offset - index * k_blockSize;
    // The range must stay inside a single block, so callers split their reads at the block borders
    // first.
    if (index >= record->blocks.size() || within + length > BlockLength(record, index))
        return false;
    if (record->blocks[index].state == BlockDownloading)
    {
        // Wait with the lock released: the download thread needs it to hand
        // the block over.
        Varnholt::Thread::UnlockMutex(StorageLock());
        // Each look takes the lock and gives it back, which leaves the download thread room to
        // change the state.
        while (BlockStateLocked(record, index) == BlockDownloading)
            Varnholt::Thread::Sleep(1);
        Varnholt::Thread::LockMutex(StorageLock());
        // The block may be waiting for the writer by now, which the queue can serve. If the
        // download failed there is no request for it either, and the read fails.
        if (record->blocks[index].state != BlockPresent)
            return CopyFromQueue(record, index, within, destination, length);
    }
    const BlockEntry& block = record->blocks[index];
    // Blocks lie in the order they arrived, so the position comes from the block's location and
    // not from the file offset. A read at 20000 goes to the location of block 1 plus 3616.
    if (block.state == BlockPresent)
        return LowerReadAll(lower, handle, destination, block.location + within, length);
    if (block.state == BlockDownloaded)
        return CopyFromQueue(record, index, within, destination, length);
    return false;
}

// Builds the streaming record inside the handle's own buffer. The handle owns the copied key but
// not the storage record, which stays with the map.
void AttachStreamingFileRecord(FileHandle* handle, StorageRecord* storage, const std::string& key,
                               std::uint64_t partFileSize)
{
    // Frees the key of an earlier attachment, which the new record would otherwise overwrite and
    // leak.
    DetachStreamingFileRecord(handle);
    auto* record = new (handle->streamingRecord) StreamingFileRecord{};
    record->storage = storage;
    record->key = static_cast<char*>(Varnholt::Memory::Allocate(key.size() + 1));
    std::memcpy(record->key, key.c_str(), key.size() + 1);
    record->partFileSize = partFileSize;
    record->state = storage != nullptr ? 1 : 0;
    // A streamingState that is not null marks the buffer as holding a record;
    // GetStreamingFileRecord goes by it alone, so it is set once the record is complete.
    handle->streamingState = &record->state;
}

void DetachStreamingFileRecord(FileHandle* handle)
{
    StreamingFileRecord* record = GetStreamingFileRecord(handle);
    // A handle without a record is left alone, so detaching twice does not free the key twice.
    if (record == nullptr)
        return;
    Varnholt::Memory::Free(record->key);
    *record = StreamingFileRecord{};
    handle->streamingState = nullptr;
}

StreamingFileRecord* GetStreamingFileRecord(FileHandle* handle)
{
    if (handle == nullptr || handle->streamingState == nullptr)
        return nullptr;
    // The record was made by placement new in a raw buffer, and launder gives a pointer that may
    // legally be used to reach it.
    return std::launder(reinterpret_cast<StreamingFileRecord*>(handle->streamingRecord));
}

bool LowerReadAll(FileStack* lower, FileHandle* handle, void* buffer, std::uint64_t position, std::uint32_t count)
{
    return TransferAll(lower, Varnholt::File::OpReadAt, handle, buffer, position, count);
}

bool LowerReadScattered(FileStack* lower, FileHandle* handle, const ScatterPiece* pieces, std::size_t count,
                        std::uint64_t position)
{
    const FileStack* layer = LayerOrHead(lower);
    // preadv works on the descriptor itself and bypasses the file stack, so this is done only when
    // the layer below is the POSIX one. IOV_MAX is the most pieces the system accepts in one call;
    // in these cases false means that nothing was read.
    if (layer == nullptr || layer->prototype != &Varnholt::File::FileStack_Posix || handle == nullptr ||
        handle->descriptor < 0 || count == 0 || count > IOV_MAX)
        return false;
    std::vector<iovec> vectors(count);
    std::uint64_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        vectors[i].iov_base = pieces[i].buffer;
        vectors[i].iov_len = pieces[i].length;
        wanted += pieces[i].length;
    }
    ssize_t got = -1;
    // A signal can interrupt the call before it has read anything, and then it is simply repeated.
    do
        got = ::preadv(handle->descriptor, vectors.data(), static_cast<int>(count), static_cast<off_t>(position));
    while (got < 0 && errno == EINTR);
    // A short read counts as failure, although some of the buffers may have been filled by then,
    // so their contents must not be used after false.
    return got >= 0 && static_cast<std::uint64_t>(got) == wanted;
}

bool LowerWriteAll(FileStack* lower, FileHandle* handle, const void* buffer, std::uint64_t position,
                   std::uint32_t count)
{
    // The parameters have one buffer field for reads and writes, hence the cast; a write only
    // reads from it.
    return TransferAll(lower, Varnholt::File::OpWriteAt, handle, const_cast<void*>(buffer), position, count);
}

bool LowerSetEndOfFile(FileStack* lower, FileHandle* handle, std::uint64_t size)
{
    FileStackParams params{};
    params.op = Varnholt::File::OpSetEndOfFile;
    params.file = handle;
    // For this operation the position carries the new size, counted from the start of the file.
    params.position = size;
    params.origin = Varnholt::File::SeekStart;
    return Varnholt::File::CallLayer(LayerOrHead(lower), &params);
}

} // namespace FileStack_Streaming
