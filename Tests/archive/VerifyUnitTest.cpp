#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/VerifyUnit.h"
#include "Support/TestSupport.h"
#include "Support/TestUnit.h"
#include "System/File/FileStack.h"

namespace Varnholt {
namespace {

using Test::Pattern;
using Test::TestUnit;
using Log = std::vector<std::string>;

class VerifyUnitTest : public ::testing::Test {
protected:
    void Make(const std::vector<uint8_t>& bytes, uint32_t blockSize, uint64_t origin = 0)
    {
        child = TestUnit::Create(bytes);
        IOUnit::Acquire(child);
        unit = IOVerifyUnit::Create(origin, blockSize, child);
        ASSERT_NE(unit, nullptr);
        child->ClearCalls();
    }

    void TearDown() override
    {
        IOUnit::Release(unit);
        IOUnit::Release(child);
    }

    // Flips one byte in the child's storage, as damage on the disk would.
    void Damage(size_t position)
    {
        auto bytes = child->Bytes();
        bytes[position] ^= 0x5A;
        child->SetBytes(bytes);
    }

    TestUnit* child = nullptr;
    IOUnit* unit = nullptr;
};

TEST_F(VerifyUnitTest, WriteOfOneAndAHalfBlocksAtTheEndIsReadBackOnFlush)
{
    Make({}, 512);
    const auto data = Pattern(768);
    ASSERT_TRUE(unit->Write(data.data(), 0, 768));
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 768u);
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(child->Log(), (Log{"write 0 768", "flush", "read 0 512", "read 512 256"}));

    // Everything matched, so nothing is recorded any more.
    child->ClearCalls();
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(child->Log(), (Log{"flush"}));
}

// A half block at the end, then the next block: the half block is read back
// as it was written, not with the gap up to the next block that the later
// write made part of the file. Damage in the written half is still found.
TEST_F(VerifyUnitTest, PartialBlockFollowedByTheNextOneIsReadBackAsWritten)
{
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged half block" : "sound");
        Make({}, 512);
        const auto data = Pattern(512);
        ASSERT_TRUE(unit->Write(data.data(), 0, 256));
        ASSERT_TRUE(unit->Write(data.data(), 512, 512));
        uint64_t size = 0;
        EXPECT_TRUE(unit->GetSize(&size));
        EXPECT_EQ(size, 1024u);
        if (damaged)
            Damage(100);
        EXPECT_EQ(unit->Flush(), !damaged);
        Log expected{"write 0 256", "write 512 512", "flush", "read 0 256", "read 512 512"};
        if (damaged)
            expected.pop_back();  // the flush stops at the damaged block
        EXPECT_EQ(child->Log(), expected);
        IOUnit::Release(unit);
        IOUnit::Release(child);
        unit = nullptr;
        child = nullptr;
    }
}

TEST_F(VerifyUnitTest, WritesMustStartOnABlockAndCoverWholeBlocksBelowTheSize)
{
    Make(Pattern(4096), 512, 100);
    const auto data = Pattern(768);
    struct Case {
        uint64_t position;
        uint32_t count;
        bool ok;
    };
    const Case cases[] = {
        {100, 768, false},  // 1.5 blocks ending below the size
        {356, 512, false},  // origin + B/2
        {50, 512, false},   // below the origin
        {612, 512, true},   // whole block inside
        {3684, 512, true},  // ends exactly at the size
        {3684, 768, true},  // reaches past the size: any length
    };
    for (const Case& c : cases)
        EXPECT_EQ(unit->Write(data.data(), c.position, c.count), c.ok) << c.position << " " << c.count;
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 3684u + 768u);
}

TEST_F(VerifyUnitTest, DamageFoundOnFlushKeepsThatBlockAndTheLaterOnesRecorded)
{
    Make({}, 512);
    const auto data = Pattern(1536);
    ASSERT_TRUE(unit->Write(data.data(), 0, 1536));
    Damage(700);  // block 1
    EXPECT_FALSE(unit->Flush());
    EXPECT_EQ(child->Log(), (Log{"write 0 1536", "flush", "read 0 512", "read 512 512"}));

    // Repaired (rewritten by hand): block 0 matched before and is not read
    // again; blocks 1 and 2 still are.
    Damage(700);
    child->ClearCalls();
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(child->Log(), (Log{"flush", "read 512 512", "read 1024 512"}));
}

