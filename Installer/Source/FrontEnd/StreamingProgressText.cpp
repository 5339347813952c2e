/*
 * Builds the progress line, amount done, total and rate, together with the matching fraction, and
 * hands both to the progress sheet. Formatting is kept apart from the sheet call, so
 * FormatStreamingProgress depends only on its arguments. One function formats both sizes, with a
 * table of formats supplying the different decoration.
 */
#include "FrontEnd/StreamingProgressText.h"

#include "Seams/UIBridge.h"

#include <cstdio>

namespace FrontEnd {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// One format per row of FormatSize. The first five must take a double and the last a long long,
// since the compiler cannot check formats passed this way.
struct SizeFormats {
    const char* gb;
    const char* mbWhole;
    const char* mb;
    const char* kbWhole;
    const char* kb;
    const char* bytes;
};

constexpr SizeFormats kDoneFormats = {"%0.1f GB", "%3.0f MB", "%3.1f MB", "%3.0f KB", "%3.1f KB", "%lld B"};
constexpr SizeFormats kTotalFormats = {" / %0.1f GB - ", " / %3.0f MB - ", " / %3.1f MB - ",
                                       " / %3.0f KB - ", " / %3.1f KB - ", " / %lld B - "};

// The first row whose threshold the value passes wins; a counter that went
// negative (as a signed number) falls through to plain bytes.
std::string FormatSize(std::uint64_t counter, const SizeFormats& formats)
{
    // Thresholds are strict: 1024 prints "1024 B", while 1536 prints "1.5 KB". Above 100 KB or 100
    // MB the decimal is dropped.
    const long long v = static_cast<long long>(counter);
    char buffer[1024];
    if (v > 1073741824LL)
        std::snprintf(buffer, sizeof(buffer), formats.gb, static_cast<double>(v) / kGiB);
    else if (v > 104857600LL)
        std::snprintf(buffer, sizeof(buffer), formats.mbWhole, static_cast<double>(v) / kMiB);
    else if (v > 1048576LL)
        std::snprintf(buffer, sizeof(buffer), formats.mb, static_cast<double>(v) / kMiB);
    else if (v > 102400LL)
        std::snprintf(buffer, sizeof(buffer), formats.kbWhole, static_cast<double>(v) / kKiB);
    else if (v > 1024LL)
        std::snprintf(buffer, sizeof(buffer), formats.kb, static_cast<double>(v) / kKiB);
    else
        std::snprintf(buffer, sizeof(buffer), formats.bytes, v);
    return buffer;
}

std::string FormatRate(std::int32_t bytesPerSecond)
{
    // Compared as unsigned, so the last branch sees only 0 to 1024, where "%d" prints the same
    // number.
    const std::uint32_t r = static_cast<std::uint32_t>(bytesPerSecond);
    char buffer[1024];
    if (r > 1048576u)
        std::snprintf(buffer, sizeof(buffer), "%3.1f MB/s", static_cast<double>(r) / kMiB);
    else if (r > 1024u)
        std::snprintf(buffer, sizeof(buffer), "%3.1f KB/s", static_cast<double>(r) / kKiB);
    else
        std::snprintf(buffer, sizeof(buffer), "%d B/s", bytesPerSecond);
    return buffer;
}

}  // namespace

StreamingProgressLine FormatStreamingProgress(std::uint64_t first, std::uint64_t second, std::uint64_t third,
                                              std::int32_t bytesPerSecond)
{
    // The second counter is part of both sums. With 3, 1 and 1 MiB and a rate of 524288 the text
    // is "2.0 MB / 4.0 MB - 512.0 KB/s" and the fraction 0.5. The fraction stays within 1 as long
    // as third does not exceed first.
    const std::uint64_t total = first + second;
    const std::uint64_t done = second + third;
    StreamingProgressLine line;
    line.text = FormatSize(done, kDoneFormats) + FormatSize(total, kTotalFormats) + FormatRate(bytesPerSecond);
    // Before the manifest is known the total is 0; the fraction then stays 0
    // rather than becoming a division by zero.
    line.fraction = total == 0 ? 0.0f : static_cast<float>(done) / static_cast<float>(total);
    return line;
}

void StreamingProgressText(std::uint64_t first, std::uint64_t second, std::uint64_t third,
                           std::int32_t bytesPerSecond)
{
    // The local line owns the text, so the pointer passed on is valid only until this function
    // returns.
    const StreamingProgressLine line = FormatStreamingProgress(first, second, third, bytesPerSecond);
    ::ProgressSheetUpdateBar(-1.0f, line.fraction, line.text.c_str());
}

}  // namespace FrontEnd
