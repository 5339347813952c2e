// The main thread's queue of posted functions: the front end's run loop.
//
// Every request is its own record of function and argument, served in the
// order posted. A poster that waits has a completion of its own (mutex,
// condition variable and flag), so many threads may wait at once and each
// wakes only for its own request. A post with wait made on the main thread
// runs the function at once: the main thread cannot wait for itself.
//
// The thread that constructs the queue is its main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace FrontEnd {

using PostedFunction = void (*)(void* argument);

class MainThreadQueue {
public:
    MainThreadQueue();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    bool IsMainThread() const { return std::this_thread::get_id() == m_mainThread; }

    // Queues the function; with wait the caller is blocked until the main
    // thread has run it (on the main thread it runs at once).
    void Post(PostedFunction function, void* argument, bool wait);

    // Main thread: runs the queued requests one by one, waiting for more,
    // until Stop. Requests posted after Stop stay queued for RunPending.
    void Run();
    // Main thread: runs what is queued now and returns.
    void RunPending();
    // Any thread: makes Run return after the request it is serving.
    void Stop();

    // Called on the posting thread after a request is queued into an empty
    // queue, so that a main loop waiting somewhere else than Run (GTK's)
    // learns of it; such a loop must look at HasPending before it sleeps.
    // Set it before other threads post; null removes it.
    using WakeFunction = void (*)(void* context);
    void SetWakeFunction(WakeFunction wake, void* context);
    // Whether a request is queued.
    bool HasPending() const;

private:
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    struct Request {
        PostedFunction function = nullptr;
        void* argument = nullptr;
        std::shared_ptr<Completion> completion;  // null: nobody waits
    };

    // Takes the next request under the lock; false when none is queued.
    bool TakeNext(Request& request);
    static void Serve(const Request& request);

    const std::thread::id m_mainThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_posted;
    WakeFunction m_wake = nullptr;
    void* m_wakeContext = nullptr;
    std::deque<Request> m_requests;
    bool m_stopping = false;
};

}  // namespace FrontEnd
