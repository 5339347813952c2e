// Part files: names, validation and rebuild, and block records.

#include "Streaming/Storage/PartFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Packages/Karvo/KarvoFormat.h" // little-endian fields, as in the archives
#include "System/Error/Error.h"
#include "System/Log/Log.h"

namespace FileStack_Streaming
{

using Varnholt::File::FileHandle;
using Varnholt::File::FileStack;
using Varnholt::File::FileStackParams;

char StreamingInstanceSuffix[k_instanceSuffixSize] = "";
std::atomic<std::int32_t> StreamingInstanceCounter{0};

namespace
{

constexpr const char* k_initializationLog = "Logs/Profiling_Storage_Initialization.log";
constexpr std::uint32_t k_logKind = 3;
constexpr std::uint32_t k_flagsOffset = 36;

// ---------------------------------------------------------------------------
// Little-endian fields

struct PartHeader
{
    std::uint32_t version = 0;
    std::string fileversion;
    bool fileversionTerminated = false;
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t blockSize = 0;
};

void EncodeHeader(const StorageRecord* record, std::uint8_t (&out)[k_partHeaderSize])
{
    std::memset(out, 0, sizeof out);
    Varnholt::Karvo::StoreU32LE(out, k_partFormatVersion);
    // Cut to 31 characters: the field keeps its terminator.
    const std::size_t length = std::min<std::size_t>(record->fileversion.size(), k_partFileversionSize - 1);
    std::memcpy(out + 4, record->fileversion.data(), length);
    Varnholt::Karvo::StoreU32LE(out + k_flagsOffset, record->flags);
    Varnholt::Karvo::StoreU64LE(out + 40, record->size);
    Varnholt::Karvo::StoreU32LE(out + 48, k_blockSize);
}

PartHeader DecodeHeader(const std::uint8_t (&in)[k_partHeaderSize])
{
    PartHeader header;
    header.version = Varnholt::Karvo::LoadU32LE(in);
    const char* text = reinterpret_cast<const char*>(in + 4);
    const void* end = std::memchr(text, 0, k_partFileversionSize);
    header.fileversionTerminated = end != nullptr;
    if (end != nullptr)
        header.fileversion.assign(text, static_cast<const char*>(end) - text);
    header.flags = Varnholt::Karvo::LoadU32LE(in + k_flagsOffset);
    header.size = Varnholt::Karvo::LoadU64LE(in + 40);
    header.blockSize = Varnholt::Karvo::LoadU32LE(in + 48);
    return header;
}

// The header belongs to this record's data: same format, same fileversion,
// same size, and blocks of the size the data is read in.
bool HeaderMatches(const PartHeader& header, const StorageRecord* record)
{
    return header.version == k_partFormatVersion && header.fileversionTerminated &&
           header.fileversion == record->fileversion && header.size == record->size &&
           header.blockSize == k_blockSize;
}

std::uint64_t RecordsEnd(std::uint64_t blockCount)
{
    return k_partHeaderSize + k_partBlockRecordSize * blockCount;
}

void EncodeBlockRecord(const BlockEntry& block, std::uint8_t (&out)[k_partBlockRecordSize])
{
    Varnholt::Karvo::StoreU32LE(out, block.state);
    Varnholt::Karvo::StoreU64LE(out + 4, block.location);
    Varnholt::Karvo::StoreU64LE(out + 12, block.location2);
}

// A present block's data must lie wholly inside the data area [dataStart,
// dataEnd), on a block boundary, and belong to no other block; anything else
// would serve other bytes (the header, a neighbour) as this block's data.
bool LocationsValid(const std::vector<BlockEntry>& blocks, std::uint64_t dataStart, std::uint64_t dataEnd)
{
    std::vector<std::uint64_t> locations;
    for (const BlockEntry& block : blocks)
    {
        if (block.state != BlockPresent)
            continue;
        if (block.location < dataStart || (block.location - dataStart) % k_blockSize != 0 ||
            block.location > dataEnd || dataEnd - block.location < k_blockSize)
            return false;
        locations.push_back(block.location);
    }
    std::sort(locations.begin(), locations.end());
    return std::adjacent_find(locations.begin(), locations.end()) == locations.end();
}

// Reads the n block records; false when the file holds fewer.
bool ReadBlockRecords(FileStack* lower, FileHandle* handle, StorageRecord* record, std::uint64_t partSize)
{
    const std::uint64_t count = BlockCount(record->size);
    const std::uint64_t end = RecordsEnd(count);
    if (end > partSize)
        return false;
    record->blocks.assign(count, BlockEntry{});
    constexpr std::uint64_t k_recordsPerRead = 4096;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t first = 0; first < count; first += k_recordsPerRead)
    {
        const std::uint64_t n = std::min(k_recordsPerRead, count - first);
        chunk.resize(n * k_partBlockRecordSize);
        if (!LowerReadAll(lower, handle, chunk.data(), RecordsEnd(first), static_cast<std::uint32_t>(chunk.size())))
            return false;
        for (std::uint64_t i = 0; i < n; ++i)
        {
            const std::uint8_t* in = chunk.data() + i * k_partBlockRecordSize;
            BlockEntry& block = record->blocks[first + i];
            // Any non-zero state counts as present.
            block.state = Varnholt::Karvo::LoadU32LE(in) != 0 ? BlockPresent : BlockMissing;
            // Only a present block's location is checked below; a missing
            // one's is left at 0, so that its data, once downloaded, goes
            // after the stored blocks and not where a damaged record says
            // (the header, another block).
            block.location = block.state == BlockPresent ? Varnholt::Karvo::LoadU64LE(in + 4) : 0;
            block.location2 = Varnholt::Karvo::LoadU64LE(in + 12);
            block.length = k_blockSize;
        }
    }
    return true;
}

// Writes count zero bytes at position, a buffer at a time.
bool WriteZeros(FileStack* lower, FileHandle* handle, std::uint64_t position, std::uint64_t count)
{
    static const std::uint8_t k_zeros[65536] = {};
    while (count > 0)
    {
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(count, sizeof k_zeros));
        if (!LowerWriteAll(lower, handle, k_zeros, position, n))
            return false;
        position += n;
        count -= n;
    }
    return true;
}

