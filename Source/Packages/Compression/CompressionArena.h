// Per-thread working memory for the zlib and LZMA glue. Each codec call
// resets its thread's arena, so the codecs' many short-lived allocations are
// carved from one block instead of the heap; frees inside the arena do
// nothing and requests that do not fit go to the core allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Varnholt::CompressionArena {

// Size of each thread's arena.
inline constexpr std::uint32_t kArenaSize = 300000;

struct Arena;

// Returns the fill position of the calling thread's arena to its start,
// creating the arena on first use. Answers that arena (null when no
// thread-local storage could be had), for the calls below that take it.
Arena* Reset();
// count x size bytes: from the arena when it fits, else from the core
// allocator. Never null. Blocks are aligned for any object (the codecs keep
// pointers and 64-bit fields in them), so sizes are rounded up to that
// alignment.
void* Allocate(std::size_t count, std::size_t size);
// Does nothing for a block inside the calling thread's arena or for null;
// releases any other block to the core allocator.
void Free(void* block);
// True when block lies inside the calling thread's arena (for tests).
bool Contains(const void* block);

// The same with the calling thread's arena already looked up (as answered by
// Reset), so that codec callbacks avoid a thread-local lookup per block.
void* Allocate(Arena* arena, std::size_t count, std::size_t size);
void Free(Arena* arena, void* block);

}  // namespace Varnholt::CompressionArena
