// A counting test layer pushed on top of the default chain: slot filling,
// forwarding, finding a layer by its prototype, calls that the POSIX layer
// sends through the head, and failures injected from above.
#include "System/File/FileStack.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdio>
#include <string>

namespace File = Varnholt::File;
using FileTest::ClearErrors;
using FileTest::LastCode;
using FileTest::TempTree;

namespace {

std::array<int, File::k_slotCount> g_calls{};
std::string g_refuseDeleteOf;     // Delete of this path answers false
bool g_inflateOpenSizes = false;  // open files report 100 bytes more than they hold

int Calls(std::uint32_t op)
{
    return g_calls[File::SlotOf(op)];
}

bool CountAndForward(File::FileStack* layer, File::FileStackParams* params)
{
    ++g_calls[File::SlotOf(params->op)];
    return File::Forward(layer, params);
}

bool CountingDelete(File::FileStack* layer, File::FileStackParams* params)
{
    ++g_calls[File::SlotOf(params->op)];
    if (params->path != nullptr && g_refuseDeleteOf == params->path)
        return false;
    return File::Forward(layer, params);
}

bool CountingGetFileInfo(File::FileStack* layer, File::FileStackParams* params)
{
    ++g_calls[File::SlotOf(params->op)];
    if (!File::Forward(layer, params))
        return false;
    if (g_inflateOpenSizes && params->path == nullptr && params->info != nullptr)
        params->info->size += 100;
    return true;
}

// While set, the walk replaces the directory of this name by a link to
// g_swapTarget just before it reports it, as another program could.
std::string g_swapName;
std::string g_swapTarget;
File::EnumerateCallback g_innerCallback = nullptr;

bool SwapBeforeReport(File::DirectoryEntry* entry)
{
    if (entry->isDirectory != 0 && g_swapName == entry->name) {
        const std::string path = std::string(entry->directory) + "/" + entry->name;
        const std::string aside = g_swapTarget + ".aside";
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            [[maybe_unused]] int linked = ::symlink(g_swapTarget.c_str(), path.c_str());
        }
        g_swapName.clear();
    }
    return g_innerCallback(entry);
}

bool CountingEnumerate(File::FileStack* layer, File::FileStackParams* params)
{
    ++g_calls[File::SlotOf(params->op)];
    if (g_swapName.empty() || params->callback == SwapBeforeReport)
        return File::Forward(layer, params);
    const File::EnumerateCallback inner = g_innerCallback;
    g_innerCallback = params->callback;
    params->callback = SwapBeforeReport;
    const bool result = File::Forward(layer, params);
    params->callback = g_innerCallback;
    g_innerCallback = inner;
    return result;
}

// Slots 48 (GetRootLength) and 52 (IsRooted) are left empty on purpose.
extern const File::FileStack k_countingLayer;
constinit const File::FileStack k_countingLayer = {
    &k_countingLayer,
    nullptr,
    {
        CountAndForward, CountAndForward, CountAndForward,     CountAndForward, CountingEnumerate,  // 8-24
        CountAndForward, CountAndForward, CountingGetFileInfo, CountAndForward, CountAndForward,    // 28-44
        nullptr,         nullptr,         CountAndForward,     CountAndForward, CountAndForward,    // 48-64
        CountAndForward, CountAndForward, CountAndForward,     CountAndForward, CountAndForward,    // 68-84
        CountAndForward, CountAndForward, CountAndForward,     CountAndForward, CountAndForward,    // 88-104
        CountingDelete,  CountAndForward, CountAndForward,     CountAndForward,                     // 108-120
    },
};

class CountingLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.Valid());
        if (File::FindLayer(&k_countingLayer) == nullptr) {
            ASSERT_TRUE(File::PushStack(&k_countingLayer));
        }
        g_calls.fill(0);
        g_refuseDeleteOf.clear();
        g_inflateOpenSizes = false;
        ClearErrors();
    }
    void TearDown() override
    {
        g_refuseDeleteOf.clear();
        g_inflateOpenSizes = false;
        g_swapName.clear();
    }
    std::string P(const std::string& relative) const { return tree.Path(relative); }

    TempTree tree;
};

