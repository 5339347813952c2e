// Finding names across open archives: priority and recency, deletion markers,
// views over a closed parent, digests, folder-backed archives, and the name
// set built from "(listfile)".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// Opens an archive from memory and adds it to the open archives, which a lookup with a null
// archive searches. Each test closes its handles, since an archive left open could answer the
// lookups of a later test.
QFileArchive Open(const Bytes& bytes, int32_t priority, const char* name)
{
    QFileArchive handle = nullptr;
    EXPECT_TRUE(OpenArchiveBytes(bytes, 0, &handle, priority, name));
    return handle;
}

// The member's bytes, or "" when it does not open.
std::string Load(QFileArchive archive, const char* name, uint32_t flags = 0, const uint8_t* digest = nullptr)
{
    IOKarvoUnit* unit = nullptr;
    // A name that does not open and an empty member both give "", so a test that must tell them
    // apart also checks the last error or the locate result.
    if (QFileOpenFileEx(archive, name, digest, flags, &unit) == QFILE_OPEN_FAILED)
        return "";
    char buffer[256] = {};
    uint32_t read = 0;
    // Asks for 255 bytes, more than these members hold. The read still succeeds when it comes up
    // short, and read carries the real length.
    EXPECT_TRUE(QFileReadFile(unit, buffer, sizeof buffer - 1, &read));
    EXPECT_TRUE(QFileCloseFile(unit));
    return std::string(buffer, read);
}

// The second member takes its name from the content, for example "own-low" for "low", so an
// archive can also be asked for a name that the others lack. The flags go to the first member
// alone.
Bytes OneMember(const std::string& name, const std::string& content, uint32_t flags = 0)
{
    ArchiveBuilder builder;
    builder.Add(name, Text(content), flags);
    builder.Add("own-" + content, Text(content));
    return builder.Build();
}

TEST(Lookup, PriorityThenRecencyDecide)
{
    QFileArchive low = Open(OneMember("shared", "low"), 0, "low.krv");
    QFileArchive high = Open(OneMember("shared", "high"), 5, "high.krv");
    // Opened last but at priority 0, so it must still lose to high at 5: recency counts only
    // between equal priorities.
    QFileArchive later = Open(OneMember("shared", "later"), 0, "later.krv");
    EXPECT_EQ(Load(nullptr, "SHARED"), "high");
    QFileArchive found = nullptr;
    EXPECT_EQ(QFileLocateFile(nullptr, "shared", 0, &found), QFILE_LOCATE_MEMBER);
    EXPECT_EQ(found, high);
    EXPECT_TRUE(QFileCloseArchive(high));
    // Same priority: the more recently opened one.
    EXPECT_EQ(Load(nullptr, "shared"), "later");
    // Naming an archive sets the ranking aside: low answers for itself although later comes first
    // in a search over all of them.
    EXPECT_EQ(Load(low, "shared"), "low");
    EXPECT_EQ(Load(nullptr, "own-low"), "low");
    EXPECT_TRUE(QFileCloseArchive(later));
    EXPECT_TRUE(QFileCloseArchive(low));
}

TEST(Lookup, DeletionMarkerHidesTheNameBelow)
{
    QFileArchive base = Open(OneMember("old.txt", "base"), 0, "base.krv");
    // The marker is an empty member with a flag. At priority 10 the search meets it before base at
    // 0 and stops there.
    QFileArchive patch = Open(OneMember("old.txt", "", KRV_FILE_DELETE_MARKER), 10, "patch.krv");
    // Cleared first, so the code checked below must come from this failed load and not from an
    // earlier call.
    QFileSetLastError(0);
    EXPECT_EQ(Load(nullptr, "old.txt"), "");
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    // The public call reports a marker as nothing found, while LocateFile below gives it a result
    // of its own. Code that must know whether a name was deleted or never existed needs the
    // latter.
    EXPECT_EQ(QFileLocateFile(nullptr, "old.txt", 0, nullptr), QFILE_LOCATE_NONE);
    EXPECT_EQ(LocateFile(nullptr, "old.txt", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr),
              QFILE_LOCATE_DELETION_MARKER);
    EXPECT_TRUE(IsDeletionMarker(patch, "old.txt"));
    EXPECT_FALSE(IsDeletionMarker(base, "old.txt"));
    // Asked directly, the archive below still has it.
    EXPECT_EQ(Load(base, "old.txt"), "base");
    // A name the marker does not cover passes through.
    EXPECT_EQ(Load(nullptr, "own-base"), "base");
    EXPECT_TRUE(QFileCloseArchive(patch));
    // The marker hid the member without changing base, so closing the patch is enough to bring the
    // name back.
    EXPECT_EQ(Load(nullptr, "old.txt"), "base");
    EXPECT_TRUE(QFileCloseArchive(base));
}

