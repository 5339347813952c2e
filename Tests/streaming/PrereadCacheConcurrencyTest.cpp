// The read-ahead cache under several threads: fills of different blocks
// racing for the free slots each get a slot of their own, and a shutdown
// right after the start waits for the cache thread.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Preread/PrereadCache.h"
#include "Support/TemporaryFolder.h"
#include "System/File/FileStack.h"

namespace
{

namespace File = Varnholt::File;

constexpr std::uint32_t k_block = 4096;
constexpr std::uint32_t k_blocks = 16;

// Four threads fill separate blocks, so they compete for slots and never for the same block. The
// cache holds exactly as many blocks as the file, so each slot is needed.
TEST(PrereadCacheConcurrency, RacingFillsTakeDistinctSlots)
{
    FileStack_Streaming::CreateKeyCache();
    Varnholt::Test::TemporaryFolder folder;
    const std::string path = folder.Path() + "/data.bin";
    std::string bytes(k_block * k_blocks, '\0');
    // Block 0 is all 1 and block 15 all 16; zeroed memory therefore never passes for a filled
    // block.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i / k_block + 1);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);

    ASSERT_TRUE(InitializePrereadCache(k_block, k_block * k_blocks));
    PrereadFileRecord* record = GetPrereadFileRecord(path.c_str(), -1);
    ASSERT_NE(record, nullptr);
    for (PrereadBlockEntry& entry : record->blocks) entry.wanted = 1;
    File::FileStack* lower = File::FindLayer(&File::FileStack_Posix);

    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector keeps its size, so no lock is needed.
    std::vector<int> results(4, 0);
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it; the rest outlives the threads, which
        // are joined below.
        threads.emplace_back([&, t] {
            File::FileHandle* handle = nullptr;
            // A failed open leaves this thread's count at 0, which the check after the join
            // reports.
            if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle)) return;
            // Thread 1 takes blocks 1, 5, 9 and 13: four fills for each thread.
            for (std::uint32_t block = t; block < k_blocks; block += 4) {
                const PrereadRequest request = {std::uint64_t(block) * k_block, k_block};
                if (FillPrereadBlock(lower, handle, &request)) ++results[t];
            }
            File::Close(handle);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int filled : results) EXPECT_EQ(filled, 4);

    std::set<std::int32_t> slots;
    for (std::uint32_t block = 0; block < k_blocks; ++block) {
        const PrereadBlockEntry& entry = record->blocks[block];
        // Stops before a negative slot is used to look up memory.
        ASSERT_GE(entry.slot, 0);
        slots.insert(entry.slot);
        const std::uint8_t* memory = PrereadSlotMemory(entry.slot);
        EXPECT_EQ(memory[0], block + 1);
        EXPECT_EQ(memory[k_block - 1], block + 1);
    }
    // The set drops duplicates, so 16 entries mean that no two blocks share a slot.
    EXPECT_EQ(slots.size(), k_blocks);
    ShutdownPrereadCache();
    FileStack_Streaming::DeleteKeyCache();
}

TEST(PrereadCacheConcurrency, ShutdownRightAfterStart)
{
    // Repeated because the thread's timing differs from round to round; each round also starts the
    // cache again after a shutdown.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(InitializePrereadCache(k_block, k_block * 2));
        ShutdownPrereadCache();
        EXPECT_FALSE(PrereadCacheThreadRunning());
    }
}

} // namespace
