// OperationList: the operations of one installer file list, in file order,
// and the phase runners over them.
//
// The file-list parser appends every operation it creates; nothing else adds
// to the list. A runner calls one phase of every operation in order and
// passes each status through HandleStatus, which turns a pending stop request
// into a cancellation, lowers errors inside non-fatal blocks, decides whether
// the phase goes on, collects what the user must see and feeds the install
// log. After the last operation, or after a stop, InstallerState::EndPhase
// runs.
//
// The calculation phase also turns every operation's duration estimate into
// its share of the whole, and the install-thread phases give each operation
// that share of the progress bar, so the bar advances with the expected work.
//
// No lock: the main thread owns the list during the load and the first three
// phases, the install thread from its start until it posts the finish step.
// The install engine derives from this class.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "FileOperations/FileOperation.h"
#include "InstallerStatus.h"

class OperationList
{
  public:
    OperationList() = default;
    // Clear.
    virtual ~OperationList();
    OperationList(const OperationList&) = delete;
    OperationList& operator=(const OperationList&) = delete;

    // The list owns the operation from now on (a null one is kept and
    // skipped by the runners).
    void Append(FileOperation* operation);
    void Append(FileOperationPointer operation) { Append(operation.release()); }
    // Deletes every operation and sets the disk-space total to 0.
    void Clear();

    std::size_t GetCount() const { return m_operations.size(); }
    FileOperation* GetOperation(std::size_t index) const { return m_operations[index].get(); }
    // The sum of the operations' disk-space figures, set by RunCalculate.
    std::uint64_t GetTotalDiskSpace() const { return m_totalDiskSpace; }

    // Each runner appends the statuses worth showing (WARNING and above) to
    // statuses and answers true when every operation ran and none stopped
    // the phase.
    bool RunValidate(std::vector<InstallerStatus>& statuses);
    // Afterwards, when it completed: the disk-space total, and every
    // duration replaced by its share of their sum (equal shares when the sum
    // is not a positive finite number).
    bool RunCalculate(std::vector<InstallerStatus>& statuses);
    bool RunConflictCheck(std::vector<InstallerStatus>& statuses);
    // The four install-thread phases run each operation inside its share of
    // the progress bar's current range.
    bool RunPreflight(std::vector<InstallerStatus>& statuses);
    bool RunPreload(std::vector<InstallerStatus>& statuses);
    bool RunExecute(std::vector<InstallerStatus>& statuses);
    bool RunPostflight(std::vector<InstallerStatus>& statuses);

    // The status check after every operation; status is changed in place and
    // keepGoing cleared when the phase must stop.
    static void HandleStatus(InstallerStatus& status, std::vector<InstallerStatus>& statuses,
                             bool& keepGoing);

  private:
    using Phase = InstallerStatus (FileOperation::*)();

    bool RunPhase(Phase phase, bool sectioned, std::vector<InstallerStatus>& statuses);
    void NormalizeDurations();

    std::vector<FileOperationPointer> m_operations;
    std::uint64_t m_totalDiskSpace = 0;
};