void SetPartFileSize(FileHandle* handle, std::uint64_t size)
{
    if (StreamingFileRecord* file = GetStreamingFileRecord(handle))
        file->partFileSize = size;
}

StorageRecord* AttachedStorage(FileHandle* handle)
{
    StreamingFileRecord* file = GetStreamingFileRecord(handle);
    return file != nullptr && file->state != 0 ? file->storage : nullptr;
}

bool FailWrite(const char* message)
{
    Varnholt::Error::SetError(0, message, Varnholt::Error::kSourceStreaming);
    return false;
}

} // namespace

void SetStreamingInstanceSuffix(const char* suffix)
{
    std::snprintf(StreamingInstanceSuffix, sizeof StreamingInstanceSuffix, "%s", suffix != nullptr ? suffix : "");
}

bool PartFileName(char* out, std::uint32_t size, const char* path, const char* extension)
{
    if (out == nullptr || size == 0)
        return false;
    out[0] = '\0';
    if (path == nullptr)
        return false;
    const char* suffix = StreamingInstanceSuffix;
    const std::int32_t counter = StreamingInstanceCounter.load();
    const bool hasExtension = extension != nullptr && extension[0] != '\0';
    const int length = std::snprintf(out, size, "%s%s%s%s%.0d%s%s", path, suffix[0] != '\0' ? "." : "", suffix,
                                     counter > 0 ? "." : "", counter > 0 ? counter : 0, hasExtension ? "." : "",
                                     hasExtension ? extension : "");
    if (length < 0 || static_cast<std::uint32_t>(length) >= size)
    {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool CreatePartFile(const FileStackParams* params, FileStack* lower)
{
    char name[k_partNameSize];
    if (params == nullptr || lower == nullptr || !PartFileName(name, sizeof name, params->path, "part"))
        return false;
    FileStackParams open{};
    open.op = Varnholt::File::OpOpen;
    open.path = name;
    open.mode = Varnholt::File::OpenCreateOrTruncate | Varnholt::File::OpenRead | Varnholt::File::OpenWrite;
    if (!Varnholt::File::CallLayer(lower, &open) || open.file == nullptr)
        return false;
    FileStackParams close{};
    close.op = Varnholt::File::OpClose;
    close.file = open.file;
    Varnholt::File::CallLayer(lower, &close);
    return true;
}

bool LoadPartFile(FileStack* lower, FileHandle* handle)
{
    // The record is already in the storage map, where range queries and
    // other opens may look at its blocks and flags meanwhile.
    Varnholt::Thread::MutexLock guard(StorageLock());
    StorageRecord* record = AttachedStorage(handle);
    if (record == nullptr)
        return false;
    if (record->loaded)
        return true;
    const std::uint64_t partSize = GetStreamingFileRecord(handle)->partFileSize;
    if (partSize < k_partHeaderSize)
        return ReinitializePartFile(lower, handle);

    std::uint8_t bytes[k_partHeaderSize];
    if (!LowerReadAll(lower, handle, bytes, 0, sizeof bytes))
        return ReinitializePartFile(lower, handle);
    const PartHeader header = DecodeHeader(bytes);
    if (!HeaderMatches(header, record))
        return ReinitializePartFile(lower, handle);
    // The data depends on the fileversion and the size only: a header whose
    // flags differ keeps its blocks, and the manifest's flags stand.
    if (header.flags != record->flags)
    {
        std::uint8_t flags[4];
        Varnholt::Karvo::StoreU32LE(flags, record->flags);
        if (!LowerWriteAll(lower, handle, flags, k_flagsOffset, sizeof flags))
            return ReinitializePartFile(lower, handle);
    }
    record->dataEnd = partSize;
    if (!ReadBlockRecords(lower, handle, record, partSize))
        return ReinitializePartFile(lower, handle);
    const std::uint64_t dataStart = RecordsEnd(record->blocks.size());
    const std::uint64_t present = static_cast<std::uint64_t>(std::count_if(
        record->blocks.begin(), record->blocks.end(), [](const BlockEntry& b) { return b.state == BlockPresent; }));
    const std::uint64_t expected = dataStart + std::uint64_t(k_blockSize) * present;
    if (expected > partSize)
        return ReinitializePartFile(lower, handle);
    // The m present blocks must fill the m slots after the records: bytes
    // after them are cut off below, and a block lying there would go with
    // them.
    if (!LocationsValid(record->blocks, dataStart, expected))
        return ReinitializePartFile(lower, handle);
    if (expected < partSize)
    {
        // Bytes after the last block (a write cut short, say): they are not
        // part of any block.
        LowerSetEndOfFile(lower, handle, expected);
        record->dataEnd = expected;
        SetPartFileSize(handle, expected);
    }
    record->loaded = 1;
    return true;
}

bool ReinitializePartFile(FileStack* lower, FileHandle* handle)
{
    Varnholt::Thread::MutexLock guard(StorageLock());
    StorageRecord* record = AttachedStorage(handle);
    if (record == nullptr)
        return false;
    Varnholt::Log::Write(k_logKind, k_initializationLog, "Reinitialized Part file '%s' started.\n", handle->path);
    std::uint8_t header[k_partHeaderSize];
    EncodeHeader(record, header);
    record->blocks.assign(BlockCount(record->size), BlockEntry{});

    // The old header goes first and the new one comes last: a rebuild cut
    // short by a kill or a full disk never leaves a matching header over the
    // old version's block records.
    if (!WriteZeros(lower, handle, 0, k_partHeaderSize))
        return FailWrite("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
    const std::uint64_t dataStart = RecordsEnd(record->blocks.size());
    if (!WriteZeros(lower, handle, k_partHeaderSize, dataStart - k_partHeaderSize))
        return FailWrite("FileStack_Streaming::StreamingOpen - Failed to write .part storage section");
    if (!LowerWriteAll(lower, handle, header, 0, sizeof header))
        return FailWrite("FileStack_Streaming::StreamingOpen - Failed to write .part header section");
    record->complete = 0;
    record->fresh = 1;
    record->loaded = 1;
    record->dataEnd = dataStart;
    LowerSetEndOfFile(lower, handle, dataStart);
    SetPartFileSize(handle, dataStart);
    Varnholt::Log::Write(k_logKind, k_initializationLog, "Reinitialized Part file '%s' succeeded.\n", handle->path);
    return true;
}

bool WritePartBlockRecord(FileStack* lower, StorageRecord* record, FileHandle* handle, std::uint64_t index)
{
    if (!StorageStarted() || (record->flags & k_flagNoStorage) || index >= record->blocks.size())
        return true;
    std::uint8_t bytes[k_partBlockRecordSize];
    EncodeBlockRecord(record->blocks[index], bytes);
    if (!LowerWriteAll(lower, handle, bytes, RecordsEnd(index), sizeof bytes))
        return FailWrite("Failed to write storage information chunk");
    return true;
}

} // namespace FileStack_Streaming
