// The storage writer: the "Streaming Storage Thread" writes downloaded
// blocks into their ".part" files, so that download threads never wait for
// the disk. A block handed over is readable at once: from the writer's queue
// until it is written, from the ".part" file after.
//
// Thread safety: the queue is guarded by the storage lock (StorageLock). The
// writer holds that lock while it writes one block (or one batch of blocks
// queued one after another for the same file, appended with one write), so a
// reader's copy and a write never interleave on a block.
#pragma once

#include <cstdint>

#include "Streaming/Storage/StorageRecord.h"

namespace FileStack_Streaming
{

// StorageWriteRequest::type.
enum StorageRequestType : std::uint32_t
{
    RequestInert = 0, // already performed; the writer just removes it
    RequestWrite = 1,
};

// One entry of the writer's first-in first-out queue.
struct StorageWriteRequest
{
    Varnholt::File::FileStack* lower = nullptr; // where the write goes
    std::uint32_t type = RequestWrite;
    Varnholt::File::FileHandle* handle = nullptr;
    StorageRecord* record = nullptr;
    std::uint8_t* data = nullptr; // owned (Varnholt::Memory); at least length bytes
    std::uint64_t offset = 0;     // the block's start in the file
    std::uint32_t length = 0;
};

// Hands one downloaded block (or the remainder at the file's end) to the
// writer and counts it as received. With takeOwnership the buffer (from
// Varnholt::Memory::Allocate) belongs to the storage from now on, else it is
// copied. Data of a block already downloaded or present is dropped. True.
bool StoreDownloadedBlock(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                          StorageRecord* record, void* data, std::uint64_t offset, std::uint32_t length,
                          bool takeOwnership);
// Performs one request (the writer, or a flush): writes a whole block,
// padded, then its block record. A failed write sets the block back to
// missing. The caller holds the storage lock.
void WriteStoredBlock(StorageWriteRequest* request);
// Performs every queued write of the handle now (appends batched as the
// writer batches them). True.
bool FlushStorageWrites(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle);
// At the last close of a file: a sequential file whose blocks are all
// present becomes complete; otherwise its writes are flushed and every block
// not present is set back to missing (the flush's result).
bool ReleaseStreamedFile(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                         StorageRecord* record);

// Part-file mode start: creates the storage map and starts the writer
// thread when they do not exist. False only when the thread cannot start.
bool StartStorageThread();
// Stops the writer (after it has written what is queued) and deletes the
// storage map with every record.
void StopStorageThread();

// The queued write of the record's block that starts at blockStart, or null.
// The caller holds the storage lock.
const StorageWriteRequest* FindQueuedWrite(const StorageRecord* record, std::uint64_t blockStart);
// Makes every queued write of the record inert. The caller holds the lock.
void DropQueuedWrites(const StorageRecord* record);

namespace Testing
{

// Number of requests in the writer's queue (inert ones included).
std::uint32_t QueuedRequestCount();

// Returns the streaming globals to their state at program start: the
// downloads stopped, their queues freed and streaming inactive, the writer
// stopped, the storage map gone, part-file mode, no instance suffix, counter
// 0, progress reset without a callback and with the real clock.
void ResetStreamingGlobals();

} // namespace Testing

} // namespace FileStack_Streaming
