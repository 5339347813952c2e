// The file stack's chain and its functions built on the operations: whole-file
// loads, directory walks, the recursive delete, and the streaming queries'
// answers while no streaming subsystem is installed.
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"
#include "System/Memory/Memory.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace File = Varnholt::File;
using FileTest::ClearErrors;
using FileTest::LastCode;
using FileTest::TempTree;

namespace {

// Checks the default chain of layers first, then the functions built on its operations: loads,
// counted reads and writes, directory walks, the recursive delete and the streaming queries. The
// chain tests need no files and run without the fixture; every other test gets a new temporary
// tree and cleared errors from it. Walks report through Collect, which gathers entries into a Walk
// passed as user data. An installed streaming table outlives the call that installs it, so the
// teardown takes it out again before the next test asks its queries.
class FileStackFunctions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, so no test works on paths of a tree
        // that was not set up.
        ASSERT_TRUE(tree.Valid());
        ClearErrors();
    }
    void TearDown() override { InstallStreamingServices(nullptr); }
    std::string P(const std::string& relative) const { return tree.Path(relative); }

    TempTree tree;
};

TEST(FileStackChain, DefaultChainIsPosixOverNull)
{
    // An operation runs before the head is read, so the chain exists even when this test runs
    // alone.
    EXPECT_EQ(File::missing, File::Exists("/varnholt/no/such/path"));
    File::FileStack* head = File::GetHead();
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(&File::FileStack_Posix, head->prototype);
    ASSERT_NE(nullptr, head->next);
    EXPECT_EQ(&File::FileStack_Null, head->next->prototype);
    EXPECT_EQ(nullptr, head->next->next);
    EXPECT_EQ(head, File::FindLayer(&File::FileStack_Posix));
    // The lazy start table must no longer be part of the chain once an operation has run.
    EXPECT_EQ(nullptr, File::FindLayer(&File::FileStack_LazyStart));
    // Every static table names itself.
    EXPECT_EQ(&File::FileStack_Posix, File::FileStack_Posix.prototype);
    EXPECT_EQ(&File::FileStack_Null, File::FileStack_Null.prototype);
    EXPECT_EQ(&File::FileStack_LazyStart, File::FileStack_LazyStart.prototype);
}

TEST(FileStackChain, NullLayerFailsAllButShutdown)
{
    File::FileStack* bottom = File::FindLayer(&File::FileStack_Null);
    ASSERT_NE(nullptr, bottom);
    for (std::uint32_t slot = 0; slot < File::k_slotCount; ++slot) {
        File::FileStackParams params{};
        params.op = File::OperationOfSlot(slot);
        params.path = "/";
        // Points at the storage inside the same params, so an operation that fills in file
        // information has somewhere to write.
        params.info = &params.inlineInfo;
        // The expected value is itself the comparison: true for the slot of OpShutdown, false for
        // every other slot.
        EXPECT_EQ(params.op == File::OpShutdown, File::CallLayer(bottom, &params)) << params.op;
    }
    File::FileStackParams params{};
    params.op = File::OpExists;
    // The bottom layer has no next layer, and forwarding from it must answer false instead of
    // following the null pointer.
    EXPECT_FALSE(File::Forward(bottom, &params));
}

TEST(FileStackChain, OperationIdsThatNameNoSlot)
{
    // Ids step by 4 from 8 to 120. So 0 and 4 lie below the range, 10 and 121 fall between steps,
    // and 124 would be the slot after the last.
    for (std::uint32_t op : {0u, 4u, 10u, 121u, 124u, 0xFFFFFFFFu}) {
        File::FileStackParams params{};
        params.op = op;
        params.path = "/";
        EXPECT_FALSE(File::Dispatch(&params)) << op;
    }
    // Cleared here so that the code 9 read below comes from the reserved operation and not from
    // the ids tried above.
    ClearErrors();
    File::FileStackParams reserved{};
    reserved.op = File::OpReserved;
    EXPECT_FALSE(File::Dispatch(&reserved));
    EXPECT_EQ(9, LastCode());
    // Slot is id / 4 - 2: 120 / 4 - 2 = 28, the last slot, and the way back must give 120 again.
    EXPECT_EQ(28u, File::SlotOf(120));
    EXPECT_EQ(120u, File::OperationOfSlot(28));
}

// ---------------------------------------------------------------------------
// Whole files

