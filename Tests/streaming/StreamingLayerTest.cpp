// The streaming layer on top of the file stack: opens, reads and closes of
// manifest files, their information, listings, writes refused, "no storage"
// files and the streaming queries.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/FileStackStreaming.h"
#include "Streaming/Storage/PartFile.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Support/StreamingLayerFolder.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"

namespace
{

namespace File = Varnholt::File;
using namespace FileStack_Streaming;

// Blocks 0 to 2 are full and block 3 holds the last 100 bytes, so a read that starts at 3 *
// k_blockSize touches the short block alone.
constexpr std::uint64_t k_size = 3 * k_blockSize + 100; // four blocks, the last one short

// Every test starts from the same manifest and then decides for itself which bytes exist, either
// by writing a local file or by handing over blocks with StoreBlock. A read of a block that was
// not handed over is expected to fail, which several tests rely on.
class StreamingLayer : public Varnholt::Test::StreamingLayerFolder
{
protected:
    void SetUp() override
    {
        StreamingLayerFolder::SetUp();
        // Level.krv and Town.krv differ in size, 500 against 600, so a lookup that finds the wrong
        // entry shows up in the size. A manifest that does not load fails here fatally, and the
        // test body is then not run.
        ASSERT_TRUE(LoadManifest(FileLines("data.krv", k_size) + FileLines("Maps", 0) +
                                 FileLines("Maps/Level.krv", 500) + FileLines("Maps/Town.krv", 600) +
                                 FileLines("nostore.bin", 700, k_flagNoStorage)))
            << LastMessage();
    }

    std::string Data() const { return InFolder("data.krv"); }

    // Reads count bytes at position through the head; *got is the count the
    // layers answer, also when the read fails.
    static bool ReadAt(File::FileHandle* handle, std::uint64_t position, std::uint32_t count,
                       std::vector<std::uint8_t>* out, std::uint32_t* got)
    {
        // The buffer is exactly as long as the request, and its zeros keep bytes of an earlier
        // read from passing as delivered ones.
        out->assign(count, 0);
        File::FileStackParams params{};
        // The count field works both ways: it carries the requested length in and the delivered
        // length out. That is why the request is built by hand here and the count is copied out
        // whatever the result is.
        params.op = File::OpReadAt;
        params.file = handle;
        params.buffer = out->data();
        params.count = count;
        params.position = position;
        // A false result can still come with bytes. Asking for two blocks when only the first is
        // stored gives false and a count of one block.
        const bool result = File::Dispatch(&params);
        *got = params.count;
        return result;
    }
};

// A local file that already has the full manifest size is opened as an ordinary file. The handle
// then does not count as streamed, and no ".part" file appears beside it.
TEST_F(StreamingLayer, CompleteLocalCopyIsUsedWithoutPartFile)
{
    const std::vector<std::uint8_t> bytes = Content(k_size);
    WriteBytes(Data(), bytes);
    File::FileHandle* handle = OpenRead(Data());
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(IsStreamedHandle(handle));
    std::vector<std::uint8_t> out;
    std::uint32_t got = 0;
    EXPECT_TRUE(ReadAt(handle, 0, 200, &out, &got));
    EXPECT_EQ(got, 200u);
    EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), 200));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_FALSE(FileExists(Data() + ".part"));
    EXPECT_FALSE(IsStreamedFile(Data().c_str()));
}

