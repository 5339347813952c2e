// Creating archives and members: the bytes of a new archive, user data,
// placement of members, replacing, refused names and flags, hash-table
// growth, one compressed writer at a time, members written short, a unit
// that fails part way, checksum flags and file times.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Packages/Karvo/CopyFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/WriteArchiveChanges.h"
#include "System/Checksum/CRC32.h"
#include "System/Checksum/MD5.h"
#include "System/File/FileStack.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ArchiveHeader HeaderAt(const Bytes& bytes, uint64_t position)
{
    return ParseArchiveHeader(bytes.data() + position);
}

}  // namespace

// An archive with nothing in it still gets its name list and attributes.
TEST(CreateArchive, EmptyArchiveBytes)
{
    MemoryArchive created;
    ASSERT_TRUE(created.Close());
    Bytes bytes = created.Data();
    ArchiveHeader header = HeaderAt(bytes, 0);
    EXPECT_EQ(header.magic, k_archiveMagic);
    EXPECT_EQ(header.headerSize, 44u);
    EXPECT_EQ(header.formatVersion, 1);
    EXPECT_EQ(header.sectorShift, 3);
    EXPECT_EQ(header.archiveSize, bytes.size());
    EXPECT_EQ(header.blockTableEntries, 2u);
    EXPECT_EQ(header.hashTableEntries, 4u);
    EXPECT_EQ(header.blockTableOffset - header.hashTableOffset, 16u * 4);
    EXPECT_EQ(header.blockTableOffset + 16u * 2, bytes.size());
    EXPECT_EQ(header.extendedTableOffset, 0u);

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &reopened));
    Bytes list;
    ASSERT_TRUE(ReadMember(reopened, k_listFileName, &list));
    EXPECT_TRUE(list.empty());
    Bytes attributes;
    ASSERT_TRUE(ReadMember(reopened, k_attributesName, &attributes));
    EXPECT_EQ(attributes.size(), 8u + 28 * 2);
    EXPECT_EQ(LoadU32LE(attributes.data()), 100u);
    EXPECT_EQ(LoadU32LE(attributes.data() + 4), 7u);
    QFileCloseArchive(reopened);
}

// The creation settings are kept in the archive, the reserved word as given
// and 0 without settings.
TEST(CreateArchive, CreationSettingsAreKept)
{
    TestUnit* unit = TestUnit::Create();
    QFileCreationSettings settings;
    settings.sectorSize = 8192;
    settings.reserved = 0x12345678;
    settings.tablesCompressed = 1;
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileCreateArchive(unit, "with.krv", 0, 0, &archive, &settings));
    EXPECT_EQ(archive->sectorSize, 8192u);
    EXPECT_EQ(archive->creationReserved, 0x12345678u);
    EXPECT_EQ(archive->tablesCompressed, 1);
    EXPECT_TRUE(QFileCloseArchive(archive));
    IOUnit::Release(unit);

    unit = TestUnit::Create();
    ASSERT_TRUE(QFileCreateArchive(unit, "without.krv", 0, 0, &archive, nullptr));
    EXPECT_EQ(archive->sectorSize, 4096u);
    EXPECT_EQ(archive->creationReserved, 0u);
    EXPECT_EQ(archive->tablesCompressed, 0);
    EXPECT_TRUE(QFileCloseArchive(archive));
    IOUnit::Release(unit);
}

// The user-data header at 0 leads to the archive at the next 512 boundary
// after the data; members follow the archive header in creation order.
TEST(CreateArchive, UserDataAndPlacement)
{
    struct Case {
        uint32_t userData;
        uint64_t start;
    } cases[] = {{1, 512}, {100, 512}, {500, 512}, {501, 1024}, {1000, 1024}};
    for (const Case& c : cases) {
        MemoryArchive created(4096, c.userData);
        Bytes userData = TextBytes(c.userData, 3);
        ASSERT_TRUE(created.unit->Write(userData.data(), 12, c.userData));
        ASSERT_TRUE(WriteMember(created.archive, "a.txt", TextBytes(300), 0));
        ASSERT_TRUE(WriteMember(created.archive, "b.txt", TextBytes(10000), KRV_FILE_COMPRESSED));
        ASSERT_TRUE(created.Close());
        Bytes bytes = created.Data();
        UserDataHeader user = ParseUserDataHeader(bytes.data());
        EXPECT_EQ(user.magic, k_userDataMagic);
        EXPECT_EQ(user.userDataSize, c.userData);
        EXPECT_EQ(user.headerOffset, c.start);
        EXPECT_EQ(0, std::memcmp(bytes.data() + 12, userData.data(), c.userData));
        EXPECT_EQ(HeaderAt(bytes, c.start).magic, k_archiveMagic);

        QFileArchive reopened = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &reopened));
        EXPECT_EQ(reopened->archiveStart, c.start);
        BlockEntry a, b;
        ASSERT_TRUE(GetEntry(reopened, "a.txt", &a));
        ASSERT_TRUE(GetEntry(reopened, "b.txt", &b));
        EXPECT_EQ(a.offset, c.start + 44);
        EXPECT_EQ(b.offset, a.offset + 300);
        EXPECT_EQ(b.flags & (KRV_FILE_SECTOR_CHECKSUMS | KRV_FILE_EXISTS), KRV_FILE_SECTOR_CHECKSUMS | KRV_FILE_EXISTS);
        Bytes back;
        ASSERT_TRUE(ReadMember(reopened, "b.txt", &back));
        EXPECT_EQ(back, TextBytes(10000));
        QFileCloseArchive(reopened);
    }
}

