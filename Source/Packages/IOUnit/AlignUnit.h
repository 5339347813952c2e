#pragma once

// The align unit lets callers read and write any byte range of a child that
// only works in whole blocks. It keeps a small most-recently-used cache of
// blocks for unaligned heads and tails and passes whole runs of aligned
// blocks straight to the child.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

// The knobs of an align unit, by name.
struct IOAlignSettings {
    // Blocks are aligned to startOffset modulo blockSize (the origin);
    // positions below the origin are out of range.
    uint64_t startOffset = 0;
    uint32_t blockSize = 1;      // B; 0 counts as 1
    uint32_t cacheBlocks = 1;    // N cached blocks; 0 counts as 1
    bool bulkTransfers = false;  // a run of whole blocks goes to the child in one call
    // The child takes a last block shorter than B; without it the unit's size
    // is a multiple of B and blocks are written back whole.
    bool exactSize = false;
    uint32_t bufferAlignment = 1;  // alignment of the cache memory (0 or 1: none)
    // When false, every dirty cached block is written back before a run of
    // blocks goes to the child directly, so the child sees blocks in
    // position order.
    bool unorderedWrites = true;
};

class IOAlignUnit : public IOUnitWithIdentifier<k_ioUnitAlign> {
public:
    // A unit with the settings (see IOAlignSettings) over the child.
    // Null child: null. When the child's GetSize fails the child is released
    // and the result is null.
    static IOAlignUnit* Create(IOUnitContainer* container, const IOAlignSettings& settings, IOUnit* child);
    // The same with the settings in IOAlignSettings' order, as positional
    // arguments.
    static IOAlignUnit* Create(IOUnitContainer* container, uint64_t startOffset, uint32_t blockSize,
                               uint32_t cacheBlocks, bool bulkTransfers, bool exactSize, uint32_t bufferAlignment,
                               bool unorderedWrites, IOUnit* child);
    // The same without a container and with unordered writes.
    static IOAlignUnit* Create(uint64_t startOffset, uint32_t blockSize, uint32_t cacheBlocks, bool bulkTransfers,
                               bool exactSize, uint32_t bufferAlignment, IOUnit* child);

    static uint32_t GetUnitSize();

protected:
    IOAlignUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
