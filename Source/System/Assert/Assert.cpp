/*
 * Formats a failed check as one dated line and writes it to standard error, then to a log file.
 * Assertions and internal errors share WriteReport and so the same text; they differ in what
 * follows, since only an assertion can go on to stop the program. The continue flag is shared by
 * all threads, while the guard against nested reports is kept per thread.
 */
#include "System/Assert/Assert.h"

#include "Platform/Debugger.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"
#include "System/Services/Services.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Varnholt::Error {

namespace {

std::atomic<bool> g_continueAfterAssert{false};

// An assertion raised while the report itself is being written (for example
// inside the file layer) must not recurse; the inner one only stops.
thread_local int t_reportDepth = 0;

void WriteReport(const char* expression, const char* message, const char* sourceFile, int32_t line)
{
    char report[2048];
    FormatAssertionReport(report, sizeof report, expression, message, sourceFile, line);
    // Standard error comes before any file work, so the line is out even if the log cannot be
    // written or this is a nested report.
    std::fputs(report, stderr);
    std::fflush(stderr);
    if (t_reportDepth > 0)
        return;
    // Raised before the path and file calls below, because an assertion inside one of them would
    // re-enter this function on the same thread.
    ++t_reportDepth;
    char folder[512];
    // A folder too long for the log path is skipped rather than cut.
    if (System::GetApplicationDirectory(folder, sizeof folder) &&
        String::Length(folder) + sizeof("Errors/Assert.log") <= sizeof folder) {
        String::Append(folder, "Errors", sizeof folder);
        // Must precede the fopen, which creates a missing file but not a missing folder.
        File::CreateDirectory(folder, true);
        String::Append(folder, "/Assert.log", sizeof folder);
        char path[512];
        Path::ToForwardSlashes(folder, path, sizeof path);
        // Failing to write the log changes nothing about the report.
        if (FILE* log = std::fopen(path, "ae")) {
            std::fputs(report, log);
            std::fclose(log);
        }
    }
    --t_reportDepth;
}

}  // namespace

const char* FormatAssertionReport(char* buffer, uint32_t size, const char* expression, const char* message,
                                  const char* sourceFile, int32_t line)
{
    // Without room for even a terminator nothing is written, and the pointer, possibly null, is
    // handed back.
    if (!buffer || size == 0)
        return buffer;
    Time::DateTime now;
    Time::ToDateTime(Time::Now(), now);
    char source[256];
    Path::ToForwardSlashes(sourceFile ? sourceFile : "", source, sizeof source);
    String::Printf(buffer, size, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", now.year,
                   now.month, now.day, now.hour, now.minute, now.second, source, static_cast<int>(line),
                   expression ? expression : "", message ? message : "");
    return buffer;
}

void AssertionFailed(const char* expression, const char* message, const char* sourceFile, int32_t line)
{
    WriteReport(expression, message, sourceFile, line);
    // Read after the report is written, so the flag suppresses the stop but not the trace.
    if (g_continueAfterAssert.load())
        return;
    Platform::BreakIntoDebugger();
    std::abort();
}

void AssertionFailed(const char* expression, const char* sourceFile, int32_t line)
{
    AssertionFailed(expression, "", sourceFile, line);
}

void ReportInternalError(const char* expression, const char* message, const char* sourceFile, int32_t line)
{
    WriteReport(expression, message, sourceFile, line);
}

void SetContinueAfterAssert(bool enabled)
{
    g_continueAfterAssert.store(enabled);
}

bool GetContinueAfterAssert()
{
    return g_continueAfterAssert.load();
}

}  // namespace Varnholt::Error
