#include "Streaming/Downloads/DownloadQueues.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>

#include "Streaming/Downloads/DownloadStop.h"
#include "Streaming/Downloads/RangeDownload.h"
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/FileStackStreaming.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Streaming/StreamingServices.h"
#include "System/Checksum/MD5.h"
#include "System/Error/Error.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"

namespace FileStack_Streaming {

using Varnholt::File::FileHandle;
using Varnholt::File::FileStack;
using Varnholt::Thread::MutexLock;
using Varnholt::Thread::REvent;

namespace {

constexpr std::uint32_t k_lowPriorityTable[6] = {3, 4, 3, 5, 3, 4};
constexpr std::uint32_t k_workWaitMs = 100;
constexpr std::uint32_t k_wakeWaitMs = 5;
constexpr std::uint32_t k_stopPollMs = 10;
constexpr std::uint32_t k_firstBackoffMs = 100;
constexpr std::uint32_t k_maxBackoffMs = 2000;
constexpr std::uint32_t k_productReadFailures = 3;
constexpr std::uint32_t k_keyBlockSize = 1024;
constexpr std::uint32_t k_profilingLogKind = 3;

struct PreloadState {
    std::int32_t state = 0;  // 0 not requested or incomplete, 1 complete, 2 requested
    std::int32_t priority = 0;
};

using PreloadRequestMap = std::map<StreamingPreloadKey, PreloadState>;

// Every member but the atomics is guarded by mutex.
struct Queues {
    Queues() { Varnholt::Thread::InitMutex(&mutex); }

    // Lives for the whole process: a thread that has just cleared its alive
    // bit still unlocks it on its way out.
    Varnholt::Thread::Mutex mutex;
    std::deque<DownloadRequest*> queue[k_queueCount];
    std::atomic<std::uint32_t> length[k_queueCount] = {};
    PreloadRequestMap* preloads = nullptr;
    std::atomic<bool> eventsCreated{false};
    REvent work{};
    REvent pause{};
    REvent wake[2]{};
    std::uint32_t alive = 0;
    std::uint32_t busy = 0;
    std::uint32_t roundRobin = 0;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> everStarted{false};
    std::atomic<bool> backgroundEnabled{true};
    std::atomic<std::uint32_t> readFailureBudget{k_productReadFailures};
};

Queues& Q()
{
    static Queues* queues = new Queues;  // never freed: see the mutex
    return *queues;
}

// ---------------------------------------------------------------------------
// Blocks

StorageRecord* RecordOf(FileHandle* handle)
{
    const StreamingFileRecord* record = GetStreamingFileRecord(handle);
    return record != nullptr ? record->storage : nullptr;
}

// The blocks a request covers, first and last index; false for an empty range.
bool BlockSpan(const ReadSegment& range, std::uint64_t* first, std::uint64_t* last)
{
    if (range.downloadLength == 0)
        return false;
    *first = range.downloadOffset / k_blockSize;
    *last = (range.downloadOffset + range.downloadLength - 1) / k_blockSize;
    return true;
}

// A request removed before it was downloaded: the blocks it marked queued
// are missing again, or range queries would answer "still queued" for ever.
void ReleaseQueuedBlocks(StorageRecord* record, const ReadSegment& range)
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (record == nullptr || !BlockSpan(range, &first, &last))
        return;
    MutexLock guard(StorageLock());
    for (std::uint64_t i = first; i <= last && i < record->blocks.size(); ++i)
        if (record->blocks[i].state == BlockQueued)
            record->blocks[i].state = BlockMissing;
}

// Only missing blocks are marked: marking a block that a thread has just
// stored would hide it from readers.
bool MarkQueued(StorageRecord* record, const ReadSegment& range)
{
    MutexLock guard(StorageLock());
    if (record->complete)
        return false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!BlockSpan(range, &first, &last))
        return false;
    for (std::uint64_t i = first; i <= last && i < record->blocks.size(); ++i)
        if (record->blocks[i].state == BlockMissing)
            record->blocks[i].state = BlockQueued;
    return true;
}

// ---------------------------------------------------------------------------
// Runs of blocks to download

