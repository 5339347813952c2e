// Core log: appends formatted lines to named text files below the
// application folder.
//
// Callers name a log kind and a file name on every call. At most 16 files are
// open at once; every line is stamped with the UTC time of day; a header is
// written when a file is opened; a maintenance thread closes files that have
// been open or idle too long, so data reaches the disk within seconds without
// a flush per line.
//
// Log names are relative paths (resolved in the kind's folder, by default the
// application folder) or absolute ones; '\' or '/' separate components. The
// last component may hold "%T" (start time "yymmdd-hhmmss"), "%Y" (start date
// "yymmdd") and "%%" ('%'); any other '%' pair is dropped.
//
// Kinds: 0 the default; 1 and 2 close their files after each maintenance
// pass; 3 is disabled (profiling and error logs stay silent); 4 and above
// take every setting from kind 0.
#pragma once

#include <cstdint>

namespace Varnholt::Log {

// Appends one formatted text to the named log of that kind. Nothing happens
// when the log system is shut down or the kind is disabled. The caller
// supplies the line end. A file that cannot be created is silently skipped.
void Write(uint32_t kind, const char* logName, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Starts the log system if needed, then closes every open log file. The next
// Write to a name reopens its file in append mode without a header.
void CloseAll(uint32_t kind);

// The same as CloseAll.
void CloseFiles(uint32_t kind);

// Shutdown routine of the module "Varnholt::Log": stops the maintenance
// thread (waking it, so the shutdown takes no fixed pause), closes every file
// and frees the log's tables. Afterwards Write and CloseAll do nothing. A
// shutdown of a log that was never started does nothing: a later Write still
// starts it.
void Shutdown();

// Test support. Not for production callers.
namespace Testing {

// Replaces the millisecond clock used for the open and idle limits (null
// restores the monotonic clock).
void SetMillisecondClock(uint32_t (*clock)());

// Runs one maintenance pass now: closes files open or idle too long.
void CloseIdleFiles();

// Shuts the log system down (as Shutdown) and returns it to "not started",
// so that the next Write starts afresh with empty slots.
void Reset();

// Number of log files open right now.
uint32_t OpenFileCount();

// The index of the slot that holds the log name, or -1 when none does.
int32_t SlotIndexOf(const char* logName);

}  // namespace Testing

}  // namespace Varnholt::Log