TEST(Lookup, ViewKeepsAClosedParentReachable)
{
    ArchiveBuilder builder;
    builder.Add("F\\x", Text("in F"));
    builder.Add("top", Text("top"));
    QFileArchive parent = Open(builder.Build(), 0, "parent.krv");
    QFileArchive view = nullptr;
    // The view puts its folder before each name asked of it: "x" is looked up as "F\x", and "top"
    // fails because there is no "F\top".
    ASSERT_TRUE(QFileOpenArchiveView(parent, "F", 0, &view));
    EXPECT_EQ(Load(view, "x"), "in F");
    EXPECT_EQ(Load(view, "top"), "");
    // The parent is closed before its view on purpose. The view must keep the parent's data
    // readable, or the load of "x" further down would fail.
    ASSERT_TRUE(QFileCloseArchive(parent));

    // Only the view is open now: its names are found, the parent's directly
    // only with flag 0x10.
    QFileArchive found = nullptr;
    EXPECT_EQ(QFileLocateFile(nullptr, "x", 0, &found), QFILE_LOCATE_MEMBER);
    EXPECT_EQ(found, view);
    EXPECT_EQ(QFileLocateFile(nullptr, "top", 0, nullptr), QFILE_LOCATE_NONE);
    // The view cannot reach "top", so this hit comes from the closed parent, which a search leaves
    // out unless the flag asks for it.
    EXPECT_EQ(QFileLocateFile(nullptr, "top", QFILE_FLAG_CLOSED_ARCHIVES, nullptr), QFILE_LOCATE_MEMBER);
    EXPECT_EQ(Load(nullptr, "x"), "in F");
    EXPECT_TRUE(QFileCloseArchive(view));
}

TEST(Lookup, AViewTellsTheFolderItLooksIn)
{
    ArchiveBuilder builder;
    builder.Add("F\\G\\x", Text("in G"));
    QFileArchive parent = Open(builder.Build(), 0, "parent.krv");
    QFileArchive view = nullptr;
    QFileArchive inner = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(parent, "F", 0, &view));
    ASSERT_TRUE(QFileOpenArchiveView(view, "G", 0, &inner));
    // Starts with other text so that the empty result for the parent proves the call wrote to the
    // buffer.
    char folder[8] = "stale";
    EXPECT_TRUE(QFileGetArchiveViewFolder(parent, folder, sizeof folder));
    EXPECT_STREQ(folder, "");
    EXPECT_TRUE(QFileGetArchiveViewFolder(view, folder, sizeof folder));
    EXPECT_STREQ(folder, "F\\");
    // A view of a view looks in the joined folder of the first archive.
    EXPECT_TRUE(QFileGetArchiveViewFolder(inner, folder, sizeof folder));
    EXPECT_STREQ(folder, "F\\G\\");
    // A size of 3 leaves room for two characters and the terminator, so "F\G\" is cut to "F\" and
    // the call still succeeds.
    EXPECT_TRUE(QFileGetArchiveViewFolder(inner, folder, 3));
    EXPECT_STREQ(folder, "F\\");
    EXPECT_EQ(Load(inner, "x"), "in G");
    EXPECT_TRUE(QFileCloseArchive(inner));
    EXPECT_TRUE(QFileCloseArchive(view));
    EXPECT_TRUE(QFileCloseArchive(parent));
    // With both views gone nothing holds the parent any more, so its handle is refused; the buffer
    // is emptied even on failure.
    EXPECT_FALSE(QFileGetArchiveViewFolder(parent, folder, sizeof folder));
    EXPECT_STREQ(folder, "");
}

