// Enumerators of archive members and of folders on disk: folders outermost
// first and once, the case-sensitive prefix, deletion markers, incomplete
// name lists, buffers too small, and the on-disk order of files before
// sub-folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"
#include "System/Error/Error.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

using Bytes = std::vector<uint8_t>;
using Entry = std::pair<uint32_t, std::string>;
using Entries = std::vector<Entry>;

// Every name up to the end code, which closes the list as (code, "").
Entries Collect(QFileArchive archive, const char* folder, uint32_t flags, uint32_t size = 1024)
{
    Entries out;
    Enumerator* enumerator = nullptr;
    if (!QFileOpenArchiveEnumerator(archive, folder, flags, &enumerator)) {
        out.push_back({99, "refused"});
        return out;
    }
    std::vector<char> buffer(size);
    for (int guard = 0; guard < 1000; ++guard) {
        uint32_t code = QFileEnumeratorNext(enumerator, buffer.data(), size);
        if (code == QFILE_ENUM_END || code == QFILE_ENUM_END_INCOMPLETE) {
            out.push_back({code, ""});
            break;
        }
        out.push_back({code, code == QFILE_ENUM_BUFFER_TOO_SMALL ? "" : buffer.data()});
    }
    EXPECT_TRUE(QFileCloseArchiveEnumerator(enumerator));
    return out;
}

QFileArchive OpenBuilt(const ArchiveBuilder& builder)
{
    QFileArchive handle = nullptr;
    EXPECT_TRUE(OpenArchiveBytes(builder.Build(), 0, &handle, 0, "enum.krv"));
    return handle;
}

constexpr uint32_t F = QFILE_ENUM_FILE, D = QFILE_ENUM_FOLDER, M = QFILE_ENUM_DELETION_MARKER;

TEST(Enumerator, MembersFoldersAndMarkers)
{
    ArchiveBuilder builder;
    builder.Add("d1\\d2\\f", {1});
    builder.Add("d1\\g", {2});
    builder.Add("top", {3});
    builder.Add("gone", {}, KRV_FILE_DELETE_MARKER);
    builder.Add("A\\x", {4});
    builder.Add("a\\y", {5});
    QFileArchive archive = OpenBuilt(builder);
    // Name order ignores letter case ("A\x" before "a\y"); the reported
    // folders are told apart by it ("A" and "a" both).
    const struct {
        const char* what;
        const char* folder;
        uint32_t flags;
        Entries expected;
    } cases[] = {
        {"folders, recursive", nullptr, 0x5, {{D, "A"}, {D, "a"}, {D, "d1"}, {D, "d1\\d2"}, {0, ""}}},
        {"folders", nullptr, 0x4, {{D, "A"}, {D, "a"}, {D, "d1"}, {0, ""}}},
        {"files", nullptr, 0x2, {{F, "top"}, {0, ""}}},
        {"files and markers", nullptr, 0xA, {{M, "gone"}, {F, "top"}, {0, ""}}},
        {"files, recursive",
         nullptr,
         0x3,
         {{F, "A\\x"}, {F, "a\\y"}, {F, "d1\\d2\\f"}, {F, "d1\\g"}, {F, "top"}, {0, ""}}},
        {"everything below d1", "d1", 0x7, {{D, "d2"}, {F, "d2\\f"}, {F, "g"}, {0, ""}}},
        {"below d1, not recursive", "d1/", 0x6, {{D, "d2"}, {F, "g"}, {0, ""}}},
        {"the prefix counts letter case", "A", 0x3, {{F, "x"}, {0, ""}}},
        {"nothing there", "none", 0x7, {{0, ""}}},
        {"neither files nor folders", nullptr, 0x1, {{99, "refused"}}},
        {"markers alone", nullptr, 0x8, {{99, "refused"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Collect(archive, c.folder, c.flags), c.expected);
    }
    // The member the case-sensitive prefix passes over is found by name.
    IOKarvoUnit* unit = nullptr;
    EXPECT_EQ(QFileOpenFileEx(archive, "A\\y", nullptr, 0, &unit), QFILE_OPENED_MEMBER);
    EXPECT_TRUE(QFileCloseFile(unit));

    Error::SetErrorChain(nullptr);
    QFileSetLastError(0);
    Enumerator* enumerator = nullptr;
    EXPECT_FALSE(QFileOpenArchiveEnumerator(archive, nullptr, QFILE_ENUM_RECURSIVE, &enumerator));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_PARAMETER);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_STREQ(Error::GetErrorChain()->message, "QFileOpenArchiveEnumerator- QFILE_ERROR_INVALID_PARAMETER");
    EXPECT_EQ(enumerator, nullptr);

    // A view lists its folder of the parent.
    QFileArchive view = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(archive, "d1", 0, &view));
    EXPECT_EQ(Collect(view, nullptr, 0x3), (Entries{{F, "d2\\f"}, {F, "g"}, {0, ""}}));
    EXPECT_EQ(Collect(view, "d2", 0x2), (Entries{{F, "f"}, {0, ""}}));
    EXPECT_TRUE(QFileCloseArchive(view));
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST(Enumerator, IncompleteNameListEndsWithOne)
{
    ArchiveBuilder builder;
    builder.Add("listed", {1});
    builder.Add("hidden", {2});
    builder.overrideListFile = true;
    builder.listFileText = "listed\r\n";
    QFileArchive archive = OpenBuilt(builder);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Collect(archive, nullptr, 0x2), (Entries{{F, "listed"}, {QFILE_ENUM_END_INCOMPLETE, ""}}));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(QFileCloseArchive(archive));
}

