#include "Packages/IOUnit/WorkerPool.h"

#include <chrono>
#include <new>
#include <sched.h>

#include "System/Assert/Assert.h"
#include "System/Memory/Memory.h"

namespace Varnholt {

namespace {

// How long a side watches the job slot before it sleeps on its event: long
// enough to span the calling thread's read of the next request's stored
// bytes, short enough that idle workers soon stop taking processor time.
constexpr auto k_watchTime = std::chrono::microseconds(50);
// Looks at the slot first, a few microseconds, before it starts yielding.
constexpr int k_spinLooks = 256;

void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches the job slot until it is (or is not) empty, for at most the watch
// time; true when it changed in time. After the first looks the watcher
// yields between looks: on a machine with more runnable threads than
// processors, a watcher that kept its processor would delay the very thread
// it waits for.
bool WatchJob(const std::atomic<IOWorker::Job>& job, bool wantEmpty)
{
    auto changed = [&] { return (job.load(std::memory_order_acquire) == nullptr) == wantEmpty; };
    for (int i = 0; i < k_spinLooks; ++i) {
        if (changed())
            return true;
        Relax();
    }
    const auto until = std::chrono::steady_clock::now() + k_watchTime;
    while (!changed()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        sched_yield();
    }
    return true;
}

}  // namespace

uint32_t IOWorker::ThreadProcedure(void* argument)
{
    IOWorker* worker = static_cast<IOWorker*>(argument);
    for (;;) {
        // A job seen in the slot has its start signal on the way (Post
        // signals after storing it), so the wait below collects it without
        // sleeping; the stop request leaves the slot empty and is found by
        // the wait alone.
        WatchJob(worker->m_job, false);
        Thread::WaitEvent(&worker->m_startEvent);
        const Job job = worker->m_job.load(std::memory_order_acquire);
        if (job == nullptr)
            return 0;
        job(worker->m_argument);
        // Cleared before done is signalled, so the user may post again as
        // soon as its wait returns.
        worker->m_argument = nullptr;
        worker->m_job.store(nullptr, std::memory_order_release);
        Thread::SignalEvent(&worker->m_doneEvent);
    }
}

bool IOWorker::Create(IOWorker* worker)
{
    // Events are a mutex and a condition variable; the host refuses them
    // only when it is out of resources, which no caller can recover from.
    const bool startEvent = Thread::CreateEvent(&worker->m_startEvent);
    const bool doneEvent = startEvent && Thread::CreateEvent(&worker->m_doneEvent);
    VARNHOLT_ASSERT_MSG(startEvent && doneEvent, "IOWorker::Create - cannot create the worker's events");
    worker->m_job.store(nullptr, std::memory_order_relaxed);
    worker->m_argument = nullptr;
    worker->m_thread = nullptr;
    return Thread::Create(&IOWorker::ThreadProcedure, worker, &worker->m_thread, "", Thread::kIOWorkerThreadStackSize);
}

bool IOWorker::Post(IOWorker* worker, Job job, void* argument)
{
    if (worker->m_job.load(std::memory_order_acquire) != nullptr)
        return false;
    if (worker->m_thread == nullptr) {
        // No thread could be started for this worker: run the part here.
        job(argument);
        Thread::SignalEvent(&worker->m_doneEvent);
        return true;
    }
    worker->m_argument = argument;
    worker->m_job.store(job, std::memory_order_release);
    Thread::SignalEvent(&worker->m_startEvent);
    return true;
}

void IOWorker::WaitDone(IOWorker* worker)
{
    // The worker empties the slot just before it signals done.
    WatchJob(worker->m_job, true);
    Thread::WaitEvent(&worker->m_doneEvent);
}

IOWorkerPool::IOWorkerPool()
{
    Thread::InitMutex(&m_mutex);
}

IOWorkerPool::~IOWorkerPool()
{
    for (IOWorker* worker : m_idle)
        DestroyWorker(worker);
    m_idle.clear();
    Thread::DestroyMutex(&m_mutex);
}

void IOWorkerPool::DestroyWorker(IOWorker* worker)
{
    if (worker->m_thread != nullptr) {
        worker->m_job.store(nullptr, std::memory_order_release);
        Thread::SignalEvent(&worker->m_startEvent);
        Thread::Join(worker->m_thread);
        Thread::Release(worker->m_thread);
    }
    Thread::CloseEvent(&worker->m_startEvent);
    Thread::CloseEvent(&worker->m_doneEvent);
    worker->~IOWorker();
    Memory::Free(worker);
}

void IOWorkerPool::Take(IOWorkerPool* pool, uint32_t count, IOWorker** out)
{
    if (count == 0)
        return;
    Thread::MutexLock lock(&pool->m_mutex);
    uint32_t taken = 0;
    while (taken < count && !pool->m_idle.empty()) {
        out[taken++] = pool->m_idle.back();
        pool->m_idle.pop_back();
    }
    for (; taken < count; ++taken) {
        void* memory = Memory::Allocate(sizeof(IOWorker), Memory::k_zeroFill, __FILE__, __LINE__, "IOWorker");
        IOWorker* worker = new (memory) IOWorker();
        IOWorker::Create(worker);
        out[taken] = worker;
    }
}

void IOWorkerPool::GiveBack(IOWorkerPool* pool, uint32_t count, IOWorker** workers)
{
    if (count == 0)
        return;
    Thread::MutexLock lock(&pool->m_mutex);
    for (uint32_t i = 0; i < count; ++i)
        pool->m_idle.push_back(workers[i]);
}

uint32_t IOWorkerPool::GetIdleCount()
{
    Thread::MutexLock lock(&m_mutex);
    return uint32_t(m_idle.size());
}

IOWorkerPool* IOWorkerPool::GetShared()
{
    static IOWorkerPool pool;
    return &pool;
}

}  // namespace Varnholt
