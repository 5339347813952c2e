#pragma once

// Runs installer file lists given as text the way the engine does, for the
// tests of the operations: the document is parsed from memory into an
// operation list, then the phases run in the engine's order around the
// conflict manager's creation, resolution and rollback.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine/OperationList.h"
#include "InstallerStatus.h"

namespace Varnholt::Test {

struct LoadedList {
    InstallerStatus status;  // the parse result
    std::unique_ptr<OperationList> list;
};

LoadedList LoadFileListText(const std::string& text);

// The index-th operation of class T in the list (0 the first); null when
// there are fewer.
template <typename T>
T* FindOperation(const OperationList& list, size_t index = 0)
{
    for (size_t i = 0; i < list.GetCount(); ++i) {
        if (T* operation = dynamic_cast<T*>(list.GetOperation(i))) {
            if (index-- == 0)
                return operation;
        }
    }
    return nullptr;
}

// How far a run goes.
enum class RunUntil : uint8_t {
    Validated,       // validate and calculate
    ConflictChecked, // and the conflict check
    Executed,        // and creation, preflight and execute; then rolled back
    Committed,       // and resolution and postflight
};

struct RunResult {
    bool completed = false;  // every step that was asked for succeeded
    std::string stoppedAt;   // the step that failed ("validate", …), else ""
    // Every status the runners collected, and the conflict manager's.
    std::vector<InstallerStatus> statuses;
};

// Runs the phases up to the given step; a step that fails stops the run,
// and a run that does not commit is rolled back (the working objects of a
// run that got past creation are deleted again).
RunResult RunFileList(OperationList& list, RunUntil until);

// The statuses of one level, in order.
std::vector<InstallerStatus> StatusesOfLevel(const std::vector<InstallerStatus>& statuses, int32_t level);

}  // namespace Varnholt::Test