TEST(Lookup, DigestsFindTheFirstEntryAndReplaceTheName)
{
    ArchiveBuilder builder;
    BuilderMember a{"a", Text("first")};
    BuilderMember b{"b", Text("second")};
    BuilderMember c{"c", Text("third")};
    // Member a gets the digest bytes 1 to 16, while b and c both get 0xF0 to 0xFF, so one digest
    // matches two entries.
    for (int i = 0; i < 16; ++i) {
        a.md5[i] = static_cast<uint8_t>(i + 1);
        b.md5[i] = static_cast<uint8_t>(0xF0 + i);
        c.md5[i] = static_cast<uint8_t>(0xF0 + i);  // same digest as b
    }
    builder.Add(a);
    builder.Add(b);
    builder.Add(c);
    QFileArchive archive = Open(builder.Build(), 0, "digest.krv");
    EXPECT_EQ(Load(archive, "ignored", 0, a.md5), "first");
    // The name says c, but b comes first in the table with the same digest, so b's content is
    // returned.
    EXPECT_EQ(Load(archive, "c", 0, c.md5), "second");
    uint8_t unknown[16] = {9};
    EXPECT_EQ(Load(archive, "a", 0, unknown), "");  // no name lookup after a digest
    uint8_t zero[16] = {};
    EXPECT_EQ(Load(archive, "c", 0, zero), "third");
    // The result is the entry's index counted from 0: a is 0, b is 1, and c at 2 is never reached
    // for this digest.
    EXPECT_EQ(FindByDigest(archive, b.md5, nullptr), 1);
    // A view has no tables of its own: its digests are its parent's.
    QFileArchive view = nullptr;
    // No member lies below "sub", so a lookup by name would find nothing here; the digest passes
    // the folder by.
    ASSERT_TRUE(QFileOpenArchiveView(archive, "sub", 0, &view));
    EXPECT_EQ(Load(view, "ignored", 0, a.md5), "first");
    EXPECT_TRUE(QFileCloseArchive(view));
    // Disk only: the archives are not asked.
    EXPECT_EQ(Load(archive, "a", QFILE_FLAG_DISK_ONLY), "");
    EXPECT_TRUE(QFileCloseArchive(archive));
}

TEST(Lookup, FolderBackedArchivesServeFilesBelowTheFolder)
{
    TempFolder root;
    const std::string folder = root.File("archive");
    ASSERT_EQ(0, std::system(("mkdir -p '" + folder + "/sub'").c_str()));
    ASSERT_TRUE(WriteBytesToFile(folder + "/sub/f.txt", Text("loose")));
    // This file really exists beside the folder, so the failed loads below show that the name was
    // refused and not just that nothing was there.
    ASSERT_TRUE(WriteBytesToFile(root.File("outside"), Text("no")));
    QFileArchive archive = nullptr;
    // The path is a folder and not an archive file, so members are served from the files below it.
    ASSERT_TRUE(QFileOpenArchive(folder.c_str(), 0, 0, &archive));
    EXPECT_EQ(Load(archive, "sub\\f.txt"), "loose");
    EXPECT_EQ(Load(archive, "SUB/F.TXT"), "loose");  // the file layer ignores letter case
    IOKarvoUnit* unit = nullptr;
    // The result tells a loose file from a packed member, yet the unit still names the folder
    // archive as its owner.
    ASSERT_EQ(QFileOpenFileEx(archive, "sub\\f.txt", nullptr, 0, &unit), QFILE_OPENED_DISK_FILE);
    EXPECT_EQ(unit->GetArchive(), archive);
    EXPECT_TRUE(QFileCloseFile(unit));
    // Names never reach outside the folder.
    EXPECT_EQ(Load(archive, "..\\outside"), "");
    // One step up from sub is still inside the folder and the second leaves it, so this would
    // reach root's "outside" if the parts were followed.
    EXPECT_EQ(Load(archive, "sub\\..\\..\\outside"), "");
    EXPECT_EQ(Load(archive, (root.File("outside")).c_str()), "");
    EXPECT_EQ(Load(archive, "missing"), "");
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(QFileCloseArchive(archive));
}

// The one guard of names that become paths below a folder, used by lookups
// and by members created on disk alike.
TEST(Lookup, NamesThatStayInsideAFolder)
{
    // A name is judged by its parts between slashes of either kind. Just a part that is exactly
    // ".." is refused, so "..." and "a..b" pass, while "a\..\b" fails even though it would end up
    // inside the folder.
    struct Case {
        const char* name;
        bool relative;  // allowRooted false
        bool rooted;    // allowRooted true
    } cases[] = {
        // clang-format off
        {nullptr, false, false},
        {"a.txt", true, true},
        {"sub\\a.txt", true, true},
        {"sub/a.txt", true, true},
        {"...", true, true},
        {"a..b\\..c\\d..", true, true},
        {".\\a", true, true},
        {"..", false, false},
        {"..\\x", false, false},
        {"../x", false, false},
        {"a\\..\\b", false, false},
        {"a/..", false, false},
        {"/abs/a.txt", false, true},
        {"\\abs\\a.txt", false, true},
        {"/abs/../a.txt", false, false},
        // clang-format on
    };
    for (const Case& c : cases) {
        const char* shown = c.name ? c.name : "(null)";
        EXPECT_EQ(StaysInsideFolder(c.name, false), c.relative) << shown;
        // Allowing rooted names lifts the ban on a leading slash and nothing else: "/abs/a.txt"
        // now passes, but "/abs/../a.txt" and null still fail.
        EXPECT_EQ(StaysInsideFolder(c.name, true), c.rooted) << shown;
    }
}

