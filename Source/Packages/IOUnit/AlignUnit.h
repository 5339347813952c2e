#pragma once

// The align unit lets callers read and write any byte range of a child that
// only works in whole blocks. It keeps a small most-recently-used cache of
// blocks for unaligned heads and tails and passes whole runs of aligned
// blocks straight to the child.

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOAlignUnit : public IOUnitWithIdentifier<k_ioUnitAlign> {
public:
    // startOffset: blocks are aligned to startOffset modulo blockSize (the
    // origin); positions below the origin are out of range.
    // blockSize: B (0 counts as 1). cacheBlocks: N cached blocks (0 counts
    // as 1).
    // bulkTransfers: a run of whole blocks goes to the child in one call.
    // exactSize: the child takes a last block shorter than B; without it the
    // unit's size is a multiple of B and blocks are written back whole.
    // bufferAlignment: alignment of the cache memory (0 or 1: none).
    // unorderedWrites: when clear, every dirty cached block is written back
    // before a run of blocks goes to the child directly, so the child sees
    // blocks in position order.
    // Null child: null. When the child's GetSize fails the child is released
    // and the result is null.
    static IOAlignUnit* Create(IOUnitContainer* container, uint64_t startOffset, uint32_t blockSize,
                               uint32_t cacheBlocks, bool bulkTransfers, bool exactSize,
                               uint32_t bufferAlignment, bool unorderedWrites, IOUnit* child);
    // The same without a container and with unordered writes.
    static IOAlignUnit* Create(uint64_t startOffset, uint32_t blockSize, uint32_t cacheBlocks,
                               bool bulkTransfers, bool exactSize, uint32_t bufferAlignment,
                               IOUnit* child);

    static uint32_t GetUnitSize();

protected:
    IOAlignUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

}  // namespace Varnholt
