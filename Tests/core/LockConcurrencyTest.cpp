/*
 * Races real threads against the one-time call and the recursive mutex, and checks what the other
 * threads could observe. RunThreads starts the racers on one shared argument and joins them before
 * returning, so a test can read the results afterwards without a lock. That argument is a struct
 * on the test's stack with the primitive under test and the tallies. Its atomics record what
 * happened, while the plain results depend on the primitive alone for exclusion and visibility.
 */
#include "System/Thread/Thread.h"

#include "System/Time/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Thread = Varnholt::Thread;
using Thread::ThreadRecord;

namespace {

constexpr int kThreads = 8;

// Starts kThreads threads on procedure(argument) and joins them.
void RunThreads(Thread::ThreadProcedure procedure, void* argument)
{
    ThreadRecord* records[kThreads] = {};
    for (auto*& record : records)
        ASSERT_TRUE(Thread::Create(procedure, argument, &record, "racer", 0));
    for (ThreadRecord* record : records) {
        EXPECT_TRUE(Thread::Join(record));
        Thread::Release(record);
    }
}

struct OnceRace {
    Thread::CallOnceGuard* guard;
    std::atomic<int> arrived{0};
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> returnedEarly{0};
    int plainValue = 0;  // written by the once-function without a lock
};

void SlowInitialise(void* argument)
{
    OnceRace* race = static_cast<OnceRace*>(argument);
    race->runs.fetch_add(1);
    Thread::Sleep(20);  // let the other callers pile up behind it
    race->plainValue = 42;
    // Set last, after the plain write, so a caller that still reads false has left CallOnce before
    // the function ended.
    race->finished.store(true);
}

uint32_t CallTheOnce(void* argument)
{
    OnceRace* race = static_cast<OnceRace*>(argument);
    race->arrived.fetch_add(1);
    // Holds the racers until all eight have arrived, so they reach CallOnce together and not one
    // after another.
    while (race->arrived.load() < kThreads)
        std::this_thread::yield();
    Thread::CallOnce(race->guard, SlowInitialise, race);
    if (!race->finished.load())
        race->returnedEarly.fetch_add(1);
    // Reading the function's plain write is safe once CallOnce returned.
    return uint32_t(race->plainValue);
}

TEST(CallOnce, RacedFromEightThreadsRunsOnceAndNobodyReturnsEarly)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        Thread::CallOnceGuard guard;  // zero, as a static guard is
        OnceRace race;
        race.guard = &guard;
        RunThreads(CallTheOnce, &race);
        EXPECT_EQ(race.runs.load(), 1);
        EXPECT_EQ(race.returnedEarly.load(), 0);
        EXPECT_EQ(race.plainValue, 42);
        // Later calls do nothing.
        Thread::CallOnce(race.guard, SlowInitialise, &race);
        EXPECT_EQ(race.runs.load(), 1);
    }
}

struct Counter {
    Thread::Mutex mutex;
    long value = 0;  // guarded by mutex
    int rounds = 5000;
};

uint32_t CountNested(void* argument)
{
    Counter* counter = static_cast<Counter*>(argument);
    for (int i = 0; i < counter->rounds; ++i) {
        Thread::LockMutex(&counter->mutex);
        {
            // Dropping this inner lock must leave the outer one held, or the second increment
            // below would run unprotected and could lose counts.
            Thread::MutexLock again(&counter->mutex);  // recursive
            ++counter->value;
        }
        ++counter->value;
        Thread::UnlockMutex(&counter->mutex);
    }
    return 0;
}

TEST(RecursiveMutex, ExcludesOtherThreadsAndNestsOnOne)
{
    Counter counter;
    Thread::InitMutex(&counter.mutex);
    RunThreads(CountNested, &counter);
    // Two increments in each of 5000 rounds on 8 threads give 80000; an update lost to a race
    // would leave less.
    EXPECT_EQ(counter.value, 2L * kThreads * counter.rounds);
    Thread::DestroyMutex(&counter.mutex);
}

struct Handover {
    Thread::Mutex* mutex;
    std::atomic<bool> acquired{false};
};

uint32_t TakeTheMutex(void* argument)
{
    Handover* handover = static_cast<Handover*>(argument);
    Thread::MutexLock lock(handover->mutex);
    handover->acquired.store(true);
    return 0;
}

TEST(RecursiveMutex, HeldUntilUnlockedAsOftenAsLocked)
{
    Thread::Mutex mutex;
    Thread::InitMutex(&mutex);
    // Both locks are taken before the taker thread exists, so it cannot win the mutex first.
    Thread::LockMutex(&mutex);
    Thread::LockMutex(&mutex);
    Handover handover{&mutex, {false}};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(TakeTheMutex, &handover, &record, "taker", 0));
    Thread::UnlockMutex(&mutex);
    // Still held once: the other thread cannot have it (a lax check on a
    // slow machine, never a false alarm).
    Thread::Sleep(30);
    EXPECT_FALSE(handover.acquired.load());
    Thread::UnlockMutex(&mutex);
    // The join has to come before the final check, and before handover and mutex, which the taker
    // uses, go out of scope.
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(handover.acquired.load());
    Thread::Release(record);
    Thread::DestroyMutex(&mutex);
}

}  // namespace
