#include "RepackTargets/RepackTarget.h"

// Only the archive target writes members; the folder targets keep these.
InstallerStatus RepackTarget::DoKRVCopy(KRVFile&, const std::string&)
{
    return MakeErrorStatus("Current target is not an KRV archive. (RepackTarget::DoKRVCopy)");
}

InstallerStatus RepackTarget::GetKRVArchive(QFileArchive*)
{
    return MakeErrorStatus("Current target is not an KRV archive. (RepackTarget::GetKRVArchive)");
}
