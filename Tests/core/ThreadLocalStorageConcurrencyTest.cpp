/*
 * Checks values kept per thread behind shared keys: creation on first use, destruction when a
 * thread ends or RunDestructors is called, and the race to create the key itself. CreateValue and
 * DestroyValue keep a Tally of the live values, which the fixture owns and checks for leftovers
 * after each of its tests. Worker threads run GetTwice over a Visit, whose results are read after
 * the join. The keys are static, so they start out zero and outlast the threads that use them.
 */
#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace Thread = Varnholt::Thread;
namespace TLS = Varnholt::ThreadLocalStorage;
using Thread::ThreadRecord;

namespace {

// Counts the values made and destroyed through one key.
struct Tally {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::mutex mutex;
    // Addresses made and not yet destroyed; destroying a value twice finds nothing to erase.
    std::set<void*> live;
};

// The destructor callback receives only the value, so it reaches the tally through this pointer,
// which must stay set while DestroyValue can still run.
Tally* g_tally = nullptr;

void* CreateValue(void* userData)
{
    Tally* tally = static_cast<Tally*>(userData);
    // fetch_add returns the old count, so serials begin at 1 and differ even when threads create
    // at the same moment. That leaves 0 in a Visit to mean no value.
    int* value = new int(tally->created.fetch_add(1) + 1);  // a serial number
    std::lock_guard<std::mutex> lock(tally->mutex);
    tally->live.insert(value);
    return value;
}

void DestroyValue(void* value)
{
    {
        std::lock_guard<std::mutex> lock(g_tally->mutex);
        EXPECT_EQ(g_tally->live.erase(value), 1u) << "destroyed a value that is not live";
    }
    g_tally->destroyed.fetch_add(1);
    // Deleted only after the erase: once freed, the address may be handed to another thread's
    // CreateValue, which inserts it again.
    delete static_cast<int*>(value);
}

class ThreadLocal : public ::testing::Test {
protected:
    void SetUp() override { g_tally = &tally; }
    void TearDown() override
    {
        TLS::RunDestructors();  // this thread's values
        EXPECT_TRUE(tally.live.empty());
        // Cleared last, because the RunDestructors call above reaches DestroyValue, which needs
        // the pointer.
        g_tally = nullptr;
    }
    Tally tally;
};

// One thread's input and results. Only that thread writes the results and the test reads them
// after Join, so they need no atomics; ready is shared by all visitors of a round.
struct Visit {
    TLS::Key* key;
    Tally* tally;
    std::atomic<int>* ready;
    int threads;
    void* first = nullptr;
    void* second = nullptr;
    int serial = 0;  // of the value this thread got
};

uint32_t GetTwice(void* argument)
{
    Visit* visit = static_cast<Visit*>(argument);
    // Start together, so that the key's creation is raced.
    visit->ready->fetch_add(1);
    while (visit->ready->load() < visit->threads)
        std::this_thread::yield();
    visit->first = TLS::GetOrCreate(visit->key, CreateValue, visit->tally, DestroyValue);
    visit->second = TLS::GetOrCreate(visit->key, CreateValue, visit->tally, DestroyValue);
    // The serial is copied out here because the value is destroyed with the thread, and the test
    // could not follow the pointer afterwards.
    if (visit->first != nullptr)
        visit->serial = *static_cast<int*>(visit->first);
    return 0;
}

TEST_F(ThreadLocal, OneValuePerThreadCreatedOnFirstUse)
{
    static TLS::Key key;  // zero until first use, as in the program
    void* mine = TLS::GetOrCreate(&key, CreateValue, &tally, DestroyValue);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(TLS::GetOrCreate(&key, CreateValue, &tally, DestroyValue), mine);
    EXPECT_EQ(tally.created.load(), 1);

    std::atomic<int> ready{0};
    Visit visit{&key, &tally, &ready, 1};
    ThreadRecord* record = nullptr;
    ASSERT_TRUE(Thread::Create(GetTwice, &visit, &record, "visitor", 0));
    ASSERT_TRUE(Thread::Join(record));
    Thread::Release(record);
    EXPECT_EQ(visit.first, visit.second);
    // Compares addresses only. The visitor's value is gone by now, but ours was live all the
    // while, so the two cannot coincide.
    EXPECT_NE(visit.first, mine);
    EXPECT_EQ(tally.created.load(), 2);
    // The ended thread's value went with it; ours is still there.
    EXPECT_EQ(tally.destroyed.load(), 1);
    EXPECT_EQ(TLS::GetOrCreate(&key, CreateValue, &tally, DestroyValue), mine);
}

TEST_F(ThreadLocal, EightThreadsRaceTheFirstUseOfAKey)
{
    constexpr int kThreads = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // One key for each round, since the creation of a key can be raced only once.
        static TLS::Key keys[20];
        std::atomic<int> ready{0};
        Visit visits[kThreads];
        ThreadRecord* records[kThreads] = {};
        for (int i = 0; i < kThreads; ++i) {
            visits[i] = Visit{&keys[round], &tally, &ready, kThreads};
            ASSERT_TRUE(Thread::Create(GetTwice, &visits[i], &records[i], "racer", 0));
        }
        std::set<int> serials;
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_TRUE(Thread::Join(records[i]));
            Thread::Release(records[i]);
            ASSERT_NE(visits[i].first, nullptr);
            EXPECT_EQ(visits[i].first, visits[i].second);
            serials.insert(visits[i].serial);
        }
        // One host key for all: each thread made its own value exactly once.
        EXPECT_EQ(serials.size(), size_t(kThreads));
        // The tally runs on over the rounds: after round 2 it stands at 8 * 3 = 24.
        EXPECT_EQ(tally.created.load(), kThreads * (round + 1));
        // Holds only if a thread's values are destroyed before Join returns.
        EXPECT_EQ(tally.destroyed.load(), kThreads * (round + 1));
        EXPECT_EQ(keys[round].created.load(), 1);
    }
}