TEST(CreateArchive, ReplaceAndNameConflicts)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "Data\\File.txt", TextBytes(100, 1), 0));
    IOKarvoUnit* member = nullptr;
    // A name conflict and a line break are refused without a code; the
    // writer neither enciphers nor implodes; a name must fit a path.
    const struct {
        const char* what;
        std::string name;
        uint32_t flags;
        uint32_t code;  // the last error after the refusal (0: none recorded)
    } refusals[] = {
        {"the same name in another case and separator", "data/file.TXT", 0, 0},
        {"a line feed", "line\nbreak", 0, 0},
        {"a carriage return", "carriage\rreturn", 0, 0},
        {"enciphered", "enc", KRV_FILE_COMPRESSED | 0x00010000, QFILE_ERROR_INVALID_PARAMETER},
        {"imploded", "imploded", KRV_FILE_IMPLODED, QFILE_ERROR_INVALID_PARAMETER},
        {"a name too long", std::string(QFILE_MAX_PATH, 'n'), 0, QFILE_ERROR_BAD_PATHNAME},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        QFileSetLastError(0);
        EXPECT_FALSE(QFileCreateFile(created.archive, refusal.name.c_str(), 10, refusal.flags, &member));
        EXPECT_EQ(member, nullptr);
        EXPECT_EQ(QFileGetLastError(), refusal.code);
    }
    ASSERT_TRUE(WriteMember(created.archive, "data/file.TXT", TextBytes(200, 2), QFILE_CREATE_REPLACE));
    ASSERT_TRUE(created.Close());

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    Bytes back;
    ASSERT_TRUE(ReadMember(reopened, "DATA\\FILE.TXT", &back));
    EXPECT_EQ(back, TextBytes(200, 2));
    EXPECT_EQ(reopened->header.blockTableEntries, 3u);  // the replaced entry is gone
    Bytes list;
    ASSERT_TRUE(ReadMember(reopened, k_listFileName, &list));
    EXPECT_EQ(std::string(list.begin(), list.end()), "data\\file.TXT\r\n");
    QFileCloseArchive(reopened);
}

// Empty members get the plain chain whatever their flags, and so does a
// single unit when the archive has no compression list.
TEST(CreateArchive, MembersThatEndUpPlain)
{
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "empty", {}, KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT));
    ASSERT_TRUE(QFileSetCompression(created.archive, 0, nullptr));
    ASSERT_TRUE(WriteMember(created.archive, "single", TextBytes(5000), KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT));
    ASSERT_TRUE(WriteMember(created.archive, "next", TextBytes(10), 0));
    ASSERT_TRUE(created.Close());
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    BlockEntry entry;
    ASSERT_TRUE(GetEntry(reopened, "empty", &entry));
    EXPECT_EQ(entry.flags & KRV_FILE_SINGLE_UNIT, 0u);
    ASSERT_TRUE(GetEntry(reopened, "single", &entry));
    EXPECT_EQ(entry.flags & (KRV_FILE_SINGLE_UNIT | k_storageMask), 0u);
    EXPECT_EQ(entry.storedSize, 5000u);
    Bytes back;
    ASSERT_TRUE(ReadMember(reopened, "single", &back));
    EXPECT_EQ(back, TextBytes(5000));
    ASSERT_TRUE(ReadMember(reopened, "next", &back));
    EXPECT_EQ(back, TextBytes(10));
    QFileCloseArchive(reopened);
}

