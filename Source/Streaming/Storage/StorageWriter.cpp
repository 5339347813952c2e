// The storage writer and the "Streaming Storage Thread".

#include "Streaming/Storage/StorageWriter.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <vector>

#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageFile.h"
#include "Streaming/Streaming.h"
#include "System/Memory/Memory.h"

namespace FileStack_Streaming
{

using Varnholt::File::FileHandle;
using Varnholt::File::FileStack;
using Varnholt::Thread::MutexLock;

namespace
{

// The queue and the storage file's dirty flag are guarded by the storage lock.
// The queue and the batch buffer below are never destroyed: streaming stops
// in an exit handler, which may run after this file's static objects are
// gone.
std::deque<StorageWriteRequest>& g_queue = *new std::deque<StorageWriteRequest>;
bool g_storageFileDirty = false;

// The writer thread's life.
Varnholt::Thread::REvent g_event;
std::atomic<bool> g_started{false};
std::atomic<bool> g_stop{false};
std::atomic<bool> g_ended{false};

void FreeData(StorageWriteRequest* request)
{
    Varnholt::Memory::Free(request->data);
    request->data = nullptr;
}

// The buffer of a request: the caller's when handed over, else a copy.
std::uint8_t* RequestData(void* data, std::uint32_t length, bool takeOwnership)
{
    if (takeOwnership)
        return static_cast<std::uint8_t*>(data);
    auto* copy = static_cast<std::uint8_t*>(Varnholt::Memory::Allocate(length));
    std::memcpy(copy, data, length);
    return copy;
}

// Undoes a block write whose data or record did not reach the disk: the
// block is downloaded again on the next read.
void TakeBackWrite(StorageRecord* record, BlockEntry* block, bool appended)
{
    if (appended)
    {
        block->location = 0;
        record->dataEnd -= k_blockSize;
    }
    block->state = BlockMissing;
}

bool WriteBlockRecord(StorageWriteRequest* request, std::uint64_t index)
{
    if (InStorageFileMode())
        return WriteStorageEntry(request->record, static_cast<std::int64_t>(index));
    return WritePartBlockRecord(request->lower, request->record, request->handle, index);
}

// ---------------------------------------------------------------------------
// Batches of appended blocks
//
// Blocks queued one after another for the same file are appended with one
// write of the layer below. Besides saving calls, this matters for every
// later read: a file written 16 KiB at a time is cached by the system in
// small pieces, and reading it back from the cache takes about twice as long
// as reading one written in large pieces. The bytes on disk are the same.

constexpr std::size_t k_batchBlocks = 256; // 4 MiB per write

// The batch's bytes, laid out as on disk. Guarded by the storage lock.
std::vector<std::uint8_t>& g_staging = *new std::vector<std::uint8_t>;

// True when the request appends a block not yet in its ".part" file: the
// only kind a batch holds (a block once queued is not queued again until its
// request is performed, so a batch never holds one block twice).
bool AppendsNewBlock(const StorageWriteRequest& request)
{
    if (request.type != RequestWrite || request.record == nullptr)
        return false;
    const std::uint64_t index = request.offset / k_blockSize;
    if (index >= request.record->blocks.size() || request.length > k_blockSize)
        return false;
    const BlockEntry& block = request.record->blocks[index];
    return block.state == BlockDownloaded && block.location == 0;
}

bool SameFile(const StorageWriteRequest& a, const StorageWriteRequest& b)
{
    return a.record == b.record && a.handle == b.handle && a.lower == b.lower;
}

// Undoes the batch from block first on: their data is not counted as
// written, so the next appends reuse the room.
void TakeBackBatch(StorageWriteRequest* const* batch, std::size_t first, std::size_t count, std::uint64_t start)
{
    StorageRecord* record = batch[0]->record;
    for (std::size_t i = first; i < count; ++i)
    {
        BlockEntry& block = record->blocks[batch[i]->offset / k_blockSize];
        block.location = 0;
        block.state = BlockMissing;
    }
    record->dataEnd = start + first * k_blockSize;
}

// Appends the blocks of the batch (requests for one file, in queue order)
// with one write, then writes their block records in order, as a single
// block's write does: a record never says "present" for data not on disk.
void WriteAppendBatch(StorageWriteRequest* const* batch, std::size_t count)
{
    if (count == 1)
    {
        WriteStoredBlock(batch[0]);
        return;
    }
    const StorageWriteRequest& first = *batch[0];
    StorageRecord* record = first.record;
    g_staging.resize(count * k_blockSize);
    for (std::size_t i = 0; i < count; ++i)
    {
        std::uint8_t* slot = g_staging.data() + i * k_blockSize;
        std::memcpy(slot, batch[i]->data, batch[i]->length);
        // The file's last block is padded, and the padding is never read.
        std::memset(slot + batch[i]->length, 0, k_blockSize - batch[i]->length);
    }
    const std::uint64_t start = record->dataEnd;
    if (!LowerWriteAll(first.lower, first.handle, g_staging.data(), start,
                       static_cast<std::uint32_t>(count * k_blockSize)))
    {
        for (std::size_t i = 0; i < count; ++i)
            record->blocks[batch[i]->offset / k_blockSize].state = BlockMissing;
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        BlockEntry& block = record->blocks[batch[i]->offset / k_blockSize];
        block.location = start + i * k_blockSize;
        block.state = BlockPresent;
    }
    record->dataEnd = start + count * k_blockSize;
    for (std::size_t i = 0; i < count; ++i)
        if (!WriteBlockRecord(batch[i], batch[i]->offset / k_blockSize))
        {
            TakeBackBatch(batch, i, count, start);
            return;
        }
}

// The length of the batch that can start at requests[first]: 1 for a
// request that does not append a new block.
std::size_t BatchLength(StorageWriteRequest* const* requests, std::size_t first, std::size_t available)
{
    if (!AppendsNewBlock(*requests[first]))
        return 1;
    std::size_t count = 1;
    while (count < k_batchBlocks && first + count < available &&
           AppendsNewBlock(*requests[first + count]) && SameFile(*requests[first], *requests[first + count]))
        ++count;
    return count;
}

// Performs the requests in order, batching the appends.
void PerformRequests(std::vector<StorageWriteRequest*>& requests)
{
    std::size_t i = 0;
    while (i < requests.size())
    {
        const std::size_t count = BatchLength(requests.data(), i, requests.size());
        if (count > 1)
            WriteAppendBatch(requests.data() + i, count);
        else if (requests[i]->type == RequestWrite)
            WriteStoredBlock(requests[i]);
        i += count;
    }
}

// Takes the requests at the front off the queue (up to one batch) and
// performs them; false when the queue is empty.
bool PerformFront()
{
    MutexLock guard(StorageLock());
    if (g_queue.empty())
        return false;
    std::vector<StorageWriteRequest*> front;
    for (std::size_t i = 0; i < g_queue.size() && i < k_batchBlocks; ++i)
        front.push_back(&g_queue[i]);
    const std::size_t count = BatchLength(front.data(), 0, front.size());
    front.resize(count);
    PerformRequests(front);
    for (std::size_t i = 0; i < count; ++i)
    {
        FreeData(&g_queue.front());
        g_queue.pop_front();
    }
    return true;
}

std::uint32_t StorageThread(void*)
{
    while (!g_stop.load())
    {
        Varnholt::Thread::WaitEvent(&g_event);
        while (PerformFront())
        {
        }
    }
    g_ended.store(true);
    return 0;
}

void DropAllRequests()
{
    MutexLock guard(StorageLock());
    for (StorageWriteRequest& request : g_queue)
        FreeData(&request);
    g_queue.clear();
    g_storageFileDirty = false;
    // The batch buffer goes with the queue: storage may not start again.
    std::vector<std::uint8_t>().swap(g_staging);
}

} // namespace

bool StoreDownloadedBlock(FileStack* lower, FileHandle* handle, StorageRecord* record, void* data,
                          std::uint64_t offset, std::uint32_t length, bool takeOwnership)
{
    MutexLock guard(StorageLock());
    StreamingProgress::AddReceived(static_cast<std::int32_t>(length));
    const std::uint64_t index = offset / k_blockSize;
    // Only a whole block, or the whole remainder at the file's end, is ever
    // stored: a request says "downloaded" for the block it fills, and the
    // writer writes one block from it.
    const bool fillsBlock = index < record->blocks.size() && offset == index * k_blockSize &&
                            length == BlockLength(record, index) && length > 0;
    const std::uint32_t state = fillsBlock ? record->blocks[index].state : BlockPresent;
    const bool wanted = state == BlockMissing || state == BlockQueued || state == BlockDownloading;
    if ((record->flags & k_flagNoStorage) || !wanted)
    {
        if (takeOwnership)
            Varnholt::Memory::Free(data);
        return true;
    }
    StorageWriteRequest request;
    request.lower = lower;
    request.handle = handle;
    request.record = record;
    request.data = RequestData(data, length, takeOwnership);
    request.offset = offset;
    request.length = length;
    BlockEntry& block = record->blocks[index];
    if (InStorageFileMode())
    {
        block.offset = offset;
        block.length = length;
    }
    block.state = BlockDownloaded;
    g_storageFileDirty = true;
    g_queue.push_back(request);
    if (g_started.load())
        Varnholt::Thread::SignalEvent(&g_event);
    return true;
}

void WriteStoredBlock(StorageWriteRequest* request)
{
    StorageRecord* record = request->record;
    const std::uint64_t index = request->offset / k_blockSize;
    if (record == nullptr || index >= record->blocks.size())
        return;
    BlockEntry* block = &record->blocks[index];
    if (block->state != BlockDownloaded && block->state != BlockPresent)
        return;
    // Always one whole block on disk: the file's last block is padded, and
    // the padding is never read.
    std::vector<std::uint8_t> padded;
    const std::uint8_t* data = request->data;
    if (request->length < k_blockSize)
    {
        padded.assign(k_blockSize, 0);
        std::memcpy(padded.data(), request->data, request->length);
        data = padded.data();
    }
    const bool appended = block->location == 0;
    const std::uint64_t location = appended ? record->dataEnd : block->location;
    if (!LowerWriteAll(request->lower, request->handle, data, location, k_blockSize))
    {
        block->state = BlockMissing;
        return;
    }
    if (appended)
    {
        block->location = location;
        record->dataEnd += k_blockSize;
    }
    // The record follows the data, so it never says "present" for data
    // that is not on disk.
    block->state = BlockPresent;
    if (!WriteBlockRecord(request, index))
        TakeBackWrite(record, block, appended);
}

bool FlushStorageWrites(FileStack*, FileHandle* handle)
{
    MutexLock guard(StorageLock());
    std::vector<StorageWriteRequest*> requests;
    for (StorageWriteRequest& request : g_queue)
        if (request.type == RequestWrite && request.handle == handle)
            requests.push_back(&request);
    PerformRequests(requests);
    for (StorageWriteRequest* request : requests)
    {
        request->type = RequestInert;
        FreeData(request);
    }
    if (InStorageFileMode() && g_storageFileDirty)
    {
        RewriteStorageFile();
        g_storageFileDirty = false;
    }
    return true;
}

bool ReleaseStreamedFile(FileStack* lower, FileHandle* handle, StorageRecord* record)
{
    if (record->flags & k_flagNoStorage)
        return true;
    MutexLock guard(StorageLock());
    if ((record->flags & k_flagSequentialPrefix) && AllBlocksPresent(record))
    {
        record->complete = 1;
        return true;
    }
    const bool flushed = FlushStorageWrites(lower, handle);
    for (BlockEntry& block : record->blocks)
        if (block.state != BlockPresent)
            block.state = BlockMissing;
    return flushed;
}

bool StartStorageThread()
{
    SetPartFileMode();
    MutexLock guard(StorageLock());
    if (g_started.load())
        return true;
    if (!Varnholt::Thread::CreateEvent(&g_event))
        return false;
    g_stop.store(false);
    g_ended.store(false);
    if (!Varnholt::Thread::CreateDetached(StorageThread, nullptr, "Streaming Storage Thread"))
    {
        Varnholt::Thread::CloseEvent(&g_event);
        return false;
    }
    CreateStorageMap();
    g_started.store(true);
    return true;
}

void StopStorageThread()
{
    if (g_started.load())
    {
        g_stop.store(true);
        Varnholt::Thread::SignalEvent(&g_event);
        while (!g_ended.load())
            Varnholt::Thread::Sleep(10);
        Varnholt::Thread::CloseEvent(&g_event);
        g_started.store(false);
        if (InStorageFileMode())
            CloseStorageFile();
    }
    DropAllRequests();
    DeleteStorageMap();
}

const StorageWriteRequest* FindQueuedWrite(const StorageRecord* record, std::uint64_t blockStart)
{
    for (const StorageWriteRequest& request : g_queue)
        if (request.type == RequestWrite && request.record == record && request.offset == blockStart)
            return &request;
    return nullptr;
}

void DropQueuedWrites(const StorageRecord* record)
{
    for (StorageWriteRequest& request : g_queue)
        if (request.record == record)
        {
            request.type = RequestInert;
            request.record = nullptr;
            FreeData(&request);
        }
}

namespace Testing
{

std::uint32_t QueuedRequestCount()
{
    MutexLock guard(StorageLock());
    return static_cast<std::uint32_t>(g_queue.size());
}

void ResetStreamingGlobals()
{
    ResetStreaming();
    StopStorageThread();
    SetPartFileMode();
    SetStreamingInstanceSuffix(nullptr);
    StreamingInstanceCounter.store(0);
    StreamingProgress::Testing::ResetAll();
}

} // namespace Testing

} // namespace FileStack_Streaming