TEST_F(FileStackFunctions, LoadFile)
{
    // The explicit length keeps the zero byte inside the text: 4 + 1 + 4 = 9 bytes. Built from the
    // bare literal, the string would end after "line".
    tree.WriteFile("text", std::string("line\0more", 9));
    char* data = nullptr;
    std::uint32_t size = 0;
    ASSERT_TRUE(File::LoadFile(P("text").c_str(), &data, &size, 0));
    EXPECT_EQ(9u, size);
    EXPECT_EQ(0, std::memcmp("line\0more", data, 10));  // terminated after the data
    // A successful load hands the block to the caller, who must release it through Memory::Free.
    Varnholt::Memory::Free(data);
    // The size pointer may be null; the extra mode bits reach the open.
    ASSERT_TRUE(File::LoadFile(P("text").c_str(), &data, nullptr, File::OpenNoLock));
    Varnholt::Memory::Free(data);

    tree.WriteFile("empty", "");
    // Still holds the block freed above; reset so that the checks below can show that failed loads
    // leave it null.
    data = nullptr;
    // An empty file counts as a failed load, so callers cannot tell it from a missing one by the
    // answer alone.
    EXPECT_FALSE(File::LoadFile(P("empty").c_str(), &data, &size, 0));
    EXPECT_EQ(nullptr, data);
    EXPECT_FALSE(File::LoadFile(P("missing").c_str(), &data, &size, 0));
    EXPECT_FALSE(tree.Has("missing"));
    EXPECT_FALSE(File::LoadFile(tree.Root().c_str(), &data, &size, 0));
    EXPECT_EQ(nullptr, data);
}

TEST_F(FileStackFunctions, LoadFileRefusesSizesThatDoNotFitOneBlock)
{
    // Sparse files: nothing is written, and the load must refuse before it
    // allocates or reads.
    for (std::uint64_t size : {0xFFFFFFFFull, 0x100000000ull, 0x100000005ull}) {
        const std::string name = "sparse" + std::to_string(size);
        tree.WriteFile(name, "");
        // The first size fits 32 bits, but one more byte for the terminator would wrap it to 0.
        // Cut to 32 bits, the other two would become 0 and 5 and pass for small files.
        ASSERT_EQ(0, ::truncate(P(name).c_str(), static_cast<off_t>(size)));
        char* data = nullptr;
        // Starts at 1, a value none of the sizes gives when cut to 32 bits, so any write to it by
        // a refused load shows.
        std::uint32_t reported = 1;
        ClearErrors();
        EXPECT_FALSE(File::LoadFile(P(name).c_str(), &data, &reported, 0)) << size;
        EXPECT_EQ(nullptr, data) << size;
        EXPECT_EQ(1u, reported) << size;
        EXPECT_EQ(8, LastCode()) << size;
    }
}

TEST_F(FileStackFunctions, LoadFileByHandleReadsFromTheStart)
{
    tree.WriteFile("positioned", "abcdef");
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("positioned").c_str(), 0x1001, &handle));
    // A load that went on from the current position would deliver only "ef".
    ASSERT_TRUE(File::SetPos(handle, 4, File::SeekStart));
    char* data = nullptr;
    std::uint32_t size = 0;
    EXPECT_TRUE(File::LoadFileByHandle(handle, &data, &size));
    EXPECT_STREQ("abcdef", data);
    Varnholt::Memory::Free(data);
    File::Close(handle);
    EXPECT_FALSE(File::LoadFileByHandle(nullptr, &data, &size));
}

TEST_F(FileStackFunctions, ReadAllAndWriteAllCounts)
{
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("rw").c_str(), 0x403, &handle));
    EXPECT_TRUE(File::WriteAll(handle, "0123456789", 10));
    // The count goes in as the bytes to write and comes back as the bytes written. The file then
    // holds 10 + 3 = 13 bytes.
    std::uint32_t count = 3;
    EXPECT_TRUE(File::Write(handle, "abc", &count));
    EXPECT_EQ(3u, count);
    ASSERT_TRUE(File::SetPos(handle, 0, File::SeekStart));
    char buffer[16] = {};
    EXPECT_TRUE(File::ReadAll(handle, buffer, 13));
    EXPECT_EQ("0123456789abc", std::string(buffer, 13));
    // The position is at the end of the file now, yet asking for zero bytes still succeeds.
    EXPECT_TRUE(File::ReadAll(handle, buffer, 0));
    ASSERT_TRUE(File::SetPos(handle, 10, File::SeekStart));
    // Only 3 bytes remain after position 10, so a request for exactly 4 fails.
    EXPECT_FALSE(File::ReadAll(handle, buffer, 4));
    count = 8;
    // Positions again, because the failed ReadAll may have moved the handle. Read, unlike ReadAll,
    // accepts the short result and reports 3 of the 8 bytes.
    ASSERT_TRUE(File::SetPos(handle, 10, File::SeekStart));
    EXPECT_TRUE(File::Read(handle, buffer, &count));
    EXPECT_EQ(3u, count);
    File::Close(handle);
}