// A table with no free slot grows to at least 0x10000 slots and keeps every
// member findable.
TEST(CreateArchive, FullHashTableGrows)
{
    MemoryArchive created;
    {
        ArchiveLock lock(created.archive);
        ASSERT_TRUE(RehashArchive(created.archive, 4));
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(WriteMember(created.archive, NumberedName("m", i), TextBytes(10, i), 0));
    EXPECT_EQ(created.archive->hashTable.size(), 4u);
    ASSERT_TRUE(WriteMember(created.archive, "m4", TextBytes(10, 4), 0));
    EXPECT_EQ(created.archive->hashTable.size(), 0x10000u);
    for (int i = 0; i < 5; ++i)
        EXPECT_GE(FindHashEntry(created.archive, NumberedName("m", i).c_str(), nullptr), 0);
    ASSERT_TRUE(created.Close());
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    for (int i = 0; i < 5; ++i) {
        Bytes back;
        ASSERT_TRUE(ReadMember(reopened, NumberedName("m", i), &back));
        EXPECT_EQ(back, TextBytes(10, i));
    }
    QFileCloseArchive(reopened);
}

// 0x10000 full slots grow to 0x20000.
TEST(CreateArchive, FullDefaultTableGrowsToTwiceItsSize)
{
    MemoryArchive created;
    for (uint32_t i = 0; i < 0x10000; ++i) {
        IOKarvoUnit* member = nullptr;
        ASSERT_TRUE(QFileCreateFile(created.archive, NumberedName("e", i).c_str(), 0, 0, &member)) << i;
        ASSERT_TRUE(QFileCloseFile(member));
    }
    EXPECT_EQ(created.archive->hashTable.size(), 0x10000u);
    ASSERT_TRUE(WriteMember(created.archive, "last", TextBytes(10), 0));
    EXPECT_EQ(created.archive->hashTable.size(), 0x20000u);
    ASSERT_TRUE(created.Close());
    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    EXPECT_EQ(reopened->header.hashTableEntries, GetRewriteHashTableSize(0x10000 + 3));
    EXPECT_GE(FindHashEntry(reopened, "e12345", nullptr), 0);
    EXPECT_GE(FindHashEntry(reopened, "last", nullptr), 0);
    QFileCloseArchive(reopened);
}

// Growth needs a name for every used slot: without a name list it fails.
TEST(CreateArchive, GrowthFailsWithoutNames)
{
    ArchiveBuilder builder;
    builder.hashEntries = 4;
    builder.writeListFile = false;
    builder.writeAttributes = false;
    for (int i = 0; i < 4; ++i)
        builder.Add(NumberedName("n", i), TextBytes(20, i));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(builder.Build(), QFILE_OPEN_READ_WRITE, &archive));
    IOKarvoUnit* member = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(QFileCreateFile(archive, "n4", 10, 0, &member));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("QFileCreateFile: unable to insert an entry into the hash table!"), std::string::npos);
    EXPECT_EQ(archive->hashTable.size(), 4u);
    QFileCloseArchive(archive);
}

// While a compressed member is being written, no other member with data may
// start; an empty one may.
TEST(CreateArchive, OneCompressedWriterAtATime)
{
    MemoryArchive created;
    IOKarvoUnit* first = nullptr;
    ASSERT_TRUE(QFileCreateFile(created.archive, "first", 10000, KRV_FILE_COMPRESSED, &first));
    Bytes data = TextBytes(10000);
    ASSERT_TRUE(QFileWriteFile(first, data.data(), 6000));
    IOKarvoUnit* second = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(QFileCreateFile(created.archive, "second", 100, 0, &second));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_ARCHIVE_IN_USE);
    EXPECT_FALSE(QFileCreateFile(created.archive, "second", 100, KRV_FILE_COMPRESSED, &second));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(QFileCreateFile(created.archive, "marker", 0, 0, &second));
    ASSERT_TRUE(QFileCloseFile(second));
    ASSERT_TRUE(QFileWriteFile(first, data.data() + 6000, 4000));
    ASSERT_TRUE(QFileCloseFile(first));
    ASSERT_TRUE(WriteMember(created.archive, "second", TextBytes(100, 2), KRV_FILE_COMPRESSED));

    // A member complete before its close (whole sectors) lets the next one
    // start; its close must not end the next one's turn.
    IOKarvoUnit* whole = nullptr;
    ASSERT_TRUE(QFileCreateFile(created.archive, "whole", 8192, KRV_FILE_COMPRESSED, &whole));
    ASSERT_TRUE(QFileWriteFile(whole, data.data(), 8192));
    IOKarvoUnit* next = nullptr;
    ASSERT_TRUE(QFileCreateFile(created.archive, "next", 10000, KRV_FILE_COMPRESSED, &next));
    ASSERT_TRUE(QFileCloseFile(whole));
    IOKarvoUnit* third = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(QFileCreateFile(created.archive, "third", 100, 0, &third));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(QFileWriteFile(next, data.data(), 10000));
    ASSERT_TRUE(QFileCloseFile(next));
    ASSERT_TRUE(created.Close());

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    Bytes back;
    ASSERT_TRUE(ReadMember(reopened, "first", &back));
    EXPECT_EQ(back, data);
    ASSERT_TRUE(ReadMember(reopened, "second", &back));
    EXPECT_EQ(back, TextBytes(100, 2));
    ASSERT_TRUE(ReadMember(reopened, "whole", &back));
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 8192));
    ASSERT_TRUE(ReadMember(reopened, "next", &back));
    EXPECT_EQ(back, data);
    QFileCloseArchive(reopened);
}

