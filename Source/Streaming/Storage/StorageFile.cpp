/*
 * Keeps the block tables of the streamed files in one file on disk and rebuilds the record map
 * from it at start-up. Storage::Initialize starts the storage thread, opens and reads the file and
 * hands the image to LoadStorageFile, which parses the entries before it inserts the first. From
 * then on WriteStorageEntry patches single entries in place at their record's storagePosition,
 * StorageFileSize says where a new entry goes, and RewriteStorageFile packs them all again. The
 * open handle and the two flags are shared under the storage lock, which nested calls take again,
 * so one thread must be able to hold it more than once.
 */
#include "Streaming/Storage/StorageFile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Packages/Karvo/KarvoFormat.h" // little-endian fields, as in the archives
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Thread.h"

namespace FileStack_Streaming
{

using Varnholt::File::FileHandle;
using Varnholt::Thread::MutexLock;

namespace
{

// Upper bound on the names OpenAndRead tries; a failed open raises the instance counter and so
// changes the next name.
constexpr std::uint32_t k_storageNames = 25;
constexpr std::uint32_t k_absoluteSize = 1024;

// Offsets within an entry header.
constexpr std::uint32_t k_entryFlags = 292;
// A single byte, so the fields behind it lie at odd offsets (297, 305, 313, 317). They go through
// the Load and Store helpers and cannot be read through an aligned struct.
constexpr std::uint32_t k_entryComplete = 296;
constexpr std::uint32_t k_entrySize = 297;
constexpr std::uint32_t k_entryDataEnd = 305;
constexpr std::uint32_t k_entryBlockSize = 313;
constexpr std::uint32_t k_entryBlockCount = 317;

// Guarded by the storage lock, apart from the start.
FileHandle* g_file = nullptr;
// It is also true after the fallback to part-file mode, where g_file is null, so this flag alone
// does not say that entries can be written.
bool g_ready = false;   // Storage::Initialize ran (until the storage stops)
bool g_loading = false; // records made while loading are in the file already

void RecordError(const char* message)
{
    Varnholt::Error::SetError(0, message, Varnholt::Error::kSourceStreaming);
}

// ---------------------------------------------------------------------------
// Encoding

void PutText(std::uint8_t* out, const std::string& text, std::uint32_t fieldSize)
{
    // One byte stays free for the NUL, which is not written here but comes from the caller's
    // zeroed buffer. A text of 40 characters in the 32-byte field keeps its first 31.
    const std::size_t length = std::min<std::size_t>(text.size(), fieldSize - 1);
    std::memcpy(out, text.data(), length);
}

// Only location is stored; location2 has no field, and ParseEntry fills both from this one value.
void EncodeBlock(std::uint8_t* out, const BlockEntry& block)
{
    Varnholt::Karvo::StoreU32LE(out, block.state);
    Varnholt::Karvo::StoreU64LE(out + 4, block.offset);
    Varnholt::Karvo::StoreU64LE(out + 12, block.location);
    Varnholt::Karvo::StoreU32LE(out + 20, block.length);
}

// The record's whole entry: its header and every block record.
std::vector<std::uint8_t> EncodeEntry(const StorageRecord* record)
{
    // Zero-filled because PutText relies on it for the terminators. A record with 3 blocks takes
    // 321 + 3 * 24 = 393 bytes.
    std::vector<std::uint8_t> entry(k_storageEntrySize + k_storageBlockRecordSize * record->blocks.size(), 0);
    std::uint8_t* out = entry.data();
    PutText(out, record->path, k_storagePathSize);
    // A version text too long for its field is cut: the record then does not
    // match at the next run and the file is fetched again.
    PutText(out + k_storagePathSize, record->fileversion, k_storageFileversionSize);
    Varnholt::Karvo::StoreU32LE(out + k_entryFlags, record->flags);
    out[k_entryComplete] = record->complete;
    Varnholt::Karvo::StoreU64LE(out + k_entrySize, record->size);
    Varnholt::Karvo::StoreU64LE(out + k_entryDataEnd, record->dataEnd);
    Varnholt::Karvo::StoreU32LE(out + k_entryBlockSize, record->blockSize);
    Varnholt::Karvo::StoreU32LE(out + k_entryBlockCount, static_cast<std::uint32_t>(record->blocks.size()));
    for (std::size_t i = 0; i < record->blocks.size(); ++i)
        EncodeBlock(out + k_storageEntrySize + k_storageBlockRecordSize * i, record->blocks[i]);
    return entry;
}

bool WriteAt(const void* data, std::uint64_t position, std::size_t length)
{
    // Without an open storage file every write fails here, so the callers need no test of their
    // own.
    return g_file != nullptr &&
           Varnholt::File::WriteAllAt(g_file, data, position, static_cast<std::uint32_t>(length));
}

bool WriteFileHeader(std::uint32_t entries)
{
    std::uint8_t header[k_storageFileHeaderSize];
    Varnholt::Karvo::StoreU32LE(header, k_storageFormatVersion);
    Varnholt::Karvo::StoreU32LE(header + 4, entries);
    return WriteAt(header, 0, sizeof header);
}

// The records the storage file holds: every one but the "no storage" files
// and those whose path does not fit an entry.
std::vector<StorageRecord*> StoredRecords()
{
    // The order is that of the keys, not of the positions in the file. The size of this list is
    // the entry count in the file header, so both writers of the header must use the same filter.
    std::vector<StorageRecord*> stored;
    for (StorageRecord* record : StorageRecordsInKeyOrder())
        if (!(record->flags & k_flagNoStorage) && FitsStorageEntry(record->path.c_str()))
            stored.push_back(record);
    return stored;
}

// ---------------------------------------------------------------------------
// Loading

struct ParsedEntry
{
    std::string path;
    std::string fileversion;
    std::uint32_t flags = 0;
    std::uint8_t complete = 0;
    std::uint64_t size = 0;
    std::uint64_t dataEnd = 0;
    std::uint32_t blockSize = 0;
    // Where the entry starts in the image. It becomes the record's storagePosition, so that later
    // single-entry writes hit the same bytes.
    std::uint64_t position = 0;
    std::vector<BlockEntry> blocks;
};

// A NUL-terminated text field; false when the field holds no NUL.
bool ReadText(const std::uint8_t* field, std::uint32_t fieldSize, std::string* out)
{
    // The search stops at the field's end, so a field without a NUL cannot run into the next one.
    const void* end = std::memchr(field, 0, fieldSize);
    if (end == nullptr)
        return false;
    out->assign(reinterpret_cast<const char*>(field), static_cast<const std::uint8_t*>(end) - field);
    return true;
}

// Parses the entry at position; false when it is damaged or cut short.
bool ParseEntry(const std::uint8_t* image, std::uint64_t size, std::uint64_t position, ParsedEntry* entry)
{
    // The caller keeps position below size, so this unsigned subtraction cannot wrap.
    if (size - position < k_storageEntrySize)
        return false;
    const std::uint8_t* in = image + position;
    entry->position = position;
    if (!ReadText(in, k_storagePathSize, &entry->path) ||
        !ReadText(in + k_storagePathSize, k_storageFileversionSize, &entry->fileversion))
        return false;
    entry->flags = Varnholt::Karvo::LoadU32LE(in + k_entryFlags);
    entry->complete = in[k_entryComplete];
    entry->size = Varnholt::Karvo::LoadU64LE(in + k_entrySize);
    entry->dataEnd = Varnholt::Karvo::LoadU64LE(in + k_entryDataEnd);
    entry->blockSize = Varnholt::Karvo::LoadU32LE(in + k_entryBlockSize);
    const std::uint32_t count = Varnholt::Karvo::LoadU32LE(in + k_entryBlockCount);
    // A block size of 0 would divide by zero just below.
    if (entry->blockSize == 0 || entry->path.empty())
        return false;
    // Rounds up without adding to the size first, which could overflow: 40000 bytes in blocks of
    // 16384 give 2 and a remainder, so 3 blocks.
    const std::uint64_t expected = entry->size / entry->blockSize + (entry->size % entry->blockSize != 0 ? 1 : 0);
    if (count != expected)
        return false;
    const std::uint64_t tableBytes = std::uint64_t(k_storageBlockRecordSize) * count;
    // Checked before the resize, so the table is known to lie inside the image before memory is
    // taken for it. The 64-bit product keeps a large count from wrapping.
    if (size - position - k_storageEntrySize < tableBytes)
        return false;
    entry->blocks.resize(count);
    const std::uint8_t* table = in + k_storageEntrySize;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        const std::uint8_t* record = table + std::uint64_t(k_storageBlockRecordSize) * i;
        BlockEntry& block = entry->blocks[i];
        block.state = Varnholt::Karvo::LoadU32LE(record);
        block.offset = Varnholt::Karvo::LoadU64LE(record + 4);
        block.location = block.location2 = Varnholt::Karvo::LoadU64LE(record + 12);
        block.length = Varnholt::Karvo::LoadU32LE(record + 20);
    }
    return true;
}

// Inserts the parsed entry as a record loaded from the storage file.
bool InsertEntry(const ParsedEntry& entry)
{
    const std::string key = GetFileKey(entry.path.c_str());
    if (key.empty())
        return false;
    // CreateStorageRecord writes the new record's entry in storage-file mode. The flag makes
    // WriteStorageEntry skip that, since the record does not have its real position and blocks
    // until the lines below.
    g_loading = true;
    StorageRecord* record = CreateStorageRecord(key, entry.path.c_str(), entry.size, entry.fileversion, entry.flags);
    g_loading = false;
    if (record == nullptr)
        return false;
    // These replace what CreateStorageRecord worked out for a new file, including the provisional
    // position at the end of the entries and the table cut at the standard block size.
    record->complete = entry.complete;
    record->dataEnd = entry.dataEnd;
    record->blockSize = entry.blockSize;
    record->fresh = 0; // checked against its ".part" file at its next open
    record->storagePosition = entry.position;
    record->blocks = entry.blocks;
    return true;
}

// ---------------------------------------------------------------------------
// Start

// Opens the first storage file name that exists and is not held by another
// instance, and reads it whole. *image stays null when there is none.
bool OpenAndRead(const char* absolute, char** image, std::uint32_t* size)
{
    for (std::uint32_t attempt = 0; attempt < k_storageNames; ++attempt)
    {
        char name[k_partNameSize];
        // A missing name ends the search; a further number is tried only after an existing file
        // could not be opened. Without a suffix and with the counter at 0, the order is the plain
        // path, then the path with ".1", then ".2".
        if (!PartFileName(name, sizeof name, absolute, "") ||
            Varnholt::File::Exists(name) == Varnholt::File::missing)
            return true;
        // The setting is shared by all opens, so its earlier value is kept and put back right
        // after this one.
        const bool previous = Varnholt::File::LockOnOpen.exchange(true);
        FileHandle* handle = nullptr;
        const bool opened = Varnholt::File::Open(
            name, Varnholt::File::OpenRead | Varnholt::File::OpenWrite | Varnholt::File::OpenExistingOnly, &handle);
        Varnholt::File::LockOnOpen.store(previous);
        if (!opened)
        {
            // The counter also goes into the ".part" names, so the part files named after this
            // carry the same number as the storage file found.
            StreamingInstanceCounter.fetch_add(1);
            continue;
        }
        // Stored before the read, so that CloseStorageFile can close the file when reading or
        // loading fails and part-file mode takes over.
        g_file = handle;
        return Varnholt::File::LoadFileByHandle(handle, image, size);
    }
    return true;
}

} // namespace

