// The read-ahead cache and its thread.

#include "Streaming/Preread/PrereadCache.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "Streaming/Layer/FileKey.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace
{

using Varnholt::Thread::REvent;

// The only request type the cache thread acts on; a request of another type is freed without a
// fill.
constexpr std::uint32_t k_fillRequest = 1;

// A slot counts as free until ReadIntoSlot has filled it. Handing one to an entry does not mark
// it, so the cache lock has to stay held from TakeSlot through the end of the read, or two entries
// could get the same slot.
struct Slot
{
    std::uint8_t used = 0;
    std::uint8_t* memory = nullptr;
};

struct QueuedRequest
{
    Varnholt::File::FileStack* lower;
    std::uint32_t type;
    Varnholt::File::FileHandle* handle;
    PrereadRequest* request; // from the core allocator, freed once handled
};

// The slots, the tables and their lock; exists between AllocatePrereadCache
// and FreePrereadCache.
struct Cache
{
    bool allocated = false;
    std::uint32_t blockSize = 0;
    std::vector<Slot> slots;
    std::uint8_t* memory = nullptr;
    std::map<std::string, std::unique_ptr<PrereadFileRecord>> files;
    Varnholt::Thread::Mutex lock;
    // TakeSlot waits on this with the lock released; StopThread signals it to break that wait.
    REvent slotFreed;
    REvent fillDone;
};

// The fill queue and the thread's flags.
struct Worker
{
    // Set once the thread exists and cleared only after shutdown has freed everything, whereas
    // running drops to 0 as soon as the thread leaves its loop.
    bool started = false;
    std::deque<QueuedRequest>* queue = nullptr;
    Varnholt::Thread::Mutex queueLock;
    REvent queueEvent;
    std::atomic<bool> stop{false};
    std::atomic<std::int32_t> running{0};
};

Cache g_cache;
Worker g_worker;

bool AllocatePrereadCache(std::uint32_t blockSize, std::uint32_t totalBytes)
{
    // The remainder stays unused: 1000000 bytes in blocks of 65536 give 15 slots, which cover
    // 983040 bytes. A total below one block gives 0 slots.
    const std::uint32_t count = blockSize != 0 ? totalBytes / blockSize : 0;
    // Compares slot counts, not byte totals, so 983040 and 1000000 bytes both match an existing
    // cache of 15 blocks of 65536.
    if (g_cache.allocated) return blockSize == g_cache.blockSize && count == g_cache.slots.size();
    if (blockSize == 0) return false; // no geometry at all
    if (!Varnholt::Thread::CreateEvent(&g_cache.slotFreed)) return false;
    if (!Varnholt::Thread::CreateEvent(&g_cache.fillDone)) {
        Varnholt::Thread::CloseEvent(&g_cache.slotFreed);
        return false;
    }
    Varnholt::Thread::InitMutex(&g_cache.lock);
    g_cache.blockSize = blockSize;
    // Not cleared: the host maps the pages lazily, and a slot is written
    // whole before it is marked used.
    g_cache.memory = static_cast<std::uint8_t*>(
        Varnholt::Memory::Allocate(std::size_t(blockSize) * count, 0, __FILE__, __LINE__, "preread"));
    g_cache.slots.assign(count, Slot{});
    for (std::uint32_t i = 0; i < count; ++i) g_cache.slots[i].memory = g_cache.memory + std::size_t(i) * blockSize;
    // Set last, so that a failed event creation above leaves the cache marked absent and a later
    // call starts again.
    g_cache.allocated = true;
    return true;
}

void FreePrereadCache()
{
    if (!g_cache.allocated) return;
    g_cache.files.clear();
    for (Slot& slot : g_cache.slots) slot.memory = nullptr;
    Varnholt::Memory::Free(g_cache.memory);
    g_cache.memory = nullptr;
    g_cache.slots.clear();
    Varnholt::Thread::DestroyMutex(&g_cache.lock);
    Varnholt::Thread::CloseEvent(&g_cache.slotFreed);
    Varnholt::Thread::CloseEvent(&g_cache.fillDone);
    g_cache.blockSize = 0;
    g_cache.allocated = false;
}

// Takes the front request off the queue; false when it is empty.
bool TakeRequest(QueuedRequest& out)
{
    Varnholt::Thread::MutexLock hold(&g_worker.queueLock);
    if (g_worker.queue->empty()) return false;
    // Copied before the pop, which destroys the queue's element; from here the caller owns the
    // request memory.
    out = g_worker.queue->front();
    g_worker.queue->pop_front();
    return true;
}

std::uint32_t PrereadCacheThread(void* /*userData*/)
{
    // The running count was set to 1 by the start, before this thread
    // existed, so a shutdown that comes at once still waits for it.
    while (!g_worker.stop.load()) {
        Varnholt::Thread::WaitEvent(&g_worker.queueEvent);
        QueuedRequest request;
        // One wake drains the whole queue, so several requests may share a signal. The stop flag
        // is tested before each take, which leaves the remaining requests in the queue for
        // StopThread to free.
        while (!g_worker.stop.load() && TakeRequest(request)) {
            if (request.type == k_fillRequest) FillPrereadBlock(request.lower, request.handle, request.request);
            Varnholt::Memory::Free(request.request);
            // Clears the error chain after each request, so that messages from a failed fill do
            // not carry over to the next one.
            Varnholt::Error::SetErrorChain(nullptr);
        }
    }
    // The thread's last access to shared state: once StopThread sees 0, it destroys the event, the
    // mutex and the queue.
    g_worker.running.store(0);
    return 0;
}

// Everything the thread uses is set up before it is created, since it may run at once. A failure
// undoes those steps in full, and a later InitializePrereadCache with the same geometry finds the
// cache present and tries the thread again.
bool StartThread()
{
    if (!Varnholt::Thread::CreateEvent(&g_worker.queueEvent)) return false;
    g_worker.queue = new std::deque<QueuedRequest>();
    // A previous shutdown left this true; without the reset a restarted thread would leave its
    // loop immediately.
    g_worker.stop.store(false);
    Varnholt::Thread::InitMutex(&g_worker.queueLock);
    g_worker.running.store(1);
    if (!Varnholt::Thread::CreateDetached(PrereadCacheThread, nullptr, "Preread Cache Thread")) {
        g_worker.running.store(0);
        Varnholt::Thread::DestroyMutex(&g_worker.queueLock);
        delete g_worker.queue;
        g_worker.queue = nullptr;
        Varnholt::Thread::CloseEvent(&g_worker.queueEvent);
        return false;
    }
    g_worker.started = true;
    return true;
}

void StopThread()
{
    // Stored before both signals, so that whichever wait they end finds the flag already set.
    g_worker.stop.store(true);
    Varnholt::Thread::SignalEvent(&g_worker.queueEvent);
    // A fill waiting for a free slot wakes, sees the stop and gives up.
    Varnholt::Thread::SignalEvent(&g_cache.slotFreed);
    while (g_worker.running.load() > 0) Varnholt::Thread::Sleep(10);
    Varnholt::Thread::CloseEvent(&g_worker.queueEvent);
    Varnholt::Thread::DestroyMutex(&g_worker.queueLock);
    for (QueuedRequest& left : *g_worker.queue) Varnholt::Memory::Free(left.request);
    delete g_worker.queue;
    g_worker.queue = nullptr;
}

std::int32_t FirstFreeSlot()
{
    for (std::size_t i = 0; i < g_cache.slots.size(); ++i) {
        if (g_cache.slots[i].used == 0) return static_cast<std::int32_t>(i);
    }
    return -1;
}

// With the cache lock held: gives the entry a slot, waiting while none is
// free. False when the cache is stopping and none became free.
bool TakeSlot(PrereadBlockEntry& entry)
{
    // An entry that already has a slot keeps it, and a repeated fill reads into the same memory.
    while (entry.slot < 0) {
        const std::int32_t slot = FirstFreeSlot();
        if (slot >= 0) {
            entry.slot = slot;
            break;
        }
        if (g_worker.stop.load()) return false;
        // The lock is dropped so that other threads can work during the wait. Afterwards the
        // search starts over, because the slot may have gone to another entry. The entry reference
        // survives the gap, as a table's block list is never resized once created.
        Varnholt::Thread::UnlockMutex(&g_cache.lock);
        Varnholt::Thread::WaitEvent(&g_cache.slotFreed);
        Varnholt::Thread::LockMutex(&g_cache.lock);
    }
    return true;
}

// With the cache lock held: reads the block into its slot.
bool ReadIntoSlot(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                  const PrereadRequest& request, PrereadBlockEntry& entry)
{
    Slot& slot = g_cache.slots[static_cast<std::size_t>(entry.slot)];
    // Goes in as the bytes wanted and comes back as the bytes read. A count above the request is
    // treated as a failed read.
    std::uint32_t count = request.size;
    const bool read = Varnholt::File::StackReadAt(lower, handle, slot.memory, request.offset, &count);
    if (!read || count > request.size) {
        entry.valid = 0;
        // A newly assigned slot is free again at this point, because its used mark is set only
        // after a successful read.
        entry.slot = -1;
        return false;
    }
    // Cannot wrap, since count is at most the request size, which FillPrereadBlock limits to the
    // block size. With blocks of 65536, a read of 10000 bytes is followed by 55536 zeros.
    std::memset(slot.memory + count, 0, g_cache.blockSize - count);
    slot.used = 1;
    entry.valid = 1;
    return true;
}

} // namespace

