// Assertion reports and non-fatal internal-error reports.
//
// An assertion guards one of the program's own invariants. A failed one
// writes a dated line to standard error and to "Errors/Assert.log" in the
// application folder, breaks into a debugger when one is attached, and stops
// the program. Bad outside input must never reach an assertion: it goes
// through the normal failure path instead.
//
// Report line format:
//   "YYYY/MM/DD hh:mm:ss  <source>(<line>) : Assertion failed: <expr>  \"<msg>\"\n"
#pragma once

#include <cstdint>

namespace Varnholt::Error {

// Writes the assertion report and stops the program, unless the process-wide
// continue-after-assert flag is set, in which case it returns after writing.
void AssertionFailed(const char* expression, const char* message, const char* sourceFile, int32_t line);

// The same with the message "".
void AssertionFailed(const char* expression, const char* sourceFile, int32_t line);

// Writes a report exactly like AssertionFailed (standard error and the
// assertion log) but never ends the program. For failures of the host or of
// data that a caller must survive while still leaving a trace.
void ReportInternalError(const char* expression, const char* message, const char* sourceFile, int32_t line);

// The process-wide continue-after-assert flag (false at program start). While
// it is set, AssertionFailed returns after writing its report.
void SetContinueAfterAssert(bool enabled);
bool GetContinueAfterAssert();

// Builds the report line into buffer (always terminated) and returns it.
// Exposed so that the exact text can be checked.
const char* FormatAssertionReport(char* buffer, uint32_t size, const char* expression, const char* message,
                                  const char* sourceFile, int32_t line);

}  // namespace Varnholt::Error

// Checks an invariant of the program; on failure reports the expression, the
// source file and the line, then stops (see AssertionFailed).
#define VARNHOLT_ASSERT(expr)                                                                                          \
    do {                                                                                                               \
        if (!(expr))                                                                                                   \
            ::Varnholt::Error::AssertionFailed(#expr, __FILE__, __LINE__);                                             \
    } while (0)

// The same with an explanatory message text.
#define VARNHOLT_ASSERT_MSG(expr, message)                                                                             \
    do {                                                                                                               \
        if (!(expr))                                                                                                   \
            ::Varnholt::Error::AssertionFailed(#expr, (message), __FILE__, __LINE__);                                  \
    } while (0)

// Reports an internal error without ending the program.
#define VARNHOLT_INTERNAL_ERROR(expression, message)                                                                   \
    ::Varnholt::Error::ReportInternalError((expression), (message), __FILE__, __LINE__)
