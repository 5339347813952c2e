#include "System/Assert/Assert.h"

#include "Platform/Bundle.h"
#include "Platform/Debugger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Varnholt::Error {

namespace {

std::atomic<bool> g_continueAfterAssert{false};

// An assertion raised while the report itself is being written (for example
// inside the file layer) must not recurse; the inner one only stops.
thread_local int t_reportDepth = 0;

void MakeFolders(const std::string& path)
{
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (!partial.empty()) ::mkdir(partial.c_str(), 0777);
    }
}

void WriteReport(const char* expression, const char* message, const char* sourceFile, int32_t line)
{
    char report[2048];
    FormatAssertionReport(report, sizeof report, expression, message, sourceFile, line);
    std::fputs(report, stderr);
    std::fflush(stderr);
    if (t_reportDepth > 0) return;
    ++t_reportDepth;
    std::string bundle;
    if (Platform::GetMainBundlePath(bundle)) {
        size_t slash = bundle.find_last_of('/');
        std::string folder = slash == std::string::npos ? std::string() : bundle.substr(0, slash + 1);
        folder += "Errors";
        MakeFolders(folder);
        if (FILE* log = std::fopen((folder + "/Assert.log").c_str(), "ae")) {
            std::fputs(report, log);
            std::fclose(log);
        }
    }
    --t_reportDepth;
}

} // namespace

const char* FormatAssertionReport(char* buffer, uint32_t size, const char* expression, const char* message,
                                  const char* sourceFile, int32_t line)
{
    if (!buffer || size == 0) return buffer;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm fields;
    time_t seconds = now.tv_sec;
    ::gmtime_r(&seconds, &fields);
    char source[256];
    std::snprintf(source, sizeof source, "%s", sourceFile ? sourceFile : "");
    for (char* p = source; *p; ++p)
        if (*p == '\\') *p = '/';
    std::snprintf(buffer, size, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                  fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min,
                  fields.tm_sec, source, static_cast<int>(line), expression ? expression : "",
                  message ? message : "");
    return buffer;
}

void AssertionFailed(const char* expression, const char* message, const char* sourceFile, int32_t line)
{
    WriteReport(expression, message, sourceFile, line);
    if (g_continueAfterAssert.load()) return;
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

void SetContinueAfterAssert(bool enabled) { g_continueAfterAssert.store(enabled); }

bool GetContinueAfterAssert() { return g_continueAfterAssert.load(); }

} // namespace Varnholt::Error