// The length must be below 260 to leave room for the NUL: 259 characters are the most that fit.
bool FitsStorageEntry(const char* path) { return path != nullptr && std::strlen(path) < k_storagePathSize; }

namespace Storage
{

bool Initialize(const char* storagePath, bool keepExisting)
{
    // Both must hold: once the storage map is gone, a new start is accepted even if the flag is
    // still set.
    if (g_ready && StorageStarted())
    {
        RecordError("Storage::Initialize - s_storageReady said we've been here");
        return false;
    }
    if (!StartStorageThread())
        return false;
    SetStorageFileMode();
    g_ready = true;

    char absolute[k_absoluteSize];
    if (storagePath == nullptr || !Varnholt::File::GetAbsolutePath(storagePath, absolute, sizeof absolute))
    {
        RecordError("Storage::Initialize - MakeAbsolutePath failed");
        return false;
    }
    char* image = nullptr;
    std::uint32_t size = 0;
    // A storage file that does not exist also gives true here, with the image left null, so the
    // image decides whether there is anything to load.
    const bool read = OpenAndRead(absolute, &image, &size);
    bool loaded = false;
    if (read && image != nullptr)
    {
        MutexLock guard(StorageLock());
        loaded = LoadStorageFile(reinterpret_cast<const std::uint8_t*>(image), size);
    }
    Varnholt::Memory::Free(image);
    if (loaded)
        return true;
    if (keepExisting)
    {
        RecordError("Storage::Initialize - Bad existing storage file");
        return false;
    }
    CloseStorageFile();
    // CloseStorageFile has just cleared the flag. It is set again so that a second start is still
    // refused while the storage runs in part-file mode.
    g_ready = true;
    Varnholt::File::Delete(absolute);
    SetPartFileMode();
    return true;
}

} // namespace Storage

