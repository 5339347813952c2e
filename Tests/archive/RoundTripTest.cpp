// Archives written and read back: members of the awkward sizes around the
// sector size, more than one request's scratch and every compression list,
// stored plainly, as one unit or in sectors, written at once or in pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "System/Checksum/CRC32.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// A compression list to set on the archive, with a label that ends up in the member names.
struct MethodList {
    const char* label;
    std::vector<QCompMethod> methods;
};

const std::vector<MethodList>& MethodLists()
{
    static const std::vector<MethodList> lists = {
        {"none", {}},
        {"zlib", {{kCompMethodZlib, 0}}},
        {"zlib9", {{kCompMethodZlib, 1}}},
        {"bzip2", {{kCompMethodBzip2, 0}}},
        {"lzma", {{kCompMethodLZMA, 0}}},
        {"sparse", {{kCompMethodSparse, 0}}},
        {"sparse+zlib", {{kCompMethodSparseZlib, 0}}},
        {"sparse+bzip2", {{kCompMethodSparseBzip2, 0}}},
        {"zlib,bzip2", {{kCompMethodZlib, 0}, {kCompMethodBzip2, 0}}},
    };
    return lists;
}

// Around a 4096-byte sector these are nothing, a single byte, one byte short, an exact fit and one
// byte over; then 33 whole sectors, and 48 sectors with a rest of 3392 bytes.
const uint32_t k_sizes[] = {0, 1, 4095, 4096, 4097, 33 * 4096, 200000};

struct Kind {
    const char* label;
    uint32_t flags;
};
const Kind k_kinds[] = {
    {"plain", 0},
    {"sectored", KRV_FILE_COMPRESSED},
    {"single", KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT},
};

// Text with runs of zeros, so that every codec (sparse too) finds something,
// or pseudo-random bytes that none can shrink.
Bytes MemberData(uint32_t size, uint32_t seed, bool compressible)
{
    if (!compressible)
        return RandomBytes(size, seed);
    Bytes data = TextBytes(size, seed);
    // Every third block of 512 bytes is zeroed, beginning with the second: bytes 512 to 1023, then
    // 2048 to 2559 and so on.
    for (uint32_t i = 0; i < size; ++i)
        if ((i / 512) % 3 == 1)
            data[i] = 0;
    return data;
}

// Puts every parameter into the name, so that no two members of an archive collide and a failed
// check names its case.
std::string MemberName(const MethodList& list, const Kind& kind, uint32_t size, bool compressible, uint32_t piece)
{
    char name[128];
    std::snprintf(name, sizeof name, "dir\\%s\\%s-%u-%s-p%u.bin", list.label, kind.label, size,
                  compressible ? "text" : "random", piece);
    return name;
}

}  // namespace

// Every list, kind and size in one archive, so that the tables also carry
// some hundred entries; then the same with pieces that straddle sectors.
TEST(RoundTrip, EverySizeKindAndMethodReadsBack)
{
    // 1000 doesn't divide 4096, so pieces cross sector boundaries: the fifth one covers bytes 4000
    // to 4999.
    for (uint32_t piece : {0u, 1000u}) {
        MemoryArchive created;
        std::vector<std::pair<std::string, Bytes>> written;
        uint32_t seed = 1;
        for (const MethodList& list : MethodLists()) {
            // The list belongs to the archive and applies to the members written after it, so it
            // is set before each group. An empty list passes a count of 0.
            ASSERT_TRUE(QFileSetCompression(created.archive, uint32_t(list.methods.size()), list.methods.data()));
            for (const Kind& kind : k_kinds)
                for (uint32_t size : k_sizes)
                    for (bool compressible : {true, false}) {
                        // The seed goes up with each member, so that content mixed up between
                        // members of the same size would show.
                        Bytes data = MemberData(size, seed++, compressible);
                        std::string name = MemberName(list, kind, size, compressible, piece);
                        ASSERT_TRUE(WriteMember(created.archive, name, data, kind.flags, piece)) << name;
                        // The data is moved away only after it has been written; the kept copy is
                        // what the reopened archive is compared with. Nine lists, three kinds,
                        // seven sizes and two contents make 378 members.
                        written.emplace_back(name, std::move(data));
                    }
        }
        // Closing comes before the bytes are taken, because the close writes back what is still
        // pending.
        ASSERT_TRUE(created.Close());

        QFileArchive reopened = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
        for (const auto& [name, data] : written) {
            Bytes back;
            ASSERT_TRUE(ReadMember(reopened, name, &back)) << name;
            ASSERT_EQ(back, data) << name;
            BlockEntry entry;
            ASSERT_TRUE(GetEntry(reopened, name, &entry));
            // The checksum in the entry covers the member's unpacked bytes, so it doesn't depend
            // on the method, the kind or the pieces. An empty member has 0.
            EXPECT_EQ(entry.crc32, data.empty() ? 0u : CRC32::Compute(data.data(), uint32_t(data.size()), 0)) << name;
        }
        EXPECT_TRUE(QFileCloseArchive(reopened));
    }
}

