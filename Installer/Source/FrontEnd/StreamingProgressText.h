// The download line of a streamed install.
//
// The streaming layer calls StreamingProgressText from its own threads with
// its three byte counters and the current rate. The line and the fraction go
// to the progress sheet as a secondary update (bar value -1), so the bar the
// user sees is driven by the install alone.
#pragma once

#include <cstdint>
#include <string>

namespace FrontEnd {

struct StreamingProgressLine {
    std::string text;  // "12.5 MB / 40.0 MB - 1.5 MB/s"
    float fraction;    // done / total; 0 for a total of 0
};

// Pure formatting: done = second + third, total = first + second.
StreamingProgressLine FormatStreamingProgress(std::uint64_t first, std::uint64_t second, std::uint64_t third,
                                              std::int32_t bytesPerSecond);

// The streaming progress callback: formats the line and hands it to
// ProgressSheetUpdateBar with the bar value -1.
void StreamingProgressText(std::uint64_t first, std::uint64_t second, std::uint64_t third,
                           std::int32_t bytesPerSecond);

}  // namespace FrontEnd
