// The chain of file-stack layers, the public functions that send one record
// each to its head, and the whole-file and directory functions built on them.
#include "System/File/FileStack.h"

#include "System/Error/Error.h"
#include "System/File/PosixFileLayer.h"
#include "System/File/StreamingSeam.h"
#include "System/Memory/Memory.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace Varnholt::File {

namespace {

bool BuildChain(FileStack* layer, FileStackParams* params);
bool NullFail(FileStack*, FileStackParams*)
{
    return false;
}
bool NullShutdown(FileStack*, FileStackParams*)
{
    return true;
}

constexpr FileStack UniformTable(const FileStack* self, OperationFunction operation, OperationFunction shutdown)
{
    FileStack table{self, nullptr, {}};
    for (std::uint32_t slot = 0; slot < k_slotCount; ++slot)
        table.slots[slot] = operation;
    table.slots[SlotOf(OpShutdown)] = shutdown;
    return table;
}

}  // namespace

constinit const FileStack FileStack_LazyStart = UniformTable(&FileStack_LazyStart, BuildChain, BuildChain);
constinit const FileStack FileStack_Null = UniformTable(&FileStack_Null, NullFail, NullShutdown);

const FileInfo k_noFileInfo = {nullptr, ~std::uint64_t(0), 0, 0, 0, 0, 0};

namespace {

// The head starts at the lazy start table, which is never written through
// this pointer. It is atomic and the chain is built under a lock because the
// first file-stack call of the process may come from any thread, and two
// threads racing through the builder would otherwise build two chains.
std::atomic<FileStack*> g_head{const_cast<FileStack*>(&FileStack_LazyStart)};
constinit std::mutex g_chainMutex;

FileStack* IsLazy(FileStack* head)
{
    return head == &FileStack_LazyStart ? head : nullptr;
}

// Layers come from the host's allocation, not the core allocator: they must
// survive until the file stack is shut down at exit, after which the core
// allocator may already be gone.
FileStack* NewLayer(const FileStack* table, FileStack* below)
{
    auto* layer = static_cast<FileStack*>(std::malloc(sizeof(FileStack)));
    if (layer == nullptr)
        Memory::OutOfMemory();
    *layer = *table;
    layer->next = below;
    if (below != nullptr) {
        for (std::uint32_t slot = 0; slot < k_slotCount; ++slot) {
            if (layer->slots[slot] == nullptr)
                layer->slots[slot] = below->slots[slot];
        }
    }
    return layer;
}

// The head of the default chain POSIX over null, built on first use; null
// after shutdown. Caller holds g_chainMutex.
FileStack* EnsureChainLocked()
{
    FileStack* head = g_head.load(std::memory_order_acquire);
    if (IsLazy(head) == nullptr)
        return head;
    FileStack* bottom = NewLayer(&FileStack_Null, nullptr);
    FileStack* posix = NewLayer(&FileStack_Posix, bottom);
    g_head.store(posix, std::memory_order_release);
    return posix;
}

FileStack* EnsureChain()
{
    FileStack* head = g_head.load(std::memory_order_acquire);
    if (IsLazy(head) == nullptr)
        return head;
    std::lock_guard<std::mutex> lock(g_chainMutex);
    return EnsureChainLocked();
}

bool BuildChain(FileStack*, FileStackParams* params)
{
    FileStack* head = EnsureChain();
    return head != nullptr && CallLayer(head, params);
}

void SetLastCode(std::int32_t code)
{
    Error::GetErrorState()->lastErrorCode = code;
}

}  // namespace

// ---------------------------------------------------------------------------
// Handles

FileHandle* AllocateFileHandle(const char* path)
{
    const std::size_t length = path != nullptr ? std::strlen(path) : 0;
    void* block =
        Memory::Allocate(sizeof(FileHandle) + length + 1, Memory::k_zeroFill, __FILE__, __LINE__, "FileHandle");
    auto* handle = static_cast<FileHandle*>(block);
    char* inlinePath = static_cast<char*>(block) + sizeof(FileHandle);
    if (length != 0)
        std::memcpy(inlinePath, path, length);
    inlinePath[length] = '\0';
    handle->descriptor = -1;
    handle->path = inlinePath;
    handle->info.name = inlinePath;
    return handle;
}

