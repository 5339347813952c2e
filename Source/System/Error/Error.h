// Per-thread error state: a last error code that failing layers overwrite,
// and, independently, a chain of at most 16 error records, newest first.
// Nothing here writes to a log or to the screen.
#pragma once

#include <cstdint>
#include <vector>

namespace Varnholt::Error {

// Last error codes, written into ErrorState::lastErrorCode by the layers that
// fail.
inline constexpr int32_t kFileNotFound = 2;  // file not found or not a file
inline constexpr int32_t kOpenRefused = 4;   // open refused
inline constexpr int32_t kNothingWritten = 6;
inline constexpr int32_t kEndOfFile = 7;
inline constexpr int32_t kFailure = 8;  // failure or bad argument
inline constexpr int32_t kNotSupported = 9;
inline constexpr int32_t kRangeError = 10;      // read or clamp outside a unit's range
inline constexpr int32_t kLocked = 11;          // the exclusive lock is held by another open file
inline constexpr int32_t kHostErrorBase = 100;  // + errno of a failed host read or write

// Record sources.
inline constexpr int32_t kSourceFile = 1;        // POSIX file layer, stream-unit range errors
inline constexpr int32_t kSourceArchive = 4;     // archive library, compression dispatcher
inline constexpr int32_t kSourceStreaming = 20;  // streaming storage and manifests
inline constexpr int32_t kSourceDownload = 21;   // streaming downloads over HTTP

// Most records a chain keeps; older ones are dropped.
inline constexpr uint32_t kMaxChainRecords = 16;

struct ErrorRecord {
    ErrorRecord* next;  // the next older record, or null
    uint32_t depth;     // errors since the chain was last cleared, minus one
    char* fullText;     // own line "[depth] err=code text=message\n", then the
                        // lines of the older records kept with it (at most
                        // kMaxChainRecords lines in all)
    char* message;      // copy of the message ("" when none was given)
    int32_t code;
    int32_t source;
};

struct ErrorState {
    int32_t lastErrorCode;  // 0 until the first failure
    ErrorRecord* chain;     // newest record, or null
};

// This thread's state, created zero-filled on first use and destroyed with
// the thread.
ErrorState* GetErrorState();
// This thread's last error code.
int32_t GetLastError();
// Pushes a record onto this thread's chain while reporting is on; leaves the
// last error code alone. The first record object stays the first, so a
// pointer to it always shows the newest error.
void SetError(int32_t code, const char* message, int32_t source);
// This thread's newest record, or null.
ErrorRecord* GetErrorChain();
// Makes chain this thread's chain, freeing the previous one when it is a
// different chain. Null clears the chain.
void SetErrorChain(ErrorRecord* chain);
// Appends every record of chain whose source matches, newest first; true when
// at least one was found.
bool FindBySource(ErrorRecord* chain, int32_t source, std::vector<ErrorRecord*>& found);
// Turns record keeping on or off process-wide (on at start). While off,
// SetError does nothing.
void SetReporting(bool on);

}  // namespace Varnholt::Error
