// The section of the generated file list that patches the hard-disk files:
// the game files that live as plain files in the install folder rather than
// in an archive. The old version of each comes from one of three places:
// - the pristine copy in the locale's backup archive "Data\<L>\backup-<L>.KRV"
//   when that archive holds it (step A);
// - the file on the disk itself (step B);
// - for revert patches, the copy in the locale's base archive
//   "Data\<L>\base-<L>.KRV" (step C).
//
// Each backup archive keeps the pristine versions of its locale's hard-disk
// files, so once they are patched it has to be rebuilt. While writing the
// patches this section queues the lines of that rebuild (BackupRebuild.h):
// one per member to copy unchanged or to patch. Every candidate it handles
// leaves the candidate map, so the sections after it see only files that live
// in archives.
//
// The lines lie inside the patch archives' elements (channel 1): every patch
// reads its patch, input1, from channel 1 and the old version, input0, from
// channel 0, where this section opens a backup or base archive, or from the
// named file on the disk.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"
#include "Patcher/PatchNotes.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Patcher
{

// One line of the backup rebuild and the locale it is for. A line of "base"
// belongs to the rebuild of every locale.
struct LocaleLine
{
    std::string locale;
    // The complete line, leading spaces included, without its CR LF.
    std::string line;
};

// The members a locale's rebuilt backup archive copies unchanged from the
// old one, by file key. Keys are unique: the first line stored for a key
// stays.
using BackupCopyLineMap = std::map<std::string, LocaleLine, CandidateKeyLess>;

// Lines in the order they were queued.
using LocaleLineQueue = std::vector<LocaleLine>;

// What the disk patching section prepares for the backup rebuild.
struct BackupLines
{
    // One map per slot of the installed locales.
    std::array<BackupCopyLineMap, LocaleList::k_slotCount> backupCopyLines;
    // Patches of members of the old backup archive (input0 in it).
    LocaleLineQueue backupPatchLines;
    // Patches of files on the disk (input0 a full path).
    LocaleLineQueue diskPatchLines;
    // Patches of members of the locale's base archive (input0 in it).
    LocaleLineQueue basePatchLines;
};

// Per slot of the installed locales: 1 when the locale's backup archive holds
// a recorded member (GeneratorState::localeBackupFlags).
using LocaleBackupFlags = std::uint8_t[LocaleList::k_slotCount];

// Writes the section from its heading to the closing "</target>", taking the
// hard-disk candidates of the installed locales out of the map:
// - step A (not with IgnoreBackupKrv): per locale whose backup archive holds
//   members, its copy lines, and per hard-disk file it holds for the locale a
//   patch from the backup copy. A "base" file is written to the disk once,
//   by the first backup that holds it, and gets a backup patch line in every
//   backup that holds it;
// - step B (unless the patch is universal or step A failed): every other
//   hard-disk file patched from the disk;
// - step C: revert patches of hard-disk files from each locale's base
//   archive. A missing base archive is an ERROR naming it, and the section
//   ends there with its target left open.
// The uninstaller's own files go to the uninstall folder; without one they
// are dropped. repackEntries is empty before and after.
InstallerStatus WriteDiskPatches(LineWriter& writer, const std::string& installPath,
                                 const LocaleList& installedLocales, const LocaleBackupFlags& localeBackupFlags,
                                 CandidateMap& candidates, HdFileMap& hdFiles, RepackEntryList& repackEntries,
                                 BackupLines& lines, const PatchSettings& settings);

// The name of a revert patch's old version in the base archive: the key
// with the build folder after its first "Versions\B" (up to the next '\')
// replaced by "Versions\B" + installBuild; the key itself when it holds no
// such folder.
std::string BaseArchiveMemberName(const std::string& key, const std::string& installBuild);

} // namespace Patcher
