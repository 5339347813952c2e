/*
 * Supplies checked heap blocks, byte copying and filling, and an owning byte buffer on top of the
 * C and C++ heaps. Block requests pass a size check and end in malloc, calloc or realloc; a size
 * beyond 32 bits or a null answer leads to the stop routine, which does not return. The C-shaped
 * functions are thin forwards. ByteBuffer stands apart: its storage comes from array new, so it
 * has to go back through delete[] and not through Free.
 */
#include "System/Memory/Memory.h"

#include "System/String/String.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Varnholt::Memory {

namespace {

constexpr std::uint64_t k_maximumBlockSize = 0xFFFFFFFFu;

// True when a tracer (a debugger) is attached. Reads /proc/self/status with
// plain system calls: the stop must not allocate.
bool DebuggerAttached()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[4096];
    std::size_t used = 0;
    // A read may deliver fewer bytes than asked, so this goes on until end of file, an error or a
    // full buffer. One byte stays reserved for the terminator that strstr needs.
    while (used < sizeof(text) - 1) {
        const ssize_t got = ::read(fd, text + used, sizeof(text) - 1 - used);
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text[used] = '\0';
    const char* field = std::strstr(text, "TracerPid:");
    if (field == nullptr)
        return false;
    field += 10;
    while (*field == ' ' || *field == '\t')
        ++field;
    // The kernel prints the id in decimal without leading zeros, and 0 when nothing traces the
    // process, so the first digit decides: "0" gives false, "4711" gives true.
    return *field >= '1' && *field <= '9';
}

}  // namespace

void OutOfMemory()
{
    static const char k_message[] = "Out of memory";
    // Plain write needs no heap, which may be exhausted here. Subtracting 1 leaves out the
    // terminator, so 13 bytes go out.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, k_message, sizeof(k_message) - 1);
    // The host's debugger break: a SIGTRAP without a tracer would end the
    // process with another signal, so it is raised only when one is attached.
    if (DebuggerAttached())
        std::raise(SIGTRAP);
    std::abort();
}

std::uint32_t CheckedSize(std::uint64_t size)
{
    // The test must come before the cast: 0x100000000 would narrow to 0 and pass as an empty
    // request.
    if (size > k_maximumBlockSize)
        OutOfMemory();
    return static_cast<std::uint32_t>(size);
}

std::uint32_t CheckedProduct(std::uint64_t count, std::uint64_t size)
{
    std::uint64_t product = 0;
    // The 64-bit overflow is caught first, because a wrapped product can look small: 2^33 times
    // 2^31 wraps to 0, which CheckedSize would accept.
    if (__builtin_mul_overflow(count, size, &product))
        OutOfMemory();
    return CheckedSize(product);
}

void* Allocate(std::size_t size, std::uint32_t flags, const char*, std::int32_t, const char*)
{
    // A zero-byte request still yields a live, freeable block on every host.
    const std::size_t request = CheckedSize(size) == 0 ? 1 : size;
    void* block = (flags & k_zeroFill) != 0 ? std::calloc(1, request) : std::malloc(request);
    if (block == nullptr)
        OutOfMemory();
    return block;
}

void* Allocate(std::size_t size)
{
    return Allocate(size, 0, __FILE__, __LINE__, "");
}

void* Reallocate(void* block, std::size_t size, std::uint32_t, const char*, std::int32_t, const char*)
{
    // glibc's realloc(block, 0) frees the block and answers null, which would
    // read as out of memory; a one-byte block keeps the request legal.
    const std::size_t request = CheckedSize(size) == 0 ? 1 : size;
    void* moved = std::realloc(block, request);
    if (moved == nullptr)
        OutOfMemory();
    return moved;
}

void Free(void* block)
{
    std::free(block);
}

void Free(void* block, std::uint32_t, const char*, std::int32_t, const char*)
{
    std::free(block);
}

void* Copy(void* destination, const void* source, std::uint32_t count)
{
    // Leaves before the C calls, which do not accept null pointers even for zero bytes.
    if (count == 0)
        return destination;
    const auto* d = static_cast<const unsigned char*>(destination);
    const auto* s = static_cast<const unsigned char*>(source);
    // The ranges overlap when each starts before the other ends. With count 4 and d = s + 2 both
    // tests hold and memmove runs; with d = s + 4 the ranges only touch and memcpy is enough.
    if (d < s + count && s < d + count)
        std::memmove(destination, source, count);
    else
        std::memcpy(destination, source, count);
    return destination;
}

void* Fill(void* destination, std::uint32_t count, std::uint32_t value)
{
    if (count != 0)
        std::memset(destination, static_cast<unsigned char>(value & 0xFFu), count);
    return destination;
}

void* AllocateC(std::size_t size, const char* sourceFile, std::int32_t line)
{
    return Allocate(size, 0, sourceFile, line, "malloc");
}

void* AllocateZeroedC(std::size_t count, std::size_t size, const char* sourceFile, std::int32_t line)
{
    // The product is checked before the allocation; a product of 0 still yields a one-byte block.
    return Allocate(CheckedProduct(count, size), k_zeroFill, sourceFile, line, "calloc");
}

void* ReallocateC(void* block, std::size_t size, const char* sourceFile, std::int32_t line)
{
    return Reallocate(block, size, 0, sourceFile, line, "realloc");
}

void FreeC(void* block, const char*, std::int32_t)
{
    Free(block);
}

char* DuplicateC(const char* text, const char* sourceFile, std::int32_t line)
{
    return String::Duplicate(text, sourceFile, line);
}

ByteBuffer::ByteBuffer(std::uint32_t length)
    : m_length(length), m_data(length != 0 ? new std::uint8_t[length] : nullptr)
{
}

ByteBuffer::~ByteBuffer()
{
    delete[] m_data;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept : m_length(other.m_length), m_data(other.m_data)
{
    // Emptying the source leaves one owner, so its destructor deletes null instead of this block.
    other.m_length = 0;
    other.m_data = nullptr;
}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept
{
    // Without this test a self-move would delete the block and then lose the length.
    if (this != &other) {
        delete[] m_data;
        m_length = other.m_length;
        m_data = other.m_data;
        other.m_length = 0;
        other.m_data = nullptr;
    }
    return *this;
}

void ByteBuffer::Resize(std::uint32_t newLength)
{
    if (newLength == 0) {
        delete[] m_data;
        m_data = nullptr;
        m_length = 0;
        return;
    }
    if (newLength == m_length)
        return;
    // The old block is released only after the copy, so an exception from new leaves the buffer as
    // it was.
    auto* block = new std::uint8_t[newLength];
    const std::uint32_t keep = newLength < m_length ? newLength : m_length;
    // An empty buffer has a null m_data, which must not reach memcpy.
    if (keep != 0)
        std::memcpy(block, m_data, keep);
    delete[] m_data;
    m_data = block;
    m_length = newLength;
}

}  // namespace Varnholt::Memory
