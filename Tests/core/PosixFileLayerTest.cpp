// The POSIX layer through the public file-stack functions: open modes and
// their failures, the read and write loops, path queries, copy, move,
// directory creation, locks and close-on-exec.
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Time/Time.h"

#include "FileTestTree.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace File = Varnholt::File;
using FileTest::ClearErrors;
using FileTest::LastCode;
using FileTest::LastRecord;
using FileTest::TempTree;

namespace {

// Gives every test its own temporary tree and an empty error state, so that the codes and records
// a test reads come from its own calls.
class PosixLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a tree the paths built by P would lead nowhere useful, so the test stops here.
        ASSERT_TRUE(tree.Valid());
        ClearErrors();
    }
    // LockOnOpen is a global switch. Resetting it here also covers a test that leaves early
    // through a failed ASSERT.
    void TearDown() override { File::LockOnOpen = false; }

    // Returns a temporary string: P(x).c_str() is good until the end of the full expression. Where
    // parameters keep the pointer longer, the tests store the string in a variable first.
    std::string P(const std::string& relative) const { return tree.Path(relative); }

    TempTree tree;
};

// An Open that fills the handle the caller allocated, as the streaming layer
// sends it.
bool OpenIntoHandle(const std::string& path, std::uint32_t mode, File::FileHandle* handle)
{
    File::FileStackParams params{};
    params.op = File::OpOpen;
    params.path = path.c_str();
    params.mode = mode;
    params.file = handle;
    // Success also means that the layer kept the caller's handle instead of replacing it with a
    // new one.
    return File::Dispatch(&params) && params.file == handle;
}

// Reads up to size bytes from offset 0 and trims the result to what arrived, so size may be larger
// than the file. A failed read comes back as a marker text that the comparison then shows.
std::string ReadWhole(File::FileHandle* handle, std::uint32_t size)
{
    std::string data(size, '\0');
    std::uint32_t count = size;
    if (!File::ReadAt(handle, data.data(), 0, &count))
        return "<read failed>";
    data.resize(count);
    return data;
}

// ---------------------------------------------------------------------------
// Open

struct OpenCase {
    const char* name;
    const char* existing;  // content of an existing file; null: no file
    // The rows show that a mode needs 0x1 (read) or 0x2 (write); other bits say how an existing or
    // a missing file is treated.
    std::uint32_t mode;
    bool opens;
    int code;                // expected last error code when it fails
    const char* record;      // expected record prefix when it fails ("" none)
    const char* afterwards;  // file content after the open (null: no file)
};

TEST_F(PosixLayer, OpenModesAndTheirFailures)
{
    // A mode without read or write is refused before the file changes. Reading with plain 0x1
    // creates a missing file as an empty one, while 0x1001 insists that it exists. Of the rows on
    // an existing file that open, 0x402 and 0x1102 empty it and 0x1 and 0x1002 keep "abc".
    const OpenCase cases[] = {
        {"no read or write", "abc", 0, false, 8, "Posix Open - Bad file mode - ", "abc"},
        {"only unknown bits", "abc", 0x8, false, 8, "Posix Open - Bad file mode - ", "abc"},
        {"existing only, missing", nullptr, 0x1001, false, 4, "Posix Open - ", nullptr},
        {"read creates a missing file", nullptr, 0x1, true, 0, "", ""},
        {"read keeps content", "abc", 0x1, true, 0, "", "abc"},
        {"create or truncate", "abc", 0x402, true, 0, "", ""},
        {"truncate", "abc", 0x1102, true, 0, "", ""},
        {"fail if it exists, existing", "abc", 0xC02, false, 4, "Posix Open - ", "abc"},
        {"fail if it exists, missing", nullptr, 0xC02, true, 0, "", ""},
        {"existing only, write", "abc", 0x1002, true, 0, "", "abc"},
    };
    // Numbers the files open0, open1 and so on, so that no row meets a file left by an earlier
    // one.
    int index = 0;
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        ClearErrors();
        const std::string name = "open" + std::to_string(index++);
        if (c.existing != nullptr)
            tree.WriteFile(name, c.existing);
        File::FileHandle* handle = nullptr;
        const bool opened = File::Open(P(name).c_str(), c.mode, &handle);
        EXPECT_EQ(c.opens, opened);
        if (opened) {
            ASSERT_NE(nullptr, handle);
            EXPECT_TRUE(File::Close(handle));
        } else {
            // A failed open leaves the caller's handle null.
            EXPECT_EQ(nullptr, handle);
            EXPECT_EQ(c.code, LastCode());
            EXPECT_EQ(c.record + P(name), LastRecord());
        }
        if (c.afterwards == nullptr)
            EXPECT_FALSE(tree.Has(name));
        else
            EXPECT_EQ(c.afterwards, tree.ReadFile(name));
    }
}

TEST_F(PosixLayer, OpenOfADirectoryIsFileNotFound)
{
    tree.MakeDirectory("folder");
    // A POSIX host can open a directory for reading, so a successful host open does not settle the
    // matter. Both modes must end in the same code, with a record that names the read and not the
    // open.
    for (std::uint32_t mode : {0x1u, 0x1001u}) {
        ClearErrors();
        File::FileHandle* handle = nullptr;
        EXPECT_FALSE(File::Open(P("folder").c_str(), mode, &handle)) << mode;
        EXPECT_EQ(2, LastCode()) << mode;
        EXPECT_EQ("Posix Read - File not found - " + P("folder"), LastRecord()) << mode;
    }
    // Writing to a directory is refused by the host.
    ClearErrors();
    File::FileHandle* handle = nullptr;
    EXPECT_FALSE(File::Open(P("folder").c_str(), 0x1002, &handle));
    EXPECT_EQ(4, LastCode());
    EXPECT_EQ("Posix Open - " + P("folder"), LastRecord());
}

