// The POSIX layer of the file stack. See PosixFileLayer.h.
#include "System/File/PosixFileLayer.h"

#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Time/Time.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace Varnholt::File {

namespace {

// ---------------------------------------------------------------------------
// Errors

thread_local int t_hostError = 0;

// Every failure passes here right after the host call that failed, so errno
// still holds that call's reason.
void SetCode(std::int32_t code)
{
    t_hostError = errno;
    Error::GetErrorState()->lastErrorCode = code;
}

void SetCodeAndRecord(std::int32_t code, const char* message, const char* path)
{
    SetCode(code);
    std::string text = message;
    if (path != nullptr)
        text += path;
    Error::SetError(code, text.c_str(), Error::kSourceFile);
}

bool Fail(std::int32_t code = Error::kFailure)
{
    SetCode(code);
    return false;
}

// ---------------------------------------------------------------------------
// Native paths

bool EqualIgnoringAsciiCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

// The name of the entry of folder that equals name ignoring ASCII case; the
// smallest in byte order when several do, so the choice does not depend on
// the order the host lists them in. Empty when there is none.
std::string FindEntryIgnoringCase(const std::string& folder, const std::string& name)
{
    std::string found;
    DIR* stream = ::opendir(folder.empty() ? "." : folder.c_str());
    if (stream == nullptr)
        return found;
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        if (EqualIgnoringAsciiCase(entry->d_name, name.c_str()) &&
            (found.empty() || std::strcmp(entry->d_name, found.c_str()) < 0))
            found = entry->d_name;
    }
    ::closedir(stream);
    return found;
}

// Rebuilds the path component by component, replacing each component that
// does not exist by an entry of its folder equal to it ignoring case. Once a
// component matches nothing, the rest is kept as given.
std::string ResolveCase(const std::string& path)
{
    std::string resolved;
    resolved.reserve(path.size());
    bool searching = true;
    std::size_t position = 0;
    while (position < path.size()) {
        if (path[position] == '/') {
            resolved += '/';
            ++position;
            continue;
        }
        std::size_t end = path.find('/', position);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(position, end - position);
        position = end;
        if (searching && component != "." && component != "..") {
            struct stat status;
            const std::string candidate = resolved + component;
            if (::lstat(candidate.c_str(), &status) != 0) {
                const std::string match = errno == ENOENT ? FindEntryIgnoringCase(resolved, component) : "";
                if (!match.empty()) {
                    resolved += match;
                    continue;
                }
                searching = false;
            }
        }
        resolved += component;
    }
    return resolved;
}

}  // namespace

std::string NativePath(const char* path)
{
    std::string native = path != nullptr ? path : "";
    for (char& c : native) {
        if (c == '\\')
            c = '/';
    }
    struct stat status;
    if (native.empty() || ::lstat(native.c_str(), &status) == 0 || (errno != ENOENT && errno != ENOTDIR))
        return native;
    return ResolveCase(native);
}

namespace {

// ---------------------------------------------------------------------------
// Times

Time::Timestamp CoreTimeFromUnixSeconds(std::int64_t seconds)
{
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(seconds - Time::kSecondsFrom1970To2000,
                               static_cast<std::int64_t>(Time::kNanosecondsPerSecond), &nanoseconds))
        nanoseconds = seconds < 0 ? INT64_MIN : INT64_MAX;
    return static_cast<Time::Timestamp>(nanoseconds);
}

std::int64_t UnixSecondsFromCoreTime(Time::Timestamp time)
{
    const std::int64_t seconds =
        static_cast<std::int64_t>(time) / static_cast<std::int64_t>(Time::kNanosecondsPerSecond) +
        Time::kSecondsFrom1970To2000;
    if (seconds < INT32_MIN)
        return INT32_MIN;
    if (seconds > INT32_MAX)
        return INT32_MAX;
    return seconds;
}

// The valid flag is the one field of a handle that positioned writes change,
// and several threads may write one file at different positions at once.
bool InfoValid(FileHandle* handle)
{
    return std::atomic_ref<std::uint8_t>(handle->infoValid).load(std::memory_order_relaxed) != 0;
}

void SetInfoValid(FileHandle* handle, bool valid)
{
    std::atomic_ref<std::uint8_t>(handle->infoValid).store(valid ? 1 : 0, std::memory_order_relaxed);
}

