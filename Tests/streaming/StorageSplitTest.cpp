// The split of a read range into per-block segments, for each flag mode, and
// the block state changes.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Storage/StorageWriter.h"

using namespace FileStack_Streaming;

namespace
{

// Checks how SplitReadRange cuts a read into per-block segments, and how block states are set,
// restored and refused. A test builds a record with Make, which puts chosen states and a data end
// straight into it, then compares the result with a hand-written list. No download or disk write
// takes part: states, flags and data end alone decide which blocks are read and which are
// requested. The storage map is global, so the fixture resets it before and after each test, and
// records can be made only while the map exists.
constexpr std::uint64_t B = k_blockSize;
// Six blocks, the last one 100 bytes.
constexpr std::uint64_t k_size = 5 * B + 100;

// An expected ReadSegment, written as a brace list. In the rows below the download range covers
// the whole block rather than the bytes read, and is 0, 0 when nothing has to be fetched: one byte
// read at 20000 from missing block 1 gives {20000, 1, B, B, 2}.
struct Segment
{
    std::uint64_t readOffset;
    std::uint32_t readLength;
    std::uint64_t downloadOffset;
    std::uint32_t downloadLength;
    // Follows the state of the block read: 0 for downloaded or present, 1 for downloading, 2 for
    // missing, 3 for queued. 4 goes with a block that is requested without being read, so its read
    // offset and length are 0.
    std::uint32_t kind;
};

bool operator==(const Segment& a, const ReadSegment& b)
{
    return a.readOffset == b.readOffset && a.readLength == b.readLength && a.downloadOffset == b.downloadOffset &&
           a.downloadLength == b.downloadLength && a.kind == b.kind;
}

std::string Describe(const std::vector<ReadSegment>& segments)
{
    std::string text;
    for (const ReadSegment& s : segments)
    {
        // Two 64-bit numbers of up to 20 digits, three 32-bit ones of up to 10 and 7 characters of
        // punctuation make at most 77, so no piece is cut short.
        char piece[128];
        std::snprintf(piece, sizeof piece, "{%llu,%u,%llu,%u,%u} ", static_cast<unsigned long long>(s.readOffset),
                      s.readLength, static_cast<unsigned long long>(s.downloadOffset), s.downloadLength, s.kind);
        text += piece;
    }
    return text;
}

class StorageSplit : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Testing::ResetStreamingGlobals();
        // Must come after the reset. Without a map CreateStorageRecord returns null, and Make uses
        // its result at once.
        CreateStorageMap();
    }
    void TearDown() override { Testing::ResetStreamingGlobals(); }

    // Blocks beyond the end of the states list keep the state they were created with, which is
    // missing. The key is the same on each call, so a test works only with the record it made
    // last.
    StorageRecord* Make(std::uint64_t size, std::uint32_t flags, const std::vector<std::uint32_t>& states,
                        std::uint64_t dataEnd = 0)
    {
        StorageRecord* record = CreateStorageRecord("/key", "/path", size, "v1", flags);
        for (std::size_t i = 0; i < states.size() && i < record->blocks.size(); ++i)
            record->blocks[i].state = states[i];
        record->dataEnd = dataEnd;
        return record;
    }

    static void ExpectSegments(const std::vector<ReadSegment>& got, const std::vector<Segment>& want)
    {
        // A fatal failure leaves this helper at once, so the loop never indexes past the shorter
        // list; the calling test itself carries on.
        ASSERT_EQ(got.size(), want.size()) << Describe(got);
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_TRUE(want[i] == got[i]) << "segment " << i << ": " << Describe(got);
    }
};