TEST_F(PosixLayer, OpenAtEndDeleteAfterOpenAndBackslashes)
{
    tree.WriteFile("tail", "0123456789");
    File::FileHandle* handle = nullptr;
    // The file has 10 bytes and this mode starts at its end, so the first position is 10.
    ASSERT_TRUE(File::Open(P("tail").c_str(), 0x1203, &handle));
    std::uint64_t position = 0;
    EXPECT_TRUE(File::GetPos(handle, &position));
    EXPECT_EQ(10u, position);
    File::Close(handle);

    // The path goes at once; the open file stays usable.
    tree.WriteFile("gone", "still here");
    // The name is removed by the open itself. A POSIX host keeps the data until the last
    // descriptor closes, which is why the read below still works.
    ASSERT_TRUE(File::Open(P("gone").c_str(), 0x1081, &handle));
    EXPECT_FALSE(tree.Has("gone"));
    EXPECT_EQ("still here", ReadWhole(handle, 64));
    File::Close(handle);

    // Core paths may use '\'; the handle keeps the native form.
    tree.MakeDirectory("sub");
    tree.WriteFile("sub/x.txt", "x");
    // P joins with '/', and the loop turns every one of them into '\', including those of the
    // tree's root, so the whole path needs converting back.
    std::string core = P("sub/x.txt");
    for (char& c : core)
        c = c == '/' ? '\\' : c;
    ASSERT_TRUE(File::Open(core.c_str(), 0x1001, &handle));
    EXPECT_STREQ(P("sub/x.txt").c_str(), File::GetFileInfoByHandle(handle)->name);
    File::Close(handle);
}

TEST_F(PosixLayer, EveryDescriptorIsCloseOnExec)
{
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("f").c_str(), 0x403, &handle));
    // Reads the descriptor's own flags. Without FD_CLOEXEC, a program started by this process
    // would inherit the open file.
    const int flags = ::fcntl(handle->descriptor, F_GETFD);
    EXPECT_NE(0, flags & FD_CLOEXEC);
    File::Close(handle);
}

TEST_F(PosixLayer, PreallocatedHandleIsFilled)
{
    tree.WriteFile("pre", "12345");
    // The name given here differs from the path opened below, so the later check on handle->path
    // proves that opening does not overwrite it.
    File::FileHandle* handle = File::AllocateFileHandle("my own name");
    std::uint32_t state = 0;
    // The open has to fill in descriptor and file information without touching this pointer, which
    // belongs to the caller.
    handle->streamingState = &state;
    ASSERT_TRUE(OpenIntoHandle(P("pre"), 0x1001, handle));
    EXPECT_GE(handle->descriptor, 0);
    EXPECT_EQ(&state, handle->streamingState);
    EXPECT_STREQ("my own name", handle->path);
    EXPECT_EQ(5u, File::GetFileInfoByHandle(handle)->size);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(PosixLayer, StreamingStateKeepsTheCachedSize)
{
    tree.WriteFile("part", "12345");
    File::FileHandle* handle = File::AllocateFileHandle(P("part").c_str());
    std::uint32_t state = 1;
    handle->streamingState = &state;
    // A size the file does not have. While the streaming state is not 0, neither opening nor
    // writing may replace it with the real one.
    handle->info.size = 999;
    ASSERT_TRUE(OpenIntoHandle(P("part"), 0x1003, handle));
    EXPECT_EQ(999u, File::GetFileInfoByHandle(handle)->size);
    EXPECT_TRUE(File::WriteAll(handle, "abc", 3));
    EXPECT_EQ(999u, File::GetFileInfoByHandle(handle)->size);
    // With the state at 0, the next write brings the cached size up to date. "abc" and "d" cover
    // only the first four of five bytes, so the real size is still 5.
    state = 0;
    EXPECT_TRUE(File::WriteAll(handle, "d", 1));
    EXPECT_EQ(5u, File::GetFileInfoByHandle(handle)->size);
    File::Close(handle);
}

// ---------------------------------------------------------------------------
// Reading and writing

TEST_F(PosixLayer, ReadAtPastTheEndSucceedsShort)
{
    tree.WriteFile("short", "hello");
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("short").c_str(), 0x1001, &handle));
    char buffer[16] = {};
    // The count goes in as the bytes wanted and comes back as the bytes read: 16 are asked for at
    // offset 2 of "hello" and 3 arrive.
    std::uint32_t count = sizeof buffer;
    ClearErrors();
    EXPECT_TRUE(File::ReadAt(handle, buffer, 2, &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ("llo", std::string(buffer, count));
    // The short read returns true but still leaves an end-of-file code and record, so a caller can
    // tell it from a full one.
    EXPECT_EQ(7, LastCode());
    EXPECT_EQ("Posix Read - End of File - " + P("short"), LastRecord());

    count = 4;
    // Starting far behind the end is no failure either; the count is simply 0.
    EXPECT_TRUE(File::ReadAt(handle, buffer, 100, &count));
    EXPECT_EQ(0u, count);

    // A whole-count read at the end is not enough for ReadAll.
    EXPECT_FALSE(File::ReadAll(handle, buffer, 6));
    File::Close(handle);
}

TEST_F(PosixLayer, PositionedCallsLeaveTheCurrentPosition)
{
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("pos").c_str(), 0x403, &handle));
    EXPECT_TRUE(File::WriteAll(handle, "abcdef", 6));
    // Offset 1, 2 bytes: "abcdef" becomes "aXYdef". The position stays at 6, where the first write
    // left it.
    EXPECT_TRUE(File::WriteAllAt(handle, "XY", 1, 2));
    std::uint64_t position = 0;
    EXPECT_TRUE(File::GetPos(handle, &position));
    EXPECT_EQ(6u, position);

    char buffer[8] = {};
    std::uint32_t count = 2;
    EXPECT_TRUE(File::ReadAt(handle, buffer, 0, &count));
    EXPECT_EQ("aX", std::string(buffer, 2));
    EXPECT_TRUE(File::GetPos(handle, &position));
    EXPECT_EQ(6u, position);

    // All bits set: the current position, which the read then moves.
    EXPECT_TRUE(File::SetPos(handle, 3, File::SeekStart));
    count = 2;
    // From position 3 this reads "de" and leaves the position at 5, unlike the read at offset 0
    // above, which did not move it.
    EXPECT_TRUE(File::ReadAt(handle, buffer, File::k_currentPosition, &count));
    EXPECT_EQ("de", std::string(buffer, 2));
    EXPECT_TRUE(File::GetPos(handle, &position));
    EXPECT_EQ(5u, position);
    File::Close(handle);
    EXPECT_EQ("aXYdef", tree.ReadFile("pos"));
}