void RefreshInfo(FileHandle* handle, const struct stat& status)
{
    if (handle->streamingState == nullptr || *handle->streamingState == 0)
        handle->info.size = static_cast<std::uint64_t>(status.st_size);
    handle->info.creationTime = handle->info.modificationTime = CoreTimeFromUnixSeconds(status.st_mtime);
    handle->info.type = S_ISDIR(status.st_mode) ? directory : file;
    SetInfoValid(handle, true);
}

bool ValidHandle(const FileStackParams* params)
{
    return params->file != nullptr;
}

// ---------------------------------------------------------------------------
// Slots
//
// Where a slot needs another operation it calls the public function, which
// sends the record to the head, so that a layer above (the streaming layer)
// takes part.

bool PosixSetWorkingDirectory(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr)
        return Fail();
    return ::chdir(NativePath(params->path).c_str()) == 0;
}

bool PosixClose(FileStack*, FileStackParams* params)
{
    FileHandle* handle = params->file;
    if (handle == nullptr)
        return Fail();
    if (handle->descriptor >= 0)
        ::close(handle->descriptor);
    FreeFileHandle(handle);
    params->file = nullptr;
    return true;
}

bool PosixReserved(FileStack*, FileStackParams*)
{
    return Fail(Error::kNotSupported);
}

bool PosixGetWorkingDirectory(FileStack*, FileStackParams* params)
{
    if (params->outputBuffer == nullptr || params->outputSize == 0)
        return Fail();
    params->outputBuffer[0] = '\0';
    if (::getcwd(params->outputBuffer, params->outputSize) == nullptr) {
        params->outputBuffer[0] = '\0';
        return false;
    }
    return true;
}

