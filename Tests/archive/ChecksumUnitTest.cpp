#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/ChecksumUnit.h"
#include "Support/TestSupport.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"

namespace Varnholt {
namespace {

using Test::TestUnit;

const uint8_t k_digits[] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
constexpr uint32_t k_digitsCRC = 0xA684C7C6u;
const char* const k_digitsMD5 = "781e5e245d69b566979b86e28d23f2c7";

// What the callbacks saw.
struct Seen {
    int calls = 0;
    IOUnit* userData = nullptr;
    std::string value;
    bool answer = true;
};
Seen g_seen;

bool OnCRC(IOUnit* userData, uint32_t crc)
{
    ++g_seen.calls;
    g_seen.userData = userData;
    char text[16];
    snprintf(text, sizeof text, "%08x", crc);
    g_seen.value = text;
    return g_seen.answer;
}

bool OnMD5(IOUnit* userData, const uint8_t digest[16])
{
    ++g_seen.calls;
    g_seen.userData = userData;
    g_seen.value.clear();
    for (int i = 0; i < 16; ++i) {
        char text[3];
        snprintf(text, sizeof text, "%02x", digest[i]);
        g_seen.value += text;
    }
    return g_seen.answer;
}

enum class Kind { CRC, MD5 };

std::string Expected(Kind kind)
{
    if (kind == Kind::MD5)
        return k_digitsMD5;
    char text[16];
    snprintf(text, sizeof text, "%08x", k_digitsCRC);
    return text;
}

class ChecksumUnitTest : public ::testing::TestWithParam<Kind> {
protected:
    void Make(const std::vector<uint8_t>& childBytes, uint64_t window = 10, bool completeOnClose = false)
    {
        g_seen = Seen{};
        child = TestUnit::Create(childBytes);
        IOUnit::Acquire(child);
        IOChecksumUnit* created = nullptr;
        unit = GetParam() == Kind::CRC
                   ? IOChecksumUnit::CreateCRC(nullptr, window, &OnCRC, completeOnClose, &created, child)
                   : IOChecksumUnit::CreateMD5(nullptr, window, &OnMD5, completeOnClose, &created, child);
        ASSERT_NE(created, nullptr);
        ASSERT_EQ(unit, created);
        created->SetUserData(child);  // stands in for the member unit
    }

    void TearDown() override
    {
        if (unit != nullptr)
            IOUnit::Release(unit);
        if (child != nullptr)
            IOUnit::Release(child);
        Error::SetErrorChain(nullptr);
    }

    TestUnit* child = nullptr;
    IOUnit* unit = nullptr;
};

TEST_P(ChecksumUnitTest, TwoWritesOfAMemberCallTheCallbackOnceAfterTheLast)
{
    Make({});
    ASSERT_TRUE(unit->Write(k_digits, 0, 5));
    EXPECT_EQ(g_seen.calls, 0);
    ASSERT_TRUE(unit->Write(k_digits + 5, 5, 5));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.value, Expected(GetParam()));
    EXPECT_EQ(g_seen.userData, child);
    EXPECT_EQ(child->Bytes(), std::vector<uint8_t>(k_digits, k_digits + 10));

