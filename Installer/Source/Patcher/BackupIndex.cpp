#include "Patcher/BackupIndex.h"

#include "KRVWrappers.h"
#include "Packages/Karvo/Enumerator.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCommands.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"

#include <cstdio>

namespace Patcher
{

namespace
{

// Every member, not the folders.
constexpr std::uint32_t k_listingFlags = QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES;
// The longest member name the listing takes.
constexpr std::uint32_t k_nameBufferSize = 1024;

// Closes the archive and the listing however the walk ends.
struct OpenBackup
{
    QFileArchive archive = nullptr;
    Varnholt::Karvo::Enumerator* listing = nullptr;

    OpenBackup() = default;
    OpenBackup(const OpenBackup&) = delete;
    OpenBackup& operator=(const OpenBackup&) = delete;
    ~OpenBackup()
    {
        QFileCloseArchiveEnumerator(listing);
        if (archive != nullptr)
            QFileCloseArchive(archive);
    }
};

// What the walk over the members ended with.
enum class Listing
{
    Complete,
    Failed,
};

// The size of one member; false when it cannot be opened or sized.
bool MemberSize(QFileArchive archive, const char* name, std::uint32_t& size)
{
    KRVFile member;
    return !member.OpenFromArchive(name, archive).IsFatal() && !member.GetFileSize(&size).IsFatal();
}

// Walks the listing into members. A plain file is held to every member:
// one that cannot be read fails the whole listing. In a folder a member
// that cannot be read is only left out.
Listing RecordMembers(OpenBackup& backup, bool strict, std::map<std::string, std::uint64_t>& members)
{
    char name[k_nameBufferSize];
    for (;;)
    {
        const std::uint32_t code = QFileEnumeratorNext(backup.listing, name, sizeof name);
        if (code == QFILE_ENUM_END)
            return Listing::Complete;
        if (code != QFILE_ENUM_FILE)
            return Listing::Failed;
        std::uint32_t size = 0;
        if (!IsPatchText(name) || !MemberSize(backup.archive, name, size))
        {
            if (strict)
                return Listing::Failed;
            continue;
        }
        members.emplace(name, size);
    }
}

InstallerStatus UnreadableBackup(const std::string& path, const char* localeCode)
{
    GeneratorState& state = Generator();
    state.backupIndex.erase(localeCode);
    state.unreadableBackups.insert(localeCode);
    return InstallerStatus(ERROR, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (IndexBackupArchive)",
                                                  ToSlashPath(path).c_str()));
}

} // namespace

InstallerStatus IndexBackupArchive(const std::string& path, const char* localeCode)
{
    const bool plainFile = Varnholt::File::IsPlainFile(path.c_str());
    OpenBackup backup;
    if (!QFileOpenArchive(path.c_str(), k_backupArchivePriority, 0, &backup.archive))
    {
        backup.archive = nullptr;
        if (plainFile)
            return UnreadableBackup(path, localeCode);
        return InstallerStatus(ERROR, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} (KRVArchive::Open)",
                                                      static_cast<int>(QFileGetLastError()),
                                                      ToSlashPath(path).c_str()));
    }
    if (!QFileOpenArchiveEnumerator(backup.archive, "", k_listingFlags, &backup.listing))
    {
        backup.listing = nullptr;
        if (plainFile)
            return UnreadableBackup(path, localeCode);
        return InstallerStatus(ERROR, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (KRVEnumerator::Open)",
                                                      ToSlashPath(path).c_str()));
    }

    auto& members = Generator().backupIndex[localeCode];
    if (RecordMembers(backup, plainFile, members) == Listing::Failed)
    {
        if (plainFile)
            return UnreadableBackup(path, localeCode);
        return InstallerStatus(ERROR, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (KRVEnumerator::Enumerate)",
                                                      ToSlashPath(path).c_str()));
    }
    return InstallerStatus(SUCCESS);
}

InstallerStatus MarkBackupHdFiles(const std::string& path, const char* localeCode, std::uint8_t& flag,
                                  HdFileMap& hdFiles)
{
    // Every failure of the index leaves the files to be patched from the
    // disk; only a backup that would be lost is worth a word.
    IndexBackupArchive(path, localeCode);
    GeneratorState& state = Generator();
    if (state.unreadableBackups.count(localeCode) != 0)
        return InstallerStatus(WARNING, LocalizedFormat("The backup archive \"%s\" could not be read and is left "
                                                        "unchanged. {ContactTechSupport}",
                                                        ToSlashPath(path).c_str()));
    const auto entry = state.backupIndex.find(localeCode);
    if (entry == state.backupIndex.end())
        return InstallerStatus(SUCCESS);

    for (const auto& [name, size] : entry->second)
    {
        flag = 1;
        auto hd = FindHdFileEntry(hdFiles, name, localeCode);
        if (hd == hdFiles.end())
            hd = FindHdFileEntry(hdFiles, name, "base");
        if (hd == hdFiles.end())
        {
            HdFileEntry added;
            std::snprintf(added.locale, sizeof added.locale, "%s", localeCode);
            hd = hdFiles.emplace(name, added);
        }
        hd->second.inBackup = 1;
        hd->second.backupSize = static_cast<std::uint32_t>(size);
    }
    return InstallerStatus(SUCCESS);
}

} // namespace Patcher
