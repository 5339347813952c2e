/*
 * Exercises the thread layer from start to end: creating, naming, sizing, joining, releasing,
 * detaching and sleeping. The thread procedures report through a Probe passed as their user data,
 * and the tests poll its atomics with WaitFor or join before they read its plain fields. Where a
 * test checks an exit code it joins first, since the code is settled only when the thread has
 * ended, and it gives up its reference to the record last. WaitForRelease holds threads at a known
 * point until the test sets a flag, so a running thread can be observed without guessing at
 * timing.
 */
#include "System/Thread/Thread.h"

#include "System/Time/Time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <pthread.h>

namespace Thread = Varnholt::Thread;
using Thread::ThreadRecord;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerSetsStacks = true;  // it enlarges every thread's stack
#else
constexpr bool kSanitizerSetsStacks = false;
#endif

// Generous, for a loaded machine: only a broken primitive waits this long.
constexpr uint32_t kPatienceMs = 60000;

// Polls about once a millisecond and gives up with false, so a broken primitive fails the test
// instead of hanging it. The predicate runs on the calling thread while others work, so it should
// read only atomics.
template <typename Predicate> bool WaitFor(Predicate done)
{
    const uint32_t start = Varnholt::Time::GetMilliseconds();
    while (!done()) {
        // The millisecond count is 32 bits wide and wraps. The unsigned difference stays right
        // across the wrap: start 0xFFFFFFF0 and now 0x10 give 0x20, which is 32 ms.
        if (uint32_t(Varnholt::Time::GetMilliseconds() - start) > kPatienceMs)
            return false;
        Thread::Sleep(1);
    }
    return true;
}

// Shared by a test and its threads. The atomics are used from both sides while threads run; the
// plain fields are written by the thread and read only after Join.
struct Probe {
    std::atomic<int> calls{0};
    void* seenUserData = nullptr;
    size_t stackSize = 0;
    std::atomic<bool> release{false};
};

uint32_t RecordStack(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    probe->seenUserData = argument;
    pthread_attr_t attribute;
    // Asks the running thread for its real attributes, so the size recorded is what the host gave
    // and not what was requested. If the query fails, stackSize stays 0 and the size check fails.
    if (pthread_getattr_np(pthread_self(), &attribute) == 0) {
        pthread_attr_getstacksize(&attribute, &probe->stackSize);
        pthread_attr_destroy(&attribute);
    }
    probe->calls.fetch_add(1);
    // The sum is 0xC0DE0007, with bits set in both halves, so an exit code narrowed on its way
    // back would not match.
    return 0xC0DE0000u + 7u;
}

// Counts itself in before it waits, so calls tells how many threads are inside. The probe must
// live until the thread has left the loop.
uint32_t WaitForRelease(void* argument)
{
    Probe* probe = static_cast<Probe*>(argument);
    probe->calls.fetch_add(1);
    while (!probe->release.load())
        Thread::Sleep(1);
    return 3;
}

uint32_t ReturnAtOnce(void* argument)
{
    static_cast<Probe*>(argument)->calls.fetch_add(1);
    return 0;
}

size_t DefaultStackSize()
{
    pthread_attr_t attribute;
    pthread_attr_init(&attribute);
    size_t size = 0;
    pthread_attr_getstacksize(&attribute, &size);
    pthread_attr_destroy(&attribute);
    return size;
}

TEST(ThreadLifecycle, CreateRunsTheProcedureWithItsNameAndStack)
{
    // Sizes are expected in whole pages, rounded up: with 4096-byte pages the odd case asks for
    // 0x40001 bytes and expects 0x41000.
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    struct Case {
        const char* name;
        // Zero and -1 both stand for the default size.
        int32_t stackSize;
        const char* expectedName;
        size_t expectedStack;  // 0: the system default
        bool exact;            // else at least expectedStack
    } const cases[] = {
        {nullptr, 0, "", 0, true},
        {"", -1, "", 0, true},
        {"log maintenance", Thread::kLogThreadStackSize, "log maintenance", 0x10000, true},
        {"io worker", Thread::kIOWorkerThreadStackSize, "io worker", 0x40000, true},
        // Below the host's minimum: raised to it rather than failing (the
        // sanitizers may raise the minimum further).
        {"tiny", 1, "tiny", size_t(PTHREAD_STACK_MIN), false},
        {"odd", 0x40000 + 1, "odd", 0x40000 + page, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectedName);
        Probe probe;
        ThreadRecord* record = nullptr;
        ASSERT_TRUE(Thread::Create(RecordStack, &probe, &record, c.name, c.stackSize));
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, c.expectedName);
        EXPECT_NE(record->name, c.name);  // a copy, in the record
        ASSERT_TRUE(Thread::Join(record));
        EXPECT_EQ(record->runState.load(), Thread::kThreadFinished);
        EXPECT_EQ(record->exitCode, 0xC0DE0007u);
        EXPECT_EQ(probe.calls.load(), 1);
        EXPECT_EQ(probe.seenUserData, &probe);
        const size_t expected = c.expectedStack != 0 ? c.expectedStack : DefaultStackSize();
        if (c.exact && !kSanitizerSetsStacks)
            EXPECT_EQ(probe.stackSize, expected);
        else
            EXPECT_GE(probe.stackSize, expected);
        EXPECT_TRUE(Thread::Release(record));
    }
}

