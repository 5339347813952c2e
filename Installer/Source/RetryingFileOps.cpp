/*
 * Moves, swaps and deletes paths, trying again while the last error says the file is busy. The
 * three operations share one path: check the arguments, fetch a time budget, then hand the actual
 * call as a lambda to RetryLoop, which decides from the last error code whether another attempt is
 * worthwhile. The budgets are file-wide state computed at first need from the bytes written so
 * far, so the first move and the first deletion should come after the bulk of the writing. Time is
 * read and spent only through two replaceable function pointers.
 */
#include "RetryingFileOps.h"

#include "InstallerState.h"
#include "InstallerStatus.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>

namespace File = Varnholt::File;

namespace
{

std::uint32_t CoreClock() { return Varnholt::Time::GetMilliseconds(); }
void CoreSleep(std::uint32_t milliseconds) { Varnholt::Thread::Sleep(milliseconds); }

RetryClockFunction s_clock = CoreClock;
RetrySleepFunction s_sleep = CoreSleep;

// Fixed for the program run once computed, so that a second run in the same
// program waits as long as the first.
bool s_moveBudgetKnown = false;
// Kept apart from the move flag because each budget is computed at its own first use; bytes
// written between the first move and the first deletion make the second budget larger.
bool s_deleteBudgetKnown = false;
std::uint32_t s_moveBudget = 0;
std::uint32_t s_deleteBudget = 0;

// Counts the first attempt too, so there are at most 49 waits. They add up to 100 × (1 + … + 49) =
// 122500 ms, so with quick attempts this limit ends the loop well before a budget of 300000 ms
// does.
constexpr std::uint32_t k_maximumAttempts = 50;

std::uint32_t Budget(bool* known, std::uint32_t* budget)
{
    if (!*known)
    {
        *budget = ComputeRetryBudget(g_installerState.GetBytesWritten());
        *known = true;
    }
    return *budget;
}

std::int32_t LastErrorCode() { return Varnholt::Error::GetErrorState()->lastErrorCode; }

// The schedule shared by moves and deletions: the first attempt, then while
// the failure is transient and the budget lasts, waits of 100 ms, 200 ms, …
// between attempts, at most 50 attempts in all. describe gives the log
// line's opening for "Error" (retry) or "Failed" (end).
bool RetryLoop(const std::function<bool()>& attempt, std::uint32_t budget, RetryStop stop,
               const std::string& retryOpening, const std::string& failedOpening)
{
    // Elapsed time is an unsigned difference from this value, which stays right when the
    // millisecond counter wraps: a start of 4294967290 and a reading of 10 give 16 ms.
    const std::uint32_t start = s_clock();
    if (attempt())
        return true;
    std::uint32_t attempts = 1;
    // The code is read straight after the failed attempt, before the log or the sleep can run
    // anything that sets another last error. A lasting failure skips the loop and logs one
    // "Failed" line with 1 attempt.
    bool transient = IsTransientFileError(LastErrorCode());
    while (transient)
    {
        const std::uint32_t elapsed = s_clock() - start;
        // Tested before the wait and not after it, so the last wait may run past the budget. With
        // 5000 ms and instant attempts, nine waits reach 4500 ms, a tenth of 1000 ms is still
        // granted, and the loop gives up at 5500 ms after 11 attempts.
        if (elapsed > budget)
            break;
        // A stop request is noticed only between attempts, so it never interrupts a sleep. It ends
        // in the same "Failed" line and false result as a spent budget.
        if (stop == RetryStop::k_onRequest && InstallerEngine::IsCancelRequested())
            break;
        InstallLog::AddLine(FormatString("%s  Will retry.  (%d attempt(s) in %dms)", retryOpening.c_str(),
                                         static_cast<int>(attempts), static_cast<int>(elapsed))
                                .c_str());
        s_sleep(100 * attempts);
        if (attempt())
            return true;
        transient = IsTransientFileError(LastErrorCode());
        if (++attempts >= k_maximumAttempts)
            break;
    }
    const std::uint32_t elapsed = s_clock() - start;
    InstallLog::AddLine(FormatString("%s  (%d attempt(s) in %dms)", failedOpening.c_str(), static_cast<int>(attempts),
                                     static_cast<int>(elapsed))
                            .c_str());
    return false;
}

} // namespace

