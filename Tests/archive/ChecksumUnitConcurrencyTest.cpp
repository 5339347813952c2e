#include <gtest/gtest.h>

#include <zlib.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Packages/IOUnit/ChecksumUnit.h"
#include "Packages/IOUnit/WorkerPool.h"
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
        if (g_children[i] == userData) {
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
    for (int i = 0; i < k_threads; ++i) {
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

    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(g_calls[i].load(), 1) << i;
        EXPECT_EQ(g_results[i].load(), uint32_t(crc32(0, data[i].data(), k_size))) << i;
        EXPECT_EQ(g_children[i]->Bytes(), data[i]) << i;
        IOUnit::Release(units[i]);
        IOUnit::Release(g_children[i]);
    }
}

// Long pieces are hashed in chunks by the calling thread and pool workers;
// writes do so from the worker that hashes while the caller writes. Readers
// and writers on several threads split their pieces over the one pool at the
// same time; each gets the exact CRC-32 of its own data, and every worker
// taken is given back.
TEST(ChecksumUnitConcurrencyTest, SplitChecksumsOfSeveralThreadsShareThePool)
{
    constexpr uint32_t k_size = 3 * 1048576 + 4097;
    constexpr uint32_t k_piece = 0x60003;  // above the split length, odd
    std::vector<std::vector<uint8_t>> data(k_threads, std::vector<uint8_t>(k_size));
    IOUnit* units[k_threads];
    for (int i = 0; i < k_threads; ++i) {
        uint64_t x = uint64_t(i) * 0x9E3779B97F4A7C15ull + 7;
        for (uint32_t j = 0; j < k_size; ++j) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            data[i][j] = uint8_t(x >> 24);
        }
        const bool reading = i % 2 == 0;
        g_children[i] = reading ? TestUnit::Create(data[i]) : TestUnit::Create();
        IOUnit::Acquire(g_children[i]);
        IOChecksumUnit* created = nullptr;
        units[i] = IOChecksumUnit::CreateCRC(nullptr, k_size, &OnCRC, false, &created, g_children[i]);
        ASSERT_NE(created, nullptr);
        created->SetUserData(g_children[i]);
        g_calls[i] = 0;
    }

    std::atomic<int> failures{0};
    auto work = [&](int i) {
        std::vector<uint8_t> buffer(k_piece);
        for (uint32_t offset = 0; offset < k_size; offset += k_piece) {
            const uint32_t count = std::min<uint32_t>(k_piece, k_size - offset);
            const bool ok = i % 2 == 0 ? units[i]->Read(buffer.data(), offset, count, nullptr)
                                       : units[i]->Write(data[i].data() + offset, offset, count);
            if (!ok)
                failures.fetch_add(1);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back(work, i);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);

    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(g_calls[i].load(), 1) << i;
        EXPECT_EQ(g_results[i].load(), uint32_t(crc32(0, data[i].data(), k_size))) << i;
        if (i % 2 != 0) {
            EXPECT_EQ(g_children[i]->Bytes(), data[i]) << i;
        }
        IOUnit::Release(units[i]);
        IOUnit::Release(g_children[i]);
    }

    // Nothing runs any more: the workers of one more split all come back.
    IOWorkerPool* pool = IOWorkerPool::GetShared();
    TestUnit* child = TestUnit::Create(data[0]);
    IOChecksumUnit* created = nullptr;
    IOUnit* unit = IOChecksumUnit::CreateCRC(nullptr, k_size, &OnCRC, false, &created, child);
    ASSERT_NE(created, nullptr);
    const uint32_t idle = pool->GetIdleCount();
    std::vector<uint8_t> buffer(k_size);
    EXPECT_TRUE(unit->Read(buffer.data(), 0, k_size, nullptr));
    EXPECT_EQ(pool->GetIdleCount(), idle);
    IOUnit::Release(unit);
}

// Long reads on several threads at once, each read from the child in pieces
// while pool workers hash the pieces read before: each thread gets the exact
// CRC-32 of its own data, also when the read comes short midway, and every
// worker taken is given back.
TEST(ChecksumUnitConcurrencyTest, LongReadsOfSeveralThreadsHashWhileTheyRead)
{
    constexpr uint32_t k_size = 7 * 1048576 + 4097;
    constexpr uint32_t k_shortRead = 3 * 1048576 + 11;  // odd threads' reads come this short
    std::vector<std::vector<uint8_t>> data(k_threads, std::vector<uint8_t>(k_size));
    IOUnit* units[k_threads];
    for (int i = 0; i < k_threads; ++i) {
        uint64_t x = uint64_t(i) * 0x9E3779B97F4A7C15ull + 11;
        for (uint32_t j = 0; j < k_size; ++j) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            data[i][j] = uint8_t(x >> 24);
        }
        g_children[i] = TestUnit::Create(data[i]);
        IOUnit::Acquire(g_children[i]);
        if (i % 2 != 0)
            g_children[i]->SetMaxRead(k_shortRead);
        IOChecksumUnit* created = nullptr;
        units[i] = IOChecksumUnit::CreateCRC(nullptr, k_size, &OnCRC, false, &created, g_children[i]);
        ASSERT_NE(created, nullptr);
        created->SetUserData(g_children[i]);
        g_calls[i] = 0;
    }
    const uint32_t idle = IOWorkerPool::GetShared()->GetIdleCount();

    std::atomic<int> failures{0};
    std::vector<std::vector<uint8_t>> buffers(k_threads, std::vector<uint8_t>(k_size));
    auto work = [&](int i) {
        uint32_t offset = 0;
        while (offset < k_size) {
            uint32_t done = 0;
            if (!units[i]->Read(buffers[i].data() + offset, offset, k_size - offset, &done) || done == 0) {
                failures.fetch_add(1);
                return;
            }
            offset += done;
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i)
        threads.emplace_back(work, i);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(IOWorkerPool::GetShared()->GetIdleCount(), idle);

    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(g_calls[i].load(), 1) << i;
        EXPECT_EQ(g_results[i].load(), uint32_t(crc32(0, data[i].data(), k_size))) << i;
        EXPECT_TRUE(buffers[i] == data[i]) << i;
        IOUnit::Release(units[i]);
        IOUnit::Release(g_children[i]);
    }
}

}  // namespace
}  // namespace Varnholt
