#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Packages/IOUnit/WorkerPool.h"

namespace Varnholt {
namespace {

// Threads of this process, from /proc.
int ThreadCount()
{
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

// Waits (generously) for the thread count to reach a value; a thread that
// has been joined may linger in /proc for a moment.
bool WaitForThreadCount(int expected)
{
    for (int i = 0; i < 60000; ++i) {
        if (ThreadCount() == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

uint32_t CountJob(void* argument)
{
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return 0;
}

TEST(WorkerPoolTest, TakeCreatesWorkersAndReusesTheLastGivenBack)
{
    const int before = ThreadCount();
    auto* pool = new IOWorkerPool();
    IOWorker* first[3] = {};
    IOWorkerPool::Take(pool, 3, first);
    for (IOWorker* worker : first) {
        ASSERT_NE(worker, nullptr);
        EXPECT_TRUE(worker->HasThread());
    }
    // At least three: a sanitizer runtime may start a helper thread of its
    // own with the first thread of the process. Later counts are taken
    // relative to this one.
    const int withThree = ThreadCount();
    EXPECT_GE(withThree, before + 3);
    EXPECT_EQ(pool->GetIdleCount(), 0u);

    IOWorkerPool::GiveBack(pool, 3, first);
    EXPECT_EQ(pool->GetIdleCount(), 3u);

    // Taken from the end of the idle list: the last two given back.
    IOWorker* second[2] = {};
    IOWorkerPool::Take(pool, 2, second);
    EXPECT_EQ(second[0], first[2]);
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(ThreadCount(), withThree);

    // One idle worker left; a third is created.
    IOWorker* third[2] = {};
    IOWorkerPool::Take(pool, 2, third);
    EXPECT_EQ(third[0], first[0]);
    EXPECT_EQ(ThreadCount(), withThree + 1);

    // Reused workers still run jobs.
    std::atomic<int> runs{0};
    for (IOWorker* worker : {second[0], second[1], third[0], third[1]})
        ASSERT_TRUE(IOWorker::Post(worker, &CountJob, &runs));
    for (IOWorker* worker : {second[0], second[1], third[0], third[1]})
        Thread::WaitEvent(worker->GetDoneEvent());
    EXPECT_EQ(runs.load(), 4);

    IOWorkerPool::Take(pool, 0, nullptr);
    IOWorkerPool::GiveBack(pool, 0, nullptr);
    IOWorkerPool::GiveBack(pool, 2, second);
    IOWorkerPool::GiveBack(pool, 2, third);

    // Destruction ends every idle worker's thread: each wakes in its start
    // wait, sees no job and returns.
    delete pool;
    EXPECT_TRUE(WaitForThreadCount(withThree - 3));
}

struct BlockingJob {
    Thread::REvent release;
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};

    static uint32_t Run(void* argument)
    {
        auto* job = static_cast<BlockingJob*>(argument);
        job->started = true;
        Thread::WaitEvent(&job->release);
        job->runs.fetch_add(1);
        return 0;
    }
};

TEST(WorkerPoolTest, PostToABusyWorkerIsRefusedAndLeavesTheRunningJobAlone)
{
    IOWorkerPool pool;
    IOWorker* worker = nullptr;
    IOWorkerPool::Take(&pool, 1, &worker);

    BlockingJob job;
    ASSERT_TRUE(Thread::CreateEvent(&job.release));
    ASSERT_TRUE(IOWorker::Post(worker, &BlockingJob::Run, &job));

    std::atomic<int> other{0};
    EXPECT_FALSE(IOWorker::Post(worker, &CountJob, &other));

    Thread::SignalEvent(&job.release);
    Thread::WaitEvent(worker->GetDoneEvent());
    EXPECT_EQ(job.runs.load(), 1);
    EXPECT_EQ(other.load(), 0);

    // Done: the worker takes a new job.
    ASSERT_TRUE(IOWorker::Post(worker, &CountJob, &other));
    Thread::WaitEvent(worker->GetDoneEvent());
    EXPECT_EQ(other.load(), 1);

    IOWorkerPool::GiveBack(&pool, 1, &worker);
    Thread::CloseEvent(&job.release);
}

// A worker whose thread could not be started still serves its user: the job
// runs on the posting thread and done is signalled, so the user's wait and
// give-back work as for any other worker.
TEST(WorkerPoolTest, WorkerWithoutAThreadRunsTheJobOnPost)
{
    IOWorker worker;
    ASSERT_TRUE(Thread::CreateEvent(&worker.m_startEvent));
    ASSERT_TRUE(Thread::CreateEvent(&worker.m_doneEvent));
    ASSERT_FALSE(worker.HasThread());

    std::atomic<int> runs{0};
    ASSERT_TRUE(IOWorker::Post(&worker, &CountJob, &runs));
    EXPECT_EQ(runs.load(), 1);
    Thread::WaitEvent(worker.GetDoneEvent());
    ASSERT_TRUE(IOWorker::Post(&worker, &CountJob, &runs));
    Thread::WaitEvent(worker.GetDoneEvent());
    EXPECT_EQ(runs.load(), 2);

    Thread::CloseEvent(&worker.m_startEvent);
    Thread::CloseEvent(&worker.m_doneEvent);
}

TEST(WorkerPoolTest, SharedPoolIsOneProcessWidePool)
{
    EXPECT_EQ(IOWorkerPool::GetShared(), IOWorkerPool::GetShared());
    IOWorker* worker = nullptr;
    IOWorkerPool::Take(IOWorkerPool::GetShared(), 1, &worker);
    std::atomic<int> runs{0};
    ASSERT_TRUE(IOWorker::Post(worker, &CountJob, &runs));
    Thread::WaitEvent(worker->GetDoneEvent());
    EXPECT_EQ(runs.load(), 1);
    IOWorkerPool::GiveBack(IOWorkerPool::GetShared(), 1, &worker);
}

}  // namespace
}  // namespace Varnholt
