// Copying members between archives: the fast copy keeps the stored bytes and
// the entry's values, and is taken only where the copy reads back (not for a
// sectored member going to another sector size); the slow copy recompresses;
// failures leave no member behind.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/RangeUnit.h"
#include "Packages/Karvo/CopyFile.h"
#include "Packages/Karvo/Lookup.h"
#include "System/Error/Error.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// The stored bytes of a member of an open archive.
Bytes StoredBytes(QFileArchive archive, const std::string& name)
{
    // Looks the member up and reads its raw bytes from the archive's unit, with no decompression,
    // so two results can be compared as stored. The entry's offset counts from the start of the
    // unit.
    BlockEntry entry;
    // EXPECT and not ASSERT: a failing ASSERT returns without a value, which a function returning
    // Bytes does not allow.
    EXPECT_TRUE(GetEntry(archive, name, &entry));
    Bytes bytes(entry.storedSize);
    EXPECT_TRUE(archive->ioUnit->Read(bytes.data(), entry.offset, entry.storedSize, nullptr));
    return bytes;
}

// Builds one member per storage form in memory, then reopens the finished bytes, so copies read
// from a closed and complete archive. A test should close the members it opens before this struct
// goes out of scope and closes the archive.
struct SourceArchive {
    QFileArchive archive = nullptr;
    explicit SourceArchive(uint32_t sectorSize)
    {
        MemoryArchive created(sectorSize);
        // 0x5 adds MD5 to the default CRC-32. A target left at its default of 1 records no MD5 of
        // its own, so an equal MD5 in a copy must have been carried over.
        EXPECT_TRUE(QFileSetChecksumFlags(created.archive, 0x5));
        EXPECT_TRUE(WriteMember(created.archive, "plain", TextBytes(3000, 1), 0));
        EXPECT_TRUE(WriteMember(created.archive, "sectored", TextBytes(20000, 2), KRV_FILE_COMPRESSED));
        EXPECT_TRUE(
            WriteMember(created.archive, "single", TextBytes(20000, 3), KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT));
        // Written by hand because the time is set between creating the member and writing its
        // bytes. The 100 bytes must match the declared size, or the close fails.
        IOKarvoUnit* timed = nullptr;
        EXPECT_TRUE(QFileCreateFile(created.archive, "timed", 100, KRV_FILE_COMPRESSED, &timed));
        EXPECT_TRUE(QFileSetFileTime(timed, 777));
        Bytes data = TextBytes(100, 4);
        EXPECT_TRUE(QFileWriteFile(timed, data.data(), 100));
        EXPECT_TRUE(QFileCloseFile(timed));
        EXPECT_TRUE(created.Close());
        EXPECT_TRUE(OpenArchiveBytes(created.Data(), 0, &archive, 0, "source.krv"));
    }
    ~SourceArchive() { QFileCloseArchive(archive); }
};

// Sizes and seeds must match those in SourceArchive, or the comparisons of copied data fail. The
// last return serves "timed" and any name not listed above it.
Bytes Original(const std::string& name)
{
    if (name == "plain")
        return TextBytes(3000, 1);
    if (name == "sectored")
        return TextBytes(20000, 2);
    if (name == "single")
        return TextBytes(20000, 3);
    return TextBytes(100, 4);
}

}  // namespace

