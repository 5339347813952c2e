/*
 * Brings streaming up as a chain in which each step relies on the ones before it: the folder for
 * relative names, the key cache, the manifests, the storage, the download threads and last the
 * layer on the file stack. The manifests load while the working directory is switched to their
 * folder; it is switched back afterwards, also on failure. One atomic flag marks streaming as
 * active, is set only once the layer is pushed, and turns a second start into a no-op. Stopping
 * the downloads clears it, while storage and manifests live until the full shutdown. The repair
 * journal is a separate table, filled on the first start.
 */
#include "Streaming/Streaming.h"

#include <cstdio>
#include <cstring>

#include "Streaming/Downloads/DownloadQueues.h"
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/FileStackStreaming.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"
#include "System/Services/Services.h"
#include "System/Thread/Thread.h"

namespace {

// ManifestFolder writes through a bare pointer and assumes this size, so the buffer passed to it
// must be this long.
constexpr std::uint32_t k_pathSize = 1024;

std::atomic<bool> g_active{false};

bool Fail(const char* message)
{
    Varnholt::Error::SetError(0, message, Varnholt::Error::kSourceStreaming);
    return false;
}

// A failed start leaves nothing behind, so a later start begins clean
// instead of serving a half-loaded manifest's items.
bool FailAndRelease(const char* message, const char* workingDirectory)
{
    // Also reached when the manifest fails to load, before any storage was started. Downloads are
    // not stopped here: a caller that has started them must do so first.
    Varnholt::File::SetWorkingDirectory(workingDirectory);
    FileStack_Streaming::DeleteKeyCache();
    Manifests::Destroy();
    FileStack_Streaming::StopStorageThread();
    return Fail(message);
}

// The folder that relative names of the manifests resolve against: the
// working directory for a URL, else the manifest's own folder; an existing
// data folder replaces either.
bool ManifestFolder(const char* manifest, const char* dataFolder, const char* workingDirectory, char* folder)
{
    // A null manifest is treated like a URL, since neither has a folder of its own.
    if (manifest == nullptr || IsHttpLocation(manifest))
        std::snprintf(folder, k_pathSize, "%s", workingDirectory);
    else {
        char absolute[k_pathSize];
        if (!Varnholt::File::GetAbsolutePath(manifest, absolute, sizeof absolute))
            return Fail("InitializeStreaming - Failed to make absolute manifest path");
        Varnholt::Path::Split(absolute, folder, static_cast<std::int32_t>(k_pathSize), nullptr, 0);
    }
    if (dataFolder != nullptr) {
        char absolute[k_pathSize];
        // An invalid data folder only records an error; the folder chosen above stays in force.
        if (Varnholt::File::GetAbsolutePath(dataFolder, absolute, sizeof absolute) &&
            Varnholt::File::Exists(absolute) == Varnholt::File::directory)
            std::snprintf(folder, k_pathSize, "%s", absolute);
        else
            Fail("InitializeStreaming - Invalid data path specified");  // the start goes on
    }
    return true;
}

bool StartStorage(const char* storagePath, bool keepExisting)
{
    // keepExisting matters only with a storage path; part-file mode ignores it.
    if (storagePath == nullptr || storagePath[0] == '\0')
        return FileStack_Streaming::StartStorageThread();
    return FileStack_Streaming::Storage::Initialize(storagePath, keepExisting);
}

void LoadRepairJournalOnce()
{
    static Varnholt::Thread::CallOnceGuard guard;
    Varnholt::Thread::CallOnce(
        &guard, [](void*) { RepairJournal::Instance().LoadBesideApplication(); }, nullptr);
}

}  // namespace

