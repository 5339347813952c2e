/*
 * Checks how work crosses between threads: functions posted from other threads run on the main
 * thread, here the one running the test body, and a stop request made there reaches a worker. The
 * bridge is put in place before the first post, and the main thread must then drain it or finish
 * its threads, because a post made with wait blocks its sender until the function has run.
 * Arguments travel as bare pointers, so what they point to has to outlive the posts. The last test
 * covers the case with no bridge in place.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"

using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;

namespace {

// One posted function's record: which poster, which of its posts, and
// whether it ran on the main thread.
struct Ran {
    int poster;
    int sequence;
    bool onMainThread;
};

// The argument of one post. It carries the bridge so that the posted function can ask which thread
// it is on.
struct Post {
    RecordingBridge* bridge;
    std::vector<Ran>* log;  // touched only on the main thread
    int poster;
    int sequence;
};

void RecordPost(void* argument)
{
    auto* post = static_cast<Post*>(argument);
    post->log->push_back(Ran{post->poster, post->sequence, post->bridge->IsMainThread()});
}

TEST(SeamsConcurrency, PostsFromSeveralThreadsRunInOrderOnTheMainThread)
{
    constexpr int k_threads = 4;
    constexpr int k_posts = 200;
    RecordingBridge bridge;
    ScopedUIBridge use(bridge);
    std::vector<Ran> log;
    // Filled completely before a thread starts, because the posts hand out addresses of these
    // elements and a growing vector would move them.
    std::vector<std::vector<Post>> posts(k_threads);
    for (int t = 0; t < k_threads; ++t)
        for (int i = 0; i < k_posts; ++i)
            posts[t].push_back(Post{&bridge, &log, t, i});

    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            for (Post& post : posts[t])
                RunOnMainThread(RecordPost, &post, false);
        });
    // The log has no lock: its size is read here on the same thread that runs the posted functions
    // and appends to it.
    ASSERT_TRUE(bridge.DrainUntil([&] { return log.size() == size_t(k_threads * k_posts); }));
    for (std::thread& thread : threads)
        thread.join();

    // The expected next sequence of each poster, starting at 0. Order is checked within one poster
    // and not between them: 0/0, 1/0, 0/1 passes, while 0/1 ahead of 0/0 fails.
    std::map<int, int> next;
    for (const Ran& ran : log) {
        EXPECT_TRUE(ran.onMainThread);
        EXPECT_EQ(ran.sequence, next[ran.poster]++) << "poster " << ran.poster;
    }
}

// Atomic because the worker and the main thread both touch these flags.
struct WaitedPost {
    std::atomic<bool> ran{false};
    std::atomic<bool> seenAfterReturn{false};
};

void MarkRan(void* argument) { static_cast<WaitedPost*>(argument)->ran.store(true); }

TEST(SeamsConcurrency, APostWithWaitReturnsOnlyAfterItsFunctionRan)
{
    RecordingBridge bridge;
    ScopedUIBridge use(bridge);
    WaitedPost post;
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        RunOnMainThread(MarkRan, &post, true);
        // Copied straight after the return, so a wait that came back too early could be caught as
        // false.
        post.seenAfterReturn.store(post.ran.load());
        returned.store(true);
    });
    // Nothing runs the post until the main thread drains: the worker is
    // still waiting.
    ASSERT_TRUE(bridge.DrainUntil([&] { return bridge.Pending() == 0 && post.ran.load(); }));
    // The function having run does not mean the worker has gone on yet, so this waits for its
    // return as well.
    ASSERT_TRUE(bridge.DrainUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(post.seenAfterReturn.load());
}

// A thread started through the bridge: it posts back both ways and counts
// what came back.
struct Worker {
    RecordingBridge* bridge;
    std::atomic<int>* posted;
    std::atomic<int>* ranOnMain;
};

void CountOnMain(void* argument)
{
    auto* worker = static_cast<Worker*>(argument);
    // A run on another thread is left uncounted, and the totals the tests wait for would then fall
    // short.
    if (worker->bridge->IsMainThread())
        worker->ranOnMain->fetch_add(1);
}

void WorkerBody(void* argument)
{
    auto* worker = static_cast<Worker*>(argument);
    for (int i = 0; i < 50; ++i) {
        // Even turns wait and odd ones do not, so each thread makes 25 posts of each kind.
        RunOnMainThread(CountOnMain, worker, i % 2 == 0);
        worker->posted->fetch_add(1);
    }
}

TEST(SeamsConcurrency, StartedThreadsPostBackWhileTheMainThreadDrains)
{
    std::atomic<int> posted{0};
    std::atomic<int> ranOnMain{0};
    {
        RecordingBridge bridge;
        ScopedUIBridge use(bridge);
        // Sized once, since each thread keeps a pointer to its element.
        std::vector<Worker> workers(4, Worker{&bridge, &posted, &ranOnMain});
        for (Worker& worker : workers)
            StartUIThread(WorkerBody, &worker);
        ASSERT_TRUE(bridge.DrainUntil([&] { return ranOnMain.load() == 4 * 50; }));
        EXPECT_EQ(bridge.CallsOf("StartUIThread").size(), 4u);
        // The last post, number 49, does not wait, so its function may run before the thread has
        // raised its own count. Finishing the threads first makes the total below exact.
        bridge.FinishThreads();
    }
    EXPECT_EQ(posted.load(), 4 * 50);
}

TEST(SeamsConcurrency, FinishingTheThreadsServesTheirPosts)
{
    std::atomic<int> posted{0};
    std::atomic<int> ranOnMain{0};
    Worker worker{nullptr, &posted, &ranOnMain};
    {
        RecordingBridge bridge;
        ScopedUIBridge use(bridge);
        // Set before the thread starts, as the posted functions read it.
        worker.bridge = &bridge;
        StartUIThread(WorkerBody, &worker);
        // No drain before: the waiting posts are served while the thread
        // is finished.
        bridge.FinishThreads();
    }
    EXPECT_EQ(posted.load(), 50);
    EXPECT_EQ(ranOnMain.load(), 50);
}

TEST(SeamsConcurrency, TheStopRequestCrossesThreads)
{
    ScriptedEngine engine;
    ScopedEngineServices use(engine);
    std::atomic<bool> stopped{false};
    // Spins until the request is seen; if it did not cross over, the join below would not return.
    std::thread install([&] {
        while (!InstallerEngine::IsCancelRequested())
            std::this_thread::yield();
        stopped.store(true);
    });
    InstallerEngine::Cancel();
    install.join();
    EXPECT_TRUE(stopped.load());
}

void SetFlag(void* argument) { static_cast<std::atomic<bool>*>(argument)->store(true); }

TEST(SeamsConcurrency, WithoutAFrontEndAStartedThreadStillRuns)
{
    // Static, because no bridge is there to finish the thread and the flag must not depend on this
    // test's stack.
    static std::atomic<bool> ran{false};
    StartUIThread(SetFlag, &ran);
    while (!ran.load())
        std::this_thread::yield();
    // Posts from it would be dropped: there is no main thread to run them.
    std::atomic<bool> posted{false};
    // Asks to wait, yet has to return at once without running the function; blocking here would
    // hang the test.
    RunOnMainThread(SetFlag, &posted, true);
    EXPECT_FALSE(posted.load());
}

}  // namespace