TEST_F(StorageSplit, PlainSplitIsTheSameInEveryFlagMode)
{
    // Block 0 present, so a whole-file record splits plainly; the
    // sequential record's data already reaches past every read.
    const std::vector<std::uint32_t> states = {3, 0, 3, 1, 4, 2};
    const struct
    {
        const char* name;
        std::uint64_t position;
        std::uint32_t count;
        std::vector<Segment> want;
    } cases[] = {
        {"empty", 20000, 0, {}},
        {"past the end", k_size, 10, {}},
        {"one byte inside a missing block", 20000, 1, {{20000, 1, B, B, 2}}},
        {"one byte inside a present block", 100, 1, {{100, 1, 0, 0, 0}}},
        {"the last, partial block", 5 * B + 50, 1000, {{5 * B + 50, 50, 0, 0, 0}}},
        {"across into the last block", 5 * B - 20, 1000, {{5 * B - 20, 20, 0, 0, 1}, {5 * B, 100, 0, 0, 0}}},
        {"whole blocks", 2 * B, 3 * B, {{2 * B, B, 0, 0, 0}, {3 * B, B, 3 * B, B, 3}, {4 * B, B, 0, 0, 1}}},
        {"partial, then partial", 10000, 20000, {{10000, 6384, 0, 0, 0}, {B, 13616, B, B, 2}}},
        {"partial, whole, partial",
         B - 1,
         static_cast<std::uint32_t>(B + 2),
         {{B - 1, 1, 0, 0, 0}, {B, B, B, B, 2}, {2 * B, 1, 0, 0, 0}}},
        {"the whole file",
         0,
         static_cast<std::uint32_t>(k_size + 5),
         {{0, B, 0, 0, 0},
          {B, B, B, B, 2},
          {2 * B, B, 0, 0, 0},
          {3 * B, B, 3 * B, B, 3},
          {4 * B, B, 0, 0, 1},
          {5 * B, 100, 0, 0, 0}}},
    };
    for (std::uint32_t flags : {0u, k_flagSequentialPrefix, k_flagWholeFile})
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.name) + ", flags " + std::to_string(flags));
            // A data end beyond the file leaves the sequential record no prefix to fetch, so one
            // table serves all three flag values.
            StorageRecord* record = Make(k_size, flags, states, k_size + 1000);
            ExpectSegments(SplitReadRange(record, c.position, c.count, true), c.want);
        }
}

TEST_F(StorageSplit, EmptyFileHasNoSegments)
{
    for (std::uint32_t flags : {0u, k_flagSequentialPrefix, k_flagWholeFile})
    {
        StorageRecord* record = Make(0, flags, {});
        EXPECT_TRUE(record->blocks.empty());
        EXPECT_TRUE(SplitReadRange(record, 0, 100, true).empty());
        EXPECT_TRUE(AllBlocksPresent(record));
    }
}

// With block 0 missing, a whole-file record asks for the missing and queued blocks on both sides
// of the read, in file order with the read in its place. Blocks downloading, downloaded or present
// are passed over unless they are the one being read.
TEST_F(StorageSplit, WholeFileWithoutBlockZeroRequestsEveryMissingBlock)
{
    // Blocks 0 and 1 missing or queued before the read, block 2 read while
    // downloading, then missing, downloaded and present blocks after it.
    StorageRecord* record = Make(k_size, k_flagWholeFile, {0, 1, 4, 0, 2, 3});
    ExpectSegments(SplitReadRange(record, 2 * B + 5, 10, true),
                   {{0, 0, 0, B, 4}, {0, 0, B, B, 4}, {2 * B + 5, 10, 0, 0, 1}, {0, 0, 3 * B, B, 4}});

    // Nothing before the read is requested for blocks downloading or there.
    record = Make(k_size, k_flagWholeFile, {0, 4, 2, 3, 0, 1});
    ExpectSegments(SplitReadRange(record, 3 * B, 1, true),
                   {{0, 0, 0, B, 4}, {3 * B, 1, 0, 0, 0}, {0, 0, 4 * B, B, 4}, {0, 0, 5 * B, 100, 4}});
}

// The prefix runs from the block holding the data end up to the block being read. Nothing after
// the read is requested, so missing block 5 appears in neither list.
TEST_F(StorageSplit, SequentialFileFetchesThePrefixFirst)
{
    // The data ends at 1 block: blocks 1 and 2 (missing, queued) are
    // requested before the read, block 3 (downloading) is not.
    StorageRecord* record = Make(k_size, k_flagSequentialPrefix, {3, 0, 1, 4, 0, 0}, B);
    ExpectSegments(SplitReadRange(record, 4 * B, 10, true),
                   {{0, 0, B, B, 4}, {0, 0, 2 * B, B, 4}, {4 * B, 10, 4 * B, B, 2}});

    // A read inside the block where the data ends has no prefix.
    record = Make(k_size, k_flagSequentialPrefix, {3, 0, 1, 4, 0, 0}, 4 * B + 10);
    ExpectSegments(SplitReadRange(record, 4 * B + 20, 10, true), {{4 * B + 20, 10, 4 * B, B, 2}});
}

