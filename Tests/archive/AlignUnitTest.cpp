/*
 * Exercises IOAlignUnit, which turns reads and writes at arbitrary positions into block transfers
 * on a child unit, with a small block cache between. The tests put it over a TestUnit, then
 * compare both the data and the child's call log, where "read 512 512" means operation, position
 * and length. The test keeps its own reference to the child, so log and bytes can still be checked
 * after the align unit is released and has written back its dirty blocks. Fixed scenarios come
 * first, then a random comparison with a plain array, then creation itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/AlignUnit.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"

namespace Varnholt {
namespace {

using Test::Pattern;
using Test::TestUnit;
using Log = std::vector<std::string>;

// The options that vary between tests. bulk joins neighbouring whole blocks into one transfer,
// exact keeps the size to the byte instead of whole blocks, and unordered lets a direct write
// overtake older dirty blocks.
struct Settings {
    uint32_t blockSize;
    uint32_t cacheBlocks;
    bool bulk;
    bool exact;
    bool unordered;
};

// With a single cache block, loading a second block pushes out the first, which keeps the expected
// logs short.
constexpr Settings k_sectoredRead{512, 1, true, true, true};
constexpr Settings k_sectoredWrite{4096, 1, true, true, false};

// Make must run before a test uses unit or child. A test that releases either by hand must set the
// pointer to null, or TearDown would release it again.
class AlignUnitTest : public ::testing::Test {
protected:
    void Make(const std::vector<uint8_t>& bytes, Settings s, uint64_t startOffset = 0)
    {
        child = TestUnit::Create(bytes);
        // The reference from TestUnit::Create goes to the align unit; this second one belongs to
        // the test.
        IOUnit::Acquire(child);  // the test keeps looking at it
        unit = IOAlignUnit::Create(nullptr, startOffset, s.blockSize, s.cacheBlocks, s.bulk, s.exact, 1, s.unordered,
                                   child);
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_NE(unit, nullptr);
        // Creation asks the child for its size; clearing makes the log start with the test's own
        // operations.
        child->ClearCalls();
    }

    // The align unit goes first, since its release may still write to the child. The pointers
    // aren't reset here, so tests that call this themselves set them to null.
    void TearDown() override
    {
        if (unit != nullptr)
            IOUnit::Release(unit);
        if (child != nullptr)
            IOUnit::Release(child);
    }

    // Passes no done pointer, so the read must deliver the full count or fail; a short read can't
    // slip through.
    std::vector<uint8_t> ReadExact(uint64_t position, uint32_t count)
    {
        std::vector<uint8_t> out(count);
        EXPECT_TRUE(unit->Read(out.data(), position, count, nullptr)) << position << " " << count;
        return out;
    }

    TestUnit* child = nullptr;
    IOUnit* unit = nullptr;
};

TEST_F(AlignUnitTest, UnalignedReadLoadsTheBlockOnceAndServesTheNextReadFromTheCache)
{
    const auto bytes = Pattern(4096);
    Make(bytes, k_sectoredRead);

    // Position 1000 lies in the block from 512 to 1023, so the whole block is loaded for 10 bytes.
    auto got = ReadExact(1000, 10);
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + 1000, bytes.begin() + 1010));
    EXPECT_EQ(child->Log(), (Log{"read 512 512"}));

    got = ReadExact(1010, 10);
    EXPECT_EQ(got, std::vector<uint8_t>(bytes.begin() + 1010, bytes.begin() + 1020));
    // The log accumulates, so the same single entry shows that bytes 1010 to 1019 came from the
    // cache.
    EXPECT_EQ(child->Log(), (Log{"read 512 512"}));
}

TEST_F(AlignUnitTest, WholeBlocksGoStraightToTheChild)
{
    struct Case {
        bool bulk;
        uint64_t position;
        uint32_t count;
        Log expected;
    };
    // The third case covers 100 to 1599: 412 bytes from the first block, 1024 in two whole blocks
    // and 64 from the last. The end blocks are still loaded in full.
    const Case cases[] = {
        // One bulk read for the run of whole blocks.
        {true, 0, 1536, {"read 0 1536"}},
        // Block by block without bulk transfers.
        {false, 0, 1536, {"read 0 512", "read 512 512", "read 1024 512"}},
        // Head from the cache, then the run, then the tail from the cache.
        {true, 100, 1500, {"read 0 512", "read 512 1024", "read 1536 512"}},
    };
    const auto bytes = Pattern(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bulk << " " << c.position << " " << c.count);
        Make(bytes, {512, 1, c.bulk, true, true});
        EXPECT_EQ(ReadExact(c.position, c.count),
                  std::vector<uint8_t>(bytes.begin() + c.position, bytes.begin() + c.position + c.count));
        EXPECT_EQ(child->Log(), c.expected);
        // Each round builds new units, so the old ones are released here and the pointers cleared
        // to keep the final TearDown from releasing them twice.
        TearDown();
        unit = nullptr;
        child = nullptr;
    }
}

TEST_F(AlignUnitTest, ReadEndingAtTheSizeGoesStraightToTheChildWithExactSize)
{
    const auto bytes = Pattern(1000);
    Make(bytes, k_sectoredRead);
    // 100 + 900 is exactly the size. The head comes through the cached block 0, and the remaining
    // 488 bytes are read directly although they don't fill a block.
    EXPECT_EQ(ReadExact(100, 900), std::vector<uint8_t>(bytes.begin() + 100, bytes.end()));
    EXPECT_EQ(child->Log(), (Log{"read 0 512", "read 512 488"}));

    // Without exact size the unit's size is whole blocks and the last block
    // comes through the cache, zero beyond the child's data.
    TearDown();
    Make(bytes, {512, 1, true, false, true});
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    // 1000 bytes need two blocks of 512, hence 1024.
    EXPECT_EQ(size, 1024u);
    auto got = ReadExact(512, 512);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 488),
              std::vector<uint8_t>(bytes.begin() + 512, bytes.end()));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 488, got.end()), std::vector<uint8_t>(24, 0));
    // The child was asked only for the 488 bytes it has, so the 24 zeros were supplied by the
    // align unit.
    EXPECT_EQ(child->Log(), (Log{"read 512 488"}));
}

TEST_F(AlignUnitTest, ReadLimitsAndRangeErrors)
{
    // The origin shifts the block grid and is the lowest valid position. Positions still count
    // from the start of the child, so the end stays at 1000.
    Make(Pattern(1000), k_sectoredRead, 100);  // origin 100
    uint8_t buffer[600];
    // A value no read here would deliver, so that a later 0 proves done was really written.
    uint32_t done = 77;

    // The error state outlives single calls; it is cleared so that the checks below see only what
    // this read reports.
    Error::SetErrorChain(nullptr);
    Error::GetErrorState()->lastErrorCode = 0;
    // Position 50 lies below the origin of 100.
    EXPECT_FALSE(unit->Read(buffer, 50, 10, &done));
    EXPECT_EQ(Error::GetLastError(), 10);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_STREQ(Error::GetErrorChain()->message, "IOAlignUnit::Read - Range Error");
    EXPECT_EQ(Error::GetErrorChain()->code, 10);
    EXPECT_EQ(Error::GetErrorChain()->source, 1);

    // Past the size with done: the range error; without done: false.
    Error::SetErrorChain(nullptr);
    EXPECT_FALSE(unit->Read(buffer, 1001, 10, &done));
    EXPECT_NE(Error::GetErrorChain(), nullptr);
    // 990 + 20 passes the end at 1000, and without done there is no way to report a short count,
    // so the read fails instead of being clipped.
    EXPECT_FALSE(unit->Read(buffer, 990, 20, nullptr));

    // At the size, or a count of 0: nothing delivered, success.
    done = 77;
    // The end itself is still a valid position; one byte further, at 1001, was an error above.
    EXPECT_TRUE(unit->Read(buffer, 1000, 10, &done));
    EXPECT_EQ(done, 0u);
    done = 77;
    EXPECT_TRUE(unit->Read(buffer, 200, 0, &done));
    EXPECT_EQ(done, 0u);

    // A read crossing the size is clipped when done is given.
    EXPECT_TRUE(unit->Read(buffer, 700, 600, &done));
    // From 700 only 300 bytes remain before the end at 1000.
    EXPECT_EQ(done, 300u);
    // Leaves no error chain behind for the tests that follow.
    Error::SetErrorChain(nullptr);
}

TEST_F(AlignUnitTest, LeastRecentlyUsedBlockIsEvicted)
{
    // Two cache slots, the fewest in which the order of use can matter.
    Make(Pattern(4096), {512, 2, true, true, true});
    ReadExact(10, 1);    // loads block 0
    ReadExact(600, 1);   // loads block 512
    ReadExact(20, 1);    // block 0 again: cached, now most recent
    ReadExact(1100, 1);  // loads block 1024, evicting block 512
    ReadExact(30, 1);    // still cached
    ReadExact(700, 1);   // loaded again
    // Six reads cause four loads. If the oldest loaded block were evicted instead, block 0 would
    // go at the fourth read and "read 0 512" would appear twice.
    EXPECT_EQ(child->Log(), (Log{"read 0 512", "read 512 512", "read 1024 512", "read 512 512"}));
}

TEST_F(AlignUnitTest, SequentialWritesReachTheChildAsWholeBlocksInOrder)
{
    Make({}, k_sectoredWrite);
    const auto data = Pattern(10000);
    Log expected;
    for (uint32_t i = 0; i < 10; ++i) {
        // Write 4 covers 4000 to 4999 and crosses 4096; write 8 covers 8000 to 8999 and crosses
        // 8192. Only these two push a finished block out of the single cache slot.
        ASSERT_TRUE(unit->Write(data.data() + i * 1000, i * 1000, 1000));
        if (i == 4)
            expected.push_back("write 0 4096");  // the block is complete once the next one starts
        if (i == 8)
            expected.push_back("write 4096 4096");
        EXPECT_EQ(child->Log(), expected) << "after write " << i;
    }
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    // The size already counts the 1808 bytes that are still in the cache; the child has received
    // 8192 so far.
    EXPECT_EQ(size, 10000u);

    // Close writes the last, partial block.
    ASSERT_TRUE(IOUnit::Release(unit));
    unit = nullptr;
    expected.push_back("write 8192 1808");
    EXPECT_EQ(child->Log(), expected);
    EXPECT_EQ(child->Bytes(), data);
}

TEST_F(AlignUnitTest, DirtyBlocksAreWrittenBackBeforeADirectRunUnlessUnordered)
{
    const auto data = Pattern(12288);
    // beforeClose is the child's log while the unit is open, afterClose what its release adds.
    struct Case {
        bool unordered;
        Log beforeClose;
        Log afterClose;
    };
    const Case cases[] = {
        {false, {"write 0 4096", "write 4096 4096", "write 8192 4096"}, {}},
        {true, {"write 0 4096", "write 8192 4096"}, {"write 4096 4096"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unordered);
        Make({}, {4096, 1, true, true, c.unordered});
        // Sends block 0 to the child and leaves bytes 4096 to 4999 dirty in the cache.
        ASSERT_TRUE(unit->Write(data.data(), 0, 5000));
        // Completes the cached block up to 8191, then has one whole block from 8192 to 12287 to
        // write directly. Ordered mode must write the dirty block first; unordered mode leaves it
        // until the release.
        ASSERT_TRUE(unit->Write(data.data() + 5000, 5000, 7288));
        EXPECT_EQ(child->Log(), c.beforeClose);
        ASSERT_TRUE(IOUnit::Release(unit));
        unit = nullptr;
        Log all = c.beforeClose;
        all.insert(all.end(), c.afterClose.begin(), c.afterClose.end());
        EXPECT_EQ(child->Log(), all);
        // The order of the writes differs between the cases, the final contents must not.
        EXPECT_EQ(child->Bytes(), data);
        IOUnit::Release(child);
        child = nullptr;
    }
}

TEST_F(AlignUnitTest, DirectWriteDropsTheCachedCopyOfTheBlocksItCovers)
{
    // Built with a different second argument than fresh below, so that old and new bytes can be
    // told apart.
    const auto old = Pattern(2048, 1);
    Make(old, {512, 1, true, true, true});
    ReadExact(600, 4);  // caches block 512
    const auto fresh = Pattern(1024, 9);
    // Covers 512 to 1535 directly, including the block now in the cache, whose copy is thereby out
    // of date.
    ASSERT_TRUE(unit->Write(fresh.data(), 512, 1024));
    // Position 600 is offset 600 - 512 = 88 in the new data. The second "read 512 512" in the log
    // shows that the block was fetched again.
    EXPECT_EQ(ReadExact(600, 4), std::vector<uint8_t>(fresh.begin() + 88, fresh.begin() + 92));
    EXPECT_EQ(child->Log(), (Log{"read 512 512", "write 512 1024", "read 512 512"}));
}

TEST_F(AlignUnitTest, DirtyBlocksReachTheChildBeforeAnyDirectRead)
{
    const auto bytes = Pattern(2048);
    struct Case {
        uint64_t position;
        uint32_t count;
        Log expected;
    };
    // A run of whole blocks, and a read that ends exactly at the size.
    const Case cases[] = {
        {0, 1536, {"read 512 512", "write 512 512", "read 0 1536"}},
        {512, 1536, {"read 512 512", "write 512 512", "read 512 1536"}},
    };
    for (const Case& c : cases) {
        // unordered is true here, so the cases show that it relaxes only the order of writes: a
        // direct read still has to wait for dirty data.
        Make(bytes, {512, 1, true, true, true});
        const uint8_t marks[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        // Four bytes fill only part of the block from 512, so its other bytes are read from the
        // child first; that is the leading "read 512 512".
        ASSERT_TRUE(unit->Write(marks, 600, 4));  // cached, dirty
        auto got = ReadExact(c.position, c.count);
        // The index is relative to the start of the read: 600 in the first case, 88 in the second.
        EXPECT_EQ(got[600 - c.position], 0xEE);
        EXPECT_EQ(child->Log(), c.expected);
        TearDown();
        unit = nullptr;
        child = nullptr;
    }
}

TEST_F(AlignUnitTest, WithoutExactSizeABlockIsWrittenBackWholeAndZeroPadded)
{
    Make({}, {1000, 1, false, false, false});
    const auto data = Pattern(300);
    ASSERT_TRUE(unit->Write(data.data(), 0, 300));
    ASSERT_TRUE(unit->Flush());
    // 300 bytes in use, yet the whole block of 1000 is written. Nothing is read first, as the
    // child was empty.
    EXPECT_EQ(child->Log(), (Log{"write 0 1000", "flush"}));
    auto expected = data;
    expected.resize(1000, 0);
    EXPECT_EQ(child->Bytes(), expected);
}

TEST_F(AlignUnitTest, FailedWriteBackKeepsTheBlockDirtyForTheNextFlush)
{
    Make({}, k_sectoredWrite);
    const auto data = Pattern(100);
    ASSERT_TRUE(unit->Write(data.data(), 0, 100));
    // Only the next write fails, so the second flush can succeed with the same data.
    child->FailNext(TestUnit::Op::Write);
    EXPECT_FALSE(unit->Flush());
    EXPECT_TRUE(unit->Flush());
    // The "!" marks the failed call. The flush is still passed on to the child after it, and the
    // retry writes the same 100 bytes, so the block had stayed dirty.
    EXPECT_EQ(child->Log(), (Log{"write 0 100 !", "flush", "write 0 100", "flush"}));
    // Nothing is dirty any more: Close writes nothing.
    ASSERT_TRUE(IOUnit::Release(unit));
    unit = nullptr;
    // The count includes the failed attempt; the release added no third write.
    EXPECT_EQ(child->CountOf(TestUnit::Op::Write), 2u);
    EXPECT_EQ(child->Bytes(), data);
}

TEST_F(AlignUnitTest, FailedCloseWriteBackIsReported)
{
    Make({}, k_sectoredWrite);
    const auto data = Pattern(100);
    ASSERT_TRUE(unit->Write(data.data(), 0, 100));
    // The dirty block can be written only during the release, so the release is the last chance to
    // report the loss.
    child->FailAlways(TestUnit::Op::Write);
    EXPECT_FALSE(IOUnit::Release(unit));
    // The reference is gone even though the release returned false, so TearDown must not use it.
    unit = nullptr;
}

TEST_F(AlignUnitTest, ShrinkingZeroesTheTailOfTheCachedBlock)
{
    Make(std::vector<uint8_t>(1000, 0xAA), k_sectoredRead);
    EXPECT_EQ(ReadExact(700, 10), std::vector<uint8_t>(10, 0xAA));  // caches block 512
    // The cached block starts at 512, so cutting at 600 must clear its bytes from offset 88 on.
    // Otherwise growing back to 1000 would bring the old 0xAA bytes into view.
    ASSERT_TRUE(unit->SetSize(600));
    ASSERT_TRUE(unit->SetSize(1000));
    auto got = ReadExact(590, 20);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 10), std::vector<uint8_t>(10, 0xAA));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 10, got.end()), std::vector<uint8_t>(10, 0));
    // No second read appears: both the kept bytes and the zeros came from the cached block.
    EXPECT_EQ(child->Log(), (Log{"read 512 488", "setsize 600", "setsize 1000"}));
}

// The child no longer holds what lay past a smaller size: a block there is
// zero-filled, not read from the child (which would come up short).
TEST_F(AlignUnitTest, WriteAfterShrinkingFillsTheCutBlockWithZeros)
{
    // Runs with and without exact size, because the sizes the child ends up with differ.
    for (const Settings s : {k_sectoredRead, Settings{512, 1, false, false, true}}) {
        SCOPED_TRACE(s.exact);
        const auto before = Pattern(2048);
        Make(before, s);
        ASSERT_TRUE(unit->SetSize(100));
        const auto data = Pattern(10, 9);
        // Bytes 600 to 609 lie in the block from 512, beyond the new size of 100. What the child
        // held there before the cut must not return.
        ASSERT_TRUE(unit->Write(data.data(), 600, 10));
        // Expected are 100 original bytes, 500 zeros for the gap and the 10 new bytes.
        auto got = ReadExact(0, 610);
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100),
                  std::vector<uint8_t>(before.begin(), before.begin() + 100));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 100, got.begin() + 600), std::vector<uint8_t>(500, 0));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 600, got.end()), data);
        ASSERT_TRUE(unit->Flush());
        const auto bytes = child->Bytes();
        // Without exact size the child may hold more than 610 bytes, as whole blocks are written.
        ASSERT_GE(bytes.size(), 610u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 100, bytes.begin() + 600), std::vector<uint8_t>(500, 0));
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 600, bytes.begin() + 610), data);
        IOUnit::Release(unit);
        IOUnit::Release(child);
        unit = nullptr;
        child = nullptr;
    }
}

TEST_F(AlignUnitTest, WriteBelowTheOriginFails)
{
    Make({}, k_sectoredWrite, 4100);  // origin 4
    const uint8_t byte = 1;
    // Position 3 is one below the origin; position 4 is the first that is accepted.
    EXPECT_FALSE(unit->Write(&byte, 3, 1));
    EXPECT_TRUE(unit->Write(&byte, 4, 1));
}

// Random reads, writes and size changes through every combination of
// settings, checked against a plain byte array: whatever the cache does, a
// read returns what was last written there, and after Close the child holds
// all of it.
TEST(AlignUnitModelTest, RandomReadsAndWritesMatchAPlainArray)
{
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t limit) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so the lowest 8 are
        // dropped. limit must not be 0, since it is the divisor.
        return (seed >> 8) % limit;
    };
    // 100 is not a power of two, so block arithmetic that masks bits would fail here. The loops
    // make 32 combinations of 400 operations.
    for (const uint32_t blockSize : {64u, 100u})
        for (const uint32_t cacheBlocks : {1u, 3u})
            for (const bool bulk : {false, true})
                for (const bool exact : {false, true})
                    for (const bool unordered : {false, true}) {
                        SCOPED_TRACE(::testing::Message() << blockSize << " " << cacheBlocks << " " << bulk << " "
                                                          << exact << " " << unordered);
                        // Starts with 300 to 499 bytes, several blocks at either block size and
                        // usually not a whole number of them.
                        std::vector<uint8_t> model = Pattern(300 + next(200), 5);
                        TestUnit* child = TestUnit::Create(model);
                        IOUnit::Acquire(child);
                        IOUnit* unit =
                            IOAlignUnit::Create(nullptr, 0, blockSize, cacheBlocks, bulk, exact, 1, unordered, child);
                        ASSERT_NE(unit, nullptr);
                        for (int op = 0; op < 400; ++op) {
                            // Positions may lie up to 49 past the end, so some writes leave a gap.
                            // The added 50 also keeps the limit above 0 when the model has shrunk
                            // to nothing.
                            const uint32_t position = next(uint32_t(model.size()) + 50);
                            // Every fifth count may reach 400 and span several whole blocks, which
                            // brings in direct transfers; the others stay at 60 or below and fit
                            // within one or two blocks.
                            const uint32_t count = 1 + next(op % 5 == 0 ? 400 : 60);
                            // True ten times in 400 operations, first at 36 and last at 369.
                            if (op % 37 == 36) {
                                // A new size, smaller or larger: what lies past the old
                                // end reads as zeros.
                                const uint32_t size = next(uint32_t(model.size()) + 100);
                                ASSERT_TRUE(unit->SetSize(size)) << op;
                                model.resize(size, 0);
                            } else if (next(2) == 0) {
                                std::vector<uint8_t> data(count);
                                for (uint8_t& byte : data)
                                    byte = uint8_t(next(256));
                                ASSERT_TRUE(unit->Write(data.data(), position, count)) << op;
                                // Growing with zeros before the copy makes a gap between the old
                                // end and position read as zeros, which the unit has to match.
                                if (model.size() < position + count)
                                    model.resize(position + count, 0);
                                std::copy(data.begin(), data.end(), model.begin() + position);
                            } else if (position < model.size()) {
                                // Clipped to the model's end because a read without done fails
                                // when it crosses the size. Positions at or past the end are
                                // skipped altogether.
                                const uint32_t n = std::min<uint32_t>(count, uint32_t(model.size()) - position);
                                std::vector<uint8_t> got(n);
                                ASSERT_TRUE(unit->Read(got.data(), position, n, nullptr)) << op;
                                ASSERT_EQ(got,
                                          std::vector<uint8_t>(model.begin() + position, model.begin() + position + n))
                                    << "op " << op << " read " << position << " " << n;
                            }
                        }
                        ASSERT_TRUE(IOUnit::Release(unit));
                        const auto bytes = child->Bytes();
                        // Without exact size the child may end with a padded last block, so it can
                        // be longer than the model; the surplus must be zeros.
                        ASSERT_GE(bytes.size(), model.size());
                        EXPECT_TRUE(std::equal(model.begin(), model.end(), bytes.begin()));
                        EXPECT_TRUE(std::all_of(bytes.begin() + model.size(), bytes.end(),
                                                [](uint8_t byte) { return byte == 0; }));
                        if (exact) {
                            // With exact size no padding may remain.
                            EXPECT_EQ(bytes.size(), model.size());
                        }
                        IOUnit::Release(child);
                    }
}

TEST(AlignUnitFactoryTest, NullChildAndFailingGetSize)
{
    EXPECT_EQ(IOAlignUnit::Create(0, 512, 1, true, true, 1, nullptr), nullptr);

    std::vector<std::string> journal;
    TestUnit* child = TestUnit::Create();
    child->SetJournal(&journal, "child");
    // Creation needs the child's size, so this one failure is enough to make it return null.
    child->FailNext(TestUnit::Op::GetSize);
    EXPECT_EQ(IOAlignUnit::Create(0, 512, 1, true, true, 1, child), nullptr);
    // Creation takes over the child's reference even when it fails: the child is closed and
    // destroyed, so the test must not release it.
    EXPECT_EQ(journal, (std::vector<std::string>{"close child", "destroy child"}));
}

TEST(AlignUnitFactoryTest, BlockSizeZeroCountsAsOne)
{
    const auto bytes = Pattern(10);
    TestUnit* child = TestUnit::Create(bytes);
    IOUnit::Acquire(child);
    // The second argument is the block size. At 0 the unit must still work, here byte by byte.
    IOUnit* unit = IOAlignUnit::Create(0, 0, 1, true, true, 1, child);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), k_ioUnitAlign);
    uint8_t buffer[10];
    // Reads bytes 3 to 6; with blocks of one byte no position is unaligned.
    ASSERT_TRUE(unit->Read(buffer, 3, 4, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(bytes.begin() + 3, bytes.begin() + 7));
    IOUnit::Release(unit);
    IOUnit::Release(child);
}

}  // namespace
}  // namespace Varnholt