TEST(Lookup, InvalidHandleIsRefused)
{
    // The address of a local int is a non-null pointer that no open call returned, so a check for
    // null alone would not catch it.
    int notAnArchive = 0;
    QFileSetLastError(0);
    EXPECT_EQ(QFileLocateFile(reinterpret_cast<QFileArchive>(&notAnArchive), "x", 0, nullptr), QFILE_LOCATE_NONE);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_HANDLE);
}

// One list text and the name set it must give. With override false the builder writes its own list
// and listText stays unused. The diagnostic is matched as a part of the output, but an empty one
// means that nothing may be printed.
struct NameSetCase {
    const char* what;
    bool override;
    std::string listText;
    bool complete;
    std::vector<std::string> listed;
    const char* diagnostic;  // expected on standard error, or ""
};

TEST(Lookup, NameSetsFromTheListfile)
{
    const std::string longLine(1100, 'q');
    // The archive holds Alpha and beta\Gamma in each case. An unknown name is reported but leaves
    // the set complete, since both members are still named. A last line without an end is dropped,
    // and an overlong line ends the reading, so beta\Gamma goes unnamed in both cases and the set
    // is incomplete.
    const NameSetCase cases[] = {
        {"complete", false, "", true, {"Alpha", "beta\\Gamma"}, ""},
        {"a member missing", true, "Alpha\r\n", false, {"Alpha"}, "has an incomplete listfile!"},
        {"unknown name",
         true,
         "Alpha\r\nbeta\\Gamma\nnobody\r\n",
         true,
         {"Alpha", "beta\\Gamma"},
         "Listfile references unknown file \"nobody\"!"},
        {"last line without an end", true, "Alpha\r\nbeta\\Gamma", false, {"Alpha"}, "incomplete listfile"},
        {"a line too long",
         true,
         "Alpha\r\n" + longLine + "\r\nbeta\\Gamma\r\n",
         false,
         {"Alpha"},
         "incomplete listfile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveBuilder builder;
        builder.Add("Alpha", Text("a"));
        builder.Add("beta\\Gamma", Text("g"));
        builder.overrideListFile = c.override;
        builder.listFileText = c.listText;
        QFileArchive archive = Open(builder.Build(), 0, "names.krv");
        // Capturing starts after the open, so just the messages from building the name set are
        // compared.
        testing::internal::CaptureStderr();
        bool complete = false;
        {
            // The archive's mutex is held around both acquiring and releasing the names, which
            // change state kept in the archive.
            Thread::MutexLock lock(&archive->mutex);
            complete = AcquireArchiveNames(archive);
            EXPECT_EQ(AcquireArchiveNames(archive), complete);  // a second use shares the set
        }
        std::string diagnostics = testing::internal::GetCapturedStderr();
        EXPECT_EQ(complete, c.complete);
        if (*c.diagnostic)
            EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
        else
            EXPECT_EQ(diagnostics, "");
        std::vector<std::string> listed;
        std::vector<std::string> reserved;
        // The flag parts real members from the reserved names, which are in the set even when the
        // list text leaves them out. Both results are compared in the set's own order.
        for (const auto& [name, real] : archive->names)
            (real ? listed : reserved).push_back(std::string(name.c_str()));
        EXPECT_EQ(listed, c.listed);
        EXPECT_EQ(reserved, (std::vector<std::string>{"(attributes)", "(listfile)"}));
        {
            Thread::MutexLock lock(&archive->mutex);
            // Two acquires need two releases: the first leaves the names in place for the other
            // user, and the second empties the set.
            ReleaseArchiveNames(archive);
            EXPECT_FALSE(archive->names.empty());
            ReleaseArchiveNames(archive);
            EXPECT_TRUE(archive->names.empty());
        }
        EXPECT_TRUE(QFileCloseArchive(archive));
    }
}

}  // namespace
