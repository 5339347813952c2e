// Feeds arbitrary bytes to the list readers of the patch candidates: the
// input is split at the byte 0x01 into the texts of patch.lst, revert.lst,
// hdfiles.lst, optional.lst and delete.lst (missing parts are empty), read in
// that order into fresh tables. Checks that every key, hard-disk name and
// delete entry that survives stays inside the game folder, that every target
// archive and patch member name follows its rule, and that a failure is an
// ERROR.
//
// Then the writer sections of the generated file list run on the tables into
// a writer that was never opened, which keeps the document in memory: the
// header and closing lines, the clean-up, the patch archive heading and the
// body from the notes to the patch archives' update. Some candidates are
// given a container or are marked as carried over, some hard-disk files as
// held in the backup, so that every kind of line is met. Whenever no section
// failed, the document must be well-formed XML.
#include "LineIO.h"
#include "Patcher/ArchiveNamePool.h"
#include "Patcher/DeleteList.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratePatchFileList.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchArchiveSection.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"

#include <expat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string_view> SplitInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string_view> parts;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (parts.size() < 4) {
        const std::size_t end = input.find('\x01', start);
        if (end == std::string_view::npos)
            break;
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    parts.push_back(input.substr(std::min(start, input.size())));
    parts.resize(5);
    return parts;
}

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

void CheckStatus(const InstallerStatus& status)
{
    Check(status.GetLevel() == SUCCESS || status.GetLevel() == ERROR);
}

// Mixes in what the game side would have found: containers, carried-over
// files, backups and fonts.
void AddGameState(Patcher::PatchCandidateTables& tables)
{
    const char* common = Patcher::PoolArchiveName("Data\\common.KRV");
    const char* locale = Patcher::PoolArchiveName("Data\\enUS\\locale-enUS.KRV");
    const char* installed = Patcher::PoolArchiveName("Data\\patch.KRV");
    std::size_t i = 0;
    for (auto& [key, candidate] : tables.candidates) {
        if (candidate.isHdFile || candidate.isDeletion)
            continue;
        switch (i++ % 4) {
        case 1: candidate.sourceContainer = common; break;
        case 2: candidate.sourceContainer = locale; break;
        case 3:
            candidate.sourceContainer = installed;
            candidate.fromPatchArchive = true;
            break;
        default: break;
        }
    }
    Patcher::GeneratorState& state = Patcher::Generator();
    state.localeBackupFlags[1] = 1;
    i = 0;
    for (auto& [name, entry] : tables.hdFiles) {
        if (i++ % 2 != 0)
            continue;
        entry.inBackup = 1;
        entry.backupSize = 7;
        state.backupIndex["enUS"][name] = 7;
    }
    state.fontMembersToClear[1] = {"Fonts\\CJKSONG.TTF", "Fonts\\CJKKAI.TTF"};
}

bool IsWellFormed(std::string_view document)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    const bool parsed =
        XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return parsed;
}

void WriteDocument(Patcher::PatchCandidateTables& tables)
{
    Patcher::ResetGeneratorStateForTesting();
    AddGameState(tables);
    const std::string installPath = "\\Games\\Zyr & \"hold\"\\";
    Patcher::LocaleList locales;
    std::memcpy(locales.slots[0], "base", 4);
    std::memcpy(locales.slots[1], "enUS", 4);
    Patcher::PatchSettings settings;
    settings.patchIndex = static_cast<std::int32_t>(tables.candidates.size() % 3);
    settings.patchVersion = "<1 & 2>";
    settings.launcher = "Zyrhold.app";

    LineWriter writer;
    Patcher::RepackEntryList repackEntries;
    std::int32_t archiveCount = 0;
    InstallerStatus status = Patcher::WriteFileListHeaderLines(writer, settings, "00/03/ARCHIVE");
    status.Combine(Patcher::WriteLeftoverCleanup(writer, installPath, locales));
    status.Combine(Patcher::WritePatchArchiveSection(writer, tables.patchArchives, &archiveCount));
    status.Combine(Patcher::WritePatchBody(writer, installPath, locales, settings, tables.candidates, tables.hdFiles,
                                           repackEntries));
    if (status.IsFatal())
        return;
    status.Combine(Patcher::WriteFileListClosingLines(writer, archiveCount));
    Check(!status.IsFatal());
    Check(IsWellFormed(writer.GetPendingText()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > (1u << 20))
        return 0;
    const std::vector<std::string_view> parts = SplitInput(data, size);
    auto length = [](std::string_view text) { return static_cast<std::uint32_t>(text.size()); };

    Patcher::PatchCandidateTables tables;
    InstallerStatus status = Patcher::ReadPatchListText(parts[0].data(), length(parts[0]), 0, tables);
    CheckStatus(status);
    // The generator goes on only when every list was read.
    bool listsRead = !status.IsFatal();
    if (!status.IsFatal()) {
        const InstallerStatus revert = Patcher::ReadRevertListText(parts[1].data(), length(parts[1]), tables);
        CheckStatus(revert);
        status = Patcher::ReadHdFilesListText(parts[2].data(), length(parts[2]), tables);
        CheckStatus(status);
        const InstallerStatus optional = Patcher::ReadOptionalListText(parts[3].data(), length(parts[3]), tables);
        CheckStatus(optional);
        listsRead = !revert.IsFatal() && !status.IsFatal() && !optional.IsFatal();
    }

    for (const auto& [key, candidate] : tables.candidates) {
        Check(Patcher::IsContainedPatchPath(key));
        Check(Patcher::IsPatchText(candidate.patchMember));
        if (!candidate.targetArchive.empty()) {
            const std::string& target = candidate.targetArchive;
            Check(target.back() == '\\');
            Check(Patcher::IsContainedPatchPath(std::string_view(target).substr(0, target.size() - 1)));
        }
        Check(candidate.inUninstallFolder <= candidate.isHdFile);
        Check(candidate.isOptional <= candidate.isHdFile);
    }
    for (const auto& [name, entry] : tables.hdFiles) {
        Check(Patcher::IsContainedPatchPath(name));
        Check(entry.inBackup == 0 && entry.backupSize == 0);
    }

    Patcher::DeleteSet deletions;
    CheckStatus(Patcher::ReadDeleteListText(parts[4].data(), length(parts[4]), deletions));
    for (const std::string& entry : deletions)
        Check(entry.size() > 1 && Patcher::IsContainedPatchPath(entry));

    if (listsRead)
        WriteDocument(tables);
    return 0;
}