bool InitializePrereadCache(std::uint32_t blockSize, std::uint32_t totalBytes)
{
    if (!AllocatePrereadCache(blockSize, totalBytes)) return false;
    if (g_worker.started) return true;
    return StartThread();
}

void ShutdownPrereadCache()
{
    if (!g_worker.started) return;
    // The thread must be gone before the cache is freed, because a running fill uses the slots,
    // the tables and the cache lock.
    StopThread();
    FreePrereadCache();
    g_worker.started = false;
}

PrereadFileRecord* GetPrereadFileRecord(const char* path, std::int64_t fileSize)
{
    if (!g_cache.allocated || path == nullptr) return nullptr;
    // An empty key would stand for every file that has none.
    const std::string key = FileStack_Streaming::GetFileKey(path);
    if (key.empty()) return nullptr;
    Varnholt::Thread::MutexLock hold(&g_cache.lock);
    const auto found = g_cache.files.find(key);
    // A known file keeps its first table; the size passed by later calls is ignored.
    if (found != g_cache.files.end()) return found->second.get();
    std::uint64_t size = static_cast<std::uint64_t>(fileSize);
    if (fileSize < 0) {
        Varnholt::File::FileInfo info = {};
        if (!Varnholt::File::GetFileInfo(path, &info) || info.type != Varnholt::File::file) return nullptr;
        size = info.size;
    }
    // Rounds up without adding to size, which could overflow: 150000 bytes in blocks of 65536 give
    // 2 whole blocks and a remainder, so 3. An empty file gets a table without blocks, and no fill
    // fits it.
    const std::uint64_t blocks = size / g_cache.blockSize + (size % g_cache.blockSize != 0 ? 1 : 0);
    if (blocks > k_maximumPrereadBlocks) return nullptr;
    auto record = std::make_unique<PrereadFileRecord>();
    record->fileSize = size;
    record->blockSize = g_cache.blockSize;
    record->blocks.assign(static_cast<std::size_t>(blocks), PrereadBlockEntry{});
    // Taken before the move into the map. The record is a separate heap object, so this pointer
    // stays good while the map grows.
    PrereadFileRecord* result = record.get();
    g_cache.files.emplace(key, std::move(record));
    return result;
}

