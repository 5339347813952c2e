// Two threads handing over blocks of two files, the writer storing them and
// two readers copying segments of the same files at once; every byte read is
// checked against the block it belongs to.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Streaming/Storage/StorageWriter.h"
#include "Support/StorageFolder.h"

using namespace FileStack_Streaming;
using Varnholt::File::FileHandle;

namespace
{

constexpr std::uint64_t B = k_blockSize;
constexpr std::uint64_t k_size = 40 * B + 3000;
constexpr std::uint64_t k_blocks = 41;

std::uint8_t ByteOf(int file, std::uint64_t index) { return static_cast<std::uint8_t>(1 + file * 64 + index); }

class StorageConcurrency : public Varnholt::Test::StorageFolder
{
};

// A download thread: marks each block downloading, then hands it over.
void Download(FileHandle* handle, int file, std::uint64_t first, std::uint64_t step)
{
    StorageRecord* record = GetStreamingFileRecord(handle)->storage;
    for (std::uint64_t n = first; n < k_blocks; n += step)
    {
        // A spread order, so that appends interleave across the file.
        const std::uint64_t index = (n * 17) % k_blocks;
        SetBlockStates(record, index * B, 1, BlockDownloading);
        std::vector<std::uint8_t> bytes(BlockLength(record, index), ByteOf(file, index));
        StoreDownloadedBlock(nullptr, handle, record, bytes.data(), index * B,
                             static_cast<std::uint32_t>(bytes.size()), false);
    }
}

// Copies every readable segment of the range and checks its bytes; the
// number of wrong or failed copies.
int ReadRange(FileHandle* handle, int file, std::uint64_t position, std::uint32_t count)
{
    StorageRecord* record = GetStreamingFileRecord(handle)->storage;
    int errors = 0;
    for (const ReadSegment& segment : SplitReadRange(record, position, count, true))
    {
        if (segment.kind != SegmentReadable && segment.kind != SegmentDownloading)
            continue;
        std::vector<std::uint8_t> bytes(segment.readLength);
        if (!ReadStoredBlock(nullptr, handle, record, bytes.data(), segment.readOffset, segment.readLength))
        {
            ++errors;
            continue;
        }
        const std::uint8_t want = ByteOf(file, segment.readOffset / B);
        for (std::uint8_t byte : bytes)
            if (byte != want)
            {
                ++errors;
                break;
            }
    }
    return errors;
}

TEST_F(StorageConcurrency, DownloadsWriterAndReadersShareTheStorage)
{
    FileHandle* files[2] = {OpenStreamed(InFolder("one.dat"), k_size), OpenStreamed(InFolder("two.dat"), k_size)};
    ASSERT_NE(files[0], nullptr);
    ASSERT_NE(files[1], nullptr);
    auto allPresent = [&] {
        return AllBlocksPresent(RecordOf(files[0])) && AllBlocksPresent(RecordOf(files[1]));
    };

    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (std::uint64_t first = 0; first < 2; ++first)
        threads.emplace_back([&, first] {
            for (int file = 0; file < 2; ++file)
                Download(files[file], file, first, 2);
        });
    for (int reader = 0; reader < 2; ++reader)
        threads.emplace_back([&, reader] {
            std::uint32_t seed = 12345u + static_cast<std::uint32_t>(reader);
            bool done = false;
            while (!done)
            {
                done = allPresent();
                seed = seed * 1103515245u + 12345u;
                const int file = (seed >> 16) & 1;
                const std::uint64_t position = (seed >> 8) % k_size;
                const std::uint32_t count = 1 + (seed >> 4) % (3 * B);
                errors += ReadRange(files[file], file, position, count);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(errors.load(), 0);

    // Everything is on disk and reads back whole.
    while (Testing::QueuedRequestCount() != 0)
        Varnholt::Thread::Sleep(1);
    for (int file = 0; file < 2; ++file)
    {
        EXPECT_EQ(FileSize(RecordOf(files[file])->path + ".part"), 52 + 20 * k_blocks + B * k_blocks);
        EXPECT_EQ(ReadRange(files[file], file, 0, static_cast<std::uint32_t>(k_size)), 0);
        EXPECT_EQ(SplitReadRange(RecordOf(files[file]), 0, static_cast<std::uint32_t>(k_size), true).size(),
                  k_blocks);
    }
}

} // namespace