TEST_F(CountingLayer, PushedCopyIsTheHeadAndFillsItsEmptySlots)
{
    File::FileStack* head = File::GetHead();
    ASSERT_NE(nullptr, head);
    EXPECT_EQ(&k_countingLayer, head->prototype);
    EXPECT_NE(&k_countingLayer, head);  // a copy, not the table
    EXPECT_EQ(head, File::FindLayer(&k_countingLayer));
    File::FileStack* posix = File::FindLayer(&File::FileStack_Posix);
    ASSERT_NE(nullptr, posix);
    EXPECT_EQ(posix, head->next);
    EXPECT_EQ(File::FindLayer(&File::FileStack_Null), posix->next);

    // The empty slots answer with the layer below; the table and the lower
    // layers keep what they had.
    for (std::uint32_t op : {File::OpGetRootLength, File::OpIsRooted}) {
        EXPECT_EQ(posix->slots[File::SlotOf(op)], head->slots[File::SlotOf(op)]) << op;
        EXPECT_EQ(nullptr, k_countingLayer.slots[File::SlotOf(op)]) << op;
    }
    EXPECT_EQ(File::FileStack_Posix.slots[File::SlotOf(File::OpExists)], posix->slots[File::SlotOf(File::OpExists)]);
    EXPECT_NE(posix->slots[File::SlotOf(File::OpExists)], head->slots[File::SlotOf(File::OpExists)]);

    EXPECT_EQ(14u, File::GetRootLength("/Volumes/Disk/x"));
    EXPECT_TRUE(File::IsRooted("/x"));
    EXPECT_EQ(0, Calls(File::OpGetRootLength));
    EXPECT_FALSE(File::PushStack(nullptr));
}

TEST_F(CountingLayer, EveryCallPassesTheHeadOnce)
{
    tree.WriteFile("f", "x");
    EXPECT_EQ(File::file, File::Exists(P("f").c_str()));
    EXPECT_EQ(1, Calls(File::OpExists));

    // The layer below reached directly: the head does not see it.
    File::FileStack* posix = File::FindLayer(&File::FileStack_Posix);
    File::FileInfo info{};
    EXPECT_TRUE(File::StackGetFileInfo(posix, P("f").c_str(), &info));
    EXPECT_EQ(1u, info.size);
    EXPECT_EQ(0, Calls(File::OpGetFileInfo));
    EXPECT_TRUE(File::GetFileInfo(P("f").c_str(), &info));
    EXPECT_EQ(1, Calls(File::OpGetFileInfo));

    // A null path is answered without asking any layer.
    EXPECT_EQ(File::missing, File::Exists(nullptr));
    EXPECT_FALSE(File::IsDirectory(nullptr));
    EXPECT_FALSE(File::IsPlainFile(nullptr));
    EXPECT_EQ(1, Calls(File::OpExists));
}

TEST_F(CountingLayer, PosixSendsItsInnerCallsThroughTheHead)
{
    tree.WriteFile("used", "x");
    EXPECT_FALSE(File::IsInUse(P("used").c_str()));
    EXPECT_EQ(1, Calls(File::OpIsInUse));
    EXPECT_EQ(1, Calls(File::OpExists));
    EXPECT_EQ(1, Calls(File::OpOpen));
    EXPECT_EQ(1, Calls(File::OpClose));

    g_calls.fill(0);
    EXPECT_TRUE(File::Copy(P("used").c_str(), P("copy").c_str(), false));
    EXPECT_EQ(2, Calls(File::OpOpen));
    EXPECT_EQ(1, Calls(File::OpGetFileInfo));
    EXPECT_EQ(1, Calls(File::OpReadAt));
    EXPECT_EQ(1, Calls(File::OpWriteAt));
    EXPECT_EQ(2, Calls(File::OpClose));

    // Only links are resolved through the head.
    tree.MakeDirectory("walk");
    tree.WriteFile("walk/plain", "x");
    tree.Link(P("used"), "walk/one");
    tree.Link(P("copy"), "walk/two");
    g_calls.fill(0);
    EXPECT_TRUE(File::Enumerate(
        P("walk").c_str(), nullptr, [](File::DirectoryEntry*) { return true; }, false));
    EXPECT_EQ(2, Calls(File::OpExists));
    g_calls.fill(0);
    EXPECT_TRUE(File::Enumerate(
        P("walk").c_str(), nullptr, [](File::DirectoryEntry*) { return true; }, true));
    EXPECT_EQ(0, Calls(File::OpExists));

    g_calls.fill(0);
    EXPECT_TRUE(File::CreateDirectory(P("a/b/c").c_str(), true));
    EXPECT_GE(Calls(File::OpExists), 3);

    // A relative path is completed with the working directory a layer above
    // may answer.
    g_calls.fill(0);
    char absolute[PATH_MAX];
    EXPECT_TRUE(File::MakeAbsolutePath("relative/name", absolute, sizeof absolute, false));
    EXPECT_EQ(1, Calls(File::OpGetWorkingDirectory));
}