// Whether an entry of an enumeration is reported, and as a folder or not: a
// regular file or a folder as it is, a symbolic link (with mode 0) as what
// it leads to, when that exists; anything else is passed over.
bool ClassifyEntry(const std::string& full, unsigned char kind, std::uint32_t mode, std::uint32_t* isDirectory)
{
    if (kind == DT_UNKNOWN) {
        struct stat status;
        if (::lstat(full.c_str(), &status) != 0)
            return false;
        kind = S_ISREG(status.st_mode)   ? DT_REG
               : S_ISDIR(status.st_mode) ? DT_DIR
               : S_ISLNK(status.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
    }
    *isDirectory = 0;
    if (kind == DT_REG)
        return true;
    if (kind == DT_DIR) {
        *isDirectory = 1;
        return true;
    }
    if (kind != DT_LNK)
        return false;
    if (mode != 0)
        return true;
    char* target = ::realpath(full.c_str(), nullptr);
    if (target == nullptr)
        return false;
    const std::uint32_t type = Exists(target);
    std::free(target);
    if (type == missing)
        return false;
    *isDirectory = type == directory ? 1 : 0;
    return true;
}

bool PosixEnumerate(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr || params->callback == nullptr)
        return Fail();
    const std::string folder = NativePath(params->path);
    // Closed on every way out, the callback's refusal among them.
    std::unique_ptr<DIR, int (*)(DIR*)> stream(::opendir(folder.c_str()), ::closedir);
    if (!stream) {
        std::fprintf(stderr, "failed to open %s\n", folder.c_str());
        return Fail();
    }
    DirectoryEntry report{folder.c_str(), nullptr, params->userData, 0};
    while (const dirent* entry = ::readdir(stream.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        std::uint32_t isDirectory = 0;
        if (!ClassifyEntry(folder + "/" + entry->d_name, entry->d_type, params->mode, &isDirectory))
            continue;
        report.name = entry->d_name;
        report.isDirectory = isDirectory;
        if (!params->callback(&report))
            return false;
    }
    return true;
}

bool PosixExists(FileStack*, FileStackParams* params)
{
    if (params->info == nullptr)
        params->info = &params->inlineInfo;
    struct stat status;
    if (params->path == nullptr || ::stat(NativePath(params->path).c_str(), &status) != 0)
        params->info->type = missing;
    else
        params->info->type = S_ISDIR(status.st_mode) ? directory : file;
    return true;
}

// A Flush record without a file and with a path syncs that folder's entries.
bool SyncFolderEntries(const char* path)
{
    const int descriptor = ::open(NativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return Fail(Error::kHostErrorBase + errno);
    const bool synced = ::fsync(descriptor) == 0;
    const int code = Error::kHostErrorBase + errno;
    ::close(descriptor);
    return synced || Fail(code);
}

bool PosixFlush(FileStack*, FileStackParams* params)
{
    if (params->file == nullptr && params->path != nullptr)
        return SyncFolderEntries(params->path);
    if (!ValidHandle(params))
        return Fail();
    // The full sync to the medium is fsync on this host.
    if (::fsync(params->file->descriptor) != 0)
        return Fail();
    return true;
}

bool PosixGetFileInfo(FileStack*, FileStackParams* params)
{
    if (params->path != nullptr) {
        if (params->info == nullptr)
            params->info = &params->inlineInfo;
        FileInfo* info = params->info;
        struct stat status;
        if (::stat(NativePath(params->path).c_str(), &status) != 0) {
            info->type = missing;
            return Fail();
        }
        const bool isDirectory = (status.st_mode & S_IFDIR) != 0;
        info->name = nullptr;
        info->size = static_cast<std::uint64_t>(status.st_size);
        info->attributes = isDirectory ? k_attributeDirectory : k_attributeFile;
        info->creationTime = info->modificationTime = CoreTimeFromUnixSeconds(status.st_mtime);
        info->type = isDirectory ? directory : file;
        info->regular = (status.st_mode & S_IFREG) == S_IFREG && !isDirectory ? 1 : 0;
        return true;
    }
    if (params->file != nullptr) {
        FileHandle* handle = params->file;
        if (!InfoValid(handle)) {
            struct stat status;
            if (::fstat(handle->descriptor, &status) != 0) {
                handle->info.type = missing;
                params->info = &handle->info;
                return false;
            }
            RefreshInfo(handle, status);
        }
        params->info = &handle->info;
        if (handle->info.name == nullptr)
            handle->info.name = handle->path;
        return InfoValid(handle);
    }
    return Fail();
}

bool PosixGetFreeSpace(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr || params->path[0] == '\0')
        return Fail();
    std::string path = NativePath(params->path);
    for (;;) {
        struct statvfs volume;
        if (::statvfs(path.c_str(), &volume) == 0) {
            params->position =
                static_cast<std::uint64_t>(volume.f_bavail) * static_cast<std::uint64_t>(volume.f_frsize);
            return true;
        }
        const std::size_t separator = path.find_last_of('/');
        if (separator == std::string::npos || path == "/")
            return Fail();
        // A path in a new top-level folder is measured on the root, not
        // dropped to an empty path that no volume answers.
        path.resize(separator == 0 ? 1 : separator);
    }
}

bool PosixGetPos(FileStack*, FileStackParams* params)
{
    if (!ValidHandle(params))
        return Fail();
    const off_t position = ::lseek(params->file->descriptor, 0, SEEK_CUR);
    if (position < 0)
        return Fail();
    params->position = static_cast<std::uint64_t>(position);
    return true;
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

bool PosixGetRootLength(FileStack*, FileStackParams* params)
{
    const char* path = params->path;
    params->position = 0;
    if (path == nullptr || !IsSeparator(path[0]))
        return true;
    params->position = 1;
    static const char k_volumes[] = "volumes";
    for (std::size_t i = 0; i < 7; ++i) {
        char c = path[1 + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != k_volumes[i])
            return true;
    }
    if (!IsSeparator(path[8]) || path[9] == '\0' || IsSeparator(path[9]))
        return true;
    std::size_t end = 9;
    while (path[end] != '\0' && !IsSeparator(path[end]))
        ++end;
    params->position = path[end] == '\0' ? end : end + 1;
    return true;
}

bool PosixIsRooted(FileStack*, FileStackParams* params)
{
    return params->path != nullptr && IsSeparator(params->path[0]);
}

bool PosixIsInUse(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr)
        return Fail();
    if (Exists(params->path) != file)
        return Fail();
    FileHandle* handle = nullptr;
    if (!Open(params->path, 0x100A, &handle))
        return true;
    Close(handle);
    return Fail();
}

// Removes "." components, ".." components with the component before them and
// doubled separators, in the way the rest of the program expects.
void Normalise(std::string& text)
{
    std::size_t componentStart = !text.empty() && text[0] == '/' ? 1 : 0;
    std::size_t i = 1;
    while (i < text.size()) {
        if (text[i] != '/') {
            ++i;
            continue;
        }
        if (text.compare(i + 1, 3, "../") == 0 && i + 4 <= text.size()) {
            text.erase(componentStart, i + 4 - componentStart);
            // The component before the removed one is now followed by what
            // came after the '../', which may be another '../': look at its
            // separator again. Going on after it would leave "b/../" in
            // "/a/b/c/../../d" and, one '..' further, take a '..' away as if
            // it were a name ("/a/b/c/../../../d" would become "/a/b/d").
            if (componentStart >= 2) {
                i = componentStart - 1;
                const std::size_t previous = text.rfind('/', i - 1);
                componentStart = previous == std::string::npos ? 0 : previous + 1;
            } else
                i = componentStart;
        } else if (text.compare(i + 1, 2, "./") == 0 && i + 3 <= text.size())
            text.erase(i + 1, 2);
        else if (i + 1 < text.size() && text[i + 1] == '/')
            text.erase(i + 1, 1);
        else {
            componentStart = i + 1;
            ++i;
        }
    }
    if (text.size() > 2 && text.compare(text.size() - 2, 2, "/.") == 0)
        text.pop_back();
}

void ResolveLinks(std::string& text)
{
    std::string built;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('/', position);
        const bool hasSeparator = end != std::string::npos;
        end = hasSeparator ? end + 1 : text.size();
        built.append(text, position, end - position);
        position = end;
        if (char* resolved = ::realpath(built.c_str(), nullptr)) {
            built = resolved;
            std::free(resolved);
            if (hasSeparator && (built.empty() || built.back() != '/'))
                built += '/';
        }
    }
    text = built;
}

