// How a request is read. The stored bytes come from the child in as few
// calls as the table allows: one per run of like sectors (all compressed, or
// all stored raw), from the calling thread only, since the child (a file, a
// download) is neither thread-safe nor cheap to call. A compressed run is
// staged in the scratch block while it has room, else in the tail of the
// run's own output area: stored lengths never exceed plain ones, so it fits,
// and a block its own decoding would overwrite is decoded from a copy. The
// decode pass then runs per part, on a worker or here. Both passes walk the
// runs with WalkRuns, so the decode pass finds every run where the raw pass
// put it.
#include "Packages/IOUnit/SectorReadUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Packages/Compression/Codecs.h"
#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/WorkerPool.h"
#include "Packages/Karvo/KarvoAllocator.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "System/Checksum/CRC32.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"

namespace Varnholt {

namespace {

using Karvo::Vector;

std::atomic<uint32_t> s_processorCount{0};

uint32_t ProcessorCount()
{
    uint32_t count = s_processorCount.load(std::memory_order_relaxed);
    return count ? count : System::GetPhysicalCpuCount();
}

enum class TableState : uint8_t { NotLoaded, Loaded, Failed };
enum class CRCState : uint8_t { Unchecked, Verified, Failed };

class IOKarvoSectorReadUnitInternal final : public IOKarvoSectorReadUnit {
public:
    IOKarvoSectorReadUnitInternal(bool ownsMemory, IOUnit* child, bool singleUnit, uint32_t size, uint32_t storedSize,
                                  uint32_t sectorSize, uint32_t flags, uint32_t key)
        : IOKarvoSectorReadUnit(ownsMemory, child), m_sectorSize(sectorSize), m_flags(flags), m_key(key), m_size(size),
          m_storedSize(storedSize), m_singleUnit(singleUnit)
    {
        m_sectorCount = Karvo::GetSectorCount(size, sectorSize);
        uint32_t rest = size % sectorSize;
        m_lastSectorSize = rest == 0 ? sectorSize : rest;
        if (singleUnit) {
            // One sector covering the whole member, its table known at once.
            m_table.assign({0, storedSize, storedSize});
        }
    }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override;
    bool Write(const void*, uint64_t, uint32_t) override { return false; }
    bool Flush() override { return true; }
    bool GetSize(uint64_t* size) override
    {
        if (size)
            *size = m_size;
        return true;
    }
    bool SetSize(uint64_t) override { return false; }