TEST_F(PosixLayer, SetPosOrigins)
{
    tree.WriteFile("seek", "0123456789");
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("seek").c_str(), 0x1001, &handle));
    struct {
        std::int64_t offset;
        std::uint32_t origin;
        // The rows run on one handle and build on each other: 4 from the start, then 2 further is
        // 6, then 3 back is 3. Origin 2 counts from the end, so -1 gives 9 of 10, and the unknown
        // origin 7 behaves the same, giving 10.
        std::uint64_t expected;
    } const cases[] = {{4, 0, 4}, {2, 1, 6}, {-3, 1, 3}, {-1, 2, 9}, {0, 7, 10}};
    for (const auto& c : cases) {
        EXPECT_TRUE(File::SetPos(handle, c.offset, c.origin));
        std::uint64_t position = 0;
        EXPECT_TRUE(File::GetPos(handle, &position));
        EXPECT_EQ(c.expected, position) << c.offset << " from " << c.origin;
    }
    ClearErrors();
    // A target before the start of the file is refused with an error code.
    EXPECT_FALSE(File::SetPos(handle, -20, File::SeekStart));
    EXPECT_EQ(8, LastCode());
    File::Close(handle);
}

TEST_F(PosixLayer, LargeWriteAtLandsEachPieceInPlace)
{
    // Not a multiple of any block size.
    std::vector<char> data(3 * 1024 * 1024 + 77);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 7919u) >> 3);
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("big").c_str(), 0x403, &handle));
    std::uint32_t count = static_cast<std::uint32_t>(data.size());
    // Writes from offset 5, so the file ends up five bytes longer than the data. If the write is
    // split, each later piece has to add what is already written to that offset.
    EXPECT_TRUE(File::WriteAt(handle, data.data(), 5, &count));
    EXPECT_EQ(data.size(), count);
    File::Close(handle);
    const std::string written = tree.ReadFile("big");
    // Must stop the test on a mismatch, because the comparison below reads data.size() bytes from
    // offset 5 of the written text.
    ASSERT_EQ(data.size() + 5, written.size());
    EXPECT_EQ(0, std::memcmp(written.data() + 5, data.data(), data.size()));
}

TEST_F(PosixLayer, ReadGathersPiecesFromAPipe)
{
    ASSERT_EQ(0, ::mkfifo(P("fifo").c_str(), 0600));
    const std::string path = P("fifo");
    // Opening a pipe for reading waits for a writer and the other way round, so the writer needs a
    // thread of its own. The path is captured by value to stay independent of the test's
    // variables.
    std::thread writer([path] {
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        for (const char* piece : {"first-", "second-", "third"}) {
            [[maybe_unused]] ssize_t written = ::write(descriptor, piece, std::strlen(piece));
        }
        ::close(descriptor);
    });
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(path.c_str(), 0x1001, &handle));
    char buffer[32] = {};
    // The pieces are 6, 7 and 5 bytes long, 18 together. A single host read may return just one of
    // them, so Read has to go on until the count is reached.
    std::uint32_t count = 18;
    EXPECT_TRUE(File::Read(handle, buffer, &count));
    EXPECT_EQ(18u, count);
    EXPECT_EQ("first-second-third", std::string(buffer, count));
    File::Close(handle);
    writer.join();
}

TEST_F(PosixLayer, ReadErrorsAndNullHandles)
{
    File::FileHandle* handle = nullptr;
    tree.WriteFile("w", "abc");
    // Opened for writing only, so the read below is refused by the host and not by a check on the
    // arguments.
    ASSERT_TRUE(File::Open(P("w").c_str(), 0x1002, &handle));
    char buffer[4];
    std::uint32_t count = 3;
    ClearErrors();
    // Reading a write-only descriptor is a host error: 100 + EBADF.
    EXPECT_FALSE(File::Read(handle, buffer, &count));
    EXPECT_EQ(100 + EBADF, LastCode());
    EXPECT_EQ("Posix Read - " + P("w"), LastRecord());
    File::Close(handle);

    ASSERT_TRUE(File::Open(P("w").c_str(), 0x1001, &handle));
    ClearErrors();
    count = 3;
    EXPECT_FALSE(File::Write(handle, "xyz", &count));
    EXPECT_EQ(100 + EBADF, LastCode());
    EXPECT_EQ("Posix Write - " + P("w"), LastRecord());
    File::Close(handle);

    count = 3;
    EXPECT_FALSE(File::ReadAt(nullptr, buffer, 0, &count));
    // A null handle fails and also sets the count to 0, so a caller that looks only at the count
    // sees no data.
    EXPECT_EQ(0u, count);
    EXPECT_FALSE(File::Close(nullptr));
    EXPECT_FALSE(File::Flush(nullptr));
    // A count of 0 succeeds at once.
    ASSERT_TRUE(File::Open(P("w").c_str(), 0x1001, &handle));
    EXPECT_TRUE(File::ReadAll(handle, buffer, 0));
    File::Close(handle);
}

TEST_F(PosixLayer, CachedInfoFollowsWritesAndTruncation)
{
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("grow").c_str(), 0x403, &handle));
    EXPECT_EQ(0u, File::GetFileInfoByHandle(handle)->size);
    EXPECT_EQ(File::file, File::GetFileInfoByHandle(handle)->type);
    // The size cached at opening was 0; the 10 checked below shows that the write updated it.
    EXPECT_TRUE(File::WriteAll(handle, "0123456789", 10));
    File::FileInfo info{};
    EXPECT_TRUE(File::GetOpenFileInfo(handle, &info));
    EXPECT_EQ(10u, info.size);
    EXPECT_STREQ(P("grow").c_str(), info.name);

    // Four bytes before the end of 10 gives 6. The cached size has to follow each truncation,
    // because the next one could otherwise start from an old end.
    EXPECT_TRUE(File::SetEndOfFile(handle, -4, File::SeekEnd));
    EXPECT_EQ(6u, File::GetFileInfoByHandle(handle)->size);
    EXPECT_TRUE(File::SetEndOfFile(handle, 3, File::SeekStart));
    EXPECT_EQ(3u, File::GetFileInfoByHandle(handle)->size);
    EXPECT_TRUE(File::Flush(handle));
    File::Close(handle);
    EXPECT_EQ("012", tree.ReadFile("grow"));
}

// ---------------------------------------------------------------------------
// Path queries

