#pragma once

// The verify unit remembers a checksum (adler32 from 0) of every block
// written through it and, on Flush, reads the blocks back from the disk and
// compares, so that a damaged write is noticed before the file is trusted.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOVerifyUnit : public IOUnitWithIdentifier<k_ioUnitVerify> {
public:
    // Block k covers [origin + k * B, origin + (k + 1) * B). Null child:
    // null. When the child's GetSize fails the child is released and the
    // result is null. The unit's size starts as the child's size.
    static IOVerifyUnit* Create(uint64_t origin, uint32_t blockSize, IOUnit* child);
    static IOVerifyUnit* Create(IOUnitContainer* container, uint64_t origin, uint32_t blockSize, IOUnit* child);

    static uint32_t GetUnitSize();

protected:
    IOVerifyUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
