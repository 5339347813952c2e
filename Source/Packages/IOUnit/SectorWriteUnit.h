#pragma once

// The sector write unit ('krvW'): compresses a member's data sector by
// sector as it is written, records a checksum for every sector whose stored
// form carries no check of its own, and writes the sector offset table and
// the checksum block when the last sector has come. It sits directly above
// the range unit over the member's data area and below the align unit, which
// sends it whole sectors in order (the last one may end at the member's end).
//
// A write of more than 7 sectors spreads the compression over threads of the
// IO worker pool; the child is written from the calling thread only, in
// sector order, one write per part of the request.
//
// The offset table reaches the child only at completion, so until then the
// first 4 × S + 8 bytes of the data area stay unwritten.

#include <cstdint>

#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOKarvoSectorWriteUnit : public IOUnitWithIdentifier<k_ioUnitSectorWrite> {
public:
    // Called once, after the offset table has been written, with the owner
    // (SetOwner) and the member's stored size. Its answer becomes the answer
    // of the write that completed the member.
    using CompletionCallback = bool (*)(IOUnit* owner, uint32_t storedSize);
    // Called from Close with the owner and whether the member was completed;
    // its answer becomes Close's. Without one, Close fails for a member that
    // was not completed.
    using CloseCallback = bool (*)(IOUnit* owner, bool complete);

    // A sectored member of `size` bytes in sectors of `sectorSize` bytes,
    // compressed with a copy of the `count` methods (none: every sector is
    // stored raw, with a checksum). *unit receives the new unit (null when
    // none was made). Returns the child itself, creating nothing, when the
    // child is null or the size is 0; a sector size of 0 gives null and
    // releases the child.
    static IOUnit* Create(IOUnitContainer* container, const QCompMethod* methods, uint32_t count, uint32_t size,
                          uint32_t sectorSize, CompletionCallback callback, IOKarvoSectorWriteUnit** unit,
                          IOUnit* child);
    // A single-unit member: the whole member is one block. Also returns the
    // child itself when the list is empty (the member is then stored plainly,
    // and the caller must build a plain member).
    static IOUnit* CreateSingleUnit(IOUnitContainer* container, const QCompMethod* methods, uint32_t count,
                                    uint32_t size, CompletionCallback callback, IOKarvoSectorWriteUnit** unit,
                                    IOUnit* child);

    static uint32_t GetUnitSize();

    // The unit handed to the callbacks (the member unit).
    virtual void SetOwner(IOUnit* owner) = 0;
    virtual void SetCloseCallback(CloseCallback callback) = 0;
    // The last sector has been written and the offset table with it.
    virtual bool IsComplete() const = 0;
    virtual uint32_t GetSectorCount() const = 0;

protected:
    IOKarvoSectorWriteUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