bool InitializeStreaming(const char* manifest, const char* storagePath, const char* instanceSuffix,
                         const char* dataFolder, bool keepExisting)
{
    // While streaming is active the arguments are not looked at, so another manifest is not loaded
    // and the caller still gets true.
    if (g_active.load())
        return true;
    LoadRepairJournalOnce();
    char workingDirectory[k_pathSize];
    if (!Varnholt::File::GetWorkingDirectory(workingDirectory, sizeof workingDirectory))
        return Fail("InitializeStreaming - Failed to get working directory");
    // Must come before the directory change below, because relative manifest and data paths are
    // resolved against the original working directory.
    char folder[k_pathSize];
    if (!ManifestFolder(manifest, dataFolder, workingDirectory, folder))
        return false;
    if (instanceSuffix != nullptr && instanceSuffix[0] != '\0')
        FileStack_Streaming::SetStreamingInstanceSuffix(instanceSuffix);
    if (!Varnholt::File::SetWorkingDirectory(folder))
        return Fail("InitializeStreaming - Failed to change working directory");

    // File keys of the manifests' items resolve against the folder.
    FileStack_Streaming::CreateKeyCache();
    const bool loaded = Manifests::Load(manifest);
    // Stored before the result is checked, so a failed load also replaces the value an earlier
    // start left behind.
    StreamingTrialFlag.store(Manifests::IsTrial() ? 1 : 0);
    if (!loaded)
        return FailAndRelease("InitializeStreaming - Could not load manifest", workingDirectory);
    if (!StartStorage(storagePath, keepExisting))
        return FailAndRelease("InitializeStreaming - Could not initialize storage", workingDirectory);
    if (!FileStack_Streaming::StartDownloads())
        return FailAndRelease("InitializeStreaming - Could not start the download threads", workingDirectory);
    if (!FileStack_Streaming::PushStreamingLayer()) {
        // The threads must end before FailAndRelease deletes the key cache, manifests and storage
        // they work with.
        FileStack_Streaming::StopDownloads();
        return FailAndRelease("InitializeStreaming - Could not push the streaming layer", workingDirectory);
    }
    // Set before the directory is restored: if that fails, the caller gets false but
    // StopStreamingDownloads still finds streaming active and can end it.
    g_active.store(true);
    if (!Varnholt::File::SetWorkingDirectory(workingDirectory))
        return Fail("InitializeStreaming - Failed to restore working directory");  // streaming stays active
    return true;
}

void StopStreamingDownloads()
{
    if (!g_active.load())
        return;
    StreamingProgress::Notify();
    FileStack_Streaming::StopDownloads();
    FileStack_Streaming::DeleteKeyCache();
    g_active.store(false);
}

namespace FileStack_Streaming {

bool StreamingActiveAnswer()
{
    return g_active.load();
}

// Also works when streaming is inactive: the first call then does nothing and the rest is still
// released.
void ShutdownStreaming()
{
    StopStreamingDownloads();
    DestroyDownloads();
    StopStorageThread();
    Manifests::Destroy();
}

namespace Testing {

void ResetStreaming()
{
    // Skips the active flag that StopStreamingDownloads tests, so downloads end even when the flag
    // is already clear. Storage and manifests are left alone.
    StopDownloads();
    DestroyDownloads();
    g_active.store(false);
}

}  // namespace Testing

}  // namespace FileStack_Streaming

// ---------------------------------------------------------------------------
// RepairJournal

RepairJournal& RepairJournal::Instance()
{
    static RepairJournal journal;
    return journal;
}

bool RepairJournal::Insert(const Record& record)
{
    // The first record of a digest wins. Two records with the same digest and last values 5 and 7
    // leave a total of 5.
    if (!m_records.emplace(record.digest, record).second)
        return false;
    m_total += record.last;
    return true;
}

void RepairJournal::Clear()
{
    m_records.clear();
    m_total = 0;
}

namespace {

// Starts at the highest byte, so the result does not depend on the machine's byte order: 01 02 00
// 00 gives 0x0201, or 513. Count may be at most 8.
std::uint64_t LittleEndian(const std::uint8_t* bytes, std::uint32_t count)
{
    std::uint64_t value = 0;
    for (std::uint32_t i = count; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

}  // namespace

bool RepairJournal::Load(const char* path)
{
    if (path == nullptr || Varnholt::File::Exists(path) != Varnholt::File::file)
        return false;
    Varnholt::File::FileHandle* handle = nullptr;
    if (!Varnholt::File::Open(path, Varnholt::File::OpenRead | Varnholt::File::OpenExistingOnly, &handle))
        return false;
    std::uint8_t bytes[k_recordSize];
    for (std::uint64_t position = 0;; position += k_recordSize) {
        // Reset for each read because ReadAt changes it. A 70-byte file gives records at 0 and 32;
        // the read at 64 returns 6 bytes and ends the loop.
        std::uint32_t count = k_recordSize;
        if (!Varnholt::File::ReadAt(handle, bytes, position, &count) || count != k_recordSize)
            break;
        Record record;
        std::memcpy(record.digest.data(), bytes, record.digest.size());
        record.value = LittleEndian(bytes + 16, 8);
        record.first = static_cast<std::uint32_t>(LittleEndian(bytes + 24, 4));
        record.last = static_cast<std::uint32_t>(LittleEndian(bytes + 28, 4));
        Insert(record);
    }
    Varnholt::File::Close(handle);
    return true;
}

void RepairJournal::LoadBesideApplication()
{
    char folder[k_pathSize];
    if (!Varnholt::System::GetApplicationDirectory(folder, sizeof folder))
        return;
    char head[k_pathSize];
    char data[k_pathSize];
    // Both paths are kept even if the head file is missing; the data file is not opened here.
    m_headPath = Varnholt::Path::Combine(head, sizeof head, folder, "Data/Repair.head");
    m_dataPath = Varnholt::Path::Combine(data, sizeof data, folder, "Data/Repair.data");
    Load(m_headPath.c_str());
}
