// Feeds arbitrary bytes to the list readers of the patch candidates: the
// input is split at the byte 0x01 into the texts of patch.lst, revert.lst,
// hdfiles.lst, optional.lst and delete.lst (missing parts are empty), read in
// that order into fresh tables. Checks that every key, hard-disk name and
// delete entry that survives stays inside the game folder, that every target
// archive and patch member name follows its rule, and that a failure is an
// ERROR.
#include "Patcher/DeleteList.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"

#include <cstdint>
#include <cstdlib>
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
    if (!status.IsFatal()) {
        CheckStatus(Patcher::ReadRevertListText(parts[1].data(), length(parts[1]), tables));
        status = Patcher::ReadHdFilesListText(parts[2].data(), length(parts[2]), tables);
        CheckStatus(status);
        CheckStatus(Patcher::ReadOptionalListText(parts[3].data(), length(parts[3]), tables));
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
    return 0;
}
