#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Packages/IOUnit/AlignUnit.h"
#include "Packages/IOUnit/LockUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt {
namespace {

using Test::TestUnit;

// Several threads share one member-like chain: an owned lock over an align
// unit (whose cache is not thread-safe) over an in-memory child. Each thread
// writes its own region in unaligned pieces and reads it back; the lock must
// keep the cache consistent (and the thread sanitizer quiet).
TEST(LockUnitConcurrencyTest, ThreadsSharingOneChainSeeTheirOwnData)
{
    constexpr int k_threads = 8;
    constexpr uint32_t k_region = 8192;
    TestUnit* child = TestUnit::Create(std::vector<uint8_t>(size_t(k_threads) * k_region, 0));
    IOUnit::Acquire(child);
    IOUnit* align = IOAlignUnit::Create(nullptr, 0, 64, 2, true, true, 1, true, child);
    ASSERT_NE(align, nullptr);
    IOUnit* chain = IOLockUnit::CreateOwned(nullptr, align);
    ASSERT_NE(chain, nullptr);

    std::vector<int> mismatches(k_threads, 0);
    auto work = [&](int id) {
        std::vector<uint8_t> data(k_region);
        for (uint32_t i = 0; i < k_region; ++i)
            data[i] = uint8_t(id * 37 + i * 11);
        const uint64_t base = uint64_t(id) * k_region;
        for (int pass = 0; pass < 3; ++pass) {
            uint32_t offset = 0;
            uint32_t piece = 1 + uint32_t(id + pass) % 97;
            while (offset < k_region) {
                const uint32_t n = std::min(piece, k_region - offset);
                if (!chain->Write(data.data() + offset, base + offset, n))
                    ++mismatches[id];
                offset += n;
                piece = piece * 7 % 199 + 1;
            }
            std::vector<uint8_t> back(k_region);
            offset = 0;
            piece = 3 + uint32_t(id) * 5;
            while (offset < k_region) {
                const uint32_t n = std::min(piece, k_region - offset);
                uint32_t done = 0;
                if (!chain->Read(back.data() + offset, base + offset, n, &done) || done != n)
                    ++mismatches[id];
                offset += n;
                piece = piece * 5 % 151 + 1;
            }
            if (back != data)
                ++mismatches[id];
        }
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < k_threads; ++id)
        threads.emplace_back(work, id);
    for (std::thread& thread : threads)
        thread.join();
    for (int id = 0; id < k_threads; ++id)
        EXPECT_EQ(mismatches[id], 0) << "thread " << id;

    EXPECT_TRUE(IOUnit::Release(chain));
    // Close wrote back what was still cached: the child holds every region.
    const auto bytes = child->Bytes();
    for (int id = 0; id < k_threads; ++id)
        for (uint32_t i = 0; i < k_region; i += 1021)
            EXPECT_EQ(bytes[size_t(id) * k_region + i], uint8_t(id * 37 + i * 11));
    IOUnit::Release(child);
}

}  // namespace
}  // namespace Varnholt
