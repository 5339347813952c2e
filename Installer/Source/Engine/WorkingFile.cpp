#include "Engine/WorkingFile.h"

#include <unistd.h>

#include <atomic>

#include "Packages/IOUnit/IOUnit.h"
#include "System/File/FileStack.h"

namespace Engine
{

namespace
{

// Names tried before the creation counts as failed: a name is taken only by
// a file a killed earlier process of the same id left behind.
constexpr int k_workingNameAttempts = 4;

std::atomic<unsigned> g_workingNameCounter{0};

} // namespace

InstallerStatus CreateWorkingFile(InstallerFile& file, const std::string& finalPath, std::string& workingPath)
{
    InstallerStatus status;
    for (int attempt = 0; attempt < k_workingNameAttempts; ++attempt)
    {
        workingPath = FormatString("%s.partial-%d-%u", finalPath.c_str(), static_cast<int>(getpid()),
                                   g_workingNameCounter.fetch_add(1));
        status = file.Create(workingPath.c_str(), InstallerFile::k_createExclusive);
        if (!status.IsFatal())
            return status;
    }
    return status;
}

InstallerStatus FinishWorkingFile(InstallerFile& file, InstallerStatus status, const std::string& workingPath,
                                  const std::string& finalPath, FinalName mode, const InstallerStatus& failure)
{
    // The data is on the disk before the file takes its final name.
    Varnholt::IOUnit* unit = file.GetIOUnit();
    if (!status.IsFatal() && (unit == nullptr || !unit->Flush()))
        status.Combine(failure);
    status.Combine(file.Close());

    if (!status.IsFatal())
    {
        const bool renamed = mode == FinalName::k_replace
                                 ? Varnholt::File::MoveReplacing(workingPath.c_str(), finalPath.c_str())
                                 : Varnholt::File::Move(workingPath.c_str(), finalPath.c_str());
        const bool keptOther = mode == FinalName::k_keepExisting && !renamed &&
                               Varnholt::File::Exists(finalPath.c_str()) != Varnholt::File::missing;
        if (!renamed && !keptOther)
            status.Combine(failure);
    }
    if (Varnholt::File::Exists(workingPath.c_str()) != Varnholt::File::missing)
        Varnholt::File::Delete(workingPath.c_str());
    return status;
}

} // namespace Engine
