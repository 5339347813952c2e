#include "Packages/IOUnit/ChecksumUnit.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>

#include "Packages/IOUnit/WorkerPool.h"
#include "System/Checksum/CRC32.h"
#include "System/Checksum/MD5.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"

namespace Varnholt {

namespace {

// Close reads the unhashed rest in pieces of this size.
constexpr uint32_t k_completionPiece = 0x100000;

// A CRC-32 over a piece shorter than this is computed in one go on the
// calling thread: handing parts to workers would cost more than it saves.
constexpr uint32_t k_splitCRCMinimum = 0x40000;
// A split piece is cut into chunks of at least this length (longer ones for
// very long pieces, so that there are never more than k_crcMaximumChunks),
// which the calling thread and at most k_crcMaximumWorkers workers take one
// after the other, so that a thread that starts late does not hold up the
// rest.
constexpr uint32_t k_crcChunkMinimum = 0x20000;
constexpr uint32_t k_crcMaximumChunks = 256;
constexpr uint32_t k_crcMaximumWorkers = 7;

struct CRCChunks {
    const uint8_t* data;
    uint32_t length;
    uint32_t chunkLength;
    uint32_t chunkCount;
    std::atomic<uint32_t> next{0};
    uint32_t crc[k_crcMaximumChunks];  // chunk i's CRC-32 from a start of 0

    uint32_t LengthOf(uint32_t chunk) const
    {
        return chunk + 1 < chunkCount ? chunkLength : length - chunk * chunkLength;
    }

    // Run by every thread of the split until no chunk is left.
    static uint32_t Run(void* argument)
    {
        CRCChunks* chunks = static_cast<CRCChunks*>(argument);
        for (;;) {
            const uint32_t i = chunks->next.fetch_add(1, std::memory_order_relaxed);
            if (i >= chunks->chunkCount)
                return 0;
            chunks->crc[i] = CRC32::Compute(chunks->data + uint64_t(i) * chunks->chunkLength, chunks->LengthOf(i), 0);
        }
    }
};

// zlib's crc32 of the piece continued from crc. A single-threaded crc32 is
// several times slower than reading cached file bytes, so a checked read
// would be bound by it: a long piece is hashed in consecutive chunks by this
// thread and pool workers at the same time, each chunk from a start value of
// 0, and crc32_combine joins them in order, which gives exactly the value of
// one crc32 call over the whole piece.
uint32_t ComputeCRC(const uint8_t* data, uint32_t length, uint32_t crc)
{
    if (length < k_splitCRCMinimum)
        return CRC32::Compute(data, length, crc);

    CRCChunks chunks;
    chunks.data = data;
    chunks.length = length;
    chunks.chunkLength = std::max(k_crcChunkMinimum, (length / k_crcMaximumChunks + 64) & ~uint32_t(63));
    chunks.chunkCount = uint32_t((uint64_t(length) + chunks.chunkLength - 1) / chunks.chunkLength);
    const uint32_t processors = std::max<uint32_t>(System::GetPhysicalCpuCount(), 1);
    const uint32_t workerCount = std::min({chunks.chunkCount - 1, processors - 1, k_crcMaximumWorkers});

    IOWorkerPool* pool = IOWorkerPool::GetShared();
    IOWorker* workers[k_crcMaximumWorkers] = {};
    bool posted[k_crcMaximumWorkers] = {};
    IOWorkerPool::Take(pool, workerCount, workers);
    for (uint32_t w = 0; w < workerCount; ++w)
        posted[w] = IOWorker::Post(workers[w], &CRCChunks::Run, &chunks);
    CRCChunks::Run(&chunks);
    // The workers' done events also order their chunk results before the
    // reads below.
    for (uint32_t w = 0; w < workerCount; ++w)
        if (posted[w])
            IOWorker::WaitDone(workers[w]);
    IOWorkerPool::GiveBack(pool, workerCount, workers);

    for (uint32_t i = 0; i < chunks.chunkCount; ++i)
        crc = uint32_t(crc32_combine(crc, chunks.crc[i], z_off_t(chunks.LengthOf(i))));
    return crc;
}

class IOChecksumUnitInternal : public IOChecksumUnit {
public:
    IOChecksumUnitInternal(bool ownsMemory, IOUnit* child, uint64_t windowSize, bool completeOnClose)
        : IOChecksumUnit(ownsMemory, child), m_windowSize(windowSize), m_completeOnClose(completeOnClose ? 1 : 0)
    {
    }

    void SetUserData(IOUnit* memberUnit) override { m_userData = memberUnit; }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        if (!Clamp(position, &count, done != nullptr))
            return false;
        if (!m_child->Read(buffer, position, count, done))
            return false;
        const uint32_t delivered = done != nullptr ? *done : count;
        const uint32_t fresh = NewBytes(position, delivered);
        if (fresh == 0)
            return true;
        Update(static_cast<const uint8_t*>(buffer) + (delivered - fresh), fresh);
        m_hashed += fresh;
        return m_hashed == m_windowSize ? Finish() : true;
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        if (!Clamp(position, &count, false))
            return false;
        const uint32_t fresh = NewBytes(position, count);
        if (fresh == 0)
            return m_child->Write(buffer, position, count);

        // Hash the new bytes on a pool worker while this thread writes.
        UpdateJob job{this, static_cast<const uint8_t*>(buffer) + (count - fresh), fresh};
        IOWorkerPool* pool = IOWorkerPool::GetShared();
        IOWorker* worker = nullptr;
        IOWorkerPool::Take(pool, 1, &worker);
        const bool posted = IOWorker::Post(worker, &UpdateJob::Run, &job);
        if (!posted)
            UpdateJob::Run(&job);
        const bool written = m_child->Write(buffer, position, count);
        if (posted)
            IOWorker::WaitDone(worker);
        IOWorkerPool::GiveBack(pool, 1, &worker);
        m_hashed += fresh;