// Opens of one streamed file share a handle and are counted, so each successful open needs its own
// close. Only the last close gives the handle up.
TEST_F(StreamingLayer, OpenedTwiceIsOneHandleUntilTheLastClose)
{
    File::FileHandle* first = OpenRead(Data());
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(IsStreamedHandle(first));
    EXPECT_TRUE(FileExists(Data() + ".part"));
    // Block 0 has to be stored before the read below, which takes bytes 10 to 109 and so stays
    // inside it.
    StoreBlock(first, 0);
    File::FileHandle* second = OpenRead(Data());
    EXPECT_EQ(first, second);

    // Both pointers are the same handle, so this close may only lower the count. If it released
    // the handle, the read through the second pointer would use a dead one.
    EXPECT_TRUE(File::Close(first));
    std::vector<std::uint8_t> out;
    std::uint32_t got = 0;
    EXPECT_TRUE(ReadAt(second, 10, 100, &out, &got));
    EXPECT_EQ(got, 100u);
    EXPECT_TRUE(File::Close(second));
    // After the last close the record for this key has a count of zero and no handle, so a later
    // open cannot pick up the closed one.
    StorageRecord* record = GetStorageRecord(nullptr, GetFileKey(Data().c_str()), nullptr, 0, "", 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->openCount, 0);
    EXPECT_EQ(record->handle, nullptr);
}

