// The sector write unit on an in-memory child: the stored layout (offset
// table, method bytes, checksum block), the order rules, requests spread over
// workers, failures of the child and completion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/SectorWriteUnit.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t k_sector = 512;
const QCompMethod k_zlib[] = {{kCompMethodZlib, 0}};

struct Completion {
    int calls = 0;
    uint32_t storedSize = 0;
    int closes = 0;
    bool closedComplete = false;
};
Completion* g_completion = nullptr;

bool OnComplete(IOUnit*, uint32_t storedSize)
{
    ++g_completion->calls;
    g_completion->storedSize = storedSize;
    return true;
}

bool OnClose(IOUnit*, bool complete)
{
    ++g_completion->closes;
    g_completion->closedComplete = complete;
    return complete;
}

class WriteSectorUnit : public ::testing::Test {
protected:
    void SetUp() override { g_completion = &completion; }
    void TearDown() override { g_completion = nullptr; }

    // A sectored unit over a fresh in-memory child (the test keeps a
    // reference on the child).
    IOUnit* Make(uint32_t size, const QCompMethod* methods, uint32_t count)
    {
        child = TestUnit::Create();
        IOUnit::Acquire(child);
        IOUnit* unit =
            IOKarvoSectorWriteUnit::Create(nullptr, methods, count, size, k_sector, OnComplete, &writer, child);
        if (writer)
            writer->SetCloseCallback(OnClose);
        return unit;
    }
    void Finish(IOUnit* unit)
    {
        IOUnit::Release(unit);
        IOUnit::Release(child);
    }

    std::vector<uint32_t> Table(uint32_t sectors) const
    {
        Bytes bytes = child->Bytes();
        std::vector<uint32_t> table(sectors + 2);
        for (uint32_t i = 0; i < sectors + 2; ++i)
            table[i] = LoadU32LE(bytes.data() + 4 * i);
        return table;
    }

    Completion completion;
    TestUnit* child = nullptr;
    IOKarvoSectorWriteUnit* writer = nullptr;
};

}  // namespace

// Text sectors all shrink with zlib: no checksum, t[S+1] = t[S], each sector
// a method-byte block that decodes to its expected length.
TEST_F(WriteSectorUnit, CompressedSectorsGetNoChecksumBlock)
{
    const uint32_t size = 3 * k_sector + 100;
    Bytes data = TextBytes(size);
    IOUnit* unit = Make(size, k_zlib, 1);
    ASSERT_TRUE(unit->Write(data.data(), 0, size));
    EXPECT_EQ(completion.calls, 1);
    std::vector<uint32_t> t = Table(4);
    EXPECT_EQ(t[0], 4u * (4 + 2));
    EXPECT_EQ(t[5], t[4]);
    EXPECT_EQ(completion.storedSize, t[5]);
    Bytes bytes = child->Bytes();
    EXPECT_EQ(bytes.size(), t[5]);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_LT(t[i], t[i + 1]);
        const uint32_t expected = GetExpectedSectorLength(i, size, k_sector);
        ASSERT_LT(t[i + 1] - t[i], expected);
        EXPECT_EQ(bytes[t[i]], kCompMethodZlib);
        Bytes plain(expected);
        uint32_t length = expected;
        ASSERT_TRUE(System_QComp::Decompress(plain.data(), &length, bytes.data() + t[i], t[i + 1] - t[i]));
        EXPECT_EQ(0, std::memcmp(plain.data(), data.data() + i * k_sector, expected));
    }
    Finish(unit);
    EXPECT_EQ(completion.closes, 1);
    EXPECT_TRUE(completion.closedComplete);
}

