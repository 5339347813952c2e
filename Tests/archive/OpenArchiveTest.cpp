// Finding an archive in a file and opening it: user data, appended archives,
// the last-header search, damaged headers, and the guards of the search.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/MemberUnit.h"
#include "Packages/Karvo/QFile.h"
#include "Packages/Karvo/ReadFile.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"
#include "System/Error/Error.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

// The seed varies the contents, so that two archives placed in one file are not byte for byte the
// same.
std::vector<uint8_t> SmallArchive(uint32_t seed = 1)
{
    ArchiveBuilder b;
    b.Add("a.txt", TextBytes(100, seed));
    return b.Build();
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fills up to a total size, not by an amount. A vector longer than that would be cut short, so the
// size must be at least that of the input.
std::vector<uint8_t> Pad(std::vector<uint8_t> a, size_t size, uint8_t fill = 0)
{
    a.resize(size, fill);
    return a;
}

// Builds just the 12-byte user-data header, without any user data behind it. The distance says how
// far from this header the archive header is to be looked for.
std::vector<uint8_t> UserDataHeaderBytes(uint32_t size, uint32_t distance)
{
    std::vector<uint8_t> bytes(12);
    SerializeUserDataHeader({k_userDataMagic, size, distance}, bytes.data());
    return bytes;
}

// The start is filled in only after a successful open; the last error is recorded in both cases.
struct OpenResult {
    bool opened = false;
    uint64_t start = 0;
    uint32_t lastError = 0;
};

// Opens and closes an archive held in memory. The last error is cleared first, so a code found
// afterwards was set by this attempt, and a failed open must leave the handle null.
OpenResult TryOpen(const std::vector<uint8_t>& bytes, uint32_t flags)
{
    OpenResult r;
    QFileSetLastError(0);
    QFileArchive handle = nullptr;
    r.opened = OpenArchiveBytes(bytes, flags, &handle);
    r.lastError = QFileGetLastError();
    if (r.opened) {
        r.start = handle->archiveStart;
        EXPECT_TRUE(QFileCloseArchive(handle));
    } else {
        EXPECT_EQ(handle, nullptr);
    }
    return r;
}

}  // namespace

TEST(OpenArchiveTest, HeaderSearch)
{
    ArchiveBuilder withUser;
    withUser.withUserData = true;
    // The 523 is the 12-byte header plus 511 for rounding up to a multiple of 512: 600 + 523 =
    // 1123, which is cut down to 1024.
    withUser.userData = TextBytes(600);  // (600 + 523) & ~511 = 1024
    withUser.Add("a.txt", TextBytes(10));

    std::vector<uint8_t> first = SmallArchive(1);
    std::vector<uint8_t> second = SmallArchive(2);
    // The second archive starts at 2048, a multiple of 512, so the stepwise search can land on it.
    std::vector<uint8_t> twoArchives = Concat(Pad(first, 2048), second);

    // A user-data header whose distance is 0 must not hold the search in
    // place; the archive behind it is found by the 512-byte steps.
    std::vector<uint8_t> zeroDistance = Concat(Pad(UserDataHeaderBytes(0, 0), 512), first);
    // A distance that lands 16 bytes before the end of the first window: the
    // header there straddles the window and must be read whole.
    std::vector<uint8_t> straddling = Concat(Pad(UserDataHeaderBytes(0, 4080), 4080), first);

    // QFILE_OPEN_NO_SEARCH stops the 512-byte steps but not the jump given by a user-data header:
    // a distance of 1024 still opens, while a distance of 0 leads nowhere and fails. The
    // straddling case sits at 4080, which is no multiple of 512, so it can be reached only through
    // the distance; 4080 + 16 = 4096 is the end of the window. The 40-byte file is four bytes
    // short of a version 1 header.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t flags;
        bool opens;
        uint64_t start;
    } cases[] = {
        {"archive at 0", first, 0, true, 0},
        {"user data pointing at 1024", withUser.Build(), 0, true, 1024},
        {"user data pointing at 1024, no search", withUser.Build(), QFILE_OPEN_NO_SEARCH, true, 1024},
        {"archive appended at 512", Concat(std::vector<uint8_t>(512, 0x33), first), 0, true, 512},
        {"archive at 512, no search", Concat(std::vector<uint8_t>(512, 0x33), first), QFILE_OPEN_NO_SEARCH, false, 0},
        {"two archives: the first", twoArchives, 0, true, 0},
        {"two archives, last header: the second", twoArchives, QFILE_OPEN_FIND_LAST, true, 2048},
        {"one archive, last header", first, QFILE_OPEN_FIND_LAST, true, 0},
        {"user data distance 0", zeroDistance, 0, true, 512},
        {"user data distance 0, no search", zeroDistance, QFILE_OPEN_NO_SEARCH, false, 0},
        {"header straddling the search window", straddling, 0, true, 4080},
        {"empty file", {}, 0, false, 0},
        {"shorter than a header", std::vector<uint8_t>(first.begin(), first.begin() + 40), 0, false, 0},
        {"no archive at all", std::vector<uint8_t>(10000, 0x5A), 0, false, 0},
    };
    for (const auto& c : cases) {
        OpenResult r = TryOpen(c.bytes, c.flags);
        EXPECT_EQ(r.opened, c.opens) << c.what;
        if (r.opened) {
            // The start is compared only for an archive that did open; a failed row must report
            // "not an archive" instead.
            EXPECT_EQ(r.start, c.start) << c.what;
        } else {
            EXPECT_EQ(r.lastError, QFILE_ERROR_NOT_ARCHIVE) << c.what;
        }
    }
}