bool LoadStorageFile(const std::uint8_t* image, std::uint32_t size)
{
    if (image == nullptr || size < k_storageFileHeaderSize)
        return false;
    const std::uint32_t count = Varnholt::Karvo::LoadU32LE(image + 4);
    // Every entry is checked before any is loaded: a damaged file loads
    // nothing.
    std::vector<ParsedEntry> entries;
    std::uint64_t position = k_storageFileHeaderSize;
    // Ends at the header's count or at the image's end, whichever comes first; bytes behind the
    // last counted entry are ignored. The test of position also keeps the subtraction in
    // ParseEntry valid.
    while (entries.size() < count && position < size)
    {
        ParsedEntry entry;
        if (!ParseEntry(image, size, position, &entry))
            return false;
        position += k_storageEntrySize + std::uint64_t(k_storageBlockRecordSize) * entry.blocks.size();
        entries.push_back(std::move(entry));
    }
    MutexLock guard(StorageLock());
    if (!StorageStarted())
        return false;
    for (const ParsedEntry& entry : entries)
        if (!InsertEntry(entry))
        {
            // Walks the whole list, including entries not yet inserted; for a path without a
            // record RemoveStorageRecord only returns false.
            for (const ParsedEntry& inserted : entries)
                RemoveStorageRecord(inserted.path.c_str());
            return false;
        }
    return true;
}