    void SetMemberCRC(uint32_t crc) override { m_memberCRC = crc; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint32_t GetSectorCount() const override { return m_sectorCount; }
    bool IsSingleUnit() const override { return m_singleUnit; }
    bool HasSectorChecksums() const override { return !m_checksums.empty(); }

    uint32_t ExpectedLength(uint32_t sector) const
    {
        return sector + 1 < m_sectorCount ? m_sectorSize : m_lastSectorSize;
    }
    uint32_t StoredLength(uint32_t sector) const { return m_table[sector + 1] - m_table[sector]; }
    bool IsStoredCompressed(uint32_t sector) const { return StoredLength(sector) != ExpectedLength(sector); }
    bool IsEnciphered() const { return (m_flags & Karvo::KRV_FILE_ENCRYPTED) != 0; }
    uint32_t ChecksumOf(uint32_t sector) const { return m_checksums.empty() ? 0 : m_checksums[sector]; }

    bool LoadTable();
    // The request after the table was loaded; `verify` lets an unchecked
    // LZMA sector start the whole-member CRC check.
    bool ReadSectors(uint8_t* output, uint32_t position, uint32_t count, bool verify);
    bool VerifyMemberCRC();

    Vector<uint32_t> m_table;      // t[0..S], t[S+1]
    Vector<uint32_t> m_checksums;  // S values, empty without a checksum block
    uint32_t m_sectorSize;
    uint32_t m_lastSectorSize = 0;
    uint32_t m_flags;
    uint32_t m_key;
    uint32_t m_size;
    uint32_t m_storedSize;
    uint32_t m_sectorCount = 0;
    uint32_t m_memberCRC = 0;
    bool m_singleUnit;
    TableState m_state = TableState::NotLoaded;
    CRCState m_crcState = CRCState::Unchecked;
};

IOKarvoSectorReadUnitInternal* Internal(IOKarvoSectorReadUnit* unit)
{
    return static_cast<IOKarvoSectorReadUnitInternal*>(unit);
}

// Decodes one stored block into `output` (expected bytes) by the member's
// decoder byte. `stored` has been deciphered and checked.
bool DecodeSector(uint32_t flags, const uint8_t* stored, uint32_t storedLength, uint8_t* output, uint32_t expected)
{
    uint32_t produced = expected;
    switch ((flags >> 8) & 0xFF) {
    case 0x01:
        if (!DCLDecompress(output, &produced, stored, storedLength))
            return false;
        break;
    case 0x02:
        if (!System_QComp::Decompress(output, &produced, stored, storedLength))
            return false;
        break;
    default: return false;
    }
    return produced == expected;
}

bool DecompressRun(IOKarvoSectorReadUnitInternal* unit, uint32_t first, uint32_t count, uint8_t* stored,
                   uint8_t* output, bool* uncheckedLZMA)
{
    // A block staged in the tail of its own output area would be overwritten
    // while it is decoded; such blocks are decoded from a copy.
    Vector<uint8_t> copy;
    for (uint32_t i = first; i < first + count; ++i) {
        uint32_t length = unit->StoredLength(i);
        uint32_t expected = unit->ExpectedLength(i);
        uint8_t* block = stored;
        if (stored < output + expected && output < stored + length) {
            if (copy.size() < length)
                copy.resize(expected > length ? expected : length);
            std::memcpy(copy.data(), stored, length);
            block = copy.data();
        }
        if (unit->IsEnciphered())
            Karvo::DecipherBlock(block, length, unit->m_key + i);
        uint32_t checksum = unit->ChecksumOf(i);
        if (!Karvo::IsSectorChecksumValid(checksum, block, length))
            return false;
        if (length == expected) {
            if (block != output)
                std::memmove(output, block, length);
        } else {
            if (checksum == 0 && uncheckedLZMA && ((unit->m_flags >> 8) & 0xFF) == 0x02 && block[0] == kCompMethodLZMA)
                *uncheckedLZMA = true;
            if (!DecodeSector(unit->m_flags, block, length, output, expected))
                return false;
        }
        stored += length;
        output += expected;
    }
    return true;
}

bool DecipherRun(IOKarvoSectorReadUnitInternal* unit, uint32_t first, uint32_t count, uint8_t* bytes)
{
    if (!unit->IsEnciphered() && unit->m_checksums.empty())
        return true;
    for (uint32_t i = first; i < first + count; ++i) {
        uint32_t length = unit->ExpectedLength(i);
        if (unit->IsEnciphered())
            Karvo::DecipherBlock(bytes, length, unit->m_key + i);
        if (!Karvo::IsSectorChecksumValid(unit->ChecksumOf(i), bytes, length))
            return false;
        bytes += length;
    }
    return true;
}

// One part of a request.
struct ReadJob {
    IOKarvoSectorReadUnitInternal* unit = nullptr;
    uint32_t first = 0;
    uint32_t end = 0;
    uint8_t* scratch = nullptr;
    uint32_t scratchLeft = 0;
    uint8_t* output = nullptr;
    // After the raw pass.
    uint32_t scratchLeftAfter = 0;
    uint8_t* scratchAfter = nullptr;
    uint8_t* outputAfter = nullptr;
    uint8_t success = 0;
    bool uncheckedLZMA = false;
};

// Walks the part's runs of like sectors: each run once, with where its stored
// bytes go. The raw pass and the decode pass walk alike, so the decode pass
// finds every run where the raw pass put it.
template <typename Visit> bool WalkRuns(ReadJob* job, Visit visit)
{
    IOKarvoSectorReadUnitInternal* unit = job->unit;
    uint8_t* scratch = job->scratch;
    uint32_t scratchLeft = job->scratchLeft;
    uint8_t* output = job->output;
    uint32_t i = job->first;
    while (i < job->end) {
        const bool compressed = unit->IsStoredCompressed(i);
        uint32_t j = i + 1;
        uint64_t plain = unit->ExpectedLength(i);
        while (j < job->end && unit->IsStoredCompressed(j) == compressed) {
            plain += unit->ExpectedLength(j);
            ++j;
        }
        const uint32_t stored = unit->m_table[j] - unit->m_table[i];
        uint8_t* place = output;
        if (compressed) {
            if (scratchLeft >= stored) {
                place = scratch;
                scratch += stored;
                scratchLeft -= stored;
            } else {
                // Stored lengths never exceed expected ones (the table check
                // refuses them), so this lies inside the run's output area.
                place = output + (plain - stored);
            }
        }
        if (!visit(i, j, compressed, place, output, stored))
            return false;
        output += plain;
        i = j;
    }
    job->scratchAfter = scratch;
    job->scratchLeftAfter = scratchLeft;
    job->outputAfter = output;
    return true;
}

bool RawPass(ReadJob* job)
{
    IOUnit* child = job->unit->GetChild();
    return WalkRuns(job, [&](uint32_t first, uint32_t, bool, uint8_t* place, uint8_t*, uint32_t stored) {
        return child->Read(place, job->unit->m_table[first], stored, nullptr);
    });
}

uint32_t DecodePass(void* argument)
{
    ReadJob* job = static_cast<ReadJob*>(argument);
    job->success = 0;
    bool ok =
        WalkRuns(job, [&](uint32_t first, uint32_t end, bool compressed, uint8_t* place, uint8_t* output, uint32_t) {
            if (compressed)
                return DecompressRun(job->unit, first, end - first, place, output, &job->uncheckedLZMA);
            return DecipherRun(job->unit, first, end - first, output);
        });
    job->success = ok ? 1 : 0;
    return 0;
}

bool IOKarvoSectorReadUnitInternal::LoadTable()
{
    if (m_singleUnit) {
        // A single block longer than the member is never written and would
        // be staged before its output; such a member is unreadable.
        return m_storedSize != 0 && m_storedSize <= m_size;
    }
    const uint32_t sectors = m_sectorCount;
    if (sectors == 0 || 4ull * (sectors + 1) > m_storedSize)
        return false;
    uint64_t childSize = 0;
    if (!m_child->GetSize(&childSize) || childSize < m_storedSize)
        return false;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(4ull * (sectors + 2), m_storedSize));
    Vector<uint8_t> raw(want);
    if (!m_child->Read(raw.data(), 0, want, nullptr))
        return false;
    if (IsEnciphered())
        Karvo::DecipherBlock(raw.data(), want, m_key - 1);
    Vector<uint32_t> table(want / 4);
    for (uint32_t i = 0; i < table.size(); ++i)
        table[i] = Karvo::LoadU32LE(raw.data() + 4ull * i);
    Karvo::SectorTableInfo info;
    if (!Karvo::CheckSectorOffsetTable(table.data(), static_cast<uint32_t>(table.size()), m_size, m_sectorSize,
                                       m_storedSize, &info))
        return false;
    if (info.hasChecksumBlock) {
        const uint32_t length = info.checksumEnd - info.checksumStart;
        Vector<uint8_t> block(4ull * sectors);
        if (!m_child->Read(block.data(), info.checksumStart, length, nullptr))
            return false;
        uint32_t produced = 4 * sectors;
        if (!System_QComp::Decompress(block.data(), &produced, block.data(), length) || produced != 4 * sectors)
            return false;
        m_checksums.resize(sectors);
        for (uint32_t i = 0; i < sectors; ++i)
            m_checksums[i] = Karvo::LoadU32LE(block.data() + 4ull * i);
    }
    table.resize(sectors + 2, 0);
    m_table.swap(table);
    return true;
}

bool IOKarvoSectorReadUnitInternal::ReadSectors(uint8_t* output, uint32_t position, uint32_t count, bool verify)
{
    const uint32_t first = position / m_sectorSize;
    const uint32_t last = static_cast<uint32_t>((uint64_t(position) + count + m_sectorSize - 1) / m_sectorSize);
    const uint32_t n = last - first;

    SectorWorkerSplit split = ComputeSectorWorkerSplit(n, ProcessorCount());
    IOWorkerPool* pool = IOWorkerPool::GetShared();
    IOWorker* workers[SectorWorkerSplit::k_maximumParts] = {};
    if (split.workers)
        IOWorkerPool::Take(pool, split.workers, workers);

    // The scratch never needs more than the request's stored bytes.
    const uint32_t scratchSize = std::min<uint32_t>(k_sectorReadScratchSize, m_table[last] - m_table[first]);
    Vector<uint8_t> scratch(scratchSize);

    ReadJob jobs[SectorWorkerSplit::k_maximumParts];
    bool posted[SectorWorkerSplit::k_maximumParts] = {};
    uint8_t* nextScratch = scratch.data();
    uint32_t scratchLeft = scratchSize;
    uint8_t* nextOutput = output;
    bool rawFailed = false;
    for (uint32_t p = 0; p < split.parts && !rawFailed; ++p) {
        ReadJob& job = jobs[p];
        job.unit = this;
        job.first = first + split.firstSector[p];
        job.end = job.first + split.sectorCount[p];
        job.scratch = nextScratch;
        job.scratchLeft = scratchLeft;
        job.output = nextOutput;
        if (!RawPass(&job)) {
            rawFailed = true;
            break;
        }
        job.success = 1;
        nextScratch = job.scratchAfter;
        scratchLeft = job.scratchLeftAfter;
        nextOutput = job.outputAfter;
        if (p < split.workers && IOWorker::Post(workers[p], DecodePass, &job))
            posted[p] = true;
        else
            DecodePass(&job);
    }
    for (uint32_t p = 0; p < split.workers; ++p)
        if (posted[p])
            IOWorker::WaitDone(workers[p]);
    if (split.workers)
        IOWorkerPool::GiveBack(pool, split.workers, workers);

    bool ok = !rawFailed;
    bool uncheckedLZMA = false;
    for (uint32_t p = 0; p < split.parts; ++p) {
        ok = ok && jobs[p].success;
        uncheckedLZMA = uncheckedLZMA || jobs[p].uncheckedLZMA;
    }
    if (ok && verify && uncheckedLZMA && m_memberCRC != 0 && m_crcState == CRCState::Unchecked)
        ok = VerifyMemberCRC();
    return ok;
}

bool IOKarvoSectorReadUnitInternal::VerifyMemberCRC()
{
    // Whole sectors of about 1 MiB at a time.
    const uint32_t sectorsPerPiece = std::max<uint32_t>(1, (1u << 20) / m_sectorSize);
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(sectorsPerPiece) * m_sectorSize, m_size));
    Vector<uint8_t> buffer(piece);
    uint32_t crc = 0;
    for (uint32_t position = 0; position < m_size;) {
        uint32_t length = std::min(piece, m_size - position);
        if (!ReadSectors(buffer.data(), position, length, false)) {
            m_crcState = CRCState::Failed;
            return false;
        }
        crc = CRC32::Compute(buffer.data(), length, crc);
        position += length;
    }
    m_crcState = crc == m_memberCRC ? CRCState::Verified : CRCState::Failed;
    return m_crcState == CRCState::Verified;
}

