#pragma once

// A fixture for storage tests: a fresh temporary folder, the file-key
// cache and the streaming globals as at program start, with the storage
// started and the failing layer (FailingLayer.h) on top of the file stack,
// disarmed; streamed handles opened on ".part" files in the folder, and
// block data in which every byte names its block.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Streaming/Storage/StorageRecord.h"
#include "Support/TemporaryFolder.h"

namespace Varnholt::Test
{

class StorageFolder : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string InFolder(const std::string& name) const { return m_folder.Path() + "/" + name; }

    // Opens (creating when missing) the ".part" file of the path through the
    // head, gets its storage record and attaches it, as the streaming layer
    // does at an open. loaded: whether LoadPartFile succeeded.
    Varnholt::File::FileHandle* OpenStreamed(const std::string& path, std::uint64_t size,
                                             const std::string& fileversion = "v1", std::uint32_t flags = 0,
                                             bool* loaded = nullptr);
    // Writes what is queued for the handle, detaches the record and closes
    // the handle (the record stays).
    void CloseStreamed(Varnholt::File::FileHandle* handle);
    // The record attached to the handle.
    static FileStack_Streaming::StorageRecord* RecordOf(Varnholt::File::FileHandle* handle);
    // Stops and restarts the storage, as a new run would.
    void RestartStorage();

    // The bytes of block index of a file of the size: every byte names it.
    static std::vector<std::uint8_t> BlockBytes(std::uint64_t index, std::uint64_t size);
    static std::uint8_t BlockByte(std::uint64_t index) { return static_cast<std::uint8_t>(0x40 + index); }
    // Hands block index to the writer (a copy of BlockBytes).
    static void Store(Varnholt::File::FileHandle* handle, std::uint64_t index);

    static std::vector<std::uint8_t> ReadBytes(const std::string& path);
    static void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
    static std::uint64_t FileSize(const std::string& path);

private:
    // Flushes the handle's queued writes, detaches its record and closes it.
    static void Close(Varnholt::File::FileHandle* handle);
    void CloseAll();

    TemporaryFolder m_folder;
    std::vector<Varnholt::File::FileHandle*> m_open;
};

} // namespace Varnholt::Test
