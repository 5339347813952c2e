#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt {
namespace {

using Test::TestUnit;

// Member chains of several threads hold references on one shared archive
// unit and are built and released at the same time. The shared unit must
// end with exactly the archive's own reference, never closed on the way.
TEST(IOUnitConcurrencyTest, ChainsOverASharedUnitAreReleasedFromSeveralThreads)
{
    constexpr int k_threads = 8;
    constexpr int k_rounds = 300;
    TestUnit* shared = TestUnit::Create(std::vector<uint8_t>(64, 9));

    auto work = [&]() {
        for (int round = 0; round < k_rounds; ++round) {
            IOUnitContainer container =
                IOUnitContainer::Create({uint32_t(sizeof(TestUnit)), uint32_t(sizeof(TestUnit))});
            IOUnit::Acquire(shared);
            TestUnit* low = TestUnit::Create(&container, shared);
            TestUnit* top = TestUnit::Create(&container, low);
            uint8_t byte = 0;
            top->Read(&byte, uint64_t(round % 64), 1, nullptr);
            if (round % 3 == 0) {
                // A second holder of the top unit, released first.
                IOUnit::Acquire(top);
                IOUnit::Release(top);
            }
            IOUnit::Release(top);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back(work);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(shared->GetReferenceCount(), 1);
    EXPECT_EQ(shared->CountOf(TestUnit::Op::Close), 0u);
    EXPECT_EQ(shared->CountOf(TestUnit::Op::Read), uint32_t(k_threads * k_rounds));
    EXPECT_TRUE(IOUnit::Release(shared));
}

}  // namespace
}  // namespace Varnholt
