/*
 * Opens archive members through KRVFile and checks the values, messages and buffers it hands back.
 * The fixture builds one archive, writes it to disk and opens it from a unit made of the same
 * bytes, so a test can make the unit's reads fail or count them. Members are looked up either in
 * that archive or without naming one, and ReadWhole covers lookup, size check and read in one
 * call. Buffers start at 3 bytes where a test must tell an untouched buffer from an emptied one.
 * The last test works on a folder opened as an archive.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>

#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "FileUtilities.h"
#include "KRVWrappers.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "archive/Support/ArchiveBuilder.h"
#include "archive/Support/TestUnit.h"

using Varnholt::Memory::ByteBuffer;
using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::BuilderMember;
using Varnholt::Test::BuildLayout;
using Varnholt::Test::TempFolder;
using Varnholt::Test::TestUnit;
using Varnholt::Test::TextBytes;
namespace Karvo = Varnholt::Karvo;

namespace {

// The localisation table is empty here, so every reference of a text shows
// as its key in angle brackets with the values filled in.

std::string Text(const ByteBuffer& buffer)
{
    // The length is passed because the buffer need not end in a zero and may hold zeros of its
    // own.
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
}

// An archive on disk with a good member (compressed, with sector checksums),
// one whose checksum block is wrong, and an empty one. It is opened on a
// recording unit so that tests can see what is read.
class KRVFileTest : public ::testing::Test {
protected:
    // Builds the members in memory first, since both the disk file and the unit are made from the
    // same bytes. An ASSERT that fails here leaves archive null, which TearDown allows for.
    void SetUp() override
    {
        good = TextBytes(3000);
        ArchiveBuilder builder;
        // This member is added first, so it has index 0 in the layout's stored sizes and
        // positions, which the first test relies on.
        BuilderMember member{"Data\\good.txt", good, Karvo::KRV_FILE_COMPRESSED};
        member.checksums = BuilderMember::Checksums::Valid;
        builder.Add(member);
        BuilderMember damaged{"damaged.bin", TextBytes(3000, 7), Karvo::KRV_FILE_COMPRESSED};
        // The member itself is well formed; it can be found and opened, and the fault shows when
        // its data is read.
        damaged.checksums = BuilderMember::Checksums::Corrupt;
        builder.Add(damaged);
        builder.Add("empty.bin", {});
        builder.Add("plain.txt", TextBytes(700, 9));
        const std::vector<uint8_t> bytes = builder.Build(&layout);

        // The same path goes to disk and to the open call below, and it is what GetArchiveName and
        // the error texts are compared with.
        path = folder.File("game.krv");
        ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, bytes));
        unit = TestUnit::Create(bytes);
        ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, path.c_str(), 0, 0, &archive));
    }

    // The archive is closed before the unit is released, because it reads through that unit. A
    // test that closes the archive itself must set the member to null, or it would be closed
    // twice.
    void TearDown() override
    {
        if (archive) {
            EXPECT_TRUE(QFileCloseArchive(archive));
        }
        Varnholt::IOUnit::Release(unit);
    }

    TempFolder folder;
    std::vector<uint8_t> good;
    BuildLayout layout;
    std::string path;
    // Held by the fixture for the whole test and released in TearDown.
    TestUnit* unit = nullptr;
    QFileArchive archive = nullptr;
};

TEST_F(KRVFileTest, AGoodMemberTellsItsSizesChecksumOffsetAndNames)
{
    KRVFile file;
    // The case differs from the stored name on purpose: the lookup must ignore it, while
    // GetFileName below gives back the name as the caller wrote it.
    ASSERT_EQ(file.OpenFromArchive("data\\GOOD.txt", archive).GetLevel(), SUCCESS);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_NE(file.GetIOUnit(), nullptr);

    uint32_t size = 0;
    uint32_t stored = 0;
    uint64_t offset = 0;
    ASSERT_EQ(file.GetFileSize(&size).GetLevel(), SUCCESS);
    ASSERT_EQ(file.GetCompressedFileSize(&stored).GetLevel(), SUCCESS);
    ASSERT_EQ(file.GetFileOffset(&offset).GetLevel(), SUCCESS);
    EXPECT_EQ(size, good.size());
    EXPECT_EQ(stored, layout.memberStoredSizes[0]);
    EXPECT_LT(stored, size);
    // The layout gives positions from the start of the built bytes, whereas the offset counts from
    // the start of the archive, hence the subtraction.
    EXPECT_EQ(offset, layout.memberPositions[0] - layout.archiveStart);
    // The checksum covers the unpacked bytes, so it can be computed from the source text with
    // zlib.
    EXPECT_EQ(file.GetCRC(), uint32_t(crc32(0, good.data(), uInt(good.size()))));
    EXPECT_EQ(file.GetArchiveName(), path);
    EXPECT_EQ(file.GetFileName(), "data\\GOOD.txt");

    std::string bytes(10, '\0');
    // Position 2500 counts unpacked bytes although the member is stored compressed, so the ten
    // bytes must equal 2500 to 2509 of the source.
    ASSERT_EQ(file.Read(2500, 10, bytes.data()).GetLevel(), SUCCESS);
    EXPECT_EQ(bytes, std::string(good.begin() + 2500, good.begin() + 2510));

    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetArchiveName(), "<unknown>");

    // Looked up in every open archive, the member has no archive to name.
    ASSERT_EQ(file.OpenFromAnyArchive("Data\\good.txt", nullptr).GetLevel(), SUCCESS);
    EXPECT_EQ(file.GetArchiveName(), "<unknown>");
}

TEST_F(KRVFileTest, AMissingMemberNamesWhereItWasLookedFor)
{
    KRVFile file;
    const InstallerStatus any = file.OpenFromAnyArchive("Data\\nothing.txt", nullptr);
    EXPECT_EQ(any.GetLevel(), ERROR);
    // The message shows the path with forward slashes, though the lookup used a backslash.
    EXPECT_EQ(any.GetMessage(),
              "<Error2OpeningData/nothing.txtInArchive<any>> <ContactTechSupport> (KRVFile::OpenFromArchive)");
    EXPECT_FALSE(file.IsOpen());

    const InstallerStatus inArchive = file.OpenFromArchive("nothing.txt", archive);
    EXPECT_EQ(inArchive.GetMessage(),
              "<Error2Openingnothing.txtInArchive" + path + "> <ContactTechSupport> (KRVFile::OpenFromArchive)");

    // A failed lookup must leave the old contents alone, so the length is still 3 afterwards. A
    // failed read, tested below, empties the buffer instead.
    ByteBuffer buffer(3);
    EXPECT_EQ(KRVFile::ReadWhole("nothing.txt", buffer).GetMessage(),
              "<Error2Openingnothing.txtInArchive<any>> <ContactTechSupport> (KRVFile::OpenFromArchive)");
    EXPECT_EQ(buffer.Length(), 3u);
}

TEST_F(KRVFileTest, ReadWhole)
{
    {
        ByteBuffer buffer;
        ASSERT_EQ(KRVFile::ReadWhole("Data\\good.txt", archive, buffer).GetLevel(), SUCCESS);
        EXPECT_EQ(Text(buffer), std::string(good.begin(), good.end()));
        ByteBuffer anywhere;
        ASSERT_EQ(KRVFile::ReadWhole("Data\\good.txt", anywhere).GetLevel(), SUCCESS);
        EXPECT_EQ(anywhere.Length(), good.size());
    }
    {
        // A sector whose checksum fails: the read's error, the buffer empty.
        ByteBuffer buffer(3);
        const InstallerStatus status = KRVFile::ReadWhole("damaged.bin", archive, buffer);
        EXPECT_EQ(status.GetLevel(), ERROR);
        // Searching backwards from position 0 can match at the very start alone, which makes this
        // a prefix test. The text between prefix and tail is left unchecked.
        EXPECT_EQ(status.GetMessage().rfind("<MediaError", 0), 0u) << status.GetMessage();
        const std::string tail = "Readingdamaged.binin" + path + "onDisk/> <ContactTechSupport> (KRVFile::Read)";
        EXPECT_NE(status.GetMessage().find(tail), std::string::npos) << status.GetMessage();
        EXPECT_EQ(buffer.Length(), 0u);
    }
    {
        // The archive's own reads fail: the read's error, the buffer empty.
        ByteBuffer buffer(3);
        // The failure starts after the archive has been opened and ends right after the call, so
        // the blocks that follow can read again.
        unit->FailAlways(TestUnit::Op::Read);
        const InstallerStatus status = KRVFile::ReadWhole("plain.txt", archive, buffer);
        unit->StopFailing(TestUnit::Op::Read);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(status.GetMessage().find("Readingplain.txtin" + path + "onDisk/> <ContactTechSupport> (KRVFile::Read)"),
                  std::string::npos)
            << status.GetMessage();
        EXPECT_EQ(buffer.Length(), 0u);
    }
    {
        // One byte over the limit: refused before anything is allocated or
        // read from the archive.
        unit->ClearCalls();
        // Clearing the record first means the count of reads below belongs to this one call.
        ByteBuffer buffer(3);
        // With 3000 bytes in the member the limit is 2999. The same call with 3000 succeeds
        // further down, so the limit is inclusive.
        const uint32_t limit = uint32_t(good.size() - 1);
        const InstallerStatus status = KRVFile::ReadWhole("Data\\good.txt", archive, buffer, limit);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(), "\"Data/good.txt\" is larger than " + std::to_string(limit) +
                                           " bytes. <ContactTechSupport> (KRVFile::ReadWhole)");
        EXPECT_EQ(buffer.Length(), 3u);
        EXPECT_EQ(unit->CountOf(TestUnit::Op::Read), 0u);
        // At the limit it is read.
        EXPECT_EQ(KRVFile::ReadWhole("Data\\good.txt", archive, buffer, limit + 1).GetLevel(), SUCCESS);
        EXPECT_EQ(buffer.Length(), good.size());
    }
    {
        ByteBuffer buffer(3);
        EXPECT_EQ(KRVFile::ReadWhole("empty.bin", archive, buffer).GetLevel(), SUCCESS);
        // An empty member is a success that empties the buffer, not an error that leaves it at 3.
        EXPECT_EQ(buffer.Length(), 0u);
    }
}

TEST_F(KRVFileTest, AClosedMemberAnswersErrors)
{
    KRVFile file;
    // The 7s are markers: a refused getter must not write to its output, which is checked after
    // the loop.
    uint32_t size = 7;
    uint64_t offset = 7;
    char byte = 0;
    // The calls run while this array is initialised, so the statuses are already collected when
    // the loop compares them.
    const struct {
        InstallerStatus status;
        const char* tag;
    } closed[] = {
        {file.GetFileSize(&size), "(KRVFile::GetFileSize)"},
        {file.GetCompressedFileSize(&size), "(KRVFile::GetCompressedFileSize)"},
        {file.GetFileOffset(&offset), "(KRVFile::GetFileOffset)"},
        {file.Read(0, 1, &byte), "(KRVFile::Read)"},
    };
    for (const auto& entry : closed) {
        EXPECT_EQ(entry.status.GetLevel(), ERROR) << entry.tag;
        EXPECT_EQ(entry.status.GetMessage(), std::string("<CouldntOpenFile> <ContactTechSupport> ") + entry.tag);
    }
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(file.GetCRC(), 0u);
    EXPECT_EQ(file.GetFileName(), "");
    // Closing a member that was not opened counts as success.
    EXPECT_EQ(file.Close().GetLevel(), SUCCESS);
}

TEST_F(KRVFileTest, DescribeLocation)
{
    EXPECT_EQ(DescribeLocation(nullptr), "<any>");
    EXPECT_EQ(DescribeLocation(archive), path);
    ASSERT_TRUE(QFileCloseArchive(archive));
    // Keeps the value of the closed handle for the call below, while the fixture's own handle is
    // cleared so that TearDown does not close it again.
    const QFileArchive closed = archive;
    archive = nullptr;
    EXPECT_EQ(DescribeLocation(closed), "<unknown>");
}

// Members of 4 GiB and more cannot be told in 32 bits. A folder opened as an
// archive serves sparse disk files as members, so no disk space is needed.
TEST(KRVFileSizes, FourGibibytesAreRefused)
{
    TempFolder folder;
    const struct {
        const char* name;
        long long size;
    } files[] = {{"largest.bin", (1LL << 32) - 1}, {"four.bin", 1LL << 32}};
    for (const auto& file : files) {
        std::ofstream(folder.File(file.name)).close();
        // Truncating upwards sets the length without writing data, which leaves the file sparse.
        ASSERT_EQ(::truncate(folder.File(file.name).c_str(), file.size), 0);
    }
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));

    KRVFile member;
    uint32_t size = 7;
    ASSERT_EQ(member.OpenFromArchive("largest.bin", archive).GetLevel(), SUCCESS);
    EXPECT_EQ(member.GetFileSize(&size).GetLevel(), SUCCESS);
    EXPECT_EQ(size, 0xFFFFFFFFu);

    size = 7;
    // The member is still open from the first file here, so this also covers opening it again
    // without a Close between.
    ASSERT_EQ(member.OpenFromArchive("four.bin", archive).GetLevel(), SUCCESS);
    const InstallerStatus sized = member.GetFileSize(&size);
    EXPECT_EQ(sized, InstallerStatus(ERROR, "<Filefour.binIsOver4GB> (KRVFile::GetFileSize)"));
    // Still the marker: a size that cannot be told is not written in part.
    EXPECT_EQ(size, 7u);
    member.Close();

    // Whole reads refuse both before allocating anything.
    ByteBuffer buffer(3);
    // No limit is passed, and the text shows the default of 16777216 bytes, which is 16 MiB. This
    // size fits in 32 bits, so it is the limit that refuses it.
    EXPECT_EQ(KRVFile::ReadWhole("largest.bin", archive, buffer).GetMessage(),
              "\"largest.bin\" is larger than 16777216 bytes. <ContactTechSupport> (KRVFile::ReadWhole)");
    // Even the highest limit does not help here: the size query fails first, and its error is
    // passed on unchanged.
    EXPECT_EQ(KRVFile::ReadWhole("four.bin", archive, buffer, 0xFFFFFFFFu).GetMessage(),
              "<Filefour.binIsOver4GB> (KRVFile::GetFileSize)");
    EXPECT_EQ(buffer.Length(), 3u);
    EXPECT_TRUE(QFileCloseArchive(archive));
}

}  // namespace