// A plain member is whole once every byte has been written, in any order;
// a gap left anywhere still makes its close fail.
TEST(CreateArchive, PlainMemberWrittenOutOfOrder)
{
    struct Case {
        const char* label;
        std::vector<std::pair<uint32_t, uint32_t>> pieces;  // position, count
        bool whole;
    } cases[] = {
        {"backwards", {{300, 100}, {200, 100}, {100, 100}, {0, 100}}, true},
        {"header last", {{16, 384}, {0, 16}}, true},
        {"overlapping", {{250, 150}, {0, 200}, {150, 150}}, true},
        {"gap", {{300, 100}, {0, 100}, {150, 150}}, false},
    };
    const Bytes data = TextBytes(400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MemoryArchive created;
        IOKarvoUnit* member = nullptr;
        ASSERT_TRUE(QFileCreateFile(created.archive, "m", 400, 0, &member));
        for (const auto& [position, count] : c.pieces)
            ASSERT_TRUE(member->Write(data.data() + position, position, count));
        EXPECT_EQ(QFileCloseFile(member), c.whole);
        Bytes back;
        EXPECT_EQ(ReadMember(created.archive, "m", &back), c.whole);
        if (c.whole) {
            EXPECT_EQ(back, data);
        }
        ASSERT_TRUE(created.Close());
    }
}

// A member that does not get all its bytes fails to close and is gone; the
// next member takes its place.
TEST(CreateArchive, MemberWrittenShortIsRemoved)
{
    struct Case {
        const char* label;
        uint32_t flags;
    } cases[] = {
        {"plain", 0}, {"sectored", KRV_FILE_COMPRESSED}, {"single", KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT}};
    for (const Case& c : cases) {
        MemoryArchive created;
        ASSERT_TRUE(WriteMember(created.archive, "before", TextBytes(50), 0));
        IOKarvoUnit* member = nullptr;
        ASSERT_TRUE(QFileCreateFile(created.archive, "short", 10000, c.flags, &member));
        const uint64_t offset = QFileGetFileOffset(member);
        Bytes data = TextBytes(10000);
        ASSERT_TRUE(QFileWriteFile(member, data.data(), 9999));
        EXPECT_FALSE(QFileCloseFile(member)) << c.label;
        EXPECT_LT(FindHashEntry(created.archive, "short", nullptr), 0) << c.label;
        ASSERT_TRUE(QFileCreateFile(created.archive, "after", 20, 0, &member));
        EXPECT_EQ(QFileGetFileOffset(member), offset) << c.label;
        ASSERT_TRUE(QFileWriteFile(member, data.data(), 20));
        ASSERT_TRUE(QFileCloseFile(member));
        ASSERT_TRUE(created.Close());

        QFileArchive reopened = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
        Bytes back;
        EXPECT_FALSE(ReadMember(reopened, "short", &back)) << c.label;
        ASSERT_TRUE(ReadMember(reopened, "after", &back));
        EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 20));
        Bytes list;
        ASSERT_TRUE(ReadMember(reopened, k_listFileName, &list));
        EXPECT_EQ(std::string(list.begin(), list.end()), "after\r\nbefore\r\n");
        QFileCloseArchive(reopened);
    }
}

