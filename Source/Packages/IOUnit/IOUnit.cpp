/*
 * Holds the default behaviour of stream units, their reference counting and the carving of one
 * memory block into several units. A read, write, flush or size request that a unit does not
 * override travels down m_child until some unit answers it, and fails if the chain ends first. The
 * ownership flag that Allocate hands to a new unit later tells Release or Discard whether to free
 * that unit's memory.
 */
#include "Packages/IOUnit/IOUnit.h"

#include "System/Assert/Assert.h"
#include "System/Memory/Memory.h"

namespace Varnholt {

IOUnit::IOUnit(bool ownsMemory, IOUnit* child) : m_child(child), m_ownsMemory(ownsMemory ? 1 : 0), m_referenceCount(1)
{
}

IOUnit::~IOUnit() = default;

bool IOUnit::Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done)
{
    if (m_child == nullptr)
        return false;
    return m_child->Read(buffer, position, count, done);
}

bool IOUnit::Write(const void* buffer, uint64_t position, uint32_t count)
{
    if (m_child == nullptr)
        return false;
    return m_child->Write(buffer, position, count);
}

bool IOUnit::Flush()
{
    if (m_child == nullptr)
        return false;
    return m_child->Flush();
}

bool IOUnit::GetSize(uint64_t* size)
{
    if (m_child == nullptr)
        return false;
    return m_child->GetSize(size);
}

bool IOUnit::SetSize(uint64_t size)
{
    if (m_child == nullptr)
        return false;
    return m_child->SetSize(size);
}

File::FileHandle* IOUnit::GetFileHandle()
{
    if (m_child == nullptr)
        return nullptr;
    return m_child->GetFileHandle();
}

bool IOUnit::Close()
{
    return true;
}

void IOUnit::Acquire(IOUnit* unit)
{
    if (unit != nullptr)
        unit->m_referenceCount.fetch_add(1, std::memory_order_relaxed);
}

bool IOUnit::Release(IOUnit* unit)
{
    bool result = true;

    // First walk: drop one reference down the chain until a unit stays
    // referenced; every unit whose count reached zero is closed, top first.
    IOUnit* stop = nullptr;
    // With A over B over C and a count of 2 on B, releasing A closes A, lowers B to 1 and stops; C
    // keeps its count because B still refers to it.
    for (IOUnit* u = unit; u != nullptr; u = u->m_child) {
        if (u->m_referenceCount.fetch_sub(1, std::memory_order_acq_rel) - 1 > 0) {
            stop = u;
            break;
        }
        // A unit closes before its child's count drops, so its Close can still read or write
        // through the child.
        if (!u->Close())
            result = false;
    }

    // Second walk: destroy the closed units. A chain carved from one block is
    // freed by its lowest unit, which comes last in this walk.
    IOUnit* u = unit;
    while (u != stop) {
        // The child and the ownership flag are copied out first because the unit's fields are gone
        // after the destructor.
        IOUnit* child = u->m_child;
        const bool ownsMemory = u->m_ownsMemory != 0;
        u->~IOUnit();
        if (ownsMemory)
            Memory::Free(u);
        u = child;
    }
    return result;
}

void IOUnit::Discard(IOUnit* unit)
{
    if (unit == nullptr)
        return;
    const bool ownsMemory = unit->m_ownsMemory != 0;
    unit->~IOUnit();
    if (ownsMemory)
        Memory::Free(unit);
}

IOUnitContainer IOUnitContainer::Create(std::initializer_list<uint32_t> sizes)
{
    uint64_t total = 0;
    // Sizes 20 and 33 take 24 + 40 = 64 bytes. Allocate rounds the same way, so the block fits the
    // units it was sized for.
    for (uint32_t size : sizes)
        total += RoundSize(size);
    IOUnitContainer container;
    if (total == 0)
        return container;
    container.m_block = static_cast<uint8_t*>(
        Memory::Allocate(Memory::CheckedSize(total), Memory::k_zeroFill, __FILE__, __LINE__, "IOUnitContainer"));
    container.m_next = container.m_block;
    container.m_end = container.m_block + total;
    container.m_ownsBlock = 1;
    return container;
}

IOUnitContainer::IOUnitContainer(IOUnitContainer&& other) noexcept
    : m_block(other.m_block), m_next(other.m_next), m_end(other.m_end), m_ownsBlock(other.m_ownsBlock)
{
    // The source gives up the block, so its destructor does not free what now belongs to this
    // container.
    other.m_block = other.m_next = other.m_end = nullptr;
    other.m_ownsBlock = 0;
}

IOUnitContainer::~IOUnitContainer()
{
    if (m_ownsBlock != 0)
        Memory::Free(m_block);
}

void* IOUnitContainer::Allocate(IOUnitContainer* container, uint32_t size, bool* ownsMemory)
{
    // A container whose sizes were all 0 has no block and is treated like a null one.
    if (container == nullptr || container->m_block == nullptr) {
        *ownsMemory = true;
        return Memory::Allocate(size == 0 ? 1 : size, Memory::k_zeroFill, __FILE__, __LINE__, "IOUnit");
    }
    const uint32_t rounded = RoundSize(size);
    VARNHOLT_ASSERT_MSG(uint64_t(container->m_end - container->m_next) >= rounded,
                        "IOUnitContainer: the block is too small for the units carved from it");
    void* memory = container->m_next;
    container->m_next += rounded;
    *ownsMemory = container->m_ownsBlock != 0;
    // Clearing the flag keeps later units and the container's destructor from freeing the block a
    // second time.
    container->m_ownsBlock = 0;
    return memory;
}

}  // namespace Varnholt
