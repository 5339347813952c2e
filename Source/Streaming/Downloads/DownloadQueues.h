// The download queues: missing blocks of streamed files are fetched by two
// background download threads ("Stream BG DL 0" and "Stream BG DL 1") that
// serve six first-in first-out request queues by priority.
//
// Queue 0 receives the deferred reads: a read that meets missing blocks
// queues their runs there and waits. Queues 2 to 5 receive preloads, asked
// for ahead of time by the repack input (which uses 5); queue 1 is served like
// 0 and 2 but nothing puts requests there. Queues 0 to 2 come first; then,
// while background downloading is on, queues 3 to 5 share the turns by the
// table 3, 4, 3, 5, 3, 4, with a pause ("bgpreloadsleep") after every request
// of queue 2 or above that a read cuts short.
//
// A request with a waiter (a read's) is given up after a few failed downloads,
// and when the downloads stop: its reader is told, with the download's last
// error, and the read fails short instead of waiting for ever. After a failed
// download a thread pauses before its next request, longer after each further
// failure, so a dead server never makes the threads spin.
//
// Thread safety: one request-queue mutex guards the queues, the preload map
// and the thread bookkeeping. It is never held while the storage lock is
// taken: blocks are marked before a request is appended and set back after
// it is removed. The downloads themselves run without either lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Streaming/Storage/StorageRecord.h"
#include "System/File/FileStack.h"
#include "System/Thread/Thread.h"

namespace FileStack_Streaming {

constexpr std::uint32_t k_queueCount = 6;
// No download request covers more than this (512 blocks), so the buffer of a
// request and the body behind it stay bounded whatever a read asks for.
constexpr std::uint32_t k_maxRequestBytes = 8u * 1024 * 1024;

// What a deferred read waits for: signalled once its request was downloaded
// (failed false) or given up (failed true, with the download's last error).
struct DownloadWaiter {
    Varnholt::Thread::REvent event;
    bool failed = false;
    std::int32_t code = 0;
    std::string error;
};

// DownloadRequest::type.
enum DownloadRequestType : std::uint32_t {
    DownloadInert = 0,
    DownloadFetch = 1,
};

struct DownloadRequest {
    Varnholt::File::FileStack* lower = nullptr;  // the layer below the streaming layer
    std::uint32_t type = DownloadFetch;
    Varnholt::File::FileHandle* handle = nullptr;
    StorageRecord* record = nullptr;  // the handle's, kept for the blocks' states
    ReadSegment range;                // downloadOffset and downloadLength are the range
    DownloadWaiter* waiter = nullptr;
    std::uint32_t failures = 0;
    std::int32_t lastCode = 0;
    std::string lastError;
};

// The preload map's key of a text: the MD5 digest of a 1024-byte block holding
// the text lower-cased (at most 1023 characters), then zero bytes.
using StreamingPreloadKey = std::array<std::uint8_t, 16>;
StreamingPreloadKey MakeStreamingPreloadKey(const char* text);

// Text of the error a reader gets when the downloads stop under it.
constexpr const char* k_downloadsStoppedText = "Streaming downloads stopped";

// Marks the range's missing blocks queued and appends a request at the
// priority (above 5 counts as 5). False when the handle carries no storage
// record, the record is complete, or the downloads are not running.
bool QueueDownloadRange(Varnholt::File::FileHandle* handle, std::uint32_t priority, const ReadSegment& range,
                        DownloadWaiter* waiter);

// Queues the missing runs of one read's segments at priority 0 and waits for
// them. False when a run was not downloaded; *code and *error are then the
// last download error (nothing when the downloads never ran).
bool DeferredRead(Varnholt::File::FileHandle* handle, const ReadSegment* segments, std::size_t count,
                  std::int32_t* code, std::string* error);

// Downloads one range of the handle's file and hands its blocks to the
// storage writer. True also when no block of the range needs downloading.
bool DownloadQueuedRange(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                         const ReadSegment& range);

// A download thread's procedure; the argument is its index, 0 or 1.
std::uint32_t BackgroundDownloadThread(void* index);

// Removes the handle's requests that have no waiter (a flush does this; a
// request with a waiter belongs to a reader of the shared handle who still
// waits) and sets their blocks still marked queued back to missing.
void DropHandleRequests(Varnholt::File::FileHandle* handle);
// Removes every request of queue index (2 to 5) and resets the preload
// entries of that priority; false for an index below 2 or above 5.
bool DropQueuedRequests(std::uint32_t index);

// The answers of the core's streaming seam.
bool RequestPreloadAnswer(Varnholt::File::FileHandle* handle, std::uint64_t offset, std::uint32_t size,
                          std::uint32_t priority, const char* keyText);
std::int32_t RangeStateAnswer(const char* path, std::uint64_t offset, std::uint32_t size, const char* keyText);
bool FetchWholeFileAnswer(const char* path);
std::uint32_t QueueLengthAnswer(std::uint32_t index);

// Lifecycle. StartDownloads creates the queues, the map and the events (once
// they exist they are reused) and starts both threads. StopDownloads ends
// both threads, fails every waiting reader and empties the queues; the map
// and the events stay until DestroyDownloads, since open streamed files are
// still read, flushed and closed meanwhile.
bool StartDownloads();
void StopDownloads();
void DestroyDownloads();
// True between StartDownloads and StopDownloads.
bool DownloadsRunning();
// Waits until no download thread works on the handle's file, then drops the
// handle's requests that came back meanwhile. The last close does this before
// the handle is freed.
void WaitForHandleDownloads(Varnholt::File::FileHandle* handle, StorageRecord* record);

namespace Testing {

// The failed downloads after which a read's request is given up (3 in the
// product; tests set fewer).
void SetReadFailureBudget(std::uint32_t failures);
// The background-enabled flag.
bool BackgroundDownloadEnabled();
// The preload map's entry of the key text: state and priority; false when
// there is none.
bool PreloadEntry(const char* keyText, std::int32_t* state, std::int32_t* priority);
// Bit n set while thread n runs its loop.
std::uint32_t AliveThreads();

}  // namespace Testing

}  // namespace FileStack_Streaming