bool PosixMakeAbsolutePath(FileStack*, FileStackParams* params)
{
    if (params->outputBuffer == nullptr || params->outputSize == 0)
        return Fail();
    params->outputBuffer[0] = '\0';
    if (params->path == nullptr)
        return Fail();
    std::string text;
    if (!IsRooted(params->path)) {
        // The host never reports a working directory longer than its path
        // limit.
        char cwd[PATH_MAX];
        if (!GetWorkingDirectory(cwd, sizeof cwd))
            return Fail();
        text = cwd;
        if (text.empty() || text.back() != '/')
            text += '/';
    }
    text += params->path;
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    Normalise(text);
    if (params->resolveLinks != 0)
        ResolveLinks(text);
    // A result that does not fit is refused: a cut path names another file.
    if (text.size() >= params->outputSize)
        return Fail();
    std::memcpy(params->outputBuffer, text.c_str(), text.size() + 1);
    return !text.empty();
}

bool PosixCreateDirectory(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr)
        return Fail();
    const std::string path = NativePath(params->path);
    if (params->recursive == 0)
        return Exists(path.c_str()) == directory || ::mkdir(path.c_str(), 0777) == 0;
    std::size_t position = 0;
    while (position < path.size()) {
        std::size_t end = path.find('/', position);
        end = end == std::string::npos ? path.size() : end + 1;
        const std::string prefix = path.substr(0, end);
        position = end;
        if (Exists(prefix.c_str()) == directory)
            continue;
        if (::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && Exists(prefix.c_str()) == directory))
            return Fail();
    }
    return true;
}

bool PosixCopy(FileStack*, FileStackParams* params);

// For file systems that refuse RENAME_NOREPLACE. A file is moved by a hard
// link, which refuses an existing destination, and an unlink of the old name;
// a folder (which cannot be linked) by a check and a rename.
bool MoveWithoutNoReplace(const std::string& from, const std::string& to)
{
    struct stat source;
    if (::lstat(from.c_str(), &source) != 0)
        return Fail();
    if (!S_ISDIR(source.st_mode)) {
        if (::link(from.c_str(), to.c_str()) != 0)
            return Fail(Error::kHostErrorBase + errno);
        if (::unlink(from.c_str()) != 0) {
            const int code = Error::kHostErrorBase + errno;
            ::unlink(to.c_str());
            return Fail(code);
        }
        return true;
    }
    struct stat status;
    if (::lstat(to.c_str(), &status) == 0)
        return Fail(Error::kHostErrorBase + EEXIST);
    return ::rename(from.c_str(), to.c_str()) == 0 || Fail(Error::kHostErrorBase + errno);
}