TEST_F(CountingLayer, ResultsAreCopiedOutOnlyOnSuccess)
{
    File::FileHandle sentinel{};
    File::FileHandle* handle = &sentinel;
    EXPECT_FALSE(File::Open(P("missing").c_str(), 0x1001, &handle));
    EXPECT_EQ(&sentinel, handle);

    char buffer[4];
    std::uint32_t count = 4;
    EXPECT_FALSE(File::ReadAt(nullptr, buffer, 0, &count));
    EXPECT_EQ(0u, count);
    count = 4;
    EXPECT_FALSE(File::StackReadAt(File::FindLayer(&File::FileStack_Posix), nullptr, buffer, 0, &count));
    EXPECT_EQ(4u, count);
    count = 4;
    EXPECT_FALSE(File::Write(nullptr, buffer, &count));
    EXPECT_EQ(4u, count);
    std::uint64_t position = 77;
    EXPECT_FALSE(File::GetPos(nullptr, &position));
    EXPECT_EQ(77u, position);
}

TEST_F(CountingLayer, CopyOfASourceThatDeliversLessThanItsSize)
{
    // The source reports 100 bytes more than it holds, as a file that shrinks
    // during the copy would: the copy ends with an error instead of waiting
    // for bytes that never come, and leaves no partial destination.
    tree.WriteFile("shrinks", std::string(5000, 's'));
    g_inflateOpenSizes = true;
    EXPECT_FALSE(File::Copy(P("shrinks").c_str(), P("partial").c_str(), true));
    g_inflateOpenSizes = false;
    EXPECT_EQ(8, LastCode());
    EXPECT_FALSE(tree.Has("partial"));
    EXPECT_EQ(std::string(5000, 's'), tree.ReadFile("shrinks"));
}

TEST_F(CountingLayer, MoveAcrossFileSystemsUndoesTheCopyWhenTheSourceStays)
{
    struct stat here;
    struct stat shm;
    ASSERT_EQ(0, ::stat(tree.Root().c_str(), &here));
    if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == here.st_dev || ::access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no second writable file system";
    const Varnholt::Test::TempFolder awayFolder("/dev/shm");
    ASSERT_FALSE(awayFolder.Path().empty());
    const std::string away = awayFolder.Path();

    tree.WriteFile("stuck", "content");
    g_refuseDeleteOf = P("stuck");
    EXPECT_FALSE(File::Move(P("stuck").c_str(), (away + "/copy").c_str()));
    EXPECT_EQ(8, LastCode());
    EXPECT_EQ("content", tree.ReadFile("stuck"));
    struct stat status;
    EXPECT_NE(0, ::lstat((away + "/copy").c_str(), &status));
    EXPECT_EQ(1, Calls(File::OpCopy));
    EXPECT_EQ(2, Calls(File::OpDelete));
}

TEST_F(CountingLayer, RemoveDirectoryTreeDoesNotFollowADirectorySwappedForALink)
{
    tree.MakeDirectory("outside");
    tree.WriteFile("outside/keep.txt", "keep");
    tree.MakeDirectory("victim");
    tree.MakeDirectory("victim/swapped");
    tree.WriteFile("victim/swapped/own.txt", "own");
    tree.WriteFile("victim/file.txt", "f");

    g_swapName = "swapped";
    g_swapTarget = P("outside");
    // The link is deleted like a file; what it points at stays.
    EXPECT_TRUE(File::RemoveDirectoryTree(P("victim").c_str()));
    EXPECT_TRUE(g_swapName.empty());
    EXPECT_FALSE(tree.Has("victim"));
    EXPECT_EQ("keep", tree.ReadFile("outside/keep.txt"));
    EXPECT_EQ("own", tree.ReadFile("outside.aside/own.txt"));
}

}  // namespace