TEST(OpenArchiveTest, HeaderFortyFourBytesBeforeTheEndIsNotExamined)
{
    // A version 0 header whose tables lie before it, 44 bytes from the end.
    ArchiveBuilder b;
    // Version 0 has the short 32-byte header, which fits into the last 44 bytes of a file; a
    // 44-byte version 1 header would fill them exactly.
    b.formatVersion = 0;
    b.Add("a", TextBytes(10));
    BuildLayout layout;
    std::vector<uint8_t> archive = b.Build(&layout);
    std::vector<uint8_t> header(archive.begin(), archive.begin() + 32);
    // The copied header sits at 1024, a multiple of 512, so the search does step onto it and the
    // outcome depends only on the 44 bytes left from there.
    std::vector<uint8_t> bytes(1024 + 44, 0);
    std::fill(bytes.begin(), bytes.begin() + 1024, 0x11);
    std::copy(header.begin(), header.end(), bytes.begin() + 1024);
    ASSERT_EQ(bytes.size() - 1024, 44u);
    EXPECT_FALSE(TryOpen(bytes, 0).opened);
    bytes.push_back(0);  // one byte more and it is examined
    // With 45 bytes left the archive opens, though no real tables were copied: opening checks the
    // header, and the tables are read later.
    EXPECT_TRUE(TryOpen(bytes, 0).opened);
}

TEST(OpenArchiveTest, DamagedHeadersAreNotArchives)
{
    BuildLayout layout;
    std::vector<uint8_t> good = SmallArchive();
    // Each row overwrites a few bytes of a good version 1 archive at a header offset. Numbers are
    // little-endian, so {0, 0, 0, 1} is 0x01000000, or 16 MiB, far past the end of this small
    // file, and a high word of 1 adds 4 GiB. A shift of 23 gives 512 << 23 = 2^32, which is 0 in
    // 32 bits. The version 0 row fails because the header size still says 44.
    struct Case {
        const char* what;
        uint32_t offset;
        std::vector<uint8_t> patch;
    } cases[] = {
        {"magic zeroed while modified", 0, {0, 0, 0, 0}},
        {"version 1 with a 32-byte header", 4, {32, 0, 0, 0}},
        {"version 0 with a 44-byte header", 12, {0, 0}},
        {"sector shift 23 (a 32-bit sector size of 0)", 14, {23, 0}},
        {"hash table offset past the end", 16, {0, 0, 0, 1}},
        {"block table offset past the end", 20, {0, 0, 0, 1}},
        {"hash table high word past the end", 40, {1, 0}},
    };
    for (const auto& c : cases) {
        // Every row starts from a fresh copy, so that one kind of damage is tested at a time.
        std::vector<uint8_t> bytes = good;
        std::memcpy(bytes.data() + c.offset, c.patch.data(), c.patch.size());
        OpenResult r = TryOpen(bytes, 0);
        EXPECT_FALSE(r.opened) << c.what;
        EXPECT_EQ(r.lastError, QFILE_ERROR_NOT_ARCHIVE) << c.what;
    }

    // Later versions carry a header of at least 44 bytes and read as version 1.
    std::vector<uint8_t> v2 = good;
    // The version is the 16-bit field at 12 and the header size the 32-bit field at 4, the same
    // places as in the rows above.
    StoreU16LE(v2.data() + 12, 2);
    StoreU32LE(v2.data() + 4, 48);
    EXPECT_TRUE(TryOpen(v2, 0).opened);
}

