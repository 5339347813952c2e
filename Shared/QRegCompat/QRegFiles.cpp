#include "Shared/QRegCompat/QRegFiles.h"

#include "System/File/FileStack.h"
#include "System/File/PosixFileLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace QRegCompat
{

namespace File = Varnholt::File;

namespace
{

// Writes go out in pieces of this size, each one checked.
constexpr std::uint32_t k_writeChunk = 16 * 1024;
// New names tried for the temporary file before the replacement gives up.
constexpr int k_temporaryNameAttempts = 16;
// A preference file that did not exist before is readable by its owner only,
// like the folder it lives in.
constexpr mode_t k_newFileMode = 0600;

std::string HostError(const char* step)
{
    return std::string(step) + ": " + std::strerror(errno);
}

// A name beside the target that no other writer uses: the process id and a
// counter, so two processes flushing at once never write into one file.
std::string TemporaryName(const std::string& target, int attempt)
{
    static std::atomic<unsigned> s_counter{0};
    return target + "." + std::to_string(::getpid()) + "-" + std::to_string(s_counter++) + "-" +
           std::to_string(attempt) + ".tmp";
}

bool CreateTemporary(const std::string& target, std::string& temporary, File::FileHandle*& file)
{
    for (int attempt = 0; attempt < k_temporaryNameAttempts; ++attempt)
    {
        temporary = TemporaryName(target, attempt);
        if (File::Open(temporary.c_str(), File::OpenWrite | File::OpenFailIfExists | File::OpenNoLock, &file))
            return true;
        if (File::Exists(temporary.c_str()) == File::missing)
            return false; // refused for another reason than the name
    }
    return false;
}

// The old file's permission bits carry over to its replacement.
void TakePermissions(const std::string& target, File::FileHandle* file)
{
    struct stat old;
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : k_newFileMode;
    [[maybe_unused]] const int changed = ::fchmod(file->descriptor, mode);
}

bool WriteContent(File::FileHandle* file, std::string_view content)
{
    std::size_t done = 0;
    while (done < content.size())
    {
        const std::size_t left = content.size() - done;
        const std::uint32_t piece = left < k_writeChunk ? static_cast<std::uint32_t>(left) : k_writeChunk;
        if (!File::WriteAll(file, content.data() + done, piece))
            return false;
        done += piece;
    }
    return true;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable.
bool SyncFolder(const std::string& folder)
{
    const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    const bool synced = ::fsync(descriptor) == 0;
    ::close(descriptor);
    return synced;
}

} // namespace

ReadResult ReadWholeFile(const std::string& path, std::string& text, std::string& reason)
{
    text.clear();
    if (File::Exists(path.c_str()) == File::missing)
        return ReadResult::Missing;
    // A folder or a device in its place is not read (a pipe would block).
    File::FileInfo pathInfo{};
    if (!File::GetFileInfo(path.c_str(), &pathInfo) || pathInfo.regular == 0)
    {
        reason = "not a plain file";
        return ReadResult::Unreadable;
    }
    File::FileHandle* file = nullptr;
    if (!File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly | File::OpenNoLock, &file))
    {
        reason = "cannot be opened";
        return ReadResult::Unreadable;
    }
    File::FileInfo info{};
    bool whole = File::GetOpenFileInfo(file, &info);
    if (!whole)
        reason = "its size cannot be read";
    else if (info.size > k_maxPreferenceFileSize)
    {
        whole = false;
        reason = "larger than 64 MiB";
    }
    else
    {
        text.resize(static_cast<std::size_t>(info.size));
        whole = text.empty() || File::ReadAll(file, text.data(), static_cast<std::uint32_t>(text.size()));
        if (!whole)
            reason = "read error";
    }
    File::Close(file);
    if (!whole)
    {
        text.clear();
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

bool ReplaceFile(const std::string& path, std::string_view content, std::string& reason)
{
    // The host's own spelling of the name, so the rename replaces the file
    // that the case-resolving reads found.
    const std::string target = File::NativePath(path.c_str());
    std::string temporary;
    File::FileHandle* file = nullptr;
    if (!CreateTemporary(target, temporary, file))
    {
        reason = "cannot create a temporary file beside it";
        return false;
    }
    TakePermissions(target, file);
    bool done = WriteContent(file, content);
    if (!done)
        reason = "write failed";
    else if (!(done = File::Flush(file)))
        reason = "sync failed";
    if (!File::Close(file) && done)
    {
        done = false;
        reason = "close failed";
    }
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        done = false;
        reason = HostError("rename failed");
    }
    if (!done)
    {
        File::Delete(temporary.c_str());
        return false;
    }
    if (!SyncFolder(FolderOf(target)))
        reason = "replaced, but the folder could not be synced";
    return true;
}

bool DeleteFileIfPresent(const std::string& path, std::string& reason)
{
    if (File::Exists(path.c_str()) == File::missing)
        return true;
    if (File::Delete(path.c_str()))
        return true;
    reason = "cannot be deleted";
    return false;
}

} // namespace QRegCompat