// The archive's unit refuses writes after some bytes: the member being
// written fails and is removed; the archive still closes into a readable
// file once the unit works again.
TEST(CreateArchive, UnitFailingAfterSomeBytes)
{
    for (uint32_t flags : {0u, uint32_t(KRV_FILE_COMPRESSED)}) {
        MemoryArchive created;
        ASSERT_TRUE(WriteMember(created.archive, "kept", TextBytes(3000), flags));
        created.unit->FailWritesAfter(5000);
        Bytes data = RandomBytes(40000);
        EXPECT_FALSE(WriteMember(created.archive, "lost", data, flags, 4096));
        EXPECT_LT(FindHashEntry(created.archive, "lost", nullptr), 0);
        created.unit->FailWritesAfter(UINT64_MAX);
        ASSERT_TRUE(created.Close());

        QFileArchive reopened = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
        Bytes back;
        ASSERT_TRUE(ReadMember(reopened, "kept", &back));
        EXPECT_EQ(back, TextBytes(3000));
        EXPECT_FALSE(ReadMember(reopened, "lost", &back));
        QFileCloseArchive(reopened);
    }
}

// A replacement takes effect only once it is whole: while it is written the
// name still reads the old member, and one that is written short, fails in
// the unit or is copied in vain leaves the old member, its name and its line
// in the name list, also after the archive was written back.
TEST(CreateArchive, FailedReplacementKeepsTheOldMember)
{
    const Bytes old = TextBytes(3000, 4);
    const Bytes data = RandomBytes(40000);
    using Attempt = std::function<bool(MemoryArchive & created, uint32_t flags)>;
    const struct {
        const char* what;
        Attempt attempt;
    } attempts[] = {
        {"written short",
         [&](MemoryArchive& created, uint32_t flags) {
             IOKarvoUnit* member = nullptr;
             if (!QFileCreateFile(created.archive, "Old.TXT", uint32_t(data.size()), flags | QFILE_CREATE_REPLACE,
                                  &member))
                 return true;
             const bool written = QFileWriteFile(member, data.data(), uint32_t(data.size() - 1));
             Bytes during;
             EXPECT_TRUE(ReadMember(created.archive, "old.txt", &during));
             EXPECT_EQ(during, old) << "while the replacement is written";
             const bool closed = QFileCloseFile(member);
             return written && closed;
         }},
        {"the unit fails",
         [&](MemoryArchive& created, uint32_t flags) {
             created.unit->FailWritesAfter(5000);
             const bool ok = WriteMember(created.archive, "Old.TXT", data, flags | QFILE_CREATE_REPLACE, 4096);
             created.unit->FailWritesAfter(UINT64_MAX);
             return ok;
         }},
        {"a copy whose writes fail",
         [&](MemoryArchive& created, uint32_t flags) {
             MemoryArchive source;
             EXPECT_TRUE(WriteMember(source.archive, "big", data, flags));
             IOKarvoUnit* member = nullptr;
             EXPECT_EQ(QFileOpenFile(source.archive, "big", 0, &member), QFILE_OPENED_MEMBER);
             created.unit->FailWritesAfter(5000);
             const bool ok = member && QFileCopyFile(member, created.archive, "Old.TXT", QFILE_CREATE_REPLACE);
             created.unit->FailWritesAfter(UINT64_MAX);
             QFileCloseFile(member);
             return ok;
         }},
    };
    for (uint32_t flags : {0u, uint32_t(KRV_FILE_COMPRESSED), uint32_t(KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT)}) {
        for (const auto& attempt : attempts) {
            SCOPED_TRACE(testing::Message() << attempt.what << ", flags " << flags);
            MemoryArchive created;
            ASSERT_TRUE(WriteMember(created.archive, "old.txt", old, flags));
            EXPECT_FALSE(attempt.attempt(created, flags));
            Bytes back;
            ASSERT_TRUE(ReadMember(created.archive, "old.txt", &back));
            EXPECT_EQ(back, old);
            ASSERT_TRUE(created.Close());

            QFileArchive reopened = nullptr;
            ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
            ASSERT_TRUE(ReadMember(reopened, "old.txt", &back));
            EXPECT_EQ(back, old);
            Bytes list;
            ASSERT_TRUE(ReadMember(reopened, k_listFileName, &list));
            EXPECT_EQ(std::string(list.begin(), list.end()), "old.txt\r\n");
            QFileCloseArchive(reopened);
        }
    }
}