// Same sector size: every member goes raw and keeps its entry's values.
TEST(CopyMember, FastCopyKeepsStoredBytesAndValues)
{
    SourceArchive source(4096);
    MemoryArchive target(4096);
    // The target gets a compression list of its own, so stored bytes that equal the source's point
    // to a raw copy and not to a recompression. The vector is a temporary, so its pointer is good
    // only during this call.
    ASSERT_TRUE(QFileSetCompression(target.archive, 1, std::vector<QCompMethod>{{kCompMethodBzip2, 0}}.data()));
    for (const char* name : {"plain", "sectored", "single", "timed"}) {
        IOKarvoUnit* member = nullptr;
        ASSERT_EQ(QFileOpenFile(source.archive, name, 0, &member), QFILE_OPENED_MEMBER);
        // The same flag is passed for every member, "plain" included. The later check of the entry
        // flags shows that the source's flags win over it.
        ASSERT_TRUE(QFileCopyFile(member, target.archive, name, KRV_FILE_COMPRESSED)) << name;
        QFileCloseFile(member);
    }
    // Asked before the close, while the target's handle is still usable. The value is the target's
    // own default, not the source's 0x5.
    uint32_t flags = 0;
    ASSERT_TRUE(QFileGetChecksumFlags(target.archive, &flags));
    EXPECT_EQ(flags, 1u);  // restored
    ASSERT_TRUE(target.Close());

    QFileArchive copied = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(target.Data(), 0, &copied));
    for (const char* name : {"plain", "sectored", "single", "timed"}) {
        BlockEntry from, to;
        ASSERT_TRUE(GetEntry(source.archive, name, &from));
        ASSERT_TRUE(GetEntry(copied, name, &to));
        EXPECT_EQ(to.flags, from.flags) << name;
        EXPECT_EQ(to.size, from.size) << name;
        EXPECT_EQ(to.storedSize, from.storedSize) << name;
        EXPECT_EQ(to.crc32, from.crc32) << name;
        EXPECT_EQ(to.fileTime, from.fileTime) << name;
        EXPECT_EQ(0, std::memcmp(to.md5, from.md5, 16)) << name;
        EXPECT_EQ(StoredBytes(copied, name), StoredBytes(source.archive, name)) << name;
        // Equal stored bytes alone do not prove that the copy can be read, so each member is also
        // unpacked and compared with its plain data.
        Bytes back;
        ASSERT_TRUE(ReadMember(copied, name, &back)) << name;
        EXPECT_EQ(back, Original(name)) << name;
    }
    QFileCloseArchive(copied);
}

// Another sector size: a sectored member raw would be cut at the wrong
// places, so it is copied through its plain bytes; plain and single-unit
// members still go raw.
TEST(CopyMember, DifferentSectorSizes)
{
    // The 20000 bytes of "sectored" make 40 sectors of 512 but only 5 of 4096, so a raw copy would
    // be read with the wrong division.
    SourceArchive source(512);
    MemoryArchive target(4096);
    for (const char* name : {"plain", "sectored", "single", "timed"}) {
        IOKarvoUnit* member = nullptr;
        ASSERT_EQ(QFileOpenFile(source.archive, name, 0, &member), QFILE_OPENED_MEMBER);
        ASSERT_TRUE(QFileCopyFile(member, target.archive, name, KRV_FILE_COMPRESSED)) << name;
        QFileCloseFile(member);
    }
    ASSERT_TRUE(target.Close());
    QFileArchive copied = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(target.Data(), 0, &copied));
    for (const char* name : {"plain", "sectored", "single", "timed"}) {
        Bytes back;
        ASSERT_TRUE(ReadMember(copied, name, &back)) << name;
        EXPECT_EQ(back, Original(name)) << name;
    }
    EXPECT_EQ(StoredBytes(copied, "single"), StoredBytes(source.archive, "single"));
    EXPECT_EQ(StoredBytes(copied, "plain"), StoredBytes(source.archive, "plain"));
    EXPECT_NE(StoredBytes(copied, "sectored"), StoredBytes(source.archive, "sectored"));
    BlockEntry timed;
    ASSERT_TRUE(GetEntry(copied, "timed", &timed));
    EXPECT_EQ(timed.fileTime, 777u);  // the slow copy takes the time along
    QFileCloseArchive(copied);
}

// The slow copy compresses with the target's list and computes the target's
// checksums.
TEST(CopyMember, SlowCopyRecompresses)
{
    SourceArchive source(4096);
    MemoryArchive target(4096);
    ASSERT_TRUE(QFileSetCompression(target.archive, 1, std::vector<QCompMethod>{{kCompMethodBzip2, 0}}.data()));
    IOKarvoUnit* member = nullptr;
    ASSERT_EQ(QFileOpenFile(source.archive, "sectored", 0, &member), QFILE_OPENED_MEMBER);
    // Called directly because QFileCopyFile takes the fast copy when the sector sizes match, as
    // they do here.
    ASSERT_TRUE(InternalCopyFileSlow(member, target.archive, "copy", KRV_FILE_COMPRESSED, false));
    QFileCloseFile(member);
    ASSERT_TRUE(target.Close());
    QFileArchive copied = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(target.Data(), 0, &copied));
    Bytes stored = StoredBytes(copied, "copy");
    // A sectored member begins with a table of offsets. Its first value says where the first
    // sector's data starts, and the byte there names the compression method.
    const uint32_t first = LoadU32LE(stored.data());
    EXPECT_EQ(stored[first], kCompMethodBzip2);
    BlockEntry from, to;
    ASSERT_TRUE(GetEntry(source.archive, "sectored", &from));
    ASSERT_TRUE(GetEntry(copied, "copy", &to));
    // The CRC is taken over the plain bytes, so it stays the same although the stored bytes are
    // compressed anew.
    EXPECT_EQ(to.crc32, from.crc32);
    Bytes back;
    ASSERT_TRUE(ReadMember(copied, "copy", &back));
    EXPECT_EQ(back, Original("sectored"));
    QFileCloseArchive(copied);
}

