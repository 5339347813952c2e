#include "Patcher/GeneratePatchFileList.h"

#include "LineIO.h"
#include "Patcher/BackupIndex.h"
#include "Patcher/BackupRebuild.h"
#include "Patcher/DeleteList.h"
#include "Patcher/DiskPatches.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GameArchives.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchArchiveSection.h"
#include "Patcher/PatchArchiveUpdate.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"
#include "Patcher/PatchNotes.h"
#include "Patcher/PatcherProduct.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

#include <cstring>
#include <string>

namespace Patcher
{

namespace
{

// The state of one run, destroyed when the generation returns: the patch
// archives are closed and an unfinished document is removed then, whichever
// way the generation ends.
struct GenerationRun
{
    std::string installPath;
    PatchSettings settings;
    std::int32_t expansionLevel = 0;
    PatchCandidateTables tables;
    LocaleList installedLocales;
    std::int32_t archiveCount = 0;
    RepackEntryList repackEntries;
    LineWriter writer;
    bool documentClosed = false;
    InstallerStatus result;

    GenerationRun() = default;
    GenerationRun(const GenerationRun&) = delete;
    GenerationRun& operator=(const GenerationRun&) = delete;

    ~GenerationRun()
    {
        ClosePatchArchives(tables.patchArchives);
        if (!documentClosed)
            RemoveUnfinishedDocument();
    }

    // Combines the step's status; true when the generation must stop.
    bool Stops(const InstallerStatus& status)
    {
        result.Combine(status);
        return result.IsFatal();
    }

    // A document that stopped half-way is of no use to anything that
    // would load it. Only the file this run created is removed.
    void RemoveUnfinishedDocument()
    {
        if (!writer.IsOpen())
            return;
        writer.Close();
        const std::string folder = GetTemporaryDataFolder();
        if (!folder.empty())
            Varnholt::File::Delete(ToSlashPath(folder + k_fileListWorkingName).c_str());
    }
};

// A patch command file read while the game folder was still being set up
// (by an installer that runs before the patch) may fail at first: it is read
// once more, after finding the game again. The first failure is the one
// worth reporting.
bool ReadCommands(GenerationRun& run)
{
    GeneratorState& state = Generator();
    const InstallerStatus first = ReadPatchCommands(run.installPath, run.settings);
    run.result.Combine(first);
    if (!run.result.IsFatal())
        return true;

    InstallerStatus retry = FindGameFolder(run.installPath, state.uninstallFolder);
    if (!retry.IsFatal())
        retry.Combine(ReadPatchCommands(run.installPath, run.settings));
    if (retry.IsFatal())
    {
        run.result = first;
        return false;
    }
    run.result = retry;
    return true;
}

// Steps 4 to 9: everything the writers need, read from the patch and the
// game.
bool ReadPatchAndGame(GenerationRun& run)
{
    GeneratorState& state = Generator();
    run.expansionLevel = GetExpansionLevel(run.installPath);
    if (run.Stops(OpenPatchArchives(run.tables.patchArchives)))
        return false;
    for (std::size_t slot = 0; slot < run.tables.patchArchives.size(); ++slot)
        if (run.Stops(ReadPatchArchiveLists(static_cast<std::int32_t>(slot), run.expansionLevel, run.tables)))
            return false;
    if (run.Stops(GetLanguageSelection(run.installedLocales, run.installPath, run.tables.candidates)))
        return false;
    if (run.Stops(OpenGameArchives(run.installPath, run.tables.candidates, run.settings)))
        return false;

    if (state.ignoreBackupKrv)
        return true;
    for (std::int32_t slot = 0; slot < LocaleList::k_slotCount; ++slot)
    {
        // The slots after the last code run with an empty code: nothing is
        // there to find.
        const char* code = run.installedLocales.slots[slot];
        if (std::strcmp(code, "base") == 0)
            continue;
        if (run.Stops(MarkBackupHdFiles(run.installPath + BackupArchiveName(code), code,
                                        state.localeBackupFlags[slot], run.tables.hdFiles)))
            return false;
    }
    return true;
}

// Step 10.1 to 10.3: the sections before the patch data is used run
// whatever their statuses; then the patch archives are closed, since the
// document reopens them itself.
bool WriteOpeningSections(GenerationRun& run)
{
    run.result.Combine(WriteFileListHeader(run.writer, run.settings));
    run.result.Combine(WriteDeleteList(run.writer, run.installPath));
    run.result.Combine(WriteLeftoverCleanup(run.writer, run.installPath, run.installedLocales));
    run.result.Combine(WritePatchArchiveSection(run.writer, run.tables.patchArchives, &run.archiveCount));
    ClosePatchArchives(run.tables.patchArchives);
    return !run.result.IsFatal();
}

} // namespace

InstallerStatus WritePatchBody(LineWriter& writer, const std::string& installPath, const LocaleList& installedLocales,
                               const PatchSettings& settings, CandidateMap& candidates, HdFileMap& hdFiles,
                               RepackEntryList& repackEntries)
{
    GeneratorState& state = Generator();
    InstallerStatus result = WritePatchNotes(writer, installPath, repackEntries);
    if (result.IsFatal())
        return result;
    BackupLines lines;
    result.Combine(WriteDiskPatches(writer, installPath, installedLocales, state.localeBackupFlags, candidates,
                                    hdFiles, repackEntries, lines, settings));
    if (result.IsFatal())
        return result;

    result.Combine(writer.WriteLine(""));
    result.Combine(writer.WriteLine(std::string("   ") + k_fileListBanner));
    result.Combine(writer.WriteLine("   <!-- Patching to files in archives -->"));
    result.Combine(writer.WriteLine(std::string("   ") + k_fileListBanner));
    result.Combine(writer.WriteLine("   <target location=\"user\">"));

    result.Combine(WriteBackupArchiveRebuild(writer, installedLocales, installPath, state.localeBackupFlags, lines));
    if (result.IsFatal())
        return result;
    result.Combine(WritePatchArchiveUpdate(writer, installPath, installedLocales, settings, candidates,
                                           state.fontMembersToClear));
    if (result.IsFatal())
        return result;
    result.Combine(WritePostPatchActions(writer, settings));
    if (result.IsFatal())
        return result;
    result.Combine(writer.WriteLine("   </target>"));
    return result;
}

InstallerStatus GeneratePatchFileList()
{
    GeneratorState& state = Generator();
    GenerationRun run;
    std::memset(state.localeBackupFlags, 0, sizeof state.localeBackupFlags);

    if (run.Stops(FindGameFolder(run.installPath, state.uninstallFolder)))
        return run.result;
    if (!ReadCommands(run))
        return run.result;
    if (!ReadPatchAndGame(run))
        return run.result;
    if (!WriteOpeningSections(run))
        return run.result;
    // The closing renames the document when its own writes succeed; a line
    // lost before them must keep it from the final name too, so it runs
    // only when nothing failed.
    if (run.Stops(WritePatchBody(run.writer, run.installPath, run.installedLocales, run.settings,
                                 run.tables.candidates, run.tables.hdFiles, run.repackEntries)))
        return run.result;
    run.documentClosed = true;
    run.result.Combine(WriteFileListClosing(run.writer, run.archiveCount));
    return run.result;
}

} // namespace Patcher
