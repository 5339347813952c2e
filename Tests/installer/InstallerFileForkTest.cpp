/*
 * Drives InstallerFile over a file's resource fork and Finder information and checks the result in
 * the raw extended attributes, not through the class under test. The fixture lays down a small
 * file, a test opens its data fork with Open or its resource fork with OpenRF, changes something
 * and closes it, and Stored then shows what reached the file system. Finder information is stored
 * at the call that sets it, while fork bytes are held in memory until Close, so the order of Close
 * and Stored matters. The fork store's test switch lives outside the fixture and has to be off
 * again before another test runs.
 */
#include <gtest/gtest.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "InstallerFile.h"
#include "Platform/ForkStore.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::TempFolder;
namespace Platform = Varnholt::Platform;

namespace {

// Resource forks and Finder information, kept in the file's extended
// attributes. The localisation table is empty here, so every reference of a
// text shows as its key in angle brackets.

void WriteFile(const std::string& path, const std::string& bytes)
{
    // The stream's destructor flushes and closes the file on return, so the bytes are there for
    // the next call that opens the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy the bytes unformatted, so white space and zeros survive. A file
    // that can't be opened gives "", the same as an empty one.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The attribute as stored, or "<none>".
std::string Stored(const std::string& path, const char* name)
{
    // Linux limits one attribute value to 65536 bytes, so a buffer of 70000 can't be too short for
    // a stored value.
    std::string bytes(70000, '\0');
    const ssize_t size = ::getxattr(path.c_str(), name, bytes.data(), bytes.size());
    return size < 0 ? std::string("<none>") : bytes.substr(0, std::size_t(size));
}

bool KeepsUserAttributes(const std::string& path)
{
    // Trying a write is the test, as support depends on the file system below the path. The probe
    // is removed again so that the file starts without attributes of ours.
    if (::setxattr(path.c_str(), "user.probe", "1", 1, 0) != 0)
        return false;
    ::removexattr(path.c_str(), "user.probe");
    return true;
}

// A folder below the build folder, on a disk-backed file system; the cases
// that look at stored attributes skip where it keeps none.
class InstallerFileForkTest : public ::testing::Test {
protected:
    // A skip raised here keeps the test body from running; TearDown runs all the same.
    void SetUp() override
    {
        path = folder.File("Game.app");
        WriteFile(path, "data fork");
        if (!KeepsUserAttributes(path))
            GTEST_SKIP() << "the build folder's file system refuses user attributes";
    }
    // An ASSERT that fails while the switch is on leaves the test body at once, so the switch is
    // set back here as well. Left on, it would make the fork store refuse in later tests of the
    // same process.
    void TearDown() override { Platform::SetForkStoreUnsupportedForTesting(false); }

    TempFolder folder{VARNHOLT_BIN_DIR};
    std::string path;
};

TEST_F(InstallerFileForkTest, TypeCreatorAndFlagsChangeOnlyTheirBytes)
{
    // The bytes run from 0xA0 to 0xBF with no value twice, so a byte that is moved or overwritten
    // outside the fields being set shows in the comparison.
    std::string record(32, '\0');
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = char(0xA0 + i);
    ASSERT_EQ(::setxattr(path.c_str(), Platform::k_finderInfoAttribute, record.data(), record.size(), 0), 0);

    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).GetLevel(), SUCCESS);
    // Both codes are stored with the high byte first, whatever the machine's byte order:
    // 0x5A217276 becomes 5A 21 72 76, "Z!rv", in bytes 0 to 3, and the creator follows in bytes 4
    // to 7.
    EXPECT_EQ(file.SetTypeAndCreator(0x5A217276u, 0x5A797221u).GetLevel(), SUCCESS);  // 'Z!rv', 'Zyr!'
    std::string expected = "Z!rvZyr!" + record.substr(8);
    EXPECT_EQ(Stored(path, Platform::k_finderInfoAttribute), expected);