std::uint32_t ComputeRetryBudget(std::uint64_t bytesWritten)
{
    // 1,000,000,000 bytes give 60000 ms. The lower limit applies below about 83 million bytes, the
    // upper one above 5,000,000,000. Clamping in double before the cast keeps huge counts from
    // overflowing the 32-bit result.
    double budget = static_cast<double>(bytesWritten) * 0.00006;
    if (budget < 5000.0)
        budget = 5000.0;
    if (budget > 300000.0)
        budget = 300000.0;
    return static_cast<std::uint32_t>(budget);
}

bool IsTransientFileError(std::int32_t code)
{
    // Host errno values are compared after shifting by kHostErrorBase, the form in which the last
    // error carries them. ETXTBSY is the host's answer for a program file that is being executed.
    return code == Varnholt::Error::kHostErrorBase + EBUSY || code == Varnholt::Error::kHostErrorBase + ETXTBSY ||
           code == Varnholt::Error::kHostErrorBase + EAGAIN;
}

std::uint32_t ObjectTypeAt(const std::string& path, bool followLinks, bool* isLink)
{
    // Cleared first, so the flag is defined on each return path. With followLinks true it stays
    // false even for a link, because the link test is not reached.
    if (isLink != nullptr)
        *isLink = false;
    const std::uint32_t type = File::Exists(path.c_str());
    if (followLinks)
        return type;
    // The file stack follows links; a link (also a dangling one) is a file
    // to anything that replaces or deletes it.
    struct stat status;
    if (::lstat(ToSlashPath(path).c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
        return type;
    if (isLink != nullptr)
        *isLink = true;
    return File::file;
}

bool SomethingExistsAt(const std::string& path) { return ObjectTypeAt(path, false) != File::missing; }

bool RetryingMove(const std::string& from, const std::string& to, RetryStop stop)
{
    if (from.empty() || to.empty() || !SomethingExistsAt(from))
        return false;
    const std::uint32_t budget = Budget(&s_moveBudgetKnown, &s_moveBudget);
    return RetryLoop([&] { return File::Move(from.c_str(), to.c_str()); }, budget, stop,
                     FormatString("Error moving %s to %s.", from.c_str(), to.c_str()),
                     FormatString("Failed to move %s to %s.", from.c_str(), to.c_str()));
}

bool RetryingExchange(const std::string& a, const std::string& b, RetryStop stop)
{
    // Only a is checked beforehand; a missing b is left to File::Exchange to report.
    if (a.empty() || b.empty() || !SomethingExistsAt(a))
        return false;
    // An unsupported swap is the caller's cue to fall back, not a failure to
    // log or wait for.
    if (File::Exchange(a.c_str(), b.c_str()))
        return true;
    if (LastErrorCode() == Varnholt::Error::kNotSupported)
        return false;
    const std::uint32_t budget = Budget(&s_moveBudgetKnown, &s_moveBudget);
    // The swap tried above is not part of the loop's count: the loop starts with an immediate
    // second try and logs that one as attempt 1.
    return RetryLoop([&] { return File::Exchange(a.c_str(), b.c_str()); }, budget, stop,
                     FormatString("Error moving %s to %s.", a.c_str(), b.c_str()),
                     FormatString("Failed to move %s to %s.", a.c_str(), b.c_str()));
}

bool RetryingDelete(const std::string& path, RetryStop stop)
{
    if (path.empty())
        return false;
    const std::uint32_t type = ObjectTypeAt(path, false);
    if (type == File::missing)
        return false;
    const std::uint32_t budget = Budget(&s_deleteBudgetKnown, &s_deleteBudget);
    // Decided once for all attempts. A link to a folder has type file here, so it goes to
    // File::Delete and the folder behind it is left alone.
    const bool folder = type == File::directory;
    return RetryLoop(
        [&] { return folder ? File::RemoveDirectory(path.c_str()) : File::Delete(path.c_str()); }, budget, stop,
        FormatString("Error deleting %s.", path.c_str()), FormatString("Failed to delete %s.", path.c_str()));
}

void SetRetryClockForTesting(RetryClockFunction clock, RetrySleepFunction sleep)
{
    // Each argument falls back on its own, so a test may replace the clock and keep the real
    // sleep.
    s_clock = clock != nullptr ? clock : CoreClock;
    s_sleep = sleep != nullptr ? sleep : CoreSleep;
}

void ResetRetryBudgetsForTesting()
{
    s_moveBudgetKnown = false;
    s_deleteBudgetKnown = false;
}