// The smallest and a large sector size.
TEST(RoundTrip, OtherSectorSizes)
{
    for (uint32_t sectorSize : {512u, 65536u}) {
        MemoryArchive created(sectorSize);
        const Bytes data = MemberData(300000, sectorSize, true);
        // 300000 bytes make 586 sectors of 512 bytes or 5 of 65536. Pieces of 7777 bytes fit
        // neither size: each spans 15 small sectors and 97 bytes more.
        ASSERT_TRUE(WriteMember(created.archive, "big", data, KRV_FILE_COMPRESSED, 7777));
        ASSERT_TRUE(WriteMember(created.archive, "one", Bytes(1, 9), KRV_FILE_COMPRESSED));
        ASSERT_TRUE(created.Close());
        QFileArchive reopened = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(created.Data(), 0, &reopened));
        // The size isn't passed when reopening, so it must have come from the archive's own bytes.
        EXPECT_EQ(reopened->sectorSize, sectorSize);
        Bytes back;
        ASSERT_TRUE(ReadMember(reopened, "big", &back));
        EXPECT_EQ(back, data);
        ASSERT_TRUE(ReadMember(reopened, "one", &back));
        EXPECT_EQ(back, Bytes(1, 9));
        QFileCloseArchive(reopened);
    }
}

// An archive file on disk: created, then opened for writing, changed and
// closed again; the file ends where the tables do.
TEST(RoundTrip, ArchiveFileModifiedInPlace)
{
    TempFolder folder;
    const std::string path = folder.File("game.krv");
    IOUnit* unit = IOFileUnit::Create(path.c_str(), 0x407);
    ASSERT_NE(unit, nullptr);
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileCreateArchive(unit, path.c_str(), 0, 0, &archive, nullptr));
    // The archive holds its own reference to the unit, so the test can drop its one right after
    // creating the archive.
    IOUnit::Release(unit);
    // The index is the seed, so the content can be worked out again after reopening instead of
    // being kept.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(WriteMember(archive, NumberedName("file", i), MemberData(20000, i, true), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(QFileCloseArchive(archive));

    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &archive));
    // One deletion takes the member written last and the other one from the middle, so both
    // positions are covered.
    ASSERT_EQ(QFileDeleteFile(archive, "file4", 0), QFILE_DELETED_MEMBER);
    ASSERT_EQ(QFileDeleteFile(archive, "file1", 0), QFILE_DELETED_MEMBER);
    ASSERT_TRUE(WriteMember(archive, "added", MemberData(5000, 9, false), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(QFileCloseArchive(archive));

    ASSERT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &archive));
    Bytes back;
    for (int i : {0, 2, 3}) {
        ASSERT_TRUE(ReadMember(archive, NumberedName("file", i), &back));
        EXPECT_EQ(back, MemberData(20000, i, true));
    }
    // The deletions must have been saved with the tables, not just applied to the archive that was
    // open at the time.
    EXPECT_FALSE(ReadMember(archive, "file1", &back));
    EXPECT_FALSE(ReadMember(archive, "file4", &back));
    ASSERT_TRUE(ReadMember(archive, "added", &back));
    EXPECT_EQ(back, MemberData(5000, 9, false));
    EXPECT_EQ(archive->header.archiveSize, std::filesystem::file_size(path));
    QFileCloseArchive(archive);
}

// A version 0 archive stays version 0: a 32-byte header, no high words.
TEST(RoundTrip, VersionZeroArchiveKeepsItsFormat)
{
    ArchiveBuilder builder;
    builder.formatVersion = 0;
    builder.Add("old", TextBytes(3000));
    // The test keeps its own reference to the unit, so that the bytes can still be taken after the
    // archive is closed.
    TestUnit* unit = TestUnit::Create(builder.Build());
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchiveFromIOUnit(unit, "v0.krv", 0, QFILE_OPEN_READ_WRITE, &archive));
    ASSERT_TRUE(WriteMember(archive, "new", TextBytes(5000, 2), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(QFileCloseArchive(archive));
    Bytes bytes = unit->Bytes();
    IOUnit::Release(unit);
    // The header is parsed from the raw bytes, which shows the format as stored, apart from what
    // opening an archive makes of it.
    ArchiveHeader header = ParseArchiveHeader(bytes.data());
    EXPECT_EQ(header.formatVersion, 0);
    EXPECT_EQ(header.headerSize, 32u);
    ASSERT_TRUE(OpenArchiveBytes(bytes, 0, &archive));
    Bytes back;
    ASSERT_TRUE(ReadMember(archive, "old", &back));
    EXPECT_EQ(back, TextBytes(3000));
    // The builder's member and the one added through the library must both survive in the same
    // old-format archive.
    ASSERT_TRUE(ReadMember(archive, "new", &back));
    EXPECT_EQ(back, TextBytes(5000, 2));
    QFileCloseArchive(archive);
}
