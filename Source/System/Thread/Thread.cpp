#include "System/Thread/Thread.h"

#include "System/Time/Time.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <unistd.h>

namespace Varnholt {
namespace {
// Thread system state: started once, before the first thread or key.
Thread::CallOnceGuard g_threadSystemGuard;
std::atomic<Thread::ThreadRecord*> g_startingThreadRecord{nullptr};
Thread::Mutex g_keyListMutex;
ThreadLocalStorage::Key* g_keys[ThreadLocalStorage::kMaxKeys];
uint32_t g_keyCount = 0;

Thread::CallOnceGuard g_mutexAttributeGuard;
pthread_mutexattr_t g_recursiveAttribute;

void StartThreadSystemOnce(void*);

void StartThreadSystem()
{
    Thread::CallOnce(&g_threadSystemGuard, StartThreadSystemOnce, nullptr);
}
}  // namespace
}  // namespace Varnholt

namespace Varnholt::Thread {
namespace {

// Records come from the host allocator, not the core's, like the core's other
// private records: a record that cannot be had is a failed Create, not the
// allocator's out-of-memory stop.
ThreadRecord* NewRecord(const char* name)
{
    const size_t nameLength = name != nullptr ? std::strlen(name) : 0;
    void* block = std::malloc(sizeof(ThreadRecord) + nameLength + 1);
    if (block == nullptr)
        return nullptr;
    ThreadRecord* record = new (block) ThreadRecord;
    char* nameStorage = static_cast<char*>(block) + sizeof(ThreadRecord);
    if (nameLength != 0)
        std::memcpy(nameStorage, name, nameLength);
    nameStorage[nameLength] = '\0';
    record->name = nameStorage;
    return record;
}

void FreeRecord(ThreadRecord* record)
{
    record->~ThreadRecord();
    std::free(record);
}

void* ThreadMain(void* argument)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(argument);
    // The creator releases the thread only once the host thread exists and
    // the record's handle is filled in.
    while (record->runState.load(std::memory_order_acquire) == kThreadCreated)
        Sleep(1);
    const uint32_t result = record->procedure(record->userData);
    record->exitCode = result;
    record->runState.store(kThreadFinished, std::memory_order_release);
    Release(record);
    return reinterpret_cast<void*>(uintptr_t(result));
}

void CreateRecursiveAttribute(void*)
{
    pthread_mutexattr_init(&g_recursiveAttribute);
    pthread_mutexattr_settype(&g_recursiveAttribute, PTHREAD_MUTEX_RECURSIVE);
}

size_t ChooseStackSize(int32_t requested)
{
    size_t size = size_t(requested);
    if (size < size_t(PTHREAD_STACK_MIN))
        size = size_t(PTHREAD_STACK_MIN);
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        size = (size + size_t(page) - 1) / size_t(page) * size_t(page);
    return size;
}

}  // namespace
}  // namespace Varnholt::Thread

namespace Varnholt {
namespace {
void StartThreadSystemOnce(void*)
{
    using namespace Thread;
    InitMutex(&g_keyListMutex);
    ThreadRecord* record = NewRecord("");
    if (record != nullptr) {
        record->handle = pthread_self();
        record->runState.store(kThreadRunning, std::memory_order_relaxed);
        record->referenceCount.store(1, std::memory_order_relaxed);
        record->hasHostThread = false;  // never joined or detached through us
        g_startingThreadRecord.store(record, std::memory_order_release);
    }
}
}  // namespace
}  // namespace Varnholt

namespace Varnholt::Thread {

bool Create(ThreadProcedure procedure, void* userData, ThreadRecord** recordOut, const char* name, int32_t stackSize)
{
    StartThreadSystem();
    if (recordOut != nullptr)
        *recordOut = nullptr;
    if (procedure == nullptr || recordOut == nullptr)
        return false;

    ThreadRecord* record = NewRecord(name);
    if (record == nullptr)
        return false;
    record->procedure = procedure;
    record->userData = userData;
    record->hasHostThread = true;

    pthread_attr_t attribute;
    if (pthread_attr_init(&attribute) != 0) {
        FreeRecord(record);
        return false;
    }
    bool ok = true;
    if (stackSize > 0)
        ok = pthread_attr_setstacksize(&attribute, ChooseStackSize(stackSize)) == 0;
    if (ok)
        ok = pthread_create(&record->handle, &attribute, ThreadMain, record) == 0;
    pthread_attr_destroy(&attribute);
    if (!ok) {
        FreeRecord(record);
        return false;
    }
    record->runState.store(kThreadRunning, std::memory_order_release);
    *recordOut = record;
    return true;
}

bool CreateDetached(ThreadProcedure procedure, void* userData, const char* name)
{
    ThreadRecord* record = nullptr;
    if (!Create(procedure, userData, &record, name, 0))
        return false;
    Release(record);
    return true;
}

bool Join(ThreadRecord* record)
{
    if (record == nullptr)
        return false;
    if (record->joined.load(std::memory_order_acquire))
        return true;
    if (!record->hasHostThread)
        return record->runState.load(std::memory_order_acquire) == kThreadFinished;
    // A finished thread is joined too: its state turns to finished before the
    // host thread has run the destructors of its thread-local values, and a
    // caller that joins expects those to be done. For a finished thread the
    // host join returns at once.
    if (pthread_join(record->handle, nullptr) != 0)
        return false;
    record->joined.store(true, std::memory_order_release);
    return true;
}

bool Release(ThreadRecord* record)
{
    if (record == nullptr)
        return true;
    const int32_t before = record->referenceCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 1) {
        if (record->hasHostThread && !record->joined.load(std::memory_order_acquire))
            pthread_detach(record->handle);
        FreeRecord(record);
    }
    return true;
}

