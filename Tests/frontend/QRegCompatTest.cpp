// The registry emulation's operations: where values are stored, how they are
// found, and what a flush writes, deletes and leaves alone.
#include "RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>

using namespace RegistryTest;

namespace
{

class QRegCompatTest : public RegistryFixture
{
  public:
    // The mask drops the file type bits: a folder's mode of 040700 becomes 0700, which can be
    // compared directly.
    mode_t Mode(const std::string& relative) const { return Stat(relative).st_mode & 07777; }
};

TEST_F(QRegCompatTest, ThreeRootsAreStoredInTheirFolders)
{
    ASSERT_TRUE(QRegSaveString("Software\\Example", "b", 0, "second"));
    ASSERT_TRUE(QRegSaveString("Software\\Example", "A", 0, "first"));
    ASSERT_TRUE(QRegSaveString("Software\\Example", "C", 0x100, "third")); // other bits are ignored
    ASSERT_TRUE(QRegSaveDword("Software\\Example", "Count", QREG_ROOT_LOCAL_MACHINE, -42));
    // With both root bits set, Vostrel wins: the value lands in the Vostrel folder and under that
    // root's name.
    ASSERT_TRUE(QRegSaveData("Service", "Blob", QREG_ROOT_VOSTREL | QREG_ROOT_LOCAL_MACHINE, "\x01", 1));
    QRegFlush();

    // Saved as b, A, C and written as A, b, C: records are ordered ignoring case, where plain byte
    // order would put b last.
    EXPECT_EQ("$Current User\\Software\\Example\\A\nfirst\n"
              "$Current User\\Software\\Example\\b\nsecond\n"
              "$Current User\\Software\\Example\\C\nthird\n",
              Read(k_softwareFile));
    // The first part of the key names the file, so Software and Service end up in different ones.
    // The sign before the root tells the type: $ for text, # for a number, @ for data.
    EXPECT_EQ("#Local Machine\\Software\\Example\\Count\n-42\n",
              Read(k_localMachine + "/com.varnholt.Software.prefs"));
    EXPECT_EQ("@Vostrel\\Service\\Blob\n%01%\n", Read(k_vostrel + "/com.varnholt.Service.prefs"));
    for (const std::string& folder : {k_preferences, k_shared, k_localMachine, k_vostrel})
        EXPECT_EQ(0700u, Mode(folder)) << folder;
    EXPECT_EQ((std::set<std::string>{"com.varnholt.Software.prefs"}), m_tree.List(k_preferences));
}

TEST_F(QRegCompatTest, SaveFlushAndLoadAgainInTheSameProcess)
{
    ASSERT_TRUE(QRegSaveString("Software\\Example", "Path", QREG_ROOT_LOCAL_MACHINE, "/Games/My Game"));
    QRegFlush();
    // The cache is empty now, so the next lookup reads the file again.
    m_tree.WriteFile(k_localMachine + "/com.varnholt.Software.prefs",
                     "$Local Machine\\Software\\Example\\Path\n/Games/Other\n");
    // A value still held in the cache would come back as "/Games/My Game".
    EXPECT_EQ("/Games/Other", LoadString("Software\\Example", "Path", QREG_ROOT_LOCAL_MACHINE));
    EXPECT_FALSE(LoadString("Software\\Example", "Path")); // another root
}

// The cases of the registry's contract, each from an empty tree.
struct ContractCase
{
    const char* label;
    // The fixture is passed in, so a case can use its public members only. A failed ASSERT returns
    // from this function alone, and the loop goes on with the next case.
    std::function<void(QRegCompatTest&)> run;
};

const char k_key[] = "Software\\Example";
// The same key as it stands in a file, with the root's name in front. The type sign and the
// value's name are added by each case.
const std::string k_path = "Current User\\Software\\Example\\";

TEST_F(QRegCompatTest, Contract)
{
    const ContractCase cases[] = {
        {"a string is cut to the buffer size less one",
         [](QRegCompatTest&) {
             ASSERT_TRUE(QRegSaveString(k_key, "S", 0, "abcdef"));
             // Filled with x so that the closing zero has to come from the call. With 4 bytes,
             // "abcdef" leaves room for "abc" and the zero.
             char buffer[4] = {'x', 'x', 'x', 'x'};
             EXPECT_TRUE(QRegLoadString(k_key, "S", 0, buffer, sizeof buffer));
             EXPECT_STREQ("abc", buffer);
         }},
        {"data: no buffer reports the full size, a short buffer its own size",
         [](QRegCompatTest&) {
             ASSERT_TRUE(QRegSaveData(k_key, "D", 0, "0123456789", 10));
             std::uint32_t count = 0;
             // Without a buffer the given size of 4 is ignored and the full 10 is reported, so a
             // caller can ask first and allocate afterwards.
             EXPECT_TRUE(QRegLoadData(k_key, "D", 0, nullptr, 4, &count));
             EXPECT_EQ(10u, count);
             char buffer[4] = {};
             EXPECT_TRUE(QRegLoadData(k_key, "D", 0, buffer, sizeof buffer, &count));
             EXPECT_EQ(4u, count);
             EXPECT_EQ(std::string("0123"), std::string(buffer, 4));
             // The count is optional; a null pointer for it is accepted.
             EXPECT_TRUE(QRegLoadData(k_key, "D", 0, buffer, sizeof buffer, nullptr));
         }},
        {"a value is only read back as its own type",
         [](QRegCompatTest&) {
             ASSERT_TRUE(QRegSaveString(k_key, "S", 0, "text"));
             ASSERT_TRUE(QRegSaveData(k_key, "D", 0, "data", 4));
             ASSERT_TRUE(QRegSaveDword(k_key, "N", 0, 7));
             std::uint32_t count = 0;
             EXPECT_FALSE(QRegLoadData(k_key, "S", 0, nullptr, 0, &count));
             EXPECT_FALSE(LoadString(k_key, "D"));
             EXPECT_FALSE(LoadString(k_key, "N")); // a number cannot be read back
             EXPECT_FALSE(LoadData(k_key, "N"));
             EXPECT_FALSE(LoadString(k_key, "Absent"));
         }},
        {"names are found ignoring case",
         [](QRegCompatTest&) {
             ASSERT_TRUE(QRegSaveString(k_key, "Path", 0, "here"));
             EXPECT_EQ("here", LoadString("SOFTWARE\\example", "PATH"));
         }},
        {"empty names are refused",
         [](QRegCompatTest& t) {
             EXPECT_FALSE(QRegSaveDword("", "V", 0, 1));
             EXPECT_FALSE(QRegSaveString(k_key, "", 0, "x"));
             EXPECT_FALSE(QRegSaveData("", "", 0, "x", 1));
             EXPECT_FALSE(LoadString("", "V"));
             QRegFlush();
             // The file's name is built from the first part of the key, so this is the name an
             // empty key would have produced.
             EXPECT_FALSE(t.Has(k_preferences + "/com.varnholt..prefs"));
         }},
        {"deleting every value of a file that was read removes the file",
         [](QRegCompatTest& t) {
             t.WriteTreeFile(k_softwareFile, "$" + k_path + "A\na\n$" + k_path + "B\nb\n");
             // This lookup brings the file into the cache; the deletes and the flush then work on
             // what was read. The second delete names b in lower case and still finds B.
             EXPECT_EQ("a", LoadString(k_key, "A"));
             EXPECT_TRUE(QRegDeleteValue(k_key, "A", 0));
             EXPECT_TRUE(QRegDeleteValue(k_key, "b", 0));
             EXPECT_FALSE(LoadString(k_key, "A"));
             QRegFlush();
             EXPECT_FALSE(t.Has(k_softwareFile));
         }},
        {"deleting a value of an earlier run reads its file first",
         [](QRegCompatTest& t) {
             t.WriteTreeFile(k_softwareFile, "$" + k_path + "A\na\n$" + k_path + "B\nb\n");
             // No lookup comes before this delete. If it did not read the file itself, the flush
             // could not keep A and drop B.
             EXPECT_TRUE(QRegDeleteValue(k_key, "B", 0));
             QRegFlush();
             EXPECT_EQ("$" + k_path + "A\na\n", t.Read(k_softwareFile));
         }},
        {"deleting a value never stored changes nothing",
         [](QRegCompatTest& t) {
             // A delete reports success even when there was nothing to delete, and it must not
             // leave an empty file behind.
             EXPECT_TRUE(QRegDeleteValue(k_key, "Never", 0));
             EXPECT_TRUE(QRegDeleteValue("", "", 0));
             QRegFlush();
             EXPECT_TRUE(t.m_tree.List(k_preferences).empty());
         }},
        {"a number then a string under one name leaves one string record",
         [](QRegCompatTest& t) {
             ASSERT_TRUE(QRegSaveDword(k_key, "V", 0, 5));
             // The second save finds the first one ignoring case, keeps the spelling V and
             // replaces both type and content.
             ASSERT_TRUE(QRegSaveString(k_key, "v", 0, "five"));
             QRegFlush();
             EXPECT_EQ("$" + k_path + "V\nfive\n", t.Read(k_softwareFile));
         }},
        {"a flush with nothing touched writes nothing",
         [](QRegCompatTest& t) {
             // The unknown record would vanish in a rewrite, so unchanged content already says
             // much. The file number shows a file replaced by a new one, and the time shows one
             // written in place.
             const std::string content = "!" + k_path + "Unknown\n$" + k_path + "A\na\n";
             t.WriteTreeFile(k_softwareFile, content);
             const struct stat before = t.Stat(k_softwareFile);
             QRegFlush();
             const struct stat after = t.Stat(k_softwareFile);
             EXPECT_EQ(content, t.Read(k_softwareFile));
             EXPECT_EQ(before.st_ino, after.st_ino);
             EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
             EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
         }},
        {"an unknown tag disappears at the next flush of its file",
         [](QRegCompatTest& t) {
             // An unknown tag takes up only its own line, so the line after it is read as the
             // start of the next record.
             t.WriteTreeFile(k_softwareFile, "!" + k_path + "Unknown\n$" + k_path + "A\na\n");
             EXPECT_EQ("a", LoadString(k_key, "A"));
             QRegFlush();
             EXPECT_EQ("$" + k_path + "A\na\n", t.Read(k_softwareFile));
         }},
        {"a truncated last record is dropped at the next flush",
         [](QRegCompatTest& t) {
             // The last record ends within its name line and has no value, so there is nothing to
             // keep.
             t.WriteTreeFile(k_softwareFile, "$" + k_path + "A\na\n$" + k_path + "B");
             EXPECT_FALSE(LoadString(k_key, "B"));
             QRegFlush();
             EXPECT_EQ("$" + k_path + "A\na\n", t.Read(k_softwareFile));
         }},
        {"a file only looked up into is rewritten with the same values",
         [](QRegCompatTest& t) {
             const std::string content = "@" + k_path + "d\n%00%\n#" + k_path + "N\n3\n";
             t.WriteTreeFile(k_softwareFile, content);
             // The lookup fails because N is a number, but it has read the file, and that is
             // enough for the flush to write it again. Both records must come out byte for byte
             // the same.
             EXPECT_FALSE(LoadString(k_key, "N"));
             QRegFlush();
             EXPECT_EQ(content, t.Read(k_softwareFile));
         }},
    };
    for (const ContractCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // The cache is cleared before the folders are removed. Values left from the case before
        // could otherwise be found by this one or written out by its flush.
        QRegCompat::Testing::Reset();
        FileTest::TempTree::RemoveAll(m_tree.Path("config"));
        FileTest::TempTree::RemoveAll(m_tree.Path("data"));
        c.run(*this);
    }
}

TEST_F(QRegCompatTest, NullPointersAreInternalErrors)
{
    // A null pointer raises an internal assertion, which would stop the test; with this set, the
    // call goes on and returns its result.
    Varnholt::Error::SetContinueAfterAssert(true);
    char buffer[8];
    EXPECT_FALSE(QRegSaveDword(nullptr, "V", 0, 1));
    EXPECT_FALSE(QRegSaveString(k_key, nullptr, 0, "x"));
    EXPECT_FALSE(QRegSaveString(k_key, "V", 0, nullptr));
    EXPECT_FALSE(QRegLoadString(k_key, "V", 0, nullptr, 8));
    // A size of 0 leaves no room even for the closing zero.
    EXPECT_FALSE(QRegLoadString(k_key, "V", 0, buffer, 0));
    EXPECT_TRUE(QRegDeleteValue(nullptr, nullptr, 0));
    Varnholt::Error::SetContinueAfterAssert(false);
    QRegFlush();
    // None of the refused calls may have left a value for the flush to write.
    EXPECT_TRUE(m_tree.List(k_preferences).empty());
}

} // namespace
