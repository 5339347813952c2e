// Part files: names, the load of images made by the storage writer and then
// damaged (kept, cut back or rebuilt), flags rewritten in place, long
// fileversions, resuming a run, and the failures of a rebuild.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Support/FailingLayer.h"
#include "Support/StorageFolder.h"
#include "System/Error/Error.h"

using namespace FileStack_Streaming;
using Varnholt::File::FileHandle;

namespace
{

constexpr std::uint64_t B = k_blockSize;
// Four blocks, the last one 1000 bytes.
constexpr std::uint64_t k_size = 3 * B + 1000;
constexpr std::uint64_t k_blocks = 4;
// Block data starts behind the 52-byte header and one 20-byte record per block: 52 + 20 * 4 = 132.
// The expected locations and file sizes below count from here.
constexpr std::uint64_t k_dataStart = 52 + 20 * k_blocks;

using Image = std::vector<std::uint8_t>;

// Stores the low count bytes, lowest first, whatever the byte order of the host. Nothing checks
// the range, so offset + count must lie inside the image.
void PutLittleEndian(Image& image, std::uint64_t offset, std::uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
        image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const Image& image, std::uint64_t offset, int count)
{
    std::uint64_t value = 0;
    // Goes from the highest byte down, so that each shift makes room for the next lower one; this
    // undoes PutLittleEndian.
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | image[offset + i];
    return value;
}

// A record opens with its 4-byte state and the 8-byte location follows: for block 2 it is read at
// 52 + 40 + 4 = 96.
std::uint64_t LocationOf(const Image& image, std::uint64_t index)
{
    return GetLittleEndian(image, 52 + 20 * index + 4, 8);
}

// Leaves the state in front of the location as it is, so a test can give a present or a missing
// block any location.
void SetLocation(Image& image, std::uint64_t index, std::uint64_t location)
{
    PutLittleEndian(image, 52 + 20 * index + 4, location, 8);
}

// Most tests here make a round trip: MakeImage lets the storage write a real part file, the test
// alters bytes or the manifest values, and OpenStreamed loads the result. ExpectKept or
// ExpectRebuilt then compares the file on disk and the record in memory, which must agree.
class PartFile : public Varnholt::Test::StorageFolder
{
protected:
    // A ".part" image of the writer: blocks 2 and 0 stored, in that order.
    Image MakeImage(const std::string& path)
    {
        FileHandle* handle = OpenStreamed(path, k_size);
        // Block 2 goes first so that the order in the file differs from the block order: block 2
        // lies at 132 and block 0 at 132 + B. Both are full blocks; 1 and 3 stay missing.
        Store(handle, 2);
        Store(handle, 0);
        // The flush precedes the close and the read, so the image holds both blocks and their
        // records.
        FlushStorageWrites(nullptr, handle);
        CloseStreamed(handle);
        RestartStorage();
        return ReadBytes(path + ".part");
    }

    // A rebuilt file is a new header, zeroed records and no block data. The ASSERTs leave only
    // this helper, not the calling test.
    static void ExpectRebuilt(const Image& image, const StorageRecord* record, const std::string& fileversion,
                              std::uint32_t flags, std::uint64_t size)
    {
        // Counted from the given size, because one case loads with k_size + 1; its last block
        // grows to 1001 bytes, so that is still four blocks and a file of 132 bytes.
        const std::uint64_t n = BlockCount(size);
        // Must stop here on a mismatch: the reads below index the image without a range check.
        ASSERT_EQ(image.size(), 52 + 20 * n);
        EXPECT_EQ(GetLittleEndian(image, 0, 4), 2u);
        const std::string stored(reinterpret_cast<const char*>(image.data() + 4));
        // The field has 32 bytes, one of them for the terminator, so at most 31 characters
        // survive; substr leaves a shorter fileversion whole.
        EXPECT_EQ(stored, fileversion.substr(0, 31));
        EXPECT_EQ(GetLittleEndian(image, 36, 4), flags);
        EXPECT_EQ(GetLittleEndian(image, 40, 8), size);
        EXPECT_EQ(GetLittleEndian(image, 48, 4), B);
        for (std::uint64_t i = 52; i < image.size(); ++i)
            ASSERT_EQ(image[i], 0) << "byte " << i;
        ASSERT_EQ(record->blocks.size(), n);
        for (const BlockEntry& block : record->blocks)
            EXPECT_EQ(block.state, BlockMissing);
        // With no block stored, the next one goes directly behind the records.
        EXPECT_EQ(record->dataEnd, 52 + 20 * n);
        EXPECT_EQ(record->loaded, 1);
    }