ReadSegment RangeOf(std::uint64_t offset, std::uint64_t length)
{
    ReadSegment range;
    range.downloadOffset = offset;
    range.downloadLength = static_cast<std::uint32_t>(length);
    range.kind = SegmentMissing;
    return range;
}

// Cuts a run into about equal requests of whole blocks, none above the
// request limit.
void CutRun(std::uint64_t offset, std::uint64_t length, std::vector<ReadSegment>* out)
{
    const std::uint64_t blocks = (length + k_blockSize - 1) / k_blockSize;
    const std::uint64_t maxBlocks = k_maxRequestBytes / k_blockSize;
    const std::uint64_t pieces = (blocks + maxBlocks - 1) / maxBlocks;
    const std::uint64_t end = offset + length;
    std::uint64_t at = offset;
    for (std::uint64_t p = 0; p < pieces; ++p) {
        const std::uint64_t share = (blocks * (p + 1)) / pieces - (blocks * p) / pieces;
        const std::uint64_t pieceEnd = std::min(end, at + share * k_blockSize);
        out->push_back(RangeOf(at, pieceEnd - at));
        at = pieceEnd;
    }
}

// The download ranges of a read's (or a preload's) segments: the segments of
// kind 2 to 4 joined into runs of contiguous ranges. splitOnlyRun: a run that
// is the only one and spans more than 3 blocks goes out as two requests, so
// that both threads work on it.
std::vector<ReadSegment> DownloadRuns(const ReadSegment* segments, std::size_t count, bool splitOnlyRun)
{
    struct Run {
        std::uint64_t offset;
        std::uint64_t length;
    };
    std::vector<Run> runs;
    bool open = false;
    for (std::size_t i = 0; i < count; ++i) {
        const ReadSegment& segment = segments[i];
        const bool wanted =
            segment.kind >= SegmentMissing && segment.kind <= SegmentDownloadOnly && segment.downloadLength > 0;
        if (!wanted) {
            open = false;
            continue;
        }
        if (open && runs.back().offset + runs.back().length == segment.downloadOffset) {
            runs.back().length += segment.downloadLength;
            continue;
        }
        runs.push_back({segment.downloadOffset, segment.downloadLength});
        open = true;
    }
    std::vector<ReadSegment> ranges;
    for (const Run& run : runs) {
        const std::uint64_t blocks = (run.length + k_blockSize - 1) / k_blockSize;
        if (run.length > k_maxRequestBytes)
            CutRun(run.offset, run.length, &ranges);
        else if (splitOnlyRun && runs.size() == 1 && blocks > 3) {
            const std::uint64_t firstPart = std::min(run.length, ((blocks + 1) / 2) * k_blockSize);
            ranges.push_back(RangeOf(run.offset, firstPart));
            ranges.push_back(RangeOf(run.offset + firstPart, run.length - firstPart));
        } else
            ranges.push_back(RangeOf(run.offset, run.length));
    }
    return ranges;
}

// ---------------------------------------------------------------------------
// Waiters

void AnswerWaiter(DownloadWaiter* waiter, bool failed, std::int32_t code, const std::string& error)
{
    waiter->failed = failed;
    waiter->code = code;
    waiter->error = error;
    Varnholt::Thread::SignalEvent(&waiter->event);
}

// A request leaves the queues without having been downloaded.
void GiveUp(DownloadRequest* request, std::int32_t code, const std::string& error)
{
    ReleaseQueuedBlocks(request->record, request->range);
    if (request->waiter != nullptr)
        AnswerWaiter(request->waiter, true, code, error);
    delete request;
}

// The caller holds the mutex.
void Append(std::uint32_t index, DownloadRequest* request)
{
    Q().queue[index].push_back(request);
    Q().length[index].fetch_add(1);
}

// The caller holds the mutex.
DownloadRequest* PopFront(std::uint32_t index)
{
    DownloadRequest* request = Q().queue[index].front();
    Q().queue[index].pop_front();
    Q().length[index].fetch_sub(1);
    return request;
}