// The name list is read up to 64 MiB: a few stored megabytes may claim
// gigabytes of lines. A name past the limit is missing, as from a list that
// ends early.
TEST(Enumerator, NameListIsReadUpTo64MiB)
{
    ArchiveBuilder builder;
    builder.sectorShift = 11;  // 1 MiB sectors: few sectors to read
    builder.Add("first", {1});
    builder.Add("late", {2});
    builder.overrideListFile = true;
    const std::string filler = std::string(1000, 'x') + "\r\n";
    std::string text = "first\r\n";
    while (text.size() <= (64u << 20))
        text += filler;
    text += "late\r\n";
    builder.listFileText = text;
    QFileArchive archive = OpenBuilt(builder);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Collect(archive, nullptr, 0x2), (Entries{{F, "first"}, {QFILE_ENUM_END_INCOMPLETE, ""}}));
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(QFileCloseArchive(archive));
}

// Names change while an enumerator is in use: it goes on from the first name
// after the one it returned. The member it would take next may be deleted
// (it is then not listed) and a name added behind it is listed.
TEST(Enumerator, NamesChangingWhileEnumerating)
{
    MemoryArchive created;
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(WriteMember(created.archive, name, {1, 2, 3}, 0));
    Enumerator* enumerator = nullptr;
    ASSERT_TRUE(QFileOpenArchiveEnumerator(created.archive, nullptr, QFILE_ENUM_FILES, &enumerator));
    char buffer[64];
    ASSERT_EQ(QFileEnumeratorNext(enumerator, buffer, sizeof buffer), F);
    EXPECT_STREQ(buffer, "a");
    EXPECT_EQ(QFileDeleteFile(created.archive, "b", 0), 1);
    ASSERT_TRUE(WriteMember(created.archive, "bb", {4}, 0));
    Entries rest;
    for (uint32_t code; (code = QFileEnumeratorNext(enumerator, buffer, sizeof buffer)) == F;)
        rest.push_back({code, buffer});
    EXPECT_EQ(rest, (Entries{{F, "bb"}, {F, "c"}}));
    EXPECT_TRUE(QFileCloseArchiveEnumerator(enumerator));
}

