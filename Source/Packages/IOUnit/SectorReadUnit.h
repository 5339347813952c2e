#pragma once

// The sector read unit ('krvR'): turns the stored form of a compressed or
// enciphered archive member into its plain bytes. It sits directly above the
// range unit over the member's stored bytes and below the align unit, which
// sends it only whole, sector-aligned requests (a request may end at the
// member's end). A request of more than 7 sectors spreads its deciphering,
// checking and decoding over threads of the IO worker pool; the child is read
// from the calling thread only, in sector order, one read per run of like
// sectors.

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"

namespace Varnholt {

class IOKarvoSectorReadUnit : public IOUnitWithIdentifier<k_ioUnitSectorRead> {
public:
    // A sectored member: S = ceil(size / sectorSize) sectors whose offset
    // table is loaded on the first read. Returns the child itself, creating
    // nothing, when the child is null or the size is 0. A sector size of 0
    // gives null and releases the child.
    static IOUnit* Create(IOUnitContainer* container, uint32_t size, uint32_t storedSize, uint32_t sectorSize,
                          uint32_t blockFlags, uint32_t fileKey, IOUnit* child);
    // A single-unit member: one block covering the whole member. Returns the
    // child itself when the child is null or the size is 0.
    static IOUnit* CreateSingleUnit(IOUnitContainer* container, uint32_t size, uint32_t storedSize, uint32_t blockFlags,
                                    uint32_t fileKey, IOUnit* child);

    static uint32_t GetUnitSize();

    // The member's CRC-32 as recorded in its attributes, for members whose
    // chain has no whole-member check (sector checksums recorded). LZMA
    // sectors carry no check of their own and get no sector checksum, so the
    // first one met makes the unit decode the whole member once and compare
    // its CRC-32 with this value; a mismatch makes the member unreadable.
    // 0: nothing to compare with.
    virtual void SetMemberCRC(uint32_t crc) = 0;

    virtual uint32_t GetSectorSize() const = 0;
    virtual uint32_t GetSectorCount() const = 0;
    virtual bool IsSingleUnit() const = 0;
    // After the table is loaded: whether a checksum block was found.
    virtual bool HasSectorChecksums() const = 0;

protected:
    IOKarvoSectorReadUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}
};

// How a request of n sectors is cut: `workers` = h threads of the pool, h + 1
// parts of consecutive sectors; part i gets n / (h + 1) sectors, plus one when
// i < n mod (h + 1). h = min(n / 4, processors, 8) - 1 when n > 7, else 0. A
// processor count of 0 counts as 1.
struct SectorWorkerSplit {
    static constexpr uint32_t k_maximumParts = 8;
    uint32_t workers = 0;
    uint32_t parts = 1;
    uint32_t firstSector[k_maximumParts] = {};  // within the request
    uint32_t sectorCount[k_maximumParts] = {};
};
SectorWorkerSplit ComputeSectorWorkerSplit(uint32_t sectorCount, uint32_t processorCount);

// The processor count the read unit's split uses in place of the machine's
// physical count; 0 (the default) restores the machine's. For measurements
// that compare parallel and single-threaded decoding; 1 means no workers.
void SetSectorReadProcessorCount(uint32_t count);

// The size of the scratch buffer one request stages compressed input in;
// compressed runs beyond it are staged in the tail of their own output area.
constexpr uint32_t k_sectorReadScratchSize = 0x20000;

namespace Karvo {

// Loads and checks the sector offset table of a sectored member (and its
// checksum block when there is one) into the unit. False on any failure.
bool LoadSectorTable(IOKarvoSectorReadUnit* unit);
// Decodes `count` sectors from `first` on whose stored bytes lie one after the
// other at `stored` (deciphered and checked here) into `output`, each to its
// expected length. False at the first failure.
bool DecompressSectors(IOKarvoSectorReadUnit* unit, uint32_t first, uint32_t count, uint8_t* stored, uint8_t* output);
// Deciphers and checks a run of raw sectors in place. True without touching
// the bytes when nothing is enciphered and no checksum table exists.
bool DecipherSectors(IOKarvoSectorReadUnit* unit, uint32_t first, uint32_t count, uint8_t* bytes);

}  // namespace Karvo

}  // namespace Varnholt
