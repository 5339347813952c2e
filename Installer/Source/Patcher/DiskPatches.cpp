#include "Patcher/DiskPatches.h"

#include "Patcher/FileListFrame.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <strings.h>

namespace Patcher
{

namespace
{

constexpr const char k_baseLocale[] = "base";
constexpr const char k_versionsFolder[] = "Versions\\B";

// Everything the three steps share, and the status of their writes.
struct DiskPatchRun
{
    LineWriter& writer;
    const std::string& installPath;
    const LocaleList& installedLocales;
    const LocaleBackupFlags& localeBackupFlags;
    CandidateMap& candidates;
    HdFileMap& hdFiles;
    RepackEntryList& repackEntries;
    BackupLines& lines;
    const PatchSettings& settings;
    const GeneratorState& state;
    InstallerStatus result;

    void Write(const std::string& line) { result.Combine(writer.WriteLine(line)); }
};

std::string Spaces(std::int32_t count) { return std::string(static_cast<std::size_t>(count), ' '); }

// P and S of the templates: a failed patch of an optional file must not fail
// the install.
std::string WrappedIfOptional(bool optional, const std::string& text)
{
    return optional ? "<nonfatal>" + text + "</nonfatal>" : text;
}

std::string PatchElement(const std::string& input0, const std::string& input1, const std::string& to,
                         std::uint32_t size)
{
    // The size is the patch's or the old file's, an estimate of the output.
    return "<repack type=\"patch\" input0=\"" + XMLEscape(input0) + "\" input1=\"" + XMLEscape(input1) +
           "\" to=\"" + XMLEscape(to) + "\" size=\"" + std::to_string(size) + "?\" />";
}

// A member the rebuilt backup archive copies unchanged from the old one.
std::string CopyLine(const std::string& key, std::uint32_t size)
{
    return Spaces(6) + "<repack type=\"krvcopy\" input0=\"" + XMLEscape(key) + "\" size=\"" +
           std::to_string(size) + "\" />";
}

// A patch inside the rebuild's repack_into: 6 spaces inside the old backup
// archive's element, 5 for the other queues.
std::string PatchLine(std::int32_t spaces, bool optional, const std::string& input0, const std::string& input1,
                      const std::string& to, std::uint32_t size)
{
    return Spaces(spaces) + WrappedIfOptional(optional, PatchElement(input0, input1, to, size));
}

// A patch of a file on the disk in a repack_into of its own: 4 spaces from
// the disk, 5 inside a backup or base archive's element. The file run once
// after the patch stays out of the uninstall data.
std::string DiskLine(std::int32_t spaces, bool optional, bool skipUninstall, const std::string& input0,
                     const std::string& input1, const std::string& to, std::uint32_t size)
{
    const std::string text = std::string("<repack_into type=\"file\" conflict=\"replace\"") +
                             (skipUninstall ? " uninstall=\"skip\"" : "") + ">" +
                             PatchElement(input0, input1, to, size) + "</repack_into>";
    return Spaces(spaces) + WrappedIfOptional(optional, text);
}

bool IsBase(const char* locale) { return std::strcmp(locale, k_baseLocale) == 0; }

// A candidate the steps of a locale handle: its own and the "base" ones,
// the codes compared exactly.
bool IsHardDiskCandidateOf(const PatchCandidate& candidate, const char* locale)
{
    return candidate.isHdFile && (IsBase(candidate.locale) || std::strcmp(candidate.locale, locale) == 0);
}

// The uninstaller's files have nowhere to go when the game has no uninstall
// folder.
bool LacksItsFolder(const PatchCandidate& candidate, const GeneratorState& state)
{
    return candidate.inUninstallFolder && state.uninstallFolder.empty();
}

const std::string& DestinationFolder(const DiskPatchRun& run, const PatchCandidate& candidate)
{
    return candidate.inUninstallFolder ? run.state.uninstallFolder : run.installPath;
}

bool FurtherLocaleFollows(const LocaleList& locales, std::int32_t slot)
{
    return slot + 1 < LocaleList::k_slotCount && locales.slots[slot + 1][0] != '\0';
}

// Takes the key out of the copy lines of the locale's slot, or of every
// slot for a "base" file.
void DropCopyLines(BackupLines& lines, const std::string& key, const char* locale, std::int32_t slot)
{
    if (!IsBase(locale))
    {
        lines.backupCopyLines[static_cast<std::size_t>(slot)].erase(key);
        return;
    }
    for (BackupCopyLineMap& map : lines.backupCopyLines)
        map.erase(key);
}

void WriteHeading(DiskPatchRun& run)
{
    run.Write("");
    run.Write(std::string("   ") + k_fileListBanner);
    run.Write("   <!-- Patching to files on disk -->");
    run.Write(std::string("   ") + k_fileListBanner);
    run.Write("   <target location=\"root\">");
}

// ---------------------------------------------------------------------------
// Step A: from the backup archives

// An entry the backup index may have marked for the locale. The index finds
// an entry by its code ignoring case, so the same comparison decides here:
// a member whose entry was marked but not copied would be left out of the
// rebuilt archive, and its pristine copy lost.
bool MayHoldBackupOf(const HdFileEntry& entry, const char* locale)
{
    return ::strcasecmp(entry.locale, k_baseLocale) == 0 || ::strcasecmp(entry.locale, locale) == 0;
}

// Every hard-disk file of the locale (or of "base") that its backup holds is
// copied into the rebuilt archive, unless a patch takes its place later.
void QueueCopyLines(DiskPatchRun& run, std::int32_t slot, const char* locale)
{
    const auto members = run.state.backupIndex.find(locale);
    if (members == run.state.backupIndex.end())
        return;
    BackupCopyLineMap& copyLines = run.lines.backupCopyLines[static_cast<std::size_t>(slot)];
    for (const auto& [name, entry] : run.hdFiles)
    {
        if (entry.inBackup == 0 || !MayHoldBackupOf(entry, locale) || members->second.count(name) == 0)
            continue;
        copyLines.emplace(name, LocaleLine{locale, CopyLine(name, entry.backupSize)});
    }
}

// Patches each hard-disk file whose backup copy the locale's archive holds.
// A "base" file is listed for the disk only by the first backup that holds
// it (writtenBase), so the file is patched once; it stays in the map for
// the backup patch lines of the later locales.
void PatchFromBackup(DiskPatchRun& run, std::int32_t slot, const char* locale,
                     std::set<const PatchCandidate*>& writtenBase)
{
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
    {
        const std::string& key = it->first;
        const PatchCandidate& candidate = it->second;
        if (!IsHardDiskCandidateOf(candidate, locale) || candidate.isRevertPatch || LacksItsFolder(candidate, run.state))
        {
            ++it;
            continue;
        }
        // Only the locale's own entry says its backup holds the file.
        const auto entry = FindHdFileEntry(run.hdFiles, key, locale);
        if (entry == run.hdFiles.end() || entry->second.inBackup == 0)
        {
            ++it;
            continue;
        }
        const std::uint32_t size = std::max(entry->second.backupSize, candidate.size);
        const bool base = IsBase(candidate.locale);
        if (!base || writtenBase.insert(&candidate).second)
        {
            run.repackEntries.emplace_back(key, candidate.patchMember, DestinationFolder(run, candidate) + key, size,
                                           candidate.isOptional, candidate.isRunOnce);
        }
        run.lines.backupPatchLines.push_back(
            LocaleLine{locale, PatchLine(6, candidate.isOptional, key, candidate.patchMember, key, size)});
        run.lines.backupCopyLines[static_cast<std::size_t>(slot)].erase(key);
        it = base ? std::next(it) : run.candidates.erase(it);
    }
}

// The disk patches collected for the locale, reading their old versions
// from its backup archive.
void WriteBackupEntries(DiskPatchRun& run, const char* locale)
{
    if (run.repackEntries.empty())
        return;
    run.Write("    <!-- patching HD files with backup-" + XMLEscape(locale) + ".KRV -->");
    run.Write("    <archive origin=\"root\" channel=\"0\" path=\"" +
              XMLEscape(run.installPath + BackupArchiveName(locale)) + "\">");
    for (const RepackEntry& entry : run.repackEntries)
    {
        run.Write(DiskLine(5, entry.nonfatal, entry.skipUninstall, entry.source, entry.patchMember, entry.target,
                           entry.size));
    }
    run.Write("    </archive>");
    run.repackEntries.clear();
}

void PatchFromBackups(DiskPatchRun& run)
{
    std::set<const PatchCandidate*> writtenBase;
    for (std::int32_t slot = 0; slot < run.installedLocales.Count(); ++slot)
    {
        const char* locale = run.installedLocales.slots[slot];
        if (IsBase(locale) || run.localeBackupFlags[slot] == 0)
            continue;
        QueueCopyLines(run, slot, locale);
        PatchFromBackup(run, slot, locale, writtenBase);
        WriteBackupEntries(run, locale);
    }
    // Every backup has had its line: a "base" file patched from one of them
    // is done, and must not be patched again from the disk.
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
        it = writtenBase.count(&it->second) != 0 ? run.candidates.erase(it) : std::next(it);
}

// ---------------------------------------------------------------------------
// Step B: from the disk

void PatchFromDisk(DiskPatchRun& run, std::int32_t slot, const char* locale)
{
    run.Write("    <!-- patching HD files for " + XMLEscape(locale) + " from the hard drive -->");
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
    {
        const std::string& key = it->first;
        const PatchCandidate& candidate = it->second;
        if (!IsHardDiskCandidateOf(candidate, locale) || candidate.isRevertPatch)
        {
            ++it;
            continue;
        }
        if (!LacksItsFolder(candidate, run.state))
        {
            const std::string path = DestinationFolder(run, candidate) + key;
            run.Write(DiskLine(4, candidate.isOptional, candidate.isRunOnce, path, candidate.patchMember, path,
                               candidate.size));
            if (!run.state.ignoreBackupKrv)
            {
                run.lines.diskPatchLines.push_back(LocaleLine{
                    locale, PatchLine(5, candidate.isOptional, path, candidate.patchMember, key, candidate.size)});
                DropCopyLines(run.lines, key, locale, slot);
            }
        }
        it = run.candidates.erase(it);
    }
}

void PatchFromDisks(DiskPatchRun& run)
{
    for (std::int32_t slot = 0; slot < run.installedLocales.Count(); ++slot)
        PatchFromDisk(run, slot, run.installedLocales.slots[slot]);
}

// ---------------------------------------------------------------------------
// Step C: revert patches from the base archives

bool HasRevertedHardDiskFile(const CandidateMap& candidates)
{
    return std::any_of(candidates.begin(), candidates.end(), [](const auto& entry) {
        return entry.second.isHdFile && entry.second.isRevertPatch;
    });
}

// Only revert patches start from the base archive; any other hard-disk file
// that reaches this step (when a universal patch skipped the disk step)
// stays in the map.
void RevertFromBase(DiskPatchRun& run, std::int32_t slot, const char* locale, bool processed)
{
    const bool further = FurtherLocaleFollows(run.installedLocales, slot);
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
    {
        const std::string& key = it->first;
        const PatchCandidate& candidate = it->second;
        if (!IsHardDiskCandidateOf(candidate, locale) || !candidate.isRevertPatch)
        {
            ++it;
            continue;
        }
        if (!LacksItsFolder(candidate, run.state))
        {
            // The base archive holds the file under the build folder it was
            // installed with; the backup rebuild reads the same member.
            const std::string member = BaseArchiveMemberName(key, run.settings.installBuild);
            if (!IsBase(candidate.locale) || !processed)
            {
                run.Write(DiskLine(5, candidate.isOptional, candidate.isRunOnce, member, candidate.patchMember,
                                   DestinationFolder(run, candidate) + key, candidate.size));
            }
            if (!run.state.ignoreBackupKrv)
            {
                run.lines.basePatchLines.push_back(LocaleLine{
                    locale, PatchLine(5, candidate.isOptional, member, candidate.patchMember, key, candidate.size)});
                run.lines.backupCopyLines[static_cast<std::size_t>(slot)].erase(key);
            }
        }
        // A "base" file stays for the base lines of the later locales.
        it = IsBase(candidate.locale) && further ? std::next(it) : run.candidates.erase(it);
    }
}

// False when a locale's base archive is missing; the ERROR is in the result.
bool RevertFromBases(DiskPatchRun& run)
{
    bool processed = false;
    for (std::int32_t slot = 0; slot < run.installedLocales.Count(); ++slot)
    {
        const char* locale = run.installedLocales.slots[slot];
        if (IsBase(locale))
            continue;
        const std::string name = BaseArchiveName(locale);
        const std::string path = run.installPath + name;
        if (!Varnholt::File::IsPlainFile(ToSlashPath(path).c_str()))
        {
            run.result.Combine(
                InstallerStatus(ERROR, LocalizedFormat("{File%sNotFound} {ContactTechSupport}", name.c_str())));
            return false;
        }
        run.Write("    <!-- patching HD files from base.KRV -->");
        run.Write("    <archive origin=\"root\" channel=\"0\" path=\"" + XMLEscape(path) + "\">");
        RevertFromBase(run, slot, locale, processed);
        run.Write("    </archive>");
        processed = true;
    }
    return true;
}

} // namespace

std::string BaseArchiveMemberName(const std::string& key, const std::string& installBuild)
{
    const std::size_t length = std::strlen(k_versionsFolder);
    const std::size_t start = key.find(k_versionsFolder);
    if (start == std::string::npos)
        return key;
    const std::size_t end = key.find('\\', start + length);
    if (end == std::string::npos)
        return key;
    return key.substr(0, start) + k_versionsFolder + installBuild + key.substr(end);
}

InstallerStatus WriteDiskPatches(LineWriter& writer, const std::string& installPath,
                                 const LocaleList& installedLocales, const LocaleBackupFlags& localeBackupFlags,
                                 CandidateMap& candidates, HdFileMap& hdFiles, RepackEntryList& repackEntries,
                                 BackupLines& lines, const PatchSettings& settings)
{
    DiskPatchRun run{writer,  installPath, installedLocales, localeBackupFlags, candidates, hdFiles,
                     repackEntries, lines, settings, Generator(), InstallerStatus()};
    WriteHeading(run);
    if (!run.state.ignoreBackupKrv)
        PatchFromBackups(run);
    if (!run.result.IsFatal() && !settings.universal)
        PatchFromDisks(run);
    if (run.result.IsFatal())
        return run.result;
    // A missing base archive ends the section with its target open.
    if (HasRevertedHardDiskFile(candidates) && !RevertFromBases(run))
        return run.result;
    run.Write("   </target>");
    return run.result;
}

} // namespace Patcher