void FreeFileHandle(FileHandle* handle)
{
    Memory::Free(handle);
}

// ---------------------------------------------------------------------------
// The chain

FileStack* GetHead()
{
    return g_head.load(std::memory_order_acquire);
}

FileStack* FindLayer(const FileStack* prototype)
{
    for (FileStack* layer = EnsureChain(); layer != nullptr; layer = layer->next) {
        if (layer->prototype == prototype)
            return layer;
    }
    return nullptr;
}

bool PushStack(const FileStack* table)
{
    if (table == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(g_chainMutex);
    // A push before the first call would otherwise link the copy above the
    // static lazy start table, which Shutdown would then try to free.
    FileStack* below = EnsureChainLocked();
    if (below == nullptr)
        return false;
    g_head.store(NewLayer(table, below), std::memory_order_release);
    return true;
}

bool Shutdown()
{
    FileStackParams params{};
    params.op = OpShutdown;
    const bool result = Dispatch(&params);
    std::lock_guard<std::mutex> lock(g_chainMutex);
    FileStack* layer = g_head.exchange(nullptr, std::memory_order_acq_rel);
    if (IsLazy(layer) != nullptr)
        return result;
    while (layer != nullptr) {
        FileStack* below = layer->next;
        std::free(layer);
        layer = below;
    }
    return result;
}

bool CallLayer(FileStack* layer, FileStackParams* params)
{
    if (layer == nullptr || params == nullptr)
        return false;
    const std::uint32_t slot = SlotOf(params->op);
    if (slot >= k_slotCount || layer->slots[slot] == nullptr)
        return false;
    return layer->slots[slot](layer, params);
}

bool Dispatch(FileStackParams* params)
{
    return CallLayer(GetHead(), params);
}

bool Forward(FileStack* layer, FileStackParams* params)
{
    // A streamed handle has no current position below the streaming layer:
    // a read there would serve the ".part" file's bytes as the file's.
    if (params != nullptr && params->op == OpRead && params->file != nullptr &&
        params->file->streamingState != nullptr && *params->file->streamingState != 0)
        return false;
    return layer != nullptr && layer->next != nullptr && CallLayer(layer->next, params);
}

std::atomic<bool> LockOnOpen{false};

// ---------------------------------------------------------------------------
// Public functions

namespace {

FileStackParams Record(std::uint32_t op)
{
    FileStackParams params{};
    params.op = op;
    return params;
}

// A path query sent to the layer; copies the whole answer into out.
bool PathInfo(FileStack* layer, std::uint32_t op, const char* path, FileInfo* out)
{
    FileStackParams params = Record(op);
    params.path = path;
    params.info = &params.inlineInfo;
    if (!CallLayer(layer, &params) || params.info == nullptr)
        return false;
    if (out != nullptr)
        *out = *params.info;
    return true;
}

// The open file's info as the layers answer it, or null.
const FileInfo* OpenInfo(FileHandle* handle)
{
    FileStackParams params = Record(OpGetFileInfo);
    params.file = handle;
    if (!Dispatch(&params))
        return nullptr;
    return params.info;
}

// A read or write sent to the layer; *count in: bytes requested, out: bytes
// transferred, written only after a successful call.
bool Transfer(FileStack* layer, std::uint32_t op, FileHandle* handle, void* buffer, std::uint64_t position,
              std::uint32_t* count)
{
    if (count == nullptr)
        return false;
    FileStackParams params = Record(op);
    params.file = handle;
    params.buffer = buffer;
    params.count = *count;
    params.position = position;
    if (!CallLayer(layer, &params))
        return false;
    *count = params.count;
    return true;
}

}  // namespace

bool SetWorkingDirectory(const char* path)
{
    FileStackParams params = Record(OpSetWorkingDirectory);
    params.path = path;
    return Dispatch(&params);
}

bool Close(FileHandle* file)
{
    FileStackParams params = Record(OpClose);
    params.file = file;
    return Dispatch(&params);
}

bool GetWorkingDirectory(char* buffer, std::uint32_t size)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    FileStackParams params = Record(OpGetWorkingDirectory);
    params.outputBuffer = buffer;
    params.outputSize = size;
    return Dispatch(&params);
}

