#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Support/TestUnit.h"
#include "System/Memory/Memory.h"

namespace Varnholt {
namespace {

using Test::TestUnit;
using Journal = std::vector<std::string>;

TEST(IOUnitTest, IdentifiersHoldTheFirstCharacterInTheHighByte)
{
    EXPECT_EQ(IOUnitIdentifier("lock"), 0x6C6F636Bu);
    EXPECT_EQ(k_ioUnitLock, 0x6C6F636Bu);
    EXPECT_EQ(k_ioUnitChecksum, 0x63726320u);  // "crc " ends in a space
    EXPECT_EQ(k_ioUnitSectorRead, 0x6B727652u);
    IOUnit* unit = IOUnitContainer::New<IOUnitWithIdentifier<k_ioUnitAlign>>(nullptr, nullptr);
    EXPECT_EQ(unit->GetIdentifier(), IOUnitIdentifier("alig"));
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOUnitTest, DefaultOperationsForwardToTheChild)
{
    TestUnit* child = TestUnit::Create(std::vector<uint8_t>(100, 7));
    IOUnit::Acquire(child);
    IOUnit* unit = IOUnitContainer::New<IOUnitWithIdentifier<IOUnitIdentifier("plai")>>(nullptr, child);

    uint8_t buffer[10] = {};
    uint32_t done = 0;
    EXPECT_TRUE(unit->Read(buffer, 95, 10, &done));
    EXPECT_EQ(done, 5u);
    EXPECT_FALSE(unit->Read(buffer, 95, 10, nullptr));
    EXPECT_TRUE(unit->Write(buffer, 100, 4));
    EXPECT_TRUE(unit->Flush());
    uint64_t size = 0;
    EXPECT_TRUE(unit->GetSize(&size));
    EXPECT_EQ(size, 104u);
    EXPECT_TRUE(unit->SetSize(50));
    EXPECT_EQ(unit->GetFileHandle(), nullptr);
    EXPECT_EQ(child->Log(),
              (std::vector<std::string>{"read+ 95 10", "read 95 10 !", "write 100 4", "flush", "setsize 50"}));
    EXPECT_EQ(child->CountOf(TestUnit::Op::GetSize), 1u);
    EXPECT_EQ(child->CountOf(TestUnit::Op::GetFileHandle), 1u);

    // Release closes the unit and then its child, whose count reaches 1.
    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(child->GetReferenceCount(), 1);
    EXPECT_EQ(child->CountOf(TestUnit::Op::Close), 0u);
    EXPECT_TRUE(IOUnit::Release(child));
}

TEST(IOUnitTest, BottomUnitWithoutChildFailsForwardedOperations)
{
    IOUnit* unit = IOUnitContainer::New<IOUnitWithIdentifier<IOUnitIdentifier("bott")>>(nullptr, nullptr);
    uint8_t byte = 0;
    uint64_t size = 0;
    EXPECT_FALSE(unit->Read(&byte, 0, 1, nullptr));
    EXPECT_FALSE(unit->Write(&byte, 0, 1));
    EXPECT_FALSE(unit->Flush());
    EXPECT_FALSE(unit->GetSize(&size));
    EXPECT_FALSE(unit->SetSize(0));
    EXPECT_EQ(unit->GetFileHandle(), nullptr);
    EXPECT_TRUE(unit->Close());
    EXPECT_TRUE(IOUnit::Release(unit));
}

TEST(IOUnitTest, ReleaseOfASharedUnitOnlyDropsOneReference)
{
    Journal journal;
    TestUnit* unit = TestUnit::Create();
    unit->SetJournal(&journal, "unit");
    IOUnit::Acquire(unit);
    ASSERT_EQ(unit->GetReferenceCount(), 2);

    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(unit->GetReferenceCount(), 1);
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(unit->CountOf(TestUnit::Op::Close), 0u);

    EXPECT_TRUE(IOUnit::Release(unit));
    EXPECT_EQ(journal, (Journal{"close unit", "destroy unit"}));
}

TEST(IOUnitTest, ReleaseTakesAMemberChainApartAndLeavesTheSharedFileUnit)
{
    Journal journal;
    // The archive's file unit: one reference for the archive itself.
    TestUnit* file = TestUnit::Create();
    file->SetJournal(&journal, "file");

    // A member chain carved from one block, bottom up, holding one more
    // reference on the file unit.
    IOUnitContainer container =
        IOUnitContainer::Create({uint32_t(sizeof(TestUnit)), uint32_t(sizeof(TestUnit)), uint32_t(sizeof(TestUnit))});
    IOUnit::Acquire(file);
    TestUnit* low = TestUnit::Create(&container, file);
    TestUnit* middle = TestUnit::Create(&container, low);
    TestUnit* top = TestUnit::Create(&container, middle);
    low->SetJournal(&journal, "low");
    middle->SetJournal(&journal, "middle");
    top->SetJournal(&journal, "top");

    // Only the first unit carved owns the block.
    EXPECT_TRUE(low->OwnsMemory());
    EXPECT_FALSE(middle->OwnsMemory());
    EXPECT_FALSE(top->OwnsMemory());
    EXPECT_EQ(file->GetReferenceCount(), 2);

    // Closes run top first, then the units are destroyed in the same order,
    // so the owner of the block goes last. (A second free of the block or a
    // use after it would be caught by the address sanitizer.)
    EXPECT_TRUE(IOUnit::Release(top));
    EXPECT_EQ(journal,
              (Journal{"close top", "close middle", "close low", "destroy top", "destroy middle", "destroy low"}));
    EXPECT_EQ(file->GetReferenceCount(), 1);
    EXPECT_EQ(file->CountOf(TestUnit::Op::Close), 0u);

    journal.clear();
    EXPECT_TRUE(IOUnit::Release(file));
    EXPECT_EQ(journal, (Journal{"close file", "destroy file"}));
}

TEST(IOUnitTest, AFailedCloseStillDestroysTheUnitAndTheRestOfTheChain)
{
    Journal journal;
    TestUnit* bottom = TestUnit::Create();
    TestUnit* top = TestUnit::Create(nullptr, bottom);
    bottom->SetJournal(&journal, "bottom");
    top->SetJournal(&journal, "top");
    top->FailNext(TestUnit::Op::Close);

    EXPECT_FALSE(IOUnit::Release(top));
    EXPECT_EQ(journal, (Journal{"close top", "close bottom", "destroy top", "destroy bottom"}));
}

TEST(IOUnitTest, ReleaseStopsWhereAUnitStaysReferencedInTheMiddle)
{
    Journal journal;
    TestUnit* bottom = TestUnit::Create();
    TestUnit* middle = TestUnit::Create(nullptr, bottom);
    TestUnit* top = TestUnit::Create(nullptr, middle);
    bottom->SetJournal(&journal, "bottom");
    middle->SetJournal(&journal, "middle");
    top->SetJournal(&journal, "top");
    IOUnit::Acquire(middle);
    middle->FailAlways(TestUnit::Op::Close);  // not reached by the first release

    EXPECT_TRUE(IOUnit::Release(top));
    EXPECT_EQ(journal, (Journal{"close top", "destroy top"}));
    EXPECT_EQ(middle->GetReferenceCount(), 1);
    EXPECT_EQ(bottom->GetReferenceCount(), 1);

    journal.clear();
    EXPECT_FALSE(IOUnit::Release(middle));
    EXPECT_EQ(journal, (Journal{"close middle", "close bottom", "destroy middle", "destroy bottom"}));
}

TEST(IOUnitTest, ReleaseOfNullIsHarmless)
{
    EXPECT_TRUE(IOUnit::Release(nullptr));
    IOUnit::Acquire(nullptr);
}

TEST(IOUnitTest, ContainerHandsOutRoundedZeroFilledSlotsAndFreesAnUnusedBlock)
{
    {
        IOUnitContainer container = IOUnitContainer::Create({5, 16, 3});
        bool owns = false;
        auto* first = static_cast<uint8_t*>(IOUnitContainer::Allocate(&container, 5, &owns));
        EXPECT_TRUE(owns);
        auto* second = static_cast<uint8_t*>(IOUnitContainer::Allocate(&container, 16, &owns));
        EXPECT_FALSE(owns);
        auto* third = static_cast<uint8_t*>(IOUnitContainer::Allocate(&container, 3, &owns));
        EXPECT_FALSE(owns);
        EXPECT_EQ(second - first, IOUnitContainer::RoundSize(5));
        EXPECT_EQ(third - second, 16);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(second) % IOUnitContainer::k_granularity, 0u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(third[i], 0);
        // The first slot owns the block and frees it, as its unit would;
        // the container must not free it a second time.
        Memory::Free(first);

        // Without a container every unit gets a block of its own.
        owns = false;
        void* alone = IOUnitContainer::Allocate(nullptr, 24, &owns);
        EXPECT_TRUE(owns);
        Memory::Free(alone);
    }
    {
        // A container whose first factory failed before carving anything
        // frees its block itself (the leak sanitizer checks this).
        IOUnitContainer container = IOUnitContainer::Create({64, 64});
    }
}

}  // namespace
}  // namespace Varnholt
