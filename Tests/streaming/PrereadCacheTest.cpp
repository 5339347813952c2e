// The read-ahead cache: its geometry, its start and shutdown, the per-file
// tables and the filling of wanted blocks through the layer below.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Preread/PrereadCache.h"
#include "Support/TemporaryFolder.h"
#include "System/File/FileStack.h"

namespace
{

namespace File = Varnholt::File;

// MakeFile's pattern repeats after 251 bytes and 4096 mod 251 is 80, so block 0 starts with byte
// 0, block 1 with 80 and block 2 with 160. Data taken from the wrong block therefore shows at its
// first byte.
constexpr std::uint32_t k_block = 4096;

class PrereadCacheTest : public ::testing::Test
{
protected:
    void SetUp() override { FileStack_Streaming::CreateKeyCache(); }
    void TearDown() override
    {
        // Runs after a failed ASSERT too. A cache left running would refuse the next test's start
        // with another geometry.
        ShutdownPrereadCache();
        FileStack_Streaming::DeleteKeyCache();
    }

    // A file of the given size whose byte i is i mod 251.
    std::string MakeFile(const char* name, std::size_t size)
    {
        const std::string path = m_folder.Path() + "/" + name;
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
        std::FILE* file = std::fopen(path.c_str(), "wb");
        // An ASSERT would return without a value, which a function returning a string does not
        // allow, so the null check below guards the write instead.
        EXPECT_NE(file, nullptr);
        if (file != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
        }
        return path;
    }

