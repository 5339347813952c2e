// The section of the generated file list that rebuilds the backup archive of
// every installed locale, "Data\<L>\backup-<L>.KRV", once the patch has made
// its pristine copies of hard-disk files out of date. Per locale one
// repack_into builds the archive anew from the lines the disk patching
// section queued (DiskPatches.h): members the patch leaves alone are copied
// from the old archive, patched members are made by applying the patch to
// the old backup copy, to the copy in the locale's base archive or to the
// file on the disk.
//
// A locale whose backup archive exists but could not be read is not rebuilt:
// the new archive would hold only the patched members, and every other
// pristine copy would be lost.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/DiskPatches.h"
#include "Patcher/GeneratorState.h"

#include <string>

namespace Patcher
{

// The type and creator code the rebuilt archives get, written verbatim into
// the repack_into's options for the archive target to stamp.
constexpr const char* k_backupArchiveOptions = "type_and_creator/Z!rvZyr!";

// Writes the heading, and (unless IgnoreBackupKrv) per installed locale other
// than "base", when any queue holds a line: the old backup archive's element
// with the locale's copy lines and backup patch lines (when the locale's
// backup flag is set and it has such lines), the base archive's element with
// the locale's base lines (whenever any base line is queued), and the
// locale's disk lines. A line of "base" belongs to every locale. Nothing is
// changed; write failures are combined and the section runs to its end.
InstallerStatus WriteBackupArchiveRebuild(LineWriter& writer, const LocaleList& installedLocales,
                                          const std::string& installPath,
                                          const LocaleBackupFlags& localeBackupFlags, const BackupLines& lines);

} // namespace Patcher