TEST_F(StreamingLayer, ReadsServeStoredBlocksAndStopAtTheFirstMissing)
{
    File::FileHandle* handle = OpenRead(Data());
    ASSERT_NE(handle, nullptr);
    // The blocks arrive as 2, 0, 1, so a read that took a block's arrival order for its place in
    // the file would return the wrong bytes.
    for (std::uint64_t index : {2u, 0u, 1u})
        StoreBlock(handle, index);
    const std::vector<std::uint8_t> bytes = Content(k_size);

    struct Case
    {
        const char* what;
        std::uint64_t position;
        std::uint32_t count;
        bool result;
        std::uint32_t got;
    };
    // Blocks 0 to 2 are stored and block 3 is not. The second case takes the last 10 bytes of
    // block 0, all of block 1 and the first 10 of block 2. The third gets block 2 whole and stops
    // at block 3, so it answers false with k_blockSize bytes. A read of nothing, or one starting
    // at or past the end, is false with a count of 0.
    const Case cases[] = {
        {"inside one block", 5, 100, true, 100},
        {"across stored blocks", k_blockSize - 10, k_blockSize + 20, true, k_blockSize + 20},
        {"up to a block not stored", 2 * k_blockSize, 2 * k_blockSize, false, k_blockSize},
        {"only the block not stored", 3 * k_blockSize, 50, false, 0},
        {"at the end", k_size, 10, false, 0},
        {"beyond the end", k_size + 5000, 10, false, 0},
        {"nothing", 0, 0, false, 0},
    };
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> out;
        std::uint32_t got = 12345;
        EXPECT_EQ(ReadAt(handle, c.position, c.count, &out, &got), c.result) << c.what;
        EXPECT_EQ(got, c.got) << c.what;
        // The guard also keeps the comparison from forming a pointer past the expected bytes, as
        // the case 5000 bytes beyond the end would.
        if (got > 0)
        {
            EXPECT_EQ(0, std::memcmp(out.data(), bytes.data() + c.position, got)) << c.what;
        }
    }

    // Once the last block is stored, a read beyond the size gives exactly
    // the rest of the file.
    StoreBlock(handle, 3);
    std::vector<std::uint8_t> out;
    std::uint32_t got = 0;
    // The count is cut at the file size and the read still succeeds. Only a start at or past the
    // end, or a missing block, makes it fail.
    EXPECT_TRUE(ReadAt(handle, 0, static_cast<std::uint32_t>(k_size) + 1000, &out, &got));
    ASSERT_EQ(got, k_size);
    EXPECT_EQ(0, std::memcmp(out.data(), bytes.data(), k_size));

    // No current position: a plain read is refused.
    std::uint32_t count = 10;
    EXPECT_FALSE(File::Read(handle, out.data(), &count));
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingLayer, InterleavedBlocksReadBackExactly)
{
    // Two download threads leave the blocks of neighbouring ranges
    // alternating in the ".part" file; a read gathers them from wherever
    // they lie, skipping the blocks of other reads in between.
    constexpr std::uint64_t size = 11 * k_blockSize + 300; // twelve blocks, the last one short
    ASSERT_TRUE(LoadManifest(FileLines("big.krv", size))) << LastMessage();
    File::FileHandle* handle = OpenRead(InFolder("big.krv"));
    ASSERT_NE(handle, nullptr);
    // Stored in this order, block 6 comes between 0 and 1, and block 10 between 4 and 5. Reading
    // blocks 0 to 3 therefore has to pass over 6, 7 and 8.
    for (std::uint64_t index : {0u, 6u, 1u, 7u, 2u, 8u, 3u, 9u, 4u, 10u, 5u, 11u})
        StoreBlock(handle, index);
    ASSERT_TRUE(File::Flush(handle));
    const std::vector<std::uint8_t> bytes = Content(size);

    struct Case
    {
        const char* what;
        std::uint64_t position;
        std::uint32_t count;
    };
    // The unaligned case starts at byte 7 of block 1 and ends after 7 bytes of block 7, so it
    // touches seven blocks of both ranges. The 18 bytes are the last 9 of block 4 and the first 9
    // of block 5. The last case adds up to 11 * k_blockSize + 300, exactly the end of the file.
    const Case cases[] = {
        {"the whole file", 0, static_cast<std::uint32_t>(size)},
        {"one range, every other block on disk", 0, 4 * k_blockSize},
        {"across both ranges, unaligned", k_blockSize + 7, 6 * k_blockSize},
        {"neighbours far apart", 5 * k_blockSize - 9, 18},
        {"to the short last block", 9 * k_blockSize + 1, 2 * k_blockSize + 299},
    };
    for (const Case& c : cases)
    {
        std::vector<std::uint8_t> out;
        std::uint32_t got = 0;
        EXPECT_TRUE(ReadAt(handle, c.position, c.count, &out, &got)) << c.what;
        ASSERT_EQ(got, c.count) << c.what;
        EXPECT_EQ(0, std::memcmp(out.data(), bytes.data() + c.position, got)) << c.what;
    }
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingLayer, BlocksSurviveAReopenAndAnOpenThatWouldCreate)
{
    File::FileHandle* handle = OpenRead(Data());
    ASSERT_NE(handle, nullptr);
    StoreBlock(handle, 1);
    ASSERT_TRUE(File::Close(handle));
    // The copy is taken after the close, so it includes whatever closing writes. It is compared
    // with the file after the second open and close.
    const std::vector<std::uint8_t> part = ReadBytes(Data() + ".part");

    // Create-or-truncate, truncate and delete-after-open are not passed on to
    // the ".part" file.
    ASSERT_TRUE(File::Open(Data().c_str(),
                           File::OpenRead | File::OpenWrite | File::OpenCreateOrTruncate | File::OpenDeleteAfterOpen |
                               File::OpenTruncate,
                           &handle));
    EXPECT_TRUE(IsStreamedHandle(handle));
    std::vector<std::uint8_t> out;
    std::uint32_t got = 0;
    // Nothing was stored since the reopen, so block 1 can only come from what the first open left
    // behind.
    EXPECT_TRUE(ReadAt(handle, k_blockSize, 64, &out, &got));
    EXPECT_EQ(0, std::memcmp(out.data(), Content(k_size).data() + k_blockSize, 64));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(ReadBytes(Data() + ".part"), part);
    // The creating flags must not leave a file under the plain name either, since a local file
    // there could be taken for the real data.
    EXPECT_FALSE(FileExists(Data()));
}