// A replacement that is whole takes the old member's place and its name's
// spelling, also when the old member was deleted while it was written.
TEST(CreateArchive, WholeReplacementTakesThePlace)
{
    for (bool deletedMeanwhile : {false, true}) {
        SCOPED_TRACE(deletedMeanwhile ? "old member deleted meanwhile" : "old member in place");
        MemoryArchive created;
        ASSERT_TRUE(WriteMember(created.archive, "old.txt", TextBytes(300, 1), KRV_FILE_COMPRESSED));
        IOKarvoUnit* member = nullptr;
        const Bytes data = TextBytes(9000, 2);
        ASSERT_TRUE(QFileCreateFile(created.archive, "OLD.txt", uint32_t(data.size()),
                                    KRV_FILE_COMPRESSED | QFILE_CREATE_REPLACE, &member));
        ASSERT_TRUE(QFileWriteFile(member, data.data(), uint32_t(data.size())));
        if (deletedMeanwhile) {
            EXPECT_EQ(QFileDeleteFile(created.archive, "old.txt", 0), 1);
        }
        ASSERT_TRUE(QFileCloseFile(member));
        Bytes back;
        ASSERT_TRUE(ReadMember(created.archive, "old.txt", &back));
        EXPECT_EQ(back, data);
        ASSERT_TRUE(created.Close());

        QFileArchive reopened = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
        ASSERT_TRUE(ReadMember(reopened, "old.txt", &back));
        EXPECT_EQ(back, data);
        EXPECT_EQ(reopened->header.blockTableEntries, 3u);  // the old entry is gone
        Bytes list;
        ASSERT_TRUE(ReadMember(reopened, k_listFileName, &list));
        EXPECT_EQ(std::string(list.begin(), list.end()), "OLD.txt\r\n");
        QFileCloseArchive(reopened);
    }
}

// CRC-32 is recorded by default, MD5 on request; the file time is what the
// caller set. All three survive the close.
TEST(CreateArchive, ChecksumFlagsAndFileTime)
{
    MemoryArchive created;
    uint32_t flags = 0;
    ASSERT_TRUE(QFileGetChecksumFlags(created.archive, &flags));
    EXPECT_EQ(flags, 1u);
    ASSERT_TRUE(QFileSetChecksumFlags(created.archive, 0x5));
    Bytes data = TextBytes(9000);
    IOKarvoUnit* member = nullptr;
    ASSERT_TRUE(QFileCreateFile(created.archive, "timed", uint32_t(data.size()), KRV_FILE_COMPRESSED, &member));
    ASSERT_TRUE(QFileSetFileTime(member, 0x123456789ABCull));
    ASSERT_TRUE(QFileWriteFile(member, data.data(), uint32_t(data.size())));
    ASSERT_TRUE(QFileCloseFile(member));
    ASSERT_TRUE(QFileSetChecksumFlags(created.archive, 0));
    ASSERT_TRUE(WriteMember(created.archive, "unchecked", data, 0));
    ASSERT_TRUE(created.Close());

    QFileArchive reopened = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
    BlockEntry entry;
    ASSERT_TRUE(GetEntry(reopened, "timed", &entry));
    EXPECT_EQ(entry.fileTime, 0x123456789ABCull);
    EXPECT_EQ(entry.crc32, CRC32::Compute(data.data(), uint32_t(data.size()), 0));
    uint8_t digest[16];
    MD5::Context context;
    MD5::Init(context);
    MD5::Update(context, data.data(), uint32_t(data.size()));
    MD5::Final(context, digest);
    EXPECT_EQ(0, std::memcmp(entry.md5, digest, 16));
    ASSERT_TRUE(GetEntry(reopened, "unchecked", &entry));
    EXPECT_EQ(entry.crc32, 0u);
    QFileCloseArchive(reopened);
}

TEST(CreateArchive, InvalidArguments)
{
    QFileArchive archive = reinterpret_cast<QFileArchive>(1);
    EXPECT_FALSE(QFileCreateArchive(nullptr, "x", 0, 0, &archive, nullptr));
    EXPECT_EQ(archive, nullptr);
    TestUnit* unit = TestUnit::Create();
    for (uint32_t sectorSize : {0u, 256u, 1000u, 2u << 20}) {
        QFileCreationSettings settings;
        settings.sectorSize = sectorSize;
        EXPECT_FALSE(QFileCreateArchive(unit, "x", 0, 0, &archive, &settings)) << sectorSize;
    }
    IOUnit::Release(unit);
    IOKarvoUnit* member = nullptr;
    EXPECT_FALSE(QFileCreateFile(nullptr, "x", 1, 0, &member));
    EXPECT_FALSE(QFileSetCompression(nullptr, 0, nullptr));
    EXPECT_FALSE(QFileSetChecksumFlags(nullptr, 1));
    EXPECT_FALSE(QFileSetFileTime(nullptr, 1));
}