// State 9 is none of the known ones. Its block is skipped without ending the split, so the result
// has a gap from B to 2 * B and the caller gets fewer bytes than it asked for.
TEST_F(StorageSplit, UnknownStatesGiveNoSegment)
{
    StorageRecord* record = Make(k_size, 0, {3, 9, 3});
    ExpectSegments(SplitReadRange(record, 0, 3 * B, true), {{0, B, 0, 0, 0}, {2 * B, B, 0, 0, 0}});
}

// The end of the range is exclusive: B - 1 with length 2 touches blocks 0 and 1, while B with
// length 2 * B stops before block 3.
TEST_F(StorageSplit, BlockStatesChangeOverTheBlocksARangeTouches)
{
    const struct
    {
        std::uint64_t offset;
        std::uint32_t length;
        std::vector<std::uint32_t> want;
    } cases[] = {
        {0, 1, {1, 0, 0, 0, 0, 0}},
        {B - 1, 2, {1, 1, 0, 0, 0, 0}},
        {B, static_cast<std::uint32_t>(2 * B), {0, 1, 1, 0, 0, 0}},
        {0, 0, {1, 0, 0, 0, 0, 0}},   // the empty range at 0 still names block 0
        {B, 0, {0, 0, 0, 0, 0, 0}},   // elsewhere it names none
        {5 * B, 1000000, {0, 0, 0, 0, 0, 1}}, // clamped to the blocks
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        StorageRecord* record = Make(k_size, 0, {});
        EXPECT_TRUE(SetBlockStates(record, c.offset, c.length, BlockQueued));
        for (std::size_t i = 0; i < c.want.size(); ++i)
            EXPECT_EQ(record->blocks[i].state, c.want[i]) << "block " << i;
    }
}

// Restoring ignores the complete mark that makes SetBlockStates refuse. A count of zero or less
// still restores the one block holding the offset: 2 * B + 7 with 0 changes block 2, and 4 * B
// with -5 changes block 4. A count of B + 1 from 0 reaches into block 1.
TEST_F(StorageSplit, CompleteRecordRefusesStateChangesButRestoreWorks)
{
    StorageRecord* record = Make(k_size, k_flagSequentialPrefix, {3, 3, 3, 3, 3, 3});
    record->complete = 1;
    EXPECT_FALSE(SetBlockStates(record, 0, 10, BlockQueued));
    EXPECT_EQ(record->blocks[0].state, BlockPresent);

    RestoreBlockStates(record, 2 * B + 7, 0, BlockMissing);
    RestoreBlockStates(record, 4 * B, -5, BlockQueued);
    RestoreBlockStates(record, 0, static_cast<std::int32_t>(B + 1), BlockDownloading);
    const std::vector<std::uint32_t> want = {4, 4, 0, 3, 1, 3};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(record->blocks[i].state, want[i]) << "block " << i;
    EXPECT_FALSE(AllBlocksPresent(record));
}

TEST_F(StorageSplit, LookupsAndRemoval)
{
    StorageRecord* record = CreateStorageRecord("/k", "/p", 10, "v", 0);
    EXPECT_EQ(GetStorageRecord(nullptr, "/k", nullptr, 0, "", 0), record);
    EXPECT_EQ(GetStorageRecord(nullptr, "/other", nullptr, 0, "", 0), nullptr);
    // A record of this run is reused as it is.
    EXPECT_EQ(GetStorageRecord(nullptr, "/k", "/p", 99, "w", 2), record);
    EXPECT_EQ(record->size, 10u);
    DeleteStorageMap();
    EXPECT_EQ(GetStorageRecord(nullptr, "/k", nullptr, 0, "", 0), nullptr);
    // With the map gone, creating fails with null instead of making a new map.
    EXPECT_EQ(CreateStorageRecord("/k", "/p", 10, "v", 0), nullptr);
}

} // namespace