// Removes the requests of the queue that the predicate picks. The caller
// holds the mutex.
template <typename Pick> void RemoveFrom(std::uint32_t index, Pick pick, std::vector<DownloadRequest*>* removed)
{
    std::deque<DownloadRequest*>& queue = Q().queue[index];
    std::deque<DownloadRequest*> kept;
    for (DownloadRequest* request : queue)
        (pick(request) ? removed->push_back(request) : kept.push_back(request));
    queue.swap(kept);
    Q().length[index].store(static_cast<std::uint32_t>(queue.size()));
}

// ---------------------------------------------------------------------------
// The threads

bool AnyQueued()
{
    for (std::uint32_t i = 0; i < k_queueCount; ++i)
        if (!Q().queue[i].empty())
            return true;
    return false;
}

// Queues 0 to 2 first; then, while background downloading is on, the
// low-priority table from the round-robin index. The caller holds the mutex.
bool ChooseQueue(std::uint32_t* index)
{
    for (std::uint32_t i = 0; i <= 2; ++i)
        if (!Q().queue[i].empty()) {
            *index = i;
            return true;
        }
    if (!Q().backgroundEnabled.load())
        return false;
    for (std::uint32_t turn = 0; turn < 6; ++turn) {
        const std::uint32_t entry = (Q().roundRobin + turn) % 6;
        if (!Q().queue[k_lowPriorityTable[entry]].empty()) {
            *index = k_lowPriorityTable[entry];
            Q().roundRobin = (entry + 1) % 6;
            return true;
        }
    }
    return false;
}

// Takes the next request for thread n; null when none is to be served. An
// idle peer is woken when more requests wait, so both threads work.
DownloadRequest* TakeNext(std::uint32_t n, std::uint32_t* index)
{
    MutexLock guard(&Q().mutex);
    const std::uint32_t bit = 1u << n;
    Q().busy |= bit;
    std::uint32_t chosen = 0;
    if (!ChooseQueue(&chosen)) {
        Q().busy &= ~bit;
        return nullptr;
    }
    DownloadRequest* request = PopFront(chosen);
    if (AnyQueued()) {
        for (std::uint32_t peer = 0; peer < 2; ++peer) {
            const std::uint32_t peerBit = 1u << peer;
            if (peer != n && (Q().alive & peerBit) && !(Q().busy & peerBit)) {
                // The peer may be waiting for the work event rather than
                // its own: both are set, so it starts at once either way.
                Varnholt::Thread::SignalEvent(&Q().wake[peer]);
                Varnholt::Thread::SignalEvent(&Q().work);
                break;
            }
        }
    }
    // Counted before the mutex goes, so a close that flushes after this
    // point waits for the download instead of freeing the handle under it.
    if (request->type == DownloadFetch && request->record != nullptr)
        request->record->downloadsInFlight.fetch_add(1);
    *index = chosen;
    return request;
}

// The failed download's reason: the newest download error of this thread.
void NoteLastError(DownloadRequest* request)
{
    std::vector<Varnholt::Error::ErrorRecord*> found;
    if (Varnholt::Error::FindBySource(Varnholt::Error::GetErrorChain(), Varnholt::Error::kSourceDownload, found)) {
        request->lastCode = found.front()->code;
        request->lastError = found.front()->message != nullptr ? found.front()->message : "";
    } else if (request->lastError.empty())
        request->lastError = "DownloadURL failed";
}

// After a failure: the request goes back to the end of its queue, or is
// given up (a read's after its budget of failures; a preload's while
// background downloading is off).
void AfterFailure(DownloadRequest* request, std::uint32_t index)
{
    NoteLastError(request);
    ++request->failures;
    {
        MutexLock guard(&Q().mutex);
        StreamingProgress::AddReceived(0);
        const bool budgetLeft = request->waiter == nullptr || request->failures < Q().readFailureBudget.load();
        if (!Q().stop.load() && budgetLeft && (Q().backgroundEnabled.load() || index <= 2)) {
            Append(index, request);
            return;
        }
    }
    GiveUp(request, request->lastCode, Q().stop.load() ? k_downloadsStoppedText : request->lastError);
}