// A version 0 archive cannot grow past 4 GiB: a member whose projected end
// would reach it is refused before anything changes.
TEST(CreateArchive, VersionZeroSizeProjection)
{
    ArchiveBuilder builder;
    builder.formatVersion = 0;
    builder.Add("old", TextBytes(100));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(builder.Build(), QFILE_OPEN_READ_WRITE, &archive));
    IOKarvoUnit* member = nullptr;
    EXPECT_FALSE(QFileCreateFile(archive, "huge", 0xFFFF0000u, KRV_FILE_COMPRESSED, &member));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_INVALID_PARAMETER);
    EXPECT_LT(FindHashEntry(archive, "huge", nullptr), 0);
    ASSERT_TRUE(QFileCreateFile(archive, "small", 10, 0, &member));
    Bytes data = TextBytes(10);
    ASSERT_TRUE(QFileWriteFile(member, data.data(), 10));
    ASSERT_TRUE(QFileCloseFile(member));
    EXPECT_TRUE(QFileCloseArchive(archive));
}

// Files on disk instead of members: a rooted name as it is, with its folders
// made; an existing file only with replace; names that climb out of a folder
// are refused; a folder-backed archive's members are files below it.
TEST(CreateArchive, DiskFiles)
{
    TempFolder folder;
    const std::string path = folder.File("made/deeper/file.txt");
    IOKarvoUnit* member = nullptr;
    ASSERT_TRUE(QFileCreateFile(nullptr, path.c_str(), 5, QFILE_CREATE_DISK_FILE, &member));
    ASSERT_TRUE(QFileWriteFile(member, "hello", 5));
    ASSERT_TRUE(QFileCloseFile(member));
    EXPECT_EQ(ReadFileText(path), "hello");
    EXPECT_FALSE(QFileCreateFile(nullptr, path.c_str(), 5, QFILE_CREATE_DISK_FILE, &member));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_FILE_INVALID);
    ASSERT_TRUE(QFileCreateFile(nullptr, path.c_str(), 3, QFILE_CREATE_DISK_FILE | QFILE_CREATE_REPLACE, &member));
    ASSERT_TRUE(QFileWriteFile(member, "bye", 3));
    ASSERT_TRUE(QFileCloseFile(member));
    EXPECT_EQ(ReadFileText(path), "bye");
    EXPECT_FALSE(QFileCreateFile(nullptr, "../escape.txt", 1, QFILE_CREATE_DISK_FILE, &member));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_BAD_PATHNAME);

    QFileArchive loose = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.Path().c_str(), 0, 0, &loose));
    ASSERT_TRUE(QFileCreateFile(loose, "Sub\\inside.txt", 2, 0, &member));
    ASSERT_TRUE(QFileWriteFile(member, "in", 2));
    ASSERT_TRUE(QFileCloseFile(member));
    EXPECT_EQ(ReadFileText(folder.File("Sub/inside.txt")), "in");
    EXPECT_FALSE(QFileCreateFile(loose, "..\\outside.txt", 2, 0, &member));
    EXPECT_FALSE(QFileCreateFile(loose, "/etc/outside.txt", 2, 0, &member));
    EXPECT_TRUE(QFileCloseArchive(loose));
}

namespace {

// While set, every write to any file is refused as a full disk would refuse it.
std::atomic<bool> g_refuseWrites{false};

bool RefuseWrites(File::FileStack* layer, File::FileStackParams* params)
{
    if (g_refuseWrites.load())
        return false;
    return File::Forward(layer, params);
}

File::FileStack MakeRefusingLayer();
File::FileStack g_refusingLayer = MakeRefusingLayer();

File::FileStack MakeRefusingLayer()
{
    File::FileStack table{};
    table.prototype = &g_refusingLayer;
    table.slots[File::SlotOf(File::OpWrite)] = RefuseWrites;
    table.slots[File::SlotOf(File::OpWriteAt)] = RefuseWrites;
    return table;
}

std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How the replacing file is written: its declared size, the pieces written
// (position and bytes), whether the disk refuses the pieces after the first,
// and whether the file ends up whole.
struct ReplaceCase {
    const char* what;
    uint32_t size;
    std::vector<std::pair<uint64_t, std::string>> pieces;
    bool refuseAfterFirst;
    bool whole;
};

}  // namespace