// ---------------------------------------------------------------------------
// Directory walks

struct Walk {
    std::vector<std::pair<std::string, std::uint32_t>> reports;
    // Overwritten by each report, so it holds the directory of the last one.
    std::string directory;
    std::size_t stopAt = 0;  // stop (answer false) at this report, 1-based; 0 never
};

// Stores the report before it compares, so with stopAt 2 the second entry is kept and then answers
// false. With stopAt 0 the size, at least 1 by then, never matches.
bool Collect(File::DirectoryEntry* entry)
{
    auto* walk = static_cast<Walk*>(entry->userData);
    walk->reports.emplace_back(entry->name, entry->isDirectory);
    walk->directory = entry->directory;
    return walk->reports.size() != walk->stopAt;
}

TEST_F(FileStackFunctions, FilesComeBeforeDirectories)
{
    tree.MakeDirectory("mixed");
    for (const char* name : {"d1", "d2", "d3"})
        tree.MakeDirectory(std::string("mixed/") + name);
    for (const char* name : {"f1", "f2", "f3", "f4"})
        tree.WriteFile(std::string("mixed/") + name, "x");
    tree.Link(P("mixed/d1"), "mixed/link-to-dir");

    Walk walk;
    EXPECT_TRUE(File::EnumerateFilesThenDirectories(P("mixed").c_str(), &walk, Collect, false));
    ASSERT_EQ(8u, walk.reports.size());
    // The size of the list stands for "no directory seen yet"; the order check below stays off
    // until the first directory replaces it.
    std::size_t firstDirectory = walk.reports.size();
    for (std::size_t i = 0; i < walk.reports.size(); ++i) {
        if (walk.reports[i].second == 1 && firstDirectory == walk.reports.size())
            firstDirectory = i;
        if (i > firstDirectory) {
            EXPECT_EQ(1u, walk.reports[i].second) << walk.reports[i].first;
        }
    }
    // Four plain files fill indexes 0 to 3. The link to a folder counts as a directory here, which
    // makes four directories after them.
    EXPECT_EQ(4u, firstDirectory);
    EXPECT_EQ(P("mixed"), walk.directory);

    // Links reported as files.
    Walk asFiles;
    EXPECT_TRUE(File::EnumerateFilesThenDirectories(P("mixed").c_str(), &asFiles, Collect, true));
    EXPECT_EQ(8u, asFiles.reports.size());
    // The same link now counts as a file, which leaves d1, d2 and d3.
    EXPECT_EQ(3, std::count_if(asFiles.reports.begin(), asFiles.reports.end(),
                               [](const auto& report) { return report.second == 1; }));

    // A false answer stops the walk, during the files and during the folders.
    for (std::size_t stopAt : {2u, 6u}) {
        // Reports 1 to 4 are files and 5 to 8 directories, so 2 stops in the first group and 6 in
        // the second.
        Walk stopped;
        stopped.stopAt = stopAt;
        EXPECT_FALSE(File::EnumerateFilesThenDirectories(P("mixed").c_str(), &stopped, Collect, false));
        EXPECT_EQ(stopAt, stopped.reports.size());
    }
    Walk missing;
    EXPECT_FALSE(File::EnumerateFilesThenDirectories(P("missing").c_str(), &missing, Collect, false));
    EXPECT_TRUE(missing.reports.empty());
}

TEST_F(FileStackFunctions, IsDirectoryEmpty)
{
    tree.MakeDirectory("empty");
    tree.MakeDirectory("full");
    tree.WriteFile("full/file", "x");
    tree.MakeDirectory("only-link");
    tree.Link(P("nowhere"), "only-link/dangling");
    tree.WriteFile("plain", "x");
    EXPECT_TRUE(File::IsDirectoryEmpty(P("empty").c_str()));
    EXPECT_FALSE(File::IsDirectoryEmpty(P("full").c_str()));
    // A link counts as an entry even when its target does not exist.
    EXPECT_FALSE(File::IsDirectoryEmpty(P("only-link").c_str()));
    // False does not prove that there are entries: a missing path and a plain file give the same
    // answer.
    EXPECT_FALSE(File::IsDirectoryEmpty(P("missing").c_str()));
    EXPECT_FALSE(File::IsDirectoryEmpty(P("plain").c_str()));
}