TEST(ThreadLifecycle, JoinOfAFinishedThreadReturnsAtOnceAndTheRecordStays)
{
    Probe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(ReturnAtOnce, &probe, &record, "quick", 0));
    // Waits on the state rather than joining, so that the first join below meets a thread already
    // finished.
    ASSERT_TRUE(WaitFor([&] { return record->runState.load() == Thread::kThreadFinished; }));
    // The thread may already have dropped its own reference; ours keeps the
    // record alive.
    EXPECT_TRUE(WaitFor([&] { return record->referenceCount.load() == 1; }));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_EQ(record->exitCode, 0u);
    EXPECT_STREQ(record->name, "quick");
    Thread::Release(record);
}

TEST(ThreadLifecycle, JoinWaitsForARunningThread)
{
    Probe probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitForRelease, &probe, &record, "waiting", 0));
    // Once counted, the thread is inside the procedure and cannot leave before the release, so the
    // state read next cannot already be finished.
    ASSERT_TRUE(WaitFor([&] { return probe.calls.load() == 1; }));
    EXPECT_EQ(record->runState.load(), Thread::kThreadRunning);
    probe.release.store(true);
    EXPECT_TRUE(Thread::Join(record));
    EXPECT_EQ(record->runState.load(), Thread::kThreadFinished);
    EXPECT_EQ(record->exitCode, 3u);
    // Joined twice: the second join must not touch the host thread again.
    EXPECT_TRUE(Thread::Join(record));
    Thread::Release(record);
}

uint32_t WaitForReleaseThenFreeProbe(void* argument)
{
    const uint32_t result = WaitForRelease(argument);
    delete static_cast<Probe*>(argument);  // the test may be gone by now
    return result;
}

TEST(ThreadLifecycle, CreatorMayReleaseBeforeTheThreadEnds)
{
    // The thread's own reference keeps the record; the last release, on the
    // thread, detaches and frees it (the sanitizers see any leak or use
    // after free).
    Probe* probe = new Probe;
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitForReleaseThenFreeProbe, probe, &record, "outlives", 0));
    ASSERT_TRUE(WaitFor([&] { return probe->calls.load() == 1; }));
    // The record may be freed at any time from here on, so the test touches only the probe.
    Thread::Release(record);
    // Must be the test's last use of the probe: the thread deletes it once it has seen the flag.
    probe->release.store(true);
}

TEST(ThreadLifecycle, DetachedThreadsRunAndLeaveNoRecord)
{
    Probe probe;
    for (int i = 0; i < 32; ++i)
        ASSERT_TRUE(Thread::CreateDetached(ReturnAtOnce, &probe, "detached"));
    // With no record to join, the count is the only sign that the threads ran. Waiting for all 32
    // also keeps the probe in scope until each has finished with it.
    EXPECT_TRUE(WaitFor([&] { return probe.calls.load() == 32; }));
}

TEST(ThreadLifecycle, ManyThreadsAtOnce)
{
    constexpr int kThreads = 16;
    Probe probe;
    ThreadRecord* records[kThreads] = {};
    for (auto*& record : records)
        ASSERT_TRUE(Thread::Create(WaitForRelease, &probe, &record, nullptr, 0));
    // All sixteen are inside the procedure together before the one flag lets them go.
    ASSERT_TRUE(WaitFor([&] { return probe.calls.load() == kThreads; }));
    probe.release.store(true);
    for (ThreadRecord* record : records) {
        EXPECT_TRUE(Thread::Join(record));
        EXPECT_EQ(record->exitCode, 3u);
        Thread::Release(record);
    }
}

TEST(ThreadLifecycle, BadArgumentsFailWithoutARecord)
{
    // Starts from a junk pointer that is not null, so the check below shows that a failing Create
    // writes null itself.
    ThreadRecord* record = reinterpret_cast<ThreadRecord*>(0x1);
    EXPECT_FALSE(Thread::Create(nullptr, nullptr, &record, "none", 0));
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(Thread::Join(nullptr));
    EXPECT_TRUE(Thread::Release(nullptr));
}

TEST(ThreadSleep, SleepsAtLeastTheTimeGiven)
{
    EXPECT_TRUE(Thread::Sleep(0));
    const uint64_t start = Varnholt::Time::GetNanoseconds();
    EXPECT_TRUE(Thread::Sleep(30));
    // 30 ms are 30000000 ns. Only the lower bound is checked, as a loaded machine may wake the
    // thread much later.
    EXPECT_GE(Varnholt::Time::GetNanoseconds() - start, 30000000u);
}

}  // namespace
