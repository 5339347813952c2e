// The registry of open archives: order, handles, references and closing,
// views, folder-backed archives, the base path and override files.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"
#include "System/Error/Error.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

std::vector<uint8_t> SmallArchive()
{
    ArchiveBuilder b;
    b.Add("a.txt", TextBytes(100));
    return b.Build();
}

// Opens a fresh copy of the small archive from memory. A helper that returns a value can't use
// ASSERT_TRUE, so a failed open is only recorded and the caller goes on with the handle as it
// stands.
QFileArchive Open(int32_t priority, const char* name)
{
    QFileArchive handle = nullptr;
    EXPECT_TRUE(OpenArchiveBytes(SmallArchive(), 0, &handle, priority, name));
    return handle;
}

// Passing null gives the first archive and null comes back after the last one, so this records the
// order in which the registry itself walks.
std::vector<QFileArchive> RegistryOrderNow()
{
    std::vector<QFileArchive> order;
    for (QFileArchive a = QFileGetNextArchive(nullptr); a; a = QFileGetNextArchive(a))
        order.push_back(a);
    return order;
}

// Compares addresses only and never looks into the handle, so it can also be asked about an
// archive that has already been destroyed.
bool IsRegistered(QFileArchive handle)
{
    for (QFileArchive a = QFileGetNextArchive(nullptr); a; a = QFileGetNextArchive(a))
        if (a == handle)
            return true;
    return false;
}

// Shared by the hook and the test that installs it, which resets the count and sets the result
// before the hook can run.
int s_hookRuns = 0;
bool s_hookResult = true;
bool TestHook(Archive* archive)
{
    ++s_hookRuns;
    // The last reference must still be counted while the hook runs, so the hook works on a live
    // archive.
    EXPECT_EQ(archive->references.load(), 1);
    return s_hookResult;
}

}  // namespace

TEST(RegistryTest, OrderByPriorityThenRecency)
{
    // The registry is shared by the whole process, so an archive left open by an earlier test
    // would spoil the order checked below.
    ASSERT_TRUE(RegistryOrderNow().empty());
    QFileArchive a = Open(0, "a.krv");
    QFileArchive b = Open(0, "b.krv");
    QFileArchive c = Open(5, "c.krv");
    QFileArchive d = Open(-3, "d.krv");
    // The highest priority comes first: c with 5, then the two with 0, where b was opened later
    // and so precedes a, then d with -3.
    EXPECT_EQ(RegistryOrderNow(), (std::vector<QFileArchive>{c, b, a, d}));
    // The name lookup ignores case, so "B.KRV" finds "b.krv"; an unknown name and a null name both
    // give null.
    EXPECT_EQ(QFileFindArchiveByName("B.KRV"), b);
    EXPECT_EQ(QFileFindArchiveByName("e.krv"), nullptr);
    EXPECT_EQ(QFileFindArchiveByName(nullptr), nullptr);
    int notAnArchive = 0;
    // Null is the answer for a handle the registry doesn't know as well as for the last archive,
    // so a walk ends in both cases.
    EXPECT_EQ(QFileGetNextArchive(reinterpret_cast<QFileArchive>(&notAnArchive)), nullptr);
    EXPECT_EQ(QFileGetNextArchive(d), nullptr);
    for (QFileArchive h : {a, b, c, d})
        EXPECT_TRUE(QFileCloseArchive(h));
    EXPECT_TRUE(RegistryOrderNow().empty());
}

TEST(RegistryTest, UnknownHandlesAreRefusedWithoutBeingUsed)
{
    // An address that is no archive: any use of its fields would be caught.
    int notAnArchive = 0;
    QFileArchive fake = reinterpret_cast<QFileArchive>(&notAnArchive);
    // The error chain and the last error are cleared first, so that what is checked below can only
    // come from this call.
    Error::SetErrorChain(nullptr);
    QFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(fake, true), nullptr);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_HANDLE);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_STREQ(Error::GetErrorChain()->message, "GetArchivePtr - QFILE_ERROR_INVALID_HANDLE");

    QFileSetLastError(0);
    EXPECT_EQ(GetArchivePtr(nullptr, false), nullptr);
    EXPECT_EQ(QFileGetLastError(), 0u);  // null is refused silently

    // Each output starts with a value other than the expected one, which shows that a refused call
    // still resets it: the name to "", the priority to 0 and the unit to null.
    char name[8] = "junk";
    EXPECT_FALSE(QFileGetArchiveName(fake, name, sizeof name));
    EXPECT_STREQ(name, "");
    int32_t priority = 9;
    EXPECT_FALSE(QFileGetArchivePriority(fake, &priority));
    EXPECT_EQ(priority, 0);
    IOUnit* unit = reinterpret_cast<IOUnit*>(1);
    EXPECT_FALSE(QFileGetArchiveIOUnit(fake, &unit));
    EXPECT_EQ(unit, nullptr);
    EXPECT_EQ(QFileGetArchiveClientData(fake), nullptr);
    // There is no result to check here; the call must simply leave the memory behind the fake
    // handle alone.
    QFileSetArchiveClientData(fake, &notAnArchive);
    EXPECT_FALSE(QFileFlushArchive(fake));
    bool has = true;
    // Unlike the flush and close calls around it, this one succeeds for an unknown handle and
    // answers through its output that there is no unit.
    EXPECT_TRUE(QFileArchiveHasIOUnit(fake, &has));
    EXPECT_FALSE(has);
    EXPECT_FALSE(QFileCloseArchive(fake));
    Error::SetErrorChain(nullptr);
}