// Serves one request; true when it did not fail.
bool Serve(DownloadRequest* request, std::uint32_t index)
{
    if (request->type != DownloadFetch) {
        delete request;
        return true;
    }
    StorageRecord* record = request->record;
    const bool downloaded = DownloadQueuedRange(request->lower, request->handle, request->range);
    bool ok = downloaded;
    if (Q().stop.load()) {
        // A reader waiting on a request in flight at the stop is told so,
        // as the readers of the requests still queued are.
        GiveUp(request, 0, k_downloadsStoppedText);
    } else if (downloaded) {
        if (request->waiter != nullptr)
            AnswerWaiter(request->waiter, false, 0, std::string());
        delete request;
    } else
        AfterFailure(request, index);
    if (record != nullptr)
        record->downloadsInFlight.fetch_sub(1);
    return ok;
}

// Waits on the pause event; a deferred read or the stop cuts it short.
void Pause(std::uint32_t milliseconds)
{
    if (milliseconds > 0 && !Q().stop.load())
        Varnholt::Thread::WaitEventTimeout(milliseconds, &Q().pause);
}

// A thread's bit is set before the thread is created, so a stop that comes
// before the thread runs still waits for it.
void ClearAlive(std::uint32_t n)
{
    MutexLock guard(&Q().mutex);
    Q().alive &= ~(1u << n);
    Q().busy &= ~(1u << n);
}

bool StartThread(std::uint32_t n, const char* name)
{
    {
        MutexLock guard(&Q().mutex);
        Q().alive |= 1u << n;
    }
    if (Varnholt::Thread::CreateDetached(BackgroundDownloadThread, reinterpret_cast<void*>(std::uintptr_t(n)), name))
        return true;
    ClearAlive(n);
    return false;
}

// Opens a new request and queues it; false when nothing was queued.
DownloadRequest* NewRequest(FileHandle* handle, const ReadSegment& range, DownloadWaiter* waiter)
{
    FileStack* layer = Varnholt::File::FindLayer(&Table);
    auto* request = new DownloadRequest;
    request->lower = layer != nullptr ? layer->next : nullptr;
    request->handle = handle;
    request->record = RecordOf(handle);
    request->range = range;
    request->waiter = waiter;
    return request;
}

bool HasPreloads()
{
    return Q().preloads != nullptr;
}

void CloseWaiters(std::vector<DownloadWaiter*>* waiters)
{
    for (DownloadWaiter* waiter : *waiters) {
        Varnholt::Thread::CloseEvent(&waiter->event);
        delete waiter;
    }
    waiters->clear();
}

// Empties every queue; the readers still waiting are told of the stop.
void DropEverything()
{
    std::vector<DownloadRequest*> removed;
    {
        MutexLock guard(&Q().mutex);
        for (std::uint32_t i = 0; i < k_queueCount; ++i)
            RemoveFrom(
                i, [](DownloadRequest*) { return true; }, &removed);
    }
    for (DownloadRequest* request : removed)
        GiveUp(request, 0, k_downloadsStoppedText);
}

}  // namespace

// ---------------------------------------------------------------------------

StreamingPreloadKey MakeStreamingPreloadKey(const char* text)
{
    std::uint8_t block[k_keyBlockSize] = {};
    if (text != nullptr)
        for (std::uint32_t i = 0; i + 1 < k_keyBlockSize && text[i] != '\0'; ++i)
            block[i] = static_cast<std::uint8_t>(std::tolower(static_cast<unsigned char>(text[i])));
    Varnholt::MD5::Context context;
    Varnholt::MD5::Init(context);
    Varnholt::MD5::Update(context, block, sizeof block);
    StreamingPreloadKey key{};
    Varnholt::MD5::Final(context, key.data());
    return key;
}

bool QueueDownloadRange(FileHandle* handle, std::uint32_t priority, const ReadSegment& range, DownloadWaiter* waiter)
{
    StorageRecord* record = RecordOf(handle);
    if (record == nullptr || !DownloadsRunning())
        return false;
    if (!MarkQueued(record, range))
        return false;
    DownloadRequest* request = NewRequest(handle, range, waiter);
    {
        MutexLock guard(&Q().mutex);
        if (Q().running.load()) {
            Append(std::min<std::uint32_t>(priority, k_queueCount - 1), request);
            return true;
        }
    }
    // Stopped meanwhile: nothing serves the queues any more.
    request->waiter = nullptr;
    GiveUp(request, 0, k_downloadsStoppedText);
    return false;
}