        if (!written)
            return false;
        return m_hashed == m_windowSize ? Finish() : true;
    }

    bool SetSize(uint64_t size) override
    {
        if (size > m_windowSize)
            return false;
        return m_child->SetSize(size);
    }

    bool Close() override
    {
        if (!m_completeOnClose || m_hashed >= m_windowSize)
            return true;
        const uint64_t rest = m_windowSize - m_hashed;
        const uint32_t piece = uint32_t(std::min<uint64_t>(rest, k_completionPiece));
        Memory::ByteBuffer buffer(piece);
        bool result = true;
        while (m_hashed < m_windowSize) {
            const uint32_t n = uint32_t(std::min<uint64_t>(m_windowSize - m_hashed, piece));
            // Through this unit's own Read, which feeds and finally finishes.
            result = Read(buffer.Data(), m_hashed, n, nullptr);
            if (!result)
                break;
        }
        return result;
    }

protected:
    IOUnit* m_userData = nullptr;

private:
    struct UpdateJob {
        IOChecksumUnitInternal* unit;
        const uint8_t* data;
        uint32_t length;

        static uint32_t Run(void* argument)
        {
            UpdateJob* job = static_cast<UpdateJob*>(argument);
            job->unit->Update(job->data, job->length);
            return 0;
        }
    };

    // A request inside the window passes. One that starts at or past the
    // window's end is a range error. One that crosses the end is cut to the
    // window when a short answer is allowed and fails otherwise.
    bool Clamp(uint64_t position, uint32_t* count, bool allowShort)
    {
        if (position >= m_windowSize) {
            Error::GetErrorState()->lastErrorCode = Error::kRangeError;
            Error::SetError(Error::kRangeError, "IOChecksumUnit::Clamp - Range Error", Error::kSourceFile);
            return false;
        }
        if (*count > m_windowSize - position) {
            if (!allowShort)
                return false;
            *count = uint32_t(m_windowSize - position);
        }
        return true;
    }

    // How many bytes at the end of [position, position + length) continue
    // the hashed prefix; 0 for a request that leaves a gap or lies inside it.
    uint32_t NewBytes(uint64_t position, uint32_t length) const
    {
        if (position > m_hashed || position + length <= m_hashed)
            return 0;
        return uint32_t(position + length - m_hashed);
    }

    uint64_t m_hashed = 0;
    uint64_t m_windowSize;
    uint8_t m_completeOnClose;
};

class IOMD5ChecksumUnit final : public IOChecksumUnitInternal {
public:
    IOMD5ChecksumUnit(bool ownsMemory, IOUnit* child, uint64_t windowSize, bool completeOnClose, MD5Callback callback)
        : IOChecksumUnitInternal(ownsMemory, child, windowSize, completeOnClose), m_callback(callback)
    {
        MD5::Init(m_context);
    }

    void Update(const void* data, uint32_t length) override { MD5::Update(m_context, data, length); }

    bool Finish() override
    {
        uint8_t digest[MD5::k_digestSize];
        MD5::Final(m_context, digest);
        return m_callback(m_userData, digest);
    }

private:
    MD5Callback m_callback;
    MD5::Context m_context;
};

class IOCRCChecksumUnit final : public IOChecksumUnitInternal {
public:
    IOCRCChecksumUnit(bool ownsMemory, IOUnit* child, uint64_t windowSize, bool completeOnClose, CRCCallback callback)
        : IOChecksumUnitInternal(ownsMemory, child, windowSize, completeOnClose), m_callback(callback)
    {
    }

    void Update(const void* data, uint32_t length) override
    {
        m_crc = ComputeCRC(static_cast<const uint8_t*>(data), length, m_crc);
    }

    bool Finish() override { return m_callback(m_userData, m_crc); }

private:
    CRCCallback m_callback;
    uint32_t m_crc = 0;
};

// The two factories differ only in the unit they make.
template <typename Unit, typename Callback>
IOUnit* CreateUnit(IOUnitContainer* container, uint64_t windowSize, Callback callback, bool completeOnClose,
                   IOChecksumUnit** unit, IOUnit* child)
{
    if (unit != nullptr)
        *unit = nullptr;
    if (child == nullptr || callback == nullptr)
        return child;
    IOChecksumUnit* created = IOUnitContainer::New<Unit>(container, child, windowSize, completeOnClose, callback);
    if (unit != nullptr)
        *unit = created;
    return created;
}

}  // namespace

IOUnit* IOChecksumUnit::CreateMD5(IOUnitContainer* container, uint64_t windowSize, MD5Callback callback,
                                  bool completeOnClose, IOChecksumUnit** unit, IOUnit* child)
{
    return CreateUnit<IOMD5ChecksumUnit>(container, windowSize, callback, completeOnClose, unit, child);
}

IOUnit* IOChecksumUnit::CreateCRC(IOUnitContainer* container, uint64_t windowSize, CRCCallback callback,
                                  bool completeOnClose, IOChecksumUnit** unit, IOUnit* child)
{
    return CreateUnit<IOCRCChecksumUnit>(container, windowSize, callback, completeOnClose, unit, child);
}

uint32_t IOChecksumUnit::GetMD5UnitSize()
{
    return uint32_t(sizeof(IOMD5ChecksumUnit));
}

uint32_t IOChecksumUnit::GetCRCUnitSize()
{
    return uint32_t(sizeof(IOCRCChecksumUnit));
}

}  // namespace Varnholt
