#pragma once

// The core file unit: the bottom of every chain over a file. It turns unit
// calls into file-stack calls and owns the open handle, which it closes in
// Close.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOFileUnit : public IOUnitWithIdentifier<k_ioUnitFile> {
public:
    // Opens the path with the mode (Varnholt::File::OpenMode bits) through
    // the head of the file stack and wraps the handle. Null when the open
    // fails; the unit's memory is then freed when it owns it.
    static IOFileUnit* Create(const char* path, uint32_t mode);
    static IOFileUnit* Create(IOUnitContainer* container, const char* path, uint32_t mode);

    // Bytes a container must hold for one core file unit.
    static uint32_t GetUnitSize();

protected:
    IOFileUnit(bool ownsMemory) : IOUnitWithIdentifier(ownsMemory, nullptr) {}
};

}  // namespace Varnholt
