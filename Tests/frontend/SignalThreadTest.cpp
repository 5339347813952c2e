// The unattended program's stop signals reach its signal thread even when a
// thread the program did not start (a library's, made before main) leaves
// them unblocked.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "FrontEnd/Unattended/SignalThread.h"

namespace {

using FrontEnd::SignalThread;

// Records what the signal thread hands on, and lets a test wait for it.
class Received {
public:
    void Add(int signal)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signals.push_back(signal);
        m_changed.notify_all();
    }
    bool WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_signals.size() >= count; });
    }
    std::vector<int> Signals()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signals;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_signals;
};

TEST(SignalThreadTest, AThreadThatLeavesTheSignalsUnblockedPassesThemOn)
{
    // Stands in for a library's thread: started before the mask is set, so
    // the kernel must deliver a process's stop signal to it, the only thread
    // that does not block them.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::thread library([&] {
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return finished; });
    });

    SignalThread::BlockSignals();
    Received received;
    SignalThread signals;
    // A signal before the signal thread runs is kept for it.
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    signals.Start([&received](int signal) { received.Add(signal); });
    ASSERT_TRUE(received.WaitFor(1));
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(received.WaitFor(2));
    // Another process's SIGUSR2 (the thread's own wake-up) is ignored, and a
    // stop after it still arrives.
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
    ASSERT_TRUE(received.WaitFor(3));
    signals.Stop();
    EXPECT_EQ(received.Signals(), (std::vector<int>{SIGINT, SIGTERM, SIGINT}));

    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    library.join();
}

}  // namespace
