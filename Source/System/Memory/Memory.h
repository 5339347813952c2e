// The core allocator and the small array types built on the host's heap.
//
// Every heap block of the core, the archive library and the installer comes
// from Allocate/Reallocate and goes back through Free. The allocator never
// returns null: when the host cannot supply memory, or a requested size does
// not fit the allocator's 32-bit block size, it writes "Out of memory" to
// standard error and stops the program, so callers carry no out-of-memory path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace Varnholt::Memory {

// Allocation flags (argument of Allocate).
constexpr std::uint32_t k_zeroFill = 1u;  // bit 0: zero-fill the block

// Sizes are taken wide on purpose: a size_t or a negative int that does not
// fit the 32-bit block size is the out-of-memory stop instead of a silently
// narrowed (undersized) block.
//
// A block of size bytes, zero-filled when k_zeroFill is set; never null. The
// source file, line and tag are accepted for diagnostics and not recorded.
void* Allocate(std::size_t size, std::uint32_t flags, const char* sourceFile, std::int32_t line, const char* tag);
// Short form: Allocate(size, 0, this module's file and line, "").
void* Allocate(std::size_t size);

// The block moved or grown to size bytes, contents kept up to the smaller
// size; never null. A null block behaves as Allocate. A size of 0 keeps a
// minimal live block (the host would otherwise free the block and answer
// null). Flags are ignored.
void* Reallocate(void* block, std::size_t size, std::uint32_t flags, const char* sourceFile, std::int32_t line,
                 const char* tag);

// Releases a block from Allocate/Reallocate; null is ignored. The extra
// arguments of the long form are ignored.
void Free(void* block);
void Free(void* block, std::uint32_t flags, const char* sourceFile, std::int32_t line, const char* tag);

// Copies count bytes and returns destination; overlapping ranges behave as if
// copied through a temporary.
void* Copy(void* destination, const void* source, std::uint32_t count);
// Sets count bytes to the low byte of value and returns destination. Note the
// order: count before value.
void* Fill(void* destination, std::uint32_t count, std::uint32_t value);

// Checked size arithmetic for callers that compute block sizes: a result
// above the 32-bit block size is the out-of-memory stop.
std::uint32_t CheckedSize(std::uint64_t size);
std::uint32_t CheckedProduct(std::uint64_t count, std::uint64_t size);

// Writes "Out of memory" (no line end) to standard error, breaks into an
// attached debugger, then aborts. Nothing is freed or flushed first.
[[noreturn]] void OutOfMemory();

// C-shaped entry points for code written against the C memory functions.
void* AllocateC(std::size_t size, const char* sourceFile, std::int32_t line);  // tag "malloc"
void* AllocateZeroedC(std::size_t count, std::size_t size, const char* sourceFile,
                      std::int32_t line);  // tag "calloc", count x size checked
void* ReallocateC(void* block, std::size_t size, const char* sourceFile,
                  std::int32_t line);  // tag "realloc"
void FreeC(void* block, const char* sourceFile, std::int32_t line);
char* DuplicateC(const char* text, const char* sourceFile,
                 std::int32_t line);  // String::Duplicate

// Storage inside the object for up to N elements, a heap block (array new) of
// exactly count elements above that. Element contents are not initialised.
// The data pointer is never null after construction.
template <typename T, std::uint32_t N> class InlineBuffer {
public:
    explicit InlineBuffer(std::uint32_t count) : m_count(count), m_data(m_inline)
    {
        if (count > N)
            m_data = new T[count];
    }
    // Character buffers built from a text: count = its length + 1, then a
    // bounded copy (a null text gives ""). A template, so that a literal 0
    // still selects the count constructor.
    template <typename C>
    requires std::is_same_v<C, char> && std::is_same_v<T, char>
    explicit InlineBuffer(const C* text)
        : InlineBuffer(CheckedSize(static_cast<std::uint64_t>(text != nullptr ? std::strlen(text) : 0) + 1))
    {
        const std::uint32_t length = m_count - 1;
        if (text != nullptr && length != 0)
            std::memcpy(m_data, text, length);
        m_data[length] = '\0';
    }
    ~InlineBuffer()
    {
        if (m_data != m_inline && m_data != nullptr)
            delete[] m_data;
    }
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    // Changes the element count, keeping the first min(old, new) elements.
    // Moves back inline when the new count fits; allocates a new heap block
    // only when the count grows beyond N and changes.
    void Resize(std::uint32_t newCount)
    {
        const std::uint32_t keep = newCount < m_count ? newCount : m_count;
        if (newCount <= N) {
            if (m_data != m_inline) {
                for (std::uint32_t i = 0; i < keep; ++i)
                    m_inline[i] = m_data[i];
                delete[] m_data;
                m_data = m_inline;
            }
        } else if (newCount != m_count) {
            T* block = new T[newCount];
            for (std::uint32_t i = 0; i < keep; ++i)
                block[i] = m_data[i];
            if (m_data != m_inline && m_data != nullptr)
                delete[] m_data;
            m_data = block;
        }
        m_count = newCount;
    }

    std::uint32_t Count() const { return m_count; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](std::uint32_t index) { return m_data[index]; }
    const T& operator[](std::uint32_t index) const { return m_data[index]; }
    bool IsInline() const { return m_data == m_inline; }
    static constexpr std::uint32_t k_inlineCount = N;

private:
    std::uint32_t m_count;
    T* m_data;
    T m_inline[N];
};

// An owned array of count elements from array new; null when count is 0.
template <typename T> class HeapArray {
public:
    explicit HeapArray(std::uint32_t count) : m_count(count), m_data(count != 0 ? new T[count] : nullptr) {}
    ~HeapArray() { delete[] m_data; }
    HeapArray(const HeapArray&) = delete;
    HeapArray& operator=(const HeapArray&) = delete;

    std::uint32_t Count() const { return m_count; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](std::uint32_t index) { return m_data[index]; }
    const T& operator[](std::uint32_t index) const { return m_data[index]; }

private:
    std::uint32_t m_count;
    T* m_data;
};

// An owned byte block {length, data}; data is null when length is 0.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(std::uint32_t length);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;

    // 0 releases the block; the same length keeps the block; otherwise a new
    // block holding the first min(old, new) bytes. Bytes past the old length
    // are not initialised.
    void Resize(std::uint32_t newLength);

    std::uint32_t Length() const { return m_length; }
    std::uint8_t* Data() { return m_data; }
    const std::uint8_t* Data() const { return m_data; }

private:
    std::uint32_t m_length = 0;
    std::uint8_t* m_data = nullptr;
};

}  // namespace Varnholt::Memory
