// Several readers on several streamed files at once, each opening and
// closing its own handle (one shared handle per file underneath) and reading
// at random places while the two download threads fetch the blocks from the
// loopback server; every byte is checked. Preloads and range queries run
// beside them, and the stop comes while some readers may still wait.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Streaming.h"
#include "Support/StreamingServerFolder.h"
#include "System/File/StreamingSeam.h"

namespace
{

namespace File = Varnholt::File;
using FileStack_Streaming::k_blockSize;

constexpr int k_files = 3;
constexpr std::uint64_t k_fileSize = 40 * k_blockSize + 1234;
constexpr int k_readers = 6;
constexpr int k_readsPerReader = 25;

class StreamingConcurrency : public Varnholt::Test::StreamingServerFolder
{
protected:
    void SetUp() override
    {
        StreamingServerFolder::SetUp();
        std::string manifest = ServerLines(2) + "parameter=bgpreloadsleep\nvalue=1\n";
        for (int f = 0; f < k_files; ++f)
        {
            Serve(Name(f), k_fileSize);
            manifest += FileLines(Name(f), k_fileSize);
        }
        ASSERT_TRUE(StartStreaming(manifest));
    }

    static std::string Name(int f) { return "file" + std::to_string(f) + ".bin"; }
};

TEST_F(StreamingConcurrency, RandomReadsOfSeveralFilesGetEveryByteRight)
{
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < k_readers; ++r)
        readers.emplace_back([this, r, &bad] {
            std::mt19937 random(1000 + r);
            for (int i = 0; i < k_readsPerReader; ++i)
            {
                const int f = static_cast<int>(random() % k_files);
                File::FileHandle* handle = OpenRead(InFolder(Name(f)));
                if (handle == nullptr)
                {
                    ++bad;
                    continue;
                }
                const std::uint64_t position = random() % k_fileSize;
                const std::uint32_t count = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(1 + random() % (3 * k_blockSize), k_fileSize - position));
                std::vector<std::uint8_t> bytes;
                std::uint32_t got = 0;
                if (!ReadAt(handle, position, count, &bytes, &got) || got != count || !MatchesContent(bytes, position))
                    ++bad;
                if (i % 5 == 0)
                    RequestStreamingPreload(handle, 0, static_cast<std::uint32_t>(k_fileSize), 3 + i % 3,
                                            Name(f).c_str());
                StreamingRangeState(InFolder(Name(f)).c_str(), position, count, "query");
                if (!File::Close(handle))
                    ++bad;
            }
        });
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(bad.load(), 0);
    StopStreamingDownloads();
    EXPECT_FALSE(IsStreamingActive());
}

TEST_F(StreamingConcurrency, StopWhileReadersReadEndsEveryRead)
{
    std::atomic<bool> go{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < k_readers; ++r)
        readers.emplace_back([this, r, &go, &wrong] {
            std::mt19937 random(2000 + r);
            while (go.load())
            {
                File::FileHandle* handle = OpenRead(InFolder(Name(r % k_files)));
                if (handle == nullptr)
                    return; // the stop made the file a plain, missing one
                const std::uint64_t position = random() % k_fileSize;
                const std::uint32_t count = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(1 + random() % (2 * k_blockSize), k_fileSize - position));
                std::vector<std::uint8_t> bytes;
                std::uint32_t got = 0;
                // A read may fail once the downloads stop, but what it does
                // deliver is right.
                ReadAt(handle, position, count, &bytes, &got);
                bytes.resize(got);
                if (!MatchesContent(bytes, position))
                    ++wrong;
                File::Close(handle);
            }
        });
    for (int waited = 0; waited < 60000 && m_server.Requests().size() < 10; waited += 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    StopStreamingDownloads();
    go.store(false);
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
