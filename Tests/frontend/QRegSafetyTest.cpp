// What keeps stored values safe: names that would corrupt or alias records,
// file names that differ only in case, a flush that fails midway, files that
// cannot be read, and folders that are not our own.
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace RegistryTest;

namespace
{

// Checks the registry emulation against the files it leaves in a temporary tree. The tests save,
// load and delete through the free functions, which work on cached values, and QRegFlush then
// brings the changes to disk, where names, bytes, modes and inodes are compared. Testing::Reset
// stands for a new run: loads after it have to come from the files again. Faults are armed through
// the shared g_faults while a FaultScope lives, and folders or links must be in place before the
// first call that touches them.
class QRegSafetyTest : public RegistryFixture
{
  public:
    // A file replaced by a new one gets another inode, so an equal number before and after a flush
    // shows that the file was left in place. A missing file gives 0.
    ino_t Inode(const std::string& relative) const { return Stat(relative).st_ino; }
};

const char k_key[] = "Software\\Example";
// Ends in a backslash so that a value name can be appended. A record in the file is "$", this path
// with the name, a newline, the data and a newline.
const std::string k_path = "Current User\\Software\\Example\\";

// A newline would inject records; a '/' in the first key component, which
// names the file, would lead out of the folder.
TEST_F(QRegSafetyTest, NamesThatWouldCorruptOrEscapeAreRefused)
{
    WriteTreeFile(k_softwareFile, "$" + k_path + "A\na\n");
    // Without this folder the escaping name would fail merely because a path component is missing.
    // With it, "com.varnholt.Software/../../Escaped.prefs" would resolve to config/Escaped.prefs,
    // which the listing of "config" below would reveal.
    MakeFolders(k_preferences + "/com.varnholt.Software");
    for (const auto& [key, value] : {std::pair{"Software\\Example\n$Current User\\Software\\Example", "A"},
                                     std::pair{k_key, "A\n$Current User\\Software\\Example\\B"},
                                     std::pair{"Software/../../Escaped\\Key", "A"}})
    {
        EXPECT_FALSE(QRegSaveString(key, value, 0, "injected"));
        EXPECT_FALSE(QRegSaveDword(key, value, 0, 1));
        EXPECT_FALSE(QRegSaveData(key, value, 0, "x", 1));
        EXPECT_FALSE(LoadString(key, value));
        EXPECT_FALSE(LoadData(key, value));
        // Deleting reports success although saving and loading fail: a value that cannot exist is
        // already gone.
        EXPECT_TRUE(QRegDeleteValue(key, value, 0));
    }
    EXPECT_TRUE(QRegCompat::Testing::CachedValues().empty()); // not even read
    QRegFlush();
    EXPECT_EQ("$" + k_path + "A\na\n", Read(k_softwareFile));
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software", "com.varnholt.Software.prefs"}),
              m_tree.List(k_preferences));
    EXPECT_TRUE(m_tree.List(k_preferences + "/com.varnholt.Software").empty());
    EXPECT_EQ((std::set<std::string>{"Varnholt"}), m_tree.List("config"));
    // A '/' elsewhere in the names is plain text.
    EXPECT_TRUE(QRegSaveString("Software\\a/b", "c/d", 0, "slash"));
    EXPECT_EQ("slash", LoadString("Software\\a/b", "c/d"));
}

TEST_F(QRegSafetyTest, OverLongPathsAreRefusedNotCut)
{
    // "Current User\" + key + "\" + value: 1023 characters fit the buffer.
    const std::string value1023(1023 - 13 - 8 - 1, 'v');
    // value1023 is itself 1001 characters long; its name counts the whole path, 13 + 8 + 1 + 1001
    // = 1023. One more character makes 1024, which is refused.
    const std::string value1024 = value1023 + "w";
    EXPECT_TRUE(QRegSaveString("Software", value1023.c_str(), 0, "fits"));
    EXPECT_FALSE(QRegSaveString("Software", value1024.c_str(), 0, "cut"));
    // Differs from value1024 in the last character alone. If paths were cut at 1023, both would
    // become the path of value1023 and overwrite "fits", which the load below would show.
    EXPECT_FALSE(QRegSaveString("Software", (value1023 + "x").c_str(), 0, "alias"));
    EXPECT_FALSE(LoadString("Software", value1024.c_str()));
    EXPECT_TRUE(QRegDeleteValue("Software", value1024.c_str(), 0));
    EXPECT_EQ("fits", LoadString("Software", value1023.c_str()));

    // A value path that fits, but a file name that does not.
    const std::string longKey(1023 - 13 - 2, 'k');
    // The value path is 13 + 1008 + 1 + 1 = 1023 characters and fits, but "com.varnholt." + key +
    // ".prefs" is 13 + 1008 + 6 = 1027, beyond the 255 bytes usual for a file name. The save
    // itself must refuse it, not the later flush.
    EXPECT_FALSE(QRegSaveDword(longKey.c_str(), "v", 0, 1));
    QRegFlush();
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List(k_preferences));
}