    Varnholt::Test::TemporaryFolder m_folder;
};

TEST_F(PrereadCacheTest, StartUpGeometry)
{
    // 134217728 / 65536 gives the 2048 slots expected below.
    ASSERT_TRUE(InitializePrereadCache(65536, 134217728));
    EXPECT_EQ(PrereadSlotCount(), 2048u);
    EXPECT_TRUE(PrereadCacheThreadRunning());
    // The slots lie back to back, so slot n starts n * 65536 bytes after slot 0. Index 2048 is one
    // past the last slot and gives null.
    EXPECT_EQ(PrereadSlotMemory(1) - PrereadSlotMemory(0), 65536);
    EXPECT_EQ(PrereadSlotMemory(2047) - PrereadSlotMemory(0), 2047 * 65536);
    EXPECT_EQ(PrereadSlotMemory(2048), nullptr);
    for (std::int32_t slot : {0, 1024, 2047}) EXPECT_FALSE(PrereadSlotUsed(slot));

    EXPECT_TRUE(InitializePrereadCache(65536, 134217728));
    // The slot count is rounded down: the 100 extra bytes do not make up a slot, so this still
    // asks for 2048 and matches the running cache.
    EXPECT_TRUE(InitializePrereadCache(65536, 134217728 + 100)); // same slot count
    // Another slot size, or the same size with 100 slots, is refused while a cache runs, and the
    // running cache keeps its 2048 slots.
    EXPECT_FALSE(InitializePrereadCache(32768, 134217728));
    EXPECT_FALSE(InitializePrereadCache(65536, 65536 * 100));
    EXPECT_EQ(PrereadSlotCount(), 2048u);
}

TEST_F(PrereadCacheTest, ShutdownWithoutStartThenStartAgain)
{
    ShutdownPrereadCache();
    EXPECT_EQ(PrereadSlotCount(), 0u);
    EXPECT_FALSE(PrereadCacheThreadRunning());

    ASSERT_TRUE(InitializePrereadCache(65536, 134217728));
    ShutdownPrereadCache();
    EXPECT_EQ(PrereadSlotCount(), 0u);
    EXPECT_FALSE(PrereadCacheThreadRunning());
    ShutdownPrereadCache(); // a second stop does nothing

    // Once freed, another geometry is a new cache.
    ASSERT_TRUE(InitializePrereadCache(k_block, k_block * 4));
    EXPECT_EQ(PrereadSlotCount(), 4u);
    EXPECT_TRUE(PrereadCacheThreadRunning());
}

TEST_F(PrereadCacheTest, FileTables)
{
    const std::string path = MakeFile("data.bin", k_block * 2 + 100);
    EXPECT_EQ(GetPrereadFileRecord(path.c_str(), -1), nullptr); // no cache yet
    ASSERT_TRUE(InitializePrereadCache(k_block, k_block * 4));

    // With -1 the size is taken from the file on disk: 8292 bytes, rounded up to three blocks.
    PrereadFileRecord* record = GetPrereadFileRecord(path.c_str(), -1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fileSize, k_block * 2 + 100u);
    EXPECT_EQ(record->blockSize, k_block);
    ASSERT_EQ(record->blocks.size(), 3u);
    for (const PrereadBlockEntry& entry : record->blocks) {
        EXPECT_EQ(entry.wanted, 0u);
        EXPECT_EQ(entry.valid, 0u);
        EXPECT_EQ(entry.slot, -1);
    }
    // The same file under another spelling is the same table.
    const std::string other = m_folder.Path() + "/./DATA.BIN";
    // The existing record wins over the size passed in. Had 12345 been used, the table would have
    // four blocks instead of three.
    EXPECT_EQ(GetPrereadFileRecord(other.c_str(), 12345), record);

    EXPECT_EQ(GetPrereadFileRecord(m_folder.Path().c_str(), -1), nullptr);                      // a folder
    EXPECT_EQ(GetPrereadFileRecord((m_folder.Path() + "/missing").c_str(), -1), nullptr);      // no file
    // INT64_MAX / 4096 is about 2^51 blocks, which must be refused before a table of that length
    // is attempted.
    EXPECT_EQ(GetPrereadFileRecord((m_folder.Path() + "/huge").c_str(), INT64_MAX), nullptr);  // too many blocks
    // A size that is given needs no file on disk. Size 0 yields a record with an empty table,
    // which callers must tell apart from null.
    PrereadFileRecord* given = GetPrereadFileRecord((m_folder.Path() + "/given").c_str(), 0);
    ASSERT_NE(given, nullptr);
    EXPECT_TRUE(given->blocks.empty());
}

TEST_F(PrereadCacheTest, FillsWantedBlocksOnly)
{
    const std::string path = MakeFile("data.bin", k_block * 2 + 100);
    ASSERT_TRUE(InitializePrereadCache(k_block, k_block * 4));
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle));
    // FillPrereadBlock reads through the layer it is handed, so the test picks the Posix layer
    // itself.
    File::FileStack* lower = File::FindLayer(&File::FileStack_Posix);
    ASSERT_NE(lower, nullptr);
    PrereadFileRecord* record = GetPrereadFileRecord(path.c_str(), -1);
    ASSERT_NE(record, nullptr);

    // Offset first, then length: 4096 / 4096 selects block 1.
    const PrereadRequest second = {k_block, k_block};
    EXPECT_FALSE(FillPrereadBlock(lower, handle, &second)); // not wanted
    EXPECT_EQ(record->blocks[1].slot, -1);

    // Blocks are marked wanted directly in the shared record, which FillPrereadBlock consults
    // through the same file.
    record->blocks[1].wanted = 1;
    record->blocks[2].wanted = 1;
    ASSERT_TRUE(FillPrereadBlock(lower, handle, &second));
    ASSERT_GE(record->blocks[1].slot, 0);
    EXPECT_EQ(record->blocks[1].valid, 1u);
    EXPECT_TRUE(PrereadSlotUsed(record->blocks[1].slot));
    const std::uint8_t* bytes = PrereadSlotMemory(record->blocks[1].slot);
    for (std::uint32_t i = 0; i < k_block; ++i) ASSERT_EQ(bytes[i], (k_block + i) % 251) << i;

    // The short last block is padded with zero bytes.
    const PrereadRequest last = {k_block * 2, 100};
    // The request is for the file's remaining 100 bytes, not for a whole block. It must take a
    // second slot and leave block 1's slot alone.
    ASSERT_TRUE(FillPrereadBlock(lower, handle, &last));
    ASSERT_GE(record->blocks[2].slot, 0);
    EXPECT_NE(record->blocks[2].slot, record->blocks[1].slot);
    bytes = PrereadSlotMemory(record->blocks[2].slot);
    for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], (k_block * 2 + i) % 251) << i;
    for (std::uint32_t i = 100; i < k_block; ++i) ASSERT_EQ(bytes[i], 0) << i;

    // Ranges that are not one block of the file.
    const PrereadRequest cases[] = {
        {k_block * 3, 10},          // beyond the last block
        {k_block, k_block + 1},     // larger than a slot
        {k_block + 10, k_block},    // runs into the next block
    };
    // The third range starts inside block 1, which is wanted, but 4106 + 4096 = 8202 ends ten
    // bytes into block 2. A slot holds one block, so none of these ranges can be filled.
    for (const PrereadRequest& request : cases) EXPECT_FALSE(FillPrereadBlock(lower, handle, &request));
    File::Close(handle);
}

TEST_F(PrereadCacheTest, FailedReadLeavesTheBlockWithoutSlot)
{
    const std::string path = MakeFile("data.bin", k_block);
    ASSERT_TRUE(InitializePrereadCache(k_block, k_block * 2));
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle));
    PrereadFileRecord* record = GetPrereadFileRecord(path.c_str(), -1);
    ASSERT_NE(record, nullptr);
    // The block is wanted and the range is right, so the refusal below comes from the failed read.
    record->blocks[0].wanted = 1;
    // The null layer fails every read.
    File::FileStack* null = File::FindLayer(&File::FileStack_Null);
    ASSERT_NE(null, nullptr);
    const PrereadRequest request = {0, k_block};
    EXPECT_FALSE(FillPrereadBlock(null, handle, &request));
    EXPECT_EQ(record->blocks[0].slot, -1);
    EXPECT_EQ(record->blocks[0].valid, 0u);
    // The failed fill must not keep a slot in use, or repeated failures would use up the cache of
    // two slots.
    EXPECT_FALSE(PrereadSlotUsed(0));
    File::Close(handle);
}

} // namespace
