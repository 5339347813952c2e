#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Packages/IOUnit/ChecksumUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt {
namespace {

using Test::TestUnit;

constexpr int k_threads = 6;
TestUnit* g_children[k_threads];
std::atomic<uint32_t> g_results[k_threads];
std::atomic<int> g_calls[k_threads];

bool OnCRC(IOUnit* userData, uint32_t crc)
{
    for (int i = 0; i < k_threads; ++i)
        if (g_children[i] == userData)
        {
            g_results[i] = crc;
            g_calls[i].fetch_add(1);
        }
    return true;
}

// Checksum units of several threads hash their writes on workers of the one
// shared pool at the same time; each must get the CRC-32 of its own data.
TEST(ChecksumUnitConcurrencyTest, WritersOnSeveralThreadsShareThePool)
{
    constexpr uint32_t k_size = 64 * 1024;
    std::vector<std::vector<uint8_t>> data(k_threads, std::vector<uint8_t>(k_size));
    IOUnit* units[k_threads];
    for (int i = 0; i < k_threads; ++i)
    {
        for (uint32_t j = 0; j < k_size; ++j)
            data[i][j] = uint8_t(j * (i + 3) + (j >> 7));
        g_children[i] = TestUnit::Create();
        IOUnit::Acquire(g_children[i]);
        IOChecksumUnit* created = nullptr;
        units[i] = IOChecksumUnit::CreateCRC(nullptr, k_size, &OnCRC, false, &created, g_children[i]);
        ASSERT_NE(created, nullptr);
        created->SetUserData(g_children[i]);
        g_calls[i] = 0;
    }

    auto work = [&](int i) {
        for (uint32_t offset = 0; offset < k_size; offset += 1000)
            units[i]->Write(data[i].data() + offset, offset, std::min<uint32_t>(1000, k_size - offset));
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back(work, i);
    for (std::thread& thread : threads)
        thread.join();

    for (int i = 0; i < k_threads; ++i)
    {
        EXPECT_EQ(g_calls[i].load(), 1) << i;
        EXPECT_EQ(g_results[i].load(), uint32_t(crc32(0, data[i].data(), k_size))) << i;
        EXPECT_EQ(g_children[i]->Bytes(), data[i]) << i;
        IOUnit::Release(units[i]);
        IOUnit::Release(g_children[i]);
    }
}

}  // namespace
}  // namespace Varnholt
