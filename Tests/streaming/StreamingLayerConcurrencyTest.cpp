// Threads opening, reading and closing the same streamed files and others
// through the streaming layer while blocks are being stored.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Support/StreamingLayerFolder.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"

namespace
{

namespace File = Varnholt::File;
using namespace FileStack_Streaming;

constexpr std::uint64_t k_blocks = 24;
constexpr std::uint64_t k_size = k_blocks * k_blockSize - 77;

class StreamingLayerConcurrency : public Varnholt::Test::StreamingLayerFolder
{
public:
    using StreamingLayerFolder::Content;
};

// One reader: opens a file, reads pieces of it at positions that walk the
// file, checks every byte it was given, closes it. Answers false on a wrong
// byte or a failed open.
bool ReadPasses(const std::string& path, std::uint64_t size, int passes, unsigned seed)
{
    const std::vector<std::uint8_t> expected = StreamingLayerConcurrency::Content(size);
    std::vector<std::uint8_t> buffer(3 * k_blockSize);
    for (int pass = 0; pass < passes; ++pass)
    {
        File::FileHandle* handle = nullptr;
        if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle))
            return false;
        for (int i = 0; i < 8; ++i)
        {
            seed = seed * 1103515245u + 12345u;
            const std::uint64_t position = seed % size;
            const std::uint32_t count = 1 + (seed >> 8) % static_cast<std::uint32_t>(buffer.size() - 1);
            File::FileStackParams params{};
            params.op = File::OpReadAt;
            params.file = handle;
            params.buffer = buffer.data();
            params.count = count;
            params.position = position;
            File::Dispatch(&params);
            // Short or whole, what was delivered is the file's.
            if (params.count > count || std::memcmp(buffer.data(), expected.data() + position, params.count) != 0)
            {
                File::Close(handle);
                return false;
            }
        }
        if (!File::Close(handle))
            return false;
    }
    return true;
}

TEST_F(StreamingLayerConcurrency, ReadersAndAStoringThreadShareTheFiles)
{
    ASSERT_TRUE(LoadManifest(FileLines("shared.krv", k_size) + FileLines("other.krv", k_size)));
    const std::string shared = InFolder("shared.krv");
    const std::string other = InFolder("other.krv");

    // The storing thread keeps the file open, as a download thread's request
    // keeps its handle, and hands the blocks over in an interleaved order.
    File::FileHandle* keeper = OpenRead(shared);
    ASSERT_NE(keeper, nullptr);

    constexpr int k_readers = 4;
    bool ok[k_readers] = {};
    std::vector<std::thread> threads;
    for (int r = 0; r < k_readers; ++r)
        threads.emplace_back([&, r] { ok[r] = ReadPasses(r % 2 == 0 ? shared : other, k_size, 12, 17u + r); });
    std::thread storer([&] {
        for (std::uint64_t i = 0; i < k_blocks; i += 2)
            StoreBlock(keeper, i);
        for (std::uint64_t i = 1; i < k_blocks; i += 2)
            StoreBlock(keeper, i);
    });
    storer.join();
    for (std::thread& thread : threads)
        thread.join();
    for (int r = 0; r < k_readers; ++r)
        EXPECT_TRUE(ok[r]) << "reader " << r;
    // Opens meeting a last close of the same file found one ".part" file.
    EXPECT_EQ(StreamingInstanceCounter.load(), 0);
    EXPECT_FALSE(FileExists(other + ".1.part"));

    // Every block is stored now: the whole file reads back.
    EXPECT_TRUE(ReadPasses(shared, k_size, 1, 5));
    std::vector<std::uint8_t> all(k_size);
    std::uint32_t count = static_cast<std::uint32_t>(k_size);
    EXPECT_TRUE(File::ReadAt(keeper, all.data(), 0, &count));
    EXPECT_EQ(count, k_size);
    EXPECT_EQ(all, Content(k_size));
    EXPECT_TRUE(File::Close(keeper));
    StorageRecord* record = GetStorageRecord(nullptr, GetFileKey(shared.c_str()), nullptr, 0, "", 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->openCount, 0);
}

} // namespace
