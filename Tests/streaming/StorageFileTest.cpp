// Storage-file mode: the start from a storage file (or without one), damaged
// files that load nothing, and entries written, rewritten and written again
// that a new run reads back intact.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Storage/StorageFile.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Support/TemporaryFolder.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"

namespace
{

using namespace FileStack_Streaming;

// Builds storage file images field by field.
class Image
{
public:
    // The header is 8 bytes, a 2 and the entry count. The count is not tied to the entries added
    // afterwards, which lets a test promise more entries than it writes.
    explicit Image(std::uint32_t entries)
    {
        U32(2);
        U32(entries);
    }
    // Low byte first, whatever the byte order of the machine: 258 becomes 2, 1, 0, 0.
    void U32(std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    void U64(std::uint64_t value)
    {
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    // Shorter text is padded with NULs and longer text is cut. Text exactly as long as the field
    // leaves no NUL at all.
    void Text(const std::string& text, std::size_t field)
    {
        std::string padded = text;
        padded.resize(field, '\0');
        bytes.insert(bytes.end(), padded.begin(), padded.end());
    }
    // An entry with every block present at consecutive locations; count
    // overrides the block count.
    void Entry(const std::string& path, std::uint64_t size, std::uint32_t blockSize = k_blockSize,
               std::int64_t count = -1)
    {
        // The block count is rounded up, so 2 * k_blockSize + 1 gives 3. A block size of 0 must
        // come with an explicit count, as the division is then skipped.
        const std::uint32_t blocks =
            count >= 0 ? static_cast<std::uint32_t>(count)
                       : static_cast<std::uint32_t>(size / blockSize + (size % blockSize != 0 ? 1 : 0));
        // The fields up to the block count take 260 + 32 + 4 + 1 + 8 + 8 + 4 + 4 = 321 bytes, and
        // each block record below adds 4 + 8 + 8 + 4 = 24. The sizes and positions expected by the
        // tests rest on these two numbers.
        Text(path, 260);
        Text("v1", 32);
        U32(0);
        bytes.push_back(0);
        U64(size);
        U64(std::uint64_t(blocks) * blockSize);
        U32(blockSize);
        U32(blocks);
        for (std::uint32_t i = 0; i < blocks; ++i)
        {
            U32(BlockPresent);
            U64(std::uint64_t(i) * blockSize);
            U64(std::uint64_t(i) * blockSize);
            // The last block is as long as what remains of the file. When the count is too high
            // the subtraction wraps round to a large number, and the minimum then gives a full
            // block.
            U32(static_cast<std::uint32_t>(std::min<std::uint64_t>(blockSize, size - std::uint64_t(i) * blockSize)));
        }
    }
    std::vector<std::uint8_t> bytes;
};

class StorageFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The streaming state is global and a second Storage::Initialize is refused, so each test
        // has to begin from a reset.
        Testing::ResetStreamingGlobals();
        CreateKeyCache();
        Varnholt::Error::SetErrorChain(nullptr);
    }
    void TearDown() override
    {
        // The reset comes before the key cache goes, the reverse of SetUp.
        Testing::ResetStreamingGlobals();
        DeleteKeyCache();
        Varnholt::Error::SetErrorChain(nullptr);
    }

    std::string InFolder(const std::string& name) const { return m_folder.Path() + "/" + name; }
    void Write(const std::string& path, const std::vector<std::uint8_t>& bytes) const
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The stream closes when the function returns, so the test can read the file straight
        // away.
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static bool Exists(const std::string& path) { return Varnholt::File::Exists(path.c_str()) != 0; }
    static std::string LastMessage()
    {
        const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain();
        // An empty chain gives an empty string, which lets the tables state "no error" as "".
        return record != nullptr ? record->message : "";
    }
    static std::size_t RecordCount() { return StorageRecordsInKeyOrder().size(); }
    static StorageRecord* Find(const std::string& path)
    {
        // The record is looked up by the key made from the path; the remaining arguments carry no
        // file information.
        return GetStorageRecord(nullptr, GetFileKey(path.c_str()), nullptr, 0, "", 0);
    }

