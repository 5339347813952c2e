// The file stack: one process-wide chain of layers through which every
// file-system access of the program goes.
//
// A caller fills a zeroed command record (FileStackParams) whose first field
// names the operation and hands it to the top layer, the head. A layer either
// performs the operation or passes the same record to the layer below it. The
// bottom layer is the null layer, which fails everything; above it sits the
// POSIX layer, which performs every operation on the host file system; the
// streaming subsystem may push its own layer on top at start-up.
//
// Every function here answers a flag (or 0 / the stated failure value); the
// detail of a failure goes to the calling thread's last error code and error
// records (Varnholt::Error). After Shutdown every function fails.
//
// Paths are core paths: either separator ('/' or '\') is accepted. Names are
// looked up ignoring ASCII case when the path as given does not exist (see
// PosixFileLayer.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Varnholt::File {

struct FileStack;
struct FileStackParams;
struct FileHandle;

// ---------------------------------------------------------------------------
// Records

// File types (FileInfo::type, Exists).
enum FileType : std::uint32_t {
    missing = 0,
    file = 1,
    directory = 2,
};

// FileInfo::attributes bits.
constexpr std::uint32_t k_attributeReadOnly = 0x1;  // SetFileInfo input only
constexpr std::uint32_t k_attributeFile = 0x20;
constexpr std::uint32_t k_attributeDirectory = 0x40;

// The answer record of path and open-file queries.
struct FileInfo {
    const char* name;  // null for path queries; the opened path for open files
    std::uint64_t size;
    std::uint32_t attributes;        // 0x40 directory, 0x20 file (path queries; 0 for open files)
    std::uint64_t creationTime;      // core times (Varnholt::Time::Timestamp); the host gives
    std::uint64_t modificationTime;  // only the modification time, stored in both
    std::uint32_t type;              // FileType
    std::uint8_t regular;            // 1 for a regular file (path queries)
};

// The constant answer of GetFileInfoByHandle when there is none: all zero
// except the size, which has all bits set.
extern const FileInfo k_noFileInfo;

// Open-mode bits (FileStackParams::mode of Open).
enum OpenMode : std::uint32_t {
    OpenRead = 0x1,
    OpenWrite = 0x2,
    OpenNoLock = 0x4,            // never take the exclusive lock (see LockOnOpen)
    OpenNoCache = 0x40,          // advise the host not to cache the file's data
    OpenDeleteAfterOpen = 0x80,  // unlink the path right after opening; the file stays usable
    OpenTruncate = 0x100,
    OpenAtEnd = 0x200,  // position at the end after opening
    OpenCreateOrTruncate = 0x400,
    OpenFailIfExists = 0x800,
    OpenExistingOnly = 0x1000,  // without it a missing file is created
};

// Room kept in every handle for the streaming layer's per-file record.
constexpr std::size_t k_streamingRecordSize = 56;

// An open file. Callers treat it as opaque; the layers share this layout: the
// POSIX layer fills it, the streaming layer allocates handles of the same
// layout (AllocateFileHandle) and keeps its record in streamingRecord.
struct FileHandle {
    std::int32_t descriptor;
    std::uint32_t mode;             // not used by the POSIX layer
    std::uint8_t infoValid;         // info matches the file
    FileInfo info;                  // name points at path
    std::uint32_t* streamingState;  // null unless the streaming layer serves the file
    char* path;                     // the native path the file was opened with (inline, after the handle)
    alignas(8) std::uint8_t streamingRecord[k_streamingRecordSize];
};

// A zero-filled handle from the core allocator with the path copied behind
// it (handle->path points at the copy; a null path gives ""). The POSIX Open
// fills a handle passed in FileStackParams::file instead of allocating one;
// the POSIX Close frees it with FreeFileHandle.
FileHandle* AllocateFileHandle(const char* path);
void FreeFileHandle(FileHandle* handle);

// One entry reported by Enumerate.
struct DirectoryEntry {
    const char* directory;  // the directory path passed to Enumerate (native form)
    const char* name;       // the entry's name
    void* userData;
    std::uint32_t isDirectory;  // 1 directory, 0 file
};

// Enumerate callback: false stops the walk (and Enumerate answers false).
using EnumerateCallback = bool (*)(DirectoryEntry* entry);