bool WriteStorageEntry(StorageRecord* record, std::int64_t blockIndex)
{
    MutexLock guard(StorageLock());
    if (g_loading)
        return true;
    if (!g_ready || record == nullptr)
        return false;
    // Having no entry is the normal case for these files, so it counts as success, unlike a path
    // that does not fit.
    if (record->flags & k_flagNoStorage)
        return true;
    if (!FitsStorageEntry(record->path.c_str()))
        return false;
    if (blockIndex < 0)
    {
        // The header goes out too, because a new record changes the count. The record must already
        // be in the storage map when this is called, or the count would leave it out.
        const std::vector<std::uint8_t> entry = EncodeEntry(record);
        return WriteFileHeader(static_cast<std::uint32_t>(StoredRecords().size())) &&
               WriteAt(entry.data(), record->storagePosition, entry.size());
    }
    std::uint8_t dataEnd[8];
    Varnholt::Karvo::StoreU64LE(dataEnd, record->dataEnd);
    if (!WriteAt(dataEnd, record->storagePosition + k_entryDataEnd, sizeof dataEnd))
        return false;
    const std::uint64_t index = static_cast<std::uint64_t>(blockIndex);
    // An index past the table is a way to update dataEnd alone, which has been written by now.
    if (index >= record->blocks.size())
        return true;
    std::uint8_t block[k_storageBlockRecordSize];
    EncodeBlock(block, record->blocks[index]);
    // For an entry at position 8, the record of block 2 goes to 8 + 321 + 2 * 24 = 377.
    return WriteAt(block, record->storagePosition + k_storageEntrySize + k_storageBlockRecordSize * index,
                   sizeof block);
}

bool RewriteStorageFile()
{
    MutexLock guard(StorageLock());
    // In part-file mode there is no file to rewrite, which counts as success.
    if (!g_ready || g_file == nullptr)
        return true;
    const std::vector<StorageRecord*> records = StoredRecords();
    bool written = WriteFileHeader(static_cast<std::uint32_t>(records.size()));
    std::uint64_t position = k_storageFileHeaderSize;
    for (StorageRecord* record : records)
    {
        // Later single-entry writes go to storagePosition: it must name where
        // the entry lies now, or they would land on other entries.
        record->storagePosition = position;
        const std::vector<std::uint8_t> entry = EncodeEntry(record);
        // The write stands first in the condition, so the remaining entries are still written
        // after one has failed, while the result stays false.
        written = WriteAt(entry.data(), position, entry.size()) && written;
        position += entry.size();
    }
    // The new layout can be shorter than the old one; without the cut, old entries would remain
    // behind the last new one.
    Varnholt::File::SetEndOfFile(g_file, static_cast<std::int64_t>(position), Varnholt::File::SeekStart);
    return written;
}

std::uint64_t StorageFileSize()
{
    MutexLock guard(StorageLock());
    std::uint64_t end = k_storageFileHeaderSize;
    std::uint64_t greatest = 0;
    bool any = false;
    for (const StorageRecord* record : StoredRecords())
    {
        // Looks for the entry that lies last in the file, since key order says nothing about
        // position. If that entry starts at 401 and has 2 blocks, the end is 401 + 321 + 48 = 770;
        // with no entries it is 8, right behind the header.
        if (any && record->storagePosition <= greatest)
            continue;
        any = true;
        greatest = record->storagePosition;
        end = record->storagePosition + k_storageEntrySize + k_storageBlockRecordSize * record->blocks.size();
    }
    return end;
}

void CloseStorageFile()
{
    MutexLock guard(StorageLock());
    if (g_file != nullptr)
        Varnholt::File::Close(g_file);
    // Cleared together with the flag, so that later writes fail in WriteAt or earlier instead of
    // using a closed handle.
    g_file = nullptr;
    g_ready = false;
}

} // namespace FileStack_Streaming
