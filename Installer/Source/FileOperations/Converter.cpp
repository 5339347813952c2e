#include "FileOperations/Converter.h"

#include "ConflictManager.h"
#include "InstallerFile.h"
#include "KRVWrappers.h"
#include "Packages/IOUnit/AlignUnit.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "RepackTargets/RepackTarget.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/Assert/Assert.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

RepackWorkBuffer g_firstWorkBuffer;
RepackWorkBuffer g_secondWorkBuffer;
RepackWorkBuffer g_thirdWorkBuffer;

namespace
{

constexpr std::uint32_t k_pollMilliseconds = 100;
constexpr std::uint32_t k_preloadPriority = 5;
// Archive files reopened read only and never created; the retry mode adds
// the advice to drop the file's cached pages.
constexpr std::uint32_t k_reopenNormalMode =
    Varnholt::File::OpenRead | Varnholt::File::OpenNoLock | Varnholt::File::OpenAtEnd |
    Varnholt::File::OpenExistingOnly;
constexpr std::uint32_t k_reopenRetryFileMode = k_reopenNormalMode | Varnholt::File::OpenNoCache;
constexpr std::uint32_t k_archiveNameSize = 1024;

class CoreClock : public RepackClock
{
  public:
    std::uint32_t GetSeconds() override { return Varnholt::Time::GetSeconds(); }
    void SleepPoll() override { Varnholt::Thread::Sleep(k_pollMilliseconds); }
};

CoreClock g_coreClock;
RepackClock* g_repackClock = nullptr;

bool IsAllZero(const std::uint8_t* md5)
{
    if (md5 == nullptr)
        return true;
    for (int i = 0; i < 16; ++i)
        if (md5[i] != 0)
            return false;
    return true;
}

// The stop request ends every wait for streamed data.
InstallerStatus CancelStatus()
{
    return InstallerStatus(CANCEL, FormatLocalized(IsStreamingActive() ? "{InstallationHalted}" : "{InstallCanceled}"));
}

// The archive file's handle below a member, once its file information
// carries a name (a streamed file gets it when its manifest is known).
// *canceled is set when the stop request ended the wait.
Varnholt::File::FileHandle* WaitForNamedHandle(Varnholt::IOKarvoUnit* member, const char** name, bool* canceled)
{
    *canceled = false;
    *name = nullptr;
    Varnholt::IOUnit* owner = member->GetOwnerIOUnit();
    Varnholt::File::FileHandle* handle = owner != nullptr ? owner->GetFileHandle() : nullptr;
    if (handle == nullptr)
        return nullptr;
    for (;;) {
        const Varnholt::File::FileInfo* info = Varnholt::File::GetFileInfoByHandle(handle);
        if (info != nullptr && info->name != nullptr) {
            *name = info->name;
            return handle;
        }
        if (InstallerEngine::IsCancelRequested()) {
            *canceled = true;
            return nullptr;
        }
        GetRepackClock().SleepPoll();
    }
}

// Waits until the member's stored bytes are local in a streamed archive.
InstallerStatus WaitForStreamedMember(KRVFile& krvFile, const std::string& memberName)
{
    Varnholt::IOKarvoUnit* member = krvFile.GetIOUnit();
    InstallerStatus status;
    std::uint64_t offset = 0;
    std::uint32_t storedSize = 0;
    status.Combine(krvFile.GetFileOffset(&offset));
    status.Combine(krvFile.GetCompressedFileSize(&storedSize));
    if (status.IsFatal())
        return status;
    const char* fileName = nullptr;
    bool canceled = false;
    if (WaitForNamedHandle(member, &fileName, &canceled) == nullptr)
        return canceled ? CancelStatus() : status;
    while (StreamingRangeState(fileName, offset, storedSize, memberName.c_str()) == 2) {
        if (InstallerEngine::IsCancelRequested())
            return CancelStatus();
        GetRepackClock().SleepPoll();
    }
    return status;
}

// Whether the search list's entry is one to look in for this input.
bool IsCandidate(const ArchiveStackEntry& entry, bool anyVersion)
{
    if (entry.archive == nullptr)
        return false;
    // Reused archives hold exact versions only.
    return !(entry.order == k_reusedArchiveOrder && anyVersion);
}

// The disk path of an input: where an earlier pass of this install left the
// file named by source root, base path and input. The input comes from the
// file list and may not climb out of its folder.
InstallerStatus ResolveDiskPath(const char* inputPath, std::string& path)
{
    const std::string folder = g_installerState.GetString(k_sourceRoot) + g_installerState.GetString(k_basePath);
    std::string joined;
    const InstallerStatus status = JoinFileListPath(folder, inputPath, "(OpenRepackInput)", &joined);
    if (status.IsFatal())
        return status;
    path = g_conflictManager.GetWorkingPathBeforePass(g_installerState.GetPassIndex(), joined);
    return status;
}

// The first archive of the list, walked from its end, that holds the member.
// The current status is the last attempt's.
InstallerStatus OpenFromArchives(const std::string& memberName, const std::uint8_t* md5,
                                 const ArchiveSearchList& searchList, KRVFile& krvFile)
{
    const bool anyVersion = IsAllZero(md5);
    InstallerStatus status;
    for (std::size_t i = searchList.size(); i-- > 0;) {
        const ArchiveStackEntry& entry = searchList[i];
        if (!IsCandidate(entry, anyVersion))
            continue;
        status = krvFile.OpenFromArchive(memberName.c_str(), md5, entry.archive);
        if (!status.IsFatal())
            return status;
    }
    return status;
}

// Reopens one stacked archive in place; false when it could not be.
bool ReopenEntry(ArchiveStackEntry& entry, std::uint32_t flags)
{
    std::int32_t priority = 0;
    char name[k_archiveNameSize];
    char viewFolder[k_archiveNameSize];
    Varnholt::IOUnit* oldUnit = nullptr;
    if (!QFileGetArchivePriority(entry.archive, &priority) || !QFileGetArchiveName(entry.archive, name, sizeof name) ||
        !QFileGetArchiveViewFolder(entry.archive, viewFolder, sizeof viewFolder) ||
        !QFileGetArchiveIOUnit(entry.archive, &oldUnit))
        return true;
    // A folder-backed archive has no file whose cache could be dropped.
    if (oldUnit == nullptr && viewFolder[0] == '\0')
        return true;
    QFileCloseArchive(entry.archive);
    entry.archive = nullptr;

    Varnholt::IOUnit* unit = nullptr;
    if ((flags & k_reopenRetryMode) != 0) {
        Varnholt::IOUnit* file = Varnholt::IOFileUnit::Create(name, k_reopenRetryFileMode);
        if (file != nullptr)
            unit = Varnholt::IOAlignUnit::Create(0, 0x20000, 1, true, true, 0x10000, file);
    } else {
        unit = Varnholt::IOFileUnit::Create(name, k_reopenNormalMode);
    }
    if (unit == nullptr)
        return false;
    QFileArchive archive = nullptr;
    const bool opened = QFileOpenArchiveFromIOUnit(unit, name, priority, 0, &archive);
    // The archive holds its own reference on the unit.
    Varnholt::IOUnit::Release(unit);
    if (!opened)
        return false;
    if (viewFolder[0] == '\0') {
        entry.archive = archive;
        return true;
    }
    // A view stays a view, so its members keep their view-relative names;
    // the view holds the archive it looks into.
    QFileArchive view = nullptr;
    const bool viewed = QFileOpenArchiveView(archive, viewFolder, priority, &view);
    QFileCloseArchive(archive);
    if (!viewed)
        return false;
    entry.archive = view;
    return true;
}

} // namespace