TEST_F(StreamingLayer, WritesToStreamedFilesAreRefused)
{
    File::FileHandle* handle = OpenRead(Data());
    ASSERT_NE(handle, nullptr);
    StoreBlock(handle, 0);
    // Flushing first gets pending block data out of the way, so a difference in the later
    // comparison can only come from one of the refused calls.
    ASSERT_TRUE(File::Flush(handle));
    const std::vector<std::uint8_t> part = ReadBytes(Data() + ".part");
    const char text[] = "overwrite";
    std::uint32_t count = sizeof text;
    EXPECT_FALSE(File::Write(handle, text, &count));
    // The message is checked right after the first refusal, before the next two calls can record
    // messages of their own.
    EXPECT_EQ(LastMessage(), "FileStack_Streaming - Streamed files are read-only: " + Data());
    EXPECT_FALSE(File::WriteAllAt(handle, text, 0, sizeof text));
    EXPECT_FALSE(File::SetEndOfFile(handle, 0, File::SeekStart));
    EXPECT_EQ(ReadBytes(Data() + ".part"), part);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingLayer, NoStorageFilesTouchNoStorage)
{
    const std::string path = InFolder("nostore.bin");
    File::FileHandle* handle = OpenRead(path);
    ASSERT_NE(handle, nullptr);
    // The handle has no file descriptor beneath it, so its size of 700 comes from the manifest.
    EXPECT_EQ(handle->descriptor, -1);
    EXPECT_FALSE(IsStreamedHandle(handle));
    EXPECT_EQ(File::GetFileInfoByHandle(handle)->size, 700u);
    std::vector<std::uint8_t> out(10);
    // The count goes in as 99 and has to come back as 0, so a refusal that left it untouched would
    // be noticed.
    std::uint32_t got = 99;
    EXPECT_FALSE(File::ReadAt(handle, out.data(), 0, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(LastMessage(), "FileStack_Streaming - File is not stored: " + path);
    // Flush and Close have to succeed although there is no descriptor to act on, so callers need
    // no special path for these files.
    EXPECT_TRUE(File::Flush(handle));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_FALSE(FileExists(path + ".part"));
    EXPECT_FALSE(IsStreamedFile(path.c_str()));
}

TEST_F(StreamingLayer, InformationAndExists)
{
    File::CreateDirectory(InFolder("Maps").c_str(), false);
    File::FileInfo info{};
    struct Case
    {
        std::string path;
        std::uint32_t type;
        std::uint64_t size;
    };
    // The folder answers with size 0 but with the same attributes and regular flag as the files,
    // so only the type tells them apart.
    const Case cases[] = {
        {Data(), File::file, k_size},
        {InFolder("Maps"), File::directory, 0},
        {InFolder("Maps/Town.krv"), File::file, 600},
        {InFolder("MAPS/TOWN.KRV"), File::file, 600}, // keys ignore case
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(File::Exists(c.path.c_str()), c.type) << c.path;
        ASSERT_TRUE(File::GetFileInfo(c.path.c_str(), &info)) << c.path;
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.size, c.size) << c.path;
        EXPECT_EQ(info.attributes, File::k_attributeFile) << c.path;
        EXPECT_EQ(info.regular, 1) << c.path;
    }
    EXPECT_EQ(File::Exists(InFolder("other").c_str()), File::missing);

    // By handle: the manifest size, not the ".part" file's.
    File::FileHandle* handle = OpenRead(Data());
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(File::GetOpenFileInfo(handle, &info));
    EXPECT_EQ(info.size, k_size);
    EXPECT_STREQ(info.name, Data().c_str());
    EXPECT_EQ(File::GetFileInfoByHandle(handle)->size, k_size);
    EXPECT_TRUE(File::Close(handle));
}

// Handed to Enumerate as user data and filled by Collect. The names are copied into strings, so
// they can be compared after the enumeration has ended.
struct Listing
{
    std::vector<std::string> names;
    std::vector<std::uint32_t> folders;
    // Larger than any listing in these tests, so by default the enumeration runs to its end.
    std::size_t stopAfter = 1000;
};

// The entry is recorded before the limit is checked, so a limit of 2 leaves exactly two names.
// Returning false ends the enumeration.
bool Collect(File::DirectoryEntry* entry)
{
    auto* listing = static_cast<Listing*>(entry->userData);
    listing->names.push_back(entry->name);
    listing->folders.push_back(entry->isDirectory);
    return listing->names.size() < listing->stopAfter;
}

TEST_F(StreamingLayer, ListingsMergeLocalAndStreamedEntries)
{
    // Maps is not on disk yet, so this call has to create it together with sub.
    File::CreateDirectory(InFolder("Maps/sub").c_str(), true);
    WriteBytes(InFolder("Maps/TOWN.krv"), {1, 2, 3}); // on disk under another case
    WriteBytes(InFolder("Maps/alpha.txt"), {1});

    Listing all;
    ASSERT_TRUE(File::Enumerate(InFolder("Maps").c_str(), &all, Collect, false));
    // The order ignores case; by byte value "Level.krv" and "TOWN.krv" would come before
    // "alpha.txt". Town.krv is in the manifest and on disk but is listed once, with the spelling
    // found on disk.
    EXPECT_EQ(all.names, (std::vector<std::string>{"alpha.txt", "Level.krv", "sub", "TOWN.krv"}));
    EXPECT_EQ(all.folders, (std::vector<std::uint32_t>{0, 0, 1, 0}));

    Listing early;
    early.stopAfter = 2;
    // A listing stopped by its callback also answers false, so the result alone does not tell a
    // stop from a failure.
    EXPECT_FALSE(File::Enumerate(InFolder("Maps").c_str(), &early, Collect, false));
    EXPECT_EQ(early.names.size(), 2u);

    // A folder the layer below cannot list is a failure; the callback is
    // never called.
    Listing missing;
    EXPECT_FALSE(File::Enumerate(InFolder("nowhere").c_str(), &missing, Collect, false));
    EXPECT_TRUE(missing.names.empty());

    // This lists manifest entries only, so alpha.txt and sub are absent and the town file has its
    // manifest spelling. The folder is found although it is asked for in lower case.
    EXPECT_EQ(ListManifestFolder(InFolder("maps").c_str()), (std::vector<std::string>{"Level.krv", "Town.krv"}));
}

TEST_F(StreamingLayer, QueriesAndPartFilePath)
{
    char buffer[1024];
    std::strcpy(buffer, Data().c_str());
    EXPECT_FALSE(IsStreamedFile(buffer));
    // The buffer is both input and output: it holds the path going in and is rewritten in place,
    // with its full capacity as the limit.
    StreamingPartFilePath(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), Data()); // never opened: unchanged

    File::FileHandle* handle = OpenRead(Data());
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(IsStreamedFile(Data().c_str()));
    EXPECT_FALSE(IsStreamedFile(nullptr));
    EXPECT_FALSE(IsStreamedHandle(nullptr));

    // A ".part" name that does not fit leaves the buffer as it was.
    std::vector<char> small(Data().size() + 3);
    // The suffix and the terminator need 6 bytes beyond the path, and this buffer has 3.
    std::strcpy(small.data(), Data().c_str());
    StreamingPartFilePath(small.data(), static_cast<std::uint32_t>(small.size()));
    EXPECT_EQ(std::string(small.data()), Data());

    StreamingPartFilePath(buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer), Data() + ".part");
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingLayer, PathsTooLongForAPartNameAreRefused)
{
    std::string name(k_partNameSize, 'n');
    // The full path comes to k_partNameSize - 3 characters. It would fit by itself, but with the
    // five characters of ".part" it is 2 over the limit.
    const std::string path = InFolder(name.substr(0, k_partNameSize - InFolder("").size() - 3));
    ASSERT_TRUE(LoadManifest(FileLines(path.substr(InFolder("").size()), 10))) << LastMessage();
    File::FileHandle* handle = nullptr;
    EXPECT_FALSE(File::Open(path.c_str(), File::OpenRead | File::OpenExistingOnly, &handle));
    // The refused open must not leave an instance counted, or the counter would never return to
    // zero.
    EXPECT_EQ(StreamingInstanceCounter.load(), 0);
}

} // namespace
