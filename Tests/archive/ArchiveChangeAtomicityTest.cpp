// A change to an archive on disk is all or nothing: a table over every
// write of each kind of change, stopping the change there (as a kill would:
// that write and all after it never reach the file) or failing it there (as
// a full disk would). Afterwards the file must read as the archive before
// the change or after it, never anything else.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/CopyFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Support/ArchiveSnapshot.h"
#include "System/File/FileStack.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;
using namespace Varnholt::Test;

namespace {

enum class Cut { None, Stop, Fail, FailOne };

std::atomic<Cut> g_cut{Cut::None};
std::atomic<int> g_writes{0};  // file-changing calls seen since the count was reset
std::atomic<int> g_cutAt{0};   // the first call that is stopped or failed

// Write, WriteAt and SetEndOfFile are counted. From the chosen one on, a
// stopped change has no more effect on any file but is told it succeeded; a
// failed one is told "no space".
bool CutWrites(File::FileStack* layer, File::FileStackParams* params)
{
    const int n = ++g_writes;
    const Cut cut = g_cut.load();
    if (cut == Cut::None || n < g_cutAt.load() || (cut == Cut::FailOne && n > g_cutAt.load()))
        return File::Forward(layer, params);
    if (cut == Cut::Fail || cut == Cut::FailOne) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// A sync after the cut of a stopped change does nothing either.
bool CutFlush(File::FileStack* layer, File::FileStackParams* params)
{
    if (g_cut.load() == Cut::Stop && g_writes.load() >= g_cutAt.load())
        return true;
    return File::Forward(layer, params);
}

File::FileStack MakeCuttingLayer();
File::FileStack g_cuttingLayer = MakeCuttingLayer();

File::FileStack MakeCuttingLayer()
{
    File::FileStack table{};
    table.prototype = &g_cuttingLayer;
    table.slots[File::SlotOf(File::OpWrite)] = CutWrites;
    table.slots[File::SlotOf(File::OpWriteAt)] = CutWrites;
    table.slots[File::SlotOf(File::OpSetEndOfFile)] = CutWrites;
    table.slots[File::SlotOf(File::OpFlush)] = CutFlush;
    return table;
}

// How the archive to change was made.
enum class Origin {
    Library,            // written by the library, plain tables
    LibraryCompressed,  // written by the library, compressed tables
    // Built byte by byte with compressed tables and no extended table, as
    // another writer may: its block table is read up to the end of the file.
    ForeignCompressed,
};

// A builder archive whose compressed block table is stored in whole words
// (the only kind that can take an extended table behind it unchanged).
void BuildForeignArchive(const std::string& path)
{
    for (uint32_t extra = 0; extra < 64; ++extra) {
        ArchiveBuilder builder;
        builder.compressTables = true;
        builder.hashEntries = 64;
        builder.Add("a.txt", TextBytes(3000, 1));
        builder.Add("c.txt", TextBytes(500, 3));
        for (int i = 0; i < 30; ++i)
            builder.Add(NumberedName("many\\m", i), TextBytes(100 + extra + i, i));
        BuildLayout layout;
        const Bytes bytes = builder.Build(&layout);
        if (layout.blockTableStored % 4 == 0 && layout.blockTableStored < 16 * 32) {
            ASSERT_TRUE(WriteBytesToFile(path, bytes));
            return;
        }
    }
    FAIL() << "no builder archive with a block table stored in whole words";
}

// A builder archive whose compressed block table is not stored in whole
// words, so no extended table can go behind it.
void BuildUnbridgeableArchive(const std::string& path)
{
    for (uint32_t extra = 0; extra < 64; ++extra) {
        ArchiveBuilder builder;
        builder.compressTables = true;
        builder.hashEntries = 64;
        builder.Add("a.txt", TextBytes(3000, 1));
        builder.Add("c.txt", TextBytes(500, 3));
        for (int i = 0; i < 30; ++i)
            builder.Add(NumberedName("many\\m", i), TextBytes(100 + extra + i, i));
        BuildLayout layout;
        const Bytes bytes = builder.Build(&layout);
        if (layout.blockTableStored % 4 != 0 && layout.blockTableStored < 16 * 32) {
            ASSERT_TRUE(WriteBytesToFile(path, bytes));
            return;
        }
    }
    FAIL() << "no builder archive with a block table stored in part of a word";
}

// Creates an archive file through the library.
void CreateArchiveFile(const std::string& path, Origin origin)
{
    if (origin == Origin::ForeignCompressed)
        return BuildForeignArchive(path);
    const bool tablesCompressed = origin == Origin::LibraryCompressed;
    IOUnit* unit = IOFileUnit::Create(path.c_str(),
                                      File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate);
    ASSERT_NE(unit, nullptr);
    QFileCreationSettings settings;
    settings.sectorSize = 4096;
    settings.tablesCompressed = tablesCompressed ? 1 : 0;
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileCreateArchive(unit, path.c_str(), 0, 0, &archive, &settings));
    IOUnit::Release(unit);
    ASSERT_TRUE(WriteMember(archive, "a.txt", TextBytes(30000, 1), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(WriteMember(archive, "Data\\b.bin", RandomBytes(9000, 2), 0));
    ASSERT_TRUE(WriteMember(archive, "c.txt", TextBytes(5000, 3), KRV_FILE_COMPRESSED | KRV_FILE_SINGLE_UNIT));
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(WriteMember(archive, NumberedName("many\\m", i), TextBytes(200 + i, i), KRV_FILE_COMPRESSED));
    ASSERT_TRUE(QFileCloseArchive(archive));
}

using Change = std::function<void(QFileArchive archive, const std::string& folder)>;

struct ChangeCase {
    const char* what;
    Origin origin;
    Change change;
};

// Opens the archive for writing, makes the change and closes it; whatever
// fails on the way is the change's own business here.
void RunChange(const std::string& path, const std::string& folder, const Change& change)
{
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(path.c_str(), 0, QFILE_OPEN_READ_WRITE, &archive))
        return;
    change(archive, folder);
    QFileCloseArchive(archive);
}

const ChangeCase k_changes[] = {
    {"create a member", Origin::Library,
     [](QFileArchive archive, const std::string&) {
         WriteMember(archive, "new.txt", TextBytes(20000, 9), KRV_FILE_COMPRESSED, 3000);
     }},
    {"replace a member", Origin::Library,
     [](QFileArchive archive, const std::string&) {
         WriteMember(archive, "a.txt", TextBytes(100, 7), KRV_FILE_COMPRESSED | QFILE_CREATE_REPLACE);
     }},
    {"delete members", Origin::Library,
     [](QFileArchive archive, const std::string&) {
         QFileDeleteFile(archive, "Data\\b.bin", 0);
         QFileDeleteFile(archive, "many\\m3", 0);
     }},
    {"copy a member", Origin::Library,
     [](QFileArchive archive, const std::string& folder) {
         QFileArchive source = nullptr;
         if (!QFileOpenArchive((folder + "/source.krv").c_str(), 0, 0, &source))
             return;
         IOKarvoUnit* member = nullptr;
         if (QFileOpenFile(source, "a.txt", 0, &member) == QFILE_OPENED_MEMBER) {
             QFileCopyFile(member, archive, "copied.txt", 0);
             QFileCloseFile(member);
         }
         QFileCloseArchive(source);
     }},
    {"set a file time", Origin::Library,
     [](QFileArchive archive, const std::string&) {
         IOKarvoUnit* member = nullptr;
         if (QFileOpenFile(archive, "c.txt", 0, &member) == QFILE_OPENED_MEMBER) {
             QFileSetFileTime(member, 0x0123456789ABCDEFull);
             QFileCloseFile(member);
         }
     }},
    {"delete from compressed tables", Origin::LibraryCompressed,
     [](QFileArchive archive, const std::string&) { QFileDeleteFile(archive, "c.txt", 0); }},
    {"create in compressed tables", Origin::LibraryCompressed,
     [](QFileArchive archive, const std::string&) {
         WriteMember(archive, "new.txt", TextBytes(9000, 4), KRV_FILE_COMPRESSED);
     }},
    {"delete from foreign compressed tables", Origin::ForeignCompressed,
     [](QFileArchive archive, const std::string&) {
         QFileDeleteFile(archive, "c.txt", 0);
         WriteMember(archive, "new.txt", TextBytes(9000, 4), KRV_FILE_COMPRESSED);
     }},
};

class ArchiveChangeAtomicity : public ::testing::TestWithParam<ChangeCase> {
protected:
    void SetUp() override
    {
        if (File::FindLayer(&g_cuttingLayer) == nullptr) {
            ASSERT_TRUE(File::PushStack(&g_cuttingLayer));
        }
        g_cut = Cut::None;
    }
    void TearDown() override { g_cut = Cut::None; }
};

TEST_P(ArchiveChangeAtomicity, EveryWriteLeavesTheOldOrTheNewArchive)
{
    const ChangeCase& c = GetParam();
    TempFolder folder;
    const std::string path = folder.File("archive.krv");
    const std::string pristine = folder.File("pristine.krv");
    ASSERT_NO_FATAL_FAILURE(CreateArchiveFile(pristine, c.origin));
    ASSERT_NO_FATAL_FAILURE(CreateArchiveFile(folder.File("source.krv"), Origin::Library));
    const Bytes original = ReadFileBytes(pristine);
    std::string why;
    ArchiveSnapshot before;
    ASSERT_TRUE(TakeSnapshot(pristine, &before, &why)) << why;

    // The change in full, counting its writes.
    ASSERT_TRUE(WriteBytesToFile(path, original));
    g_writes = 0;
    testing::internal::CaptureStderr();
    RunChange(path, folder.Path(), c.change);
    testing::internal::GetCapturedStderr();
    const int writes = g_writes.load();
    ArchiveSnapshot after;
    ASSERT_TRUE(TakeSnapshot(path, &after, &why)) << why;
    ASSERT_NE(before, after) << "the change changes nothing";
    ASSERT_GT(writes, 2);

    for (Cut cut : {Cut::Stop, Cut::Fail}) {
        for (int n = 1; n <= writes; ++n) {
            SCOPED_TRACE(std::string(cut == Cut::Stop ? "stopped" : "failed") + " at write " + std::to_string(n) +
                         " of " + std::to_string(writes));
            ASSERT_TRUE(WriteBytesToFile(path, original));
            g_writes = 0;
            g_cutAt = n;
            g_cut = cut;
            testing::internal::CaptureStderr();
            RunChange(path, folder.Path(), c.change);
            testing::internal::GetCapturedStderr();
            g_cut = Cut::None;
            ArchiveSnapshot seen;
            ASSERT_TRUE(TakeSnapshot(path, &seen, &why)) << why;
            EXPECT_TRUE(seen == before || seen == after);
        }
    }
}

// An archive whose layout cannot take an extended table is changed with its
// magic cleared first, so a kill is not survived; a failure must still
// leave the archive as it was, not cleared. One write fails (as on a full
// disk, where the change's new bytes find no room but a few bytes put back
// in place do).
TEST_F(ArchiveChangeAtomicity, AFailedChangeOfAnUnbridgeableArchiveLeavesItReadable)
{
    TempFolder folder;
    const std::string path = folder.File("archive.krv");
    const std::string pristine = folder.File("pristine.krv");
    ASSERT_NO_FATAL_FAILURE(BuildUnbridgeableArchive(pristine));
    const Bytes original = ReadFileBytes(pristine);
    std::string why;
    ArchiveSnapshot before;
    ASSERT_TRUE(TakeSnapshot(pristine, &before, &why)) << why;
    const Change change = [](QFileArchive archive, const std::string&) { QFileDeleteFile(archive, "c.txt", 0); };

    ASSERT_TRUE(WriteBytesToFile(path, original));
    g_writes = 0;
    testing::internal::CaptureStderr();
    RunChange(path, folder.Path(), change);
    testing::internal::GetCapturedStderr();
    const int writes = g_writes.load();
    ArchiveSnapshot after;
    ASSERT_TRUE(TakeSnapshot(path, &after, &why)) << why;
    ASSERT_NE(before, after) << "the change changes nothing";

    for (int n = 1; n <= writes; ++n) {
        SCOPED_TRACE("failed at write " + std::to_string(n) + " of " + std::to_string(writes));
        ASSERT_TRUE(WriteBytesToFile(path, original));
        g_writes = 0;
        g_cutAt = n;
        g_cut = Cut::FailOne;
        testing::internal::CaptureStderr();
        RunChange(path, folder.Path(), change);
        testing::internal::GetCapturedStderr();
        g_cut = Cut::None;
        ArchiveSnapshot seen;
        ASSERT_TRUE(TakeSnapshot(path, &seen, &why)) << why;
        EXPECT_TRUE(seen == before || seen == after);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ArchiveChangeAtomicity, ::testing::ValuesIn(k_changes),
                         [](const ::testing::TestParamInfo<ChangeCase>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             }
                             return name;
                         });

}  // namespace
