/*
 * Checks the order and the waiting rules of a queue that carries functions from other threads to
 * the main thread. The thread that creates the queue acts as the main thread and serves posts
 * through RunPending or Run. Posts pass a bare pointer, so each argument has to stay alive until
 * its function has run. Run goes on until Stop, which the tests post as the last function.
 */
#include "FrontEnd/MainThreadQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using FrontEnd::MainThreadQueue;

namespace {

struct Recorder {
    // Guards the order while functions append to it. The tests read it without the lock, after the
    // posting is over.
    std::mutex mutex;
    std::vector<int> order;
};

struct Step {
    Recorder* recorder;
    int number;
};

void RecordStep(void* argument)
{
    Step* step = static_cast<Step*>(argument);
    std::lock_guard<std::mutex> lock(step->recorder->mutex);
    step->recorder->order.push_back(step->number);
}

void StopQueue(void* queue) { static_cast<MainThreadQueue*>(queue)->Stop(); }

TEST(MainThreadQueueTest, PostsWithoutWaitRunInOrderEvenOnTheMainThread)
{
    MainThreadQueue queue;
    Recorder recorder;
    std::vector<Step> steps;
    for (int i = 0; i < 20; ++i)
        steps.push_back({&recorder, i});
    // Posting starts only after the vector is full, because growing it would move the steps that
    // queued pointers refer to.
    for (Step& step : steps)
        queue.Post(RecordStep, &step, false);
    EXPECT_TRUE(recorder.order.empty()) << "a post without wait is queued, not run";
    queue.RunPending();
    ASSERT_EQ(recorder.order.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(recorder.order[i], i);
}

TEST(MainThreadQueueTest, WaitOnTheMainThreadRunsAtOnceAheadOfQueuedPosts)
{
    MainThreadQueue queue;
    Recorder recorder;
    Step queued{&recorder, 1};
    Step immediate{&recorder, 2};
    queue.Post(RecordStep, &queued, false);
    // Waiting for the queue on its own thread would never end, so the function runs inside Post
    // and overtakes the one already queued.
    queue.Post(RecordStep, &immediate, true);
    ASSERT_EQ(recorder.order, std::vector<int>{2});
    queue.RunPending();
    EXPECT_EQ(recorder.order, (std::vector<int>{2, 1}));
}

TEST(MainThreadQueueTest, OrderFromOneOtherThreadIsKeptAndStopEndsRun)
{
    MainThreadQueue queue;
    Recorder recorder;
    std::vector<Step> steps;
    for (int i = 0; i < 100; ++i)
        steps.push_back({&recorder, i});
    std::thread poster([&] {
        // Steps 0, 10, 20 and so on wait, the others do not. This shows that a waiting post from
        // another thread does not overtake earlier ones.
        for (Step& step : steps)
            queue.Post(RecordStep, &step, (step.number % 10) == 0);
        // Posted after all steps, so Run cannot end before the hundredth has been recorded.
        queue.Post(StopQueue, &queue, false);
    });
    queue.Run();
    poster.join();
    ASSERT_EQ(recorder.order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(recorder.order[i], i);
}

// Many threads wait at once; each returns only after its own function ran,
// and the main thread serves them all.
TEST(MainThreadQueueConcurrencyTest, ManyWaitingThreadsEachSeeTheirOwnRequestDone)
{
    MainThreadQueue queue;
    constexpr int k_threads = 12;
    constexpr int k_postsEach = 40;
    std::atomic<int> served{0};
    std::atomic<int> finished{0};
    std::atomic<bool> sawUnfinished{false};
    struct Request {
        std::atomic<int>* served;
        bool done = false;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < k_postsEach; ++i) {
                // Lives on the stack of the posting thread, which works only because a waiting
                // Post does not return before the function has used it.
                Request request{&served};
                queue.Post(
                    [](void* argument) {
                        Request* r = static_cast<Request*>(argument);
                        r->done = true;
                        r->served->fetch_add(1);
                    },
                    &request, true);
                if (!request.done)
                    sawUnfinished = true;
            }
            // fetch_add returns the old value, so only the last of the 12 threads sees 11 + 1 ==
            // 12 and stops the queue, once every waiting post is done.
            if (finished.fetch_add(1) + 1 == k_threads)
                queue.Post(StopQueue, &queue, false);
        });
    }
    queue.Run();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(sawUnfinished.load());
    // 12 threads with 40 posts each make 480 calls, none lost and none run twice.
    EXPECT_EQ(served.load(), k_threads * k_postsEach);
}

}  // namespace
