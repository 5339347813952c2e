/*
 * Runs each test against a started storage thread and opens ".part" files as streamed handles tied
 * to a storage record. Handles opened here stay in m_open until closed, so that TearDown and
 * RestartStorage can finish whatever a test left open. Closing has a fixed order: flush the queued
 * writes, detach the record, then close the file, all while the storage thread is still there.
 */
#include "Support/StorageFolder.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Support/FailingLayer.h"
#include "System/Error/Error.h"

namespace Varnholt::Test
{

using namespace FileStack_Streaming;

void StorageFolder::SetUp()
{
    InstallFailingLayer();
    ClearFailures();
    Testing::ResetStreamingGlobals();
    CreateKeyCache();
    ASSERT_TRUE(StartStorageThread());
    Varnholt::Error::SetErrorChain(nullptr);
}

void StorageFolder::TearDown()
{
    // Handles go first, because flushing and detaching still use the streaming state that the
    // reset below clears.
    CloseAll();
    ClearFailures();
    Testing::ResetStreamingGlobals();
    DeleteKeyCache();
    Varnholt::Error::SetErrorChain(nullptr);
}

Varnholt::File::FileHandle* StorageFolder::OpenStreamed(const std::string& path, std::uint64_t size,
                                                        const std::string& fileversion, std::uint32_t flags,
                                                        bool* loaded)
{
    const std::string key = GetFileKey(path.c_str());
    StorageRecord* record = GetStorageRecord(nullptr, key, path.c_str(), size, fileversion, flags);
    EXPECT_NE(record, nullptr);
    char name[k_partNameSize];
    EXPECT_TRUE(PartFileName(name, sizeof name, path.c_str(), "part"));
    Varnholt::File::FileHandle* handle = nullptr;
    EXPECT_TRUE(Varnholt::File::Open(name, Varnholt::File::OpenRead | Varnholt::File::OpenWrite, &handle));
    if (handle == nullptr || record == nullptr)
        return nullptr;
    // Listed before loading, so that the handle is closed at teardown even when LoadPartFile
    // fails.
    m_open.push_back(handle);
    // The size passed here is that of the part file on disk, 0 when the open has just created it,
    // and not the full size given to the record.
    AttachStreamingFileRecord(handle, record, key, FileSize(name));
    Varnholt::Thread::MutexLock guard(&record->lock);
    const bool ok = LoadPartFile(nullptr, handle);
    // A caller that passes loaded expects that loading may fail and judges it itself; without it a
    // failure fails the test. The handle is returned either way, and the record stays locked until
    // then.
    if (loaded != nullptr)
        *loaded = ok;
    else
        EXPECT_TRUE(ok);
    return handle;
}

void StorageFolder::CloseStreamed(Varnholt::File::FileHandle* handle)
{
    auto found = std::find(m_open.begin(), m_open.end(), handle);
    ASSERT_NE(found, m_open.end());
    // Removed from the list first, or CloseAll would close the same handle a second time.
    m_open.erase(found);
    Close(handle);
}

void StorageFolder::Close(Varnholt::File::FileHandle* handle)
{
    // As at a last close: the writer must be done with the handle first.
    FlushStorageWrites(nullptr, handle);
    DetachStreamingFileRecord(handle);
    Varnholt::File::Close(handle);
}

void StorageFolder::CloseAll()
{
    // Close leaves m_open alone, which keeps this loop valid; the list is emptied afterwards.
    for (Varnholt::File::FileHandle* handle : m_open)
        Close(handle);
    m_open.clear();
}

StorageRecord* StorageFolder::RecordOf(Varnholt::File::FileHandle* handle)
{
    StreamingFileRecord* file = GetStreamingFileRecord(handle);
    return file != nullptr ? file->storage : nullptr;
}

void StorageFolder::RestartStorage()
{
    CloseAll();
    StopStorageThread();
    ASSERT_TRUE(StartStorageThread());
}

std::vector<std::uint8_t> StorageFolder::BlockBytes(std::uint64_t index, std::uint64_t size)
{
    const std::uint64_t start = index * k_blockSize;
    // For a file of two and a half blocks, index 2 gives half a block and index 3 gives none.
    // Checking start first keeps the unsigned subtraction from wrapping.
    const std::uint64_t length = start < size ? std::min<std::uint64_t>(k_blockSize, size - start) : 0;
    // Block 0 is filled with 0x40 and block 1 with 0x41. The value is cut to one byte, so blocks
    // 256 apart look alike.
    return std::vector<std::uint8_t>(length, BlockByte(index));
}

// The handle must have a record attached, since the record's size decides how long the block is.
void StorageFolder::Store(Varnholt::File::FileHandle* handle, std::uint64_t index)
{
    StorageRecord* record = RecordOf(handle);
    std::vector<std::uint8_t> bytes = BlockBytes(index, record->size);
    ASSERT_TRUE(StoreDownloadedBlock(nullptr, handle, record, bytes.data(), index * k_blockSize,
                                     static_cast<std::uint32_t>(bytes.size()), false));
}

std::vector<std::uint8_t> StorageFolder::ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void StorageFolder::WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t StorageFolder::FileSize(const std::string& path)
{
    Varnholt::File::FileInfo info{};
    // A missing file gives 0, just as an empty one does.
    return Varnholt::File::GetFileInfo(path.c_str(), &info) ? info.size : 0;
}

} // namespace Varnholt::Test
