#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "Packages/IOUnit/WorkerPool.h"

namespace Varnholt {
namespace {

// Several users take, post to, wait on and give back workers of one pool at
// the same time. A worker must never be handed to two users at once, every
// posted job must run exactly once, and the pool must end with every worker
// idle (and join them all when it is destroyed).
TEST(WorkerPoolConcurrencyTest, TakePostAndGiveBackFromSeveralThreads)
{
    constexpr int k_users = 8;
    constexpr int k_rounds = 150;
    constexpr uint32_t k_maxTake = 3;

    auto* pool = new IOWorkerPool();
    std::mutex inUseMutex;
    std::set<IOWorker*> inUse;
    std::atomic<int> duplicates{0};
    std::atomic<int> refusedPosts{0};

    struct Job {
        std::atomic<int>* counter;
        int* slot;  // written only by the worker that runs the job
        static uint32_t Run(void* argument)
        {
            auto* job = static_cast<Job*>(argument);
            *job->slot += 1;
            job->counter->fetch_add(1, std::memory_order_relaxed);
            return 0;
        }
    };
    std::atomic<int> jobsRun{0};
    std::vector<int> slots(size_t(k_users) * k_rounds * k_maxTake, 0);

    auto user = [&](int id) {
        for (int round = 0; round < k_rounds; ++round) {
            const uint32_t count = 1 + uint32_t((id + round) % k_maxTake);
            IOWorker* workers[k_maxTake] = {};
            IOWorkerPool::Take(pool, count, workers);
            {
                std::lock_guard<std::mutex> lock(inUseMutex);
                for (uint32_t i = 0; i < count; ++i)
                    if (!inUse.insert(workers[i]).second)
                        duplicates.fetch_add(1);
            }
            Job jobs[k_maxTake];
            for (uint32_t i = 0; i < count; ++i) {
                jobs[i] = Job{&jobsRun, &slots[(size_t(id) * k_rounds + round) * k_maxTake + i]};
                if (!IOWorker::Post(workers[i], &Job::Run, &jobs[i]))
                    refusedPosts.fetch_add(1);
            }
            for (uint32_t i = 0; i < count; ++i)
                Thread::WaitEvent(workers[i]->GetDoneEvent());
            {
                std::lock_guard<std::mutex> lock(inUseMutex);
                for (uint32_t i = 0; i < count; ++i)
                    inUse.erase(workers[i]);
            }
            IOWorkerPool::GiveBack(pool, count, workers);
        }
    };

    std::vector<std::thread> threads;
    for (int id = 0; id < k_users; ++id)
        threads.emplace_back(user, id);
    for (std::thread& thread : threads)
        thread.join();

    EXPECT_EQ(duplicates.load(), 0);
    EXPECT_EQ(refusedPosts.load(), 0);
    int expectedJobs = 0;
    for (int id = 0; id < k_users; ++id)
        for (int round = 0; round < k_rounds; ++round)
            expectedJobs += 1 + (id + round) % int(k_maxTake);
    EXPECT_EQ(jobsRun.load(), expectedJobs);
    int slotTotal = 0;
    for (int value : slots) {
        EXPECT_LE(value, 1);
        slotTotal += value;
    }
    EXPECT_EQ(slotTotal, expectedJobs);

    // Never more workers than were taken at once at most.
    const uint32_t idle = pool->GetIdleCount();
    EXPECT_GE(idle, 1u);
    EXPECT_LE(idle, uint32_t(k_users) * k_maxTake);
    delete pool;
}

// Hand-overs back to back, as the sector units make them: the next job is
// posted while the worker still watches its slot after the last one, and
// WaitDone returns by watching the slot as often as by sleeping. Every job
// runs once, its writes are seen after WaitDone, no done signal is left over
// for the next wait (which would return before its job ran), and a pool
// destroyed while its workers watch still stops them all.
TEST(WorkerPoolConcurrencyTest, WaitDoneSeesEveryJobOfBackToBackHandOvers)
{
    constexpr uint32_t k_workers = 3;
    constexpr int k_rounds = 3000;
    struct Job {
        int round = -1;
        int seen = 0;
        bool slow = false;
        static uint32_t Run(void* argument)
        {
            auto* job = static_cast<Job*>(argument);
            if (job->slow)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            job->seen += 1;
            return 0;
        }
    };
    auto* pool = new IOWorkerPool();
    IOWorker* workers[k_workers] = {};
    IOWorkerPool::Take(pool, k_workers, workers);
    int wrong = 0;
    for (int round = 0; round < k_rounds; ++round) {
        Job jobs[k_workers];
        for (uint32_t i = 0; i < k_workers; ++i) {
            // Now and then a job outlasts the watch, so that WaitDone sleeps.
            jobs[i].slow = round % 97 == int(i);
            ASSERT_TRUE(IOWorker::Post(workers[i], &Job::Run, &jobs[i])) << round;
        }
        for (uint32_t i = 0; i < k_workers; ++i) {
            IOWorker::WaitDone(workers[i]);
            wrong += jobs[i].seen == 1 ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong, 0);
    IOWorkerPool::GiveBack(pool, k_workers, workers);
    delete pool;
}

}  // namespace
}  // namespace Varnholt
