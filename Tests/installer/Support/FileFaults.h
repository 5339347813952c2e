#pragma once

// Failures of the file system on command. A layer pushed on top of the file
// stack (once, the first time faults are used) lets every call through
// except those that match an active fault, which it refuses as the layer
// below would: false, with the fault's last error code.
//
// Faults are rows of a table, active while the ScopedFileFaults that holds
// them lives:
//
//   ScopedFileFaults faults({
//       {File::OpOpen, "/data.bin", File::OpenWrite},   // refuse opens for writing
//       {File::OpWriteAt, "/data.bin"},                 // and every write
//   });
//
// The tests run as root in CI, where permission bits refuse nothing; the
// layer stands in for read-only files, full disks and failing media.

#include <cstdint>
#include <string>
#include <vector>

#include "System/Error/Error.h"
#include "System/File/FileStack.h"

namespace Varnholt::Test {

struct FileFault {
    // The operation refused (File::Operation).
    uint32_t operation = 0;
    // The fault applies when the call's path contains this text ("" any
    // path). Calls on an open file are matched by the path it was opened
    // with; Move and Copy by either path.
    std::string pathPart;
    // Open only: the fault applies when the open mode has all these bits.
    uint32_t modeBits = 0;
    // The last error code a refused call leaves.
    int32_t errorCode = Error::kOpenRefused;
    // Matching calls let through before the first refusal.
    uint32_t skip = 0;
    // Refusals before the fault is spent; -1 for every matching call.
    int32_t times = -1;
    // Run the operation all the same and only report it as failed (a close
    // that frees the handle, a write that reached the disk).
    bool performAnyway = false;
    // Answer the call instead of refusing it: the call succeeds without
    // reaching the layers below, with `answer` as its result where it has
    // one (GetFreeSpace: the bytes free; IsInUse: the file is in use).
    bool answers = false;
    uint64_t answer = 0;
};

// A fault row that makes GetFreeSpace of every path containing pathPart
// answer the bytes given.
FileFault FreeSpaceAnswer(uint64_t bytes, std::string pathPart = "");
// A fault row that reports the files whose path contains pathPart in use.
FileFault InUseAnswer(std::string pathPart);

class ScopedFileFaults {
public:
    explicit ScopedFileFaults(std::vector<FileFault> faults);
    ~ScopedFileFaults();
    ScopedFileFaults(const ScopedFileFaults&) = delete;
    ScopedFileFaults& operator=(const ScopedFileFaults&) = delete;

    // Calls refused so far by the fault at that index of the table.
    uint32_t Refusals(size_t index) const;
    // Matching calls seen so far by that fault, refused or not (a row with
    // times 0 only counts).
    uint32_t Seen(size_t index) const;
    // The paths of the calls that fault refused or answered, in order (the
    // first path of a call that has two).
    std::vector<std::string> Paths(size_t index) const;

private:
    uint64_t m_id;
};

}  // namespace Varnholt::Test
