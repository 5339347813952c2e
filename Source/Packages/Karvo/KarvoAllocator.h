// Standard containers of the archive library take their memory from the core
// allocator. Sizes that come from outside input are checked before they reach
// a container, since the allocator stops the program when memory runs out.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "System/Memory/Memory.h"

namespace Varnholt::Karvo {

template <typename T> struct CoreAllocator {
    using value_type = T;

    CoreAllocator() noexcept = default;
    template <typename U> CoreAllocator(const CoreAllocator<U>&) noexcept {}

    T* allocate(std::size_t count)
    {
        return static_cast<T*>(Memory::Allocate(count * sizeof(T), 0, __FILE__, __LINE__, "Karvo"));
    }
    void deallocate(T* block, std::size_t) noexcept { Memory::Free(block); }

    template <typename U> bool operator==(const CoreAllocator<U>&) const noexcept { return true; }
};

template <typename T> using Vector = std::vector<T, CoreAllocator<T>>;

using CoreString = std::basic_string<char, std::char_traits<char>, CoreAllocator<char>>;

template <typename K, typename V, typename Less = std::less<K>>
using Map = std::map<K, V, Less, CoreAllocator<std::pair<const K, V>>>;

}  // namespace Varnholt::Karvo