TEST(RegistryTest, ClosingGivesBackReferencesAndRunsTheFlushHookOnce)
{
    QFileArchive a = Open(0, "a.krv");
    int data = 0;
    QFileSetArchiveClientData(a, &data);
    EXPECT_EQ(QFileGetArchiveClientData(a), &data);

    a->flushHook = TestHook;
    s_hookRuns = 0;
    // With a failing hook, the false returned by the last release can be traced to the hook.
    s_hookResult = false;
    // An extra reference keeps the archive past its close.
    ASSERT_EQ(GetArchivePtr(a, true), a);
    // The close succeeds although the archive lives on: it gives back the reference that opening
    // took, and the extra one remains.
    EXPECT_TRUE(QFileCloseArchive(a));
    EXPECT_EQ(s_hookRuns, 0);
    EXPECT_TRUE(IsRegistered(a));
    // The open count and the references are separate: the first drops to 0 with the close, while
    // the second keeps the archive registered and its fields readable.
    EXPECT_EQ(a->openCount.load(), 0);
    // The last reference runs the hook, whose result is the release's.
    EXPECT_FALSE(ReleaseArchive(a));
    EXPECT_EQ(s_hookRuns, 1);
    EXPECT_FALSE(IsRegistered(a));
    // The handle is gone for good.
    QFileSetLastError(0);
    // The pointer dangles from here on, so it may only go to calls that look it up in the registry
    // before using it.
    EXPECT_FALSE(QFileCloseArchive(a));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_HANDLE);
    // Put back so that a later use of the hook in this process doesn't inherit the failure.
    s_hookResult = true;
}

TEST(RegistryTest, ArchiveLockHoldsReferenceAndMutex)
{
    QFileArchive a = Open(0, "a.krv");
    QFileArchive b = Open(0, "b.krv");
    {
        ArchiveLock lock(a);
        ASSERT_TRUE(lock);
        EXPECT_TRUE(lock.IsLocked());
        // One reference from opening the archive and one from the lock.
        EXPECT_EQ(a->references.load(), 2);
        // Switching gives back the reference on a, takes one on b and keeps the lock held, so a
        // falls to 1 and b rises to 2.
        EXPECT_TRUE(lock.Switch(b));
        EXPECT_EQ(lock.Get(), b);
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(a->references.load(), 1);
        EXPECT_EQ(b->references.load(), 2);
    }
    EXPECT_EQ(b->references.load(), 1);
    {
        // With false the lock object is made without taking the mutex.
        ArchiveLock unlocked(a, false);
        EXPECT_FALSE(unlocked.IsLocked());
        int notAnArchive = 0;
        // A failed switch leaves the lock object empty instead of on its old archive; the count
        // checked after the block shows that the reference on a is still given back just once.
        EXPECT_FALSE(unlocked.Switch(reinterpret_cast<QFileArchive>(&notAnArchive)));
        EXPECT_FALSE(unlocked);
    }
    EXPECT_EQ(a->references.load(), 1);
    EXPECT_TRUE(QFileCloseArchive(a));
    EXPECT_TRUE(QFileCloseArchive(b));
}