TEST_F(ThreadLocal, RunDestructorsReleasesThisThreadsValues)
{
    static TLS::Key withDestructor;
    static TLS::Key withoutDestructor;
    void* value = TLS::GetOrCreate(&withDestructor, CreateValue, &tally, DestroyValue);
    // The key without a destructor still holds this address after the test returns, so the
    // variable has to be static.
    static int plain = 5;
    auto givePlain = [](void*) -> void* { return &plain; };
    EXPECT_EQ(TLS::GetOrCreate(&withoutDestructor, givePlain, nullptr, nullptr), &plain);

    TLS::RunDestructors();
    EXPECT_EQ(tally.destroyed.load(), 1);
    EXPECT_TRUE(tally.live.empty());
    // The value was cleared: the next use makes a new one. A key without a
    // destructor keeps its value.
    void* again = TLS::GetOrCreate(&withDestructor, CreateValue, &tally, DestroyValue);
    EXPECT_EQ(tally.created.load(), 2);
    EXPECT_NE(again, nullptr);
    (void)value;
    auto failIfCalled = [](void*) -> void* {
        ADD_FAILURE() << "created again";
        return nullptr;
    };
    EXPECT_EQ(TLS::GetOrCreate(&withoutDestructor, failIfCalled, nullptr, nullptr), &plain);
}

TEST(ThreadLocalKeys, EnsureKeyCreatesOnce)
{
    static TLS::Key key;
    EXPECT_TRUE(TLS::EnsureKey(&key, nullptr));
    // Read after the key exists; the same host key at the end shows that neither the second
    // EnsureKey nor the direct CreateKey replaced it.
    const pthread_key_t host = key.hostKey;
    EXPECT_TRUE(TLS::EnsureKey(&key, nullptr));
    EXPECT_TRUE(TLS::CreateKey(&key, nullptr));
    EXPECT_EQ(key.hostKey, host);
    EXPECT_EQ(key.created.load(), 1);
}

}  // namespace
