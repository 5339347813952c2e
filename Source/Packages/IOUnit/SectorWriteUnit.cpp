/*
 * Compresses written data sector by sector and stores it through a child unit, followed by an
 * optional checksum block and the table that locates it all. Write accepts only the next sectors
 * in order, has PlanJobs divide them into jobs, and runs CompressPart for each, partly on pool
 * workers. WritePart then takes the jobs in order, turning stored lengths into offsets and sending
 * the bytes on. The tables are shared by all jobs, but each job touches only its own slots. The
 * request that brings the last sector runs Complete, which ends by calling the completion
 * callback.
 */
#include "Packages/IOUnit/SectorWriteUnit.h"

#include <algorithm>

#include "Packages/IOUnit/SectorReadUnit.h"
#include "Packages/IOUnit/WorkerPool.h"
#include "Packages/Karvo/KarvoAllocator.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"
#include "System/Thread/Thread.h"

namespace Varnholt {

namespace {

using Karvo::Vector;

class IOKarvoSectorWriteUnitInternal;

// One part of a request: compresses its sectors into the output, storing
// each stored length in its offset-table slot and, when the stored block
// carries no check of its own, its checksum.
struct WriteJob {
    IOKarvoSectorWriteUnitInternal* unit = nullptr;
    const uint8_t* input = nullptr;
    uint8_t* output = nullptr;
    uint32_t sectorSize = 0;
    uint32_t inputBytes = 0;
    uint32_t* offsets = nullptr;    // the part's first entry, t[sector + 1]
    uint32_t* checksums = nullptr;  // the part's first checksum slot (null: single unit)
    uint8_t checksumsRecorded = 0;
    // Carries the result back to Write, because a worker discards the value its job function
    // returns.
    uint8_t success = 0;
};

class IOKarvoSectorWriteUnitInternal final : public IOKarvoSectorWriteUnit {
public:
    // A single unit takes the whole member as its one sector and keeps no tables. Otherwise the
    // offset table has S + 2 entries: S sector starts, the end of the sector data and the end of
    // the checksum block. With S = 3 that is 5 entries of 4 bytes, so the first sector is stored
    // at 4 * 3 + 8 = 20. The methods are copied, so the caller's list need not outlive this call.
    IOKarvoSectorWriteUnitInternal(bool ownsMemory, IOUnit* child, const QCompMethod* methods, uint32_t count,
                                   uint32_t size, uint32_t sectorSize, bool singleUnit, CompletionCallback callback)
        : IOKarvoSectorWriteUnit(ownsMemory, child), m_size(size), m_sectorSize(singleUnit ? size : sectorSize),
          m_singleUnit(singleUnit), m_methods(methods, methods + count), m_callback(callback)
    {
        m_sectorCount = singleUnit ? 1 : Karvo::GetSectorCount(size, sectorSize);
        if (!singleUnit) {
            m_checksums.assign(m_sectorCount, 0);
            m_offsets.assign(m_sectorCount + 2, 0);
            m_offsets[0] = 4 * m_sectorCount + 8;
        }
    }

