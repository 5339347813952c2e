#include "Installer/Source/FrontEnd/FrontEndLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "System/Log/Log.h"

namespace Varnholt::FrontEnd {

namespace {

// The formatted text, however long: a member name from the skin archive is
// outside input and is never cut.
std::string FormatLine(const char* format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return std::string();
    std::string text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

}  // namespace

void LogLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatLine(format, args);
    va_end(args);
    // One write for the whole line, so that lines of parallel writers do not
    // interleave.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    Log::Write(0, k_frontEndLogName, "%s\n", text.c_str());
}

void LogDetail(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatLine(format, args);
    va_end(args);
    Log::Write(0, k_frontEndLogName, "%s\n", text.c_str());
}

}  // namespace Varnholt::FrontEnd
