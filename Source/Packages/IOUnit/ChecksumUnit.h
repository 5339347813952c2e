#pragma once

// Checksum units compute a CRC-32 or an MD5 over the window [0, window size)
// of a member's bytes as they are written or read, strictly in position
// order, and hand the result to a callback when the last byte has passed.
// A write that adds to the checksum is hashed on a worker of the shared IO
// worker pool (IOWorkerPool::GetShared) while the calling thread writes to
// the child; the call returns only after both are done. A CRC-32 over a long
// piece (read or written) is also split into consecutive parts hashed on pool
// workers at the same time and joined in order with zlib's crc32_combine, so
// its value is exactly that of one crc32 over the window.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOChecksumUnit : public IOUnitWithIdentifier<k_ioUnitChecksum> {
public:
    // userData is the member unit given by SetUserData. The callback's
    // answer becomes the answer of the call that completed the checksum.
    using MD5Callback = bool (*)(IOUnit* userData, const uint8_t digest[16]);
    using CRCCallback = bool (*)(IOUnit* userData, uint32_t crc);

    // Return the child itself, creating nothing, when the child or the
    // callback is null. Otherwise the new unit, also stored through unit
    // (when not null) so that the creator can give it its user data once
    // the member unit exists. completeOnClose: Close reads the unhashed rest
    // of the window so that the checksum is finished.
    static IOUnit* CreateMD5(IOUnitContainer* container, uint64_t windowSize, MD5Callback callback,
                             bool completeOnClose, IOChecksumUnit** unit, IOUnit* child);
    static IOUnit* CreateCRC(IOUnitContainer* container, uint64_t windowSize, CRCCallback callback,
                             bool completeOnClose, IOChecksumUnit** unit, IOUnit* child);

    static uint32_t GetMD5UnitSize();
    static uint32_t GetCRCUnitSize();

    // Class operations.
    virtual void SetUserData(IOUnit* memberUnit) = 0;
    virtual void Update(const void* data, uint32_t length) = 0;
    // Ends the checksum and calls the callback; its answer.
    virtual bool Finish() = 0;

protected:
    IOChecksumUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