// A raw sector (one that zlib cannot shrink) gets its adler32 from 0 in the
// checksum block; the compressed ones get 0 there.
TEST_F(WriteSectorUnit, RawSectorGetsChecksum)
{
    const uint32_t size = 3 * k_sector;
    Bytes data = TextBytes(size);
    Bytes noise = RandomBytes(k_sector, 7);
    std::memcpy(data.data() + k_sector, noise.data(), k_sector);
    IOUnit* unit = Make(size, k_zlib, 1);
    ASSERT_TRUE(unit->Write(data.data(), 0, size));
    std::vector<uint32_t> t = Table(3);
    ASSERT_EQ(t[2] - t[1], k_sector);  // raw
    ASSERT_GT(t[4], t[3]);
    Bytes bytes = child->Bytes();
    Bytes sums(12);
    uint32_t length = 12;
    ASSERT_TRUE(System_QComp::Decompress(sums.data(), &length, bytes.data() + t[3], t[4] - t[3]));
    EXPECT_EQ(LoadU32LE(sums.data()), 0u);
    EXPECT_EQ(LoadU32LE(sums.data() + 4), ComputeSectorChecksum(noise.data(), k_sector));
    EXPECT_EQ(LoadU32LE(sums.data() + 8), 0u);
    EXPECT_EQ(completion.storedSize, t[4]);
    Finish(unit);
}

// Without a compression list every sector is raw and checked.
TEST_F(WriteSectorUnit, EmptyListStoresRawSectorsWithChecksums)
{
    const uint32_t size = 2 * k_sector + 1;
    Bytes data = TextBytes(size);
    IOUnit* unit = Make(size, nullptr, 0);
    ASSERT_TRUE(unit->Write(data.data(), 0, size));
    std::vector<uint32_t> t = Table(3);
    EXPECT_EQ(t[1] - t[0], k_sector);
    EXPECT_EQ(t[3] - t[2], 1u);
    Bytes bytes = child->Bytes();
    Bytes sums(12);
    uint32_t length = 12;
    ASSERT_TRUE(System_QComp::Decompress(sums.data(), &length, bytes.data() + t[3], t[4] - t[3]));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(LoadU32LE(sums.data() + 4 * i),
                  ComputeSectorChecksum(data.data() + i * k_sector, GetExpectedSectorLength(i, size, k_sector)));
    Finish(unit);
}

// Sectors come in order, whole except the last; a refused write changes
// nothing, so the caller can go on at the right place.
TEST_F(WriteSectorUnit, OutOfOrderAndPartialWritesAreRefused)
{
    const uint32_t size = 4 * k_sector;
    Bytes data = TextBytes(size);
    IOUnit* unit = Make(size, k_zlib, 1);
    EXPECT_FALSE(unit->Write(data.data() + k_sector, k_sector, k_sector));  // skips sector 0
    EXPECT_FALSE(unit->Write(data.data(), 0, 100));                         // part of a sector
    EXPECT_FALSE(unit->Write(data.data(), 0, size + 1));                    // past the end
    EXPECT_EQ(child->CountOf(TestUnit::Op::Write), 0u);
    ASSERT_TRUE(unit->Write(data.data(), 0, k_sector));
    EXPECT_FALSE(unit->Write(data.data(), 0, k_sector));  // sector 0 again
    uint64_t accepted = 0;
    ASSERT_TRUE(unit->GetSize(&accepted));
    EXPECT_EQ(accepted, k_sector);
    ASSERT_TRUE(unit->Write(data.data() + k_sector, k_sector, 3 * k_sector));
    EXPECT_EQ(completion.calls, 1);
    EXPECT_FALSE(unit->Write(data.data(), 0, k_sector));  // complete
    Finish(unit);
}

// The same member written in one request (cut into parts for the workers)
// and sector by sector is stored byte for byte the same.
TEST_F(WriteSectorUnit, ParallelRequestStoresTheSameBytes)
{
    for (uint32_t sectors : {7u, 8u, 32u, 33u, 70u}) {
        const uint32_t size = sectors * k_sector - 17;
        Bytes data = TextBytes(size, sectors);
        Bytes noise = RandomBytes(k_sector, sectors);
        std::memcpy(data.data() + 5 * k_sector, noise.data(), k_sector);  // one raw sector

        IOUnit* whole = Make(size, k_zlib, 1);
        ASSERT_TRUE(whole->Write(data.data(), 0, size));
        Bytes once = child->Bytes();
        Finish(whole);

        IOUnit* pieces = Make(size, k_zlib, 1);
        for (uint32_t at = 0; at < size; at += k_sector)
            ASSERT_TRUE(pieces->Write(data.data() + at, at, std::min(k_sector, size - at)));
        EXPECT_EQ(child->Bytes(), once) << sectors << " sectors";
        Finish(pieces);
    }
    EXPECT_EQ(completion.calls, 10);
}

