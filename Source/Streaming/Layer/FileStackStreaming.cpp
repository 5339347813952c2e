#include "Streaming/Layer/FileStackStreaming.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "Streaming/Downloads/DownloadQueues.h"
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/StreamingQueries.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Streaming/Streaming.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"
#include "System/Log/Log.h"
#include "System/Thread/Thread.h"

namespace FileStack_Streaming
{

using Varnholt::File::FileHandle;
using Varnholt::File::FileInfo;
using Varnholt::File::FileStack;
using Varnholt::File::FileStackParams;
using Varnholt::Thread::MutexLock;

namespace
{

constexpr std::uint32_t k_partAttempts = 25;
constexpr std::uint32_t k_pathSize = 1024;
constexpr const char* k_localReadLog = "Logs/Profiling_File_Local.log";
constexpr std::uint32_t k_profilingLogKind = 3;

void RecordError(const char* message)
{
    Varnholt::Error::SetError(0, message, Varnholt::Error::kSourceStreaming);
}

void RecordErrorFor(const char* message, const char* path)
{
    std::string text = message;
    text += path != nullptr ? path : "";
    RecordError(text.c_str());
}

// The file item the path names, with its key; null for any other path.
const Manifests::FileItem* FindItem(const char* path, std::string* key)
{
    if (path == nullptr)
        return nullptr;
    *key = GetFileKey(path);
    if (key->empty())
        return nullptr;
    return Manifests::FindFile(*key);
}

// The streaming record of a handle the layer opened, stored or not.
StreamingFileRecord* LayerRecord(FileHandle* handle) { return GetStreamingFileRecord(handle); }

bool CarriesStorage(FileHandle* handle)
{
    const StreamingFileRecord* record = LayerRecord(handle);
    return record != nullptr && record->storage != nullptr;
}

// A handle of a "no storage" file: a streaming record without storage.
bool IsUnstoredHandle(FileHandle* handle)
{
    const StreamingFileRecord* record = LayerRecord(handle);
    return record != nullptr && record->storage == nullptr;
}

void FillItemInfo(FileInfo* info, const char* path, std::uint64_t size)
{
    *info = FileInfo{};
    info->name = path;
    info->size = size;
    info->attributes = Varnholt::File::k_attributeFile;
    // Manifest items of size 0 stand for folders.
    info->type = size == 0 ? Varnholt::File::directory : Varnholt::File::file;
    info->regular = 1;
}

// ---------------------------------------------------------------------------
// Open

// True when the layer below holds a complete copy of the item (its size).
bool CompleteCopyBelow(FileStack* lower, const char* path, std::uint64_t size)
{
    FileStackParams exists{};
    exists.op = Varnholt::File::OpExists;
    exists.path = path;
    exists.info = &exists.inlineInfo;
    if (!Varnholt::File::CallLayer(lower, &exists) || exists.info == nullptr ||
        exists.info->type == Varnholt::File::missing)
        return false;
    FileInfo info{};
    return Varnholt::File::StackGetFileInfo(lower, path, &info) && info.size == size;
}

// The ".part" file's open mode: read and write, and of the caller's bits only
// those that leave the file as it is. Creating, truncating or deleting it
// would lose every block downloaded so far.
std::uint32_t PartOpenMode(std::uint32_t callerMode)
{
    constexpr std::uint32_t kept = Varnholt::File::OpenNoCache | Varnholt::File::OpenExistingOnly;
    return (callerMode & kept) | Varnholt::File::OpenRead | Varnholt::File::OpenWrite;
}

enum class PartOpen
{
    Opened,
    Locked, // another running instance holds this ".part" name
    Failed,
};

// One attempt at the ".part" name of the current instance number.
PartOpen TryOpenPart(FileStack* lower, FileHandle* handle, const char* path, std::uint32_t mode, bool lock)
{
    char name[k_partNameSize];
    if (!PartFileName(name, sizeof name, path, "part"))
        return PartOpen::Failed; // refused, never cut
    const bool previous = Varnholt::File::LockOnOpen.exchange(lock);
    FileStackParams exists{};
    exists.op = Varnholt::File::OpExists;
    exists.path = name;
    exists.info = &exists.inlineInfo;
    const bool missing = !Varnholt::File::CallLayer(lower, &exists) || exists.info == nullptr ||
                         exists.info->type == Varnholt::File::missing;
    if (missing)
    {
        FileStackParams create{};
        create.path = path;
        CreatePartFile(&create, lower);
    }
    FileStackParams open{};
    open.op = Varnholt::File::OpOpen;
    open.path = name;
    open.mode = mode;
    open.file = handle;
    Varnholt::Error::GetErrorState()->lastErrorCode = 0;
    const bool opened = Varnholt::File::CallLayer(lower, &open);
    const bool locked = !opened && Varnholt::Error::GetLastError() == Varnholt::Error::kLocked;
    Varnholt::File::LockOnOpen.store(previous);
    if (opened)
        return PartOpen::Opened;
    return locked ? PartOpen::Locked : PartOpen::Failed;
}

// Opens the ".part" file into the handle. Only a lock held by another
// instance moves on to the next instance number (for this and every later
// ".part" name of the run); any other failure ends the open at once, so one
// unwritable folder does not renumber the files of the whole run.
bool OpenPartFile(FileStack* lower, FileHandle* handle, const char* path, std::uint32_t mode)
{
    if (InStorageFileMode())
        return TryOpenPart(lower, handle, path, mode, false) == PartOpen::Opened;
    for (std::uint32_t attempt = 0; attempt < k_partAttempts; ++attempt)
    {
        const PartOpen result = TryOpenPart(lower, handle, path, mode, true);
        if (result == PartOpen::Opened)
            return true;
        if (result == PartOpen::Failed)
            return false;
        StreamingInstanceCounter.fetch_add(1);
    }
    return false;
}

// Closes a handle the layer below opened for a streamed file.
bool CloseBelow(FileStack* lower, FileHandle* handle)
{
    DetachStreamingFileRecord(handle);
    FileStackParams close{};
    close.op = Varnholt::File::OpClose;
    close.file = handle;
    return Varnholt::File::CallLayer(lower, &close);
}

// A "no storage" file: a handle without descriptor or ".part" file.
bool OpenUnstored(FileStackParams* params, const std::string& key, std::uint64_t size)
{
    FileHandle* handle = Varnholt::File::AllocateFileHandle(params->path);
    handle->descriptor = -1;
    handle->mode = params->mode;
    SetStreamedFileInfo(handle, nullptr, key, size, 0);
    params->file = handle;
    return true;
}

// The open of a stored file with its record's lock held: the shared handle
// when the file is open already, else the ".part" file opened and loaded.
FileHandle* OpenStored(FileStack* lower, const FileStackParams* params, StorageRecord* record,
                       const std::string& key)
{
    if (record->openCount >= 1)
    {
        ++record->openCount;
        return record->handle;
    }
    FileHandle* handle = Varnholt::File::AllocateFileHandle(params->path);
    const std::uint32_t mode = PartOpenMode(params->mode);
    handle->mode = mode;
    if (!OpenPartFile(lower, handle, params->path, mode))
    {
        Varnholt::File::FreeFileHandle(handle);
        RecordError("FileStack_Streaming::StreamingOpen - Unable to open a unique instance of the .part file");
        return nullptr;
    }
    const std::uint64_t partSize = handle->info.size;
    SetStreamedFileInfo(handle, record, key, record->size, partSize);
    if (!InStorageFileMode() && !LoadPartFile(lower, handle))
    {
        RecordError("FileStack_Streaming::StreamingOpen - Failed to parse .part file");
        CloseBelow(lower, handle);
        return nullptr;
    }
    record->openCount = 1;
    record->handle = handle;
    return handle;
}

// ---------------------------------------------------------------------------
// Read at

void LogLocalRead(std::uint64_t position, std::uint32_t length, const FileHandle* handle)
{
    Varnholt::Log::Write(k_profilingLogKind, k_localReadLog, "%10lld, %10d - %s\n",
                         static_cast<long long>(position), static_cast<int>(length), handle->path);
}

// Where the segment's bytes lie in the ".part" file when its block is written
// there; false for a block that is not. The caller holds the storage lock.
bool PresentLocation(const StorageRecord* record, const ReadSegment& segment, std::uint64_t* location)
{
    const std::uint64_t index = segment.readOffset / k_blockSize;
    if (index >= record->blocks.size() || record->blocks[index].state != BlockPresent)
        return false;
    *location = record->blocks[index].location + (segment.readOffset - index * k_blockSize);
    return true;
}

// The segments from first on whose blocks are written one after another in
// the ".part" file, read with one read of the layer below. Answers the
// number of segments read (0: the first one is not such a block, or the read
// failed).
std::size_t ReadPresentRun(FileStack* lower, FileHandle* handle, StorageRecord* record,
                           const std::vector<ReadSegment>& segments, std::size_t first, std::uint8_t* out)
{
    MutexLock guard(StorageLock());
    std::uint64_t start = 0;
    if (!PresentLocation(record, segments[first], &start))
        return 0;
    std::uint64_t length = segments[first].readLength;
    std::size_t last = first;
    while (last + 1 < segments.size())
    {
        const ReadSegment& next = segments[last + 1];
        std::uint64_t location = 0;
        if (next.readLength == 0 || !PresentLocation(record, next, &location) || location != start + length ||
            length + next.readLength > UINT32_MAX)
            break;
        length += next.readLength;
        ++last;
    }
    if (!LowerReadAll(lower, handle, out, start, static_cast<std::uint32_t>(length)))
        return 0;
    return last - first + 1;
}

// ---------------------------------------------------------------------------
// Spans of present blocks
//
// Two download threads leave the blocks of neighbouring ranges interleaved
// in the ".part" file, so the blocks of one read seldom lie in order there
// and a read block by block would take one call of the layer below per
// 16 KiB. Instead the span of the ".part" file that holds them is read with
// one vectored read that puts each block's bytes in their place in the
// caller's buffer; what lies between them (blocks of other reads) goes to a
// scratch buffer. A span is taken only while at most half of it is such
// filler, so a read never costs much more than the bytes it delivers.

constexpr std::uint64_t k_spanLimit = 8u << 20;   // bytes of one span, filler included
constexpr std::size_t k_spanPieces = 256;         // segments of one span
constexpr std::uint32_t k_fillerSize = 64u << 10; // the scratch buffer for filler

struct SpanPiece
{
    std::uint64_t location; // in the ".part" file
    std::uint32_t length;
    std::uint8_t* out; // in the caller's buffer
};

// The present segments from first on whose span stays dense enough; answers
// how many (0 when the first one is not present). The caller holds the
// storage lock.
std::size_t CollectSpan(const StorageRecord* record, const std::vector<ReadSegment>& segments, std::size_t first,
                        std::uint8_t* out, std::vector<SpanPiece>* pieces)
{
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    std::uint64_t wanted = 0;
    for (std::size_t i = first; i < segments.size() && pieces->size() < k_spanPieces; ++i)
    {
        const ReadSegment& segment = segments[i];
        std::uint64_t location = 0;
        if (segment.readLength == 0 || !PresentLocation(record, segment, &location))
            break;
        const std::uint64_t newLow = std::min(low, location);
        const std::uint64_t newHigh = std::max(high, location + segment.readLength);
        const std::uint64_t newWanted = wanted + segment.readLength;
        if (i > first && (newHigh - newLow > k_spanLimit || newHigh - newLow > 2 * newWanted))
            break;
        pieces->push_back(SpanPiece{location, segment.readLength, out + wanted});
        low = newLow;
        high = newHigh;
        wanted = newWanted;
    }
    return pieces->size();
}

// The vectored read of the pieces (sorted by location): each piece into its
// place, the gaps between them into the scratch buffer. False when the
// pieces overlap or the read fails.
bool ReadSpanPieces(FileStack* lower, FileHandle* handle, const std::vector<SpanPiece>& pieces)
{
    thread_local std::vector<std::uint8_t> filler(k_fillerSize);
    std::vector<ScatterPiece> scatter;
    scatter.reserve(pieces.size() * 2);
    std::uint64_t at = pieces.front().location;
    for (const SpanPiece& piece : pieces)
    {
        if (piece.location < at)
            return false;
        for (std::uint64_t gap = piece.location - at; gap > 0;)
        {
            const std::uint32_t part = static_cast<std::uint32_t>(std::min<std::uint64_t>(gap, k_fillerSize));
            scatter.push_back(ScatterPiece{filler.data(), part});
            gap -= part;
        }
        scatter.push_back(ScatterPiece{piece.out, piece.length});
        at = piece.location + piece.length;
    }
    return LowerReadScattered(lower, handle, scatter.data(), scatter.size(), pieces.front().location);
}

// Reads the segments from first on that form a span with one read of the
// layer below; answers the number read (0: none, the caller reads them one
// run at a time through the layer below).
std::size_t ReadPresentSpan(FileStack* lower, FileHandle* handle, StorageRecord* record,
                            const std::vector<ReadSegment>& segments, std::size_t first, std::uint8_t* out)
{
    MutexLock guard(StorageLock());
    std::vector<SpanPiece> pieces;
    const std::size_t count = CollectSpan(record, segments, first, out, &pieces);
    if (count < 2)
        return 0;
    std::sort(pieces.begin(), pieces.end(),
              [](const SpanPiece& a, const SpanPiece& b) { return a.location < b.location; });
    return ReadSpanPieces(lower, handle, pieces) ? count : 0;
}

// Copies the segments in order; answers the bytes copied, stopping at the
// first segment that cannot be copied (*complete false then).
std::uint32_t CopySegments(FileStack* lower, FileHandle* handle, StorageRecord* record,
                           const std::vector<ReadSegment>& segments, std::uint8_t* buffer, bool* complete)
{
    std::uint32_t copied = 0;
    std::size_t i = 0;
    while (i < segments.size())
    {
        const ReadSegment& segment = segments[i];
        if (segment.readLength == 0)
        {
            ++i;
            continue;
        }
        std::size_t done = ReadPresentSpan(lower, handle, record, segments, i, buffer + copied);
        if (done == 0)
            done = ReadPresentRun(lower, handle, record, segments, i, buffer + copied);
        if (done == 0)
        {
            if (!ReadStoredBlock(lower, handle, record, buffer + copied, segment.readOffset, segment.readLength))
            {
                *complete = false;
                return copied;
            }
            done = 1;
        }
        for (std::size_t k = i; k < i + done; ++k)
        {
            if (segments[k].kind == SegmentReadable)
                LogLocalRead(segments[k].readOffset, segments[k].readLength, handle);
            copied += segments[k].readLength;
        }
        i += done;
    }
    *complete = true;
    return copied;
}

// True when a segment asks for a download (missing, queued or download only).
bool NeedsDownload(const std::vector<ReadSegment>& segments)
{
    for (const ReadSegment& segment : segments)
        if (segment.kind >= SegmentMissing)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Enumerate

// Names compared ignoring ASCII case: a streamed file that also lies on
// disk under another spelling is one entry.
struct CaseLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

using EntryMap = std::map<std::string, std::uint32_t, CaseLess>;

bool CollectEntry(Varnholt::File::DirectoryEntry* entry)
{
    auto* entries = static_cast<EntryMap*>(entry->userData);
    entries->emplace(entry->name != nullptr ? entry->name : "", entry->isDirectory);
    return true;
}

// The last component of a manifest item's name, in either separator.
std::string LastComponent(const std::string& id)
{
    const std::size_t slash = id.find_last_of("/\\");
    return slash == std::string::npos ? id : id.substr(slash + 1);
}

// Refuses a caller's write to a streamed file: it would land on the ".part"
// file's header and block records.
bool RefuseWrite(FileStack* layer, FileStackParams* params)
{
    if (LayerRecord(params->file) != nullptr)
    {
        RecordErrorFor("FileStack_Streaming - Streamed files are read-only: ", params->file->path);
        return false;
    }
    return Varnholt::File::Forward(layer, params);
}

} // namespace

// ---------------------------------------------------------------------------
// Operations

bool StreamingOpen(FileStack* layer, FileStackParams* params)
{
    std::string key;
    const Manifests::FileItem* item = FindItem(params->path, &key);
    if (item == nullptr)
        return Varnholt::File::Forward(layer, params);
    const std::uint64_t size = static_cast<std::uint64_t>(item->size);
    FileStack* lower = layer->next;
    if (lower == nullptr || CompleteCopyBelow(lower, params->path, size))
        return Varnholt::File::Forward(layer, params);
    const std::uint32_t flags = static_cast<std::uint32_t>(item->flags);
    if (flags & k_flagNoStorage)
        return OpenUnstored(params, key, size);

    if (InStorageFileMode() && !FitsStorageEntry(params->path))
    {
        // Its entry could not name it: a cut path would be another file's.
        RecordErrorFor("FileStack_Streaming::StreamingOpen - Path too long for the storage file: ", params->path);
        return Varnholt::File::Forward(layer, params);
    }
    StorageRecord* record = GetStorageRecord(lower, key, params->path, size, item->fileversion, flags);
    if (record == nullptr)
    {
        RecordErrorFor("FileStack_Streaming::StreamingOpen - No storage record for ", params->path);
        return Varnholt::File::Forward(layer, params);
    }
    FileHandle* handle = nullptr;
    {
        MutexLock guard(&record->lock);
        handle = OpenStored(lower, params, record, key);
    }
    if (handle == nullptr)
        return Varnholt::File::Forward(layer, params);
    params->file = handle;
    return true;
}

bool StreamingReadAt(FileStack* layer, FileStackParams* params)
{
    FileHandle* handle = params->file;
    if (IsUnstoredHandle(handle))
    {
        params->count = 0;
        RecordErrorFor("FileStack_Streaming - File is not stored: ", handle->path);
        return false;
    }
    if (!CarriesStorage(handle))
        return Varnholt::File::Forward(layer, params);
    StorageRecord* record = LayerRecord(handle)->storage;
    const std::vector<ReadSegment> segments = SplitReadRange(record, params->position, params->count, true);
    if (segments.empty())
    {
        params->count = 0;
        return false;
    }
    // Missing blocks are downloaded while the reader waits; a block that
    // could not be leaves the read short at it.
    std::int32_t code = 0;
    std::string error;
    const bool deferred =
        !NeedsDownload(segments) || DeferredRead(handle, segments.data(), segments.size(), &code, &error);
    bool complete = false;
    params->count = CopySegments(layer->next, handle, record, segments, static_cast<std::uint8_t*>(params->buffer),
                                 &complete);
    // The download's error goes to the reading thread, where the install
    // looks for it to explain the failure.
    if (!complete && !deferred && !error.empty())
        Varnholt::Error::SetError(code, error.c_str(), Varnholt::Error::kSourceDownload);
    return complete;
}

bool StreamingClose(FileStack* layer, FileStackParams* params)
{
    FileHandle* handle = params->file;
    if (handle == nullptr || LayerRecord(handle) == nullptr)
        return Varnholt::File::Forward(layer, params);
    // The flush performs the handle's queued block writes before the handle
    // can go. Plain files are not flushed here: below, a flush is a sync to
    // the disk, which their writers ask for where they need it.
    Varnholt::File::Flush(handle);
    if (IsUnstoredHandle(handle))
    {
        DetachStreamingFileRecord(handle);
        Varnholt::File::FreeFileHandle(handle);
        return true;
    }
    StorageRecord* record = LayerRecord(handle)->storage;
    // The record's lock is held until the ".part" file is closed: an open
    // meanwhile would find the file still locked by this process and move on
    // to the next instance number.
    MutexLock guard(&record->lock);
    if (--record->openCount > 0)
        return true;
    record->openCount = 0;
    record->handle = nullptr;
    // A download thread may still store blocks through the handle.
    WaitForHandleDownloads(handle, record);
    const bool released = ReleaseStreamedFile(layer->next, handle, record);
    DetachStreamingFileRecord(handle);
    const bool closed = Varnholt::File::Forward(layer, params);
    return released && closed;
}

bool StreamingFlush(FileStack* layer, FileStackParams* params)
{
    FileHandle* handle = params->file;
    if (IsUnstoredHandle(handle))
        return true;
    if (CarriesStorage(handle))
    {
        DropHandleRequests(handle);
        FlushStorageWrites(layer->next, handle);
    }
    return Varnholt::File::Forward(layer, params);
}

bool StreamingGetFileInfo(FileStack* layer, FileStackParams* params)
{
    if (params->path != nullptr)
    {
        std::string key;
        const Manifests::FileItem* item = FindItem(params->path, &key);
        if (item == nullptr)
            return Varnholt::File::Forward(layer, params);
        if (params->info == nullptr)
            params->info = &params->inlineInfo;
        FillItemInfo(params->info, params->path, static_cast<std::uint64_t>(item->size));
        return true;
    }
    FileHandle* handle = params->file;
    if (IsUnstoredHandle(handle))
    {
        params->info = &handle->info;
        return true;
    }
    if (!Varnholt::File::Forward(layer, params))
        return false;
    const StreamingFileRecord* record = LayerRecord(handle);
    if (record != nullptr && params->info != nullptr)
    {
        const Manifests::FileItem* item = Manifests::FindFile(record->key);
        if (item != nullptr)
            params->info->size = static_cast<std::uint64_t>(item->size);
    }
    return true;
}

bool StreamingExists(FileStack* layer, FileStackParams* params)
{
    if (params->info == nullptr)
        params->info = &params->inlineInfo;
    if (params->path == nullptr)
    {
        params->info->type = Varnholt::File::missing;
        return true;
    }
    std::string key;
    const Manifests::FileItem* item = FindItem(params->path, &key);
    if (item == nullptr)
        return Varnholt::File::Forward(layer, params);
    params->info->type = item->size != 0 ? Varnholt::File::file : Varnholt::File::directory;
    return true;
}

bool StreamingEnumerate(FileStack* layer, FileStackParams* params)
{
    EntryMap entries;
    FileStackParams below = *params;
    below.userData = &entries;
    below.callback = CollectEntry;
    if (!Varnholt::File::Forward(layer, &below))
        return false;
    // The disk's entries are in the map first: their spelling wins.
    for (const std::string& name : ListManifestFolder(params->path))
        entries.emplace(name, 0);
    if (params->callback == nullptr)
        return true;
    char name[k_pathSize];
    for (const auto& [entryName, isDirectory] : entries)
    {
        std::strncpy(name, entryName.c_str(), sizeof name - 1);
        name[sizeof name - 1] = '\0';
        Varnholt::File::DirectoryEntry entry{params->path, name, params->userData, isDirectory};
        if (!params->callback(&entry))
            return false;
    }
    return true;
}

bool StreamingShutdown(FileStack* layer, FileStackParams* params)
{
    ShutdownStreaming();
    return Varnholt::File::Forward(layer, params);
}

// ---------------------------------------------------------------------------

FileHandle* SetStreamedFileInfo(FileHandle* handle, StorageRecord* storage, const std::string& key,
                                std::uint64_t manifestSize, std::uint64_t partFileSize)
{
    AttachStreamingFileRecord(handle, storage, key, partFileSize);
    FileInfo info{};
    info.name = handle->path;
    info.size = manifestSize;
    info.attributes = Varnholt::File::k_attributeFile;
    info.type = Varnholt::File::file;
    info.regular = 1;
    handle->info = info;
    handle->infoValid = 1;
    return handle;
}

std::vector<std::string> ListManifestFolder(const char* directory)
{
    std::vector<std::string> names;
    char folder[k_pathSize];
    if (directory == nullptr || !Varnholt::File::GetAbsolutePath(directory, folder, sizeof folder))
        return names;
    std::string wanted = folder;
    for (char& c : wanted)
        if (c == '\\')
            c = '/';
    if (wanted.empty() || wanted.back() != '/')
        wanted += '/';
    const Manifests* registry = Manifests::Instance();
    for (const auto& [fileKey, item] : registry->files)
    {
        if (item.size <= 0)
            continue;
        const std::size_t slash = fileKey.rfind('/');
        if (slash == std::string::npos)
            continue;
        const std::string itemFolder = fileKey.substr(0, slash + 1);
        if (::strcasecmp(itemFolder.c_str(), wanted.c_str()) == 0)
            names.push_back(LastComponent(item.id));
    }
    return names;
}

bool PushStreamingLayer()
{
    if (Varnholt::File::FindLayer(&Table) == nullptr && !Varnholt::File::PushStack(&Table))
        return false;
    InstallStreamingServices(StreamingAnswers());
    return true;
}

// The forwarder fills every slot the layer has nothing to add to; read at
// the current position refuses streamed handles there.
const FileStack Table = {
    &Table,
    nullptr,
    {
        Varnholt::File::Forward, // 8 set working directory
        StreamingClose,          // 12
        Varnholt::File::Forward, // 16
        Varnholt::File::Forward, // 20 get working directory
        StreamingEnumerate,      // 24
        StreamingExists,         // 28
        StreamingFlush,          // 32
        StreamingGetFileInfo,    // 36
        Varnholt::File::Forward, // 40 free space
        Varnholt::File::Forward, // 44 get position
        Varnholt::File::Forward, // 48 root length
        Varnholt::File::Forward, // 52 is rooted
        Varnholt::File::Forward, // 56 is in use
        Varnholt::File::Forward, // 60 make absolute
        Varnholt::File::Forward, // 64 create directory
        Varnholt::File::Forward, // 68 move
        Varnholt::File::Forward, // 72 copy
        StreamingOpen,           // 76
        Varnholt::File::Forward, // 80 read at the current position
        StreamingReadAt,         // 84
        Varnholt::File::Forward, // 88 remove directory
        Varnholt::File::Forward, // 92 set caching
        RefuseWrite,             // 96 set end of file
        Varnholt::File::Forward, // 100 set file information
        Varnholt::File::Forward, // 104 set position
        Varnholt::File::Forward, // 108 delete
        RefuseWrite,             // 112 write
        RefuseWrite,             // 116 write at
        StreamingShutdown,       // 120
    },
};

} // namespace FileStack_Streaming
