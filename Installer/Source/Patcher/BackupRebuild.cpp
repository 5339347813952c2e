/*
 * Turns the queued patch lines into one block of file-list XML per installed locale, passing over
 * "base" and locales with an unreadable backup. Each block nests its lines by where their input
 * lies: the old backup archive, the locale's base archive, or the disk, whose lines stand outside
 * any archive element. A single run object carries the writer, the queues and the combined status
 * through the helpers, which return nothing themselves.
 */
#include "Patcher/BackupRebuild.h"

#include "Patcher/FileListFrame.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"

#include <algorithm>

namespace Patcher
{

namespace
{

// Borrows everything but the status by reference, so it must not outlive the call that builds it.
struct RebuildRun
{
    LineWriter& writer;
    const std::string& installPath;
    const BackupLines& lines;
    InstallerStatus result;

    // A failed write is merged into result and does not stop the run, so callers need no check
    // after each line.
    void Write(const std::string& line) { result.Combine(writer.WriteLine(line)); }
};

// A "base" line matches whichever locale is asked for: with enUS and deDE installed it is written
// twice, once in each block.
bool BelongsTo(const LocaleLine& line, const std::string& locale)
{
    return line.locale == locale || line.locale == "base";
}

bool AnyBelongsTo(const LocaleLineQueue& queue, const std::string& locale)
{
    return std::any_of(queue.begin(), queue.end(), [&](const LocaleLine& line) { return BelongsTo(line, locale); });
}

void WriteLinesOf(RebuildRun& run, const LocaleLineQueue& queue, const std::string& locale)
{
    for (const LocaleLine& line : queue)
        if (BelongsTo(line, locale))
            run.Write(line.line);
}

// Leaves the element open; the caller writes the closing tag. The path and name are joined with no
// separator added.
void OpenArchiveElement(RebuildRun& run, const std::string& name)
{
    run.Write("     <archive origin=\"root\" channel=\"0\" path=\"" + XMLEscape(run.installPath + name) + "\">");
}

// The members the old backup archive gives: those copied unchanged, then
// the patched ones.
void WriteOldBackupElement(RebuildRun& run, const std::string& locale, const BackupCopyLineMap& copyLines)
{
    OpenArchiveElement(run, BackupArchiveName(locale.c_str()));
    for (const auto& [key, line] : copyLines)
        if (BelongsTo(line, locale))
            run.Write(line.line);
    WriteLinesOf(run, run.lines.backupPatchLines, locale);
    run.Write("     </archive>");
}

void WriteLocaleRebuild(RebuildRun& run, const std::string& locale, bool backupFlag,
                        const BackupCopyLineMap& copyLines)
{
    run.Write("    <!-- updating backup.KRV -->");
    run.Write(std::string("    <repack_into type=\"krv\" options=\"") + k_backupArchiveOptions +
              "\" conflict=\"replace\" container=\"" + XMLEscape(BackupArchiveName(locale.c_str())) + "\">");
    // Avoids an empty element: with the flag set, no copy lines and only a deDE patch line queued,
    // enUS gets none.
    if (backupFlag && (AnyBelongsTo(run.lines.backupPatchLines, locale) || !copyLines.empty()))
        WriteOldBackupElement(run, locale, copyLines);
    // Written whenever any base line is queued, even with none of the
    // locale's.
    if (!run.lines.basePatchLines.empty())
    {
        OpenArchiveElement(run, BaseArchiveName(locale.c_str()));
        WriteLinesOf(run, run.lines.basePatchLines, locale);
        run.Write("     </archive>");
    }
    // Their input0 is a full path on the disk.
    WriteLinesOf(run, run.lines.diskPatchLines, locale);
    run.Write("    </repack_into>");
}

} // namespace

InstallerStatus WriteBackupArchiveRebuild(LineWriter& writer, const LocaleList& installedLocales,
                                          const std::string& installPath,
                                          const LocaleBackupFlags& localeBackupFlags, const BackupLines& lines)
{
    RebuildRun run{writer, installPath, lines, InstallerStatus()};
    run.Write("");
    run.Write(std::string("    ") + k_fileListBanner);
    run.Write("    <!-- Update (rebuild) backup.KRV archives -->");
    run.Write(std::string("    ") + k_fileListBanner);
    const GeneratorState& state = Generator();
    if (state.ignoreBackupKrv)
        return run.result;
    // Copy lines alone do not count here: without a patched member the old backup needs no
    // rebuild.
    if (lines.backupPatchLines.empty() && lines.basePatchLines.empty() && lines.diskPatchLines.empty())
        return run.result;

    // One slot number indexes the locales, flags and copy lines alike, so the three must keep the
    // same order.
    for (std::int32_t slot = 0; slot < installedLocales.Count(); ++slot)
    {
        const std::string locale = installedLocales.slots[slot];
        if (locale == "base" || state.unreadableBackups.count(locale) != 0)
            continue;
        WriteLocaleRebuild(run, locale, localeBackupFlags[slot] != 0,
                           lines.backupCopyLines[static_cast<std::size_t>(slot)]);
    }
    return run.result;
}

} // namespace Patcher
