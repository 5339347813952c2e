#pragma once

// The range unit: a window [start, end) on its child. Position 0 of the unit
// is position start of the child.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IORangeUnit : public IOUnitWithIdentifier<k_ioUnitRange> {
public:
    // Null child: null. start > end: the child is released and the result
    // is null. Otherwise the unit takes over the caller's reference on the
    // child.
    static IORangeUnit* Create(IOUnitContainer* container, uint64_t start, uint64_t end, IOUnit* child);

    static uint32_t GetUnitSize();

protected:
    IORangeUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