bool Enumerate(const char* directory, void* userData, EnumerateCallback callback, bool linksAsFiles)
{
    FileStackParams params = Record(OpEnumerate);
    params.path = directory;
    params.userData = userData;
    params.callback = callback;
    params.mode = linksAsFiles ? 1 : 0;
    return Dispatch(&params);
}

std::uint32_t Exists(const char* path)
{
    FileInfo info{};
    if (path == nullptr || !PathInfo(GetHead(), OpExists, path, &info))
        return missing;
    return info.type;
}

bool IsDirectory(const char* path)
{
    return Exists(path) == directory;
}

bool IsPlainFile(const char* path)
{
    return Exists(path) == file;
}

bool GetFileInfo(const char* path, FileInfo* out)
{
    return PathInfo(GetHead(), OpGetFileInfo, path, out);
}

bool GetOpenFileInfo(FileHandle* handle, FileInfo* out)
{
    const FileInfo* info = OpenInfo(handle);
    if (info == nullptr)
        return false;
    if (out != nullptr)
        *out = *info;
    return true;
}

const FileInfo* GetFileInfoByHandle(FileHandle* handle)
{
    const FileInfo* info = OpenInfo(handle);
    return info != nullptr ? info : &k_noFileInfo;
}

bool StackGetFileInfo(FileStack* layer, const char* path, FileInfo* out)
{
    return PathInfo(layer, OpGetFileInfo, path, out);
}

std::uint64_t GetFreeSpace(const char* path)
{
    FileStackParams params = Record(OpGetFreeSpace);
    params.path = path;
    return Dispatch(&params) ? params.position : 0;
}

bool GetPos(FileHandle* handle, std::uint64_t* out)
{
    FileStackParams params = Record(OpGetPos);
    params.file = handle;
    if (!Dispatch(&params))
        return false;
    if (out != nullptr)
        *out = params.position;
    return true;
}

std::uint32_t GetRootLength(const char* path)
{
    FileStackParams params = Record(OpGetRootLength);
    params.path = path;
    return Dispatch(&params) ? static_cast<std::uint32_t>(params.position) : 0;
}

bool IsRooted(const char* path)
{
    FileStackParams params = Record(OpIsRooted);
    params.path = path;
    return Dispatch(&params);
}

bool IsInUse(const char* path)
{
    FileStackParams params = Record(OpIsInUse);
    params.path = path;
    return Dispatch(&params);
}

bool MakeAbsolutePath(const char* path, char* buffer, std::uint32_t size, bool resolveLinks)
{
    if (buffer != nullptr && size > 0)
        buffer[0] = '\0';
    FileStackParams params = Record(OpMakeAbsolutePath);
    params.path = path;
    params.outputBuffer = buffer;
    params.outputSize = size;
    params.resolveLinks = resolveLinks ? 1 : 0;
    return Dispatch(&params);
}

bool GetAbsolutePath(const char* path, char* buffer, std::uint32_t size)
{
    return MakeAbsolutePath(path, buffer, size, false);
}

bool CreateDirectory(const char* path, bool recursive)
{
    FileStackParams params = Record(OpCreateDirectory);
    params.path = path;
    params.recursive = recursive ? 1 : 0;
    return Dispatch(&params);
}

bool Move(const char* from, const char* to)
{
    FileStackParams params = Record(OpMove);
    params.path = from;
    params.path2 = to;
    return Dispatch(&params);
}

namespace {
bool MoveOfMode(const char* from, const char* to, std::uint32_t mode)
{
    FileStackParams params = Record(OpMove);
    params.path = from;
    params.path2 = to;
    params.mode = mode;
    return Dispatch(&params);
}
}  // namespace

bool Exchange(const char* a, const char* b)
{
    return MoveOfMode(a, b, MoveExchange);
}
bool Link(const char* existing, const char* newName)
{
    return MoveOfMode(existing, newName, MoveLink);
}
bool MoveReplacing(const char* from, const char* to)
{
    return MoveOfMode(from, to, MoveReplace);
}

bool SyncFolder(const char* path)
{
    FileStackParams params = Record(OpFlush);
    params.path = path;
    return Dispatch(&params);
}