TEST_F(PosixLayer, ExistsAndGetFileInfo)
{
    tree.WriteFile("file", "12345");
    tree.MakeDirectory("dir");
    // Sets a fixed access and modification time, so that the converted values can be checked
    // exactly below.
    const struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimes(P("file").c_str(), times));

    File::FileStackParams params{};
    params.op = File::OpExists;
    const std::string path = P("missing");
    params.path = path.c_str();
    params.info = &params.inlineInfo;
    // A value that is none of the expected answers, so the check shows that the query really
    // writes the type.
    params.inlineInfo.type = 7;
    // A missing path is an answer and not a failure: the call returns true and the type says
    // missing.
    EXPECT_TRUE(File::Dispatch(&params));
    EXPECT_EQ(File::missing, params.inlineInfo.type);

    EXPECT_EQ(File::file, File::Exists(P("file").c_str()));
    EXPECT_EQ(File::directory, File::Exists(P("dir").c_str()));
    EXPECT_EQ(File::missing, File::Exists(nullptr));
    EXPECT_TRUE(File::IsPlainFile(P("file").c_str()));
    EXPECT_FALSE(File::IsPlainFile(P("dir").c_str()));
    EXPECT_TRUE(File::IsDirectory(P("dir").c_str()));
    EXPECT_FALSE(File::IsDirectory(nullptr));

    File::FileInfo info{};
    ASSERT_TRUE(File::GetFileInfo(P("file").c_str(), &info));
    // Information asked for by path carries no name, while GetFileInfoByHandle gives one, as the
    // tests on open handles show.
    EXPECT_EQ(nullptr, info.name);
    EXPECT_EQ(5u, info.size);
    EXPECT_EQ(File::k_attributeFile, info.attributes);
    EXPECT_EQ(File::file, info.type);
    EXPECT_EQ(1, info.regular);
    // Times are nanoseconds since the start of 2000, which lies 946684800 seconds after the Unix
    // epoch. 1000000000 seconds therefore become 53315200 seconds, times 10^9. The creation time
    // is expected to be the same value.
    const std::uint64_t expected = (1000000000ull - 946684800ull) * 1000000000ull;
    EXPECT_EQ(expected, info.modificationTime);
    EXPECT_EQ(expected, info.creationTime);

    ASSERT_TRUE(File::GetFileInfo(P("dir").c_str(), &info));
    EXPECT_EQ(File::k_attributeDirectory, info.attributes);
    EXPECT_EQ(File::directory, info.type);
    EXPECT_EQ(0, info.regular);

    ClearErrors();
    EXPECT_FALSE(File::GetFileInfo(P("missing").c_str(), &info));
    EXPECT_EQ(8, LastCode());
    EXPECT_FALSE(File::GetFileInfo(nullptr, &info));
    // A null handle still yields a readable record, whose size has all bits set.
    EXPECT_EQ(~std::uint64_t(0), File::GetFileInfoByHandle(nullptr)->size);
}

TEST_F(PosixLayer, RootLength)
{
    // An absolute path has a root of at least its first separator. Under Volumes the disk name
    // belongs to it, together with the separator behind it if there is one: "/Volumes/Disk/" is 14
    // long and "/Volumes/Disk" 13. Letter case does not matter, but the folder name must match
    // whole and a disk name must follow, otherwise the length is 1.
    struct {
        const char* path;
        std::uint32_t length;
    } const cases[] = {
        {"dir/x", 0},
        {"", 0},
        {"/x", 1},
        {"/", 1},
        {"/Volumes/Disk/x", 14},
        {"/Volumes/Disk", 13},
        {"\\Volumes\\Disk\\x", 14},
        {"/volumes/Disk/", 14},
        {"/Volumes/", 1},
        {"/Volumesx/Disk", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.length, File::GetRootLength(c.path)) << c.path;
    EXPECT_EQ(0u, File::GetRootLength(nullptr));
    EXPECT_TRUE(File::IsRooted("/a"));
    EXPECT_TRUE(File::IsRooted("\\a"));
    EXPECT_FALSE(File::IsRooted("a/b"));
    EXPECT_FALSE(File::IsRooted(nullptr));
}

TEST_F(PosixLayer, MakeAbsolutePathNormalises)
{
    // A '..' is resolved only when a separator follows it. In "/a/b/c/../.." the first one removes
    // "c" and the last stays as written, giving "/a/b/..". A closing "/." leaves its separator
    // behind: "/a/." becomes "/a/".
    struct {
        const char* path;
        const char* expected;
    } const cases[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/./b", "/a/b"},
        {"/a//b", "/a/b"},
        {"/a/.", "/a/"},
        {"/a/b/..", "/a/b/.."},
        {"\\a\\b\\..\\c", "/a/c"},
        {"/a/b/c/../d", "/a/b/d"},
        {"/a/././b", "/a/b"},
        {"/a///b", "/a/b"},
        // Each '..' takes away the component before it, also when that one
        // was followed by another '..' first; a '..' is never taken away as
        // if it were a name.
        {"/a/b/c/../../d", "/a/d"},
        {"/a/b/c/../../../d", "/d"},
        {"/a/b/c/../../d/", "/a/d/"},
        {"/a/./../b", "/b"},
        {"/a/b/c/../..", "/a/b/.."},
    };
    char buffer[256];
    for (const auto& c : cases) {
        // With the last argument false, no links are resolved and the paths in the table need not
        // exist.
        EXPECT_TRUE(File::MakeAbsolutePath(c.path, buffer, sizeof buffer, false)) << c.path;
        EXPECT_STREQ(c.expected, buffer) << c.path;
    }

    char cwd[PATH_MAX];
    // A relative path is placed below the current directory, so the expected text has to be put
    // together from the host's answer.
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    EXPECT_TRUE(File::GetAbsolutePath("x\\y", buffer, sizeof buffer));
    EXPECT_EQ(std::string(cwd) + "/x/y", buffer);

    // A result that does not fit is refused, never cut.
    char small[6];
    EXPECT_FALSE(File::MakeAbsolutePath("/abc/def", small, sizeof small, false));
    EXPECT_STREQ("", small);
    // Eight characters and the terminator need exactly 9 bytes, the smallest buffer that succeeds.
    char exact[9];
    EXPECT_TRUE(File::MakeAbsolutePath("/abc/def", exact, sizeof exact, false));
    EXPECT_STREQ("/abc/def", exact);
}

TEST_F(PosixLayer, MakeAbsolutePathResolvesLinks)
{
    tree.MakeDirectory("real");
    tree.MakeDirectory("real/inner");
    tree.Link(P("real"), "alias");
    // The temporary tree may itself lie behind a link, so the expected paths start from the root
    // as the host resolves it.
    char* root = ::realpath(tree.Root().c_str(), nullptr);
    ASSERT_NE(nullptr, root);
    const std::string realRoot = root;
    std::free(root);

    char buffer[PATH_MAX];
    // "alias" turns into "real", and the separator at the end survives the resolving.
    EXPECT_TRUE(File::MakeAbsolutePath(P("alias/inner/").c_str(), buffer, sizeof buffer, true));
    EXPECT_EQ(realRoot + "/real/inner/", buffer);
    // A part that does not resolve stays as written after the resolved prefix.
    EXPECT_TRUE(File::MakeAbsolutePath(P("alias/new/file").c_str(), buffer, sizeof buffer, true));
    EXPECT_EQ(realRoot + "/real/new/file", buffer);
    // Without link resolution the alias stays in the path, even though its target exists.
    EXPECT_TRUE(File::MakeAbsolutePath(P("alias/inner").c_str(), buffer, sizeof buffer, false));
    EXPECT_EQ(P("alias/inner"), buffer);
}

TEST_F(PosixLayer, WorkingDirectory)
{
    // The working directory belongs to the whole process. It is remembered here and set back at
    // the end, so that later tests and the removal of the tree are not affected.
    char before[PATH_MAX];
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof before));
    EXPECT_TRUE(File::SetWorkingDirectory(tree.Root().c_str()));
    char now[PATH_MAX];
    EXPECT_TRUE(File::GetWorkingDirectory(now, sizeof now));
    // The host reports the directory with links resolved, so it is compared with the resolved
    // root.
    char* real = ::realpath(tree.Root().c_str(), nullptr);
    EXPECT_STREQ(real, now);
    std::free(real);
    // Too small a buffer is refused and left empty.
    char tiny[2] = {'x', 'y'};
    // The tree is still the working directory here, and its path cannot fit in two bytes.
    EXPECT_FALSE(File::GetWorkingDirectory(tiny, sizeof tiny));
    EXPECT_STREQ("", tiny);
    EXPECT_FALSE(File::SetWorkingDirectory(P("missing").c_str()));
    EXPECT_FALSE(File::SetWorkingDirectory(nullptr));
    EXPECT_TRUE(File::SetWorkingDirectory(before));
}