bool FillPrereadBlock(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                      const PrereadRequest* request)
{
    if (!g_cache.allocated || handle == nullptr || request == nullptr) return false;
    const std::int64_t size = handle->infoValid ? static_cast<std::int64_t>(handle->info.size) : -1;
    // Takes and releases the cache lock itself, so it is called before the lock is taken below.
    PrereadFileRecord* record = GetPrereadFileRecord(handle->path, size);
    if (record == nullptr) return false;

    bool result = false;
    {
        Varnholt::Thread::MutexLock hold(&g_cache.lock);
        const std::uint64_t index = request->offset / g_cache.blockSize;
        // A range beyond its block would run past the slot.
        const bool fits = index < record->blocks.size() && request->size <= g_cache.blockSize &&
                          request->offset % g_cache.blockSize + request->size <= g_cache.blockSize;
        // With blocks of 65536, offset 70000 lies in block 1 at 4464; a size of 61072 just fits,
        // and one byte more is refused.
        if (!fits || record->blocks[static_cast<std::size_t>(index)].wanted == 0) return false;
        PrereadBlockEntry& entry = record->blocks[static_cast<std::size_t>(index)];
        if (TakeSlot(entry)) result = ReadIntoSlot(lower, handle, *request, entry);
    }
    // Sent after a failed read too, so the event says that a fill has ended, not that it
    // succeeded.
    Varnholt::Thread::SignalEvent(&g_cache.fillDone);
    return result;
}

std::uint32_t PrereadSlotCount() { return g_cache.allocated ? static_cast<std::uint32_t>(g_cache.slots.size()) : 0; }

const std::uint8_t* PrereadSlotMemory(std::int32_t slot)
{
    if (!g_cache.allocated || slot < 0 || static_cast<std::size_t>(slot) >= g_cache.slots.size()) return nullptr;
    return g_cache.slots[static_cast<std::size_t>(slot)].memory;
}

bool PrereadSlotUsed(std::int32_t slot)
{
    // Checks the index, negative values included, before the lock is touched, since the lock
    // exists only while the cache does.
    if (PrereadSlotMemory(slot) == nullptr) return false;
    Varnholt::Thread::MutexLock hold(&g_cache.lock);
    return g_cache.slots[static_cast<std::size_t>(slot)].used != 0;
}

bool PrereadCacheThreadRunning() { return g_worker.running.load() > 0; }