    // Data can only be written through this unit; a read fails and reports 0 bytes.
    bool Read(void*, uint64_t, uint32_t, uint32_t* done) override
    {
        if (done)
            *done = 0;
        return false;
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override;

    bool GetSize(uint64_t* size) override
    {
        // The last sector may be short, so whole sectors can overshoot: 3 sectors of 4096 give
        // 12288 for a member of 10000 bytes, and the minimum brings that back to 10000.
        if (size)
            *size = std::min<uint64_t>(uint64_t(m_sectorsWritten) * m_sectorSize, m_size);
        return true;
    }

    // The tables and the reserved table space were laid out for the size given at creation, so it
    // cannot change.
    bool SetSize(uint64_t) override { return false; }

    bool Close() override
    {
        const bool complete = IsComplete();
        if (m_closeCallback)
            return m_closeCallback(m_owner, complete);
        return complete;
    }

    void SetOwner(IOUnit* owner) override { m_owner = owner; }
    void SetCloseCallback(CloseCallback callback) override { m_closeCallback = callback; }
    bool IsComplete() const override { return m_complete != 0; }
    uint32_t GetSectorCount() const override { return m_sectorCount; }

    // Runs on several threads at once. It only reads the unit's members and writes solely through
    // the job's pointers, which is why the checksum flag is kept per job.
    bool CompressPart(WriteJob* job) const;

private:
    // Sectors must arrive in order, each whole except the member's last.
    bool IsNextInOrder(uint64_t position, uint32_t count) const;
    // Points each part's job at its sectors of the request, its share of
    // `output` and its slots of the tables.
    void PlanJobs(const SectorWorkerSplit& split, const uint8_t* input, uint32_t count, uint8_t* output,
                  uint32_t* singleTable, WriteJob* jobs);
    // Turns a compressed part's stored lengths into offsets and writes its
    // stored bytes to the child, where the part before it ended.
    bool WritePart(WriteJob& job, uint32_t sectors);
    bool Complete(uint32_t singleStoredLength);

    uint32_t m_size;
    Vector<uint32_t> m_checksums;
    // Set once a successful request has recorded a checksum; while it is 0, Complete writes no
    // checksum block.
    uint8_t m_checksumsRecorded = 0;
    Vector<uint32_t> m_offsets;
    uint32_t m_sectorSize;
    // Also the index of the one sector that the next request may start with.
    uint32_t m_sectorsWritten = 0;
    uint32_t m_sectorCount = 0;
    bool m_singleUnit;
    uint8_t m_complete = 0;
    Vector<QCompMethod> m_methods;
    CompletionCallback m_callback;
    CloseCallback m_closeCallback = nullptr;
    IOUnit* m_owner = nullptr;
};

uint32_t RunWriteJob(void* argument)
{
    auto* job = static_cast<WriteJob*>(argument);
    job->success = job->unit->CompressPart(job) ? 1 : 0;
    return 0;
}

bool IOKarvoSectorWriteUnitInternal::CompressPart(WriteJob* job) const
{
    const uint8_t* in = job->input;
    uint8_t* out = job->output;
    uint32_t left = job->inputBytes;
    for (uint32_t i = 0; left != 0; ++i) {
        const uint32_t length = std::min(job->sectorSize, left);
        // Goes in as the raw length and comes back as the length of the stored block.
        uint32_t stored = length;
        bool needsChecksum = false;
        if (!System_QComp::Compress(out, &stored, &needsChecksum, in, length, uint32_t(m_methods.size()),
                                    m_methods.data()))
            return false;
        // A slot is set either way: a retry of a failed request must not
        // leave the checksum of an earlier attempt's data behind.
        if (job->checksums) {
            job->checksums[i] = needsChecksum ? Karvo::ComputeSectorChecksum(out, stored) : 0;
            if (needsChecksum)
                job->checksumsRecorded = 1;
        }
        job->offsets[i] = stored;
        in += length;
        // Stored blocks are packed without gaps, so the whole part can reach the child in one
        // write.
        out += stored;
        left -= length;
    }
    return true;
}

bool IOKarvoSectorWriteUnitInternal::IsNextInOrder(uint64_t position, uint32_t count) const
{
    // Subtracting only after the position check keeps the comparison from wrapping.
    if (m_complete || position > m_size || count > m_size - position)
        return false;
    if (position % m_sectorSize != 0 || position / m_sectorSize != m_sectorsWritten)
        return false;
    // With a size of 10000 and sectors of 4096, a request at 8192 must have exactly 1808 bytes. A
    // single unit's sector is the whole member, so it accepts just one request, covering
    // everything.
    return count % m_sectorSize == 0 || position + count == m_size;
}

void IOKarvoSectorWriteUnitInternal::PlanJobs(const SectorWorkerSplit& split, const uint8_t* input, uint32_t count,
                                              uint8_t* output, uint32_t* singleTable, WriteJob* jobs)
{
    const uint32_t w = m_sectorsWritten;
    for (uint32_t p = 0; p < split.parts; ++p) {
        WriteJob& job = jobs[p];
        const uint64_t offset = uint64_t(split.firstSector[p]) * m_sectorSize;
        job.unit = this;
        job.input = input + offset;
        // A part's output share is as large as its input, which relies on a stored sector never
        // being longer than its raw data.
        job.output = output + offset;
        job.sectorSize = m_sectorSize;
        // The last part may end in a short sector: for 10000 bytes, a part starting at sector 2
        // gets min(4096, 10000 - 8192) = 1808.
        job.inputBytes = uint32_t(std::min<uint64_t>(uint64_t(split.sectorCount[p]) * m_sectorSize, count - offset));
        if (m_singleUnit) {
            job.offsets = &singleTable[1];
            job.checksums = nullptr;
        } else {
            // With 8 sectors already written, a part starting at sector 4 of the request begins
            // with sector 12. Its stored length goes to entry 13 and its checksum to slot 12,
            // while entry 12 holds where the part starts.
            job.offsets = &m_offsets[w + split.firstSector[p] + 1];
            job.checksums = &m_checksums[w + split.firstSector[p]];
        }
    }
}

bool IOKarvoSectorWriteUnitInternal::WritePart(WriteJob& job, uint32_t sectors)
{
    // Stored lengths become offsets: each slot adds the one before it,
    // starting from the entry that holds where the part begins.
    const uint32_t start = job.offsets[-1];
    // Parts must come here in order, since the start is the last offset of the part before. From a
    // start of 20, stored lengths 100, 50 and 30 become offsets 120, 170 and 200. The sum is kept
    // in 64 bits so that passing the 32-bit range is noticed; the slots may then hold wrapped
    // values, but the request fails.
    uint64_t end = start;
    for (uint32_t i = 0; i < sectors; ++i) {
        end += job.offsets[i];
        job.offsets[i] = uint32_t(end);
    }
    if (end > 0xFFFFFFFFull)
        return false;
    const uint32_t length = uint32_t(end - start);
    return length == 0 || m_child->Write(job.output, start, length);
}

// A request is compressed in parts, part 0 on this thread and the others on
// workers, each into its own share of one output buffer; the parts reach the
// child from this thread only, in sector order, because each part's place
// in the data area is known only once every part before it is compressed.
bool IOKarvoSectorWriteUnitInternal::Write(const void* buffer, uint64_t position, uint32_t count)
{
    if (count == 0)
        return true;
    if (!IsNextInOrder(position, count))
        return false;

    const uint32_t n = uint32_t((uint64_t(count) + m_sectorSize - 1) / m_sectorSize);
    SectorWorkerSplit split = ComputeSectorWorkerSplit(n, System::GetPhysicalCpuCount());
    // Serves a single unit as its offset table: entry 0 is the start, 0, and entry 1 receives the
    // stored length that Complete needs.
    uint32_t singleTable[2] = {0, 0};
    Memory::InlineBuffer<uint8_t, 4096> output(count);
    WriteJob jobs[SectorWorkerSplit::k_maximumParts];
    PlanJobs(split, static_cast<const uint8_t*>(buffer), count, output.Data(), singleTable, jobs);

    IOWorkerPool* pool = IOWorkerPool::GetShared();
    IOWorker* workers[SectorWorkerSplit::k_maximumParts] = {};
    bool posted[SectorWorkerSplit::k_maximumParts] = {};
    if (split.workers)
        IOWorkerPool::Take(pool, split.workers, workers);
    // Workers get their parts before this thread starts part 0, so that all of them run side by
    // side.
    for (uint32_t p = 1; p < split.parts; ++p)
        posted[p] = IOWorker::Post(workers[p - 1], RunWriteJob, &jobs[p]);
    RunWriteJob(&jobs[0]);

    // Every posted part is waited for, also after a failure: its job lives
    // on this stack.
    bool ok = true;
    for (uint32_t p = 0; p < split.parts; ++p) {
        WriteJob& job = jobs[p];
        if (p > 0) {
            if (posted[p])
                IOWorker::WaitDone(workers[p - 1]);
            else
                RunWriteJob(&job);
        }
        // After a failure the short circuit keeps later parts from being written, while the loop
        // goes on waiting for them.
        ok = ok && job.success && WritePart(job, split.sectorCount[p]);
    }
    if (split.workers)
        IOWorkerPool::GiveBack(pool, split.workers, workers);
    if (!ok)
        return false;
    for (uint32_t p = 0; p < split.parts; ++p)
        if (jobs[p].checksumsRecorded)
            m_checksumsRecorded = 1;

    // Advanced only when every part has reached the child, so a failed request can be sent again
    // at the same position and refills the same slots.
    m_sectorsWritten += n;
    if (m_sectorsWritten < m_sectorCount)
        return true;
    return Complete(singleTable[1]);
}

bool IOKarvoSectorWriteUnitInternal::Complete(uint32_t singleStoredLength)
{
    uint32_t end = singleStoredLength;
    if (!m_singleUnit) {
        const uint32_t s = m_sectorCount;
        // This entry is where the last sector's data ends, and so where the checksum block would
        // begin.
        end = m_offsets[s];
        if (m_checksumsRecorded) {
            Vector<uint8_t> block(4ull * s);
            for (uint32_t i = 0; i < s; ++i)
                Karvo::StoreU32LE(block.data() + 4ull * i, m_checksums[i]);
            static const QCompMethod k_checksumMethods[1] = {{kCompMethodSparse, 0}};
            uint32_t stored = 4 * s;
            bool needsChecksum = false;
            // The block is compressed in place, with the same buffer as source and target.
            if (!System_QComp::Compress(block.data(), &stored, &needsChecksum, block.data(), 4 * s, 1,
                                        k_checksumMethods))
                return false;
            if (uint64_t(end) + stored > 0xFFFFFFFFull || !m_child->Write(block.data(), end, stored))
                return false;
            end += stored;
        }
        // Without a checksum block this equals the entry before it, which marks the block as
        // empty. The table goes out last because this entry is not known earlier.
        m_offsets[s + 1] = end;
        Vector<uint8_t> table(4ull * (s + 2));
        for (uint32_t i = 0; i < s + 2; ++i)
            Karvo::StoreU32LE(table.data() + 4ull * i, m_offsets[i]);
        if (!m_child->Write(table.data(), 0, uint32_t(table.size())))
            return false;
    }
    // Set before the callback runs, so the callback already sees a complete unit, and the unit
    // stays complete even if the callback answers false.
    m_complete = 1;
    return m_callback ? m_callback(m_owner, end) : true;
}

IOUnit* CreateUnit(IOUnitContainer* container, const QCompMethod* methods, uint32_t count, uint32_t size,
                   uint32_t sectorSize, bool singleUnit, IOKarvoSectorWriteUnit::CompletionCallback callback,
                   IOKarvoSectorWriteUnit** unit, IOUnit* child)
{
    // Cleared first, so that a caller who gets the child back can tell that no unit was made.
    if (unit)
        *unit = nullptr;
    if (!child || size == 0)
        return child;
    // A single unit passes 0 here legitimately, as its sector size is taken from the member size.
    // For a sectored member, 0 would become a divisor in the order check.
    if (!singleUnit && sectorSize == 0) {
        IOUnit::Release(child);
        return nullptr;
    }
    auto* created = IOUnitContainer::New<IOKarvoSectorWriteUnitInternal>(container, child, methods, count, size,
                                                                         sectorSize, singleUnit, callback);
    if (unit)
        *unit = created;
    return created;
}

}  // namespace

IOUnit* IOKarvoSectorWriteUnit::Create(IOUnitContainer* container, const QCompMethod* methods, uint32_t count,
                                       uint32_t size, uint32_t sectorSize, CompletionCallback callback,
                                       IOKarvoSectorWriteUnit** unit, IOUnit* child)
{
    return CreateUnit(container, methods, count, size, sectorSize, false, callback, unit, child);
}

IOUnit* IOKarvoSectorWriteUnit::CreateSingleUnit(IOUnitContainer* container, const QCompMethod* methods, uint32_t count,
                                                 uint32_t size, CompletionCallback callback,
                                                 IOKarvoSectorWriteUnit** unit, IOUnit* child)
{
    // A single unit has no checksum slot, so without methods it would have nothing to add to the
    // plain bytes.
    if (count == 0) {
        if (unit)
            *unit = nullptr;
        return child;
    }
    return CreateUnit(container, methods, count, size, 0, true, callback, unit, child);
}

// The internal class is local to this source, so its size can be learned only through this call.
uint32_t IOKarvoSectorWriteUnit::GetUnitSize()
{
    return IOUnitContainer::RoundSize(sizeof(IOKarvoSectorWriteUnitInternal));
}

}  // namespace Varnholt