    // The flags take bytes 8 and 9, high byte first, and replace the old value instead of being
    // merged into it: A8 A9 becomes 04 00. The attribute is compared before Close, so the setter
    // itself must have stored it.
    EXPECT_EQ(file.SetFinderFlags(0x0400).GetLevel(), SUCCESS);
    expected[8] = 0x04;
    expected[9] = 0x00;
    EXPECT_EQ(Stored(path, Platform::k_finderInfoAttribute), expected);
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFile(path), "data fork");

    // Closed: nothing to set.
    EXPECT_EQ(file.SetTypeAndCreator(1, 2),
              InstallerStatus(ERROR, "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::SetTypeAndCreator)"));
    EXPECT_EQ(file.SetFinderFlags(1),
              InstallerStatus(ERROR, "<CouldntOpenFile> <ContactTechSupport> (InstallerFile::SetFinderFlags)"));
}

TEST_F(InstallerFileForkTest, TheForkIsWrittenReadBackAndRemovedWhenEmptied)
{
    InstallerFile fork;
    ASSERT_EQ(fork.OpenRF(path.c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(fork.DisplayPath(), path + "/..namedfork/rsrc");
    // The 7 is a marker: the 0 checked below must have been written by GetFileSize. A file without
    // a fork opens as one with an empty fork.
    std::uint32_t size = 7;
    EXPECT_EQ(fork.GetFileSize(&size).GetLevel(), SUCCESS);
    EXPECT_EQ(size, 0u);

    ASSERT_EQ(fork.Overwrite(0, 5, "rsrc!").GetLevel(), SUCCESS);
    // Writing past the end fills the gap with zeros: 5 bytes, then zeros at 5 to 9, then 2 bytes
    // at 10, 12 in all.
    ASSERT_EQ(fork.Overwrite(10, 2, "ok").GetLevel(), SUCCESS);
    EXPECT_EQ(Stored(path, Platform::k_resourceForkAttribute), "<none>");  // held until the close
    ASSERT_EQ(fork.Close().GetLevel(), SUCCESS);
    // The length is passed because the literal holds zeros; without it the string would end after
    // "rsrc!".
    EXPECT_EQ(Stored(path, Platform::k_resourceForkAttribute), std::string("rsrc!\0\0\0\0\0ok", 12));
    EXPECT_EQ(ReadFile(path), "data fork");

    ASSERT_EQ(fork.OpenRF(path.c_str()).GetLevel(), SUCCESS);
    char bytes[12];
    ASSERT_EQ(fork.Read(0, 12, bytes).GetLevel(), SUCCESS);
    EXPECT_EQ(std::string(bytes, 12), std::string("rsrc!\0\0\0\0\0ok", 12));
    // Position 10 plus 3 bytes is 13, one past the 12 held. The read is refused as a whole, not
    // answered with the 2 bytes that exist.
    EXPECT_EQ(fork.Read(10, 3, bytes).GetLevel(), ERROR);  // past the fork's end
    // An emptied fork takes its attribute away at the close; a value of length 0 would show as ""
    // and fail the check below.
    ASSERT_EQ(fork.Resize(0).GetLevel(), SUCCESS);
    ASSERT_EQ(fork.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(Stored(path, Platform::k_resourceForkAttribute), "<none>");
}

TEST_F(InstallerFileForkTest, AForkTheStoreCannotHoldIsRefusedAndTheOldOneStays)
{
    // The old fork is set directly, so the test doesn't depend on an earlier write through
    // InstallerFile.
    ASSERT_EQ(::setxattr(path.c_str(), Platform::k_resourceForkAttribute, "old", 3, 0), 0);
    InstallerFile fork;
    ASSERT_EQ(fork.OpenRF(path.c_str()).GetLevel(), SUCCESS);
    // One byte more than the 65536 that Linux allows in an attribute value. The refusal comes from
    // Overwrite and Resize, where the caller can still react, and not first from the close.
    const std::string large(65537, 'x');
    EXPECT_EQ(fork.Overwrite(0, std::uint32_t(large.size()), large.data()),
              InstallerStatus(ERROR, "<ErrorWriting" + path + "/..namedfork/rsrc> <ContactTechSupport> "
                                     "(InstallerFile::Overwrite)"));
    EXPECT_EQ(fork.Resize(65537).GetLevel(), ERROR);
    // The refused calls left the held bytes as they were, so this close has no failure to report.
    EXPECT_EQ(fork.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(Stored(path, Platform::k_resourceForkAttribute), "old");

    // A write-back the file system refuses is the close's error, and the
    // stored fork keeps its old value.
    ASSERT_EQ(fork.OpenRF(path.c_str()).GetLevel(), SUCCESS);
    // Overwrite changes just the bytes in memory and succeeds. The switch goes on after it, so the
    // write-back inside Close is what fails.
    ASSERT_EQ(fork.Overwrite(0, 3, "new").GetLevel(), SUCCESS);
    Platform::SetForkStoreUnsupportedForTesting(true);
    const InstallerStatus closed = fork.Close();
    Platform::SetForkStoreUnsupportedForTesting(false);
    EXPECT_EQ(closed.GetLevel(), ERROR);
    // A failed write-back puts 100 plus the errno value into the key. With ENOTSUP as 95, as on
    // common Linux platforms, it begins "<Error195Closing".
    EXPECT_EQ(closed.GetMessage(), "<Error" + std::to_string(100 + ENOTSUP) + "Closing" + path +
                                       "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Close)");
    // The object is closed even though Close answered with an error, so the held bytes are gone
    // and a second Close can't retry them.
    EXPECT_FALSE(fork.IsOpen());
    EXPECT_EQ(Stored(path, Platform::k_resourceForkAttribute), "old");
}

TEST_F(InstallerFileForkTest, BothAttributesStayThroughARename)
{
    // One object serves both forks in turn; it has to be closed between Open and OpenRF, since an
    // open object refuses another file.
    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).GetLevel(), SUCCESS);
    ASSERT_EQ(file.SetTypeAndCreator(0x54455854u, 0x5A797221u).GetLevel(), SUCCESS);  // 'TEXT', 'Zyr!'
    ASSERT_EQ(file.Close().GetLevel(), SUCCESS);
    ASSERT_EQ(file.OpenRF(path.c_str()).GetLevel(), SUCCESS);
    ASSERT_EQ(file.Overwrite(0, 4, "fork").GetLevel(), SUCCESS);
    ASSERT_EQ(file.Close().GetLevel(), SUCCESS);

    const std::string renamed = folder.File("Renamed.app");
    // A rename within a file system moves the name and leaves the inode, with its attributes, as
    // it is.
    ASSERT_EQ(std::rename(path.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(Stored(renamed, Platform::k_finderInfoAttribute).substr(0, 8), "TEXTZyr!");
    EXPECT_EQ(Stored(renamed, Platform::k_resourceForkAttribute), "fork");
}

TEST_F(InstallerFileForkTest, TheForkOfAMissingFileIsNotCreated)
{
    const std::string missing = folder.File("missing.bin");
    InstallerFile fork;
    // The text ends in InstallerFile::Open although OpenRF was called, while the refusal of an
    // object already open, further down, names OpenRF.
    EXPECT_EQ(fork.OpenRF(missing.c_str()),
              InstallerStatus(ERROR, "<CouldntOpenFile" + missing +
                                         "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::Open)"));
    EXPECT_FALSE(fork.IsOpen());
    EXPECT_EQ(::access(missing.c_str(), F_OK), -1);

    // An open object refuses, naming the argument as given.
    ASSERT_EQ(fork.OpenRF(path.c_str()).GetLevel(), SUCCESS);
    // The key joins the argument, backslash included, with the path already held, which carries
    // the fork suffix.
    EXPECT_EQ(fork.OpenRF("a\\b").GetMessage(), "<Filea\\bAlreadyOpenedAs" + path +
                                                     "/..namedfork/rsrc> <ContactTechSupport> (InstallerFile::OpenRF)");
}

TEST_F(InstallerFileForkTest, ALongPathIsNeverCut)
{
    // A fork path of more than 1023 characters, which a 1024-byte buffer
    // would cut into another path.
    std::string deep = folder.Path();
    // A round adds 61 characters, so the loop ends with a path of 900 to 960. The levels are made
    // one by one because mkdir doesn't create missing parents.
    while (deep.size() < 900) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
    }
    // Pads the file's path to exactly 1010 characters: a folder path of 950 takes a slash and 59
    // letters. The 17 characters of "/..namedfork/rsrc" then make 1027, so the file's own path
    // fits into 1023 and just the fork path doesn't.
    const std::string file = deep + "/" + std::string(1010 - deep.size() - 1, 'f');
    WriteFile(file, "data");
    InstallerFile fork;
    ASSERT_EQ(fork.OpenRF(file.c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(fork.DisplayPath(), file + "/..namedfork/rsrc");
    ASSERT_EQ(fork.Overwrite(0, 4, "FORK").GetLevel(), SUCCESS);
    ASSERT_EQ(fork.Close().GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFile(file), "data");
    EXPECT_EQ(Stored(file, Platform::k_resourceForkAttribute), "FORK");
}

// A tmpfs folder that refuses user attributes (kernels before 6.6), from the
// mount table; "" when there is none.
std::string TmpfsFolderWithoutUserAttributes()
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, options, field;
        // The mount table has a varying number of optional fields after the options, ended by a
        // lone "-"; the file system type comes right behind it. A line without the "-" leaves the
        // type empty and is passed over.
        fields >> id >> parent >> device >> root >> point >> options;
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        if (type != "tmpfs" || options.compare(0, 2, "rw") != 0)
            continue;
        // The process id keeps test processes running at the same time from sharing a probe file.
        const std::string probe = point + "/varnholt-xattr-probe-" + std::to_string(::getpid());
        WriteFile(probe, "");
        // The errno value is read before remove can change it. It must be ENOTSUP, because a probe
        // that couldn't be created also makes setxattr fail, with another error.
        const bool refuses = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) != 0 && errno == ENOTSUP;
        std::remove(probe.c_str());
        if (refuses)
            return point;
    }
    return "";
}

TEST(InstallerFileWithoutUserAttributes, ForksAndFinderInformationAreDroppedWithWarnings)
{
    // A real file system without user attributes where one is mounted, the
    // fork store's refusal otherwise; the answers are the same.
    const std::string tmpfs = TmpfsFolderWithoutUserAttributes();
    TempFolder folder(tmpfs.empty() ? std::string(VARNHOLT_BIN_DIR) : tmpfs);
    if (tmpfs.empty())
        Platform::SetForkStoreUnsupportedForTesting(true);
    const std::string path = folder.File("file.bin");
    WriteFile(path, "data fork");
    const std::string forkPath = path + "/..namedfork/rsrc";
    // Here the plain errno value goes into the keys, without the 100 that a failed close adds.
    const std::string code = std::to_string(ENOTSUP);

    InstallerFile fork;
    // The answer is a warning and the object is open nevertheless, so a caller that takes
    // everything but SUCCESS for a failure would leave it open.
    EXPECT_EQ(fork.OpenRF(path.c_str()),
              InstallerStatus(WARNING, "<Error" + code + "Writing" + forkPath +
                                           "> <ContactTechSupport> (InstallerFile::OpenRF)"));
    ASSERT_TRUE(fork.IsOpen());
    // The bytes are accepted and dropped: the size stays 0 and Close has nothing to write, hence
    // no second warning.
    EXPECT_EQ(fork.Overwrite(0, 4, "lost").GetLevel(), SUCCESS);
    std::uint32_t size = 7;
    EXPECT_EQ(fork.GetFileSize(&size).GetLevel(), SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(fork.Close().GetLevel(), SUCCESS);

    InstallerFile file;
    ASSERT_EQ(file.Open(path.c_str()).GetLevel(), SUCCESS);
    // The text says Reading because the existing record is fetched before its fields are changed,
    // and that step already fails.
    EXPECT_EQ(file.SetTypeAndCreator(1, 2),
              InstallerStatus(WARNING, "<Error" + code + "Reading" + path +
                                           "> <ContactTechSupport> (InstallerFile::SetTypeAndCreator)"));
    EXPECT_EQ(file.SetFinderFlags(3),
              InstallerStatus(WARNING, "<Error" + code + "Reading" + path +
                                           "> <ContactTechSupport> (InstallerFile::SetFinderFlags)"));
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
    // There is no fixture and so no TearDown here; the test sets the switch back itself.
    Platform::SetForkStoreUnsupportedForTesting(false);
    EXPECT_EQ(ReadFile(path), "data fork");
    EXPECT_EQ(Stored(path, Platform::k_resourceForkAttribute), "<none>");
}

}  // namespace