// The last error of a failed host call, so that callers can tell a busy file
// from a permanent failure.
bool FailWithHostError()
{
    return Fail(Error::kHostErrorBase + errno);
}

// The one-step renames of a commit. A file system that cannot do them (FAT
// refuses links and swaps, several network and NTFS drivers swaps) answers
// "unsupported" so that the caller takes its fallback.
bool MoveOneStep(const std::string& from, const std::string& to, std::uint32_t mode)
{
    int result = -1;
    if (mode == MoveExchange)
        result = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE);
    else if (mode == MoveLink)
        result = ::link(from.c_str(), to.c_str());
    else if (mode == MoveReplace)
        result = ::rename(from.c_str(), to.c_str());
    else
        return Fail();
    if (result == 0)
        return true;
    if (mode != MoveReplace && (errno == EINVAL || errno == EPERM || errno == EOPNOTSUPP))
        return Fail(Error::kNotSupported);
    return FailWithHostError();
}

bool PosixMove(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr || params->path2 == nullptr)
        return Fail();
    const std::string from = NativePath(params->path);
    const std::string to = NativePath(params->path2);
    if (params->mode != MoveNoReplace)
        return MoveOneStep(from, to, params->mode);
    // rename(2) silently replaces a file or an empty folder, and a check
    // before it leaves a window in which one may appear; the kernel's
    // no-replace rename closes it.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EINVAL)
        return MoveWithoutNoReplace(from, to);
    if (errno != EXDEV)
        return FailWithHostError();
    if (!Copy(from.c_str(), to.c_str(), false))
        return false;
    // Both files left in place would make a caller that believes the file
    // moved (a commit or a rollback) work on stale data: undo the copy.
    if (!Delete(from.c_str())) {
        Delete(to.c_str());
        return Fail();
    }
    return true;
}

constexpr std::uint32_t k_copyChunk = 0xA00000;  // 10 MiB

bool PosixCopy(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr || params->path2 == nullptr)
        return Fail();
    const std::string from = NativePath(params->path);
    const std::string to = NativePath(params->path2);
    // Opening the destination truncates it; when it is the source itself
    // (the same name or another link to it) the data would be lost.
    struct stat source;
    struct stat destination;
    if (::stat(from.c_str(), &source) == 0 && ::stat(to.c_str(), &destination) == 0 &&
        source.st_dev == destination.st_dev && source.st_ino == destination.st_ino)
        return Fail();
    FileHandle* input = nullptr;
    if (!Open(from.c_str(), OpenRead | OpenExistingOnly, &input))
        return Fail(Error::kFileNotFound);
    FileHandle* output = nullptr;
    if (!Open(to.c_str(),
              params->overwrite != 0 ? OpenWrite | OpenCreateOrTruncate
                                     : OpenWrite | OpenCreateOrTruncate | OpenFailIfExists,
              &output)) {
        Close(input);
        return Fail(Error::kOpenRefused);
    }
    FileInfo sourceInfo{};
    const std::uint64_t size = GetOpenFileInfo(input, &sourceInfo) ? sourceInfo.size : 0;
    const std::uint32_t chunk = size < k_copyChunk ? static_cast<std::uint32_t>(size) : k_copyChunk;
    void* buffer = chunk != 0 ? Memory::Allocate(chunk, 0, __FILE__, __LINE__, "File::Copy") : nullptr;
    bool succeeded = true;
    std::uint64_t position = 0;
    while (position < size) {
        const std::uint64_t remaining = size - position;
        std::uint32_t count = remaining < chunk ? static_cast<std::uint32_t>(remaining) : chunk;
        // A read that delivers nothing before the end (the source shrank)
        // ends the copy as a failure instead of retrying for ever.
        const bool delivered = ReadAt(input, buffer, position, &count);
        if (!delivered || count == 0) {
            if (delivered)
                SetCode(Error::kFailure);
            succeeded = false;
            break;
        }
        if (!WriteAt(output, buffer, position, &count)) {
            succeeded = false;
            break;
        }
        position += count;
    }
    Memory::Free(buffer);
    Close(input);
    Close(output);
    if (!succeeded) {
        Delete(to.c_str());
        return false;
    }
    return true;
}