// A child that fails makes the request fail without counting its sectors.
TEST_F(WriteSectorUnit, FailedChildWriteCountsNothing)
{
    const uint32_t size = 20 * k_sector;
    Bytes data = RandomBytes(size);
    IOUnit* unit = Make(size, k_zlib, 1);
    child->FailWritesAfter(3 * k_sector);
    EXPECT_FALSE(unit->Write(data.data(), 0, 10 * k_sector));
    uint64_t accepted = 1;
    ASSERT_TRUE(unit->GetSize(&accepted));
    EXPECT_EQ(accepted, 0u);
    child->FailWritesAfter(UINT64_MAX);
    ASSERT_TRUE(unit->Write(data.data(), 0, size));
    EXPECT_EQ(completion.calls, 1);
    Finish(unit);
}

// A retry after a failed request with other data: nothing of the failed
// attempt stays, so sectors that now shrink get no checksum block.
TEST_F(WriteSectorUnit, RetryKeepsNoChecksumOfTheFailedAttempt)
{
    const uint32_t size = 2 * k_sector;
    Bytes noise = RandomBytes(size, 3);
    Bytes text = TextBytes(size);
    IOUnit* unit = Make(size, k_zlib, 1);
    child->FailNext(TestUnit::Op::Write);
    EXPECT_FALSE(unit->Write(noise.data(), 0, size));
    ASSERT_TRUE(unit->Write(text.data(), 0, size));
    std::vector<uint32_t> t = Table(2);
    EXPECT_EQ(t[3], t[2]);
    EXPECT_EQ(completion.storedSize, t[2]);
    Finish(unit);
}

TEST_F(WriteSectorUnit, CloseOfIncompleteMemberFails)
{
    IOUnit* unit = Make(3 * k_sector, k_zlib, 1);
    Bytes data = TextBytes(k_sector);
    ASSERT_TRUE(unit->Write(data.data(), 0, k_sector));
    EXPECT_FALSE(IOUnit::Release(unit));
    EXPECT_EQ(completion.closes, 1);
    EXPECT_FALSE(completion.closedComplete);
    EXPECT_EQ(completion.calls, 0);
    IOUnit::Release(child);
}

TEST_F(WriteSectorUnit, SingleUnitIsOneBlock)
{
    const uint32_t size = 5000;
    Bytes data = TextBytes(size);
    child = TestUnit::Create();
    IOUnit::Acquire(child);
    IOUnit* unit = IOKarvoSectorWriteUnit::CreateSingleUnit(nullptr, k_zlib, 1, size, OnComplete, &writer, child);
    ASSERT_NE(unit, child);
    ASSERT_TRUE(unit->Write(data.data(), 0, size));
    Bytes bytes = child->Bytes();
    EXPECT_EQ(completion.storedSize, bytes.size());
    ASSERT_LT(bytes.size(), size);
    Bytes plain(size);
    uint32_t length = size;
    ASSERT_TRUE(System_QComp::Decompress(plain.data(), &length, bytes.data(), uint32_t(bytes.size())));
    EXPECT_EQ(plain, data);
    Finish(unit);
}

// No unit is made for an empty member, and a single unit without a list is
// left to the plain chain.
TEST_F(WriteSectorUnit, FactoriesReturnTheChildWhenNothingIsToBeDone)
{
    TestUnit* base = TestUnit::Create();
    IOKarvoSectorWriteUnit* made = reinterpret_cast<IOKarvoSectorWriteUnit*>(1);
    EXPECT_EQ(IOKarvoSectorWriteUnit::Create(nullptr, k_zlib, 1, 0, k_sector, OnComplete, &made, base), base);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(IOKarvoSectorWriteUnit::CreateSingleUnit(nullptr, nullptr, 0, 100, OnComplete, &made, base), base);
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(IOKarvoSectorWriteUnit::Create(nullptr, k_zlib, 1, 10, k_sector, OnComplete, &made, nullptr), nullptr);
    IOUnit::Release(base);
}
