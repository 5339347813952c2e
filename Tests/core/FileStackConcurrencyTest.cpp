// The file stack used from several threads at once: the first calls of the
// process racing to build the chain, and positioned reads and writes sharing
// one open file.
#include "System/File/FileStack.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace File = Varnholt::File;
using FileTest::TempTree;

namespace {

constexpr int k_threads = 8;

// Must stay the first test of this file: it needs the chain not built yet.
TEST(FileStackConcurrency, FirstCallsFromManyThreadsBuildOneChain)
{
    std::atomic<int> waiting{k_threads};
    std::vector<std::thread> threads;
    std::atomic<int> answers{0};
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&] {
            waiting.fetch_sub(1);
            while (waiting.load() > 0)
                std::this_thread::yield();
            if (File::Exists("/") == File::directory)
                answers.fetch_add(1);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(k_threads, answers.load());
    // One chain: POSIX over null. A second chain built by a racing thread
    // would be lost (and reported as a leak at exit).
    File::FileStack* head = File::GetHead();
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(&File::FileStack_Posix, head->prototype);
    ASSERT_NE(nullptr, head->next);
    EXPECT_EQ(&File::FileStack_Null, head->next->prototype);
    EXPECT_EQ(nullptr, head->next->next);
}

TEST(FileStackConcurrency, PositionedCallsShareOneHandle)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    constexpr std::uint32_t k_block = 4096;
    constexpr int k_blocksPerThread = 16;
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(tree.Path("shared").c_str(), 0x403, &handle));

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&, t] {
            std::string block(k_block, static_cast<char>('a' + t));
            for (int b = 0; b < k_blocksPerThread; ++b) {
                const std::uint64_t position = (static_cast<std::uint64_t>(b) * k_threads + t) * k_block;
                if (!File::WriteAllAt(handle, block.data(), position, k_block))
                    failures.fetch_add(1);
                std::string back(k_block, '\0');
                std::uint32_t count = k_block;
                if (!File::ReadAt(handle, back.data(), position, &count) || count != k_block || back != block)
                    failures.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(std::uint64_t(k_block) * k_threads * k_blocksPerThread, File::GetFileInfoByHandle(handle)->size);
    std::uint64_t position = 1;
    EXPECT_TRUE(File::GetPos(handle, &position));
    EXPECT_EQ(0u, position);
    File::Close(handle);

    const std::string data = tree.ReadFile("shared");
    ASSERT_EQ(std::size_t(k_block) * k_threads * k_blocksPerThread, data.size());
    for (std::size_t i = 0; i < data.size(); i += k_block)
        EXPECT_EQ(static_cast<char>('a' + (i / k_block) % k_threads), data[i]) << i;
}

}  // namespace