    // Rewriting bytes already hashed adds nothing and finishes nothing.
    ASSERT_TRUE(unit->Write(k_digits, 0, 10));
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_P(ChecksumUnitTest, OverlappingAndOutOfOrderWritesHashEachByteOnceInOrder)
{
    Make({});
    ASSERT_TRUE(unit->Write(k_digits + 6, 6, 4));  // leaves a gap: not hashed
    ASSERT_TRUE(unit->Write(k_digits, 0, 4));
    ASSERT_TRUE(unit->Write(k_digits + 2, 2, 6));  // overlaps the hashed prefix
    EXPECT_EQ(g_seen.calls, 0);
    ASSERT_TRUE(unit->Write(k_digits + 7, 7, 3));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.value, Expected(GetParam()));
}

TEST_P(ChecksumUnitTest, ReadingFrontToBackEndsWithTheCallback)
{
    Make(std::vector<uint8_t>(k_digits, k_digits + 10));
    uint8_t buffer[10];
    ASSERT_TRUE(unit->Read(buffer, 6, 4, nullptr));  // after the hashed prefix: adds nothing
    ASSERT_TRUE(unit->Read(buffer, 0, 3, nullptr));
    uint32_t done = 0;
    child->SetMaxRead(2);  // a short read feeds what came
    ASSERT_TRUE(unit->Read(buffer, 3, 7, &done));
    EXPECT_EQ(done, 2u);
    child->SetMaxRead(0);
    EXPECT_EQ(g_seen.calls, 0);
    ASSERT_TRUE(unit->Read(buffer, 5, 5, nullptr));
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.value, Expected(GetParam()));
}

TEST_P(ChecksumUnitTest, TheCallbacksAnswerIsTheAnswerOfTheCompletingCall)
{
    Make(std::vector<uint8_t>(k_digits, k_digits + 10));
    g_seen.answer = false;
    uint8_t buffer[10];
    EXPECT_FALSE(unit->Read(buffer, 0, 10, nullptr));
    EXPECT_EQ(g_seen.calls, 1);

    TearDown();
    Make({});
    g_seen.answer = false;
    EXPECT_FALSE(unit->Write(k_digits, 0, 10));
    EXPECT_EQ(g_seen.calls, 1);
}

TEST_P(ChecksumUnitTest, RequestsAtOrPastTheWindowEndAreRangeErrors)
{
    Make(std::vector<uint8_t>(20, 1));
    uint8_t buffer[20];
    uint32_t done = 0;

    Error::SetErrorChain(nullptr);
    Error::GetErrorState()->lastErrorCode = 0;
    EXPECT_FALSE(unit->Read(buffer, 10, 1, &done));
    EXPECT_EQ(Error::GetLastError(), 10);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_STREQ(Error::GetErrorChain()->message, "IOChecksumUnit::Clamp - Range Error");
    EXPECT_EQ(Error::GetErrorChain()->source, 1);

    Error::SetErrorChain(nullptr);
    EXPECT_FALSE(unit->Write(buffer, 12, 1));
    EXPECT_NE(Error::GetErrorChain(), nullptr);

    // Crossing the end: cut with done, refused without, and no record.
    Error::SetErrorChain(nullptr);
    EXPECT_TRUE(unit->Read(buffer, 8, 5, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_FALSE(unit->Read(buffer, 8, 5, nullptr));
    EXPECT_FALSE(unit->Write(buffer, 8, 5));
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
    EXPECT_EQ(child->Log(), (std::vector<std::string>{"read+ 8 2"}));
}

TEST_P(ChecksumUnitTest, CompleteOnCloseReadsTheRestAndCallsTheCallback)
{
    Make(std::vector<uint8_t>(k_digits, k_digits + 10), 10, true);
    uint8_t buffer[5];
    ASSERT_TRUE(unit->Read(buffer, 0, 5, nullptr));
    child->ClearCalls();
    EXPECT_TRUE(IOUnit::Release(unit));
    unit = nullptr;
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.value, Expected(GetParam()));
    EXPECT_EQ(child->Log(), (std::vector<std::string>{"read 5 5"}));
}

TEST_P(ChecksumUnitTest, CloseWithoutCompletionLeavesAHalfReadMemberUnchecked)
{
    Make(std::vector<uint8_t>(k_digits, k_digits + 10), 10, false);
    uint8_t buffer[5];
    ASSERT_TRUE(unit->Read(buffer, 0, 5, nullptr));
    EXPECT_TRUE(IOUnit::Release(unit));
    unit = nullptr;
    EXPECT_EQ(g_seen.calls, 0);
}

TEST_P(ChecksumUnitTest, FailedChildCallsAreFailures)
{
    Make(std::vector<uint8_t>(k_digits, k_digits + 10), 10, true);
    child->FailNext(TestUnit::Op::Write);
    EXPECT_FALSE(unit->Write(k_digits, 0, 4));
    // A failed read at Close is Close's answer.
    child->FailAlways(TestUnit::Op::Read);
    EXPECT_FALSE(IOUnit::Release(unit));
    unit = nullptr;
}

TEST_P(ChecksumUnitTest, SetSizeStaysInsideTheWindow)
{
    Make(std::vector<uint8_t>(10, 1));
    EXPECT_FALSE(unit->SetSize(11));
    EXPECT_TRUE(unit->SetSize(10));
    EXPECT_TRUE(unit->SetSize(4));
    EXPECT_EQ(child->Log(), (std::vector<std::string>{"setsize 10", "setsize 4"}));
    EXPECT_EQ(unit->GetIdentifier(), IOUnitIdentifier("crc "));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChecksumUnitTest, ::testing::Values(Kind::CRC, Kind::MD5),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                             return info.param == Kind::CRC ? "CRC" : "MD5";
                         });