TEST(Enumerator, BufferTooSmallEndsTheEnumeration)
{
    ArchiveBuilder builder;
    // Name-list lines stop below 1024 characters.
    const std::string longName(1023, 'n');
    builder.Add(std::string("a\\") + "x", {1});
    builder.Add(longName, {2});
    builder.Add("z", {3});
    QFileArchive archive = OpenBuilt(builder);
    EXPECT_EQ(Collect(archive, nullptr, 0x2, 1023), (Entries{{QFILE_ENUM_BUFFER_TOO_SMALL, ""}, {0, ""}}));
    EXPECT_EQ(Collect(archive, nullptr, 0x2, 1024), (Entries{{F, longName}, {F, "z"}, {0, ""}}));
    // A folder name that does not fit.
    EXPECT_EQ(Collect(archive, nullptr, 0x4, 1), (Entries{{QFILE_ENUM_BUFFER_TOO_SMALL, ""}, {0, ""}}));
    EXPECT_EQ(Collect(archive, nullptr, 0x4, 2), (Entries{{D, "a"}, {0, ""}}));
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST(Enumerator, FoldersOnDiskListFilesBeforeSubFolders)
{
    TempFolder root;
    const std::string top = root.File("tree");
    ASSERT_EQ(0, std::system(("mkdir -p '" + top + "/s/deep' '" + top + "/t'").c_str()));
    for (const char* f : {"x", "y", "s/in-s", "s/deep/in-deep", "t/in-t"})
        ASSERT_TRUE(WriteBytesToFile(top + "/" + f, {1}));
    ASSERT_EQ(0, symlink("x", (top + "/link").c_str()));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(top.c_str(), 0, 0, &archive));

    // Files of the folder in host order, so compare them as a set; the
    // sub-folders after them, each entered when it is reported.
    Entries all = Collect(archive, nullptr, 0x7);
    ASSERT_GE(all.size(), 3u);
    Entries files(all.begin(), all.begin() + 3);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (Entries{{F, "link"}, {F, "x"}, {F, "y"}}));
    Entries rest(all.begin() + 3, all.end());
    // s and t in either order at the top, each followed by its own contents.
    Entries sFirst = {{D, "s"}, {F, "s\\in-s"}, {D, "s\\deep"}, {F, "s\\deep\\in-deep"},
                      {D, "t"}, {F, "t\\in-t"}, {0, ""}};
    Entries sBeforeT = {{D, "s"},       {F, "s\\in-s"},          {D, "t"}, {F, "t\\in-t"},
                        {D, "s\\deep"}, {F, "s\\deep\\in-deep"}, {0, ""}};
    Entries tFirst = {{D, "t"},       {F, "t\\in-t"},          {D, "s"}, {F, "s\\in-s"},
                      {D, "s\\deep"}, {F, "s\\deep\\in-deep"}, {0, ""}};
    EXPECT_TRUE(rest == sFirst || rest == sBeforeT || rest == tFirst) << rest.size();

    // Without recursion only the top level; files alone; a sub-folder.
    Entries flat = Collect(archive, nullptr, 0x6);
    std::sort(flat.begin(), flat.end());
    EXPECT_EQ(flat, (Entries{{0, ""}, {F, "link"}, {F, "x"}, {F, "y"}, {D, "s"}, {D, "t"}}));
    EXPECT_EQ(Collect(archive, "s", 0x3), (Entries{{F, "in-s"}, {F, "deep\\in-deep"}, {0, ""}}));
    EXPECT_EQ(Collect(archive, "s\\deep", 0x2, 3), (Entries{{QFILE_ENUM_BUFFER_TOO_SMALL, ""}, {0, ""}}));
    EXPECT_EQ(Collect(archive, "missing", 0x2), (Entries{{99, "refused"}}));
    EXPECT_TRUE(QFileCloseArchive(archive));
}

// Sub-folders met while a folder is entered are taken in byte order of
// their paths, whatever order the host lists them in: a folder's own
// sub-folders come before the folders queued after it.
TEST(Enumerator, FoldersOnDiskAreTakenInByteOrder)
{
    TempFolder root;
    const std::string top = root.File("tree");
    // Created out of order, so that a host order is unlikely to be sorted.
    const char* subs[] = {"q", "c", "x", "M", "b", "k"};
    ASSERT_EQ(0, mkdir(top.c_str(), 0755));
    ASSERT_EQ(0, mkdir((top + "/a").c_str(), 0755));
    ASSERT_TRUE(WriteBytesToFile(top + "/a/file", {1}));
    for (const char* sub : subs) {
        ASSERT_EQ(0, mkdir((top + "/a/" + sub).c_str(), 0755));
        ASSERT_TRUE(WriteBytesToFile(top + "/a/" + sub + "/f", {2}));
    }
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(top.c_str(), 0, 0, &archive));
    Entries expected = {{D, "a"}, {F, "a\\file"}};
    for (const char* sub : {"M", "b", "c", "k", "q", "x"}) {
        expected.push_back({D, std::string("a\\") + sub});
        expected.push_back({F, std::string("a\\") + sub + "\\f"});
    }
    expected.push_back({0, ""});
    EXPECT_EQ(Collect(archive, nullptr, 0x7), expected);
    EXPECT_TRUE(QFileCloseArchive(archive));
}

}  // namespace