    // Fits only images that come from MakeImage, with blocks 0 and 2 stored and no others.
    void ExpectKept(FileHandle* handle, const std::string& path)
    {
        // The exact size also shows that surplus bytes were cut off: the case with 5000 extra
        // bytes must shrink back to 132 + 2 * B.
        EXPECT_EQ(FileSize(path + ".part"), k_dataStart + 2 * B);
        StorageRecord* record = RecordOf(handle);
        EXPECT_EQ(record->dataEnd, k_dataStart + 2 * B);
        // By block index, not by position in the file: state 3 for the stored blocks 0 and 2,
        // state 0 for the missing 1 and 3.
        const std::vector<std::uint32_t> want = {3, 0, 3, 0};
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(record->blocks[i].state, want[i]) << "block " << i;
        for (std::uint64_t index : {0, 2})
        {
            std::vector<std::uint8_t> got(B);
            // The offset is the one in the finished file, so the read has to go through the
            // block's location: block 0 is asked for at 0 but lies at 132 + B.
            ASSERT_TRUE(ReadStoredBlock(nullptr, handle, record, got.data(), index * B, static_cast<std::uint32_t>(B)));
            EXPECT_EQ(got, std::vector<std::uint8_t>(B, BlockByte(index))) << "block " << index;
        }
    }
};

// One bad value costs the whole file: where only block 0's location is damaged, the intact block 2
// is given up too. Just the unchanged image and the one with surplus bytes at its end keep their
// blocks.
TEST_F(PartFile, DamagedImagesAreRebuiltOrCutBack)
{
    const struct
    {
        const char* name;
        // Works on the image in memory, before it is written back. It does nothing where the
        // mismatch comes from the fileversion or size of the next load.
        std::function<void(Image&)> damage;
        std::string fileversion; // of the manifest at the next load
        std::uint64_t size;
        bool kept;
    } cases[] = {
        {"unchanged", [](Image&) {}, "v1", k_size, true},
        {"fewer than 52 bytes", [](Image& i) { i.resize(51); }, "v1", k_size, false},
        {"empty", [](Image& i) { i.clear(); }, "v1", k_size, false},
        {"version 1", [](Image& i) { PutLittleEndian(i, 0, 1, 4); }, "v1", k_size, false},
        {"another fileversion", [](Image&) {}, "v2", k_size, false},
        {"fileversion without its terminator", [](Image& i) { std::memset(i.data() + 4, 'v', 32); }, "v1", k_size,
         false},
        {"another size", [](Image&) {}, "v1", k_size + 1, false},
        {"block size 4096", [](Image& i) { PutLittleEndian(i, 48, 4096, 4); }, "v1", k_size, false},
        {"block size 0", [](Image& i) { PutLittleEndian(i, 48, 0, 4); }, "v1", k_size, false},
        {"extra bytes after the last block", [](Image& i) { i.resize(i.size() + 5000, 0xee); }, "v1", k_size,
         true},
        {"part of a block missing", [](Image& i) { i.resize(i.size() - 100); }, "v1", k_size, false},
        {"records cut short", [](Image& i) { i.resize(60); }, "v1", k_size, false},
        {"a location inside the header", [](Image& i) { SetLocation(i, 0, 10); }, "v1", k_size, false},
        {"a location among the records", [](Image& i) { SetLocation(i, 0, 52); }, "v1", k_size, false},
        {"a location off a block boundary", [](Image& i) { SetLocation(i, 0, k_dataStart + 8); }, "v1", k_size,
         false},
        {"a location past the end", [](Image& i) { SetLocation(i, 0, k_dataStart + 5 * B); }, "v1", k_size,
         false},
        {"a location whose block runs past the end",
         [](Image& i) {
             // Block 0 starts inside the file but would end at k_dataStart + 2 * B, one byte past
             // the shortened end, so a check of its start alone would accept it.
             SetLocation(i, 0, k_dataStart + B);
             i.resize(k_dataStart + 2 * B - 1);
         },
         "v1", k_size, false},
        {"a block after the data of the others, with bytes behind it",
         [](Image& i) {
             // Block 0 moved one slot up: cutting the file back to two
             // blocks would lose it.
             i.resize(k_dataStart + 3 * B, 0xee);
             SetLocation(i, 0, k_dataStart + 2 * B);
         },
         "v1", k_size, false},
        {"two blocks at one location", [](Image& i) { SetLocation(i, 0, LocationOf(i, 2)); }, "v1", k_size,
         false},
        {"a missing block's record counts as present when non-zero",
         [](Image& i) { PutLittleEndian(i, 52 + 20 * 1, 7, 4); }, "v1", k_size, false},
    };
    // Numbers the files, so that no case starts from a part file left by the one before.
    int caseNumber = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = InFolder("file" + std::to_string(caseNumber++) + ".dat");
        Image image = MakeImage(path);
        // The damage functions compute their offsets from this layout. If the writer placed blocks
        // differently, the cases would no longer damage what their names say, so the test stops
        // first.
        ASSERT_EQ(image.size(), k_dataStart + 2 * B);
        // The blocks lie in arrival order: block 2 first.
        ASSERT_EQ(LocationOf(image, 2), k_dataStart);
        ASSERT_EQ(LocationOf(image, 0), k_dataStart + B);
        c.damage(image);
        WriteBytes(path + ".part", image);

        FileHandle* handle = OpenStreamed(path, c.size, c.fileversion);
        ASSERT_NE(handle, nullptr);
        if (c.kept)
            ExpectKept(handle, path);
        else
            ExpectRebuilt(ReadBytes(path + ".part"), RecordOf(handle), c.fileversion, 0, c.size);
    }
}

