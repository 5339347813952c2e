#pragma once
// A probe for tests of the program's own operations through the real parser
// and phase runners: the element <look id="..."/> becomes a ProbeOperation,
// which in every phase appends "<id>:<Phase>:<view>" to the probe journal,
// <view> being what the test's view function makes of the state at that
// moment (the folders, the archive stack, ...).
//
// ProbeTags makes the program's tag tables current with `look` in front, for
// one scope.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Engine/OperationList.h"
#include "FileListParser.h"

namespace Varnholt::Test {

using ProbeView = std::function<std::string()>;

class ProbeTags {
public:
    // The view every probe records; it stays until the tags go.
    explicit ProbeTags(ProbeView view);
    ~ProbeTags();
    ProbeTags(const ProbeTags&) = delete;
    ProbeTags& operator=(const ProbeTags&) = delete;

    // The records since the last clear.
    std::vector<std::string>& Journal();

private:
    std::unique_ptr<FileListTagTable> m_start;
    std::unique_ptr<FileListTagTable> m_end;
    FileListTags m_tags{};
    const FileListTags* m_previous = nullptr;
};

// The document parsed into the list; the parse's status.
InstallerStatus ParseDocument(const std::string& document, OperationList& list);

// The statuses of one phase run and whether it completed.
struct PhaseRun {
    bool completed = false;
    std::vector<InstallerStatus> statuses;
};

PhaseRun RunValidate(OperationList& list);
PhaseRun RunCalculate(OperationList& list);
PhaseRun RunConflictCheck(OperationList& list);
PhaseRun RunPreflight(OperationList& list);
PhaseRun RunPreload(OperationList& list);
PhaseRun RunExecute(OperationList& list);
PhaseRun RunPostflight(OperationList& list);

}  // namespace Varnholt::Test