TEST_F(PosixLayer, FreeSpaceOfMissingPaths)
{
    EXPECT_GT(File::GetFreeSpace(tree.Root().c_str()), 0u);
    // Measured on the nearest existing parent.
    EXPECT_GT(File::GetFreeSpace(P("no/such/folder/file").c_str()), 0u);
    // A new top-level folder is measured on the root.
    EXPECT_GT(File::GetFreeSpace("/varnholt-no-such-top-level-folder/x"), 0u);
    EXPECT_GT(File::GetFreeSpace("\\varnholt-no-such-top-level-folder"), 0u);

    ClearErrors();
    // A relative name without a separator has no parent part to fall back on, so the result is 0
    // with an error code.
    EXPECT_EQ(0u, File::GetFreeSpace("varnholt-no-such-relative-name"));
    EXPECT_EQ(8, LastCode());
    EXPECT_EQ(0u, File::GetFreeSpace(""));
    EXPECT_EQ(0u, File::GetFreeSpace(nullptr));
}

TEST_F(PosixLayer, IsInUse)
{
    tree.WriteFile("free", "x");
    tree.MakeDirectory("dir");
    EXPECT_FALSE(File::IsInUse(P("free").c_str()));
    EXPECT_FALSE(File::IsInUse(P("dir").c_str()));
    EXPECT_FALSE(File::IsInUse(P("missing").c_str()));
    // Asking whether a file is in use must not create, empty or change it.
    EXPECT_EQ("x", tree.ReadFile("free"));

    // A running program cannot be opened for writing.
    char self[PATH_MAX] = {};
    // The link leads to the running test program. readlink adds no terminator, so one byte of the
    // zeroed array is kept back for it.
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_TRUE(File::IsInUse(self));

    // The superuser may write to a file without write permission, so this part holds only for
    // other users.
    if (::geteuid() != 0) {
        tree.WriteFile("readonly", "x");
        ::chmod(P("readonly").c_str(), 0444);
        EXPECT_TRUE(File::IsInUse(P("readonly").c_str()));
    }
}

TEST_F(PosixLayer, SetFileInfoItems)
{
    tree.WriteFile("attr", "x");
    File::FileHandle* handle = nullptr;
    ASSERT_TRUE(File::Open(P("attr").c_str(), 0x1003, &handle));

    File::FileStackParams params{};
    params.op = File::OpSetFileInfo;
    params.file = handle;
    const std::string path = P("attr");
    params.path = path.c_str();
    params.info = &params.inlineInfo;
    // One day after the start of 2000, plus 5 nanoseconds to see whether the cached value keeps
    // its full precision.
    params.inlineInfo.modificationTime = 86400ull * 1000000000ull + 5;  // 2000-01-02
    params.inlineInfo.attributes = File::k_attributeReadOnly;
    // For this operation the mode is not an open mode but the set of items to take from info.
    params.mode = File::k_setModificationTime | File::k_setReadOnly;
    EXPECT_TRUE(File::Dispatch(&params));
    struct stat status;
    ASSERT_EQ(0, ::stat(P("attr").c_str(), &status));
    // The host counts from 1970, so the distance to 2000 is added back before the comparison.
    EXPECT_EQ(946684800 + 86400, status.st_mtime);
    EXPECT_EQ(0u, status.st_mode & 0222);
    EXPECT_EQ(params.inlineInfo.modificationTime, handle->info.modificationTime);

    params.inlineInfo.attributes = 0;
    // Clearing the attribute gives back the write permission for owner, group and others alike,
    // which is what the mask 0222 checks.
    params.mode = File::k_setReadOnly;
    EXPECT_TRUE(File::Dispatch(&params));
    ASSERT_EQ(0, ::stat(P("attr").c_str(), &status));
    EXPECT_EQ(0222u, status.st_mode & 0222);

    // Times past 2038 are clamped to the signed 32-bit range of seconds.
    params.inlineInfo.modificationTime = 40ull * 365 * 86400 * 1000000000ull;
    params.mode = File::k_setModificationTime;
    EXPECT_TRUE(File::Dispatch(&params));
    ASSERT_EQ(0, ::stat(P("attr").c_str(), &status));
    // Forty years of 365 days are 1261440000 seconds; added to 946684800 they give 2208124800,
    // above the limit of 2147483647.
    EXPECT_EQ(INT32_MAX, status.st_mtime);

    // An item this layer does not know is left over: false.
    params.mode = 0x1;
    EXPECT_FALSE(File::Dispatch(&params));
    File::Close(handle);
}