// Every sector size that fits 32 bits is read, up to 2 GiB sectors; a small
// member of such an archive costs memory by its own size, not the sector's.
TEST(OpenArchiveTest, LargeSectorsReadBack)
{
    // Shift 12 gives 2 MiB sectors, so the 5 MiB member spans three, the last one half full. Shift
    // 22 gives 2 GiB sectors, and the 3 MiB member is a single, partly filled one.
    struct Case {
        uint16_t shift;
        uint32_t bigSize;
    } cases[] = {{12, 5u << 20}, {22, 3u << 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shift);
        ArchiveBuilder builder;
        builder.sectorShift = c.shift;
        const std::vector<uint8_t> big = TextBytes(c.bigSize, 3);
        const std::vector<uint8_t> small = TextBytes(100, 4);
        BuilderMember sectored;
        sectored.name = "big.txt";
        sectored.data = big;
        sectored.flags = KRV_FILE_COMPRESSED;
        sectored.checksums = BuilderMember::Checksums::Valid;
        builder.Add(sectored);
        builder.Add("small.txt", small, KRV_FILE_COMPRESSED);
        builder.Add("plain.txt", small);
        QFileArchive archive = nullptr;
        ASSERT_TRUE(OpenArchiveBytes(builder.Build(), 0, &archive));
        // The unsigned constant matters: 512 << 22 is 2^31, which fits 32 bits unsigned but not a
        // signed int.
        EXPECT_EQ(archive->sectorSize, 512u << c.shift);
        // The three members cover a large compressed one with sector checksums, a small compressed
        // one, and one stored without the compressed flag.
        for (const auto& [name, data] : {std::pair{"big.txt", big}, {"small.txt", small}, {"plain.txt", small}}) {
            IOKarvoUnit* member = nullptr;
            ASSERT_EQ(QFileOpenFile(archive, name, 0, &member), QFILE_OPENED_MEMBER) << name;
            std::vector<uint8_t> back(data.size());
            uint32_t read = 0;
            EXPECT_TRUE(QFileReadFile(member, back.data(), uint32_t(back.size()), &read)) << name;
            EXPECT_EQ(back, data) << name;
            QFileCloseFile(member);
        }
        QFileCloseArchive(archive);
    }
}

