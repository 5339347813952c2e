/*
 * Tests the wrappers that turn archive library calls into InstallerStatus results: KRVArchive for
 * opening and closing, KRVEnumerator for listing and KRVFile::ReadWhole for reading. Archives are
 * written into a temporary folder and opened through KRVArchive, whose handle is then passed to
 * the other two. An archive or enumerator object holds one open item at a time and refuses a
 * second until it is closed. Many error texts are compared in full, and those built from
 * QFileGetLastError have to be compared before another library call can change the code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileUtilities.h"
#include "KRVWrappers.h"
#include "Packages/IOUnit/DecryptUnit.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "System/File/FileStack.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Memory::ByteBuffer;
using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::TempFolder;
namespace Karvo = Varnholt::Karvo;
namespace File = Varnholt::File;

namespace {

// KRVArchive and KRVEnumerator over archives the archive library reads. The
// localisation table is empty here, so every reference of a text shows as
// its key in angle brackets.

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The length is passed explicitly, so the text may contain zero bytes and needs none at its end.
std::string Text(const ByteBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
}

// The one member has the same name in each archive, so its contents tell a test which archive it
// is reading.
std::vector<uint8_t> SmallArchive(const std::string& contents)
{
    ArchiveBuilder builder;
    builder.Add("readme.txt", Bytes(contents));
    return builder.Build();
}

// The archive written to path through the Salsa20 unit, so that the whole
// file is enciphered with the key.
bool WriteEnciphered(const std::string& path, const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& key)
{
    Varnholt::IOUnit* file = Varnholt::IOFileUnit::Create(
        path.c_str(), File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate);
    // The cipher unit is laid over the file unit, and from here on only the outer unit is used and
    // released.
    Varnholt::IOUnit* unit = Varnholt::IOSalsa20Unit::Create(key.data(), uint32_t(key.size()), file);
    if (!unit)
        return false;
    const bool written = unit->Write(bytes.data(), 0, uint32_t(bytes.size()));
    // Release stands first so that it runs even when the write failed. Its own result counts too,
    // since a failure at that point also means the file cannot be relied on.
    return Varnholt::IOUnit::Release(unit) && written;
}

class KRVArchiveTest : public ::testing::Test {
protected:
    // EXPECT_TRUE is used because the ASSERT macros cannot be used in a function that returns a
    // value. A failed write is reported and the path returned anyway.
    std::string Write(const char* name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = folder.File(name);
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, bytes));
        return path;
    }
    TempFolder folder;
};

TEST_F(KRVArchiveTest, ASecondOpenFailsAndKeepsTheFirstArchive)
{
    const std::string first = Write("first.krv", SmallArchive("first"));
    const std::string second = Write("second.krv", SmallArchive("second"));
    KRVArchive archive;
    EXPECT_FALSE(archive.IsOpen());
    ASSERT_EQ(archive.Open(first.c_str(), 0, 0).GetLevel(), SUCCESS);
    const QFileArchive held = archive.GetArchive();

    const InstallerStatus again = archive.Open(second.c_str(), 0, 0);
    // The text names both files, the one asked for and the one already held.
    EXPECT_EQ(again, InstallerStatus(ERROR, "<File" + second + "AlreadyOpenedAs" + first +
                                               "> <ContactTechSupport> (KRVArchive::Open)"));
    const std::vector<uint8_t> key(16, 3);
    // The overload that takes a key must refuse in the same way.
    EXPECT_EQ(archive.Open(second.c_str(), key.data(), 16, 0, 0).GetLevel(), ERROR);
    EXPECT_EQ(archive.GetArchive(), held);
    ByteBuffer buffer;
    // An unchanged handle is not proof enough. Reading through it shows that the first archive is
    // still open and usable.
    ASSERT_EQ(KRVFile::ReadWhole("readme.txt", archive.GetArchive(), buffer).GetLevel(), SUCCESS);
    EXPECT_EQ(Text(buffer), "first");

    EXPECT_EQ(archive.Close().GetLevel(), SUCCESS);
    EXPECT_FALSE(archive.IsOpen());
    // Closing an archive that is not open is a success, so callers may close without asking first.
    EXPECT_EQ(archive.Close().GetLevel(), SUCCESS);
    // Reopened after the close.
    ASSERT_EQ(archive.Open(second.c_str(), 0, 0).GetLevel(), SUCCESS);
}

TEST_F(KRVArchiveTest, AMissingOrDamagedArchiveNamesThePathAndTheLibrarysCode)
{
    const std::string missing = folder.File("missing.krv");
    const std::string damaged = Write("damaged.krv", Bytes("this is no archive at all"));
    KRVArchive archive;
    const InstallerStatus notThere = archive.Open(missing.c_str(), 0, 0);
    EXPECT_EQ(notThere.GetLevel(), ERROR);
    // The expected code is fetched from the library after the failed open, so the test does not
    // depend on which number the platform gives.
    EXPECT_EQ(notThere.GetMessage(), "<Error" + std::to_string(QFileGetLastError()) + "Opening" + missing +
                                         "> <ContactTechSupport> (KRVArchive::Open)");
    EXPECT_FALSE(archive.IsOpen());
    const InstallerStatus notAnArchive = archive.Open(damaged.c_str(), 0, 0);
    EXPECT_EQ(notAnArchive.GetLevel(), ERROR);
    EXPECT_NE(QFileGetLastError(), 0u);
    EXPECT_FALSE(archive.IsOpen());
    // The overload with a key, called here without one, fails in the same way for a missing file.
    EXPECT_EQ(archive.Open(missing.c_str(), nullptr, 0, 0, 0).GetLevel(), ERROR);
    EXPECT_FALSE(archive.IsOpen());
}

TEST_F(KRVArchiveTest, AnEncipheredArchiveOpensWithItsKey)
{
    const std::vector<uint8_t> key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                      0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
    const std::string path = folder.File("secret.krv");
    ASSERT_TRUE(WriteEnciphered(path, SmallArchive("hidden text"), key));

    KRVArchive archive;
    // Read plainly, the enciphered file is no archive.
    EXPECT_EQ(archive.Open(path.c_str(), 0, 0).GetLevel(), ERROR);
    // The same object is used again, so the failed plain open must have left it closed and ready.
    ASSERT_EQ(archive.Open(path.c_str(), key.data(), uint32_t(key.size()), 0, 0).GetLevel(), SUCCESS);
    ByteBuffer buffer;
    ASSERT_EQ(KRVFile::ReadWhole("readme.txt", archive.GetArchive(), buffer).GetLevel(), SUCCESS);
    EXPECT_EQ(Text(buffer), "hidden text");
    ASSERT_EQ(archive.Close().GetLevel(), SUCCESS);

    // A key the cipher does not take is refused before anything is opened.
    for (const uint32_t length : {1u, 5u, 15u, 17u, 31u, 33u}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> odd(length, 1);
        // The file itself is good and was opened with the right key above, so the length of the
        // key is the only reason for this error.
        EXPECT_EQ(archive.Open(path.c_str(), odd.data(), length, 0, 0),
                  InstallerStatus(ERROR, "<Error" + std::to_string(QFILE_ERROR_INVALID_PARAMETER) + "Opening" +
                                             path + "> <ContactTechSupport> (KRVArchive::Open)"));
        EXPECT_FALSE(archive.IsOpen());
    }
    // No key reads the file plainly.
    const std::string plain = Write("plain.krv", SmallArchive("plain"));
    ASSERT_EQ(archive.Open(plain.c_str(), nullptr, 0, 0, 0).GetLevel(), SUCCESS);
    // The buffer still holds the 11 bytes of "hidden text" from before. Reading must replace them
    // and set the length to 5.
    ASSERT_EQ(KRVFile::ReadWhole("readme.txt", archive.GetArchive(), buffer).GetLevel(), SUCCESS);
    EXPECT_EQ(Text(buffer), "plain");
}

TEST_F(KRVArchiveTest, TheEnumeratorListsMembersMarkersAndItsEnd)
{
    ArchiveBuilder builder;
    builder.Add("top.txt", {1});
    builder.Add("gone.txt", {}, Karvo::KRV_FILE_DELETE_MARKER);
    builder.Add("Data\\inner.txt", {2});
    const std::string path = Write("listed.krv", builder.Build());
    KRVArchive archive;
    ASSERT_EQ(archive.Open(path.c_str(), 0, 0).GetLevel(), SUCCESS);

    // The expected names are in name order and not in the order of adding, so gone.txt precedes
    // top.txt. Markers show only when their flag is set, and Data\\inner.txt shows only with the
    // recursive flag.
    struct Case {
        const char* what;
        std::uint32_t flags;
        std::vector<std::pair<std::string, bool>> expected;
    } cases[] = {
        {"files", QFILE_ENUM_FILES, {{"top.txt", false}}},
        {"files and markers", QFILE_ENUM_FILES | QFILE_ENUM_DELETION_MARKERS, {{"gone.txt", true}, {"top.txt", false}}},
        {"recursive", QFILE_ENUM_FILES | QFILE_ENUM_RECURSIVE, {{"Data\\inner.txt", false}, {"top.txt", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KRVEnumerator enumerator;
        ASSERT_EQ(enumerator.Open(archive.GetArchive(), nullptr, c.flags).GetLevel(), SUCCESS);
        std::vector<std::pair<std::string, bool>> seen;
        // The longest list has two names, so the end comes by the third round. The limit keeps a
        // listing that does not end from hanging the test.
        for (int guard = 0; guard < 10; ++guard) {
            // Both variables start with values a plain file must change, so a call that forgot to
            // write one of them shows up. The empty name marks the end.
            std::string name = "x";
            bool marker = true;
            ASSERT_EQ(enumerator.Enumerate(name, &marker).GetLevel(), SUCCESS);
            if (name.empty()) {
                EXPECT_TRUE(marker);  // the end leaves the flag as it was
                break;
            }
            seen.push_back({name, marker});
        }
        EXPECT_EQ(seen, c.expected);
        // After the end it stays at the end.
        std::string name = "x";
        // The marker argument may be left out.
        EXPECT_EQ(enumerator.Enumerate(name).GetLevel(), SUCCESS);
        EXPECT_EQ(name, "");
    }

    // A folder is no answer the wrappers' callers take.
    KRVEnumerator folders;
    ASSERT_EQ(folders.Open(archive.GetArchive(), nullptr, QFILE_ENUM_FOLDERS).GetLevel(), SUCCESS);
    std::string name;
    // The archive contains the folder Data, and with this flag the library answers with it.
    // Enumerate reports that as an error instead of handing the folder's name to the caller.
    EXPECT_EQ(folders.Enumerate(name), InstallerStatus(ERROR, "<Error3Reading" + path +
                                                                  "> <ContactTechSupport> (KRVEnumerator::Enumerate)"));
    // A second open is refused and the first listing stays.
    EXPECT_EQ(folders.Open(nullptr, nullptr, QFILE_ENUM_FILES),
              InstallerStatus(ERROR, "<File<any>AlreadyOpenedAs" + path +
                                         "> <ContactTechSupport> (KRVEnumerator::Open)"));
    // Neither the failed Enumerate nor the refused Open closes the listing. That takes an explicit
    // Close.
    EXPECT_TRUE(folders.IsOpen());
    EXPECT_EQ(folders.Close().GetLevel(), SUCCESS);
    EXPECT_FALSE(folders.IsOpen());

    // Flags the library refuses.
    KRVEnumerator refused;
    // Markers can only be asked for as an addition to another kind of entry, as the second case
    // above does with files. On their own they are refused, and the enumerator stays closed.
    EXPECT_EQ(refused.Open(archive.GetArchive(), nullptr, QFILE_ENUM_DELETION_MARKERS),
              InstallerStatus(ERROR, "<ErrorReading" + path + "> <ContactTechSupport> (KRVEnumerator::Open)"));
    EXPECT_FALSE(refused.IsOpen());
}

TEST_F(KRVArchiveTest, ACloseThatFailsStillForgetsTheArchive)
{
    const std::string path = Write("closed.krv", SmallArchive("x"));
    KRVArchive archive;
    ASSERT_EQ(archive.Open(path.c_str(), 0, 0).GetLevel(), SUCCESS);
    // Closed behind the wrapper's back: the handle is no longer valid.
    ASSERT_TRUE(QFileCloseArchive(archive.GetArchive()));
    const InstallerStatus closed = archive.Close();
    EXPECT_EQ(closed.GetLevel(), ERROR);
    // The path reads <unknown> because the handle is already dead and the library can no longer
    // name the file behind it.
    EXPECT_EQ(closed.GetMessage(), "<Error" + std::to_string(QFileGetLastError()) +
                                       "Closing<unknown>> <ContactTechSupport> (KRVArchive::Close/QFileCloseArchive)");
    // Were the dead handle kept, the object would count as open and refuse every later Open.
    EXPECT_FALSE(archive.IsOpen());
}

}  // namespace
