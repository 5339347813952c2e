// The core's concurrency primitives over POSIX threads: reference-counted
// thread records, recursive mutexes, a once-guard, auto-reset events, a
// millisecond sleep, and thread-local values created on first use.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

namespace Varnholt::Thread {

// A thread's procedure; its result becomes the record's exit code.
using ThreadProcedure = uint32_t (*)(void* userData);

// Run states of a ThreadRecord.
inline constexpr int32_t kThreadCreated = 0;  // not yet released to run
inline constexpr int32_t kThreadRunning = 1;
inline constexpr int32_t kThreadFinished = -1;  // exitCode is valid

// Stack sizes the program passes to Create; 0 takes the system default.
inline constexpr int32_t kLogThreadStackSize = 0x10000;       // 64 KiB
inline constexpr int32_t kIOWorkerThreadStackSize = 0x40000;  // 256 KiB

// One per started thread, taken from the host allocator as one block with the
// name stored at its end. It holds two references at creation: the creator's
// and the thread's own; the last Release frees it.
struct ThreadRecord {
    pthread_t handle{};
    void* userData = nullptr;
    ThreadProcedure procedure = nullptr;
    std::atomic<int32_t> runState{kThreadCreated};
    std::atomic<int32_t> referenceCount{2};
    uint32_t exitCode = 0;       // valid once runState is kThreadFinished
    bool hasHostThread = false;  // false for the record of the starting thread
    std::atomic<bool> joined{false};
    const char* name = "";  // stored in the same block, after the struct
};

// Starts a thread running procedure(userData). stackSize > 0 is the stack
// size in bytes (raised to the host's minimum when smaller); 0 or less takes
// the system default. On success stores the record (the caller owns one
// reference) and returns true; on failure stores null and returns false.
bool Create(ThreadProcedure procedure, void* userData, ThreadRecord** record, const char* name, int32_t stackSize);
// Create with the default stack, then releases the creator's reference.
bool CreateDetached(ThreadProcedure procedure, void* userData, const char* name);
// Waits until the thread has ended, its thread-local values destroyed; for a
// thread that has already finished this returns at once. True when the host
// join succeeded (or had succeeded before).
bool Join(ThreadRecord* record);
// Drops one reference; the last one detaches the host thread (unless it was
// joined) and frees the record. Null is ignored. Always true.
bool Release(ThreadRecord* record);
// Sleeps at least the given number of milliseconds; 0 returns at once.
bool Sleep(uint32_t milliseconds);

// Shutdown routine of the "Varnholt::Thread" module: frees the record the
// thread system made for the thread that started it.
void Shutdown();

// A recursive host mutex: the same thread may lock it again and must unlock it
// as often. All core mutexes are recursive.
struct Mutex {
    pthread_mutex_t handle;
};

void InitMutex(Mutex* mutex);
void LockMutex(Mutex* mutex);
void UnlockMutex(Mutex* mutex);
void DestroyMutex(Mutex* mutex);

// Holds a Mutex locked for the lifetime of a scope.
class MutexLock {
public:
    explicit MutexLock(Mutex* mutex) : m_mutex(mutex) { LockMutex(m_mutex); }
    ~MutexLock() { UnlockMutex(m_mutex); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* m_mutex;
};

// Guard of CallOnce. Zero-initialised (a static guard needs no constructor).
struct CallOnceGuard {
    std::atomic<uint8_t> done{0};
    std::atomic<int32_t> counter{0};
};

// Runs function(argument) exactly once per guard; concurrent callers return
// only after it has run.
void CallOnce(CallOnceGuard* guard, void (*function)(void*), void* argument);

// An auto-reset event private to the process: set or clear, never more than
// one pending signal. A mutex, a condition variable on the monotonic clock and
// a flag.
struct REvent {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool signalled;
    uint32_t id;  // low 32 bits of the nanosecond clock at creation
};

// Creates a clear event; false when the host refuses (nothing to close then).
bool CreateEvent(REvent* event);
// Releases the event's host objects. No thread may wait on it any more.
void CloseEvent(REvent* event);
// Sets the event; a set event stays set (signals do not accumulate).
void SignalEvent(REvent* event);
// Blocks until the event is set, then clears it.
void WaitEvent(REvent* event);
// Note the order: time-out first. True when the event was set and has been
// cleared within the time-out; false otherwise. Time-out 0 tests once
// without waiting.
bool WaitEventTimeout(uint32_t timeoutMilliseconds, REvent* event);

}  // namespace Varnholt::Thread

namespace Varnholt::ThreadLocalStorage {

using Destructor = void (*)(void* value);
using Creator = void* (*)(void* userData);

// Most keys the process can create.
inline constexpr uint32_t kMaxKeys = 128;

// A thread-local key. A static Key is zero until first use and needs no
// constructor.
struct Key {
    pthread_key_t hostKey{};
    std::atomic<uint8_t> created{0};
    Destructor destructor = nullptr;
};

// Creates the host key with the destructor (may be null) and lists it; false
// when the host refuses or the list is full. A created key is left alone.
bool CreateKey(Key* key, Destructor destructor);
// True when the key is created or CreateKey succeeds.
bool EnsureKey(Key* key, Destructor destructor);
// This thread's value of the key; when there is none yet, create(userData) is
// stored and returned. Null when the key cannot be created.
void* GetOrCreate(Key* key, Creator create, void* userData, Destructor destructor);
// For the calling thread: every listed key with a destructor and a value
// gets destructor(value) and its value cleared. Shutdown routine of the
// "Varnholt::ThreadLocalStorage" module, so that the objects of the thread
// that shuts the program down are released too (the host runs the
// destructors only for threads that end, not at process exit).
void RunDestructors();

}  // namespace Varnholt::ThreadLocalStorage