    Varnholt::Test::TemporaryFolder m_folder;
};

TEST_F(StorageFile, StartsFromWhatLiesAtThePath)
{
    const std::string a = InFolder("a.bin");
    const std::string b = InFolder("b.bin");
    Image good(2);
    good.Entry(a, 3 * k_blockSize);
    good.Entry(b, 100);
    // The first entry is sound and the second claims two blocks for 100 bytes. A loader that kept
    // entries as it went would leave one record behind, while the cases expect none.
    Image badSecond(2);
    badSecond.Entry(a, 3 * k_blockSize);
    badSecond.Entry(b, 100, k_blockSize, 2);

    struct Case
    {
        const char* what;
        const std::vector<std::uint8_t>* image; // null: no file
        bool keepExisting;
        bool result;
        bool storageFileMode;
        std::size_t records;
        const char* message;
        bool fileLeft;
    };
    // keepExisting decides what a bad or absent file means. Without it the bad file is deleted and
    // the start succeeds outside storage-file mode; with it the start fails, the file is left
    // alone and the mode stays on.
    const Case cases[] = {
        {"no file", nullptr, false, true, false, 0, "", false},
        {"no file, keep", nullptr, true, false, true, 0, "Storage::Initialize - Bad existing storage file", false},
        {"good file", &good.bytes, true, true, true, 2, "", true},
        {"second entry's count wrong", &badSecond.bytes, false, true, false, 0, "", false},
        {"second entry's count wrong, keep", &badSecond.bytes, true, false, true, 0,
         "Storage::Initialize - Bad existing storage file", true},
    };
    for (const Case& c : cases)
    {
        // Needed for each case, since a second start without a reset is refused.
        Testing::ResetStreamingGlobals();
        Varnholt::Error::SetErrorChain(nullptr);
        const std::string path = InFolder("storage.dat");
        // The cases share one path, and some of them leave their file behind.
        Varnholt::File::Delete(path.c_str());
        if (c.image != nullptr)
            Write(path, *c.image);
        EXPECT_EQ(Storage::Initialize(path.c_str(), c.keepExisting), c.result) << c.what;
        EXPECT_EQ(InStorageFileMode(), c.storageFileMode) << c.what;
        EXPECT_EQ(RecordCount(), c.records) << c.what;
        EXPECT_EQ(LastMessage(), c.message) << c.what;
        EXPECT_EQ(Exists(path), c.fileLeft) << c.what;
    }

    // The good file's records are as it says, to be checked at their next open.
    Testing::ResetStreamingGlobals();
    Write(InFolder("storage.dat"), good.bytes);
    ASSERT_TRUE(Storage::Initialize(InFolder("storage.dat").c_str(), true));
    StorageRecord* record = Find(a);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->fresh, 0);
    EXPECT_EQ(record->size, 3 * k_blockSize);
    EXPECT_EQ(record->storagePosition, 8u);
    ASSERT_EQ(record->blocks.size(), 3u);
    EXPECT_EQ(record->blocks[2].location, 2 * k_blockSize);
    // The first entry starts after the 8 header bytes and has three block records, so the second
    // starts at 8 + 321 + 72 = 401.
    EXPECT_EQ(Find(b)->storagePosition, 8u + 321 + 3 * 24);

    // A second start is refused.
    EXPECT_FALSE(Storage::Initialize(InFolder("storage.dat").c_str(), true));
    EXPECT_EQ(LastMessage(), "Storage::Initialize - s_storageReady said we've been here");
}

