#include "Packages/IOUnit/ChecksumUnit.h"

#include <algorithm>

#include "Packages/IOUnit/WorkerPool.h"
#include "System/Checksum/CRC32.h"
#include "System/Checksum/MD5.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"

namespace Varnholt {

namespace {

// Close reads the unhashed rest in pieces of this size.
constexpr uint32_t k_completionPiece = 0x100000;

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
            Thread::WaitEvent(worker->GetDoneEvent());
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
        while (m_hashed < m_windowSize)
        {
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
        if (position >= m_windowSize)
        {
            Error::GetErrorState()->lastErrorCode = Error::kRangeError;
            Error::SetError(Error::kRangeError, "IOChecksumUnit::Clamp - Range Error", Error::kSourceFile);
            return false;
        }
        if (*count > m_windowSize - position)
        {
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
    IOMD5ChecksumUnit(bool ownsMemory, IOUnit* child, uint64_t windowSize, bool completeOnClose,
                      MD5Callback callback)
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
    IOCRCChecksumUnit(bool ownsMemory, IOUnit* child, uint64_t windowSize, bool completeOnClose,
                      CRCCallback callback)
        : IOChecksumUnitInternal(ownsMemory, child, windowSize, completeOnClose), m_callback(callback)
    {
    }

    void Update(const void* data, uint32_t length) override
    {
        m_crc = CRC32::Compute(static_cast<const uint8_t*>(data), length, m_crc);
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