// A target that fails part way: both copies fail with their codes and leave
// no member of that name.
TEST(CopyMember, FailedCopyLeavesNothing)
{
    SourceArchive source(4096);
    for (bool fast : {true, false}) {
        MemoryArchive target(4096);
        // The limit is set after the target exists, so it hits the copy and not the creation.
        target.unit->FailWritesAfter(100);
        IOKarvoUnit* member = nullptr;
        ASSERT_EQ(QFileOpenFile(source.archive, "sectored", 0, &member), QFILE_OPENED_MEMBER);
        // Cleared so that the chain checked below can only come from this copy.
        Error::SetErrorChain(nullptr);
        testing::internal::CaptureStderr();
        const bool ok = fast ? InternalCopyFileFast(member, target.archive, "copy", 0)
                             : InternalCopyFileSlow(member, target.archive, "copy", KRV_FILE_COMPRESSED, true);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        const uint32_t error = QFileGetLastError();
        // The failure may surface in a write or only when the new member is released, so both
        // codes are accepted. The expected texts follow from the code found: a fast copy failing
        // at the close gives "InternalCopyFileFast: Release() failed".
        EXPECT_TRUE(error == QFILE_ERROR_COPY_WRITE_FAILED || error == QFILE_ERROR_COPY_CLOSE_FAILED) << error;
        const std::string function = fast ? "InternalCopyFileFast" : "InternalCopyFileSlow";
        const std::string call = error == QFILE_ERROR_COPY_WRITE_FAILED ? "Write" : "Release";
        EXPECT_NE(errors.find(function + ": " + call + "() failed\n"), std::string::npos) << errors;
        // The record names the copying function and the code.
        const std::string code =
            error == QFILE_ERROR_COPY_WRITE_FAILED ? "QFILE_ERROR_COPY_WRITE_FAILED" : "QFILE_ERROR_COPY_CLOSE_FAILED";
        ASSERT_NE(Error::GetErrorChain(), nullptr);
        EXPECT_EQ(Error::GetErrorChain()->code, int32_t(error));
        EXPECT_STREQ(Error::GetErrorChain()->message, (function + " - " + code).c_str());
        Error::SetErrorChain(nullptr);
        EXPECT_LT(FindHashEntry(target.archive, "copy", nullptr), 0);
        QFileCloseFile(member);
        // Lifts the limit, because closing still has to write the name list, the attributes and
        // the tables.
        target.unit->FailWritesAfter(UINT64_MAX);
        ASSERT_TRUE(target.Close());
    }
}

// A source of 4 GiB cannot be copied slowly; nothing is created.
TEST(CopyMember, SlowCopyRefusesFourGiB)
{
    TempFolder folder;
    std::string path = folder.File("big.bin");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing 4 GiB of data. 0x100000000 is one more than the largest
    // 32-bit value; cut to 32 bits it would be 0.
    ASSERT_EQ(::ftruncate(fd, 0x100000000ll), 0);
    ::close(fd);
    IOUnit* file = IOFileUnit::Create(path.c_str(), 0x1005);
    ASSERT_NE(file, nullptr);
    IODiskFileUnit* source = IODiskFileUnit::Create(nullptr, nullptr, "big.bin", path.c_str(), file);
    ASSERT_NE(source, nullptr);
    MemoryArchive target;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(InternalCopyFileSlow(source, target.archive, "big.bin", 0, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("InternalCopyFileSlow: source file is too large"),
              std::string::npos);
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_INVALID);
    // The name list and attributes are added only at the close, so an open archive without members
    // has no entries at all.
    EXPECT_EQ(target.archive->blockTable.size(), 0u);
    // Released while the folder still exists, since the folder object is destroyed only when the
    // test ends.
    IOUnit::Release(source);
}