bool DeferredRead(FileHandle* handle, const ReadSegment* segments, std::size_t count, std::int32_t* code,
                  std::string* error)
{
    *code = 0;
    if (!DownloadsRunning()) {
        // After a stop the reader learns why; before any start there was
        // nothing to download from.
        if (Q().everStarted.load())
            *error = k_downloadsStoppedText;
        return false;
    }
    std::vector<DownloadWaiter*> waiters;
    bool ok = true;
    for (const ReadSegment& range : DownloadRuns(segments, count, true)) {
        auto* waiter = new DownloadWaiter;
        if (!Varnholt::Thread::CreateEvent(&waiter->event)) {
            delete waiter;
            ok = false;
            break;
        }
        if (!QueueDownloadRange(handle, 0, range, waiter)) {
            Varnholt::Thread::CloseEvent(&waiter->event);
            delete waiter;
            if (!DownloadsRunning())
                *error = k_downloadsStoppedText;
            ok = false;
            break;
        }
        waiters.push_back(waiter);
        Varnholt::Thread::SignalEvent(&Q().pause);
        Varnholt::Thread::SignalEvent(&Q().work);
    }
    for (DownloadWaiter* waiter : waiters) {
        Varnholt::Thread::WaitEvent(&waiter->event);
        if (waiter->failed && ok) {
            ok = false;
            *code = waiter->code;
            *error = waiter->error;
        }
    }
    CloseWaiters(&waiters);
    return ok;
}

bool DownloadQueuedRange(FileStack* lower, FileHandle* handle, const ReadSegment& range)
{
    const StreamingFileRecord* fileRecord = GetStreamingFileRecord(handle);
    StorageRecord* record = fileRecord != nullptr ? fileRecord->storage : nullptr;
    if (record == nullptr)
        return false;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (!BlockSpan(range, &first, &last))
        return false;
    // Each block set to downloading here is set back to the state it had if
    // the download fails; blocks already present or downloading elsewhere
    // are left alone.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> taken;
    {
        MutexLock guard(StorageLock());
        for (std::uint64_t i = first; i <= last && i < record->blocks.size(); ++i) {
            const std::uint32_t state = record->blocks[i].state;
            if (state != BlockMissing && state != BlockQueued)
                continue;
            taken.emplace_back(i, state);
            record->blocks[i].state = BlockDownloading;
        }
    }
    const std::uint64_t offset = range.downloadOffset;
    const std::uint32_t length = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(range.downloadLength, record->size > offset ? record->size - offset : 0));
    if (taken.empty() || length == 0) {
        Varnholt::Log::Write(k_profilingLogKind, "Logs/Profiling_File_Defer_Cancelled.log", "%10lld, %10d - %s\n",
                             static_cast<long long>(offset), static_cast<int>(range.downloadLength), handle->path);
        return true;
    }
    Varnholt::Log::Write(k_profilingLogKind, "Logs/Profiling_File_Defer.log", "%10lld, %10d - %s\n",
                         static_cast<long long>(offset), static_cast<int>(length), handle->path);

    const std::string key = fileRecord->key != nullptr ? fileRecord->key : "";
    Varnholt::File::Transport::TransportSource source;
    source.transport = Manifests::GetFileTransport(key);
    source.url = Manifests::GetFileURL(key);
    source.attempts = static_cast<std::uint32_t>(Manifests::GetMaxRetry(source.url, key));
    auto* buffer = static_cast<std::uint8_t*>(Varnholt::Memory::Allocate(length));
    const bool fetched = Varnholt::File::Transport::FetchRange(source, buffer, record->size, offset, length);
    // Nothing outlasts the stop: what arrives after it is not stored, and
    // a stop is no fault of the server.
    const bool stopped = Varnholt::File::Transport::IsDownloadStopRequested();
    if (fetched && !stopped) {
        for (std::uint64_t at = 0; at < length; at += k_blockSize) {
            const std::uint32_t piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(k_blockSize, length - at));
            StoreDownloadedBlock(lower, handle, record, buffer + at, offset + at, piece, false);
        }
        Varnholt::Memory::Free(buffer);
        return true;
    }
    if (!stopped)
        Manifests::DisableServers(source.url, key);
    Varnholt::Memory::Free(buffer);
    MutexLock guard(StorageLock());
    for (const auto& [index, state] : taken)
        if (record->blocks[index].state == BlockDownloading)
            record->blocks[index].state = state;
    return false;
}

