/*
 * Presents the bytes [start, end) of a child as a unit of its own that begins at position 0. Read
 * and Write add the start to the position and check the result against the end before calling the
 * child. The limits stay fixed after construction.
 */
#include "Packages/IOUnit/RangeUnit.h"

namespace Varnholt {

namespace {

class IORangeUnitInternal final : public IORangeUnit {
public:
    IORangeUnitInternal(bool ownsMemory, IOUnit* child, uint64_t start, uint64_t end)
        : IORangeUnit(ownsMemory, child), m_start(start), m_end(end)
    {
    }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        if (int64_t(position) < 0)
            return false;
        const uint64_t a = m_start + position;
        if (a < m_start)
            return false;  // wrapped past the end of the position space
        // Testing a > m_end first keeps m_end - a from wrapping, and subtracting avoids an
        // overflow in a + count.
        if (a > m_end || count > m_end - a) {
            if (a >= m_end || done == nullptr)
                return false;
            // With window [100, 150), 20 bytes at position 40 give a = 140, so count is cut to 10.
            count = uint32_t(m_end - a);
        }
        return m_child->Read(buffer, a, count, done);
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        if (int64_t(position) < 0)
            return false;
        const uint64_t a = m_start + position;
        // A write that crosses the end fails whole; nothing is clipped.
        if (a < m_start || a > m_end || count > m_end - a)
            return false;
        return m_child->Write(buffer, a, count);
    }

    bool GetSize(uint64_t* size) override
    {
        // For window [100, 150), a child of 120 bytes gives 20.
        uint64_t childSize = 0;
        if (!m_child->GetSize(&childSize))
            return false;
        *size = childSize <= m_start ? 0 : (childSize < m_end ? childSize : m_end) - m_start;
        return true;
    }

    bool SetSize(uint64_t size) override { return size == m_end - m_start; }

private:
    uint64_t m_start;
    uint64_t m_end;
};

}  // namespace

IORangeUnit* IORangeUnit::Create(IOUnitContainer* container, uint64_t start, uint64_t end, IOUnit* child)
{
    if (child == nullptr)
        return nullptr;
    if (start > end) {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<IORangeUnitInternal>(container, child, start, end);
}

uint32_t IORangeUnit::GetUnitSize()
{
    return uint32_t(sizeof(IORangeUnitInternal));
}

}  // namespace Varnholt
