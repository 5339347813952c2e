#pragma once

// The pool of idle IO worker threads that the sector and checksum units
// borrow for the parallel part of a request. A worker waits for one job at a
// time, runs it and signals its done event. The pool grows on demand and
// never shrinks; its idle workers are stopped when the pool is destroyed.
//
// Use: Take workers, Post one job to each, WaitDone on each, GiveBack. Only
// workers whose jobs are done may be given back.
//
// A hand-over through the events alone costs a sleep and a wake-up on each
// side, which is longer than decoding a part of a few sectors. So each side
// first watches the job slot for a short while before it sleeps on its
// event: a worker that has just finished a job, for the next one; a user, for
// the end of the job it posted. The events still carry every hand-over, and
// a wait that saw the slot change only collects the signal already on its
// way.

#include <atomic>
#include <cstdint>
#include <vector>

#include "System/Thread/Thread.h"

namespace Varnholt {

class IOWorker {
public:
    using Job = uint32_t (*)(void* argument);

    // Creates the events, clears the job and starts the thread (empty name,
    // a 256 KiB stack). The result is that of the thread start. A worker
    // whose thread could not be started still serves its user: Post then
    // runs the job on the posting thread and signals done before returning.
    static bool Create(IOWorker* worker);

    // False when the worker still has a job (the running job is left alone);
    // otherwise stores the job and its argument and signals the start event.
    static bool Post(IOWorker* worker, Job job, void* argument);

    // Signalled by the worker each time a job has run.
    Thread::REvent* GetDoneEvent() { return &m_doneEvent; }

    // Returns once the job posted to the worker has run (its done event has
    // been collected). REQUIRES: a job was posted and not yet waited for.
    static void WaitDone(IOWorker* worker);

    bool HasThread() const { return m_thread != nullptr; }

    Thread::ThreadRecord* m_thread = nullptr;
    Thread::REvent m_startEvent;
    Thread::REvent m_doneEvent;
    std::atomic<Job> m_job{nullptr};
    void* m_argument = nullptr;

private:
    static uint32_t ThreadProcedure(void* worker);
};

class IOWorkerPool {
public:
    IOWorkerPool();
    // Stops and frees every idle worker: its start event is signalled with
    // no job, its thread joined. Workers not idle at this moment are not
    // touched.
    ~IOWorkerPool();

    IOWorkerPool(const IOWorkerPool&) = delete;
    IOWorkerPool& operator=(const IOWorkerPool&) = delete;

    // Fills out[0..count) with idle workers taken from the end of the idle
    // list, then with new workers. Nothing for a count of 0.
    static void Take(IOWorkerPool* pool, uint32_t count, IOWorker** out);
    // Appends the workers to the idle list in array order. Nothing for a
    // count of 0.
    static void GiveBack(IOWorkerPool* pool, uint32_t count, IOWorker** workers);

    // The process-wide pool that the stream units borrow from; created on
    // first use and destroyed at exit. The archive registry shares it.
    static IOWorkerPool* GetShared();

    uint32_t GetIdleCount();

private:
    static void DestroyWorker(IOWorker* worker);

    Thread::Mutex m_mutex;
    std::vector<IOWorker*> m_idle;
};

}  // namespace Varnholt