std::uint32_t BackgroundDownloadThread(void* argument)
{
    const auto n = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(argument));
    std::uint32_t backoff = 0;  // the pause after the next failure
    while (!Q().stop.load()) {
        if (!Varnholt::Thread::WaitEventTimeout(k_workWaitMs, &Q().work) &&
            !Varnholt::Thread::WaitEventTimeout(k_wakeWaitMs, &Q().wake[n])) {
            MutexLock guard(&Q().mutex);
            Q().busy &= ~(1u << n);
            continue;
        }
        while (!Q().stop.load()) {
            std::uint32_t index = 0;
            DownloadRequest* request = TakeNext(n, &index);
            if (request == nullptr)
                break;
            const bool ok = Serve(request, index);
            Varnholt::Error::SetErrorChain(nullptr);
            if (!ok) {
                // A dead server must not make the threads spin.
                backoff = backoff == 0 ? k_firstBackoffMs : std::min(backoff * 2, k_maxBackoffMs);
                Pause(backoff);
                continue;
            }
            backoff = 0;
            if (index >= 2)
                Pause(static_cast<std::uint32_t>(Manifests::GetBackgroundPreloadSleep()));
        }
    }
    ClearAlive(n);
    return 0;
}

namespace {

// Removes the handle's requests that no reader waits for. The caller holds
// the mutex.
void RemoveHandleRequests(FileHandle* handle, std::vector<DownloadRequest*>* removed)
{
    for (std::uint32_t i = 0; i < k_queueCount; ++i)
        RemoveFrom(
            i, [handle](DownloadRequest* r) { return r->handle == handle && r->waiter == nullptr; }, removed);
}

}  // namespace

void DropHandleRequests(FileHandle* handle)
{
    std::vector<DownloadRequest*> removed;
    {
        MutexLock guard(&Q().mutex);
        RemoveHandleRequests(handle, &removed);
    }
    for (DownloadRequest* request : removed)
        GiveUp(request, 0, std::string());
}

bool DropQueuedRequests(std::uint32_t index)
{
    if (index < 2 || index >= k_queueCount)
        return false;
    std::vector<DownloadRequest*> removed;
    {
        MutexLock guard(&Q().mutex);
        RemoveFrom(
            index, [](DownloadRequest*) { return true; }, &removed);
        if (HasPreloads())
            for (auto& [key, entry] : *Q().preloads)
                if (entry.state != 0 && entry.priority == static_cast<std::int32_t>(index))
                    entry.state = 0;
    }
    for (DownloadRequest* request : removed)
        GiveUp(request, 0, k_downloadsStoppedText);
    return true;
}

bool RequestPreloadAnswer(FileHandle* handle, std::uint64_t offset, std::uint32_t size, std::uint32_t priority,
                          const char* keyText)
{
    StorageRecord* record = RecordOf(handle);
    if (priority < 2 || record == nullptr || !DownloadsRunning())
        return false;
    const StreamingPreloadKey key = MakeStreamingPreloadKey(keyText);
    {
        MutexLock guard(&Q().mutex);
        if (!HasPreloads())
            return false;
        const auto found = Q().preloads->find(key);
        if (found != Q().preloads->end() &&
            (found->second.state == 1 ||
             (found->second.state == 2 && found->second.priority <= static_cast<std::int32_t>(priority))))
            return true;
    }
    const std::vector<ReadSegment> segments = SplitReadRange(record, offset, size, true);
    if (segments.empty())
        return false;
    std::uint32_t queued = 0;
    for (const ReadSegment& range : DownloadRuns(segments.data(), segments.size(), false))
        if (QueueDownloadRange(handle, priority, range, nullptr))
            ++queued;
    {
        MutexLock guard(&Q().mutex);
        if (!HasPreloads())
            return false;
        PreloadState& entry = (*Q().preloads)[key];
        if (queued > 0)
            entry = {2, static_cast<std::int32_t>(priority)};
        else
            entry.state = 1;
    }
    if (queued > 0 && Q().backgroundEnabled.load())
        Varnholt::Thread::SignalEvent(&Q().work);
    if (queued == 0)
        StreamingProgress::AddCompleted(size);
    return true;
}