// Bytes without a period (for these lengths), so that chunks of a split
// checksum hashed or joined out of place change the result.
std::vector<uint8_t> NoiseBytes(size_t length, uint64_t seed)
{
    return Varnholt::Test::RandomBytes(static_cast<uint32_t>(length), static_cast<uint32_t>(seed));
}

// Long members read or written in pieces of odd sizes around the length at
// which a CRC-32 is split over workers, with overlaps and short reads: the
// callback comes once, after the last byte, with zlib's crc32 of the whole.
struct LargeCase {
    const char* name;
    uint32_t size;
    std::vector<uint32_t> pieces;  // request lengths, repeated in turn
    uint32_t overlap;              // each request starts this far inside the hashed prefix
    uint32_t maxRead;              // reads deliver at most this much (0: all)
};

void PrintTo(const LargeCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChecksumUnitLargeTest : public ::testing::TestWithParam<LargeCase> {};

TEST_P(ChecksumUnitLargeTest, ReadsAndWritesGiveTheCRCOfTheWhole)
{
    const LargeCase& c = GetParam();
    const std::vector<uint8_t> data = NoiseBytes(c.size, c.size);
    const uint32_t expected = uint32_t(crc32(0, data.data(), uInt(data.size())));
    std::vector<uint8_t> buffer(*std::max_element(c.pieces.begin(), c.pieces.end()));

    for (const bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "read" : "write");
        g_seen = Seen{};
        TestUnit* child = reading ? TestUnit::Create(data) : TestUnit::Create();
        IOUnit::Acquire(child);
        IOChecksumUnit* created = nullptr;
        IOUnit* unit = IOChecksumUnit::CreateCRC(nullptr, c.size, &OnCRC, false, &created, child);
        ASSERT_NE(created, nullptr);
        created->SetUserData(child);
        child->SetMaxRead(c.maxRead);

        uint64_t hashedEnd = 0;
        for (size_t i = 0; hashedEnd < c.size; ++i) {
            EXPECT_EQ(g_seen.calls, 0);
            const uint64_t position = hashedEnd - std::min<uint64_t>(c.overlap, hashedEnd);
            const uint32_t count = uint32_t(std::min<uint64_t>(c.pieces[i % c.pieces.size()], c.size - position));
            uint32_t done = count;
            if (reading) {
                ASSERT_TRUE(unit->Read(buffer.data(), position, count, &done));
                ASSERT_GT(done, 0u);
                ASSERT_EQ(std::memcmp(buffer.data(), data.data() + position, done), 0);
            } else {
                ASSERT_TRUE(unit->Write(data.data() + position, position, count));
            }
            hashedEnd = std::max(hashedEnd, position + done);
        }
        EXPECT_EQ(g_seen.calls, 1);
        char text[16];
        snprintf(text, sizeof text, "%08x", expected);
        EXPECT_EQ(g_seen.value, text);
        if (!reading) {
            EXPECT_TRUE(child->Bytes() == data);
        }
        IOUnit::Release(unit);
        IOUnit::Release(child);
    }
}