bool Copy(const char* from, const char* to, bool overwrite)
{
    FileStackParams params = Record(OpCopy);
    params.path = from;
    params.path2 = to;
    params.overwrite = overwrite ? 1 : 0;
    return Dispatch(&params);
}

bool Open(const char* path, std::uint32_t mode, FileHandle** out)
{
    if (out == nullptr)
        return false;
    FileStackParams params = Record(OpOpen);
    params.path = path;
    params.mode = mode;
    if (!Dispatch(&params) || params.file == nullptr)
        return false;
    *out = params.file;
    return true;
}

bool Read(FileHandle* handle, void* buffer, std::uint32_t* count)
{
    return Transfer(GetHead(), OpRead, handle, buffer, k_currentPosition, count);
}

bool ReadAll(FileHandle* handle, void* buffer, std::uint32_t count)
{
    std::uint32_t got = count;
    return Read(handle, buffer, &got) && got == count;
}

bool ReadAt(FileHandle* handle, void* buffer, std::uint64_t position, std::uint32_t* count)
{
    if (count == nullptr)
        return false;
    std::uint32_t got = *count;
    *count = 0;
    if (!Transfer(GetHead(), OpReadAt, handle, buffer, position, &got))
        return false;
    *count = got;
    return true;
}

bool StackReadAt(FileStack* layer, FileHandle* handle, void* buffer, std::uint64_t position, std::uint32_t* count)
{
    return Transfer(layer, OpReadAt, handle, buffer, position, count);
}

bool RemoveDirectory(const char* path)
{
    FileStackParams params = Record(OpRemoveDirectory);
    params.path = path;
    return Dispatch(&params);
}

namespace {

// SetPos and SetEndOfFile send the same record: a handle, an offset and its origin.
bool DispatchPosition(std::uint32_t operation, FileHandle* handle, std::int64_t offset, std::uint32_t origin)
{
    FileStackParams params = Record(operation);
    params.file = handle;
    params.position = static_cast<std::uint64_t>(offset);
    params.origin = origin;
    return Dispatch(&params);
}

}  // namespace

bool SetPos(FileHandle* handle, std::int64_t offset, std::uint32_t origin)
{
    return DispatchPosition(OpSetPos, handle, offset, origin);
}

bool SetEndOfFile(FileHandle* handle, std::int64_t offset, std::uint32_t origin)
{
    return DispatchPosition(OpSetEndOfFile, handle, offset, origin);
}

bool Flush(FileHandle* handle)
{
    FileStackParams params = Record(OpFlush);
    params.file = handle;
    return Dispatch(&params);
}

bool Delete(const char* path)
{
    FileStackParams params = Record(OpDelete);
    params.path = path;
    return Dispatch(&params);
}

bool Write(FileHandle* handle, const void* buffer, std::uint32_t* count)
{
    return Transfer(GetHead(), OpWrite, handle, const_cast<void*>(buffer), k_currentPosition, count);
}

bool WriteAll(FileHandle* handle, const void* buffer, std::uint32_t count)
{
    return Write(handle, buffer, &count);
}

bool WriteAt(FileHandle* handle, const void* buffer, std::uint64_t position, std::uint32_t* count)
{
    return Transfer(GetHead(), OpWriteAt, handle, const_cast<void*>(buffer), position, count);
}

bool WriteAllAt(FileHandle* handle, const void* buffer, std::uint64_t position, std::uint32_t count)
{
    return WriteAt(handle, buffer, position, &count);
}

// ---------------------------------------------------------------------------
// Whole files

bool LoadFileByHandle(FileHandle* handle, char** outBuffer, std::uint32_t* outSize)
{
    if (outBuffer == nullptr)
        return false;
    FileInfo info;
    if (!GetOpenFileInfo(handle, &info))
        return false;
    // The block holds size + 1 bytes counted in 32 bits: a larger file would
    // wrap that count (and read into a block too small) or be read short, so
    // it is refused.
    if (info.size == 0 || info.size >= 0xFFFFFFFFull) {
        if (info.size != 0)
            SetLastCode(Error::kFailure);
        return false;
    }
    const auto size = static_cast<std::uint32_t>(info.size);
    auto* block = static_cast<char*>(Memory::Allocate(size + 1u, 0, __FILE__, __LINE__, "File::LoadFile"));
    std::uint32_t count = size;
    if (!ReadAt(handle, block, 0, &count) || count != size) {
        Memory::Free(block);
        return false;
    }
    block[size] = '\0';
    *outBuffer = block;
    if (outSize != nullptr)
        *outSize = size;
    return true;
}

