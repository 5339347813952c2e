#pragma once

// Lock units run every call of their child (Read, Write, Flush, GetSize,
// SetSize, GetFileHandle) under a mutex, so that several threads can share
// one member chain. Close is not locked.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOLockUnit : public IOUnitWithIdentifier<k_ioUnitLock> {
public:
    // The owned variant embeds its own recursive mutex. Null child: null.
    static IOLockUnit* CreateOwned(IOUnitContainer* container, IOUnit* child);

    static uint32_t GetOwnedUnitSize();

protected:
    IOLockUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