// Operation ids: the operation in slot k has the id 8 + 4k.
enum Operation : std::uint32_t {
    OpSetWorkingDirectory = 8,
    OpClose = 12,
    OpReserved = 16,
    OpGetWorkingDirectory = 20,
    OpEnumerate = 24,
    OpExists = 28,
    OpFlush = 32,
    OpGetFileInfo = 36,
    OpGetFreeSpace = 40,
    OpGetPos = 44,
    OpGetRootLength = 48,
    OpIsRooted = 52,
    OpIsInUse = 56,
    OpMakeAbsolutePath = 60,
    OpCreateDirectory = 64,
    OpMove = 68,
    OpCopy = 72,
    OpOpen = 76,
    OpRead = 80,
    OpReadAt = 84,
    OpRemoveDirectory = 88,
    OpSetCaching = 92,
    OpSetEndOfFile = 96,
    OpSetFileInfo = 100,
    OpSetPos = 104,
    OpDelete = 108,
    OpWrite = 112,
    OpWriteAt = 116,
    OpShutdown = 120,
};

constexpr std::uint32_t k_slotCount = 29;
// The slot of an operation id, or k_slotCount for an id that names none.
constexpr std::uint32_t SlotOf(std::uint32_t op)
{
    return (op >= 8 && op <= 120 && (op & 3) == 0) ? (op - 8) / 4 : k_slotCount;
}
constexpr std::uint32_t OperationOfSlot(std::uint32_t slot)
{
    return 8 + 4 * slot;
}

// FileStackParams::position meaning "the current position".
constexpr std::uint64_t k_currentPosition = ~std::uint64_t(0);

// SetPos / SetEndOfFile origins.
enum SeekOrigin : std::uint32_t {
    SeekStart = 0,
    SeekCurrent = 1,
    SeekEnd = 2,
};

// SetCaching mode bit: turn host caching off.
constexpr std::uint32_t k_cachingOff = 0x40;
// SetFileInfo items (FileStackParams::mode).
constexpr std::uint32_t k_setModificationTime = 0x10;
constexpr std::uint32_t k_setReadOnly = 0x4;

// The command record. It lives on the caller's stack, is zero-filled (value
// initialise it: FileStackParams params{};) and only the fields an operation
// uses are set.
struct FileStackParams {
    std::uint32_t op;  // Operation
    const char* path;
    const char* path2;    // destination of Move and Copy
    FileHandle* file;     // the open file; Open writes the new handle here
    FileInfo* info;       // answer of Exists / GetFileInfo
    FileInfo inlineInfo;  // where path queries point info
    std::uint32_t mode;   // Open: OpenMode; Enumerate: non-zero = links as files;
                          // Move: MoveMode;
                          // SetCaching: k_cachingOff; SetFileInfo: items
    void* buffer;
    std::uint32_t count;         // in: bytes requested; out: bytes transferred
    std::uint64_t position;      // in: ReadAt/WriteAt/SetPos/SetEndOfFile position (all bits set:
                                 // current); out: result of GetFreeSpace, GetPos, GetRootLength
    std::uint32_t origin;        // SeekOrigin
    char* outputBuffer;          // GetWorkingDirectory, MakeAbsolutePath
    std::uint32_t outputSize;    // its size in characters, terminator included
    std::uint8_t recursive;      // CreateDirectory
    std::uint8_t resolveLinks;   // MakeAbsolutePath
    void* userData;              // Enumerate
    EnumerateCallback callback;  // Enumerate
    std::uint8_t overwrite;      // Copy: zero means the destination must not exist
};

// ---------------------------------------------------------------------------
// Layers and the chain

// One operation of a layer. The layer argument is the layer through which the
// call came (a slot filled from below still receives the upper layer).
using OperationFunction = bool (*)(FileStack* layer, FileStackParams* params);

// A layer. Static tables have prototype pointing at themselves; PushStack
// copies a table, so a copy keeps naming its kind.
struct FileStack {
    const FileStack* prototype;
    FileStack* next;  // the layer below; null at the bottom
    OperationFunction slots[k_slotCount];
};

// The static tables.
extern const FileStack FileStack_LazyStart;  // every slot builds the default chain
extern const FileStack FileStack_Null;       // every slot false; Shutdown true
extern const FileStack FileStack_Posix;      // the host file system (PosixFileLayer.cpp)

// The head of the chain: the lazy start table until the first call, null
// after Shutdown.
FileStack* GetHead();

// The first layer from the head down whose prototype is the given table, or
// null. Builds the default chain when it does not exist yet.
FileStack* FindLayer(const FileStack* prototype);

