/*
 * Runs the compressor from several threads at once and checks that neither results nor arena
 * memory leak from one thread to another. The first test gives each of four threads its own method
 * list and seeded inputs, and counts failed rounds in an atomic that is read after the joins. The
 * second allocates in two threads and asks each thread's arena which of the pointers it holds.
 */
#include "Packages/Compression/Compression.h"
#include "Packages/Compression/CompressionArena.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace Varnholt;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Steps of 1 to 9 bytes put a letter from a to f at roughly every fifth position and leave zeros
// between, so the block has short zero runs as well as repeated letters.
Bytes Block(unsigned seed)
{
    std::mt19937 random(seed);
    Bytes out(4096, 0);
    for (std::size_t i = 0; i < out.size(); i += 1 + random() % 9)
        out[i] = static_cast<std::uint8_t>('a' + random() % 6);
    return out;
}

// Sector workers compress and decompress on several threads at once; each
// thread's arena must stay its own.
TEST(CompressionConcurrency, ThreadsCompressAndDecompressIndependently)
{
    // Row t is the list of thread t, so there must be at least kThreads rows.
    const QCompMethod lists[][2] = {
        {{0x02, 0}, {0x12, 0}}, {{0x22, 0}, {0x02, 1}}, {{0x12, 0}, {0x20, 0}}, {{0x02, 2}, {0x22, 0}}};
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // With fewer than 1000 rounds no two threads share a seed: thread 2, round 5 uses
                // 2005.
                const Bytes input = Block(static_cast<unsigned>(t * 1000 + round));
                Bytes stored(input.size());
                std::uint32_t storedLength = static_cast<std::uint32_t>(stored.size());
                bool needsChecksum = false;
                // A stored length equal to the input means a raw copy, which would leave the
                // decoders untested, so it counts as a failure too.
                if (!System_QComp::Compress(stored.data(), &storedLength, &needsChecksum, input.data(),
                                            static_cast<std::uint32_t>(input.size()), 2, lists[t]) ||
                    storedLength >= input.size()) {
                    ++failures;
                    continue;
                }
                Bytes output(input.size());
                std::uint32_t length = static_cast<std::uint32_t>(output.size());
                if (!System_QComp::Decompress(output.data(), &length, stored.data(), storedLength) || output != input)
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(CompressionConcurrency, EachThreadHasItsOwnArena)
{
    CompressionArena::Reset();
    void* mine = CompressionArena::Allocate(1, 64);
    void* theirs = nullptr;
    // Both flags start at the value that fails the test, so they pass only if the thread has set
    // them.
    bool theirsInTheirArena = false;
    bool mineInTheirArena = true;
    std::thread other([&] {
        CompressionArena::Reset();
        theirs = CompressionArena::Allocate(1, 64);
        theirsInTheirArena = CompressionArena::Contains(theirs);
        mineInTheirArena = CompressionArena::Contains(mine);
    });
    // The join must come before the checks: the thread writes these plain variables without any
    // other synchronisation.
    other.join();
    EXPECT_TRUE(theirsInTheirArena);
    EXPECT_FALSE(mineInTheirArena);
    EXPECT_TRUE(CompressionArena::Contains(mine));
}

}  // namespace