// A disk file created with replace, directly or as a member of a
// folder-backed archive, takes the old file's place only when it closes
// whole; a refused write or a short one leaves the old file as it was, and
// no working file is left beside it either way.
TEST(CreateArchive, DiskFileReplacedOnlyWhenWhole)
{
    if (File::FindLayer(&g_refusingLayer) == nullptr) {
        ASSERT_TRUE(File::PushStack(&g_refusingLayer));
    }
    const std::vector<ReplaceCase> cases = {
        {"write refused", 8, {{0, "new-"}, {4, "file"}}, true, false},
        {"written short", 8, {{0, "new-"}}, false, false},
        {"whole", 8, {{0, "new-"}, {4, "file"}}, false, true},
        {"whole, written back to front", 8, {{4, "file"}, {0, "new-"}}, false, true},
    };
    for (const bool inFolderArchive : {false, true}) {
        for (const ReplaceCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (inFolderArchive ? ", folder-backed archive" : ", disk member"));
            TempFolder folder;
            const std::string path = folder.File("Sub/file.txt");
            std::filesystem::create_directories(folder.File("Sub"));
            {
                std::ofstream(path, std::ios::binary) << "the old contents";
            }

            QFileArchive loose = nullptr;
            IOKarvoUnit* member = nullptr;
            if (inFolderArchive) {
                ASSERT_TRUE(QFileOpenArchive(folder.Path().c_str(), 0, 0, &loose));
                ASSERT_TRUE(QFileCreateFile(loose, "Sub\\file.txt", c.size, QFILE_CREATE_REPLACE, &member));
            } else {
                ASSERT_TRUE(QFileCreateFile(nullptr, path.c_str(), c.size,
                                            QFILE_CREATE_DISK_FILE | QFILE_CREATE_REPLACE, &member));
            }
            bool wrote = true;
            for (size_t i = 0; i < c.pieces.size(); ++i) {
                const auto& [position, bytes] = c.pieces[i];
                g_refuseWrites = c.refuseAfterFirst && i > 0;
                wrote = member->Write(bytes.data(), position, static_cast<uint32_t>(bytes.size())) && wrote;
                g_refuseWrites = false;
            }
            EXPECT_EQ(wrote, !c.refuseAfterFirst);
            // Until the close, readers of the path see the old file whole.
            EXPECT_EQ(ReadFileText(path), "the old contents");
            EXPECT_EQ(QFileCloseFile(member), c.whole);
            EXPECT_EQ(ReadFileText(path), c.whole ? "new-file" : "the old contents");
            EXPECT_EQ(FolderNames(folder.File("Sub")), std::vector<std::string>{"file.txt"});
            if (loose) {
                EXPECT_TRUE(QFileCloseArchive(loose));
            }
        }
    }
}

// A copy into a disk file with replace that fails on the way is not deleted
// by name afterwards: the name still belongs to the old file, which stays.
TEST(CreateArchive, FailedCopyOntoADiskFileKeepsTheOldFile)
{
    if (File::FindLayer(&g_refusingLayer) == nullptr) {
        ASSERT_TRUE(File::PushStack(&g_refusingLayer));
    }
    MemoryArchive created;
    ASSERT_TRUE(WriteMember(created.archive, "m", TextBytes(3000), 0));
    ASSERT_TRUE(created.Close());
    QFileArchive source = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &source, 0, "source.krv"));
    IOKarvoUnit* member = nullptr;
    ASSERT_EQ(QFileOpenFile(source, "m", 0, &member), QFILE_OPENED_MEMBER);

    TempFolder folder;
    const std::string path = folder.File("copy.bin");
    {
        std::ofstream(path, std::ios::binary) << "the old contents";
    }
    g_refuseWrites = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(QFileCopyFile(member, nullptr, path.c_str(), QFILE_CREATE_DISK_FILE | QFILE_CREATE_REPLACE));
    testing::internal::GetCapturedStderr();
    g_refuseWrites = false;
    EXPECT_EQ(ReadFileText(path), "the old contents");
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"copy.bin"});

    EXPECT_TRUE(QFileCopyFile(member, nullptr, path.c_str(), QFILE_CREATE_DISK_FILE | QFILE_CREATE_REPLACE));
    const Bytes data = TextBytes(3000);
    EXPECT_EQ(ReadFileText(path), std::string(data.begin(), data.end()));
    EXPECT_EQ(FolderNames(folder.Path()), std::vector<std::string>{"copy.bin"});
    QFileCloseFile(member);
    QFileCloseArchive(source);
}