// A member store that fails every read covering one byte (a bad spot on the
// disk) or answers short at one position (the end of what is there), so that
// a long read fails or comes short in the middle, whatever pieces the read
// is cut into: a single read of the whole would meet the same fault.
class FaultyUnit : public TestUnit {
public:
    using TestUnit::TestUnit;

    uint64_t failAt = UINT64_MAX;
    uint64_t shortAt = UINT64_MAX;

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        if (position <= failAt && failAt < position + count) {
            if (done != nullptr)
                *done = 0;
            return false;
        }
        if (done != nullptr && position + count > shortAt) {
            if (position >= shortAt) {
                *done = 0;
                return true;
            }
            count = uint32_t(shortAt - position);
        }
        return TestUnit::Read(buffer, position, count, done);
    }
};

// Long reads that fail or come short in the middle. A failed read is a
// failure and adds nothing to the checksum: after the fault is gone, reading
// the member again from the same place gives the callback once with the CRC
// of the whole. A short read delivers the bytes up to the short spot, hashes
// exactly them, and the rest read later completes the checksum.
struct FaultCase {
    const char* name;
    uint32_t size;
    uint64_t failAt;
    uint64_t shortAt;
    uint32_t start;  // the member is first read from 0 to here
    bool withDone;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChecksumUnitFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ChecksumUnitFaultTest, LongReadsThatFailOrComeShortMidway)
{
    const FaultCase& c = GetParam();
    const std::vector<uint8_t> data = NoiseBytes(c.size, c.size + 1);
    const uint32_t expected = uint32_t(crc32(0, data.data(), uInt(data.size())));
    char text[16];
    snprintf(text, sizeof text, "%08x", expected);

    g_seen = Seen{};
    FaultyUnit* child = IOUnitContainer::New<FaultyUnit>(nullptr, nullptr);
    child->SetBytes(data);
    IOUnit::Acquire(child);
    IOChecksumUnit* created = nullptr;
    IOUnit* unit = IOChecksumUnit::CreateCRC(nullptr, c.size, &OnCRC, false, &created, child);
    ASSERT_NE(created, nullptr);
    created->SetUserData(child);
    std::vector<uint8_t> buffer(c.size);

    if (c.start != 0) {
        ASSERT_TRUE(unit->Read(buffer.data(), 0, c.start, nullptr));
    }
    const uint32_t rest = c.size - c.start;
    uint32_t done = 0;
    if (c.failAt != UINT64_MAX) {
        child->failAt = c.failAt;
        EXPECT_FALSE(unit->Read(buffer.data() + c.start, c.start, rest, c.withDone ? &done : nullptr));
        EXPECT_EQ(g_seen.calls, 0);
        child->failAt = UINT64_MAX;
        // Nothing of the failed read was hashed: a read from where it began
        // continues the prefix and completes it.
        ASSERT_TRUE(unit->Read(buffer.data() + c.start, c.start, rest, c.withDone ? &done : nullptr));
    } else {
        child->shortAt = c.shortAt;
        ASSERT_TRUE(unit->Read(buffer.data() + c.start, c.start, rest, &done));
        EXPECT_EQ(done, uint32_t(c.shortAt - c.start));
        EXPECT_EQ(g_seen.calls, 0);
        EXPECT_EQ(std::memcmp(buffer.data(), data.data(), size_t(c.shortAt)), 0);
        child->shortAt = UINT64_MAX;
        // The bytes after the short spot were not hashed: reading on from
        // there completes the checksum.
        const uint32_t after = uint32_t(c.size - c.shortAt);
        ASSERT_TRUE(unit->Read(buffer.data() + c.shortAt, c.shortAt, after, &done));
        EXPECT_EQ(done, after);
    }
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_EQ(g_seen.value, text);
    EXPECT_TRUE(buffer == data);
    IOUnit::Release(unit);
    IOUnit::Release(child);
}