TEST(RegistryTest, ViewsKeepTheirParentAndNeverNest)
{
    QFileArchive parent = Open(0, "parent.krv");
    QFileArchive view = nullptr;
    // The folder needn't exist in the archive, which holds only "a.txt". Its separators become
    // backslashes and one is added at the end, so "Data/Sub" gives "Data\Sub\".
    ASSERT_TRUE(QFileOpenArchiveView(parent, "Data/Sub", 3, &view));
    EXPECT_EQ(view->parent, parent);
    EXPECT_EQ(view->prefix, "Data\\Sub\\");
    EXPECT_EQ(view->ioUnit, parent->ioUnit);
    EXPECT_STREQ(view->name, "parent.krv");
    EXPECT_EQ(view->priority, 3);

    QFileArchive nested = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(view, "Deeper", 1, &nested));
    // A view of a view hangs on the underlying archive, not on the view it was opened from, and
    // its prefix is the two folders joined.
    EXPECT_EQ(nested->parent, parent);
    EXPECT_EQ(nested->prefix, "Data\\Sub\\Deeper\\");

    QFileArchive root = nullptr;
    // An empty folder name gives an empty prefix, not a lone backslash, so this view covers the
    // whole archive.
    ASSERT_TRUE(QFileOpenArchiveView(parent, "", 0, &root));
    EXPECT_EQ(root->prefix, "");

    // The parent's own handle goes first; the views keep it alive.
    EXPECT_TRUE(QFileCloseArchive(parent));
    EXPECT_TRUE(IsRegistered(parent));
    EXPECT_EQ(parent->openCount.load(), 0);
    // Each of the three views holds the parent, so it stays registered through the first two
    // closes and goes with the third.
    EXPECT_TRUE(QFileCloseArchive(nested));
    EXPECT_TRUE(QFileCloseArchive(root));
    EXPECT_TRUE(IsRegistered(parent));
    EXPECT_TRUE(QFileCloseArchive(view));
    EXPECT_FALSE(IsRegistered(parent));
    EXPECT_TRUE(RegistryOrderNow().empty());

    // A prefix too long for its buffer is refused.
    parent = Open(0, "parent.krv");
    // 259 characters, the added separator and the terminating null make 261, one more than the 260
    // that fit.
    std::string longFolder(QFILE_MAX_PATH - 1, 'f');
    EXPECT_FALSE(QFileOpenArchiveView(parent, longFolder.c_str(), 0, &view));
    // The variable still held the address of the view closed above, so null here shows that the
    // refused call clears its output.
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_BAD_PATHNAME);
    longFolder.pop_back();  // 258 characters and the separator
    ASSERT_TRUE(QFileOpenArchiveView(parent, longFolder.c_str(), 0, &view));
    EXPECT_TRUE(QFileCloseArchive(view));
    EXPECT_TRUE(QFileCloseArchive(parent));
}

// Gives each test an empty folder on disk and makes it the base path. The base path belongs to the
// registry, which outlives the test, so TearDown resets it before the folder member is destroyed.
class RegistryDiskTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_folder.Path().empty());
        ASSERT_TRUE(QFileSetBasePath(m_folder.Path().c_str()));
    }
    void TearDown() override { QFileSetBasePath(""); }

    TempFolder m_folder;
};

TEST_F(RegistryDiskTest, OpenByPathRelativeToTheBasePathAndFolders)
{
    ASSERT_TRUE(WriteBytesToFile(m_folder.File("game.krv"), SmallArchive()));
    std::filesystem::create_directories(m_folder.File("Loose/Sub"));

    QFileArchive a = nullptr;
    ASSERT_TRUE(QFileOpenArchive(m_folder.File("game.krv").c_str(), 0, 0, &a));
    EXPECT_STREQ(a->name, m_folder.File("game.krv").c_str());
    EXPECT_TRUE(QFileCloseArchive(a));

    // Relative: found under the base path; the built path becomes the name.
    ASSERT_TRUE(QFileOpenArchive("game.krv", 0, QFILE_OPEN_READ_WRITE, &a));
    EXPECT_STREQ(a->name, m_folder.File("game.krv").c_str());
    EXPECT_TRUE(QFileCloseArchive(a));

    Error::SetErrorChain(nullptr);
    EXPECT_FALSE(QFileOpenArchive("missing.krv", 0, 0, &a));
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    // The message carries the name as the caller gave it, not the path built from it.
    EXPECT_STREQ(Error::GetErrorChain()->message, "QFileOpenArchive - QFILE_ERROR_FILE_NOT_FOUND - missing.krv");
    Error::SetErrorChain(nullptr);

    // A file that is no archive.
    ASSERT_TRUE(WriteBytesToFile(m_folder.File("text.txt"), TextBytes(5000)));
    EXPECT_FALSE(QFileOpenArchive("text.txt", 0, 0, &a));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_NOT_ARCHIVE);

    // A folder opens as a folder-backed archive; its views are folders too.
    QFileArchive folder = nullptr;
    ASSERT_TRUE(QFileOpenArchive(m_folder.File("Loose").c_str(), 2, 0, &folder));
    EXPECT_TRUE(folder->IsFolder());
    EXPECT_STREQ(folder->name, "");
    // A folder's prefix is its path with every separator turned into a backslash and one added at
    // the end, so the expected text is converted in the same way.
    std::string expected = m_folder.File("Loose") + "\\";
    for (char& ch : expected)
        if (ch == '/')
            ch = '\\';
    EXPECT_EQ(folder->prefix, expected.c_str());
    bool has = true;
    EXPECT_TRUE(QFileArchiveHasIOUnit(folder, &has));
    EXPECT_FALSE(has);
    // Flushing succeeds even though a folder has no unit behind it.
    EXPECT_TRUE(QFileFlushArchive(folder));

    QFileArchive sub = nullptr;
    ASSERT_TRUE(QFileOpenArchiveView(folder, "Sub", 1, &sub));
    EXPECT_TRUE(sub->IsFolder());
    EXPECT_EQ(sub->prefix, (expected + "Sub\\").c_str());
    // A view on a folder is checked against the disk, so a missing subfolder is refused, whereas a
    // view inside an archive file opens for any folder name that fits.
    EXPECT_FALSE(QFileOpenArchiveView(folder, "Nowhere", 1, &a));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(QFileCloseArchive(sub));
    EXPECT_TRUE(QFileCloseArchive(folder));
}

