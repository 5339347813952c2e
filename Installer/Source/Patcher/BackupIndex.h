// The backup archives of the installed locales, "Data\<code>\backup-<code>.KRV",
// hold pristine copies of hard-disk files. The per-locale backup step records
// which members each holds and how large they are (the generator's
// backupIndex) and marks the hard-disk files it holds, so that the writers
// patch those files from the pristine copy rather than from the disk.
//
// A backup archive that exists but cannot be read is never rebuilt: the new
// archive would hold only the patched members and every other pristine copy
// would be lost. Such a locale gets no index entry, its flag stays 0, it is
// listed in the generator's unreadableBackups, and the step warns.
#pragma once

#include "InstallerStatus.h"
#include "Patcher/PatchCandidates.h"

#include <cstdint>
#include <string>

namespace Patcher
{

// The priority backup archives open at while they are listed.
inline constexpr std::int32_t k_backupArchivePriority = 10000;

// Records the members of the archive at path (internal form) under the
// locale in the generator's backupIndex; the first size of a name wins.
// The archive is closed again before the call returns.
InstallerStatus IndexBackupArchive(const std::string& path, const char* localeCode);

// The per-locale step: indexes the locale's backup archive, sets flag to 1
// when it holds a member, and marks each member's hard-disk entry (the
// locale's, else the "base" one, else a new one for the locale) as held in
// the backup with its size. SUCCESS, or WARNING when the archive exists but
// cannot be read.
InstallerStatus MarkBackupHdFiles(const std::string& path, const char* localeCode, std::uint8_t& flag,
                                  HdFileMap& hdFiles);

} // namespace Patcher