bool Sleep(uint32_t milliseconds)
{
    if (milliseconds == 0)
        return true;
    timespec remaining{};
    remaining.tv_sec = time_t(milliseconds / 1000u);
    remaining.tv_nsec = long(milliseconds % 1000u) * 1000000L;
    // nanosleep takes the whole span at once; an interruption sleeps the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
    return true;
}

void Shutdown()
{
    ThreadRecord* record = g_startingThreadRecord.exchange(nullptr, std::memory_order_acq_rel);
    if (record != nullptr)
        Release(record);
}

void InitMutex(Mutex* mutex)
{
    CallOnce(&g_mutexAttributeGuard, CreateRecursiveAttribute, nullptr);
    pthread_mutex_init(&mutex->handle, &g_recursiveAttribute);
}

void LockMutex(Mutex* mutex)
{
    pthread_mutex_lock(&mutex->handle);
}

void UnlockMutex(Mutex* mutex)
{
    pthread_mutex_unlock(&mutex->handle);
}

void DestroyMutex(Mutex* mutex)
{
    pthread_mutex_destroy(&mutex->handle);
}

void CallOnce(CallOnceGuard* guard, void (*function)(void*), void* argument)
{
    if (guard->done.load(std::memory_order_acquire) != 0)
        return;
    if (guard->counter.fetch_add(1, std::memory_order_acq_rel) == 0) {
        function(argument);
        guard->done.store(1, std::memory_order_release);
        return;
    }
    while (guard->done.load(std::memory_order_acquire) == 0)
        Sleep(1);
}

bool CreateEvent(REvent* event)
{
    event->id = uint32_t(Time::GetNanoseconds());
    event->signalled = false;
    if (pthread_mutex_init(&event->mutex, nullptr) != 0)
        return false;
    pthread_condattr_t attribute;
    bool ok = pthread_condattr_init(&attribute) == 0;
    if (ok) {
        // Time-outs are measured on the monotonic clock, so a change of the
        // system clock neither shortens nor stretches a wait.
        ok = pthread_condattr_setclock(&attribute, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&event->condition, &attribute) == 0;
        pthread_condattr_destroy(&attribute);
    }
    if (!ok) {
        pthread_mutex_destroy(&event->mutex);
        return false;
    }
    return true;
}

void CloseEvent(REvent* event)
{
    pthread_cond_destroy(&event->condition);
    pthread_mutex_destroy(&event->mutex);
}

void SignalEvent(REvent* event)
{
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    // One signal releases one waiter; it is cleared by the waiter it wakes.
    pthread_cond_signal(&event->condition);
    pthread_mutex_unlock(&event->mutex);
}

void WaitEvent(REvent* event)
{
    pthread_mutex_lock(&event->mutex);
    while (!event->signalled) {
        const int result = pthread_cond_wait(&event->condition, &event->mutex);
        if (result != 0 && result != EINTR) {
            pthread_mutex_unlock(&event->mutex);
            return;
        }
    }
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
}

bool WaitEventTimeout(uint32_t timeoutMilliseconds, REvent* event)
{
    pthread_mutex_lock(&event->mutex);
    if (timeoutMilliseconds != 0 && !event->signalled) {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += time_t(timeoutMilliseconds / 1000u);
        deadline.tv_nsec += long(timeoutMilliseconds % 1000u) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        while (!event->signalled) {
            const int result = pthread_cond_timedwait(&event->condition, &event->mutex, &deadline);
            if (result != 0 && result != EINTR)
                break;  // ETIMEDOUT, or a failure: report what the flag says
        }
    }
    const bool wasSet = event->signalled;
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    return wasSet;
}

}  // namespace Varnholt::Thread

namespace Varnholt::ThreadLocalStorage {

bool CreateKey(Key* key, Destructor destructor)
{
    StartThreadSystem();
    Thread::MutexLock lock(&g_keyListMutex);
    if (key->created.load(std::memory_order_acquire) != 0)
        return true;
    // The list has a fixed room; a key beyond it is refused rather than left
    // out of RunDestructors.
    if (g_keyCount >= kMaxKeys)
        return false;
    if (pthread_key_create(&key->hostKey, destructor) != 0)
        return false;
    key->destructor = destructor;
    g_keys[g_keyCount++] = key;
    key->created.store(1, std::memory_order_release);
    return true;
}

bool EnsureKey(Key* key, Destructor destructor)
{
    StartThreadSystem();
    Thread::MutexLock lock(&g_keyListMutex);
    if (key->created.load(std::memory_order_acquire) != 0)
        return true;
    return CreateKey(key, destructor);
}

void* GetOrCreate(Key* key, Creator create, void* userData, Destructor destructor)
{
    if (key->created.load(std::memory_order_acquire) != 0) {
        if (void* value = pthread_getspecific(key->hostKey))
            return value;
    } else if (!EnsureKey(key, destructor)) {
        return nullptr;
    }
    void* value = create(userData);
    pthread_setspecific(key->hostKey, value);
    return value;
}

void RunDestructors()
{
    if (g_threadSystemGuard.done.load(std::memory_order_acquire) == 0)
        return;  // no key was ever created
    Thread::MutexLock lock(&g_keyListMutex);
    for (uint32_t i = 0; i < g_keyCount; ++i) {
        Key* key = g_keys[i];
        if (key->destructor == nullptr)
            continue;
        void* value = pthread_getspecific(key->hostKey);
        if (value == nullptr)
            continue;
        // Cleared first, so a destructor that touches the key again starts
        // with a fresh value instead of the one being destroyed.
        pthread_setspecific(key->hostKey, nullptr);
        key->destructor(value);
    }
}

}  // namespace Varnholt::ThreadLocalStorage
