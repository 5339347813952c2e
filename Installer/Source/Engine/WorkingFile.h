// Files the engine writes for later use (the install log, extracted
// interface data) are written under a new name beside their final one,
// synced and renamed into place when complete: a reader never sees half a
// file, and a failure or a kill leaves the old file (or none).
//
// Working names are "<final>.partial-<process id>-<number>", created
// exclusively so that an existing file, a link included, is never opened.
#pragma once

#include <string>

#include "InstallerFile.h"
#include "InstallerStatus.h"

namespace Engine
{

enum class FinalName
{
    k_replace,      // the new file replaces one at the final name
    k_keepExisting, // something at the final name stays; the new file goes
};

// Creates the working file for finalPath ('/' form) in file; workingPath
// receives its name.
InstallerStatus CreateWorkingFile(InstallerFile& file, const std::string& finalPath, std::string& workingPath);

// Syncs and closes the file, then gives it the final name unless status is
// already fatal. failure is combined when the sync or the rename fails; with
// k_keepExisting a final name taken meanwhile is no failure. The working
// file is gone afterwards in every case.
InstallerStatus FinishWorkingFile(InstallerFile& file, InstallerStatus status, const std::string& workingPath,
                                  const std::string& finalPath, FinalName mode, const InstallerStatus& failure);

} // namespace Engine
