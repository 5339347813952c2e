// The registry of open archives, handles and references, the header search,
// views and folder-backed archives, closing, the base path and the small
// query functions.
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <set>
#include <strings.h>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/IOUnit/WorkerPool.h"
#include "Packages/Karvo/Archive.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Module/Module.h"
#include "System/Path/Path.h"
#include "System/Services/Services.h"
#include "System/String/String.h"

namespace Varnholt::Karvo {

namespace {

std::atomic<std::uint32_t> s_lastError{0};
// Every archive gets the counter's value before an increment; it starts at
// the smallest i32 so that later archives compare larger.
std::atomic<std::int32_t> s_openCounter{INT32_MIN};

Thread::CallOnceGuard s_registryGuard;
ArchiveRegistry* s_registry = nullptr;

void DestroyRegistry()
{
    ArchiveRegistry* registry = s_registry;
    s_registry = nullptr;
    if (registry) {
        registry->~ArchiveRegistry();
        Memory::Free(registry);
    }
}

// The library's shutdown at exit, run by the module registry before the file
// stack and memory go. Archives still open then are given their final
// release, so that a modified archive is written back (its flush hook) and
// its file closed instead of being left with the header it had while it was
// being changed; then the registry goes. Nothing else runs by then, so every
// reference still counted belongs to a handle or unit that is never given
// back.
void ShutdownArchiveLibrary()
{
    ArchiveRegistry* registry = s_registry;
    if (!registry)
        return;
    for (;;) {
        Archive* archive = nullptr;
        {
            RegistryLock lock;
            if (registry->archives.empty())
                break;
            archive = *registry->archives.begin();
            archive->references.store(1);
        }
        ReleaseArchive(archive);
    }
    DestroyRegistry();
}

void CreateRegistry(void*)
{
    // The shared worker pool is made first so that it is destroyed after the
    // shutdown above, whose flush hooks may still borrow its workers.
    IOWorkerPool::GetShared();
    void* memory = Memory::Allocate(sizeof(ArchiveRegistry), 1, __FILE__, __LINE__, "ArchiveRegistry");
    s_registry = new (memory) ArchiveRegistry();
    Core::RegisterArchiveLibrary(ShutdownArchiveLibrary);
}

// Copies text into a buffer of `size` characters, refusing what does not fit.
bool CopyBounded(char* destination, const char* source, std::uint32_t size)
{
    if (String::Length(source) >= size) {
        destination[0] = 0;
        return false;
    }
    String::Copy(destination, source, size);
    return true;
}

// '/' turned into '\', a '\' appended unless empty; at most 259 characters.
bool MakePrefix(const char* folder, CoreString* prefix)
{
    std::uint32_t length = String::Length(folder);
    if (length + (length ? 1 : 0) >= QFILE_MAX_PATH)
        return false;
    prefix->assign(folder ? folder : "", length);
    for (char& c : *prefix)
        if (c == '/')
            c = '\\';
    if (!prefix->empty() && prefix->back() != '\\')
        prefix->push_back('\\');
    return true;
}

// Combine into a buffer of QFILE_MAX_PATH characters; false when it would be
// cut.
bool CombineBounded(char* destination, const char* directory, const char* name)
{
    char wide[2 * QFILE_MAX_PATH + 2];
    Path::Combine(wide, sizeof wide, directory, name);
    return CopyBounded(destination, wide, QFILE_MAX_PATH);
}

bool HasStreamingDownloadError()
{
    std::vector<Error::ErrorRecord*> found;
    return Error::FindBySource(Error::GetErrorChain(), Error::kSourceDownload, found);
}

bool OpenFolderArchive(const char* path, std::int32_t priority, std::uint32_t flags, QFileArchive* out)
{
    Archive* archive = CreateArchiveObject(priority, flags);
    if (!MakePrefix(path, &archive->prefix)) {
        DestroyArchive(archive);
        SetArchiveError(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchive - QFILE_ERROR_BAD_PATHNAME - %s", path);
        return false;
    }
    RegisterArchive(archive);
    *out = archive;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool NameLess::operator()(const CoreString& a, const CoreString& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool RegistryOrder::operator()(const Archive* a, const Archive* b) const
{
    if (a->priority != b->priority)
        return a->priority > b->priority;
    return a->openSequence > b->openSequence;
}

Archive::Archive()
{
    Thread::InitMutex(&mutex);
}

Archive::~Archive()
{
    IOUnit::Release(ioUnit);
    ioUnit = nullptr;
    Thread::DestroyMutex(&mutex);
}

ArchiveRegistry::ArchiveRegistry()
{
    Thread::InitMutex(&mutex);
    Thread::InitMutex(&basePathMutex);
    if (!System::GetApplicationDirectory(basePath, sizeof basePath))
        basePath[0] = 0;
}

ArchiveRegistry::~ArchiveRegistry()
{
    Thread::DestroyMutex(&basePathMutex);
    Thread::DestroyMutex(&mutex);
}

ArchiveRegistry* GetArchiveRegistry()
{
    Thread::CallOnce(&s_registryGuard, CreateRegistry, nullptr);
    return s_registry;
}

RegistryLock::RegistryLock()
{
    Thread::LockMutex(&GetArchiveRegistry()->mutex);
}

RegistryLock::~RegistryLock()
{
    Thread::UnlockMutex(&GetArchiveRegistry()->mutex);
}

void SetLastError(std::uint32_t code)
{
    s_lastError.store(code, std::memory_order_relaxed);
}

namespace {

void SetArchiveErrorV(std::uint32_t code, const char* format, va_list arguments)
{
    SetLastError(code);
    char message[1024];
    String::VPrintf(message, sizeof message, format, arguments);
    Error::SetError(static_cast<std::int32_t>(code), message, Error::kSourceArchive);
}

}  // namespace

void SetArchiveError(std::uint32_t code, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    SetArchiveErrorV(code, format, arguments);
    va_end(arguments);
}

bool Fail(std::uint32_t code, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    SetArchiveErrorV(code, format, arguments);
    va_end(arguments);
    return false;
}

bool FailWithLine(std::uint32_t code, const char* record, const char* lineFormat, ...)
{
    va_list arguments;
    va_start(arguments, lineFormat);
    std::vfprintf(stderr, lineFormat, arguments);
    va_end(arguments);
    return Fail(code, "%s", record);
}

Archive* CreateArchiveObject(std::int32_t priority, std::uint32_t openFlags)
{
    void* memory = Memory::Allocate(sizeof(Archive), 1, __FILE__, __LINE__, "Archive");
    Archive* archive = new (memory) Archive();
    archive->priority = priority;
    archive->openSequence = s_openCounter.fetch_add(1);
    archive->openFlags = openFlags;
    return archive;
}

void RegisterArchive(Archive* archive)
{
    ArchiveRegistry* registry = GetArchiveRegistry();
    RegistryLock lock;
    registry->known.insert(archive);
    registry->archives.insert(archive);
}

// The open files an archive of this process holds the writer's lock on. The
// file lock belongs to the open file, so a second archive on the same unit
// would be granted it again; this set refuses that one. Neither is ever
// destroyed: archives may still go while the process exits.
namespace {

std::mutex& LockedFilesMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::set<File::FileHandle*>& LockedFiles()
{
    static auto* files = new std::set<File::FileHandle*>;
    return *files;
}

}  // namespace

void DestroyArchive(Archive* archive)
{
    if (!archive)
        return;
    // A unit the caller built may outlive the archive.
    if (archive->writerLocked && archive->ioUnit) {
        File::FileHandle* file = archive->ioUnit->GetFileHandle();
        std::lock_guard<std::mutex> lock(LockedFilesMutex());
        LockedFiles().erase(file);
        File::UnlockForWriting(file);
    }
    archive->~Archive();
    Memory::Free(archive);
}

bool LockArchiveForWriting(Archive* archive)
{
    File::FileHandle* file = archive->ioUnit ? archive->ioUnit->GetFileHandle() : nullptr;
    if (!file)
        return true;
    std::lock_guard<std::mutex> lock(LockedFilesMutex());
    if (LockedFiles().count(file) != 0 || !File::LockForWriting(file)) {
        SetArchiveError(QFILE_ERROR_ARCHIVE_IN_USE, "archive is in use by another process - %s", archive->name);
        return false;
    }
    LockedFiles().insert(file);
    archive->writerLocked = 1;
    return true;
}

Archive* GetArchivePtr(QFileArchive handle, bool addReference)
{
    if (!handle)
        return nullptr;
    ArchiveRegistry* registry = GetArchiveRegistry();
    RegistryLock lock;
    if (registry->known.find(handle) == registry->known.end()) {
        SetArchiveError(QFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - QFILE_ERROR_INVALID_HANDLE");
        return nullptr;
    }
    if (addReference)
        handle->references.fetch_add(1);
    return handle;
}

bool ReleaseArchive(Archive* archive)
{
    if (!archive)
        return false;
    if (archive->references.fetch_sub(1) - 1 > 0)
        return true;
    ArchiveRegistry* registry = GetArchiveRegistry();
    RegistryLock lock;
    if (archive->references.load() != 0) {
        std::fprintf(stderr, "Potential race condition in client code for archive \"%s\"!\n", archive->name);
        return true;
    }
    // The flush hook calls archive functions that take and give back
    // references; holding one keeps the count from reaching 0 inside them.
    archive->references.store(1);
    bool result = archive->flushHook ? archive->flushHook(archive) : true;
    registry->archives.erase(archive);
    registry->known.erase(archive);
    DestroyArchive(archive);
    return result;
}

bool ArchiveLock::Acquire(QFileArchive handle, bool lock)
{
    Release();
    m_archive = GetArchivePtr(handle, true);
    if (m_archive && lock) {
        Thread::LockMutex(&m_archive->mutex);
        m_locked = true;
    }
    return m_archive != nullptr;
}

void ArchiveLock::Release()
{
    if (!m_archive)
        return;
    if (m_locked)
        Thread::UnlockMutex(&m_archive->mutex);
    m_locked = false;
    Archive* archive = m_archive;
    m_archive = nullptr;
    ReleaseArchive(archive);
}

bool ArchiveLock::Switch(QFileArchive handle)
{
    bool lock = m_locked;
    Release();
    return Acquire(handle, lock);
}

// ---------------------------------------------------------------------------
// Opening.

namespace {

// An archive's header lies on a 512-byte boundary of its file.
constexpr std::uint64_t k_headerSearchStep = 512;

// A header the search accepted: where it starts and where its archive ends.
struct FoundHeader {
    ArchiveHeader header;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

// The header at `position` when it is valid for the file.
bool CheckHeaderAt(const std::uint8_t* bytes, std::uint64_t position, std::uint64_t fileSize, FoundHeader* found)
{
    const ArchiveHeader header = ParseArchiveHeader(bytes);
    const std::uint64_t end = ComputeArchiveEnd(header, position, fileSize);
    if (!IsHeaderValid(header, position, end))
        return false;
    found->header = header;
    found->start = position;
    found->end = end;
    return true;
}

// The bytes of the file around the search's position, read a window at a
// time: a search over a large file (an archive behind an installer program)
// reads each byte once.
class HeaderWindow {
public:
    explicit HeaderWindow(IOUnit* unit) : m_unit(unit), m_window(k_size) {}

    // A header's bytes at `position`, or null when they cannot be read (the
    // file ended, or the read failed; see Failed).
    const std::uint8_t* At(std::uint64_t position)
    {
        // Refill whenever fewer than a header's bytes of the window remain at
        // the position, so no header is read past the window.
        if (position < m_start || position + k_headerSize > m_start + m_length) {
            std::uint32_t done = 0;
            if (!m_unit->Read(m_window.Data(), position, k_size, &done)) {
                m_failed = true;
                return nullptr;
            }
            m_start = position;
            m_length = done;
            if (done < k_headerSize)
                return nullptr;
        }
        return m_window.Data() + (position - m_start);
    }
    bool Failed() const { return m_failed; }

private:
    static constexpr std::uint32_t k_size = 4096;
    IOUnit* m_unit;
    Memory::ByteBuffer m_window;
    std::uint64_t m_start = 0;
    std::uint32_t m_length = 0;
    bool m_failed = false;
};

// Where a search ended without a header it could take.
enum class SearchEnd { Found, NotArchive, HttpError };

// Looks for the archive's header at each 512-byte boundary from the start of
// the file, so that an archive may sit behind other data; a user-data header
// says how far on the archive starts. The first valid header is taken, or
// with QFILE_OPEN_FIND_LAST the last one (read once more after the search);
// QFILE_OPEN_NO_SEARCH looks at the start of the file only.
SearchEnd FindArchiveHeader(IOUnit* unit, std::uint64_t fileSize, std::uint32_t flags, FoundHeader* found)
{
    HeaderWindow window(unit);
    bool haveValid = false;
    std::uint64_t lastValid = 0;
    // A candidate is examined only when a whole header fits before the end
    // of the file.
    for (std::uint64_t candidate = 0; candidate + k_headerSize < fileSize;) {
        const std::uint8_t* p = window.At(candidate);
        if (!p)
            break;
        const std::uint32_t magic = LoadU32LE(p);
        if (magic == k_userDataMagic) {
            const UserDataHeader user = ParseUserDataHeader(p);
            // A distance shorter than the user-data header itself would
            // examine the same bytes again (or loop forever on 0).
            if (user.headerOffset >= k_userDataHeaderSize) {
                candidate += user.headerOffset;
                continue;
            }
        } else if (magic == k_archiveMagic && CheckHeaderAt(p, candidate, fileSize, found)) {
            if (!(flags & QFILE_OPEN_FIND_LAST))
                return SearchEnd::Found;
            haveValid = true;
            lastValid = candidate;
        }
        if (flags & QFILE_OPEN_NO_SEARCH)
            break;
        candidate += k_headerSearchStep;
    }
    if (window.Failed() && HasStreamingDownloadError())
        return SearchEnd::HttpError;
    std::uint8_t bytes[k_headerSize];
    if (haveValid && unit->Read(bytes, lastValid, k_headerSize, nullptr) &&
        CheckHeaderAt(bytes, lastValid, fileSize, found))
        return SearchEnd::Found;
    return SearchEnd::NotArchive;
}

}  // namespace

bool OpenArchive(Archive* archive, std::uint32_t flags, QFileArchive* out)
{
    *out = nullptr;
    IOUnit* unit = archive->ioUnit;
    std::uint64_t fileSize = 0;
    if (!unit || !unit->GetSize(&fileSize)) {
        DestroyArchive(archive);
        return false;
    }

    FoundHeader found;
    const SearchEnd searched = FindArchiveHeader(unit, fileSize, flags, &found);
    if (searched != SearchEnd::Found) {
        if (searched == SearchEnd::HttpError)
            SetArchiveError(QFILE_ERROR_NOT_ARCHIVE, "OpenArchive - HTTP error - %s", archive->name);
        else
            SetArchiveError(QFILE_ERROR_NOT_ARCHIVE, "OpenArchive - QFILE_ERROR_NOT_ARCHIVE - %s", archive->name);
        archive->openCount.fetch_sub(1);
        ReleaseArchive(archive);
        return false;
    }

    archive->header = found.header;
    archive->archiveStart = found.start;
    archive->archiveEnd = found.end;
    archive->sectorSize = GetSectorSize(found.header.sectorShift);
    archive->checksumFlags = k_attributeCRC32;
    archive->compression.assign(1, QCompMethod{kCompMethodZlib, 0});
    RegisterArchive(archive);
    *out = archive;
    return true;
}

}  // namespace Varnholt::Karvo

using namespace Varnholt;
using namespace Varnholt::Karvo;

std::uint32_t QFileGetLastError()
{
    return s_lastError.load(std::memory_order_relaxed);
}

void QFileSetLastError(std::uint32_t code)
{
    SetLastError(code);
}

bool QFileOpenArchiveFromIOUnit(IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t flags,
                                QFileArchive* out)
{
    if (!out)
        return false;
    *out = nullptr;
    if (!unit)
        return false;
    if (String::Length(name) >= QFILE_MAX_PATH) {
        SetArchiveError(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchive - QFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    IOUnit::Acquire(unit);
    Archive* archive = CreateArchiveObject(priority, flags);
    String::Copy(archive->name, name, sizeof archive->name);
    archive->ioUnit = unit;
    if ((flags & QFILE_OPEN_READ_WRITE) && !LockArchiveForWriting(archive)) {
        DestroyArchive(archive);
        return false;
    }
    return OpenArchive(archive, flags, out);
}

bool QFileOpenArchive(const char* path, std::int32_t priority, std::uint32_t flags, QFileArchive* out)
{
    if (!out)
        return false;
    *out = nullptr;
    char built[QFILE_MAX_PATH];
    const char* chosen = path;
    std::uint32_t type = path ? File::Exists(path) : 0;
    if (type != File::file && type != File::directory && path && File::GetRootLength(path) == 0) {
        if (MakeBasePathFile(path, built)) {
            chosen = built;
            type = File::Exists(built);
        }
    }
    if (type == File::file) {
        IOUnit* unit =
            IOFileUnit::Create(chosen, (flags & QFILE_OPEN_READ_WRITE) ? QFILE_MODE_READ_WRITE : QFILE_MODE_READ);
        if (unit) {
            bool result = QFileOpenArchiveFromIOUnit(unit, chosen, priority, flags, out);
            // The lock must be on the file the path names now: another
            // writer may have replaced it between the open and the lock.
            if (result && (flags & QFILE_OPEN_READ_WRITE) && !File::IsSameFile(unit->GetFileHandle(), chosen)) {
                QFileCloseArchive(*out);
                *out = nullptr;
                SetArchiveError(QFILE_ERROR_ARCHIVE_IN_USE, "archive is in use by another process - %s", chosen);
                result = false;
            }
            IOUnit::Release(unit);
            return result;
        }
    } else if (type == File::directory) {
        return OpenFolderArchive(chosen, priority, flags, out);
    }
    SetArchiveError(QFILE_ERROR_FILE_NOT_FOUND, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - %s", path ? path : "");
    return false;
}

bool QFileOpenArchiveView(QFileArchive handle, const char* subFolder, std::int32_t priority, QFileArchive* out)
{
    if (!out)
        return false;
    *out = nullptr;
    Archive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return false;
    bool result = false;
    if (archive->IsFolder() || archive->IsView()) {
        char joined[QFILE_MAX_PATH];
        if (!CombineBounded(joined, archive->prefix.c_str(), subFolder)) {
            SetArchiveError(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchiveView - QFILE_ERROR_BAD_PATHNAME");
        } else if (archive->IsFolder()) {
            result = QFileOpenArchive(joined, priority, archive->openFlags, out);
        } else {
            result = QFileOpenArchiveView(archive->parent, joined, priority, out);
        }
    } else {
        Archive* view = CreateArchiveObject(priority, archive->openFlags);
        if (!MakePrefix(subFolder, &view->prefix)) {
            DestroyArchive(view);
            SetArchiveError(QFILE_ERROR_BAD_PATHNAME, "QFileOpenArchiveView - QFILE_ERROR_BAD_PATHNAME");
        } else {
            String::Copy(view->name, archive->name, sizeof view->name);
            IOUnit::Acquire(archive->ioUnit);
            view->ioUnit = archive->ioUnit;
            view->parent = archive;
            view->sectorSize = archive->sectorSize;
            {
                RegistryLock lock;
                archive->references.fetch_add(1);
                RegisterArchive(view);
            }
            *out = view;
            result = true;
        }
    }
    ReleaseArchive(archive);
    return result;
}

bool QFileCloseArchive(QFileArchive handle)
{
    Archive* archive = GetArchivePtr(handle, false);
    if (!archive)
        return false;
    bool result = true;
    if (archive->IsView()) {
        Archive* parent = GetArchivePtr(archive->parent, false);
        if (parent)
            result = ReleaseArchive(parent) && result;
        else
            result = false;
    }
    archive->openCount.fetch_sub(1);
    result = ReleaseArchive(archive) && result;
    return result;
}

QFileArchive QFileGetNextArchive(QFileArchive archive)
{
    ArchiveRegistry* registry = GetArchiveRegistry();
    RegistryLock lock;
    if (!archive)
        return registry->archives.empty() ? nullptr : *registry->archives.begin();
    if (registry->known.find(archive) == registry->known.end())
        return nullptr;
    auto it = registry->archives.find(archive);
    if (it == registry->archives.end() || ++it == registry->archives.end())
        return nullptr;
    return *it;
}

QFileArchive QFileFindArchiveByName(const char* name)
{
    if (!name)
        return nullptr;
    ArchiveRegistry* registry = GetArchiveRegistry();
    RegistryLock lock;
    for (Archive* archive : registry->archives)
        if (strcasecmp(archive->name, name) == 0)
            return archive;
    return nullptr;
}

bool QFileGetArchiveIOUnit(QFileArchive handle, IOUnit** out)
{
    if (out)
        *out = nullptr;
    Archive* archive = GetArchivePtr(handle, false);
    if (!archive)
        return false;
    if (out)
        *out = archive->ioUnit;
    return true;
}

bool QFileGetArchiveName(QFileArchive handle, char* buffer, std::uint32_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    Archive* archive = GetArchivePtr(handle, false);
    if (!archive)
        return false;
    if (buffer && size)
        String::Copy(buffer, archive->name, size);
    return true;
}

bool QFileGetArchiveViewFolder(QFileArchive handle, char* buffer, std::uint32_t size)
{
    if (buffer && size)
        buffer[0] = 0;
    Archive* archive = GetArchivePtr(handle, false);
    if (!archive)
        return false;
    if (buffer && size && archive->IsView())
        String::Copy(buffer, archive->prefix.c_str(), size);
    return true;
}

bool QFileGetArchivePriority(QFileArchive handle, std::int32_t* out)
{
    if (out)
        *out = 0;
    Archive* archive = GetArchivePtr(handle, false);
    if (!archive)
        return false;
    if (out)
        *out = archive->priority;
    return true;
}

void QFileSetArchiveClientData(QFileArchive handle, void* data)
{
    ArchiveLock lock(handle);
    if (lock)
        lock->clientData = data;
}

void* QFileGetArchiveClientData(QFileArchive handle)
{
    Archive* archive = GetArchivePtr(handle, true);
    if (!archive)
        return nullptr;
    void* data = archive->clientData;
    ReleaseArchive(archive);
    return data;
}

bool QFileFlushArchive(QFileArchive handle)
{
    Archive* archive = GetArchivePtr(handle, false);
    if (!archive)
        return false;
    return archive->ioUnit ? archive->ioUnit->Flush() : true;
}

bool QFileArchiveHasIOUnit(QFileArchive handle, bool* out)
{
    Archive* archive = handle ? GetArchivePtr(handle, false) : nullptr;
    if (out)
        *out = archive && archive->ioUnit;
    return true;
}

// ---------------------------------------------------------------------------
// Base path and override files.

bool QFileSetBasePath(const char* path)
{
    ArchiveRegistry* registry = GetArchiveRegistry();
    Thread::MutexLock lock(&registry->basePathMutex);
    if (!path || !path[0]) {
        if (!System::GetApplicationDirectory(registry->basePath, sizeof registry->basePath))
            registry->basePath[0] = 0;
        return true;
    }
    if (String::Length(path) >= QFILE_MAX_PATH - 1) {
        SetArchiveError(QFILE_ERROR_BAD_PATHNAME, "QFileSetBasePath - QFILE_ERROR_BAD_PATHNAME");
        return false;
    }
    String::Copy(registry->basePath, path, sizeof registry->basePath);
    Path::EnsureTrailingSeparator(registry->basePath, sizeof registry->basePath, 0);
    return true;
}

bool MakeBasePathFile(const char* name, char* out)
{
    out[0] = 0;
    ArchiveRegistry* registry = GetArchiveRegistry();
    char combined[QFILE_MAX_PATH];
    {
        Thread::MutexLock lock(&registry->basePathMutex);
        if (!CombineBounded(combined, registry->basePath, name))
            return false;
    }
    if (!File::MakeAbsolutePath(combined, out, QFILE_MAX_PATH, false)) {
        out[0] = 0;
        return false;
    }
    return true;
}

bool MakeBasePathFileFromBaseName(const char* name, char* out)
{
    return MakeBasePathFile(GetBaseName(name), out);
}

bool FindOverrideFile(const char* name, std::uint32_t mode, char* out)
{
    out[0] = 0;
    if (!name)
        return false;
    if ((mode & QFILE_OVERRIDE_BASE_NAME) && MakeBasePathFileFromBaseName(name, out) && File::Exists(out) == File::file)
        return true;
    if (mode & QFILE_OVERRIDE_FULL_NAME) {
        bool made =
            File::GetRootLength(name) != 0 ? CopyBounded(out, name, QFILE_MAX_PATH) : MakeBasePathFile(name, out);
        if (made && File::Exists(out) == File::file)
            return true;
    }
    return false;
}