TEST_F(RegistryDiskTest, BasePathRules)
{
    // The longest base path that is accepted: 258 characters, the added separator and the
    // terminating null make 260. One character more is refused below.
    std::string p258(258, 'p');
    p258[0] = '/';
    EXPECT_TRUE(QFileSetBasePath(p258.c_str()));
    EXPECT_EQ(std::string(GetArchiveRegistry()->basePath), p258 + "/");

    std::string p259 = p258 + "q";
    QFileSetLastError(0);
    EXPECT_FALSE(QFileSetBasePath(p259.c_str()));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_BAD_PATHNAME);
    EXPECT_EQ(std::string(GetArchiveRegistry()->basePath), p258 + "/");  // unchanged

    // A name that makes the joined path too long is refused, not cut.
    char out[QFILE_MAX_PATH];
    // The base path already takes 259 characters, so "x" makes 260 and leaves no room for the
    // null. The buffer was never initialised, so the call itself must have emptied it.
    EXPECT_FALSE(MakeBasePathFile("x", out));
    EXPECT_STREQ(out, "");

    EXPECT_TRUE(QFileSetBasePath("/base\\dir"));  // a separator of the path's own kind
    EXPECT_STREQ(GetArchiveRegistry()->basePath, "/base\\dir/");
    // The stored base path keeps its backslash, but the joined path is rewritten with forward
    // slashes, and "a\.." cancels itself out.
    ASSERT_TRUE(MakeBasePathFile("a\\..\\b\\c.txt", out));
    EXPECT_STREQ(out, "/base/dir/b/c.txt");
    // Only the part behind the last separator is used, so "x\y\" is dropped.
    ASSERT_TRUE(MakeBasePathFileFromBaseName("x\\y\\z.bin", out));
    EXPECT_STREQ(out, "/base/dir/z.bin");

    // Empty: the application folder (or "" when there is none).
    EXPECT_TRUE(QFileSetBasePath(""));
}

TEST_F(RegistryDiskTest, OverrideFiles)
{
    std::filesystem::create_directories(m_folder.File("Data"));
    // One file lies only in a subfolder and the other only at the top, so that a lookup by full
    // name and one by base name give different answers.
    ASSERT_TRUE(WriteBytesToFile(m_folder.File("Data/file.txt"), TextBytes(10)));
    ASSERT_TRUE(WriteBytesToFile(m_folder.File("base.txt"), TextBytes(10)));
    char out[QFILE_MAX_PATH];
    struct Case {
        std::string name;
        uint32_t mode;
        bool found;
    } cases[] = {
        {"Data\\file.txt", QFILE_OVERRIDE_FULL_NAME, true},
        {"Data\\none.txt", QFILE_OVERRIDE_FULL_NAME, false},
        {"Data", QFILE_OVERRIDE_FULL_NAME, false},  // a folder is no override file
        {m_folder.File("Data/file.txt"), QFILE_OVERRIDE_FULL_NAME, true},
        {"Elsewhere\\base.txt", QFILE_OVERRIDE_BASE_NAME, true},
        {"Data\\file.txt", QFILE_OVERRIDE_BASE_NAME, false},
        {"Data\\file.txt", 0, false},
        {"Data\\file.txt", QFILE_OVERRIDE_FULL_NAME | QFILE_OVERRIDE_BASE_NAME, true},
    };
    // By base name, "Data\file.txt" is sought as "file.txt" at the top, where there is none. Mode
    // 0 looks nowhere, and with both flags one hit is enough.
    for (const auto& c : cases)
        EXPECT_EQ(FindOverrideFile(c.name.c_str(), c.mode, out), c.found) << c.name << " " << c.mode;
    // The output is the path of the file that was found, without the folder the caller named.
    ASSERT_TRUE(FindOverrideFile("Elsewhere/base.txt", QFILE_OVERRIDE_BASE_NAME, out));
    EXPECT_EQ(std::string(out), m_folder.File("base.txt"));
}
