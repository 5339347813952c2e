// The read-ahead cache: a pool of equal memory slots, a table per file saying
// which of its blocks sit in which slot, and the "Preread Cache Thread", which
// fills blocks into slots on request through the layer below the streaming
// layer.
//
// Start-up creates it and shutdown frees it. Nothing in the program asks for
// fills or reads from the slots yet, so the thread waits for work until
// shutdown; the slots' memory is reserved but not touched until a slot is
// filled, so an idle cache costs address space, not memory.
//
// Thread safety: the slots and the tables are guarded by the cache lock, the
// fill queue by its own mutex. Initialize and Shutdown are called by one
// thread (start-up and shutdown on the main thread).
#pragma once

#include <cstdint>
#include <vector>

namespace Varnholt::File
{
struct FileStack;
struct FileHandle;
} // namespace Varnholt::File

struct PrereadBlockEntry
{
    std::uint32_t wanted = 0;
    std::uint32_t valid = 0;
    std::int32_t slot = -1; // -1: none
};

struct PrereadFileRecord
{
    std::uint64_t fileSize = 0;
    std::uint32_t blockSize = 0;
    std::vector<PrereadBlockEntry> blocks; // one per block, the last one possibly short
};

// A fill request's byte range.
struct PrereadRequest
{
    std::uint64_t offset;
    std::uint32_t size;
};

// Files with more blocks than this get no table: a size from a damaged
// record could otherwise ask for a table larger than the machine's memory.
constexpr std::uint64_t k_maximumPrereadBlocks = std::uint64_t(1) << 22;

// Creates the cache (total div block size slots) and starts its thread. When
// it exists already: true only for the same block size and slot count.
bool InitializePrereadCache(std::uint32_t blockSize, std::uint32_t totalBytes);
// Stops the thread and frees everything; nothing when it was never started.
void ShutdownPrereadCache();

// Reads the wanted block that holds request->offset into a free slot through
// the given layer (waiting for a slot to be freed while none is), padding a
// short block with zero bytes. False when the cache does not exist, the
// block is not wanted or lies outside the file, the range is larger than a
// slot, or the read failed.
bool FillPrereadBlock(Varnholt::File::FileStack* lower, Varnholt::File::FileHandle* handle,
                      const PrereadRequest* request);
// The file's table, created on first use with the given size, or the size of
// the file on disk when fileSize is -1; null when the cache does not exist,
// the path has no file key, or it names no file. The table stays valid until
// the cache is freed.
PrereadFileRecord* GetPrereadFileRecord(const char* path, std::int64_t fileSize);

// What tests look at: the slot count (0 without a cache), a slot's memory
// (null for no slot), whether it is in use, and whether the thread runs.
std::uint32_t PrereadSlotCount();
const std::uint8_t* PrereadSlotMemory(std::int32_t slot);
bool PrereadSlotUsed(std::int32_t slot);
bool PrereadCacheThreadRunning();