// Flags are treated unlike the fileversion or the size: a difference there costs no blocks, and
// the value given at the open replaces the one in the file.
TEST_F(PartFile, DifferingHeaderFlagsAreRewrittenAndTheBlocksKept)
{
    const std::string path = InFolder("flags.dat");
    Image image = MakeImage(path);
    // A damaged flags field must not switch the file to "no storage".
    PutLittleEndian(image, 36, k_flagNoStorage, 4);
    WriteBytes(path + ".part", image);

    FileHandle* handle = OpenStreamed(path, k_size, "v1", k_flagSequentialPrefix);
    EXPECT_EQ(RecordOf(handle)->flags, k_flagSequentialPrefix);
    ExpectKept(handle, path);
    const Image after = ReadBytes(path + ".part");
    EXPECT_EQ(GetLittleEndian(after, 36, 4), k_flagSequentialPrefix);
    // With the same four bytes patched into the image from before the load, the comparison of the
    // whole file proves that the load changed nothing else.
    PutLittleEndian(image, 36, k_flagSequentialPrefix, 4);
    EXPECT_EQ(after, image);
}

// The 31 characters kept in the header can never equal the 40 of the manifest, so each load sees
// another fileversion and gives up the stored blocks.
TEST_F(PartFile, LongFileversionIsStoredCutAndRebuildsAtTheNextLoad)
{
    const std::string path = InFolder("long.dat");
    const std::string fileversion(40, 'x');
    FileHandle* handle = OpenStreamed(path, k_size, fileversion);
    // One stored block makes the rebuild visible: the file falls from 132 + B bytes to 132.
    Store(handle, 1);
    FlushStorageWrites(nullptr, handle);
    const Image image = ReadBytes(path + ".part");
    ASSERT_EQ(image.size(), k_dataStart + B);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + 4)), std::string(31, 'x'));
    CloseStreamed(handle);
    RestartStorage();

    handle = OpenStreamed(path, k_size, fileversion);
    ExpectRebuilt(ReadBytes(path + ".part"), RecordOf(handle), fileversion, 0, k_size);
}

TEST_F(PartFile, NextRunContinuesWhereThisOneStopped)
{
    const std::string path = InFolder("resume.dat");
    const Image image = MakeImage(path);
    // Drops the writes counted while the image was made, so that the zero below speaks for the
    // load alone.
    Varnholt::Test::ClearFailures();
    FileHandle* handle = OpenStreamed(path, k_size);
    ExpectKept(handle, path);
    EXPECT_EQ(Varnholt::Test::WritesSeen(), 0u);
    EXPECT_EQ(ReadBytes(path + ".part"), image);
    // Is 1 although blocks were kept, so it must not be read as a sign of an empty or rebuilt
    // file.
    EXPECT_EQ(RecordOf(handle)->fresh, 1);

    // The missing blocks are stored after the kept ones.
    Store(handle, 3);
    FlushStorageWrites(nullptr, handle);
    EXPECT_EQ(RecordOf(handle)->blocks[3].location, k_dataStart + 2 * B);
}