bool IOKarvoSectorReadUnitInternal::Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done)
{
    if (done)
        *done = 0;
    if (count == 0)
        return true;
    if (m_state == TableState::NotLoaded) {
        if (!LoadTable()) {
            m_state = TableState::Failed;
            Error::SetError(0, "LoadSectorTable failed", Error::kSourceArchive);
            return false;
        }
        m_state = TableState::Loaded;
    }
    if (m_state == TableState::Failed || m_crcState == CRCState::Failed)
        return false;

    // Only the low 32 bits of the position count.
    const uint32_t start = static_cast<uint32_t>(position);
    if (uint64_t(start) + count > m_size) {
        if (!done)
            return false;
        if (start >= m_size)
            return true;
        count = m_size - start;
    }
    // The align unit above sends whole sectors only; anything else is a
    // program fault that must not write beyond the caller's buffer.
    if (start % m_sectorSize != 0 || (count % m_sectorSize != 0 && start + count != m_size))
        return false;

    if (!ReadSectors(static_cast<uint8_t*>(buffer), start, count, true)) {
        Error::SetError(0, "ReadSectors/DecompressData failed", Error::kSourceArchive);
        return false;
    }
    if (done)
        *done = count;
    return true;
}

}  // namespace

SectorWorkerSplit ComputeSectorWorkerSplit(uint32_t sectorCount, uint32_t processorCount)
{
    SectorWorkerSplit split;
    uint32_t h = 0;
    if (sectorCount > 7) {
        uint32_t m = std::min({sectorCount / 4, processorCount == 0 ? 1u : processorCount, 8u});
        h = m - 1;
    }
    split.workers = h;
    split.parts = h + 1;
    uint32_t base = sectorCount / split.parts;
    uint32_t rest = sectorCount % split.parts;
    uint32_t at = 0;
    for (uint32_t i = 0; i < split.parts; ++i) {
        split.firstSector[i] = at;
        split.sectorCount[i] = base + (i < rest ? 1 : 0);
        at += split.sectorCount[i];
    }
    return split;
}

