/*
 * Checks the allocator, the copy and fill routines and the buffer classes, mostly at the sizes
 * where behaviour changes: zero, exactly at a limit and one past it. The tests share no state, so
 * their order does not matter. Requests that must stop the program run in child processes, and the
 * test process lives on to check how each child died. The InlineBuffer tests tell inline from heap
 * storage by IsInline and by whether the data pointer moves, and compare contents across resizes
 * to show that the common prefix survives.
 */
#include "System/Memory/Memory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace Memory = Varnholt::Memory;

namespace {

TEST(MemoryAllocator, BlocksAreUsableAndZeroFilledOnRequest)
{
    auto* zeroed = static_cast<unsigned char*>(Memory::Allocate(4096, Memory::k_zeroFill, __FILE__, __LINE__, "test"));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(zeroed[i], 0) << i;
    Memory::Free(zeroed, 0, __FILE__, __LINE__, "test");

    // The request is count times size, so 100 elements of 7 bytes must give 700 zeroed bytes.
    auto* zeroedC = static_cast<unsigned char*>(Memory::AllocateZeroedC(100, 7, __FILE__, __LINE__));
    for (int i = 0; i < 700; ++i)
        ASSERT_EQ(zeroedC[i], 0) << i;
    Memory::FreeC(zeroedC, __FILE__, __LINE__);

    // Zero-byte requests still give live blocks that Free accepts.
    void* empty = Memory::Allocate(0);
    EXPECT_NE(empty, nullptr);
    Memory::Free(empty);
    void* emptyC = Memory::AllocateZeroedC(0, 16, __FILE__, __LINE__);
    EXPECT_NE(emptyC, nullptr);
    Memory::Free(emptyC);

    // Null is accepted by each of the three ways to free and does nothing.
    Memory::Free(nullptr);
    Memory::Free(nullptr, 0, __FILE__, __LINE__, "");
    Memory::FreeC(nullptr, __FILE__, __LINE__);
}

TEST(MemoryAllocator, ReallocateKeepsContentsAndTakesZeroSize)
{
    // A null block behaves as a fresh allocation.
    auto* block = static_cast<char*>(Memory::Reallocate(nullptr, 8, 0, __FILE__, __LINE__, ""));
    // The 8 bytes include the terminator, which is why the grown block can be compared as text.
    std::memcpy(block, "abcdefg", 8);
    block = static_cast<char*>(Memory::Reallocate(block, 100000, 0, __FILE__, __LINE__, ""));
    EXPECT_STREQ(block, "abcdefg");
    // Shrinking to 3 bytes cuts the terminator off, so only a comparison of raw bytes stays within
    // the block.
    block = static_cast<char*>(Memory::ReallocateC(block, 3, __FILE__, __LINE__));
    EXPECT_EQ(std::memcmp(block, "abc", 3), 0);

    // The host would free the block and answer null here; the allocator must
    // neither stop the program nor hand back a freed block.
    block = static_cast<char*>(Memory::Reallocate(block, 0, 0, __FILE__, __LINE__, ""));
    ASSERT_NE(block, nullptr);
    block = static_cast<char*>(Memory::ReallocateC(block, 0, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    Memory::Free(block);
}

TEST(MemoryAllocator, DuplicateShapeCopiesText)
{
    const char* original = "String copy";
    char* copy = Memory::DuplicateC(original, __FILE__, __LINE__);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, original);
    EXPECT_STREQ(copy, original);
    Memory::Free(copy);
    EXPECT_EQ(Memory::DuplicateC(nullptr, __FILE__, __LINE__), nullptr);
}

TEST(MemoryAllocator, CheckedArithmeticPassesSizesThatFit)
{
    EXPECT_EQ(Memory::CheckedSize(0xFFFFFFFFu), 0xFFFFFFFFu);
    // 0x10000 times 0xFFFF is 0xFFFF0000, which still fits 32 bits; one more in the second factor
    // would reach 2^32.
    EXPECT_EQ(Memory::CheckedProduct(0x10000, 0xFFFF), 0xFFFF0000u);
    // A factor too large for 32 bits is fine as long as the product fits, and a zero count must
    // not upset the overflow check.
    EXPECT_EQ(Memory::CheckedProduct(0, ~0ull), 0u);
}

// Sizes that overflow or do not fit the 32-bit block size must take the
// out-of-memory stop: narrowed, they would give a small block that the caller
// would then overrun.
TEST(MemoryAllocatorDeathTest, OversizedRequestsStopWithOutOfMemory)
{
    // This style runs the test binary afresh for each child instead of continuing from a bare
    // fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto stop = testing::KilledBySignal(SIGABRT);
    // 2^32 cut to 32 bits is 0, which would pass for a valid empty request.
    EXPECT_EXIT(Memory::Allocate(std::size_t{1} << 32), stop, "^Out of memory$");
    EXPECT_EXIT(Memory::Allocate(static_cast<std::size_t>(-1), 0, __FILE__, __LINE__, ""), stop, "^Out of memory$");
    EXPECT_EXIT(Memory::AllocateC(std::size_t{0x100000000}, __FILE__, __LINE__), stop, "^Out of memory$");
    // count x size wraps to 0 in 32 bits, and to a small value in 64 bits.
    EXPECT_EXIT(Memory::AllocateZeroedC(0x10000, 0x10000, __FILE__, __LINE__), stop, "^Out of memory$");
    // SIZE_MAX / 2 + 2 is 2^63 + 1 with a 64-bit size_t; doubled, it wraps to 2, so checking only
    // the finished product would miss it.
    EXPECT_EXIT(Memory::AllocateZeroedC(SIZE_MAX / 2 + 2, 2, __FILE__, __LINE__), stop, "^Out of memory$");
    // The true product is 2^64 + 2^32, which wraps to 2^32 in 64 bits.
    EXPECT_EXIT(Memory::CheckedProduct(0x100000001ull, 0x100000000ull), stop, "^Out of memory$");
    EXPECT_EXIT(
        {
            void* block = Memory::Allocate(16);
            Memory::Reallocate(block, std::size_t{1} << 33, 0, __FILE__, __LINE__, "");
        },
        stop, "^Out of memory$");
    EXPECT_EXIT(Memory::OutOfMemory(), stop, "^Out of memory$");
}

TEST(MemoryCopy, OverlappingRangesBehaveAsThroughATemporary)
{
    struct Case {
        std::uint32_t destination;
        std::uint32_t source;
        std::uint32_t count;
    };
    // The furthest byte touched is at offset 30, well inside the 64-byte buffer, so the bytes
    // behind it can show a stray write.
    const Case cases[] = {
        {0, 10, 10},             // disjoint, touching
        {2, 0, 10},              // destination after source, overlapping
        {0, 2, 10},              // destination before source, overlapping
        {5, 5, 10},              // same range
        {1, 0, 30},              // overlap by all but one byte
        {0, 1, 30},  {3, 7, 0},  // nothing to copy
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> buffer(64);
        // Steps of 7 modulo 256 do not repeat within 64 bytes, so any misplaced byte differs from
        // the expected one.
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = static_cast<unsigned char>(i * 7 + 1);
        std::vector<unsigned char> expected = buffer;
        // Copying the source out first gives the right answer whatever the overlap, and serves as
        // the reference.
        const std::vector<unsigned char> temporary(buffer.begin() + c.source, buffer.begin() + c.source + c.count);
        std::copy(temporary.begin(), temporary.end(), expected.begin() + c.destination);

        void* result = Memory::Copy(buffer.data() + c.destination, buffer.data() + c.source, c.count);
        EXPECT_EQ(result, buffer.data() + c.destination);
        EXPECT_EQ(buffer, expected) << "destination " << c.destination << " source " << c.source << " count "
                                    << c.count;
    }
}

TEST(MemoryFill, UsesLowByteOfValueAndCountFirst)
{
    unsigned char bytes[5] = {1, 2, 3, 4, 5};
    // The count comes before the value, unlike memset. Of 0x141 only the low byte 0x41 is stored,
    // and bytes 4 and 5 stay as they were.
    EXPECT_EQ(Memory::Fill(bytes, 3, 0x141), bytes);
    const unsigned char expected[5] = {0x41, 0x41, 0x41, 4, 5};
    EXPECT_EQ(std::memcmp(bytes, expected, 5), 0);
    Memory::Fill(bytes, 0, 0);
    EXPECT_EQ(std::memcmp(bytes, expected, 5), 0);
}

// Tries one buffer type at N, N + 1 and 0 elements. N counts elements, not bytes, and writing the
// last element shows that the storage really reaches that far.
template <typename T, std::uint32_t N> void ExpectInlineThreshold()
{
    {
        Memory::InlineBuffer<T, N> atLimit(N);
        EXPECT_TRUE(atLimit.IsInline()) << N;
        EXPECT_EQ(atLimit.Count(), N);
        // The whole inline capacity is usable.
        atLimit[N - 1] = T{};
    }
    {
        Memory::InlineBuffer<T, N> above(N + 1);
        EXPECT_FALSE(above.IsInline()) << N;
        EXPECT_EQ(above.Count(), N + 1);
        above[N] = T{};
    }
    {
        Memory::InlineBuffer<T, N> empty(0);
        EXPECT_TRUE(empty.IsInline());
        // An empty buffer still points at its inline storage, whereas HeapArray and ByteBuffer
        // give null for zero elements.
        EXPECT_NE(empty.Data(), nullptr);
    }
}

// A 16-byte element for the smallest capacity, one, where a limit counted in bytes would show at
// once.
struct CacheEntry {
    std::uint64_t position;
    std::uint64_t tag;
};

TEST(MemoryInlineBuffer, InlineUpToCapacityHeapOneAbove)
{
    ExpectInlineThreshold<char, 260>();
    ExpectInlineThreshold<char, 300>();
    ExpectInlineThreshold<char, 1024>();
    ExpectInlineThreshold<char, 20479>();
    ExpectInlineThreshold<std::uint32_t, 8>();
    ExpectInlineThreshold<CacheEntry, 1>();
    ExpectInlineThreshold<std::uint8_t, 4>();
}

TEST(MemoryInlineBuffer, ResizeMovesBetweenInlineAndHeapKeepingPrefix)
{
    // 20000 is above the capacity of 16384, so the buffer starts on the heap.
    Memory::InlineBuffer<char, 16384> buffer(20000);
    ASSERT_FALSE(buffer.IsInline());
    for (std::uint32_t i = 0; i < 20000; ++i)
        buffer[i] = static_cast<char>('a' + i % 26);

    // Same count above capacity: nothing moves.
    const char* heap = buffer.Data();
    buffer.Resize(20000);
    EXPECT_EQ(buffer.Data(), heap);

    // Going back inline has to copy the first 100 elements before the heap block is given up.
    buffer.Resize(100);
    EXPECT_TRUE(buffer.IsInline());
    EXPECT_EQ(buffer.Count(), 100u);
    for (std::uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(buffer[i], static_cast<char>('a' + i % 26)) << i;

    // Within the inline capacity nothing moves.
    const char* inlineData = buffer.Data();
    // Exactly the capacity still counts as inline; only 16385 would need the heap.
    buffer.Resize(16384);
    EXPECT_EQ(buffer.Data(), inlineData);
    buffer.Resize(100);

    buffer.Resize(20000);
    EXPECT_FALSE(buffer.IsInline());
    EXPECT_EQ(buffer.Count(), 20000u);
    for (std::uint32_t i = 0; i < 100; ++i)
        ASSERT_EQ(buffer[i], static_cast<char>('a' + i % 26)) << i;

    // Heap to a different heap size keeps the common prefix.
    buffer[19999] = 'z';
    buffer.Resize(30000);
    EXPECT_EQ(buffer[99], static_cast<char>('a' + 99 % 26));
    EXPECT_EQ(buffer[19999], 'z');
    // 17000 is still above the inline capacity, so this shrink does not go back to inline storage.
    buffer.Resize(17000);
    EXPECT_EQ(buffer[0], 'a');
    EXPECT_EQ(buffer.Count(), 17000u);

    // Elements of 4 bytes catch a copy that mistakes the count for bytes: 8 bytes would carry over
    // only two of the eight values.
    Memory::InlineBuffer<std::uint32_t, 8> table(8);
    for (std::uint32_t i = 0; i < 8; ++i)
        table[i] = i * 3;
    table.Resize(9);
    EXPECT_FALSE(table.IsInline());
    for (std::uint32_t i = 0; i < 8; ++i)
        ASSERT_EQ(table[i], i * 3);
    table.Resize(2);
    EXPECT_TRUE(table.IsInline());
    EXPECT_EQ(table[1], 3u);
}

TEST(MemoryInlineBuffer, TextConstructorCountsTheTerminator)
{
    // 299 characters and the terminator fill the 300 elements exactly; the 300 characters further
    // down need 301 and go to the heap.
    const std::string fits(299, 'p');
    Memory::InlineBuffer<char, 300> inlinePath(fits.c_str());
    EXPECT_EQ(inlinePath.Count(), 300u);
    EXPECT_TRUE(inlinePath.IsInline());
    EXPECT_EQ(fits, inlinePath.Data());

    const std::string longer(300, 'q');
    Memory::InlineBuffer<char, 300> heapPath(longer.c_str());
    EXPECT_EQ(heapPath.Count(), 301u);
    EXPECT_FALSE(heapPath.IsInline());
    EXPECT_EQ(longer, heapPath.Data());

    // The typed pointer selects the text constructor. Null is read as empty text, so the count is
    // 1 for the terminator alone.
    const char* noText = nullptr;
    Memory::InlineBuffer<char, 300> none(noText);
    EXPECT_EQ(none.Count(), 1u);
    EXPECT_STREQ(none.Data(), "");
}

TEST(MemoryHeapArray, NullForZeroElements)
{
    Memory::HeapArray<std::uint16_t> none(0);
    EXPECT_EQ(none.Data(), nullptr);
    EXPECT_EQ(none.Count(), 0u);
    Memory::HeapArray<std::uint16_t> some(300);
    ASSERT_NE(some.Data(), nullptr);
    some[299] = 0xBEEF;
    EXPECT_EQ(some[299], 0xBEEF);
}

TEST(MemoryByteBuffer, ResizeRules)
{
    Memory::ByteBuffer empty;
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(empty.Data(), nullptr);
    Memory::ByteBuffer none(0);
    EXPECT_EQ(none.Data(), nullptr);

    Memory::ByteBuffer buffer(10);
    for (std::uint8_t i = 0; i < 10; ++i)
        buffer.Data()[i] = static_cast<std::uint8_t>(i + 1);

    const std::uint8_t* before = buffer.Data();
    // An unchanged length keeps the same block, so pointers into it stay valid.
    buffer.Resize(10);
    EXPECT_EQ(buffer.Data(), before);

    buffer.Resize(4);
    EXPECT_EQ(buffer.Length(), 4u);
    const std::uint8_t first4[4] = {1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(buffer.Data(), first4, 4), 0);

    // Only the 4 bytes left by the shrink are carried over; nothing is checked about the bytes
    // added behind them.
    buffer.Resize(4000);
    EXPECT_EQ(std::memcmp(buffer.Data(), first4, 4), 0);

    // Length zero gives up the block, so the next resize has to start again from null.
    buffer.Resize(0);
    EXPECT_EQ(buffer.Length(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
    buffer.Resize(3);
    EXPECT_EQ(buffer.Length(), 3u);
    ASSERT_NE(buffer.Data(), nullptr);

    Memory::ByteBuffer moved(std::move(buffer));
    EXPECT_EQ(moved.Length(), 3u);
    EXPECT_EQ(buffer.Data(), nullptr);
    Memory::ByteBuffer target(5);
    // The target already owns 5 bytes, so the assignment must replace an existing block, and the
    // source is left with length zero.
    target = std::move(moved);
    EXPECT_EQ(target.Length(), 3u);
    EXPECT_EQ(moved.Length(), 0u);
}

}  // namespace