bool LoadFile(const char* path, char** outBuffer, std::uint32_t* outSize, std::uint32_t extraMode)
{
    FileHandle* handle = nullptr;
    if (!Open(path, extraMode | OpenRead | OpenExistingOnly, &handle))
        return false;
    const bool result = LoadFileByHandle(handle, outBuffer, outSize);
    Close(handle);
    return result;
}

// ---------------------------------------------------------------------------
// Directory walks

namespace {

bool StopAtFirstEntry(DirectoryEntry*)
{
    return false;
}

struct FilesThenDirectories {
    DirectoryEntry entry;
    EnumerateCallback callback;
    std::vector<std::string> directories;
};

bool CollectFilesThenDirectories(DirectoryEntry* found)
{
    auto* walk = static_cast<FilesThenDirectories*>(found->userData);
    if (found->isDirectory != 0) {
        walk->directories.emplace_back(found->name);
        return true;
    }
    walk->entry.name = found->name;
    return walk->callback(&walk->entry);
}

struct TreeRemoval {
    bool succeeded = true;
};

// True when the path names a directory itself, not a symbolic link to one.
// The walk lists links as files, but a directory may have been replaced by a
// link after it was listed; descending into it would delete outside the tree.
bool IsRealDirectory(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.pop_back();
    const std::string native = NativePath(trimmed.c_str());
    struct stat status;
    return ::lstat(native.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool RemoveTreeEntry(DirectoryEntry* entry)
{
    auto* removal = static_cast<TreeRemoval*>(entry->userData);
    if (GetHead() == nullptr) {
        removal->succeeded = false;
        return true;
    }
    // The directory passed to Enumerate ends with a separator; the entry
    // path is built at full length, so it is never cut to another name.
    std::string path = entry->directory;
    if (path.empty() || (path.back() != '/' && path.back() != '\\'))
        path += '/';
    path += entry->name;
    if (entry->isDirectory != 0 && IsRealDirectory(path)) {
        path += '/';
        Enumerate(path.c_str(), removal, RemoveTreeEntry, true);
        if (!RemoveDirectory(path.c_str()))
            removal->succeeded = false;
        return true;
    }
    if (IsStreamedFile(path.c_str()))
        return true;
    if (!Delete(path.c_str()))
        removal->succeeded = false;
    return true;
}

}  // namespace

bool IsDirectoryEmpty(const char* path)
{
    return Enumerate(path, nullptr, StopAtFirstEntry, true);
}

bool EnumerateFilesThenDirectories(const char* directoryPath, void* userData, EnumerateCallback callback,
                                   bool linksAsFiles)
{
    if (callback == nullptr)
        return false;
    FilesThenDirectories walk{{directoryPath, nullptr, userData, 0}, callback, {}};
    if (!Enumerate(directoryPath, &walk, CollectFilesThenDirectories, linksAsFiles))
        return false;
    walk.entry.isDirectory = 1;
    for (const std::string& name : walk.directories) {
        walk.entry.name = name.c_str();
        if (!callback(&walk.entry))
            return false;
    }
    return true;
}

bool RemoveDirectoryTree(const char* directoryPath)
{
    if (Exists(directoryPath) != directory)
        return false;
    std::string path = directoryPath;
    // A directory that is itself a symbolic link is refused: emptying it
    // would delete the contents of the folder it points at.
    if (!IsRealDirectory(path)) {
        SetLastCode(Error::kFailure);
        return false;
    }
    char separator = '/';
    for (char c : path) {
        if (c == '/' || c == '\\') {
            separator = c;
            break;
        }
    }
    if (path.back() == '/' || path.back() == '\\')
        path.back() = separator;
    else
        path += separator;
    TreeRemoval removal;
    if (!Enumerate(path.c_str(), &removal, RemoveTreeEntry, true) || !removal.succeeded)
        return false;
    return RemoveDirectory(path.c_str());
}

}  // namespace Varnholt::File
