/*
 * Shows that the error chain and the last error code belong to the thread that sets them. The main
 * thread holds error 99 while eight workers fill their own chains, and each worker notes what it
 * saw in its Worker record. The main thread reads those plain fields only after joining the
 * worker, and finally checks that its own error is untouched.
 */
#include "System/Error/Error.h"

#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace Error = Varnholt::Error;
namespace Thread = Varnholt::Thread;
using Thread::ThreadRecord;

namespace {

constexpr int kThreads = 8;

struct Worker {
    int index = 0;
    bool freshStateClean = false;
    bool ownErrorsOnly = false;
};

uint32_t UseOwnState(void* argument)
{
    Worker* worker = static_cast<Worker*>(argument);
    // This has to come before the first SetError: a new thread must start empty although the main
    // thread already holds an error.
    worker->freshStateClean = Error::GetLastError() == 0 && Error::GetErrorChain() == nullptr;
    const std::string message = "worker " + std::to_string(worker->index);
    // Forty errors overfill the chain, which is why exactly 16 records are expected below. The
    // sleep gives the other workers a chance to run in between.
    for (int i = 0; i < 40; ++i) {
        Error::GetErrorState()->lastErrorCode = worker->index;
        Error::SetError(worker->index, message.c_str(), Error::kSourceFile);
        Thread::Sleep(0);
    }
    bool own = Error::GetLastError() == worker->index;
    int records = 0;
    for (Error::ErrorRecord* r = Error::GetErrorChain(); r != nullptr; r = r->next, ++records)
        own = own && r->code == worker->index && message == r->message;
    worker->ownErrorsOnly = own && records == 16;
    // The thread ends with a full chain: its state and chain go with it (the
    // leak checker would report them otherwise).
    return 0;
}

TEST(ErrorState, EveryThreadHasItsOwn)
{
    Error::SetErrorChain(nullptr);
    Error::SetError(99, "main", Error::kSourceArchive);
    Error::GetErrorState()->lastErrorCode = 99;

    Worker workers[kThreads];
    ThreadRecord* records[kThreads] = {};
    for (int i = 0; i < kThreads; ++i) {
        // Numbering starts at 1 because code 0 is also what an untouched state reports.
        workers[i].index = i + 1;
        ASSERT_TRUE(Thread::Create(UseOwnState, &workers[i], &records[i], "worker", 0));
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(Thread::Join(records[i]));
        Thread::Release(records[i]);
        EXPECT_TRUE(workers[i].freshStateClean) << i;
        EXPECT_TRUE(workers[i].ownErrorsOnly) << i;
    }
    EXPECT_EQ(Error::GetLastError(), 99);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_EQ(Error::GetErrorChain()->code, 99);
    // A single record means that none of the workers' 8 * 40 = 320 errors reached this chain.
    EXPECT_EQ(Error::GetErrorChain()->next, nullptr);
    Error::SetErrorChain(nullptr);
    Error::GetErrorState()->lastErrorCode = 0;
}

}  // namespace