std::int32_t RangeStateAnswer(const char* path, std::uint64_t offset, std::uint32_t size, const char* keyText)
{
    const StreamingPreloadKey key = MakeStreamingPreloadKey(keyText != nullptr ? keyText : path);
    {
        MutexLock guard(&Q().mutex);
        if (HasPreloads()) {
            const auto found = Q().preloads->find(key);
            if (found != Q().preloads->end() && found->second.state == 1)
                return 1;
        }
    }
    if (path == nullptr)
        return -1;
    const std::string fileKey = GetFileKey(path);
    StorageRecord* record =
        fileKey.empty() ? nullptr : GetStorageRecord(nullptr, fileKey, nullptr, 0, std::string(), 0);
    if (record == nullptr)
        return -1;
    const std::vector<ReadSegment> segments = SplitReadRange(record, offset, size, true);
    if (segments.empty())
        return -1;
    std::int32_t answer = 1;
    for (const ReadSegment& segment : segments) {
        if (segment.kind == SegmentMissing || segment.kind == SegmentDownloadOnly) {
            answer = 0;
            break;
        }
        if (segment.kind == SegmentDownloading || segment.kind == SegmentQueued)
            answer = 2;
    }
    MutexLock guard(&Q().mutex);
    if (HasPreloads()) {
        PreloadState& entry = (*Q().preloads)[key];
        if (entry.state != answer)
            entry.state = answer;
    }
    return answer;
}

bool FetchWholeFileAnswer(const char* path)
{
    if (path == nullptr)
        return false;
    const std::string key = GetFileKey(path);
    const Manifests::FileItem* item = key.empty() ? nullptr : Manifests::FindFile(key);
    if (item == nullptr || !(static_cast<std::uint32_t>(item->flags) & k_flagWholeFile))
        return false;
    FileStack* layer = Varnholt::File::FindLayer(&Table);
    if (layer == nullptr || layer->next == nullptr)
        return false;
    const auto size = static_cast<std::uint64_t>(item->size);
    Varnholt::File::FileInfo info{};
    if (Varnholt::File::StackGetFileInfo(layer->next, path, &info) && info.type == Varnholt::File::file &&
        info.size == size)
        return true;
    FileHandle* handle = nullptr;
    if (!Varnholt::File::Open(path, Varnholt::File::OpenRead | Varnholt::File::OpenExistingOnly, &handle))
        return false;
    // Read in pieces: the buffer stays bounded whatever the manifest's size.
    const std::uint64_t pieceSize = std::min<std::uint64_t>(size, k_maxRequestBytes);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(pieceSize));
    bool ok = true;
    for (std::uint64_t at = 0; at < size && ok; at += pieceSize) {
        std::uint32_t count = static_cast<std::uint32_t>(std::min(pieceSize, size - at));
        const std::uint32_t wanted = count;
        ok = Varnholt::File::ReadAt(handle, buffer.data(), at, &count) && count == wanted;
    }
    Varnholt::File::Close(handle);
    return ok;
}

std::uint32_t QueueLengthAnswer(std::uint32_t index)
{
    return index < k_queueCount ? Q().length[index].load() : 0;
}

// ---------------------------------------------------------------------------
// Lifecycle

bool StartDownloads()
{
    Queues& q = Q();
    {
        MutexLock guard(&q.mutex);
        if (q.running.load())
            return true;
        if (!q.eventsCreated.load()) {
            if (!Varnholt::Thread::CreateEvent(&q.work) || !Varnholt::Thread::CreateEvent(&q.pause) ||
                !Varnholt::Thread::CreateEvent(&q.wake[0]) || !Varnholt::Thread::CreateEvent(&q.wake[1]))
                return false;  // the host refused an event: nothing else will work either
            q.eventsCreated = true;
        }
        if (q.preloads == nullptr)
            q.preloads = new PreloadRequestMap;
        q.stop.store(false);
        q.roundRobin = 0;
    }
    Varnholt::File::Transport::SetDownloadStop(false);
    q.running.store(true);
    q.everStarted.store(true);
    if (!StartThread(0, "Stream BG DL 0") || !StartThread(1, "Stream BG DL 1")) {
        StopDownloads();
        return false;
    }
    return true;
}