constexpr uint32_t k_faultSize = 9 * 1048576 + 777;

const FaultCase k_faultCases[] = {
    {"FailsInTheFirstPiece", k_faultSize, 5, UINT64_MAX, 0, true},
    {"FailsMidway", k_faultSize, 4 * 1048576 + 3, UINT64_MAX, 0, true},
    {"FailsMidwayWithoutDone", k_faultSize, 4 * 1048576 + 3, UINT64_MAX, 0, false},
    {"FailsAtTheLastByte", k_faultSize, k_faultSize - 1, UINT64_MAX, 0, true},
    {"FailsAfterAnEarlierRead", k_faultSize, 7 * 1048576, UINT64_MAX, 12345, false},
    {"ShortMidway", k_faultSize, UINT64_MAX, 5 * 1048576 + 17, 0, true},
    {"ShortAtAPieceEnd", k_faultSize, UINT64_MAX, 3 * 1048576, 0, true},
    {"ShortOneByteBeforeTheEnd", k_faultSize, UINT64_MAX, k_faultSize - 1, 0, true},
    {"ShortAfterAnEarlierRead", k_faultSize, UINT64_MAX, 6 * 1048576 + 1, 1048577, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChecksumUnitFaultTest, ::testing::ValuesIn(k_faultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

const LargeCase k_largeCases[] = {
    {"WholeInOne", 6 * 1048576 + 12345, {6 * 1048576 + 12345}, 0, 0},
    {"OddPiecesAroundTheSplitLength", 6 * 1048576 + 12345, {1, 0x3FFFF, 0x40000, 0x40001, 0x300007, 4095}, 0, 0},
    {"OverlappingPieces", 6 * 1048576 + 12345, {0x180001, 0x2FFFFF}, 0x30001, 0},
    {"ShortReads", 6 * 1048576 + 12345, {6 * 1048576 + 12345}, 0, 0x9FFFF},
    // Long reads read in pieces while the earlier pieces are hashed: just
    // at and just past the length where that begins, odd lengths, and short
    // answers longer than a piece.
    {"JustAtTheOverlapLength", 2 * 1048576, {2 * 1048576}, 0, 0},
    {"OddLongPieces", 11 * 1048576 + 4099, {2 * 1048576 + 1, 3 * 1048576 - 1, 1048576 + 7}, 0, 0},
    {"OverlappingLongPieces", 11 * 1048576 + 4099, {4 * 1048576 + 3}, 1048577, 0},
    {"ShortReadsLongerThanAPiece", 11 * 1048576 + 4099, {11 * 1048576 + 4099}, 0, 3 * 1048576 + 5},
    // Long enough that the chunks grow beyond their least length.
    {"BeyondTheChunkLimit", 40 * 1048576 + 3, {40 * 1048576 + 3}, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChecksumUnitLargeTest, ::testing::ValuesIn(k_largeCases),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

TEST(ChecksumUnitFactoryTest, WithoutChildOrCallbackTheChildComesBack)
{
    IOChecksumUnit* created = reinterpret_cast<IOChecksumUnit*>(1);
    EXPECT_EQ(IOChecksumUnit::CreateCRC(nullptr, 10, &OnCRC, false, &created, nullptr), nullptr);
    EXPECT_EQ(created, nullptr);

    TestUnit* child = TestUnit::Create();
    EXPECT_EQ(IOChecksumUnit::CreateMD5(nullptr, 10, nullptr, false, &created, child), child);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(IOChecksumUnit::CreateCRC(nullptr, 10, nullptr, false, nullptr, child), child);
    EXPECT_EQ(child->GetReferenceCount(), 1);
    IOUnit::Release(child);
}

}  // namespace
}  // namespace Varnholt
