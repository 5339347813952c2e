// Moves and deletions of the commit step, retried while the file is busy.
//
// A game that is still running, a virus scanner or an indexer may hold a file
// for a moment; the commit then waits and tries again, within a time budget
// that grows with the amount of data the run wrote (a large install is worth
// a longer wait). Only transient failures are retried: a busy file or a
// resource briefly unavailable. Anything else fails at once.
//
// Every retry and the final failure are written to the install log.
#pragma once

#include <cstdint>
#include <string>

// Whether the stop request may end the retries. Before the run has committed
// it may; afterwards the removal of what the run replaced runs to its end.
enum class RetryStop
{
    k_onRequest,
    k_never,
};

// Moves from to to, never replacing anything at to. False when either path
// is empty or nothing is at from (without retrying).
bool RetryingMove(const std::string& from, const std::string& to, RetryStop stop = RetryStop::k_onRequest);
// Swaps the two names in one step, with the move budget. A file system that
// cannot swap fails at once with the last error Error::kNotSupported.
bool RetryingExchange(const std::string& a, const std::string& b, RetryStop stop = RetryStop::k_onRequest);
// Deletes the file, or the empty folder, at the path. A symbolic link is
// deleted as a link.
bool RetryingDelete(const std::string& path, RetryStop stop = RetryStop::k_onRequest);

// min(max(bytes × 0.00006, 5000), 300000) milliseconds.
std::uint32_t ComputeRetryBudget(std::uint64_t bytesWritten);
// A failure worth waiting for: the last error of a busy file.
bool IsTransientFileError(std::int32_t lastErrorCode);
// True when something is at the path, a dangling symbolic link included.
bool SomethingExistsAt(const std::string& path);
// The type of what is at the path (Varnholt::File::FileType), a symbolic link
// counting as a file when followLinks is false.
std::uint32_t ObjectTypeAt(const std::string& path, bool followLinks, bool* isLink = nullptr);

// The clock and the sleep of the retries. Tests set a fake clock that each
// sleep advances; null arguments restore the core's.
using RetryClockFunction = std::uint32_t (*)();
using RetrySleepFunction = void (*)(std::uint32_t milliseconds);
void SetRetryClockForTesting(RetryClockFunction clock, RetrySleepFunction sleep);
// Forgets the budgets, which otherwise stay fixed for the program run.
void ResetRetryBudgetsForTesting();