// A missing block's record may carry any location (a damaged or crafted
// file): the block, once downloaded, still goes after the stored ones, never
// over the header or a stored block's data.
TEST_F(PartFile, MissingBlockIsStoredAfterTheOthersWhateverItsRecordSays)
{
    const struct
    {
        const char* name;
        std::uint64_t location;
    } cases[] = {
        {"inside the header", 4},
        {"at a stored block", k_dataStart},
        {"past the end", k_dataStart + 9 * B},
    };
    int caseNumber = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = InFolder("stale" + std::to_string(caseNumber++) + ".dat");
        Image image = MakeImage(path);
        // The state stays 0, so the load has to ignore this location and keep the file; the same
        // value in a present block's record would force a rebuild.
        SetLocation(image, 1, c.location);
        WriteBytes(path + ".part", image);

        FileHandle* handle = OpenStreamed(path, k_size);
        ExpectKept(handle, path);
        Store(handle, 1);
        FlushStorageWrites(nullptr, handle);
        EXPECT_EQ(RecordOf(handle)->blocks[1].location, k_dataStart + 2 * B);
        // Grown by exactly one block. A write at the stale location past the end would have left a
        // file of 132 + 10 * B bytes.
        EXPECT_EQ(FileSize(path + ".part"), k_dataStart + 3 * B);
        // Blocks 0 and 2 are read again to show that storing block 1 did not overwrite them.
        for (std::uint64_t index : {0, 1, 2})
        {
            std::vector<std::uint8_t> got(B);
            ASSERT_TRUE(ReadStoredBlock(nullptr, handle, RecordOf(handle), got.data(), index * B,
                                        static_cast<std::uint32_t>(B)));
            EXPECT_EQ(got, std::vector<std::uint8_t>(B, BlockByte(index))) << "block " << index;
        }
        // Loading once more checks the record on disk, not just the one in memory: had the stale
        // location stayed there with a present state, the load would rebuild and dataEnd would be
        // back at 132.
        CloseStreamed(handle);
        RestartStorage();
        // The next run finds the header and all three blocks.
        handle = OpenStreamed(path, k_size);
        EXPECT_EQ(RecordOf(handle)->blocks[1].state, BlockPresent);
        EXPECT_EQ(RecordOf(handle)->dataEnd, k_dataStart + 3 * B);
    }
}

TEST_F(PartFile, EmptyFileOfAnEmptyManifestFile)
{
    const std::string path = InFolder("zero.dat");
    // Size 0 gives no blocks and so no records: the header's 52 bytes are the whole file.
    FileHandle* handle = OpenStreamed(path, 0);
    EXPECT_EQ(FileSize(path + ".part"), 52u);
    EXPECT_TRUE(RecordOf(handle)->blocks.empty());
}

TEST_F(PartFile, FailedRebuildFailsWithItsMessage)
{
    const struct
    {
        // Picks the write to fail by its byte count: 52 is the header, 20 * 4 = 80 the records.
        std::uint32_t failCount;
        const char* message;
    } cases[] = {
        {52, "FileStack_Streaming::StreamingOpen - Failed to write .part header section"},
        {20 * k_blocks, "FileStack_Streaming::StreamingOpen - Failed to write .part storage section"},
    };
    int caseNumber = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        // Emptied for each case, so that the message found below cannot come from an earlier one.
        Varnholt::Error::SetErrorChain(nullptr);
        Varnholt::Test::FailWritesOfCount(c.failCount);
        // Starts as true, so the false expected below has to come from the failed load.
        bool loaded = true;
        FileHandle* handle = OpenStreamed(InFolder("broken" + std::to_string(caseNumber++)), k_size, "v1", 0,
                                          &loaded);
        EXPECT_FALSE(loaded);
        EXPECT_EQ(RecordOf(handle)->loaded, 0);
        ASSERT_NE(Varnholt::Error::GetErrorChain(), nullptr);
        EXPECT_STREQ(Varnholt::Error::GetErrorChain()->message, c.message);
        EXPECT_EQ(Varnholt::Error::GetErrorChain()->source, Varnholt::Error::kSourceStreaming);
        EXPECT_EQ(Varnholt::Error::GetErrorChain()->code, 0);
    }
}

// A rebuild cut short (a full disk, or a kill between its writes) must not
// leave the new header over the old version's block records: the next run
// would take the old blocks for the new version's.
TEST_F(PartFile, RebuildCutShortLeavesNoOldBlocksBehindTheNewHeader)
{
    const std::string path = InFolder("cut.dat");
    MakeImage(path);
    // The 80-byte write of the zeroed records fails, while the 52-byte header write is let
    // through.
    Varnholt::Test::FailWritesOfCount(20 * k_blocks);
    bool loaded = true;
    CloseStreamed(OpenStreamed(path, k_size, "v2", 0, &loaded));
    EXPECT_FALSE(loaded);
    // Without this the second open would fail at the same write.
    Varnholt::Test::ClearFailures();
    RestartStorage();

    FileHandle* handle = OpenStreamed(path, k_size, "v2");
    // Had the "v1" records survived under a "v2" header, blocks 0 and 2 would show as present
    // here.
    ExpectRebuilt(ReadBytes(path + ".part"), RecordOf(handle), "v2", 0, k_size);
}

