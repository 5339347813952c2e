/*
 * Checks that an IORangeUnit shows the stretch of its child from start up to end as a unit of its
 * own, addressed from 0. Make builds a TestUnit with known bytes and puts the range unit on top.
 * The fixture tests then compare return values and data with the calls the child logged, so a
 * refused read or write is also seen not to reach the child. TearDown drops the range unit before
 * the child.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/IOUnit/RangeUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt {
namespace {

using Test::TestUnit;
using Log = std::vector<std::string>;

class RangeUnitTest : public ::testing::Test {
protected:
    void Make(size_t childSize, uint64_t start = 100, uint64_t end = 200)
    {
        std::vector<uint8_t> bytes(childSize);
        // Each byte holds its offset modulo 256, so data read back shows where in the child it
        // came from.
        for (size_t i = 0; i < childSize; ++i)
            bytes[i] = uint8_t(i);
        child = TestUnit::Create(bytes);
        // A second reference for the fixture: the range unit takes over the one from
        // TestUnit::Create, and TearDown gives this one back.
        IOUnit::Acquire(child);
        unit = IORangeUnit::Create(nullptr, start, end, child);
        ASSERT_NE(unit, nullptr);
    }

    void TearDown() override
    {
        IOUnit::Release(unit);
        IOUnit::Release(child);
    }

    TestUnit* child = nullptr;
    IOUnit* unit = nullptr;
};

TEST_F(RangeUnitTest, ReadsAreOffsetAndClippedToTheWindow)
{
    Make(300);
    struct Case {
        uint64_t position;
        uint32_t count;
        bool withDone;
        bool ok;
        uint32_t done;
        const char* childCall;  // null: the child is not called
    };
    // The window is 100 bytes long. At position 80 only 20 are left, so a request for 50 is cut to
    // 20 at child offset 180 when a done pointer can report it, and refused when there is none.
    const Case cases[] = {
        {0, 10, false, true, 10, "read 100 10"},
        {80, 20, false, true, 20, "read 180 20"},  // ends exactly at the end
        {80, 50, true, true, 20, "read+ 180 20"},  // clipped with done
        {80, 50, false, false, 0, nullptr},        // no clipping without done
        {100, 1, true, false, 0, nullptr},         // at the end
        {100, 1, false, false, 0, nullptr},
        {150, 1, true, false, 0, nullptr},                // past the end
        {uint64_t(1) << 63, 1, true, false, 0, nullptr},  // negative as a signed value
        {~uint64_t(0), 1, false, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.position << " " << c.count << " " << c.withDone);
        child->ClearCalls();
        uint8_t buffer[64] = {};
        uint32_t done = 0;
        EXPECT_EQ(unit->Read(buffer, c.position, c.count, c.withDone ? &done : nullptr), c.ok);
        EXPECT_EQ(child->Log(), c.childCall ? Log{c.childCall} : Log{});
        if (c.ok) {
            if (c.withDone) {
                EXPECT_EQ(done, c.done);
            }
            EXPECT_EQ(buffer[0], uint8_t(100 + c.position));
            EXPECT_EQ(buffer[c.done - 1], uint8_t(100 + c.position + c.done - 1));
        }
    }
}

TEST_F(RangeUnitTest, WritesMustFitTheWindow)
{
    Make(300);
    const uint8_t data[50] = {};
    // 50 + 50 ends exactly at 100; starting at 51 overshoots by one byte and is refused whole, not
    // clipped.
    EXPECT_TRUE(unit->Write(data, 50, 50));
    EXPECT_FALSE(unit->Write(data, 51, 50));
    EXPECT_FALSE(unit->Write(data, uint64_t(1) << 63, 1));
    EXPECT_EQ(child->Log(), (Log{"write 150 50"}));
}

TEST_F(RangeUnitTest, SizeIsTheChildsPartInsideTheWindow)
{
    struct Case {
        size_t childSize;
        uint64_t expected;
    };
    // The result is child size minus start, held between 0 and 100: 150 gives 50, 90 gives 0
    // instead of wrapping below zero, and 300 gives 100.
    for (const Case c : {Case{150, 50}, Case{90, 0}, Case{100, 0}, Case{300, 100}}) {
        Make(c.childSize);
        uint64_t size = 77;
        EXPECT_TRUE(unit->GetSize(&size));
        EXPECT_EQ(size, c.expected) << c.childSize;
        TearDown();
    }
    // The loop has released the last pair; null keeps the framework's own TearDown from releasing
    // it twice.
    unit = nullptr;
    child = nullptr;
}

TEST_F(RangeUnitTest, SetSizeOnlyAcceptsTheWindowLength)
{
    Make(300);
    EXPECT_TRUE(unit->SetSize(100));
    EXPECT_FALSE(unit->SetSize(99));
    EXPECT_EQ(child->CountOf(TestUnit::Op::SetSize), 0u);

    child->FailNext(TestUnit::Op::GetSize);
    uint64_t size = 0;
    EXPECT_FALSE(unit->GetSize(&size));
}

TEST_F(RangeUnitTest, FlushAndFileHandleAreForwarded)
{
    Make(300);
    EXPECT_TRUE(unit->Flush());
    EXPECT_EQ(unit->GetFileHandle(), nullptr);
    EXPECT_EQ(child->CountOf(TestUnit::Op::Flush), 1u);
    EXPECT_EQ(child->CountOf(TestUnit::Op::GetFileHandle), 1u);
    EXPECT_EQ(unit->GetIdentifier(), k_ioUnitRange);
}

TEST(RangeUnitFactoryTest, NullChildAndAnInvertedWindow)
{
    EXPECT_EQ(IORangeUnit::Create(nullptr, 0, 10, nullptr), nullptr);

    std::vector<std::string> journal;
    TestUnit* child = TestUnit::Create();
    child->SetJournal(&journal, "child");
    // Create consumes the child's reference even when it fails, so the journal shows close and
    // destroy without a Release in this test.
    EXPECT_EQ(IORangeUnit::Create(nullptr, 11, 10, child), nullptr);
    EXPECT_EQ(journal, (std::vector<std::string>{"close child", "destroy child"}));
}

}  // namespace
}  // namespace Varnholt
