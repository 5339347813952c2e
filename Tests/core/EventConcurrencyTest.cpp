#include "System/Thread/Thread.h"

#include "System/Time/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Thread = Varnholt::Thread;
using Thread::REvent;
using Thread::ThreadRecord;

namespace {

// Generous time-outs for a loaded machine: only a lost signal waits this long.
constexpr uint32_t kPatienceMs = 60000;

class Event : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Thread::CreateEvent(&event)); }
    void TearDown() override { Thread::CloseEvent(&event); }
    REvent event;
};

TEST_F(Event, SignalsDoNotAccumulate)
{
    EXPECT_FALSE(Thread::WaitEventTimeout(0, &event));
    Thread::SignalEvent(&event);
    Thread::SignalEvent(&event);
    EXPECT_TRUE(Thread::WaitEventTimeout(0, &event));
    EXPECT_FALSE(Thread::WaitEventTimeout(0, &event));

    // WaitEvent clears the event, too.
    Thread::SignalEvent(&event);
    Thread::WaitEvent(&event);
    EXPECT_FALSE(Thread::WaitEventTimeout(0, &event));
    // A set event is taken by a timed wait without waiting.
    Thread::SignalEvent(&event);
    EXPECT_TRUE(Thread::WaitEventTimeout(kPatienceMs, &event));
}

