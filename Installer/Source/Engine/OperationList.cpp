/*
 * Runs the operations phase by phase through one shared loop, RunPhase, which receives the phase
 * as a member-function pointer and passes each answer to HandleStatus before moving on.
 * RunCalculate has to complete before the phases that divide the progress bar, because until then
 * installDuration holds raw estimates and not fractions. The caller's status vector is only
 * appended to, so it can gather the results of several phases.
 */
#include "Engine/OperationList.h"

#include <cmath>

#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "System/File/StreamingSeam.h"

OperationList::~OperationList()
{
    Clear();
}

void OperationList::Append(FileOperation* operation)
{
    m_operations.emplace_back(operation);
}

void OperationList::Clear()
{
    m_operations.clear();
    m_totalDiskSpace = 0;
}

void OperationList::HandleStatus(InstallerStatus& status, std::vector<InstallerStatus>& statuses,
                                 bool& keepGoing)
{
    // A stop request wins over whatever the operation answered, success
    // included: the phase ends after the operation that was running.
    if (InstallerEngine::IsCancelRequested() && status.GetLevel() != CANCEL)
        status = InstallerStatus(CANCEL, IsStreamingActive() ? LocalizedFormat("{InstallationHalted}")
                                                             : LocalizedFormat("{InstallCanceled}"));
    if (status.GetLevel() > WARNING)
    {
        // A non-fatal ERROR drops to MESSAGE, which fails the test below: it reaches the install
        // log but not the caller's list, and keepGoing stays as it was. A CANCEL is not lowered,
        // so a stop request ends the phase inside a non-fatal block too.
        if (status.GetLevel() == ERROR && g_installerState.IsNonfatal())
            status = InstallerStatus(MESSAGE, status.GetMessage());
        else
            keepGoing = false;
    }
    if (status.GetLevel() > MESSAGE)
        statuses.push_back(status);
    InstallLog::AddStatus(status);
}

bool OperationList::RunPhase(Phase phase, bool sectioned, std::vector<InstallerStatus>& statuses)
{
    bool keepGoing = true;
    const std::size_t count = m_operations.size();
    float start = 0.0f;
    for (std::size_t i = 0; i < count && keepGoing; ++i)
    {
        FileOperation* operation = m_operations[i].get();
        if (operation == nullptr)
            continue;
        // The section pops its share again also when the operation throws.
        ProgressSection section(g_progressBar);
        if (sectioned)
            section.Divide(start, operation->installDuration);
        // Advanced after Divide, so each section begins where the previous one ended: shares 0.25
        // and 0.75 start at 0 and 0.25.
        start += operation->installDuration;
        InstallerStatus status = (operation->*phase)();
        HandleStatus(status, statuses, keepGoing);
    }
    g_installerState.EndPhase();
    // An empty list, or one holding only null entries, counts as completed.
    return keepGoing;
}

bool OperationList::RunValidate(std::vector<InstallerStatus>& statuses)
{
    return RunPhase(&FileOperation::Validate, false, statuses);
}

bool OperationList::RunCalculate(std::vector<InstallerStatus>& statuses)
{
    // After a stop some operations may lack an estimate, so neither the shares nor the total are
    // computed.
    if (!RunPhase(&FileOperation::CalculateDiskSpaceAndInstallDuration, false, statuses))
        return false;
    NormalizeDurations();
    return true;
}

void OperationList::NormalizeDurations()
{
    m_totalDiskSpace = 0;
    double sum = 0.0;
    double positiveSum = 0.0;
    std::size_t present = 0;
    for (const FileOperationPointer& operation : m_operations)
    {
        if (operation == nullptr)
            continue;
        ++present;
        m_totalDiskSpace += operation->diskSpace;
        const double duration = static_cast<double>(operation->installDuration);
        sum += duration;
        if (duration > 0.0)
            positiveSum += duration;
    }
    // Leaves the total at 0 and avoids dividing by zero below.
    if (present == 0)
        return;
    // A sum that is not a positive finite number would give infinite or
    // undefined shares: every operation then gets an equal one. A negative
    // estimate beside others counts as none, so no share leaves the bar.
    const bool usable = std::isfinite(sum) && sum > 0.0 && std::isfinite(positiveSum);
    // Dividing by the positive sum keeps the shares adding up to 1 when an estimate is negative.
    // Estimates 3, -1 and 1 give sum 3, positive sum 4 and factor 0.25, hence shares 0.75, 0 and
    // 0.25. Four estimates of 0 are not usable and get 0.25 each.
    const double factor = usable ? 1.0 / positiveSum : 1.0 / static_cast<double>(present);
    for (const FileOperationPointer& operation : m_operations)
    {
        if (operation == nullptr)
            continue;
        const double duration = static_cast<double>(operation->installDuration);
        const double weight = usable ? (duration > 0.0 ? duration * factor : 0.0) : factor;
        operation->installDuration = static_cast<float>(weight);
    }
}

bool OperationList::RunConflictCheck(std::vector<InstallerStatus>& statuses)
{
    return RunPhase(&FileOperation::ConflictCheck, false, statuses);
}

bool OperationList::RunPreflight(std::vector<InstallerStatus>& statuses)
{
    return RunPhase(&FileOperation::Preflight, true, statuses);
}

bool OperationList::RunPreload(std::vector<InstallerStatus>& statuses)
{
    return RunPhase(&FileOperation::Preload, true, statuses);
}

bool OperationList::RunExecute(std::vector<InstallerStatus>& statuses)
{
    return RunPhase(&FileOperation::Execute, true, statuses);
}

bool OperationList::RunPostflight(std::vector<InstallerStatus>& statuses)
{
    return RunPhase(&FileOperation::Postflight, true, statuses);
}
