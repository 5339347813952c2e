// The storage writer: blocks readable from its queue before they are on
// disk and from the ".part" file after, whole blocks on disk, arrival order,
// failed writes taken back, and the last close of a file.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Support/FailingLayer.h"
#include "Support/StorageFolder.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

using namespace FileStack_Streaming;
using Varnholt::File::FileHandle;

namespace
{

// Drives the storage writer through real ".part" files: blocks are handed over with Store, wait in
// a queue, and are written either by the writer thread or by a flush on the calling thread. Tests
// then compare block states, the record's data end and the bytes on disk. The storage lock guards
// what the two threads share, so a test that needs blocks to stay queued, or to be written on its
// own thread, holds it across those steps. Failures are injected by the byte count of a write,
// which tells data writes from 20-byte block records.
constexpr std::uint64_t B = k_blockSize;

class StorageWriter : public Varnholt::Test::StorageFolder
{
protected:
    // Takes the lock because the writer thread changes states too. Some tests call this while
    // already holding it, which relies on the lock letting the same thread in again.
    static std::uint32_t StateOf(FileHandle* handle, std::uint64_t index)
    {
        Varnholt::Thread::MutexLock guard(StorageLock());
        return RecordOf(handle)->blocks[index].state;
    }

    // Waits until the writer has emptied its queue (no time limit: the
    // test's own time-out catches a writer that never runs).
    static void WaitForWriter()
    {
        // Call this only after giving up the storage lock; while it is held the writer cannot run
        // and the loop would not end.
        while (Testing::QueuedRequestCount() != 0)
            Varnholt::Thread::Sleep(1);
    }

    // The returned vector has the full length even when the read fails, so its contents mean
    // something only if ok is true.
    static std::vector<std::uint8_t> Read(FileHandle* handle, std::uint64_t offset, std::uint32_t length,
                                          bool* ok)
    {
        std::vector<std::uint8_t> bytes(length);
        *ok = ReadStoredBlock(nullptr, handle, RecordOf(handle), bytes.data(), offset, length);
        return bytes;
    }

    // Builds the value from the highest byte down, whatever the byte order of the machine: the
    // bytes 0, 64 give 64 * 256 + 0 = 16384.
    static std::uint64_t LittleEndian(const std::uint8_t* bytes, int count)
    {
        std::uint64_t value = 0;
        for (int i = count - 1; i >= 0; --i)
            value = (value << 8) | bytes[i];
        return value;
    }