RepackClock& GetRepackClock() { return g_repackClock != nullptr ? *g_repackClock : g_coreClock; }

RepackClock* SetRepackClock(RepackClock* clock)
{
    RepackClock* previous = g_repackClock;
    g_repackClock = clock;
    return previous;
}

InstallerStatus OpenRepackInput(const char* inputPath, const std::uint8_t* md5, const ArchiveSearchList& searchList,
                                KRVFile* krvFile, InstallerFile* diskFile, Varnholt::IOUnit** unit,
                                std::string& resolvedPath, std::uint32_t* storedCRC)
{
    if (inputPath == nullptr)
        inputPath = "";
    InstallerStatus status;
    if (!searchList.empty()) {
        VARNHOLT_ASSERT_MSG(krvFile != nullptr, "krvFile != NULL");
        resolvedPath = g_installerState.GetString(k_basePath) + inputPath;
        status = OpenFromArchives(resolvedPath, md5, searchList, *krvFile);
        if (krvFile->IsOpen()) {
            if (unit != nullptr)
                *unit = krvFile->GetIOUnit();
            if (storedCRC != nullptr)
                *storedCRC = krvFile->GetCRC();
            const std::string archiveName = krvFile->GetArchiveName();
            if (IsStreamedFile(archiveName.c_str()))
                status.Combine(WaitForStreamedMember(*krvFile, resolvedPath));
            return status;
        }
        if (diskFile == nullptr)
            return status;
    }
    VARNHOLT_ASSERT_MSG(diskFile != nullptr, "diskFile != NULL");
    // An archive's failure is forgotten once the disk is tried.
    status = ResolveDiskPath(inputPath, resolvedPath);
    if (status.IsFatal())
        return status;
    status = diskFile->Open(resolvedPath.c_str());
    if (!status.IsFatal() && unit != nullptr)
        *unit = diskFile->GetIOUnit();
    return status;
}