// Pushes a copy of the table on top of the chain (building the default chain
// first when it does not exist yet). Slots left null in the table take the
// operation of the same slot of the layer below. False when the chain is shut
// down or the table is null.
bool PushStack(const FileStack* table);

// Sends Shutdown to the head, then frees every layer, leaving the head null.
// Every function fails from then on.
bool Shutdown();

// Executes the record with the given layer's slot for the record's op (false
// for a null layer or an op id that names no slot).
bool CallLayer(FileStack* layer, FileStackParams* params);

// Sends the record to the head (false without a head).
bool Dispatch(FileStackParams* params);

// The forwarder: sends the same record to the same operation of the layer
// below; false when there is none. A slot with nothing to add holds this.
// A read at the current position (OpRead) of a handle the streaming layer
// serves (its streaming state non-zero) is refused without forwarding.
bool Forward(FileStack* layer, FileStackParams* params);

// While on, the POSIX Open takes an exclusive lock on files opened for writing
// without OpenNoLock. Off at start; the streaming subsystem turns it on around
// its own opens and restores the previous value.
extern std::atomic<bool> LockOnOpen;

// ---------------------------------------------------------------------------
// Host functions on open files (not operations of the stack: they act on the
// handle's descriptor directly, as every layer shares the handle layout)

// The exclusive writer's lock on the whole file, held by this open file
// description: another open of the file, in this process or another, cannot
// take it until this one is closed or unlocked. False when another holds it
// (GetLastHostError then tells EAGAIN or EACCES) or the host refuses.
bool LockForWriting(FileHandle* file);
bool UnlockForWriting(FileHandle* file);
// True when the path names the open file itself (it was not replaced or
// removed since it was opened).
bool IsSameFile(FileHandle* file, const char* path);

// The host's reason (errno) for the last failure of a host call made by the
// POSIX layer on this thread; 0 when none since ClearLastHostError.
int GetLastHostError();
void ClearLastHostError();

// ---------------------------------------------------------------------------
// Public functions (each sends one record to the head)

bool SetWorkingDirectory(const char* path);
// Closes the file and frees the handle.
bool Close(FileHandle* file);
// Sets buffer to "" first, then writes the working directory (size includes
// the terminator).
bool GetWorkingDirectory(char* buffer, std::uint32_t size);
// Calls the callback once per entry of the directory ("." and ".." skipped).
// linksAsFiles: report symbolic links as files without resolving them;
// otherwise a link is reported as what it points at (dangling ones skipped).
bool Enumerate(const char* directory, void* userData, EnumerateCallback callback, bool linksAsFiles);

// FileType of the path; 0 (missing) for a null path or a failed call.
std::uint32_t Exists(const char* path);
bool IsDirectory(const char* path);
bool IsPlainFile(const char* path);

// Copies the whole answer into out.
bool GetFileInfo(const char* path, FileInfo* out);
bool GetOpenFileInfo(FileHandle* file, FileInfo* out);
// The handle's cached info (owned by the handle), or &k_noFileInfo.
const FileInfo* GetFileInfoByHandle(FileHandle* file);
// GetFileInfo of a path sent to the given layer instead of the head.
bool StackGetFileInfo(FileStack* layer, const char* path, FileInfo* out);

// Bytes available to the user on the volume holding the path (the nearest
// existing parent when the path does not exist); 0 on failure.
std::uint64_t GetFreeSpace(const char* path);
bool GetPos(FileHandle* file, std::uint64_t* out);
// Length of the path's root prefix; 0 for a relative path or on failure.
std::uint32_t GetRootLength(const char* path);
// True when the path begins with '/' or '\'.
bool IsRooted(const char* path);
// True only for an existing file that cannot be opened for writing.
bool IsInUse(const char* path);
// The absolute, normalised path ('/' separators) in buffer (size includes the
// terminator); resolveLinks also resolves symbolic links. True when the
// result is not empty. A result that does not fit is refused, never cut.
bool MakeAbsolutePath(const char* path, char* buffer, std::uint32_t size, bool resolveLinks);
// MakeAbsolutePath without resolving links.
bool GetAbsolutePath(const char* path, char* buffer, std::uint32_t size);