TEST_F(QRegSafetyTest, KeysDifferingInCaseShareOneFile)
{
    ASSERT_TRUE(QRegSaveString("Software\\A", "x", 0, "1"));
    ASSERT_TRUE(QRegSaveString("SOFTWARE\\B", "y", 0, "2"));
    ASSERT_TRUE(QRegSaveString("software\\C", "z", 0, "3"));
    QRegFlush();
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List(k_preferences));
    // The first spelling saved names the file, while each record keeps the spelling it was saved
    // with.
    EXPECT_EQ("$Current User\\Software\\A\\x\n1\n"
              "$Current User\\SOFTWARE\\B\\y\n2\n"
              "$Current User\\software\\C\\z\n3\n",
              Read(k_softwareFile));

    // The next run finds the values under any spelling and keeps the file's.
    QRegCompat::Testing::Reset();
    EXPECT_EQ("2", LoadString("SoftWare\\b", "Y"));
    ASSERT_TRUE(QRegSaveString("SOFTWARE\\B", "y", 0, "two"));
    QRegFlush();
    // This run used "SoftWare" and "SOFTWARE", yet no second file appears: the spelling already on
    // disk wins over those of the calls.
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List(k_preferences));
    EXPECT_NE(std::string::npos, Read(k_softwareFile).find("\\y\ntwo\n"));
}

TEST_F(QRegSafetyTest, AFailedWriteLeavesTheOldFile)
{
    FaultScope faults;
    const std::string old = "$" + k_path + "A\nold\n";
    WriteTreeFile(k_softwareFile, old);
    // Big enough to need more than one write.
    const std::string big(40000, '\x01');
    ASSERT_TRUE(QRegSaveData(k_key, "Big", 0, big.data(), static_cast<std::uint32_t>(big.size())));
    // The second write fails, so part of the new content has already been written when the flush
    // has to give up.
    g_faults.failWriteNumber = 2;
    QRegFlush();
    // Proves that the fault was reached and that no further write followed it. Data sent in a
    // single write would leave the count at 1.
    EXPECT_EQ(2, g_faults.writes);
    EXPECT_EQ(old, Read(k_softwareFile));
    // No partly written file may stay behind beside the old one.
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List(k_preferences));

    // The same flush without the fault replaces the file whole.
    g_faults = Faults();
    QRegCompat::Testing::Reset();
    ASSERT_TRUE(QRegSaveData(k_key, "Big", 0, big.data(), static_cast<std::uint32_t>(big.size())));
    QRegFlush();
    QRegCompat::Testing::Reset();
    EXPECT_EQ(big, LoadData(k_key, "Big"));
    // The flush rewrites the file whole, so values that this run never touched must be carried
    // over from the old one.
    EXPECT_EQ("old", LoadString(k_key, "A"));
}

TEST_F(QRegSafetyTest, AReplacedFileKeepsItsPermissions)
{
    WriteTreeFile(k_softwareFile, "$" + k_path + "A\nold\n");
    // 0640 differs from the 0600 of a newly created file, so a kept mode can be told from the
    // default.
    ASSERT_EQ(0, ::chmod(m_tree.Path(k_softwareFile).c_str(), 0640));
    ASSERT_TRUE(QRegSaveString(k_key, "A", 0, "new"));
    ASSERT_TRUE(QRegSaveString("Other", "A", 0, "new"));
    QRegFlush();
    // Zeroed, so that a failed stat leaves mode 0 and fails the checks below.
    struct stat replaced{};
    struct stat created{};
    ::stat(m_tree.Path(k_softwareFile).c_str(), &replaced);
    ::stat(m_tree.Path(k_preferences + "/com.varnholt.Other.prefs").c_str(), &created);
    EXPECT_EQ(0640u, replaced.st_mode & 07777);
    EXPECT_EQ(0600u, created.st_mode & 07777);
}