InstallerStatus Converter::Load(const char* inputPath, const std::uint8_t* md5, const ArchiveSearchList& searchList,
                                RepackWorkBuffer& buffer, std::uint32_t* storedCRC)
{
    KRVFile krvFile;
    InstallerFile diskFile;
    Varnholt::IOUnit* unit = nullptr;
    std::string resolvedPath;
    const InstallerStatus opened =
        OpenRepackInput(inputPath, md5, searchList, &krvFile, &diskFile, &unit, resolvedPath, storedCRC);
    if (opened.IsFatal())
        return opened;

    std::uint64_t size = 0;
    const std::string slashPath = ToSlashPath(resolvedPath);
    if (unit == nullptr || !unit->GetSize(&size))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                      "(Converter::Load)",
                                                      0, slashPath.c_str()));
    // The buffer's size is 32-bit; a larger input would be read cut short.
    if (size > 0xFFFFFFFFu)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (Converter::Load)",
                                                      slashPath.c_str()));
    const std::uint32_t length = static_cast<std::uint32_t>(size);
    buffer.Resize(0);
    buffer.Resize(length);
    std::uint32_t done = 0;
    if (length != 0 && (!unit->Read(buffer.Data(), 0, length, &done) || done != length))
        return RepackMediaError(krvFile, diskFile);
    return opened;
}

InstallerStatus Converter::Preload(const char* inputPath, const std::uint8_t* md5, const ArchiveSearchList& searchList)
{
    if (inputPath == nullptr || inputPath[0] == '\0')
        return InstallerStatus(SUCCESS);
    if (searchList.empty()) {
        std::string path;
        InstallerStatus status = ResolveDiskPath(inputPath, path);
        if (status.IsFatal())
            return status;
        const std::string slashPath = ToSlashPath(path);
        if (IsStreamedFile(slashPath.c_str()) && !FetchWholeStreamedFile(slashPath.c_str()))
            return InstallerStatus(MESSAGE, FormatLocalized("{ErrorReading%s} (Converter::Preload)", slashPath.c_str()));
        return status;
    }

    // Only the archives are asked: a member found nowhere is read from disk
    // when it is needed, and the disk needs no fetching ahead.
    KRVFile krvFile;
    const std::string memberName = g_installerState.GetString(k_basePath) + inputPath;
    InstallerStatus status = OpenFromArchives(memberName, md5, searchList, krvFile);
    if (!krvFile.IsOpen())
        return status;
    std::uint64_t offset = 0;
    std::uint32_t storedSize = 0;
    status.Combine(krvFile.GetFileOffset(&offset));
    status.Combine(krvFile.GetCompressedFileSize(&storedSize));
    if (status.IsFatal())
        return status;
    const char* fileName = nullptr;
    bool canceled = false;
    Varnholt::File::FileHandle* handle = WaitForNamedHandle(krvFile.GetIOUnit(), &fileName, &canceled);
    if (canceled)
        return InstallerStatus(CANCEL, FormatLocalized("{InstallCanceled}"));
    if (handle != nullptr && IsStreamedHandle(handle) &&
        !RequestStreamingPreload(handle, offset, storedSize, k_preloadPriority, memberName.c_str())) {
        const std::string where = FormatString("%s : %s", fileName, memberName.c_str());
        return InstallerStatus(MESSAGE, FormatLocalized("{ErrorReading%s} (Converter::Preload)", where.c_str()));
    }
    return status;
}