int HostOpenFlags(std::uint32_t mode)
{
    int flags = O_CLOEXEC;
    if ((mode & (OpenRead | OpenWrite)) == (OpenRead | OpenWrite))
        flags |= O_RDWR;
    else if ((mode & OpenWrite) != 0)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if ((mode & OpenTruncate) != 0)
        flags |= O_TRUNC;
    if ((mode & OpenCreateOrTruncate) != 0)
        flags |= O_CREAT | O_TRUNC;
    if ((mode & OpenFailIfExists) != 0)
        flags |= O_EXCL;
    if ((mode & OpenExistingOnly) == 0)
        flags |= O_CREAT;
    return flags;
}

// An exclusive lock on the whole file, held by this open file description:
// other descriptors of the same file, in this process or another, cannot take
// it, and closing them does not release it.
bool LockWholeFile(int descriptor)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (::fcntl(descriptor, F_OFD_SETLK, &lock) == 0)
        return true;
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != EINVAL && errno != ENOLCK)
        return false;
    // The volume has no record locks.
    return ::flock(descriptor, LOCK_EX | LOCK_NB) == 0;
}

bool PosixOpen(FileStack*, FileStackParams* params)
{
    const std::string path = NativePath(params->path);
    const std::uint32_t mode = params->mode;
    if ((mode & (OpenRead | OpenWrite)) == 0) {
        SetCodeAndRecord(Error::kFailure, "Posix Open - Bad file mode - ", path.c_str());
        return false;
    }
    if (params->path == nullptr) {
        SetCodeAndRecord(Error::kOpenRefused, "Posix Open - ", path.c_str());
        return false;
    }
    const bool locking = LockOnOpen.load() && (mode & OpenWrite) != 0 && (mode & OpenNoLock) == 0;
    int flags = HostOpenFlags(mode);
    // A file another writer holds is refused as it is: the truncation waits
    // until this open has the lock.
    const bool truncateAfterLock = locking && (flags & O_TRUNC) != 0;
    if (truncateAfterLock)
        flags &= ~O_TRUNC;
    int descriptor;
    do
        descriptor = ::open(path.c_str(), flags, 0777);
    while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        // This host refuses a read-only open that may create (no
        // OpenExistingOnly) of a directory before the directory can be seen;
        // report it as the directory it is, like the open that succeeds.
        if (errno == EISDIR && (mode & OpenWrite) == 0)
            SetCodeAndRecord(Error::kFileNotFound, "Posix Read - File not found - ", path.c_str());
        else
            SetCodeAndRecord(Error::kOpenRefused, "Posix Open - ", path.c_str());
        return false;
    }
    if (locking && !LockWholeFile(descriptor)) {
        // Another open file holds the lock (another running instance, as a
        // rule): callers move on to another file, which they would not for
        // other refusals.
        const bool held = errno == EAGAIN || errno == EACCES || errno == EWOULDBLOCK;
        SetCodeAndRecord(held ? Error::kLocked : Error::kOpenRefused, "Posix Open", nullptr);
        ::close(descriptor);
        return false;
    }
    if (truncateAfterLock && ::ftruncate(descriptor, 0) != 0) {
        SetCodeAndRecord(Error::kOpenRefused, "Posix Open - ", path.c_str());
        ::close(descriptor);
        return false;
    }
    if ((mode & OpenAtEnd) != 0)
        ::lseek(descriptor, 0, SEEK_END);
    struct stat status;
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        SetCodeAndRecord(Error::kFileNotFound, "Posix Read - File not found - ", path.c_str());
        ::close(descriptor);
        return false;
    }
    // This host has no switch to bypass its cache; dropping the cached pages
    // is the nearest advice.
    if ((mode & OpenNoCache) != 0)
        ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED);
    if ((mode & OpenDeleteAfterOpen) != 0)
        ::unlink(path.c_str());
    FileHandle* handle = params->file != nullptr ? params->file : AllocateFileHandle(path.c_str());
    handle->descriptor = descriptor;
    if (handle->info.name == nullptr)
        handle->info.name = handle->path;
    RefreshInfo(handle, status);
    params->file = handle;
    return true;
}