// ---------------------------------------------------------------------------
// Recursive delete

// A tree with files, empty and full folders and links of every kind, and,
// beside it, the folder the links point into.
void BuildTree(const TempTree& tree)
{
    tree.MakeDirectory("outside");
    tree.WriteFile("outside/keep.txt", "keep");
    tree.MakeDirectory("outside/dir");
    tree.WriteFile("outside/dir/inside.txt", "inside");

    tree.MakeDirectory("victim");
    tree.WriteFile("victim/a.txt", "a");
    tree.MakeDirectory("victim/empty");
    tree.MakeDirectory("victim/sub");
    tree.WriteFile("victim/sub/b.txt", "b");
    tree.MakeDirectory("victim/sub/deeper");
    tree.WriteFile("victim/sub/deeper/c.txt", "c");
    tree.Link(tree.Path("outside/keep.txt"), "victim/link-to-file");
    tree.Link(tree.Path("outside/dir"), "victim/link-to-dir");
    tree.Link(tree.Path("outside/dir"), "victim/sub/link-to-dir");
    // Resolved from the folder that holds the link, victim/sub, so two steps up lead to the root
    // of the tree and into outside.
    tree.Link("../../outside", "victim/sub/relative-link");
    tree.Link(tree.Path("nowhere"), "victim/dangling");
    // Points at itself, so it can never be resolved; the delete has to remove it by its own name.
    tree.Link(tree.Path("victim/loop"), "victim/loop");
}

// Links in victim lead to both of these files, so losing either one means that the delete went
// through a link.
void ExpectOutsideIntact(const TempTree& tree)
{
    EXPECT_EQ("keep", tree.ReadFile("outside/keep.txt"));
    EXPECT_EQ("inside", tree.ReadFile("outside/dir/inside.txt"));
}

TEST_F(FileStackFunctions, RemoveDirectoryTreeDeletesLinksNotTheirTargets)
{
    BuildTree(tree);
    EXPECT_TRUE(File::RemoveDirectoryTree(P("victim").c_str()));
    EXPECT_FALSE(tree.Has("victim"));
    ExpectOutsideIntact(tree);

    // A trailing separator of either kind and a name in another case.
    BuildTree(tree);
    std::string backslashed = P("VICTIM") + "\\";
    EXPECT_TRUE(File::RemoveDirectoryTree(backslashed.c_str()));
    EXPECT_FALSE(tree.Has("victim"));
    ExpectOutsideIntact(tree);
}

TEST_F(FileStackFunctions, RemoveDirectoryTreeRefusals)
{
    tree.WriteFile("plain", "x");
    EXPECT_FALSE(File::RemoveDirectoryTree(P("plain").c_str()));
    EXPECT_EQ("x", tree.ReadFile("plain"));
    EXPECT_FALSE(File::RemoveDirectoryTree(P("missing").c_str()));
    EXPECT_FALSE(File::RemoveDirectoryTree(nullptr));

    // A folder that is itself a link: its target's contents stay.
    BuildTree(tree);
    tree.Link(P("outside"), "alias");
    EXPECT_FALSE(File::RemoveDirectoryTree(P("alias").c_str()));
    // With a trailing separator, POSIX path lookup follows the link to the folder behind it, so
    // the refusal must not depend on how the path ends.
    EXPECT_FALSE(File::RemoveDirectoryTree((P("alias") + "/").c_str()));
    EXPECT_TRUE(tree.Has("alias"));
    ExpectOutsideIntact(tree);
}

TEST_F(FileStackFunctions, RemoveDirectoryTreeOfLongPaths)
{
    // Deeper than any fixed path buffer: every entry is still named in full.
    std::string relative = "long";
    tree.MakeDirectory(relative);
    // Each level adds a separator, 200 letters and a digit, 202 characters. Seven levels make
    // 1414, above the 1400 asserted below.
    const std::string component(200, 'n');
    for (int level = 0; level < 7; ++level) {
        relative += "/" + component + std::to_string(level);
        tree.MakeDirectory(relative);
        tree.WriteFile(relative + "/" + component, "x");
        // A sibling whose name is a prefix of the long name.
        tree.WriteFile(relative + "/" + component.substr(0, 10), "y");
    }
    ASSERT_GT(P(relative).size(), 1400u);
    EXPECT_TRUE(File::RemoveDirectoryTree(P("long").c_str()));
    EXPECT_FALSE(tree.Has("long"));
}