TEST_F(VerifyUnitTest, FailedFlushOrReadBackIsAFailure)
{
    Make({}, 512);
    const auto data = Pattern(512);
    ASSERT_TRUE(unit->Write(data.data(), 0, 512));
    child->FailNext(TestUnit::Op::Flush);
    EXPECT_FALSE(unit->Flush());
    child->FailNext(TestUnit::Op::Read);
    EXPECT_FALSE(unit->Flush());
    EXPECT_TRUE(unit->Flush());

    child->FailNext(TestUnit::Op::Write);
    EXPECT_FALSE(unit->Write(data.data(), 512, 512));
}

TEST_F(VerifyUnitTest, SetSizeForgetsTheCutBlockAndAllLaterOnes)
{
    const uint32_t b = 16;
    Make({}, b, 0);
    const auto data = Pattern(40 * b);  // 40 blocks: the records grow past one group
    ASSERT_TRUE(unit->Write(data.data(), 0, 40 * b));
    ASSERT_TRUE(unit->SetSize(33 * b + b / 2));
    EXPECT_TRUE(unit->SetSize(33 * b + b / 2));  // the same size: nothing to do
    child->ClearCalls();
    EXPECT_TRUE(unit->Flush());
    const auto log = child->Log();
    ASSERT_EQ(log.size(), 1u + 33u);
    EXPECT_EQ(log[1], "read 0 16");
    EXPECT_EQ(log.back(), "read 512 16");  // block 32, whole; block 33 is forgotten
}

TEST_F(VerifyUnitTest, ForwardsReadsAndTheFileHandle)
{
    const auto bytes = Pattern(100);
    Make(bytes, 512);
    uint8_t buffer[10];
    ASSERT_TRUE(unit->Read(buffer, 90, 10, nullptr));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), std::vector<uint8_t>(bytes.begin() + 90, bytes.end()));
    EXPECT_EQ(unit->GetFileHandle(), nullptr);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitIdentifier("veri"));
}

TEST(VerifyUnitFactoryTest, NullChildAndFailingGetSize)
{
    EXPECT_EQ(IOVerifyUnit::Create(0, 512, nullptr), nullptr);
    std::vector<std::string> journal;
    TestUnit* child = TestUnit::Create();
    child->SetJournal(&journal, "child");
    child->FailNext(TestUnit::Op::GetSize);
    EXPECT_EQ(IOVerifyUnit::Create(0, 512, child), nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"close child", "destroy child"}));
}

// Over a real file: the read-back goes to the file after its cached pages
// are dropped, and a byte changed on the file between write and flush is
// found.
TEST(VerifyUnitFileTest, FileDamagedBetweenWriteAndFlushFailsTheFlush)
{
    Varnholt::Test::TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    const std::string path = folder.File("rebuilt.bin");

    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage);
        IOUnit* file = IOFileUnit::Create(path.c_str(), File::OpenRead | File::OpenWrite | File::OpenCreateOrTruncate);
        ASSERT_NE(file, nullptr);
        IOUnit* unit = IOVerifyUnit::Create(0, 4096, file);
        ASSERT_NE(unit, nullptr);
        const auto data = Pattern(3 * 4096 + 100);
        ASSERT_TRUE(unit->Write(data.data(), 0, uint32_t(data.size())));

        if (damage) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const uint8_t bad = uint8_t(data[5000] ^ 0xFF);
            ASSERT_EQ(::pwrite(fd, &bad, 1, 5000), 1);
            ::close(fd);
        }
        EXPECT_EQ(unit->Flush(), !damage);
        EXPECT_TRUE(IOUnit::Release(unit));
    }
}

}  // namespace
}  // namespace Varnholt
