// The front end's diagnostic lines: what the desktop program has to say
// about itself (an image that could not be had, an archive that did not
// open) goes to standard error and into the core log, one line each.
#pragma once

namespace Varnholt::FrontEnd {

// The core log file the lines are also written to (below the application
// folder).
constexpr const char* k_frontEndLogName = "Logs/FrontEnd.log";

// Formats one line, writes it to standard error and appends it to the core
// log. The caller supplies no line end; one is added.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same line into the core log only: detail that would only clutter the
// terminal next to a line that already went there.
void LogDetail(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Varnholt::FrontEnd