TEST_F(QRegSafetyTest, AFileThatCannotBeReadIsNotRewritten)
{
    // An I/O error while reading.
    {
        FaultScope faults;
        const std::string content = "$" + k_path + "A\nkept\n";
        WriteTreeFile(k_softwareFile, content);
        const ino_t before = Inode(k_softwareFile);
        g_faults.failReads = true;
        EXPECT_FALSE(LoadString(k_key, "A"));
        // Reads work again before the flush, so what protects the file now is the remembered
        // failure. Saving "B" still returns true, but the value is dropped: writing it without the
        // unread "A" would lose "A".
        g_faults.failReads = false;
        ASSERT_TRUE(QRegSaveString(k_key, "B", 0, "dropped"));
        EXPECT_TRUE(QRegDeleteValue(k_key, "A", 0));
        QRegFlush();
        EXPECT_EQ(content, Read(k_softwareFile));
        EXPECT_EQ(before, Inode(k_softwareFile));
    }
    // A file larger than 64 MiB is refused before it is read.
    QRegCompat::Testing::Reset();
    const std::string large = k_localMachine + "/com.varnholt.Software.prefs";
    MakeFolders(k_localMachine);
    m_tree.WriteFile(large, "$Local Machine\\Software\\Example\\A\nkept\n");
    // Extends the file with zero bytes to 67108865, one more than the limit. The valid record at
    // its start remains, so the load below fails because of the size.
    ASSERT_EQ(0, ::truncate(m_tree.Path(large).c_str(), (64 << 20) + 1));
    const ino_t before = Inode(large);
    EXPECT_FALSE(LoadString(k_key, "A", QREG_ROOT_LOCAL_MACHINE));
    ASSERT_TRUE(QRegSaveDword(k_key, "B", QREG_ROOT_LOCAL_MACHINE, 1));
    QRegFlush();
    const struct stat after = Stat(large);
    EXPECT_EQ(before, after.st_ino);
    EXPECT_EQ((64 << 20) + 1, after.st_size);
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List(k_localMachine));
}

// Each folder in turn replaced by a link to a folder elsewhere: nothing is
// read from it or written into it.
TEST_F(QRegSafetyTest, FoldersThatAreLinksAreRefused)
{
    for (const std::string& folder : {k_shared, k_localMachine, k_preferences})
    {
        SCOPED_TRACE(folder);
        // Forgets what was learned about the previous folder before the tree is rebuilt.
        QRegCompat::Testing::Reset();
        FileTest::TempTree::RemoveAll(m_tree.Path("config"));
        FileTest::TempTree::RemoveAll(m_tree.Path("data"));
        FileTest::TempTree::RemoveAll(m_tree.Path("elsewhere"));
        MakeFolders("elsewhere");
        m_tree.WriteFile("elsewhere/com.varnholt.Software.prefs",
                         "$Local Machine\\Software\\Example\\A\nplanted\n$" + k_path + "A\nplanted\n");
        // Makes the parents as real folders, so that the last component alone is a link: for
        // "data/Varnholt/Varnholt" this creates "data/Varnholt".
        MakeFolders(folder.substr(0, folder.rfind('/')));
        m_tree.Link(m_tree.Path("elsewhere"), folder);
        const std::uint32_t flags = folder == k_preferences ? 0 : QREG_ROOT_LOCAL_MACHINE;
        EXPECT_FALSE(LoadString(k_key, "A", flags));
        // Unlike a file that cannot be read, a refused folder makes the save itself fail.
        EXPECT_FALSE(QRegSaveString(k_key, "B", flags, "written"));
        QRegFlush();
        // Also catches a subfolder: with k_shared linked, the local machine folder would be
        // created inside "elsewhere".
        EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List("elsewhere"));
        EXPECT_EQ(std::string::npos, m_tree.ReadFile("elsewhere/com.varnholt.Software.prefs").find("written"));
    }
}

TEST_F(QRegSafetyTest, FoldersOfAnotherUserAreRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a folder of another user needs root";
    for (const std::string& folder : {k_shared, k_localMachine})
    {
        SCOPED_TRACE(folder);
        QRegCompat::Testing::Reset();
        FileTest::TempTree::RemoveAll(m_tree.Path("data"));
        MakeFolders(folder);
        // Root can write here whatever the mode, so a refusal has to come from the check of the
        // owner.
        ASSERT_EQ(0, ::chown(m_tree.Path(folder).c_str(), 65534, 65534));
        EXPECT_FALSE(QRegSaveString(k_key, "B", QREG_ROOT_LOCAL_MACHINE, "written"));
        QRegFlush();
        EXPECT_FALSE(Has(k_localMachine + "/com.varnholt.Software.prefs"));
    }
}

} // namespace
