// The patch's candidates: one record per game file and locale that the patch
// touches, built from the list files inside the patch archives, with the
// files that live on the hard disk rather than in an archive.
//
// The list files are text, one entry a line (CR, LF or CRLF); a line of one
// character or none is skipped, the rest is taken as it stands (not trimmed)
// and split into fields at ';':
// - "patch.lst" (required): "key;patchMember;prefix" for a file to patch, or
//   "D:key;prefix" for a file to delete;
// - "expansiononly.lst", "norvakelonly.lst" (optional): keys that exist only
//   with an expansion the game may lack; their candidates are dropped;
// - "revert.lst" (required): "key;localePath" marks a file patched back;
// - "hdfiles.lst" (required): "name;locale" names a file on the hard disk;
// - "optional.lst" (optional): "key" marks a hard-disk file whose patch may
//   fail.
// A key is the file's path relative to the game folder ('\' separators); a
// prefix is a locale code ("base" for data of every locale), optionally
// followed by '\' or '/' and the path of the archive below the game folder
// that holds the file.
//
// The patch is outside input: every list entry that later becomes a path
// must stay inside the game folder (IsContainedPatchPath, PatchCommands.h),
// and a patch member's name must be plain text (IsPatchText).
#pragma once

#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Patcher
{

// The opened patch archives, in opening order.
using PatchArchiveList = std::vector<QFileArchive>;

struct PatchCandidate
{
    // REQUIRES: sourceContainer is null or a pooled name.
    PatchCandidate(std::string patchMember, const char* sourceContainer, bool fromPatchArchive, bool isDeletion,
                   std::uint32_t size, bool isRunOnce, std::int32_t patchArchive, std::string_view prefix);

    // The member of the patch archive that carries the new content or the
    // patch; empty for deletions and enumerated candidates.
    std::string patchMember;
    // The pooled name of the archive that holds the file today; null until
    // the container search finds it.
    const char* sourceContainer = nullptr;
    // The first 4 characters of the prefix ("base" for shared data).
    char locale[5] = {};
    // The archive the prefix names after the code, with a trailing '\';
    // empty when the prefix names none.
    std::string targetArchive;
    // No container search needed: deletions, enumerated candidates, and
    // candidates whose container was found.
    bool hasContainer = false;
    bool isOptional = false;
    bool fromPatchArchive = false;
    bool isDeletion = false;
    bool isRevertPatch = false;
    bool isHdFile = false;
    bool inUninstallFolder = false;
    bool isRunOnce = false;
    std::uint32_t size = 0;
    // The slot of the patch archive whose patch.lst listed the file in the
    // patch-archive list; -1 for none.
    std::int32_t patchArchive = -1;
};

// A deletion of the file for the prefix's locale.
PatchCandidate MakeDeletionCandidate(std::string_view prefix);
// A file carried over from an installed patch archive.
PatchCandidate MakeEnumeratedCandidate(const char* container, std::uint32_t size, std::string_view prefix);

// Keys compare by the extension of their last component (the text after its
// last '.', "" without one) ignoring case, then by the whole path ignoring
// case: the writers meet the files of one extension together.
struct CandidateKeyLess
{
    bool operator()(const std::string& a, const std::string& b) const;
};

// Candidates by key; candidates of equal keys keep their insertion order.
using CandidateMap = std::multimap<std::string, PatchCandidate, CandidateKeyLess>;

// A hard-disk file for one locale, and its pristine copy in the locale's
// backup archive when there is one.
struct HdFileEntry
{
    std::uint8_t inBackup = 0;
    char locale[5] = {};
    std::uint32_t backupSize = 0;
};

// Hard-disk files by name as listed.
using HdFileMap = std::multimap<std::string, HdFileEntry>;

// What the list files of the patch archives fill.
struct PatchCandidateTables
{
    CandidateMap candidates;
    HdFileMap hdFiles;
    // The uninstaller's own files, which live in the uninstall folder.
    std::set<std::string> uninstallerNames = {"Uninstall.exe", "UninstallLocalization.xml"};
    PatchArchiveList patchArchives;
};

// The list names.
inline constexpr const char* PatchListName = "patch.lst";
inline constexpr const char* RevertListName = "revert.lst";
inline constexpr const char* HdFilesListName = "hdfiles.lst";
inline constexpr const char* OptionalListName = "optional.lst";
// The key that marks the file run once after the patch.
inline constexpr const char* RunOnceFileName = "ZTF\\RunOnce.ztf";
// The priority the patch archives open at.
inline constexpr std::int32_t k_patchListArchivePriority = 1000;

// Opens the patch archives: the values of the option patchlist, or, when
// there are none and the patch is not a component patch, the internal
// archive; each as the bootstrap folder + its name. A name that does not
// exist is skipped; a plain file that does not open as an archive is an
// ERROR (a damaged patch must not be left out silently), and the archives
// opened before it stay in the list for the caller to close.
InstallerStatus OpenPatchArchives(PatchArchiveList& archives);
// Closes every archive of the list and empties it.
void ClosePatchArchives(PatchArchiveList& archives);

// Reads the list files of the patch archive in slot `slot` of
// tables.patchArchives into the tables. expansionLevel is the installed
// game's. Stops at the first status above WARNING.
InstallerStatus ReadPatchArchiveLists(std::int32_t slot, std::int32_t expansionLevel,
                                      PatchCandidateTables& tables);

// The text steps of the lists, over bytes already read (no terminator
// needed); the patch-archive slot is that of the patch.lst's archive.
InstallerStatus ReadPatchListText(const void* text, std::uint32_t size, std::int32_t slot,
                                  PatchCandidateTables& tables);
InstallerStatus ReadExpansionOnlyListText(const void* text, std::uint32_t size, PatchCandidateTables& tables);
InstallerStatus ReadRevertListText(const void* text, std::uint32_t size, PatchCandidateTables& tables);
InstallerStatus ReadHdFilesListText(const void* text, std::uint32_t size, PatchCandidateTables& tables);
InstallerStatus ReadOptionalListText(const void* text, std::uint32_t size, PatchCandidateTables& tables);

// The first hard-disk entry under the key whose locale equals the code,
// ignoring case; hdFiles.end() when there is none.
HdFileMap::iterator FindHdFileEntry(HdFileMap& hdFiles, const std::string& key, const char* localeCode);

// The candidate of the key for a locale path: a locale code, optionally
// followed by "/" and an archive path. The code is compared ignoring case; a
// candidate without a target archive matches on the code alone, any other
// when code + "/" + its target archive ('/' form, without trailing
// separators) equals the locale path ignoring case. candidates.end() when
// none matches.
CandidateMap::iterator FindCandidate(CandidateMap& candidates, const std::string& key, const std::string& localePath);

} // namespace Patcher