bool IsPositioned(std::uint64_t position)
{
    return static_cast<std::int64_t>(position) >= 0;
}

const char* HandlePath(const FileHandle* handle)
{
    return handle->path != nullptr ? handle->path : "";
}

bool ReadLoop(FileStackParams* params, bool positioned)
{
    if (!ValidHandle(params))
        return Fail();
    const std::uint32_t wanted = params->count;
    if (wanted == 0)
        return true;
    FileHandle* handle = params->file;
    auto* buffer = static_cast<char*>(params->buffer);
    std::uint64_t position = params->position;
    const bool atPosition = positioned && IsPositioned(position);
    std::uint32_t got = 0;
    while (got < wanted) {
        const ssize_t result =
            atPosition ? ::pread(handle->descriptor, buffer + got, wanted - got, static_cast<off_t>(position))
                       : ::read(handle->descriptor, buffer + got, wanted - got);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            SetCodeAndRecord(Error::kHostErrorBase + errno, "Posix Read - ", HandlePath(handle));
            params->count = got;
            return false;
        }
        if (result == 0) {
            SetCodeAndRecord(Error::kEndOfFile, "Posix Read - End of File - ", HandlePath(handle));
            params->count = got;
            return true;
        }
        got += static_cast<std::uint32_t>(result);
        position += static_cast<std::uint64_t>(result);
    }
    return true;
}

bool WriteLoop(FileStackParams* params, bool positioned)
{
    if (!ValidHandle(params))
        return Fail();
    const std::uint32_t wanted = params->count;
    if (wanted == 0)
        return true;
    FileHandle* handle = params->file;
    SetInfoValid(handle, false);
    const auto* buffer = static_cast<const char*>(params->buffer);
    std::uint64_t position = params->position;
    const bool atPosition = positioned && IsPositioned(position);
    std::uint32_t written = 0;
    while (written < wanted) {
        const ssize_t result =
            atPosition ? ::pwrite(handle->descriptor, buffer + written, wanted - written, static_cast<off_t>(position))
                       : ::write(handle->descriptor, buffer + written, wanted - written);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            SetCodeAndRecord(Error::kHostErrorBase + errno, "Posix Write - ", HandlePath(handle));
            break;
        }
        if (result == 0) {
            SetCodeAndRecord(Error::kNothingWritten, "Posix Write - ", HandlePath(handle));
            break;
        }
        written += static_cast<std::uint32_t>(result);
        position += static_cast<std::uint64_t>(result);
    }
    params->count = written;
    return written == wanted;
}

bool PosixRead(FileStack*, FileStackParams* params)
{
    return ReadLoop(params, false);
}
bool PosixReadAt(FileStack*, FileStackParams* params)
{
    return ReadLoop(params, true);
}
bool PosixWrite(FileStack*, FileStackParams* params)
{
    return WriteLoop(params, false);
}
bool PosixWriteAt(FileStack*, FileStackParams* params)
{
    return WriteLoop(params, true);
}

bool PosixRemoveDirectory(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr)
        return Fail();
    return ::rmdir(NativePath(params->path).c_str()) == 0 || FailWithHostError();
}

bool PosixSetCaching(FileStack*, FileStackParams* params)
{
    if (!ValidHandle(params))
        return Fail();
    Flush(params->file);
    const int advice = (params->mode & k_cachingOff) != 0 ? POSIX_FADV_DONTNEED : POSIX_FADV_NORMAL;
    return ::posix_fadvise(params->file->descriptor, 0, 0, advice) == 0;
}

bool PosixSetPos(FileStack*, FileStackParams* params)
{
    if (!ValidHandle(params))
        return Fail();
    const int whence = params->origin == SeekStart ? SEEK_SET : params->origin == SeekCurrent ? SEEK_CUR : SEEK_END;
    if (::lseek(params->file->descriptor, static_cast<off_t>(params->position), whence) < 0)
        return Fail();
    return true;
}