TEST_F(StorageFile, DamagedImagesLoadNothing)
{
    // LoadStorageFile is called here without Storage::Initialize, so the test starts the storage
    // thread itself.
    ASSERT_TRUE(StartStorageThread());
    const std::string a = InFolder("a.bin");
    Image good(1);
    // Three blocks, the last of a single byte, make an image of 8 + 321 + 72 = 401 bytes.
    good.Entry(a, 2 * k_blockSize + 1);

    auto cut = [&](std::size_t size) {
        std::vector<std::uint8_t> bytes = good.bytes;
        bytes.resize(size);
        return bytes;
    };
    Image zeroBlockSize(1);
    zeroBlockSize.Entry(a, 100, 0, 0);
    Image countTooHigh(1);
    countTooHigh.Entry(a, 100, k_blockSize, 2);
    Image noNul(1);
    noNul.Text(std::string(260, 'p'), 260);
    // The 260 path bytes and these 61 make up the full 321, so the entry is not cut short.
    noNul.bytes.resize(noNul.bytes.size() + 61, 0);
    std::vector<std::uint8_t> versionNoNul = good.bytes;
    // The version field follows the 8 header bytes and the 260 of the path. Filling its 32 bytes
    // overwrites the NUL after "v1".
    std::fill(versionNoNul.begin() + 8 + 260, versionNoNul.begin() + 8 + 292, 'v');

    struct Case
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool result;
    };
    // Two of the cuts miss a boundary by one byte: 320 of the 321 bytes before the block records,
    // and the last byte of the last block record. An image that ends exactly between entries is
    // accepted even if its header counts more.
    const Case cases[] = {
        {"fewer than 8 bytes", cut(7), false},
        {"header cut short", cut(8 + 320), false},
        {"block records cut short", cut(good.bytes.size() - 1), false},
        {"block size 0", zeroBlockSize.bytes, false},
        {"block count not the size's", countTooHigh.bytes, false},
        {"path without its NUL", noNul.bytes, false},
        {"fileversion without its NUL", versionNoNul, false},
        {"no entries", Image(0).bytes, true},
        {"fewer entries than counted, ending at a boundary", Image(5).bytes, true},
        {"good", good.bytes, true},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(LoadStorageFile(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), c.result) << c.what;
        // The images without entries load successfully but are just 8 bytes long, so they must
        // leave no record.
        EXPECT_EQ(RecordCount(), c.result && c.bytes.size() > 8 ? 1u : 0u) << c.what;
        // A record left by one case would be counted in the next.
        RemoveStorageRecord(a.c_str());
    }
}

