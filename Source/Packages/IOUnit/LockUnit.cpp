/*
 * Serialises access to a child unit by taking a mutex before a forwarded call and holding it until
 * the child returns. One class works with a mutex given by pointer; the class derived from it
 * embeds a mutex and passes down its address. The lock spans a single call, so a GetSize followed
 * by a Read is not atomic as a pair.
 */
#include "Packages/IOUnit/LockUnit.h"

#include "System/Thread/Thread.h"

namespace Varnholt {

namespace {

// Runs every call of the child under a mutex it does not own.
class IOLockUnitInternal : public IOLockUnit {
public:
    IOLockUnitInternal(bool ownsMemory, IOUnit* child, Thread::Mutex* mutex)
        : IOLockUnit(ownsMemory, child), m_mutex(mutex)
    {
    }

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override
    {
        Thread::MutexLock lock(m_mutex);
        return m_child->Read(buffer, position, count, done);
    }

    bool Write(const void* buffer, uint64_t position, uint32_t count) override
    {
        Thread::MutexLock lock(m_mutex);
        return m_child->Write(buffer, position, count);
    }

    bool Flush() override
    {
        Thread::MutexLock lock(m_mutex);
        return m_child->Flush();
    }

    bool GetSize(uint64_t* size) override
    {
        Thread::MutexLock lock(m_mutex);
        return m_child->GetSize(size);
    }

    bool SetSize(uint64_t size) override
    {
        Thread::MutexLock lock(m_mutex);
        return m_child->SetSize(size);
    }

    File::FileHandle* GetFileHandle() override
    {
        // The lock covers only fetching the handle; what the caller later does with it runs
        // outside this mutex.
        Thread::MutexLock lock(m_mutex);
        return m_child->GetFileHandle();
    }

    // Not locked: Close runs only when the last reference is gone.
    bool Close() override { return true; }

protected:
    Thread::Mutex* m_mutex;
};

// The same with its own recursive mutex.
class IOOwnedLockUnitInternal final : public IOLockUnitInternal {
public:
    // The base constructor receives the address before m_ownMutex is initialised, which works
    // because it only stores the pointer.
    IOOwnedLockUnitInternal(bool ownsMemory, IOUnit* child) : IOLockUnitInternal(ownsMemory, child, &m_ownMutex)
    {
        Thread::InitMutex(&m_ownMutex);
    }

    ~IOOwnedLockUnitInternal() override { Thread::DestroyMutex(&m_ownMutex); }

private:
    Thread::Mutex m_ownMutex;
};

}  // namespace

IOLockUnit* IOLockUnit::CreateOwned(IOUnitContainer* container, IOUnit* child)
{
    if (child == nullptr)
        return nullptr;
    return IOUnitContainer::New<IOOwnedLockUnitInternal>(container, child);
}

uint32_t IOLockUnit::GetOwnedUnitSize()
{
    return uint32_t(sizeof(IOOwnedLockUnitInternal));
}

}  // namespace Varnholt
