/*
 * Puts an owned lock unit over a recording test child and checks what gets through it: arguments,
 * short counts, a failure and the order of calls. CreateOwned takes over one reference to its
 * child, so the unit's last release drops that one too. A child that calls back up the chain
 * covers re-entry on one thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/IOUnit/LockUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt {
namespace {

using Test::TestUnit;

TEST(LockUnitTest, ForwardsEveryCallWithItsArgumentsAndAnswers)
{
    TestUnit* child = TestUnit::Create(std::vector<uint8_t>(10, 3));
    // The unit takes over the reference from Create; this second one keeps the child alive so its
    // close count can be read after the unit is gone.
    IOUnit::Acquire(child);
    IOUnit* unit = IOLockUnit::CreateOwned(nullptr, child);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), 0x6C6F636Bu);

    uint8_t buffer[4];
    uint32_t done = 0;
    // The child holds 10 bytes, so asking for 4 at offset 8 gives 2 and still succeeds. The write
    // of 2 at 10 then grows it to 12.
    EXPECT_TRUE(unit->Read(buffer, 8, 4, &done));
    EXPECT_EQ(done, 2u);
    EXPECT_TRUE(unit->Write(buffer, 10, 2));
    child->FailNext(TestUnit::Op::Flush);
    EXPECT_FALSE(unit->Flush());
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(unit->SetSize(5));
    EXPECT_EQ(unit->GetFileHandle(), nullptr);
    EXPECT_EQ(child->Log(), (std::vector<std::string>{"read+ 8 4", "write 10 2", "flush !", "setsize 5"}));

    // The lock's own Close does nothing; the child is closed on its own
    // last release.
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(child->CountOf(TestUnit::Op::Close), 0u);
    EXPECT_TRUE(IOUnit::Release(child));
}

TEST(LockUnitTest, NullChildGivesNull)
{
    EXPECT_EQ(IOLockUnit::CreateOwned(nullptr, nullptr), nullptr);
}

TEST(LockUnitTest, OwnedLockIsRecursive)
{
    // A child that calls back into the chain above it on the same thread
    // must not dead-lock (the mutex is recursive).
    class Reentrant : public IOUnitWithIdentifier<IOUnitIdentifier("reen")> {
    public:
        using IOUnitWithIdentifier::IOUnitWithIdentifier;
        IOUnit* top = nullptr;
        // Runs while the unit holds its mutex, and GetSize through top takes that mutex again.
        bool Flush() override
        {
            uint64_t size = 0;
            return top->GetSize(&size);
        }
        bool GetSize(uint64_t* size) override
        {
            *size = 42;
            return true;
        }
    };
    Reentrant* child = IOUnitContainer::New<Reentrant>(nullptr, nullptr);
    IOUnit* unit = IOLockUnit::CreateOwned(nullptr, child);
    child->top = unit;
    EXPECT_TRUE(unit->Flush());
    EXPECT_TRUE(IOUnit::Release(unit));
}

}  // namespace
}  // namespace Varnholt