TEST(OpenArchiveTest, FailuresOfTheUnit)
{
    // A failed size query fails without a record.
    TestUnit* unit = TestUnit::Create(SmallArchive());
    unit->FailNext(TestUnit::Op::GetSize);
    // Cleared so that the 0 checked below shows that this failure set no code.
    QFileSetLastError(0);
    QFileArchive handle = nullptr;
    EXPECT_FALSE(QFileOpenArchiveFromIOUnit(unit, "x", 0, 0, &handle));
    EXPECT_EQ(QFileGetLastError(), 0u);
    // Unlike the member factories, a failed archive open leaves the caller's reference alone, so
    // the test still has to release the unit.
    EXPECT_EQ(unit->GetReferenceCount(), 1);  // the archive gave its reference back
    IOUnit::Release(unit);

    // A failed read after a streaming download error names the HTTP failure.
    Error::SetErrorChain(nullptr);
    // The download error must already be in the chain when the open fails, since it decides which
    // message is added. The last-error code is "not an archive" either way.
    Error::SetError(404, "download failed", Error::kSourceDownload);
    unit = TestUnit::Create(SmallArchive());
    unit->FailAlways(TestUnit::Op::Read);
    EXPECT_FALSE(QFileOpenArchiveFromIOUnit(unit, "streamed.krv", 0, 0, &handle));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_NOT_ARCHIVE);
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    // The newest error stands at the head of the chain, in front of the download error set above.
    EXPECT_STREQ(Error::GetErrorChain()->message, "OpenArchive - HTTP error - streamed.krv");
    IOUnit::Release(unit);

    // Without one it is a plain "not an archive".
    Error::SetErrorChain(nullptr);
    // The same failing read, now with an empty chain, so the difference in the message comes from
    // the earlier error alone.
    unit = TestUnit::Create(SmallArchive());
    unit->FailAlways(TestUnit::Op::Read);
    EXPECT_FALSE(QFileOpenArchiveFromIOUnit(unit, "plain.krv", 0, 0, &handle));
    ASSERT_NE(Error::GetErrorChain(), nullptr);
    EXPECT_STREQ(Error::GetErrorChain()->message, "OpenArchive - QFILE_ERROR_NOT_ARCHIVE - plain.krv");
    EXPECT_EQ(Error::GetErrorChain()->source, Error::kSourceArchive);
    IOUnit::Release(unit);
    // The chain outlives this test, so it is emptied to keep these errors away from tests that run
    // later.
    Error::SetErrorChain(nullptr);
}

TEST(OpenArchiveTest, OpenedArchiveState)
{
    ArchiveBuilder b;
    b.sectorShift = 3;
    b.Add("a.txt", TextBytes(10));
    QFileArchive handle = nullptr;
    ASSERT_TRUE(OpenArchiveBytes(b.Build(), 0, &handle, 7, "state.krv"));
    // The sector size is 512 shifted by the header's value: 512 << 3 = 4096.
    EXPECT_EQ(handle->sectorSize, 4096u);
    EXPECT_EQ(handle->checksumFlags, 1u);
    ASSERT_EQ(handle->compression.size(), 1u);
    EXPECT_EQ(handle->compression[0].method, 0x02);
    EXPECT_EQ(handle->tablesLoaded, 0);  // tables load lazily
    int32_t priority = 0;
    EXPECT_TRUE(QFileGetArchivePriority(handle, &priority));
    // This is the priority handed to the open call, not something read from the archive.
    EXPECT_EQ(priority, 7);
    // The buffer holds five characters and the terminator, so "state.krv" is cut to "state"; the
    // call still succeeds and terminates the text.
    char name[6];
    EXPECT_TRUE(QFileGetArchiveName(handle, name, sizeof name));
    EXPECT_STREQ(name, "state");
    IOUnit* unit = nullptr;
    EXPECT_TRUE(QFileGetArchiveIOUnit(handle, &unit));
    EXPECT_NE(unit, nullptr);
    bool has = false;
    EXPECT_TRUE(QFileArchiveHasIOUnit(handle, &has));
    EXPECT_TRUE(has);
    EXPECT_TRUE(QFileFlushArchive(handle));
    EXPECT_TRUE(QFileCloseArchive(handle));
}

TEST(OpenArchiveTest, NameTooLongIsRefused)
{
    // QFILE_MAX_PATH counts the terminator, so a name of that many characters is one too long. It
    // is refused with its own error code, although the archive bytes themselves are good.
    std::string name(QFILE_MAX_PATH, 'n');
    QFileArchive handle = nullptr;
    EXPECT_FALSE(OpenArchiveBytes(SmallArchive(), 0, &handle, 0, name.c_str()));
    EXPECT_EQ(QFileGetLastError(), QFILE_ERROR_BAD_PATHNAME);
    name.pop_back();
    EXPECT_TRUE(OpenArchiveBytes(SmallArchive(), 0, &handle, 0, name.c_str()));
    // One character fewer is accepted and kept in full, not shortened.
    EXPECT_STREQ(handle->name, name.c_str());
    EXPECT_TRUE(QFileCloseArchive(handle));
}