TEST_F(StorageFile, EntriesWrittenRewrittenAndWrittenAgainReloadIntact)
{
    const std::string path = InFolder("storage.dat");
    // With keepExisting set a start without a file fails, so an image with no entries is put there
    // first.
    Write(path, Image(0).bytes);
    ASSERT_TRUE(Storage::Initialize(path.c_str(), true));
    ASSERT_TRUE(InStorageFileMode());

    // Made in the reverse of key order, so the rewrite moves every entry.
    const std::vector<std::string> names = {"c.bin", "b.bin", "a.bin"};
    const std::uint64_t sizes[] = {5 * k_blockSize, 100, 2 * k_blockSize + 7};
    std::vector<StorageRecord*> records;
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        const std::string file = InFolder(names[i]);
        records.push_back(CreateStorageRecord(GetFileKey(file.c_str()), file.c_str(), sizes[i], "v1", 0));
        ASSERT_NE(records.back(), nullptr);
    }
    // Each entry is in the file as soon as its record is created: 8 + 963 + 216 = 1187 bytes for
    // three entries with nine blocks in total.
    EXPECT_EQ(StorageFileSize(), 8u + 3 * 321 + (5 + 1 + 3) * 24);

    // The record is changed and its entry written under one hold of the storage lock. dataEnd
    // becomes the end of the block set last, not the highest end so far.
    auto setBlock = [](StorageRecord* record, std::uint64_t index, std::uint64_t location) {
        Varnholt::Thread::MutexLock guard(StorageLock());
        record->blocks[index].state = BlockPresent;
        record->blocks[index].location = location;
        record->dataEnd = location + k_blockSize;
        return WriteStorageEntry(record, static_cast<std::int64_t>(index));
    };
    // These two are written while the entries still lie in the order of creation, so the rewrite
    // has to carry them over.
    EXPECT_TRUE(setBlock(records[0], 4, 0));
    EXPECT_TRUE(setBlock(records[2], 1, k_blockSize));
    {
        Varnholt::Thread::MutexLock guard(StorageLock());
        // The caller holds the storage lock during the rewrite, as it does for WriteStorageEntry.
        EXPECT_TRUE(RewriteStorageFile());
    }
    // The positions follow the entries: "a" is first now.
    EXPECT_EQ(records[2]->storagePosition, 8u);
    // Each entry is written once more after the move. A record with an outdated position would
    // write over another entry, and the reload would show it.
    EXPECT_TRUE(setBlock(records[0], 0, 2 * k_blockSize));
    EXPECT_TRUE(setBlock(records[1], 0, 3 * k_blockSize));
    EXPECT_TRUE(setBlock(records[2], 2, 4 * k_blockSize));

    // A new run reads every entry back as it was left.
    Testing::ResetStreamingGlobals();
    ASSERT_TRUE(Storage::Initialize(path.c_str(), true));
    ASSERT_EQ(RecordCount(), 3u);
    struct Expected
    {
        std::size_t record;
        std::uint64_t index;
        std::uint64_t location;
    };
    // The index into names, the block and its location. For "c.bin" and "a.bin" one block was set
    // before the rewrite and one after it.
    const Expected present[] = {{0, 4, 0}, {0, 0, 2 * k_blockSize}, {1, 0, 3 * k_blockSize},
                                {2, 1, k_blockSize}, {2, 2, 4 * k_blockSize}};
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        StorageRecord* loaded = Find(InFolder(names[i]));
        ASSERT_NE(loaded, nullptr) << names[i];
        EXPECT_EQ(loaded->size, sizes[i]) << names[i];
        EXPECT_EQ(loaded->fileversion, "v1") << names[i];
        std::size_t presentCount = 0;
        for (const BlockEntry& block : loaded->blocks)
            presentCount += block.state == BlockPresent ? 1 : 0;
        std::size_t expectedCount = 0;
        for (const Expected& e : present)
        {
            if (e.record != i)
                continue;
            ++expectedCount;
            EXPECT_EQ(loaded->blocks[e.index].state, BlockPresent) << names[i] << " " << e.index;
            EXPECT_EQ(loaded->blocks[e.index].location, e.location) << names[i] << " " << e.index;
        }
        // Comparing the counts also catches blocks marked present that were never set.
        EXPECT_EQ(presentCount, expectedCount) << names[i];
    }
    // Block 0 was set last, at 2 * k_blockSize, so the data ends one block after that.
    EXPECT_EQ(Find(InFolder("c.bin"))->dataEnd, 3 * k_blockSize);
}

TEST_F(StorageFile, PathsTooLongForAnEntryAreNotStored)
{
    const std::string path = InFolder("storage.dat");
    Write(path, Image(0).bytes);
    ASSERT_TRUE(Storage::Initialize(path.c_str(), true));
    // The name alone fills the 260 bytes of the path field. With the folder in front and the
    // closing NUL it cannot fit.
    const std::string longPath = InFolder(std::string(260, 'x'));
    StorageRecord* record = CreateStorageRecord(GetFileKey(longPath.c_str()), longPath.c_str(), 10, "v1", 0);
    // The record itself is still made in memory; it is the entry in the file that is refused.
    ASSERT_NE(record, nullptr);
    EXPECT_FALSE(WriteStorageEntry(record, -1));
    // Just the header remains, so neither creating the record nor the refused write has added
    // bytes to the file.
    EXPECT_EQ(StorageFileSize(), 8u);
}

} // namespace