InstallerStatus RepackMediaError(const KRVFile& krvFile, const InstallerFile& diskFile)
{
    const std::int32_t code = Varnholt::Error::GetLastError();
    if (diskFile.IsOpen()) {
        const std::string path = ToSlashPath(diskFile.DisplayPath());
        return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                                      "(Converter::Load)",
                                                      code, path.c_str(), GetVolumeRoot(path).c_str()));
    }
    if (krvFile.IsOpen()) {
        const std::string archiveName = ToSlashPath(krvFile.GetArchiveName());
        const char* memberName = krvFile.GetIOUnit()->GetFileName();
        return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} "
                                                      "(Converter::Load)",
                                                      code, memberName != nullptr ? memberName : "<unknown>",
                                                      archiveName.c_str(), GetVolumeRoot(archiveName).c_str()));
    }
    return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                                  "(Converter::Load)",
                                                  code, "<unknown>", "<unknown>"));
}

InstallerStatus WriteBufferToTarget(RepackTarget* target, const RepackWorkBuffer& buffer, const std::string& to,
                                    const std::string& sourcePath, const std::string& options)
{
    InstallerStatus status = target->Open(to, sourcePath, buffer.Size(), options);
    if (status.IsFatal())
        return status;
    if (!buffer.Empty())
        status.Combine(target->Write(buffer.Data(), buffer.Size()));
    // A warning (metadata a file system cannot keep, say) leaves the output
    // good; only a failure discards it.
    status.Combine(status.IsFatal() ? target->Abort() : target->Close());
    return status;
}

bool RepackRetryPolicy::AllowsAttempt(const InstallerStatus& lastStatus)
{
    const std::int32_t attempt = ++m_attempts;
    if (attempt == 1)
        return true;
    if (attempt > k_maximumAttempts)
        return false;
    if (InstallerEngine::IsCancelRequested())
        return false;
    if (attempt == 2) {
        if (!ReopenArchives(k_reopenRetryMode))
            return false;
        InstallLog::AddLine(FormatString("Error encountered. Retrying: %s", lastStatus.GetText()).c_str());
        m_reopenTime = GetRepackClock().GetSeconds();
        return true;
    }
    // Unsigned, so a clock that steps back ends the window instead of
    // stretching it.
    return GetRepackClock().GetSeconds() - m_reopenTime <= k_retryWindowSeconds;
}

bool ReopenArchives(std::uint32_t flags)
{
    bool allReopened = true;
    for (std::int32_t channel = 0; channel < k_archiveChannels; ++channel) {
        const ArchiveSearchList& list = g_installerState.GetArchiveSearchList(channel);
        for (std::size_t i = 0; i < list.size(); ++i) {
            ArchiveStackEntry& entry = list.At(i);
            // Reused archives stay as they are.
            if (entry.order == k_reusedArchiveOrder || entry.archive == nullptr)
                continue;
            if (!ReopenEntry(entry, flags))
                allReopened = false;
        }
    }
    return allReopened;
}