// ---------------------------------------------------------------------------
// Directories, move and copy

TEST_F(PosixLayer, CreateDirectory)
{
    // The last argument asks for missing parents to be created too. A separator at the end does
    // not add another level.
    EXPECT_TRUE(File::CreateDirectory(P("x/y/z/").c_str(), true));
    EXPECT_TRUE(File::IsDirectory(P("x/y/z").c_str()));
    // A directory that already exists counts as success, with or without the creation of parents.
    EXPECT_TRUE(File::CreateDirectory(P("x/y/z").c_str(), true));
    EXPECT_TRUE(File::CreateDirectory(P("x\\y\\w").c_str(), true));
    EXPECT_TRUE(File::IsDirectory(P("x/y/w").c_str()));
    EXPECT_TRUE(File::CreateDirectory("", true));

    EXPECT_TRUE(File::CreateDirectory(P("x").c_str(), false));
    // Without that permission a missing parent makes the call fail, and nothing may be left
    // behind.
    EXPECT_FALSE(File::CreateDirectory(P("a/b").c_str(), false));
    EXPECT_FALSE(tree.Has("a"));

    tree.WriteFile("plain", "x");
    ClearErrors();
    // A plain file stands where a parent is needed, so even the creation of parents cannot help.
    EXPECT_FALSE(File::CreateDirectory(P("plain/sub").c_str(), true));
    EXPECT_EQ(8, LastCode());
    EXPECT_FALSE(File::CreateDirectory(nullptr, true));

    EXPECT_TRUE(File::RemoveDirectory(P("x/y/z").c_str()));
    // "x" still contains "y", and a directory that is not empty is not removed.
    EXPECT_FALSE(File::RemoveDirectory(P("x").c_str()));
    EXPECT_FALSE(File::RemoveDirectory(nullptr));
}

TEST_F(PosixLayer, MoveNeverReplaces)
{
    tree.WriteFile("from", "source");
    tree.WriteFile("to", "target");
    ClearErrors();
    // A plain POSIX rename would replace the target without a word, so the refusal has to come
    // from the way the layer moves files.
    EXPECT_FALSE(File::Move(P("from").c_str(), P("to").c_str()));
    // The host's reason, so that a retry can tell a busy file from this.
    EXPECT_EQ(Varnholt::Error::kHostErrorBase + EEXIST, LastCode());
    EXPECT_EQ("source", tree.ReadFile("from"));
    EXPECT_EQ("target", tree.ReadFile("to"));

    // A dangling link is an entry too.
    tree.Link(P("nowhere"), "link");
    // The link's target does not exist. A check that follows links would report a free name here,
    // and the move would then destroy the link.
    EXPECT_FALSE(File::Move(P("from").c_str(), P("link").c_str()));
    EXPECT_EQ("source", tree.ReadFile("from"));

    EXPECT_TRUE(File::Move(P("from").c_str(), P("moved").c_str()));
    EXPECT_FALSE(tree.Has("from"));
    EXPECT_EQ("source", tree.ReadFile("moved"));

    tree.MakeDirectory("folder");
    tree.WriteFile("folder/inside", "i");
    // Directories move with their contents.
    EXPECT_TRUE(File::Move(P("folder").c_str(), P("renamed").c_str()));
    EXPECT_EQ("i", tree.ReadFile("renamed/inside"));

    EXPECT_FALSE(File::Move(P("missing").c_str(), P("elsewhere").c_str()));
    EXPECT_FALSE(File::Move(nullptr, P("elsewhere").c_str()));
}

// Another file system than the test tree's, or "" when none is writable.
std::string OtherFileSystem(const std::string& root)
{
    struct stat here;
    if (::stat(root.c_str(), &here) != 0)
        return "";
    // Takes the first directory whose device number differs from the tree's and that this user may
    // write to.
    for (const char* candidate : {"/dev/shm", "/run/user", "/tmp", "/var/tmp"}) {
        struct stat there;
        if (::stat(candidate, &there) == 0 && there.st_dev != here.st_dev && ::access(candidate, W_OK) == 0)
            return candidate;
    }
    return "";
}

TEST_F(PosixLayer, MoveAcrossFileSystems)
{
    const std::string other = OtherFileSystem(tree.Root());
    // On a machine with a single writable file system the case cannot be set up, so it is skipped
    // and not failed.
    if (other.empty())
        GTEST_SKIP() << "no second writable file system";
    const Varnholt::Test::TempFolder awayFolder(other);
    ASSERT_FALSE(awayFolder.Path().empty());
    const std::string away = awayFolder.Path();

    tree.WriteFile("travels", "payload");
    // The host cannot rename across file systems, so the move has to be a copy followed by the
    // removal of the source.
    EXPECT_TRUE(File::Move(P("travels").c_str(), (away + "/arrived").c_str()));
    EXPECT_FALSE(tree.Has("travels"));
    EXPECT_EQ("payload", TempTree::ReadHostFile(away + "/arrived"));

    // The superuser could delete the file in spite of the folder's permissions, and the move would
    // succeed.
    if (::geteuid() != 0) {
        // The source cannot be deleted: the copy goes again and the move fails.
        tree.MakeDirectory("locked");
        // Written before the folder loses its write permission. The permission returns at the end,
        // since the tree could not be cleaned up without it.
        tree.WriteFile("locked/stays", "kept");
        ::chmod(P("locked").c_str(), 0555);
        ClearErrors();
        EXPECT_FALSE(File::Move(P("locked/stays").c_str(), (away + "/copy").c_str()));
        EXPECT_EQ(8, LastCode());
        EXPECT_EQ("kept", tree.ReadFile("locked/stays"));
        struct stat status;
        // lstat looks at the entry itself, so it would also notice a link left at the destination.
        EXPECT_NE(0, ::lstat((away + "/copy").c_str(), &status));
        ::chmod(P("locked").c_str(), 0755);
    }
}