// The leading separator makes the whole file name count: "/notstreamed.bin" does not match.
const char* g_streamedSuffix = "/streamed.bin";

bool StreamedWhenNamed(const char* path)
{
    const std::size_t length = std::strlen(path);
    const std::size_t suffix = std::strlen(g_streamedSuffix);
    // The length is compared first; for a path shorter than the suffix, the subtraction would
    // point before its start.
    return length >= suffix && std::strcmp(path + length - suffix, g_streamedSuffix) == 0;
}

TEST_F(FileStackFunctions, RemoveDirectoryTreeLeavesStreamedFiles)
{
    BuildTree(tree);
    tree.WriteFile("victim/sub/deeper/streamed.bin", "served");
    StreamingServices services{};
    services.isStreamedFile = StreamedWhenNamed;
    InstallStreamingServices(&services);

    // The answer is false because something stayed, but the delete still removes everything else
    // it can.
    EXPECT_FALSE(File::RemoveDirectoryTree(P("victim").c_str()));
    EXPECT_EQ("served", tree.ReadFile("victim/sub/deeper/streamed.bin"));
    // Only the folders on the way to the streamed file remain; a.txt, the empty folder and the
    // links beside them are gone.
    EXPECT_EQ((std::set<std::string>{"sub"}), tree.List("victim"));
    EXPECT_EQ((std::set<std::string>{"deeper"}), tree.List("victim/sub"));
    EXPECT_EQ((std::set<std::string>{"streamed.bin"}), tree.List("victim/sub/deeper"));
    ExpectOutsideIntact(tree);
}

// ---------------------------------------------------------------------------
// The streaming queries

TEST_F(FileStackFunctions, StreamingQueriesAnswerNotStreaming)
{
    tree.WriteFile("file", "x");
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("file").c_str(), 0x1001, &handle));
    EXPECT_FALSE(IsStreamingActive());
    EXPECT_FALSE(IsStreamedFile(P("file").c_str()));
    EXPECT_FALSE(IsStreamedFile(nullptr));
    EXPECT_FALSE(IsStreamedHandle(handle));
    EXPECT_EQ(-1, StreamingRangeState(P("file").c_str(), 0, 1, "key"));
    EXPECT_FALSE(RequestStreamingPreload(handle, 0, 1, 5, "key"));
    EXPECT_FALSE(FetchWholeStreamedFile(P("file").c_str()));
    // Runs past the six existing queues, so 6 and 7 must answer 0 as well.
    for (std::uint32_t queue = 0; queue < 8; ++queue)
        EXPECT_EQ(0u, StreamingQueueLength(queue));
    char path[32] = "Data/Archive.krv";
    StreamingPartFilePath(path, sizeof path);
    EXPECT_STREQ("Data/Archive.krv", path);
    EXPECT_EQ(1, SkipArchiveAttributes.load());
    File::Close(handle);
}

// Adding the index shows in the result which queue was asked for: 105 can only come from queue 5.
std::uint32_t LongQueues(std::uint32_t queue)
{
    return 100 + queue;
}
void RenameToPart(char* path, std::uint32_t size)
{
    // strncat takes the number of characters to append, without the terminator, hence the - 1.
    // Here 32 - 16 - 1 leaves 15, enough for the 5 of ".part". The path must be shorter than size,
    // or the unsigned difference wraps.
    std::strncat(path, ".part", size - std::strlen(path) - 1);
}

TEST_F(FileStackFunctions, InstalledStreamingAnswersAreUsed)
{
    StreamingServices services{};
    services.streamingQueueLength = LongQueues;
    services.streamingPartFilePath = RenameToPart;
    InstallStreamingServices(&services);
    EXPECT_EQ(105u, StreamingQueueLength(5));
    // Only the six queues exist.
    EXPECT_EQ(0u, StreamingQueueLength(6));
    char path[32] = "Data/Archive.krv";
    StreamingPartFilePath(path, sizeof path);
    EXPECT_STREQ("Data/Archive.krv.part", path);
    // Queries the table leaves out keep their answers.
    EXPECT_FALSE(IsStreamingActive());
    EXPECT_EQ(-1, StreamingRangeState("x", 0, 1, "x"));
    // Taking the table out restores the built-in answer at once; the teardown then repeats this
    // call.
    InstallStreamingServices(nullptr);
    EXPECT_EQ(0u, StreamingQueueLength(5));
}

}  // namespace
