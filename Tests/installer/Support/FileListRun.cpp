/*
 * Parses a file list held in memory and drives its operations through the installer's phases.
 * RunFileList collects the statuses of all steps in one result and stops at the first failure,
 * keeping that step's name. Up to the conflict check it returns without a rollback. From creation
 * until resolution has succeeded, each way out rolls back through the global conflict manager;
 * after that, even a failed postflight leaves the result in place.
 */
#include "Support/FileListRun.h"

#include "ConflictManager.h"
#include "FileListParser.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Support/TestUnit.h"

namespace Varnholt::Test {

LoadedList LoadFileListText(const std::string& text)
{
    LoadedList loaded;
    // Created before the parse, so the list is not null even when the status reports an error.
    loaded.list = std::make_unique<OperationList>();
    TestUnit* unit = TestUnit::Create(std::vector<uint8_t>(text.begin(), text.end()));
    loaded.status = LoadFileListFromUnit(unit, "InstallerFileList.xml", *loaded.list);
    IOUnit::Release(unit);
    return loaded;
}

namespace {

using Runner = bool (OperationList::*)(std::vector<InstallerStatus>&);

struct Step {
    const char* name;
    Runner runner;
};

bool RunSteps(OperationList& list, const std::vector<Step>& steps, RunResult& result)
{
    for (const Step& step : steps) {
        if (!(list.*step.runner)(result.statuses)) {
            result.stoppedAt = step.name;
            return false;
        }
    }
    return true;
}

// Adds the statuses of the rollback to those of the run and leaves stoppedAt alone, so the result
// still names the step that failed.
void RollBack(RunResult& result)
{
    g_conflictManager.UncreateAllObjects(result.statuses);
}

}  // namespace

RunResult RunFileList(OperationList& list, RunUntil until)
{
    RunResult result;
    if (!RunSteps(list, {{"validate", &OperationList::RunValidate}, {"calculate", &OperationList::RunCalculate}},
                  result))
        return result;
    // The comma operator sets completed first and then yields result as the value returned.
    if (until == RunUntil::Validated)
        return result.completed = true, result;
    if (!RunSteps(list, {{"conflict check", &OperationList::RunConflictCheck}}, result))
        return result;
    if (until == RunUntil::ConflictChecked)
        return result.completed = true, result;
    if (!g_conflictManager.CreateAllObjects(result.statuses)) {
        result.stoppedAt = "creation";
        RollBack(result);
        return result;
    }
    if (!RunSteps(list, {{"preflight", &OperationList::RunPreflight}, {"execute", &OperationList::RunExecute}},
                  result)) {
        RollBack(result);
        return result;
    }
    // A run asked to end here counts as completed although its work is undone; its statuses
    // include those of the rollback.
    if (until == RunUntil::Executed) {
        RollBack(result);
        return result.completed = true, result;
    }
    if (!g_conflictManager.ResolveConflicts(result.statuses)) {
        result.stoppedAt = "resolution";
        RollBack(result);
        return result;
    }
    result.completed = RunSteps(list, {{"postflight", &OperationList::RunPostflight}}, result);
    return result;
}

std::vector<InstallerStatus> StatusesOfLevel(const std::vector<InstallerStatus>& statuses, int32_t level)
{
    std::vector<InstallerStatus> found;
    for (const InstallerStatus& status : statuses) {
        // Matches the level exactly; statuses of higher levels are not included.
        if (status.GetLevel() == level)
            found.push_back(status);
    }
    return found;
}

}  // namespace Varnholt::Test