// An existing directory counts as success; recursive creates every missing
// parent.
bool CreateDirectory(const char* path, bool recursive);
// Fails when the destination exists. A failed host call leaves the last
// error Error::kHostErrorBase + errno (also for Delete and RemoveDirectory),
// so that callers can tell a busy file from a permanent failure. Across file
// systems: copy, then delete the source (when the source cannot be deleted
// the copy is removed and the move fails).
bool Move(const char* from, const char* to);
// Kinds of move (FileStackParams::mode of Move). 0, the no-replace move, is
// what Move sends; the others are the one-step renames a commit needs so that
// a target path never stands empty. A file system that cannot do one fails
// the call with the last error Error::kNotSupported, so callers fall back.
enum MoveMode : std::uint32_t {
    MoveNoReplace = 0,
    MoveExchange = 1,  // swap the two names (each must exist)
    MoveLink = 2,      // a hard link at the new name; an existing one is refused
    MoveReplace = 3,   // rename that replaces a file at the destination
};
// Swaps the objects at the two names in one step (files or folders).
bool Exchange(const char* a, const char* b);
// Makes a hard link to the existing file at the new name, which must not exist.
bool Link(const char* existing, const char* newName);
// Renames, replacing a file at the destination in one step.
bool MoveReplacing(const char* from, const char* to);
// Forces the folder's entries (names created, renamed or removed) to the disk:
// a Flush record with no file and the folder's path.
bool SyncFolder(const char* path);
// Copies the contents; without overwrite the destination must not exist. A
// copy onto the source itself (the same file under any name) is refused, and
// a source that delivers less than its size ends the copy as a failure; a
// copy that fails once the destination is open deletes the destination.
bool Copy(const char* from, const char* to, bool overwrite);

// Opens or creates (OpenMode bits); *out is written only on success.
bool Open(const char* path, std::uint32_t mode, FileHandle** out);
// Reads at the current position; *count in: requested, out: bytes read.
bool Read(FileHandle* file, void* buffer, std::uint32_t* count);
// True only when the whole count was read.
bool ReadAll(FileHandle* file, void* buffer, std::uint32_t count);
// Reads at the position (k_currentPosition: the current one). *count is set
// to 0 before the call and to the bytes read after a successful one. The end
// of the file is success with the shorter count.
bool ReadAt(FileHandle* file, void* buffer, std::uint64_t position, std::uint32_t* count);
// ReadAt sent to the given layer; *count is left as it was on failure.
bool StackReadAt(FileStack* layer, FileHandle* file, void* buffer, std::uint64_t position, std::uint32_t* count);
// Removes an empty directory.
bool RemoveDirectory(const char* path);
bool SetPos(FileHandle* file, std::int64_t offset, std::uint32_t origin);
// The file ends at the position given like SetPos.
bool SetEndOfFile(FileHandle* file, std::int64_t offset, std::uint32_t origin);
// Forces the written data of the file to the disk.
bool Flush(FileHandle* file);
// Deletes a file.
bool Delete(const char* path);
// Writes at the current position; *count in: bytes to write, out: written.
// True only when every byte was written.
bool Write(FileHandle* file, const void* buffer, std::uint32_t* count);
bool WriteAll(FileHandle* file, const void* buffer, std::uint32_t count);
bool WriteAt(FileHandle* file, const void* buffer, std::uint64_t position, std::uint32_t* count);
bool WriteAllAt(FileHandle* file, const void* buffer, std::uint64_t position, std::uint32_t count);

// ---------------------------------------------------------------------------
// Functions built on the operations

// Reads the whole file into a new block of size + 1 bytes from the core
// allocator, terminated by a zero byte; the caller frees it with
// Varnholt::Memory::Free. *outSize (when not null) gets the size. Fails for an
// empty file and for a file too large for one block; *outBuffer is then not
// written.
bool LoadFileByHandle(FileHandle* file, char** outBuffer, std::uint32_t* outSize);
// Open with extraMode | OpenRead | OpenExistingOnly, LoadFileByHandle, Close.
bool LoadFile(const char* path, char** outBuffer, std::uint32_t* outSize, std::uint32_t extraMode);
// True only when the directory can be listed and holds no entry.
bool IsDirectoryEmpty(const char* path);
// Reports every file of the directory during the walk, then every
// subdirectory in the order met.
bool EnumerateFilesThenDirectories(const char* directory, void* userData, EnumerateCallback callback,
                                   bool linksAsFiles);
// Deletes everything below the directory, then the directory. Symbolic links
// are deleted, never followed. Files the streaming subsystem serves are left
// in place (and the result is then false).
bool RemoveDirectoryTree(const char* directory);

}  // namespace Varnholt::File