// Runs the work on a thread of its own and tells whether it finished within
// the limit. A wait whose time-out is broken would otherwise hang the suite
// until ctest gives up; the limit is far beyond any honest wait, and a hung
// thread is left behind (with what it uses) rather than joined.
bool FinishesWithin(std::chrono::seconds limit, std::function<void()> work)
{
    struct State {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    auto state = std::make_shared<State>();
    std::thread([state, work = std::move(work)] {
        work();
        std::lock_guard<std::mutex> lock(state->mutex);
        state->finished = true;
        state->done.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->done.wait_for(lock, limit, [&] { return state->finished; });
}

TEST(EventTimeOut, TimedWaitOnAClearEventFailsAfterTheTimeOut)
{
    // What the wait uses lives on the heap: a wait that never ends keeps it.
    struct Wait {
        REvent event;
        std::atomic<bool> result{true};
        std::atomic<uint64_t> waited{0};
    };
    auto wait = std::make_shared<Wait>();
    ASSERT_TRUE(Thread::CreateEvent(&wait->event));
    const bool finished = FinishesWithin(std::chrono::seconds(30), [wait] {
        const uint64_t start = Varnholt::Time::GetNanoseconds();
        wait->result = Thread::WaitEventTimeout(50, &wait->event);
        wait->waited = Varnholt::Time::GetNanoseconds() - start;
    });
    ASSERT_TRUE(finished) << "a timed wait on a clear event did not end";
    EXPECT_FALSE(wait->result.load());
    EXPECT_GE(wait->waited.load(), 50000000u);
    Thread::CloseEvent(&wait->event);
}

struct Signaller {
    REvent* event;
    uint32_t delayMs;
};

uint32_t SignalLater(void* argument)
{
    Signaller* s = static_cast<Signaller*>(argument);
    Thread::Sleep(s->delayMs);
    Thread::SignalEvent(s->event);
    return 0;
}

TEST_F(Event, TimedWaitSucceedsWhenAnotherThreadSignalsInTime)
{
    Signaller signaller{&event, 20};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(SignalLater, &signaller, &record, "signaller", 0));
    EXPECT_TRUE(Thread::WaitEventTimeout(kPatienceMs, &event));
    EXPECT_TRUE(Thread::Join(record));
    Thread::Release(record);
    EXPECT_FALSE(Thread::WaitEventTimeout(0, &event));
}

struct PingPong {
    REvent ping;
    REvent pong;
    int rounds;
    std::atomic<int> answered{0};
    std::atomic<bool> timedOut{false};
};

uint32_t Answer(void* argument)
{
    PingPong* game = static_cast<PingPong*>(argument);
    for (int i = 0; i < game->rounds; ++i) {
        if (!Thread::WaitEventTimeout(kPatienceMs, &game->ping)) {
            game->timedOut.store(true);
            return 1;
        }
        game->answered.fetch_add(1);
        Thread::SignalEvent(&game->pong);
    }
    return 0;
}

TEST(EventPingPong, TwoThreadsTakeTurns)
{
    PingPong game;
    game.rounds = 2000;
    ASSERT_TRUE(Thread::CreateEvent(&game.ping));
    ASSERT_TRUE(Thread::CreateEvent(&game.pong));
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(Answer, &game, &record, "pong", 0));
    for (int i = 0; i < game.rounds; ++i) {
        Thread::SignalEvent(&game.ping);
        // Alternate the two kinds of wait.
        if (i % 2 == 0)
            ASSERT_TRUE(Thread::WaitEventTimeout(kPatienceMs, &game.pong)) << i;
        else
            Thread::WaitEvent(&game.pong);
        // Each answer follows exactly one ping.
        ASSERT_EQ(game.answered.load(), i + 1);
    }
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_EQ(record->exitCode, 0u);
    EXPECT_FALSE(game.timedOut.load());
    Thread::Release(record);
    Thread::CloseEvent(&game.ping);
    Thread::CloseEvent(&game.pong);
}

struct Crowd {
    REvent* event;
    std::atomic<int> go{0};
    int signals;
};

uint32_t SignalMany(void* argument)
{
    Crowd* crowd = static_cast<Crowd*>(argument);
    crowd->go.fetch_add(1);
    for (int i = 0; i < crowd->signals; ++i)
        Thread::SignalEvent(crowd->event);
    return 0;
}

TEST_F(Event, ConcurrentSignallersLeaveOneSignal)
{
    constexpr int kThreads = 8;
    Crowd crowd{&event, {0}, 2000};
    ThreadRecord* records[kThreads] = {};
    for (auto*& record : records)
        ASSERT_TRUE(Thread::Create(SignalMany, &crowd, &record, "signaller", 0));
    for (ThreadRecord* record : records) {
        EXPECT_TRUE(Thread::Join(record));
        Thread::Release(record);
    }
    EXPECT_TRUE(Thread::WaitEventTimeout(0, &event));
    EXPECT_FALSE(Thread::WaitEventTimeout(0, &event));
}

struct Waiters {
    REvent* event;
    REvent woken;
    std::atomic<int> passed{0};
};

uint32_t WaitOnce(void* argument)
{
    Waiters* w = static_cast<Waiters*>(argument);
    Thread::WaitEvent(w->event);
    w->passed.fetch_add(1);
    Thread::SignalEvent(&w->woken);
    return 0;
}

TEST_F(Event, OneSignalReleasesOneWaiter)
{
    constexpr int kThreads = 4;
    Waiters waiters{&event, {}, {0}};
    ASSERT_TRUE(Thread::CreateEvent(&waiters.woken));
    ThreadRecord* records[kThreads] = {};
    for (auto*& record : records)
        ASSERT_TRUE(Thread::Create(WaitOnce, &waiters, &record, "waiter", 0));
    for (int i = 0; i < kThreads; ++i) {
        Thread::SignalEvent(&event);
        ASSERT_TRUE(Thread::WaitEventTimeout(kPatienceMs, &waiters.woken)) << i;
        // The signal was cleared by the waiter it released: at most one
        // passed for it (a second one would show up here or in the end).
        EXPECT_LE(waiters.passed.load(), i + 1);
    }
    for (ThreadRecord* record : records) {
        EXPECT_TRUE(Thread::Join(record));
        Thread::Release(record);
    }
    EXPECT_EQ(waiters.passed.load(), kThreads);
    EXPECT_FALSE(Thread::WaitEventTimeout(0, &event));
    Thread::CloseEvent(&waiters.woken);
}

}  // namespace