TEST_F(PosixLayer, CopyContentsAndRefusals)
{
    // Over 10 MiB and not a round size, so a copy made in blocks has to handle a last partial one.
    std::string content(0xA00000 + 1234, '\0');
    // The pattern repeats every 251 bytes, an odd length that does not line up with blocks of a
    // power of two. A block lost, repeated or put in the wrong place therefore changes the
    // content.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    tree.WriteFile("source", content);

    EXPECT_TRUE(File::Copy(P("source").c_str(), P("copy").c_str(), false));
    EXPECT_EQ(content, tree.ReadFile("copy"));

    // Without overwrite an existing destination stays as it was and both
    // files are closed again.
    tree.WriteFile("existing", "old");
    // The count before the refused copy. The source may already be open when the destination is
    // refused, and it must not stay open.
    const int descriptors = FileTest::OpenDescriptorCount();
    ClearErrors();
    EXPECT_FALSE(File::Copy(P("source").c_str(), P("existing").c_str(), false));
    EXPECT_EQ(4, LastCode());
    EXPECT_EQ("old", tree.ReadFile("existing"));
    EXPECT_EQ(descriptors, FileTest::OpenDescriptorCount());

    EXPECT_TRUE(File::Copy(P("source").c_str(), P("existing").c_str(), true));
    EXPECT_EQ(content, tree.ReadFile("existing"));

    tree.WriteFile("empty", "");
    EXPECT_TRUE(File::Copy(P("empty").c_str(), P("empty-copy").c_str(), false));
    EXPECT_EQ("", tree.ReadFile("empty-copy"));

    ClearErrors();
    EXPECT_FALSE(File::Copy(P("missing").c_str(), P("never").c_str(), true));
    // The missing source is noticed before the destination is created, even though overwriting is
    // allowed.
    EXPECT_EQ(2, LastCode());
    EXPECT_FALSE(tree.Has("never"));
}

TEST_F(PosixLayer, CopyOntoItselfIsRefused)
{
    tree.WriteFile("self", "precious");
    // A hard link is a second name for the same file. Comparing path texts would not reveal it,
    // and opening it with truncation would empty the source.
    ASSERT_EQ(0, ::link(P("self").c_str(), P("hardlink").c_str()));
    tree.Link(P("self"), "symlink");
    // Each destination leads to the source's own data by another way: the same path, a second name
    // and a link. All are tried with overwriting allowed.
    for (const char* destination : {"self", "hardlink", "symlink"}) {
        EXPECT_FALSE(File::Copy(P("self").c_str(), P(destination).c_str(), true)) << destination;
        EXPECT_EQ("precious", tree.ReadFile("self")) << destination;
    }
    EXPECT_TRUE(tree.Has("hardlink"));
    EXPECT_TRUE(tree.Has("symlink"));
}

// ---------------------------------------------------------------------------
// Enumerate

struct Seen {
    // A set, because the host returns directory entries in no fixed order. The second value is the
    // entry's directory flag.
    std::set<std::pair<std::string, std::uint32_t>> entries;
    std::string directory;
    int calls = 0;
    // The call number at which Record asks to stop. The call count never equals -1, so by default
    // the walk runs to its end.
    int stopAfter = -1;
};

// Callback for Enumerate that reaches its Seen object through the entry's user data. Returning
// false ends the walk: with stopAfter at 2 the second entry is still recorded, and then no more
// come.
bool Record(File::DirectoryEntry* entry)
{
    auto* seen = static_cast<Seen*>(entry->userData);
    seen->entries.insert({entry->name, entry->isDirectory});
    seen->directory = entry->directory;
    ++seen->calls;
    return seen->calls != seen->stopAfter;
}