    // Block data begins after 52 bytes and one 20-byte record per block, so a file of three blocks
    // has its first data at 52 + 60 = 112.
    static std::uint64_t DataStart(std::uint64_t size) { return 52 + 20 * BlockCount(size); }
};

TEST_F(StorageWriter, BlockIsReadFromTheQueueThenFromThePartFile)
{
    const std::string path = InFolder("a.dat");
    FileHandle* handle = OpenStreamed(path, 3 * B);
    bool ok = false;
    {
        // Holding the storage lock keeps the writer from running.
        Varnholt::Thread::MutexLock guard(StorageLock());
        Store(handle, 1);
        EXPECT_EQ(StateOf(handle, 1), BlockDownloaded);
        EXPECT_EQ(Testing::QueuedRequestCount(), 1u);
        const auto bytes = Read(handle, B + 100, 1000, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(bytes, std::vector<std::uint8_t>(1000, BlockByte(1)));
        // The file has not grown yet, so the bytes just compared can only have come from the
        // queue.
        EXPECT_EQ(FileSize(path + ".part"), DataStart(3 * B));
    }
    WaitForWriter();
    EXPECT_EQ(StateOf(handle, 1), BlockPresent);
    // One block longer, although it was block 1 that arrived: no room is left for block 0.
    EXPECT_EQ(FileSize(path + ".part"), DataStart(3 * B) + B);
    const auto bytes = Read(handle, B, static_cast<std::uint32_t>(B), &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(bytes, BlockBytes(1, 3 * B));
    // Missing and queued blocks have nothing to copy.
    Read(handle, 0, 10, &ok);
    EXPECT_FALSE(ok);
    // Counts the block once, on its arrival; reading it back twice adds nothing.
    EXPECT_EQ(StreamingProgress::Testing::Received(), B);
}

TEST_F(StorageWriter, LastBlockIsStoredPaddedAndNeverReadPastTheEnd)
{
    const std::string path = InFolder("short.dat");
    const std::uint64_t size = 40000; // blocks of 16384, 16384 and 7232 bytes
    FileHandle* handle = OpenStreamed(path, size);
    Store(handle, 2);
    FlushStorageWrites(nullptr, handle);
    EXPECT_EQ(StateOf(handle, 2), BlockPresent);

    const auto image = ReadBytes(path + ".part");
    ASSERT_EQ(image.size(), DataStart(size) + B);
    const std::uint64_t data = DataStart(size);
    // The file holds a full 16384 bytes for this block: 7232 of data, then zeros.
    for (std::uint64_t i = 0; i < B; ++i)
        ASSERT_EQ(image[data + i], i < 7232 ? BlockByte(2) : 0) << "byte " << i;

    bool ok = false;
    EXPECT_EQ(Read(handle, size - 10, 10, &ok), std::vector<std::uint8_t>(10, BlockByte(2)));
    EXPECT_TRUE(ok);
    // Ends one byte past the file's size. The padding on disk could supply that byte, but the read
    // is refused as a whole, whereas the split below shortens its range to the one byte left.
    Read(handle, size - 10, 11, &ok);
    EXPECT_FALSE(ok);
    const auto segments = SplitReadRange(RecordOf(handle), size - 1, 100, true);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].readLength, 1u);
}

// A block's record sits at a place fixed by its index, its data at a place fixed by arrival. With
// four blocks the data starts at 132, so block 3 lands at 132, block 0 at 132 + B and block 2 at
// 132 + 2 * B.
TEST_F(StorageWriter, BlocksAreAppendedInArrivalOrderEachWithItsRecord)
{
    const std::string path = InFolder("order.dat");
    const std::uint64_t size = 3 * B + 5;
    FileHandle* handle = OpenStreamed(path, size);
    for (std::uint64_t index : {3, 0, 2})
        Store(handle, index);
    FlushStorageWrites(nullptr, handle);

    const auto image = ReadBytes(path + ".part");
    const std::uint64_t data = DataStart(size);
    ASSERT_EQ(image.size(), data + 3 * B);
    const struct
    {
        std::uint64_t index;
        std::uint32_t state;
        std::uint64_t location;
    } records[] = {{0, 3, data + B}, {1, 0, 0}, {2, 3, data + 2 * B}, {3, 3, data}};
    for (const auto& r : records)
    {
        SCOPED_TRACE(r.index);
        const std::uint8_t* record = image.data() + 52 + 20 * r.index;
        const std::uint64_t state = LittleEndian(record, 4);
        const std::uint64_t location = LittleEndian(record + 4, 8);
        const std::uint64_t second = LittleEndian(record + 12, 8);
        EXPECT_EQ(state, r.state);
        EXPECT_EQ(location, r.location);
        EXPECT_EQ(second, 0u);
        // Block 1 never arrived and its location is 0, which is the start of the file and not
        // block data.
        if (r.state == 3)
        {
            EXPECT_EQ(image[r.location], BlockByte(r.index));
        }
    }
    EXPECT_EQ(RecordOf(handle)->dataEnd, data + 3 * B);
}

TEST_F(StorageWriter, QueuedBlocksAreAppendedWithOneWriteInArrivalOrder)
{
    const std::string path = InFolder("batch.dat");
    const std::uint64_t size = 5 * B + 9;
    FileHandle* handle = OpenStreamed(path, size);
    const std::uint64_t data = DataStart(size);
    Varnholt::Test::ClearFailures();
    {
        // Held, so the writer thread cannot take the blocks one by one.
        Varnholt::Thread::MutexLock guard(StorageLock());
        for (std::uint64_t index : {5, 0, 3, 1})
            Store(handle, index);
        // Writes all four blocks on this thread in one go, while the lock still keeps the writer
        // away.
        FlushStorageWrites(nullptr, handle);
    }
    // One write of the data, then one record per block.
    EXPECT_EQ(Varnholt::Test::WritesSeen(), 5u);

    const auto image = ReadBytes(path + ".part");
    ASSERT_EQ(image.size(), data + 4 * B);
    const std::uint64_t order[] = {5, 0, 3, 1};
    for (std::uint64_t slot = 0; slot < 4; ++slot)
    {
        const std::uint64_t index = order[slot];
        SCOPED_TRACE(index);
        const std::uint8_t* record = image.data() + 52 + 20 * index;
        EXPECT_EQ(LittleEndian(record, 4), 3u);
        // The slot counts arrivals: with data starting at 52 + 6 * 20 = 172, block 5 is at 172 and
        // block 0 at 172 + B.
        EXPECT_EQ(LittleEndian(record + 4, 8), data + slot * B);
        EXPECT_EQ(image[data + slot * B], BlockByte(index));
        EXPECT_EQ(StateOf(handle, index), BlockPresent);
    }
    // The short last block is padded with zeros.
    EXPECT_EQ(image[data + 8], BlockByte(5));
    EXPECT_EQ(image[data + 9], 0);
    EXPECT_EQ(image[data + B - 1], 0);
    EXPECT_EQ(StateOf(handle, 2), BlockMissing);
    EXPECT_EQ(RecordOf(handle)->dataEnd, data + 4 * B);
}

// The batch stands or falls as one. If the data write fails no block is stored; if the first
// record write fails the data is already out, yet all three blocks still go back to missing with
// location 0, and the data end returns to its old value.
TEST_F(StorageWriter, FailedBatchSetsItsBlocksBackToMissing)
{
    struct Case
    {
        const char* what;
        std::uint32_t failingCount; // bytes of the write that fails
    };
    const Case cases[] = {
        {"the data", 3 * k_blockSize},
        {"the first block record", 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The count in the name gives each case its own file, so the second does not start from
        // what the first left.
        const std::string path = InFolder(std::string("batch-") + std::to_string(c.failingCount) + ".dat");
        FileHandle* handle = OpenStreamed(path, 4 * B);
        const std::uint64_t dataEnd = RecordOf(handle)->dataEnd;
        Varnholt::Test::FailWritesOfCount(c.failingCount);
        {
            // Without the lock the writer could take a block before the others are queued, and the
            // write sizes would no longer match the case.
            Varnholt::Thread::MutexLock guard(StorageLock());
            for (std::uint64_t index : {2, 0, 1})
                Store(handle, index);
            FlushStorageWrites(nullptr, handle);
        }
        for (std::uint64_t index : {0, 1, 2})
        {
            EXPECT_EQ(StateOf(handle, index), BlockMissing) << index;
            EXPECT_EQ(RecordOf(handle)->blocks[index].location, 0u) << index;
        }
        EXPECT_EQ(RecordOf(handle)->dataEnd, dataEnd);

        // Downloaded again, they are stored where the failed batch was.
        Varnholt::Test::ClearFailures();
        Store(handle, 1);
        FlushStorageWrites(nullptr, handle);
        EXPECT_EQ(StateOf(handle, 1), BlockPresent);
        // Block 1 was third in the failed batch, at dataEnd + 2 * B; stored alone it takes the
        // first free place.
        EXPECT_EQ(RecordOf(handle)->blocks[1].location, dataEnd);
    }
}

TEST_F(StorageWriter, FailedDataWriteSetsTheBlockBackToMissing)
{
    const std::string path = InFolder("fail.dat");
    FileHandle* handle = OpenStreamed(path, 2 * B);
    const std::uint64_t dataEnd = RecordOf(handle)->dataEnd;
    // Hits the data write alone, as a block record is 20 bytes. The lock is not needed here: the
    // outcome is the same whichever thread makes the write.
    Varnholt::Test::FailWritesOfCount(k_blockSize);
    Store(handle, 0);
    FlushStorageWrites(nullptr, handle);
    EXPECT_EQ(StateOf(handle, 0), BlockMissing);
    EXPECT_EQ(RecordOf(handle)->blocks[0].location, 0u);
    EXPECT_EQ(RecordOf(handle)->dataEnd, dataEnd);
    EXPECT_EQ(FileSize(path + ".part"), dataEnd);

    // Downloaded again, it is stored.
    Varnholt::Test::ClearFailures();
    Store(handle, 0);
    FlushStorageWrites(nullptr, handle);
    EXPECT_EQ(StateOf(handle, 0), BlockPresent);
    EXPECT_EQ(RecordOf(handle)->blocks[0].location, dataEnd);
}

TEST_F(StorageWriter, FailedRecordWriteTakesTheAppendBack)
{
    const std::string path = InFolder("record.dat");
    FileHandle* handle = OpenStreamed(path, 2 * B);
    const std::uint64_t dataEnd = RecordOf(handle)->dataEnd;
    // Lets the block's data through and fails the record that follows it, so the data end has to
    // be moved back over an append that succeeded.
    Varnholt::Test::FailWritesOfCount(20);
    {
        // The write is made on this thread, so its error lands in this
        // thread's record: the writer cannot take the request meanwhile.
        Varnholt::Thread::MutexLock guard(StorageLock());
        Store(handle, 1);
        FlushStorageWrites(nullptr, handle);
    }
    EXPECT_EQ(StateOf(handle, 1), BlockMissing);
    EXPECT_EQ(RecordOf(handle)->blocks[1].location, 0u);
    EXPECT_EQ(RecordOf(handle)->dataEnd, dataEnd);
    ASSERT_NE(Varnholt::Error::GetErrorChain(), nullptr);
    EXPECT_STREQ(Varnholt::Error::GetErrorChain()->message, "Failed to write storage information chunk");
    EXPECT_EQ(Varnholt::Error::GetErrorChain()->source, Varnholt::Error::kSourceStreaming);

    // The next block takes the place the failed one had.
    Varnholt::Test::ClearFailures();
    Store(handle, 0);
    FlushStorageWrites(nullptr, handle);
    EXPECT_EQ(RecordOf(handle)->blocks[0].location, dataEnd);
    EXPECT_EQ(RecordOf(handle)->dataEnd, dataEnd + B);
}

// The flush comes first, so queued block 0 ends as present. Blocks 1 and 2 have no data to write
// and are reset; a block left as downloading would make a later reader wait for data.
TEST_F(StorageWriter, LastCloseFlushesAndSetsUnfinishedBlocksBackToMissing)
{
    const std::string path = InFolder("release.dat");
    FileHandle* handle = OpenStreamed(path, 4 * B);
    StorageRecord* record = RecordOf(handle);
    {
        Varnholt::Thread::MutexLock guard(StorageLock());
        Store(handle, 0);
        record->blocks[1].state = BlockQueued;
        record->blocks[2].state = BlockDownloading;
        EXPECT_TRUE(ReleaseStreamedFile(nullptr, handle, record));
        const std::vector<std::uint32_t> want = {3, 0, 0, 0};
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(record->blocks[i].state, want[i]) << "block " << i;
    }
    // The flushed request stays in the queue, inert, until the writer
    // removes it; nothing is written twice.
    WaitForWriter();
    // Exactly one block was added, which shows that the writer passed over the request the release
    // had already flushed.
    EXPECT_EQ(FileSize(path + ".part"), DataStart(4 * B) + B);
    EXPECT_EQ(record->complete, 0);
}

// The record is marked complete by the release, once each block is present, and from then on
// refuses state changes. The file in the test above lacks blocks and stays incomplete.
TEST_F(StorageWriter, SequentialFileWithEveryBlockBecomesComplete)
{
    FileHandle* handle = OpenStreamed(InFolder("seq.dat"), 2 * B, "v1", k_flagSequentialPrefix);
    StorageRecord* record = RecordOf(handle);
    Store(handle, 0);
    Store(handle, 1);
    FlushStorageWrites(nullptr, handle);
    EXPECT_TRUE(ReleaseStreamedFile(nullptr, handle, record));
    EXPECT_EQ(record->complete, 1);
    EXPECT_FALSE(SetBlockStates(record, 0, 1, BlockMissing));
}

// Dropping is not an error: the call returns true and leaves states and file alone. The last block
// has 10 bytes, so 9 bytes at 2 * B are too few, and B - 1 bytes from B + 1 reach the block's end
// but miss its start.
TEST_F(StorageWriter, DataForABlockAlreadyThereOrNotWholeIsDropped)
{
    const std::string path = InFolder("drop.dat");
    FileHandle* handle = OpenStreamed(path, 2 * B + 10);
    StorageRecord* record = RecordOf(handle);
    Store(handle, 0);
    FlushStorageWrites(nullptr, handle);
    Store(handle, 0); // present already
    // Not a whole block, not at a block's start, past the end, empty.
    const struct
    {
        std::uint64_t offset;
        std::uint32_t length;
    } cases[] = {{B, 100}, {B + 1, static_cast<std::uint32_t>(B - 1)}, {3 * B, 10}, {B, 0}, {2 * B, 9}};
    for (const auto& c : cases)
    {
        std::vector<std::uint8_t> bytes(c.length, 7);
        // The last argument is false because the vector keeps its memory; true hands the buffer
        // over to be freed by the storage.
        EXPECT_TRUE(StoreDownloadedBlock(nullptr, handle, record, bytes.data(), c.offset, c.length, false));
    }
    // A handed-over buffer of a dropped block is freed (the sanitizer
    // would report a leak).
    void* owned = Varnholt::Memory::Allocate(B);
    EXPECT_TRUE(StoreDownloadedBlock(nullptr, handle, record, owned, 0, static_cast<std::uint32_t>(B), true));
    WaitForWriter();
    EXPECT_EQ(record->blocks[1].state, BlockMissing);
    EXPECT_EQ(record->blocks[2].state, BlockMissing);
    EXPECT_EQ(FileSize(path + ".part"), DataStart(2 * B + 10) + B);
}

// The bytes count as received, but no request is queued, so a later read of the same block returns
// false.
TEST_F(StorageWriter, NoStorageFilesAreCountedButNeverStored)
{
    const std::string path = InFolder("none.dat");
    FileHandle* handle = OpenStreamed(path, 2 * B, "v1", k_flagNoStorage);
    StorageRecord* record = RecordOf(handle);
    void* owned = Varnholt::Memory::Allocate(B);
    EXPECT_TRUE(StoreDownloadedBlock(nullptr, handle, record, owned, 0, static_cast<std::uint32_t>(B), true));
    EXPECT_EQ(Testing::QueuedRequestCount(), 0u);
    EXPECT_EQ(StreamingProgress::Testing::Received(), B);
    std::uint8_t byte = 0;
    EXPECT_FALSE(ReadStoredBlock(nullptr, handle, record, &byte, 0, 1));
    EXPECT_TRUE(ReleaseStreamedFile(nullptr, handle, record));
}

TEST_F(StorageWriter, ReaderWaitsForADownloadingBlock)
{
    FileHandle* handle = OpenStreamed(InFolder("wait.dat"), 2 * B);
    StorageRecord* record = RecordOf(handle);
    // Has to be set before the thread starts. A reader that found the block missing would return
    // false at once instead of waiting.
    SetBlockStates(record, 0, 1, BlockDownloading);
    std::vector<std::uint8_t> got(10);
    bool ok = false;
    std::thread reader([&] { ok = ReadStoredBlock(nullptr, handle, record, got.data(), 5, 10); });
    // The hand-over needs the lock the waiting reader must have released.
    Store(handle, 0);
    // Joining first makes it sound to look at ok and got, which the reader thread writes. The test
    // also holds if Store runs before the reader, which then finds the block already there.
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, std::vector<std::uint8_t>(10, BlockByte(0)));
}

// The lock keeps block 0 queued until its record is gone. The writer then empties the queue
// without writing, so the file stays at 52 + 2 * 20 = 92 bytes. Removing the same path again
// returns false.
TEST_F(StorageWriter, RemovedRecordLeavesNothingForTheWriter)
{
    const std::string path = InFolder("gone.dat");
    FileHandle* handle = OpenStreamed(path, 2 * B);
    {
        Varnholt::Thread::MutexLock guard(StorageLock());
        Store(handle, 0);
        EXPECT_TRUE(RemoveStorageRecord(path.c_str()));
        EXPECT_FALSE(RemoveStorageRecord(path.c_str()));
    }
    WaitForWriter();
    DetachStreamingFileRecord(handle);
    EXPECT_EQ(FileSize(path + ".part"), DataStart(2 * B));
}

} // namespace