bool PosixSetEndOfFile(FileStack*, FileStackParams* params)
{
    if (!ValidHandle(params))
        return Fail();
    std::uint64_t end = 0;
    if (!SetPos(params->file, static_cast<std::int64_t>(params->position), params->origin) ||
        !GetPos(params->file, &end))
        return Fail();
    params->position = end;
    if (::ftruncate(params->file->descriptor, static_cast<off_t>(params->position)) != 0)
        return Fail();
    // The cached size is from before the cut.
    SetInfoValid(params->file, false);
    return true;
}

bool PosixSetFileInfo(FileStack*, FileStackParams* params)
{
    std::uint32_t items = params->mode;
    const FileInfo* info = params->info != nullptr ? params->info : &params->inlineInfo;
    if ((items & k_setModificationTime) != 0) {
        if (params->file == nullptr)
            return Fail();
        const struct timespec times[2] = {{static_cast<time_t>(UnixSecondsFromCoreTime(info->modificationTime)), 0},
                                          {static_cast<time_t>(UnixSecondsFromCoreTime(info->modificationTime)), 0}};
        if (::futimens(params->file->descriptor, times) != 0)
            return Fail();
        params->file->info.modificationTime = info->modificationTime;
        items &= ~k_setModificationTime;
    }
    if ((items & k_setReadOnly) != 0 && params->path != nullptr) {
        const std::string path = NativePath(params->path);
        struct stat status;
        if (::stat(path.c_str(), &status) == 0) {
            mode_t permissions = status.st_mode & 07777;
            if ((info->attributes & k_attributeReadOnly) != 0)
                permissions &= static_cast<mode_t>(~0222);
            else
                permissions |= 0222;
            if (::chmod(path.c_str(), permissions) != 0)
                return Fail();
            items &= ~k_setReadOnly;
        }
    }
    params->mode = items;
    return items == 0;
}

bool PosixDelete(FileStack*, FileStackParams* params)
{
    if (params->path == nullptr)
        return Fail();
    return ::unlink(NativePath(params->path).c_str()) == 0 || FailWithHostError();
}

bool PosixShutdown(FileStack*, FileStackParams*)
{
    return true;
}

}  // namespace

int GetLastHostError()
{
    return t_hostError;
}

void ClearLastHostError()
{
    t_hostError = 0;
}

bool LockForWriting(FileHandle* file)
{
    if (file == nullptr || file->descriptor < 0)
        return false;
    if (LockWholeFile(file->descriptor))
        return true;
    t_hostError = errno;
    return false;
}

bool UnlockForWriting(FileHandle* file)
{
    if (file == nullptr || file->descriptor < 0)
        return false;
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(file->descriptor, F_OFD_SETLK, &lock) == 0)
        return true;
    return ::flock(file->descriptor, LOCK_UN) == 0;
}

bool IsSameFile(FileHandle* file, const char* path)
{
    struct stat opened;
    struct stat named;
    if (file == nullptr || ::fstat(file->descriptor, &opened) != 0 || ::stat(NativePath(path).c_str(), &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

constinit const FileStack FileStack_Posix = {
    &FileStack_Posix,
    nullptr,
    {
        PosixSetWorkingDirectory,  // 8
        PosixClose,                // 12
        PosixReserved,             // 16
        PosixGetWorkingDirectory,  // 20
        PosixEnumerate,            // 24
        PosixExists,               // 28
        PosixFlush,                // 32
        PosixGetFileInfo,          // 36
        PosixGetFreeSpace,         // 40
        PosixGetPos,               // 44
        PosixGetRootLength,        // 48
        PosixIsRooted,             // 52
        PosixIsInUse,              // 56
        PosixMakeAbsolutePath,     // 60
        PosixCreateDirectory,      // 64
        PosixMove,                 // 68
        PosixCopy,                 // 72
        PosixOpen,                 // 76
        PosixRead,                 // 80
        PosixReadAt,               // 84
        PosixRemoveDirectory,      // 88
        PosixSetCaching,           // 92
        PosixSetEndOfFile,         // 96
        PosixSetFileInfo,          // 100
        PosixSetPos,               // 104
        PosixDelete,               // 108
        PosixWrite,                // 112
        PosixWriteAt,              // 116
        PosixShutdown,             // 120
    },
};

}  // namespace Varnholt::File