TEST_F(PosixLayer, EnumerateReportsLinksByTheFlag)
{
    tree.MakeDirectory("walk");
    tree.WriteFile("walk/file", "f");
    tree.MakeDirectory("walk/dir");
    tree.WriteFile("target", "t");
    tree.MakeDirectory("targetdir");
    tree.Link(P("target"), "walk/to-file");
    tree.Link(P("targetdir"), "walk/to-dir");
    tree.Link(P("nowhere"), "walk/dangling");
    // A link to itself, which cannot be resolved although its target name exists.
    tree.Link(P("walk/loop"), "walk/loop");
    // A pipe is neither a file nor a directory and is absent from both results below.
    ASSERT_EQ(0, ::mkfifo(P("walk/fifo").c_str(), 0600));

    using Entry = std::pair<std::string, std::uint32_t>;
    Seen resolved;
    // With the flag false, a link is reported as what it leads to. The dangling link and the loop
    // lead to nothing and are left out.
    EXPECT_TRUE(File::Enumerate(P("walk").c_str(), &resolved, Record, false));
    EXPECT_EQ((std::set<Entry>{{"file", 0}, {"dir", 1}, {"to-file", 0}, {"to-dir", 1}}), resolved.entries);
    EXPECT_EQ(P("walk"), resolved.directory);

    Seen asFiles;
    // With the flag true, each link is a plain entry of its own: the two broken ones appear and
    // the link to a directory has directory flag 0.
    EXPECT_TRUE(File::Enumerate(P("walk").c_str(), &asFiles, Record, true));
    EXPECT_EQ((std::set<Entry>{{"file", 0}, {"dir", 1}, {"to-file", 0}, {"to-dir", 0}, {"dangling", 0}, {"loop", 0}}),
              asFiles.entries);

    Seen stopped;
    stopped.stopAfter = 2;
    // A walk ended by the callback returns false, just like one that could not start; the number
    // of calls tells them apart here.
    EXPECT_FALSE(File::Enumerate(P("walk").c_str(), &stopped, Record, true));
    EXPECT_EQ(2, stopped.calls);

    ClearErrors();
    Seen none;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(File::Enumerate(P("missing").c_str(), &none, Record, true));
    EXPECT_EQ("failed to open " + P("missing") + "\n", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(8, LastCode());
    EXPECT_EQ(0, none.calls);
}

// ---------------------------------------------------------------------------
// Locks

// A child process that holds an exclusive lock on the file until released.
class LockHolder {
public:
    // Starts the child and returns once it has reported whether it got the lock. One pipe carries
    // that answer to the parent; the other keeps the child alive until the parent closes its end.
    explicit LockHolder(const std::string& path)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            return;
        // The child leaves through _exit, so that the exit handlers and test state copied from the
        // parent do not run a second time.
        m_child = ::fork();
        if (m_child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int descriptor = ::open(path.c_str(), O_RDWR);
            // Zeroed start and length with SEEK_SET mean the whole file, however long it grows.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // The lock belongs to this open file description, and the request does not wait: if
            // someone else holds the file, the answer is 'n' at once.
            const char answer = descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t written = ::write(ready[1], &answer, 1);
            char byte;
            // Nothing is ever written to this pipe. The read waits until the last write end is
            // closed and then returns 0, which is why the child closes its own copy of that end
            // first.
            while (::read(release[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        m_release = release[1];
        char answer = 'n';
        // Waits for the child's answer. The parent has closed its write end, so a child that dies
        // early ends the read with 0 bytes and the holder counts as not locked.
        m_locked = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    ~LockHolder()
    {
        // The pipe has to be closed before the wait, because the child ends only when that
        // happens. Its exit releases the lock.
        if (m_release >= 0)
            ::close(m_release);
        if (m_child > 0)
            ::waitpid(m_child, nullptr, 0);
    }
    bool Locked() const { return m_locked; }

private:
    pid_t m_child = -1;
    int m_release = -1;
    bool m_locked = false;
};

// Whether another process can take the lock now.
bool ChildCanLock(const std::string& path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        // Opens the file anew. The descriptors inherited through fork share the parent's file
        // description and so would share its lock instead of meeting it.
        const int descriptor = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        ::_exit(descriptor >= 0 && ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // False also covers a file that could not be opened and a child that did not end normally. A
    // lock the child did get is gone once it has exited.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(PosixLayer, LockHeldByAnotherProcess)
{
    tree.WriteFile("locked", "data");
    LockHolder holder(P("locked"));
    ASSERT_TRUE(holder.Locked());

    File::LockOnOpen = true;
    File::FileHandle* handle = nullptr;
    ClearErrors();
    // Mode 0x1003 reads and writes, so with LockOnOpen set it asks for the lock the child holds.
    EXPECT_FALSE(File::Open(P("locked").c_str(), 0x1003, &handle));
    // A lock held elsewhere has its own code, apart from other refusals.
    EXPECT_EQ(Varnholt::Error::kLocked, LastCode());
    EXPECT_EQ("Posix Open", LastRecord());

    // Never locking, or only reading, still opens.
    for (std::uint32_t mode : {0x1007u, 0x1001u}) {
        EXPECT_TRUE(File::Open(P("locked").c_str(), mode, &handle)) << mode;
        File::Close(handle);
    }
    File::LockOnOpen = false;
    // Such locks bind only those who ask for them, so with the switch off the same mode opens the
    // file at once.
    EXPECT_TRUE(File::Open(P("locked").c_str(), 0x1003, &handle));
    File::Close(handle);
}

TEST_F(PosixLayer, LockSurvivesOtherDescriptorsOfTheFile)
{
    tree.WriteFile("storage", "records");
    File::LockOnOpen = true;
    File::FileHandle* holder = nullptr;
    ASSERT_TRUE(File::Open(P("storage").c_str(), 0x1003, &holder));
    File::LockOnOpen = false;
    // Asked from another process, which shows that the open really took a lock.
    EXPECT_FALSE(ChildCanLock(P("storage")));

    // Opening and closing the file again in this process keeps the lock.
    char* data = nullptr;
    // Loading opens and closes the file. A classic per-process POSIX lock would be lost with the
    // first such close; the lock checked here has to survive it.
    ASSERT_TRUE(File::LoadFile(P("storage").c_str(), &data, nullptr, 0));
    Varnholt::Memory::Free(data);
    EXPECT_FALSE(File::IsInUse(P("storage").c_str()));
    EXPECT_FALSE(ChildCanLock(P("storage")));

    // A second locking open in this process is refused as well.
    File::LockOnOpen = true;
    File::FileHandle* second = nullptr;
    // Classic locks never conflict within one process, so this refusal too depends on a lock tied
    // to the open file.
    EXPECT_FALSE(File::Open(P("storage").c_str(), 0x1003, &second));
    EXPECT_EQ(Varnholt::Error::kLocked, LastCode());
    File::LockOnOpen = false;

    File::Close(holder);
    // Closing the handle that took the lock is what sets the file free.
    EXPECT_TRUE(ChildCanLock(P("storage")));
}

// A locking open that would truncate is refused before it touches the file
// another writer holds; once it has the lock it truncates as asked.
TEST_F(PosixLayer, RefusedLockingOpenLeavesTheFileWhole)
{
    tree.WriteFile("held", "records");
    File::LockOnOpen = true;
    File::FileHandle* holder = nullptr;
    ASSERT_TRUE(File::Open(P("held").c_str(), File::OpenRead | File::OpenWrite, &holder));
    // Both ways of emptying a file on opening are tried. The content must still be there after the
    // refusal, so the truncation may happen only once the lock is held.
    for (std::uint32_t truncating : {File::OpenCreateOrTruncate, File::OpenTruncate}) {
        File::FileHandle* second = nullptr;
        ClearErrors();
        EXPECT_FALSE(File::Open(P("held").c_str(), File::OpenRead | File::OpenWrite | truncating, &second));
        EXPECT_EQ(Varnholt::Error::kLocked, LastCode());
        EXPECT_EQ("records", tree.ReadFile("held")) << truncating;
    }
    File::Close(holder);

    File::FileHandle* writer = nullptr;
    // With the holder gone the same kind of open gets the lock and empties the file, and the check
    // from the child shows that the lock is kept afterwards.
    ASSERT_TRUE(File::Open(P("held").c_str(), File::OpenWrite | File::OpenCreateOrTruncate, &writer));
    EXPECT_EQ("", tree.ReadFile("held"));
    EXPECT_FALSE(ChildCanLock(P("held")));
    File::Close(writer);
    File::LockOnOpen = false;
}

}  // namespace