void SetSectorReadProcessorCount(uint32_t count)
{
    s_processorCount.store(count, std::memory_order_relaxed);
}

IOUnit* IOKarvoSectorReadUnit::Create(IOUnitContainer* container, uint32_t size, uint32_t storedSize,
                                      uint32_t sectorSize, uint32_t blockFlags, uint32_t fileKey, IOUnit* child)
{
    if (!child || size == 0)
        return child;
    if (sectorSize == 0) {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<IOKarvoSectorReadUnitInternal>(container, child, false, size, storedSize, sectorSize,
                                                               blockFlags, fileKey);
}

IOUnit* IOKarvoSectorReadUnit::CreateSingleUnit(IOUnitContainer* container, uint32_t size, uint32_t storedSize,
                                                uint32_t blockFlags, uint32_t fileKey, IOUnit* child)
{
    if (!child || size == 0)
        return child;
    return IOUnitContainer::New<IOKarvoSectorReadUnitInternal>(container, child, true, size, storedSize, size,
                                                               blockFlags, fileKey);
}

uint32_t IOKarvoSectorReadUnit::GetUnitSize()
{
    return IOUnitContainer::RoundSize(sizeof(IOKarvoSectorReadUnitInternal));
}

namespace Karvo {

bool LoadSectorTable(IOKarvoSectorReadUnit* unit)
{
    if (!unit)
        return false;
    auto* u = Internal(unit);
    if (u->m_state == TableState::NotLoaded)
        u->m_state = u->LoadTable() ? TableState::Loaded : TableState::Failed;
    return u->m_state == TableState::Loaded;
}

namespace {

// The sectors lie inside a loaded table.
bool HasSectors(IOKarvoSectorReadUnit* unit, uint32_t first, uint32_t count)
{
    if (!unit)
        return false;
    const auto* u = Internal(unit);
    return (u->m_state == TableState::Loaded || u->m_singleUnit) && uint64_t(first) + count <= u->m_sectorCount &&
           u->m_table.size() >= uint64_t(first) + count + 1;
}

}  // namespace

bool DecompressSectors(IOKarvoSectorReadUnit* unit, uint32_t first, uint32_t count, uint8_t* stored, uint8_t* output)
{
    return HasSectors(unit, first, count) && DecompressRun(Internal(unit), first, count, stored, output, nullptr);
}

bool DecipherSectors(IOKarvoSectorReadUnit* unit, uint32_t first, uint32_t count, uint8_t* bytes)
{
    return HasSectors(unit, first, count) && DecipherRun(Internal(unit), first, count, bytes);
}

}  // namespace Karvo

}  // namespace Varnholt