void StopDownloads()
{
    Queues& q = Q();
    if (!q.running.load())
        return;
    {
        MutexLock guard(&q.mutex);
        q.running.store(false);
        q.stop.store(true);
    }
    Varnholt::File::Transport::SetDownloadStop(true);
    Varnholt::Thread::SignalEvent(&q.work);
    Varnholt::Thread::SignalEvent(&q.pause);
    for (;;) {
        {
            MutexLock guard(&q.mutex);
            if (q.alive == 0)
                break;
        }
        Varnholt::Thread::SignalEvent(&q.work);
        Varnholt::Thread::SignalEvent(&q.pause);
        Varnholt::Thread::Sleep(k_stopPollMs);
    }
    DropEverything();
}

void DestroyDownloads()
{
    StopDownloads();
    Queues& q = Q();
    MutexLock guard(&q.mutex);
    delete q.preloads;
    q.preloads = nullptr;
    if (q.eventsCreated.load()) {
        Varnholt::Thread::CloseEvent(&q.work);
        Varnholt::Thread::CloseEvent(&q.pause);
        Varnholt::Thread::CloseEvent(&q.wake[0]);
        Varnholt::Thread::CloseEvent(&q.wake[1]);
        q.eventsCreated = false;
    }
    q.everStarted.store(false);
    q.backgroundEnabled.store(true);
    q.readFailureBudget.store(k_productReadFailures);
}

bool DownloadsRunning()
{
    return Q().running.load();
}

void WaitForHandleDownloads(FileHandle* handle, StorageRecord* record)
{
    // A request that fails in flight goes back to its queue, where the other
    // thread may take it again at once. Only with the mutex held, where
    // requests are taken and counted in flight, do "none queued" and "none
    // in flight" hold together; then no download can reach the handle.
    for (;;) {
        std::vector<DownloadRequest*> removed;
        bool idle = false;
        {
            MutexLock guard(&Q().mutex);
            RemoveHandleRequests(handle, &removed);
            idle = record->downloadsInFlight.load() == 0;
        }
        for (DownloadRequest* request : removed)
            GiveUp(request, 0, std::string());
        if (idle)
            return;
        Varnholt::Thread::Sleep(1);
    }
}

namespace Testing {

void SetReadFailureBudget(std::uint32_t failures)
{
    Q().readFailureBudget.store(failures == 0 ? 1 : failures);
}

bool BackgroundDownloadEnabled()
{
    return Q().backgroundEnabled.load();
}

bool PreloadEntry(const char* keyText, std::int32_t* state, std::int32_t* priority)
{
    MutexLock guard(&Q().mutex);
    if (!HasPreloads())
        return false;
    const auto found = Q().preloads->find(MakeStreamingPreloadKey(keyText));
    if (found == Q().preloads->end())
        return false;
    *state = found->second.state;
    *priority = found->second.priority;
    return true;
}

std::uint32_t AliveThreads()
{
    MutexLock guard(&Q().mutex);
    return Q().alive;
}

}  // namespace Testing

}  // namespace FileStack_Streaming

// ---------------------------------------------------------------------------
// The engine's calls

void SetStreamingBackgroundDownload(bool enable, bool resetProgress)
{
    using namespace FileStack_Streaming;
    Q().backgroundEnabled.store(enable);
    if (enable) {
        if (Q().eventsCreated.load())
            Varnholt::Thread::SignalEvent(&Q().work);
        StreamingProgress::Enable();
        return;
    }
    for (std::uint32_t index = 2; index < k_queueCount; ++index)
        DropQueuedRequests(index);
    StreamingProgress::Disable(resetProgress);
}

bool ResetStreamingPreloadRequests()
{
    using namespace FileStack_Streaming;
    MutexLock guard(&Q().mutex);
    if (Q().preloads != nullptr)
        Q().preloads->clear();
    return true;
}