TEST_F(PartFile, LoadNeedsAStorageRecord)
{
    const std::string name = InFolder("plain.part");
    FileHandle* handle = nullptr;
    // Opened directly, not through OpenStreamed, so the handle has no storage record and both
    // calls must return false.
    ASSERT_TRUE(Varnholt::File::Open(name.c_str(), Varnholt::File::OpenRead | Varnholt::File::OpenWrite, &handle));
    EXPECT_FALSE(LoadPartFile(nullptr, handle));
    EXPECT_FALSE(ReinitializePartFile(nullptr, handle));
    Varnholt::File::Close(handle);
}

TEST_F(PartFile, BlockRecordIsNotWrittenWhenThereIsNothingToWrite)
{
    FileHandle* handle = OpenStreamed(InFolder("rec.dat"), k_size);
    StorageRecord* record = RecordOf(handle);
    Varnholt::Test::ClearFailures();
    // Index 4 is one past the last block. Having nothing to write counts as success, not as a
    // failure.
    EXPECT_TRUE(WritePartBlockRecord(nullptr, record, handle, k_blocks));
    // Now even the valid index 0 writes nothing; the count below covers both calls.
    record->flags = k_flagNoStorage;
    EXPECT_TRUE(WritePartBlockRecord(nullptr, record, handle, 0));
    EXPECT_EQ(Varnholt::Test::WritesSeen(), 0u);
}

// Suffix, counter and extension follow the path in this order, each behind a dot. An empty suffix,
// a counter of 0 or -1 and an empty or null extension add nothing, not even the dot.
TEST_F(PartFile, Names)
{
    const std::string path = "/games/Zyr/data.krv";
    const struct
    {
        const char* suffix;
        std::int32_t counter;
        const char* extension;
        std::string want;
    } cases[] = {
        {"", 0, "part", path + ".part"},
        {"inst", 0, "part", path + ".inst.part"},
        {"", 3, "part", path + ".3.part"},
        {"inst", 3, "part", path + ".inst.3.part"},
        {"inst", 2, "", path + ".inst.2"},
        {"", -1, nullptr, path},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.want);
        // PartFileName takes suffix and counter from shared state, not from arguments, so each
        // case sets both and inherits nothing from the case before.
        SetStreamingInstanceSuffix(c.suffix);
        StreamingInstanceCounter.store(c.counter);
        char name[k_partNameSize];
        ASSERT_TRUE(PartFileName(name, sizeof name, path.c_str(), c.extension));
        EXPECT_EQ(std::string(name), c.want);
    }
}

TEST_F(PartFile, NameThatDoesNotFitIsRefused)
{
    char name[k_partNameSize];
    // 1018 characters and the 5 of ".part" fill the buffer up to its terminator.
    const std::string fits(k_partNameSize - 1 - 5, 'a'); // + ".part" = 1023 characters
    EXPECT_TRUE(PartFileName(name, sizeof name, fits.c_str(), "part"));
    EXPECT_EQ(std::strlen(name), k_partNameSize - 1);
    const std::string longer = fits + "b";
    // One character more leaves no room for the terminator. The name is then emptied, not cut,
    // since a cut name could point to another file.
    EXPECT_FALSE(PartFileName(name, sizeof name, longer.c_str(), "part"));
    EXPECT_STREQ(name, "");
    // The storage refuses a record it cannot name.
    EXPECT_EQ(GetStorageRecord(nullptr, "/key", longer.c_str(), 10, "v1", 0), nullptr);
    StreamingInstanceCounter.store(0);
}

TEST_F(PartFile, CreatePartFileMakesAnEmptyFile)
{
    const std::string path = InFolder("new.dat");
    // Starts with 100 bytes in place, so the size of 0 below shows that an existing file is
    // emptied.
    WriteBytes(path + ".part", Image(100, 1));
    Varnholt::File::FileStackParams params{};
    params.path = path.c_str();
    EXPECT_TRUE(CreatePartFile(&params, Varnholt::File::GetHead()));
    EXPECT_EQ(FileSize(path + ".part"), 0u);
    // The folder does not exist, so the file cannot be created and the call has to report it.
    params.path = "/no/such/folder/x";
    EXPECT_FALSE(CreatePartFile(&params, Varnholt::File::GetHead()));
}

} // namespace
