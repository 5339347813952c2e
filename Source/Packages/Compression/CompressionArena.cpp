#include "Packages/Compression/CompressionArena.h"

#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

#include <cstddef>

namespace Varnholt::CompressionArena {

// The block first, its fill position after it. The block sits at the start
// of a core allocation, so it has the host's maximal alignment.
struct Arena {
    alignas(std::max_align_t) std::uint8_t data[kArenaSize];
    std::uint32_t fill;
};

namespace {

constexpr std::size_t kAlignment = alignof(std::max_align_t);

ThreadLocalStorage::Key g_arenaKey;

void* CreateArena(void*)
{
    auto* arena = static_cast<Arena*>(Memory::Allocate(sizeof(Arena)));
    arena->fill = 0;
    return arena;
}

void DestroyArena(void* value)
{
    Memory::Free(value);
}

// The calling thread's arena, or null when no thread-local key can be had
// (the codecs then work from the heap alone).
Arena* ThisThreadArena()
{
    return static_cast<Arena*>(ThreadLocalStorage::GetOrCreate(&g_arenaKey, CreateArena, nullptr, DestroyArena));
}

}  // namespace

Arena* Reset()
{
    Arena* arena = ThisThreadArena();
    if (arena != nullptr)
        arena->fill = 0;
    return arena;
}

void* Allocate(Arena* arena, std::size_t count, std::size_t size)
{
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > SIZE_MAX - kAlignment)
        Memory::OutOfMemory();
    bytes = (bytes + kAlignment - 1) & ~(kAlignment - 1);
    if (arena != nullptr && bytes < kArenaSize - arena->fill) {
        void* block = arena->data + arena->fill;
        arena->fill += static_cast<std::uint32_t>(bytes);
        return block;
    }
    return Memory::Allocate(bytes == 0 ? kAlignment : bytes);
}

void Free(Arena* arena, void* block)
{
    if (block == nullptr)
        return;
    if (arena != nullptr) {
        const auto address = reinterpret_cast<std::uintptr_t>(block);
        const auto start = reinterpret_cast<std::uintptr_t>(arena->data);
        if (address >= start && address < start + kArenaSize)
            return;
    }
    Memory::Free(block);
}

void* Allocate(std::size_t count, std::size_t size)
{
    return Allocate(ThisThreadArena(), count, size);
}

void Free(void* block)
{
    Free(ThisThreadArena(), block);
}

bool Contains(const void* block)
{
    const Arena* arena = ThisThreadArena();
    if (arena == nullptr || block == nullptr)
        return false;
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const auto start = reinterpret_cast<std::uintptr_t>(arena->data);
    return address >= start && address < start + kArenaSize;
}

}  // namespace Varnholt::CompressionArena
