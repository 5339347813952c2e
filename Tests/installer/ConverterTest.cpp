// The converter base: work buffers, handing a buffer to a target, the retry
// policy, where inputs come from (stacked and reused archives, the disk where
// an earlier pass left a file), reading them whole, the waits for streamed
// data, and the reopening of the stacked archives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <map>
#include <functional>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "ConflictResolution.h"
#include "FileOperations/Converter.h"
#include "InstallerFile.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "StringUtilities.h"
#include "System/Checksum/CRC32.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/QFile.h"
#include "Support/FileFaults.h"
#include "Support/RecordingTarget.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "SymbolTable.h"
#include "System/Checksum/MD5.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"
#include "archive/Support/ArchiveBuilder.h"
#include "archive/Support/TestUnit.h"

namespace
{

using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::BuilderMember;
using Varnholt::Test::RecordingTarget;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;
using Varnholt::Test::TestUnit;
using Bytes = std::vector<std::uint8_t>;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }
// The length comes from the buffer and not from a terminating zero, so zero bytes in the content
// would show up in a comparison.
std::string Text(const RepackWorkBuffer& buffer)
{
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// ---------------------------------------------------------------------------
// Work buffers.

TEST(RepackWorkBufferTest, KeepsTheCommonPrefixInlineOrInABlockOfExactlyTheSize)
{
    constexpr std::uint32_t k_mib = 1u << 20;
    // The cases lie around the inline limit of 4 MiB, which still counts as inline; one byte more
    // needs a block. Going from 5 MiB to 1 MiB or to nothing must also move back inline, so both
    // directions across the limit are covered.
    const struct
    {
        const char* name;
        std::uint32_t from;
        std::uint32_t to;
        bool inlineAfter;
    } cases[] = {
        {"5 MiB to 1 MiB moves inline", 5 * k_mib, 1 * k_mib, true},
        {"4 MiB stays inline", 1 * k_mib, 4 * k_mib, true},
        {"4 MiB + 1 takes a block", 1 * k_mib, 4 * k_mib + 1, false},
        {"growing a block", 5 * k_mib, 6 * k_mib, false},
        {"shrinking a block", 6 * k_mib, 5 * k_mib, false},
        {"to nothing", 5 * k_mib, 0, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RepackWorkBuffer buffer;
        buffer.Resize(c.from);
        // The product alone repeats every 256 bytes, so the shifted term changes the pattern at
        // each 4 KiB step. Byte 0 is 0 and byte 4096 is 1 (28672 has a zero low byte, plus 1), so
        // content moved by a whole page is noticed.
        for (std::uint32_t i = 0; i < c.from; ++i)
            buffer.Data()[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
        buffer.Resize(c.to);
        EXPECT_EQ(buffer.Size(), c.to);
        EXPECT_EQ(buffer.IsInline(), c.inlineAfter);
        // Resize promises the bytes common to both sizes and no more: from 1 MiB to 4 MiB the
        // first 1 MiB is compared, and the new tail is not looked at.
        const std::uint32_t kept = c.from < c.to ? c.from : c.to;
        // Mismatches are summed and checked once, because an expectation for each of several
        // million bytes would be slow and would flood the log on failure.
        std::uint32_t wrong = 0;
        for (std::uint32_t i = 0; i < kept; ++i)
            wrong += buffer.Data()[i] != static_cast<std::uint8_t>(i * 7 + (i >> 12));
        EXPECT_EQ(wrong, 0u);
    }
}

// ---------------------------------------------------------------------------
// Handing a buffer to the target.

TEST(WriteBufferToTargetTest, ClosesGoodOutputsAndAbortsFailedOnes)
{
    const InstallerStatus error(ERROR, "disk full");
    const InstallerStatus warning(WARNING, "no Finder information here");
    // The failing call and its status are scripted per row; the first two rows script a default
    // status, so nothing fails. An error after a successful open must end in Abort so that no
    // half-written output is kept as good, while a failed open leaves nothing to abort. Warnings
    // let the sequence run on to Close and come back as the result.
    const struct
    {
        const char* name;
        std::string bytes;
        RecordingTarget::Call failing;
        InstallerStatus failure;
        std::string trace;
        std::int32_t level;
    } cases[] = {
        {"an empty buffer is opened and closed", "", RecordingTarget::k_close, InstallerStatus(), "Open(out,0) Close",
         SUCCESS},
        {"five bytes", "hello", RecordingTarget::k_close, InstallerStatus(), "Open(out,5) Write(5) Close", SUCCESS},
        {"a failed open is all", "hello", RecordingTarget::k_open, error, "Open(out,5)", ERROR},
        {"a failed write aborts", "hello", RecordingTarget::k_write, error, "Open(out,5) Write(5) Abort", ERROR},
        {"a warning of the open closes", "hello", RecordingTarget::k_open, warning, "Open(out,5) Write(5) Close",
         WARNING},
        {"a warning of the write closes", "hello", RecordingTarget::k_write, warning, "Open(out,5) Write(5) Close",
         WARNING},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RecordingTarget target;
        target.FailCall(c.failing, c.failure);
        RepackWorkBuffer buffer;
        buffer.Resize(static_cast<std::uint32_t>(c.bytes.size()));
        std::memcpy(buffer.Data(), c.bytes.data(), c.bytes.size());
        const InstallerStatus status = WriteBufferToTarget(&target, buffer, "out", "in", "opts");
        // The trace records the announced size of the open next to the size of the write, so a
        // wrong size in either call changes the string.
        EXPECT_EQ(target.Trace(), c.trace);
        EXPECT_EQ(status.GetLevel(), c.level);
        EXPECT_EQ(status.GetMessage(), c.failure.GetMessage());
        // Source and options are checked in every row, including the failed open, so they must
        // reach the target with the Open call itself.
        EXPECT_EQ(target.LastSource(), "in");
        EXPECT_EQ(target.LastOptions(), "opts");
    }
}

TEST(RepackTargetTest, OnlyAnArchiveTargetCopiesMembersOrHasAnArchive)
{
    // RecordingTarget stands for a target that is not an archive: the answers expected here are
    // the base class's refusals, each naming its own method.
    RecordingTarget target;
    KRVFile member;
    QFileArchive archive = nullptr;
    EXPECT_EQ(target.DoKRVCopy(member, "x"),
              InstallerStatus(ERROR, "Current target is not an KRV archive. (RepackTarget::DoKRVCopy)"));
    EXPECT_EQ(target.GetKRVArchive(&archive),
              InstallerStatus(ERROR, "Current target is not an KRV archive. (RepackTarget::GetKRVArchive)"));
}

// ---------------------------------------------------------------------------
// Fixture of the tests that stack archives on the installer state.

// The clock of the retry window and the polls of the streaming waits.
class TestClock : public RepackClock
{
  public:
    std::uint32_t GetSeconds() override { return seconds; }
    // No time passes here. The poll is counted and the hook gets the count starting at 1, which
    // lets a test change the world in the middle of a wait, for example request a cancel at the
    // fifth poll.
    void SleepPoll() override
    {
        ++polls;
        if (onPoll)
            onPoll(polls);
    }

    // The seconds stand still until a test moves them. Starting at 1000 leaves room for a clock
    // that steps backwards.
    std::uint32_t seconds = 1000;
    int polls = 0;
    std::function<void(int)> onPoll;
};

// The streaming layer's answers, scripted by the test.
struct FakeStreaming
{
    bool active = false;
    // Compared as a substring of the asked path, so a bare file name is enough. While it is empty
    // no path counts as streamed.
    std::string streamedFile; // the one path (part) that counts as streamed
    bool streamedHandle = false;
    // With 3 here, range calls 1 to 3 answer 2 (still queued) and call 4 answers 1 (local).
    int queuedAnswers = 0; // range-state answers of 2 before it answers 1
    int rangeCalls = 0;
    std::string rangePath;
    std::uint64_t rangeOffset = 0;
    std::uint32_t rangeSize = 0;
    std::string rangeKey;
    bool preloadAnswer = true;
    int preloadCalls = 0;
    std::uint64_t preloadOffset = 0;
    std::uint32_t preloadSize = 0;
    std::uint32_t preloadPriority = 0;
    std::string preloadKey;
    bool fetchAnswer = true;
    std::vector<std::string> fetched;
};

// The service table holds plain function pointers, so its lambdas cannot capture anything and must
// reach their script through this global. SetUp replaces it with a fresh one before each test of
// the fixture.
FakeStreaming g_streaming;

// The entries are matched to the members of StreamingServices by position, so their order must
// follow that struct. The last two services are left null.
const StreamingServices k_fakeStreaming = {
    [] { return g_streaming.active; },
    [](const char* path)
    {
        return path != nullptr && !g_streaming.streamedFile.empty() &&
               std::string(path).find(g_streaming.streamedFile) != std::string::npos;
    },
    [](Varnholt::File::FileHandle*) { return g_streaming.streamedHandle; },
    [](const char* path, std::uint64_t offset, std::uint32_t size, const char* key)
    {
        ++g_streaming.rangeCalls;
        g_streaming.rangePath = path;
        g_streaming.rangeOffset = offset;
        g_streaming.rangeSize = size;
        g_streaming.rangeKey = key;
        return g_streaming.rangeCalls <= g_streaming.queuedAnswers ? 2 : 1;
    },
    [](Varnholt::File::FileHandle*, std::uint64_t offset, std::uint32_t size, std::uint32_t priority, const char* key)
    {
        ++g_streaming.preloadCalls;
        g_streaming.preloadOffset = offset;
        g_streaming.preloadSize = size;
        g_streaming.preloadPriority = priority;
        g_streaming.preloadKey = key;
        return g_streaming.preloadAnswer;
    },
    [](const char* path)
    {
        g_streaming.fetched.push_back(path);
        return g_streaming.fetchAnswer;
    },
    nullptr,
    nullptr,
};

std::array<std::uint8_t, 16> MD5Of(const Bytes& data)
{
    Varnholt::MD5::Context context;
    Varnholt::MD5::Init(context);
    Varnholt::MD5::Update(context, data.data(), static_cast<std::uint32_t>(data.size()));
    std::array<std::uint8_t, 16> digest;
    Varnholt::MD5::Final(context, digest.data());
    return digest;
}

// The digest of the data is stored with the member, so a lookup by exact version can find it; the
// builder gets it from here and the tests work it out again with MD5Of.
BuilderMember Member(const std::string& name, const Bytes& data)
{
    BuilderMember member{name, data, 0};
    const auto digest = MD5Of(data);
    std::memcpy(member.md5, digest.data(), 16);
    return member;
}

class ConverterInputTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The localisation, the installer state, the conflict manager and the streaming script are
        // globals shared by the whole test program, so each test starts by resetting what an
        // earlier one may have left.
        InstallerLocalization.Clear();
        g_installerState.Reset();
        g_conflictManager.Reset();
        g_streaming = FakeStreaming();
        // The previous clock is kept so that TearDown can put it back; the installed pointer
        // refers to a member of this fixture and must not outlive it.
        m_previousClock = SetRepackClock(&clock);
    }

    void TearDown() override
    {
        // TearDown runs before the members are destroyed, so the streaming table, the state and
        // the clock are reset while the folder, the engine and the test clock still exist.
        InstallStreamingServices(nullptr);
        g_installerState.Reset();
        g_conflictManager.Reset();
        SetRepackClock(m_previousClock);
    }

    // Writes the archive to the temporary folder and keeps its bytes by file name, so that
    // StackOnTestUnit can serve the same content from memory.
    std::string WriteArchive(const std::string& fileName, const std::vector<BuilderMember>& members)
    {
        ArchiveBuilder builder;
        for (const BuilderMember& member : members)
            builder.Add(member);
        const std::string path = folder / fileName;
        archiveBytes[fileName] = builder.Build();
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, archiveBytes[fileName]));
        return path;
    }

    // Opens the archive file at the next order number and stacks it, as the
    // archive operation does.
    QFileArchive Stack(std::int32_t channel, const std::string& fileName, const std::vector<BuilderMember>& members)
    {
        const std::string path = WriteArchive(fileName, members);
        // Each stacked archive takes the next order number, which is also passed to the open call
        // as its priority. Two calls from a fresh state thus give consecutive numbers, the later
        // archive having the higher one.
        const std::int32_t order = g_installerState.GetArchiveOrder() + 1;
        g_installerState.SetArchiveOrder(order);
        QFileArchive archive = nullptr;
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), order, 0, &archive));
        g_installerState.PushArchive(channel, archive);
        return archive;
    }

    // The same over a recording unit that holds the file's bytes, so reads
    // can be failed; the archive's name is still its file's.
    QFileArchive StackOnTestUnit(std::int32_t channel, const std::string& fileName,
                                 const std::vector<BuilderMember>& members, TestUnit** unit)
    {
        // The file is written even though reads come from the unit: the archive carries this path
        // as its name, and a reopen by name then finds a real file with the same content.
        const std::string path = WriteArchive(fileName, members);
        const std::int32_t order = g_installerState.GetArchiveOrder() + 1;
        g_installerState.SetArchiveOrder(order);
        *unit = TestUnit::Create(archiveBytes[fileName]);
        QFileArchive archive = nullptr;
        EXPECT_TRUE(QFileOpenArchiveFromIOUnit(*unit, path.c_str(), order, 0, &archive));
        g_installerState.PushArchive(channel, archive);
        return archive;
    }

    QFileArchive Reuse(const std::string& fileName, const std::vector<BuilderMember>& members)
    {
        const std::string path = WriteArchive(fileName, members);
        // A reused archive gets the fixed order 100 and leaves the running archive order alone, so
        // archives stacked later are still numbered in sequence.
        QFileArchive archive = nullptr;
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), 100, 0, &archive));
        g_installerState.PushReusedArchive(archive);
        return archive;
    }

    // Converter::Load of the input; the text read, or the status's message
    // after "!".
    std::string Load(const char* input, const std::uint8_t* md5 = nullptr, std::int32_t channel = 0)
    {
        // Only a fatal status turns into "!" plus its message; a warning would still return the
        // text. The null status argument means that the stored CRC is not asked for.
        RepackWorkBuffer buffer;
        const InstallerStatus status =
            Converter::Load(input, md5, g_installerState.GetArchiveSearchList(channel), buffer, nullptr);
        if (status.IsFatal())
            return "!" + status.GetMessage();
        return Text(buffer);
    }

    void WriteDiskFile(const std::string& relative, const std::string& text)
    {
        // A failed ASSERT leaves just this helper, not the calling test, although the test is
        // still marked as failed.
        ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(folder / relative, B(text)));
    }

    // Members are built in this order and destroyed in reverse. The engine must come before
    // useEngine, which refers to it, so the services are withdrawn before the engine goes away.
    TempFolder folder;
    std::map<std::string, Bytes> archiveBytes;
    ScriptedEngine engine;
    ScopedEngineServices useEngine{engine};
    TestClock clock;

  private:
    RepackClock* m_previousClock = nullptr;
};

// ---------------------------------------------------------------------------
// Where inputs come from.

TEST_F(ConverterInputTest, TheNewestArchiveOfTheChannelHoldingTheInputWins)
{
    // Both archives of channel 0 hold a.txt and the later one wins; b.txt is missing from the
    // later one, so the search goes on to the older. The copy in channel 1 must not show up in
    // channel 0.
    Stack(0, "old.krv", {Member("a.txt", B("old a")), Member("b.txt", B("old b"))});
    Stack(0, "new.krv", {Member("a.txt", B("new a"))});
    Stack(1, "other.krv", {Member("a.txt", B("other channel"))});
    EXPECT_EQ(Load("a.txt"), "new a");
    EXPECT_EQ(Load("b.txt"), "old b");
    EXPECT_EQ(Load("a.txt", nullptr, 1), "other channel");
}

TEST_F(ConverterInputTest, AReusedArchiveIsSearchedOnlyForAnExactVersion)
{
    Stack(0, "patch.krv", {Member("a.txt", B("stacked"))});
    // The reused archive is added after the stacked one and still loses a plain lookup. Its copy
    // is found once the wanted digest matches it, and asking for the stacked digest gives the
    // stacked copy again.
    Reuse("reused.krv", {Member("a.txt", B("reused version"))});
    EXPECT_EQ(Load("a.txt"), "stacked");
    const auto reused = MD5Of(B("reused version"));
    EXPECT_EQ(Load("a.txt", reused.data()), "reused version");
    const auto stacked = MD5Of(B("stacked"));
    EXPECT_EQ(Load("a.txt", stacked.data()), "stacked");
}

TEST_F(ConverterInputTest, AnInputFoundInNoArchiveIsReadFromDiskUnderTheSourceRootAndBasePath)
{
    Stack(0, "patch.krv", {Member("Data\\in.txt", B("member"))});
    // The lookups put these strings in front of the input: for a disk file the source root, then
    // the base path, so "disk.txt" becomes Data/disk.txt in the temporary folder. The archive
    // lookup uses the base path without the root, giving "Data\in.txt".
    ASSERT_TRUE(g_installerState.SetString(k_sourceRoot, folder.Path() + "/"));
    ASSERT_TRUE(g_installerState.SetString(k_basePath, "Data\\"));
    ASSERT_EQ(mkdir((folder / "Data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "Data/a").c_str(), 0700), 0);
    WriteDiskFile("Data/disk.txt", "on disk");
    WriteDiskFile("Data/a/b", "a b");
    // The base path comes before the member name as well.
    EXPECT_EQ(Load("in.txt"), "member");
    EXPECT_EQ(Load("disk.txt"), "on disk");
    // This form and the next reach the same file Data/a/b: backslashes become slashes, a
    // single-dot part is dropped and a doubled separator counts as one.
    EXPECT_EQ(Load("a\\.\\b"), "a b");
    EXPECT_EQ(Load("a//b"), "a b");
}

TEST_F(ConverterInputTest, DiskInputsMayNotClimbOutOfTheirFolder)
{
    ASSERT_TRUE(g_installerState.SetString(k_sourceRoot, folder.Path() + "/"));
    // The file really exists directly in the source root, so the refusal of a climbing path is
    // decided from the path and does not come from a missing file.
    WriteDiskFile("x", "outside");
    const struct
    {
        // In "a/../../x" the first step goes one level down, the second back to the start and the
        // third above it, so a harmless first part does not help. A leading separator is refused
        // too while a source root is set. The message shows the path with forward slashes.
        const char* input;
        const char* shown;
    } cases[] = {{"..\\x", "../x"}, {"a/../../x", "a/../../x"}, {"\\etc\\passwd", "/etc/passwd"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Load(c.input), std::string("!Invalid path \"") + c.shown +
                                     "\" in the installer file list. <ContactTechSupport> (OpenRepackInput)");
    }
    // Under an empty source root a full path names the file itself.
    g_installerState.ClearString(k_sourceRoot);
    EXPECT_EQ(Load((folder.Path() + "/x").c_str()), "outside");
}

TEST_F(ConverterInputTest, APassReadsTheFileAnEarlierPassReplacedFromItsWorkingName)
{
    // The original is 18 bytes long and the replacement 10. Since Load reads an input whole, the
    // exact match with "from pass1" further down also shows that no tail of the old text follows
    // it.
    WriteDiskFile("game.dat", "before the install");
    const std::string path = folder / "game.dat";
    // The file is announced for pass 1 with a replace rule; CreateAllObjects then makes the
    // working file that GetWorkingPath names. Opening the working path before that step would be
    // too early.
    ASSERT_EQ(g_conflictManager
                  .AddFile(1, path, g_normalUninstallInfo, g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    const std::string working = g_conflictManager.GetWorkingPath(1, path);
    // If the working name were the real name, both loads below would read the same file and the
    // test would prove nothing.
    ASSERT_NE(ToSlashPath(working), path);
    InstallerFile file;
    ASSERT_EQ(file.Open(working.c_str()).GetLevel(), SUCCESS);
    ASSERT_EQ(file.Overwrite(0, 10, "from pass1").GetLevel(), SUCCESS);
    file.Close();

    // During pass 1 the file counts as not yet replaced, because only an earlier pass matters, so
    // the original is read. In pass 2 the same path leads to the working file of pass 1.
    g_installerState.SetPassIndex(1);
    EXPECT_EQ(Load(path.c_str()), "before the install");
    g_installerState.SetPassIndex(2);
    EXPECT_EQ(Load(path.c_str()), "from pass1");
    g_conflictManager.UncreateAllObjects(statuses);
}

TEST_F(ConverterInputTest, AnArchivesOnlyOpenOfAMissingMemberGivesTheLastArchivesStatus)
{
    // The search runs from the newest archive to the oldest, so the status that remains is the one
    // of the oldest. It is compared with a direct open of that archive.
    QFileArchive oldest = Stack(0, "oldest.krv", {Member("other", B("x"))});
    Stack(0, "newest.krv", {Member("else", B("y"))});
    KRVFile member;
    std::string resolved;
    // The null file argument leaves out the disk, so a miss in the archives ends the search. The
    // resolved name is filled in even though the open fails.
    const InstallerStatus status = OpenRepackInput("missing.txt", nullptr, g_installerState.GetArchiveSearchList(0),
                                                   &member, nullptr, nullptr, resolved, nullptr);
    EXPECT_EQ(status.GetLevel(), ERROR);
    KRVFile direct;
    EXPECT_EQ(status, direct.OpenFromArchive("missing.txt", oldest));
    EXPECT_EQ(resolved, "missing.txt");
    EXPECT_FALSE(member.IsOpen());
}

TEST_F(ConverterInputTest, AMemberHandsOutItsStoredCRC)
{
    Stack(0, "patch.krv", {Member("a.txt", B("crc me"))});
    RepackWorkBuffer buffer;
    std::uint32_t crc = 0;
    ASSERT_EQ(Converter::Load("a.txt", nullptr, g_installerState.GetArchiveSearchList(0), buffer, &crc).GetLevel(),
              SUCCESS);
    // The stored value must equal a CRC32 of the loaded bytes started at 0. The check against zero
    // rules out an output that was simply left at its initial value.
    EXPECT_EQ(crc, Varnholt::CRC32::Compute(buffer.Data(), buffer.Size(), 0));
    EXPECT_NE(crc, 0u);
}

TEST_F(ConverterInputTest, AnInputOf4GiBOrMoreIsRefused)
{
    const std::string path = folder / "huge.bin";
    const int descriptor = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(descriptor, 0);
    // The size is 2^32 bytes, one more than a 32-bit size can hold. ftruncate makes a hole instead
    // of writing data, so little disk space is used; a file system that refuses this skips the
    // test.
    const bool sparse = ftruncate(descriptor, 0x100000000ll) == 0;
    close(descriptor);
    if (!sparse)
        GTEST_SKIP() << "no sparse file of 4 GiB here";
    EXPECT_EQ(Load(path.c_str()), "!<File" + path + "IsOver4GB> <ContactTechSupport> (Converter::Load)");
}

TEST_F(ConverterInputTest, AFailedReadNamesWhereTheBytesWereToComeFrom)
{
    TestUnit* unit = nullptr;
    const QFileArchive archive = StackOnTestUnit(0, "flaky.krv", {Member("Sound\\a.wav", Bytes(5000, 7))}, &unit);
    ASSERT_NE(archive, nullptr);
    WriteDiskFile("disk.bin", "disk bytes");

    // The archive member: its reads fail once it is open.
    {
        KRVFile member;
        std::string resolved;
        Varnholt::IOUnit* memberUnit = nullptr;
        // The member is opened while reads still work, because opening needs to read the archive.
        // The failure is switched on afterwards so that it hits the read of the data.
        ASSERT_EQ(OpenRepackInput("Sound\\a.wav", nullptr, g_installerState.GetArchiveSearchList(0), &member, nullptr,
                                  &memberUnit, resolved, nullptr)
                      .GetLevel(),
                  SUCCESS);
        unit->FailAlways(TestUnit::Op::Read);
        std::uint8_t bytes[16];
        std::uint32_t done = 0;
        EXPECT_FALSE(memberUnit->Read(bytes, 0, sizeof bytes, &done));
        InstallerFile closed;
        // The expected text takes the last error right after the failed read, before another call
        // can replace it. The key holds the error number, the input, the archive's path and the
        // disk, here "/".
        const std::string expected = "<MediaError" + std::to_string(Varnholt::Error::GetLastError()) +
                                     "ReadingSound\\a.wavin" + (folder / "flaky.krv") +
                                     "onDisk/> <ContactTechSupport> (Converter::Load)";
        // The closed file tells RepackMediaError that the open member is the source, so the
        // archive's path is named.
        EXPECT_EQ(RepackMediaError(member, closed), InstallerStatus(ERROR, expected));
        unit->StopFailing(TestUnit::Op::Read);
    }
    std::string text;
    std::string expected;

    // The disk file.
    {
        const std::string path = folder / "disk.bin";
        // Both kinds of read are refused for this file, so the load fails whichever of the two it
        // uses.
        Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpReadAt, "disk.bin"},
                                                 {Varnholt::File::OpRead, "disk.bin"}});
        text = Load(path.c_str());
        expected = "!<MediaError" + std::to_string(Varnholt::Error::GetLastError()) + "Reading" + path +
                   "onDisk/> <ContactTechSupport> (Converter::Load)";
        EXPECT_EQ(text, expected);
    }

    // Neither.
    KRVFile closedMember;
    InstallerFile closedFile;
    // With neither source open there is no failed read to set the error, so it is set by hand; the
    // 8 in the expected key is this code. The input and the disk both show as "<unknown>".
    Varnholt::Error::GetErrorState()->lastErrorCode = Varnholt::Error::kFailure;
    EXPECT_EQ(RepackMediaError(closedMember, closedFile),
              InstallerStatus(ERROR, "<MediaError8Reading<unknown>onDisk<unknown>> <ContactTechSupport> "
                                     "(Converter::Load)"));
    // The test holds its own reference to the unit from StackOnTestUnit and has to give it back.
    Varnholt::IOUnit::Release(unit);
}

// ---------------------------------------------------------------------------
// Retries.

// The attempts of a conversion that loads one input, as a converter makes
// them.
InstallerStatus LoadWithRetries(const char* input, RepackWorkBuffer& buffer, std::int32_t* attempts)
{
    // AllowsAttempt is asked before each attempt with the status of the last one, the first time
    // with a default status. From the second attempt on it reopens the archives in retry mode,
    // logs the error and applies the limits of time and count. Leaving the loop at the first
    // status that is not fatal keeps the attempt count at the number of loads made.
    RepackRetryPolicy policy;
    InstallerStatus status;
    while (policy.AllowsAttempt(status))
    {
        status = Converter::Load(input, nullptr, g_installerState.GetArchiveSearchList(0), buffer, nullptr);
        if (!status.IsFatal())
            break;
    }
    // Retry mode changes how the archives are opened, so after a retry they are reopened once more
    // in the normal mode, whether or not the load succeeded in the end.
    if (policy.Retried())
        ReopenArchives(0);
    *attempts = policy.GetAttemptCount();
    return status;
}

// Walks from the archive's top unit down through the children and appends their identifiers, so
// the last one is the unit closest to the data.
std::uint32_t ChainOf(QFileArchive archive, std::vector<std::uint32_t>* identifiers)
{
    Varnholt::IOUnit* unit = nullptr;
    EXPECT_TRUE(QFileGetArchiveIOUnit(archive, &unit));
    for (; unit != nullptr; unit = unit->GetChild())
        identifiers->push_back(unit->GetIdentifier());
    return static_cast<std::uint32_t>(identifiers->size());
}

TEST_F(ConverterInputTest, AReadThatFailsOnceSucceedsAfterTheArchivesAreReopened)
{
    TestUnit* unit = nullptr;
    StackOnTestUnit(0, "flaky.krv", {Member("a.txt", B("read at last"))}, &unit);
    // One read fails. The reopen then opens the archive by its path, so the second attempt reads
    // the real file and no longer the test unit; this is why the attempts come to 2.
    unit->FailNext(TestUnit::Op::Read);
    RepackWorkBuffer buffer;
    std::int32_t attempts = 0;
    const InstallerStatus status = LoadWithRetries("a.txt", buffer, &attempts);
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(Text(buffer), "read at last");
    EXPECT_EQ(attempts, 2);
    const std::vector<std::string> lines = engine.LogLines();
    ASSERT_EQ(lines.size(), 1u);
    // A result of 0 from rfind with start 0 means that the line begins with this text. The rest is
    // the load's message, which must name the input.
    EXPECT_EQ(lines[0].rfind("Error encountered. Retrying: <", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("a.txt"), std::string::npos) << lines[0];
    // Back in normal mode: a plain file unit below the archive.
    ArchiveStackEntry top;
    ASSERT_TRUE(g_installerState.TopArchive(top));
    std::vector<std::uint32_t> chain;
    ChainOf(top.archive, &chain);
    ASSERT_FALSE(chain.empty());
    // Retry mode puts an align unit above the file unit, so a chain holding the file unit alone
    // proves that the second reopen took place.
    EXPECT_EQ(chain.back(), Varnholt::k_ioUnitFile);
    EXPECT_EQ(chain.size(), 1u);
    Varnholt::IOUnit::Release(unit);
}

TEST_F(ConverterInputTest, TheRetryPolicyAllows49AttemptsWithinAMinuteOfTheReopen)
{
    const InstallerStatus failed(ERROR, "scratched");
    struct Step
    {
        std::uint32_t secondsBefore; // the clock before the attempt
        bool cancel;
        bool allowed;
    };
    // Each step is one call of AllowsAttempt with the clock set to 1000 plus its seconds. No
    // archive is stacked, so the reopen has nothing to fail on and the limits alone decide. The
    // window includes 60 seconds and ends at 61. Adding -1u wraps round to 999, a second before
    // the window began, and is refused.
    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"the first attempt runs under a pending cancel", {{0, true, true}, {0, true, false}}},
        {"a cancel ends the attempts", {{0, false, true}, {0, false, true}, {10, true, false}}},
        {"attempts go on while 60 seconds have not passed",
         {{0, false, true}, {0, false, true}, {30, false, true}, {60, false, true}, {61, false, false}}},
        {"a clock that steps back ends the window", {{0, false, true}, {0, false, true}, {-1u, false, false}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        RepackRetryPolicy policy;
        engine.LogLines();
        // The engine's log grows over all cases, so each case compares the difference from its own
        // start.
        const std::size_t linesBefore = engine.LogLines().size();
        for (const Step& step : c.steps)
        {
            clock.seconds = 1000 + step.secondsBefore;
            engine.SetCancelRequested(step.cancel);
            EXPECT_EQ(policy.AllowsAttempt(failed), step.allowed);
        }
        engine.SetCancelRequested(false);
        // The line is logged once, when the second attempt is allowed.
        const bool second = c.steps.size() > 1 && c.steps[1].allowed;
        EXPECT_EQ(engine.LogLines().size() - linesBefore, second ? 1u : 0u);
        if (second)
        {
            EXPECT_EQ(engine.LogLines().back(), "Error encountered. Retrying: scratched");
        }
    }

    // The clock stands still here, so the count is the only limit left; the bound of 100 keeps a
    // policy without one from looping for ever.
    RepackRetryPolicy endless;
    clock.seconds = 1000;
    int allowed = 0;
    while (endless.AllowsAttempt(failed) && allowed < 100)
        ++allowed;
    EXPECT_EQ(allowed, 49);
    // The refused call is counted too: 49 allowed plus 1 refused gives 50.
    EXPECT_EQ(endless.GetAttemptCount(), 50);
}

TEST_F(ConverterInputTest, AFailedReopenEndsTheAttempts)
{
    Stack(0, "gone.krv", {Member("a.txt", B("x"))});
    // With the file removed the reopen must fail. The policy then refuses the second attempt and
    // logs no retry line, so the line is written only after a successful reopen.
    ASSERT_EQ(unlink((folder / "gone.krv").c_str()), 0);
    RepackRetryPolicy policy;
    EXPECT_TRUE(policy.AllowsAttempt(InstallerStatus()));
    EXPECT_FALSE(policy.AllowsAttempt(InstallerStatus(ERROR, "read failed")));
    EXPECT_TRUE(engine.LogLines().empty());
}

// ---------------------------------------------------------------------------
// Reopening.

TEST_F(ConverterInputTest, ReopeningKeepsPrioritiesViewsAndReusedArchives)
{
    const QFileArchive first = Stack(0, "first.krv", {Member("a.txt", B("first"))});
    // Two channels are used so that the reopen has to go through more than one list, each with its
    // own priority to keep.
    const QFileArchive second = Stack(3, "second.krv", {Member("Sub\\b.txt", B("in the view"))});
    (void)first;
    // The second archive is stacked as a view of its folder "Sub".
    ArchiveStackEntry& viewEntry = g_installerState.GetArchiveSearchList(3).At(0);
    QFileArchive view = nullptr;
    // The view is opened from the full archive, which is then closed; the view has to keep working
    // alone. The entry is a reference into the list, so storing the view there replaces the
    // stacked archive itself.
    ASSERT_TRUE(QFileOpenArchiveView(second, "Sub", viewEntry.order, &view));
    QFileCloseArchive(second);
    viewEntry.archive = view;
    const QFileArchive reused = Reuse("reused.krv", {Member("c.txt", B("reused"))});

    // The priorities are read before the reopen, because the handles they belong to are replaced
    // by it.
    std::vector<std::int32_t> priorities;
    for (std::int32_t channel : {0, 3})
    {
        std::int32_t priority = 0;
        ASSERT_TRUE(QFileGetArchivePriority(g_installerState.GetArchiveSearchList(channel).At(0).archive, &priority));
        priorities.push_back(priority);
    }

    ASSERT_TRUE(ReopenArchives(k_reopenRetryMode));
    for (std::int32_t i = 0; i < 2; ++i)
    {
        const std::int32_t channel = i == 0 ? 0 : 3;
        const ArchiveStackEntry& entry = g_installerState.GetArchiveSearchList(channel)[0];
        std::int32_t priority = 0;
        ASSERT_TRUE(QFileGetArchivePriority(entry.archive, &priority));
        EXPECT_EQ(priority, priorities[i]);
        std::vector<std::uint32_t> chain;
        ChainOf(entry.archive, &chain);
        // In retry mode the align unit lies on top of the file unit; the later reopen with mode 0
        // must take it away again.
        EXPECT_EQ(chain, (std::vector<std::uint32_t>{Varnholt::k_ioUnitAlign, Varnholt::k_ioUnitFile}));
    }
    // Every later search sees the new handles; the view still looks in its
    // folder; the reused archive is the same handle.
    EXPECT_EQ(Load("a.txt"), "first");
    EXPECT_EQ(Load("b.txt", nullptr, 3), "in the view");
    // The search list of channel 0 holds the stacked archive at index 0 and the reused one at
    // index 1. Reopening replaces the first handle and leaves the second as it was.
    EXPECT_EQ(g_installerState.GetArchiveSearchList(0)[1].archive, reused);
    char folderName[64];
    ASSERT_TRUE(QFileGetArchiveViewFolder(g_installerState.GetArchiveSearchList(3)[0].archive, folderName,
                                          sizeof folderName));
    // The view was opened with "Sub", but the folder is reported with a trailing backslash.
    EXPECT_STREQ(folderName, "Sub\\");

    ASSERT_TRUE(ReopenArchives(0));
    std::vector<std::uint32_t> chain;
    ChainOf(g_installerState.GetArchiveSearchList(0)[0].archive, &chain);
    EXPECT_EQ(chain, (std::vector<std::uint32_t>{Varnholt::k_ioUnitFile}));
    EXPECT_EQ(Load("b.txt", nullptr, 3), "in the view");
}

TEST_F(ConverterInputTest, AnArchiveFileThatIsGoneIsNotCreatedAgain)
{
    // The lists keep stacking order, so kept.krv is at index 0 and gone.krv at index 1. The newer
    // archive is the one removed, which makes the search meet the emptied entry first.
    Stack(0, "kept.krv", {Member("a.txt", B("kept"))});
    Stack(0, "gone.krv", {Member("b.txt", B("gone"))});
    ASSERT_EQ(unlink((folder / "gone.krv").c_str()), 0);
    for (std::uint32_t mode : {k_reopenRetryMode, 0u})
    {
        // The emptied entry has nothing left to reopen the second time.
        EXPECT_EQ(ReopenArchives(mode), mode == 0);
        EXPECT_EQ(g_installerState.GetArchiveSearchList(0)[1].archive, nullptr);
        EXPECT_NE(g_installerState.GetArchiveSearchList(0)[0].archive, nullptr);
        // An open that creates missing files would leave a new empty archive under this name, so
        // the file must still be absent after both reopens.
        EXPECT_NE(access((folder / "gone.krv").c_str(), F_OK), 0);
    }
    // The search has to pass over the entry with the null handle and go on to the older archive.
    EXPECT_EQ(Load("a.txt"), "kept");
}

// ---------------------------------------------------------------------------
// Streamed data.

TEST_F(ConverterInputTest, AStreamedMemberIsReadOnceItsBlocksAreLocal)
{
    Stack(0, "streamed.krv", {Member("Data\\a.txt", B("streamed bytes"))});
    g_streaming.streamedFile = "streamed.krv";
    // Three queued answers mean four range calls with one poll between each two, hence 4 calls and
    // 3 polls below.
    g_streaming.queuedAnswers = 3;
    InstallStreamingServices(&k_fakeStreaming);
    EXPECT_EQ(Load("Data\\a.txt"), "streamed bytes");
    EXPECT_EQ(g_streaming.rangeCalls, 4);
    EXPECT_EQ(clock.polls, 3);
    // The range is asked for by the path of the archive, since that is the file being streamed;
    // the member's name goes along as the key.
    EXPECT_EQ(g_streaming.rangePath, folder / "streamed.krv");
    EXPECT_EQ(g_streaming.rangeKey, "Data\\a.txt");
    EXPECT_NE(g_streaming.rangeSize, 0u);
}

// The calls of file information on the archive's handle that opening the
// member and reading its offset and stored size make.
std::uint32_t FileInfoCallsOfAnOpen(const char* member, QFileArchive archive, const char* archiveName)
{
    // The last two values are how many calls to let through first and how many to refuse. With 0
    // refusals the layer just counts the calls on this archive.
    Varnholt::Test::ScopedFileFaults counting(
        {{Varnholt::File::OpGetFileInfo, archiveName, 0, Varnholt::Error::kFailure, 0, 0}});
    KRVFile file;
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
    EXPECT_EQ(file.OpenFromArchive(member, archive).GetLevel(), SUCCESS);
    // The offset and the stored size are read for the file information calls they may cause, not
    // for their values, so that the count matches what a load does before its wait.
    file.GetFileOffset(&offset);
    file.GetCompressedFileSize(&stored);
    return counting.Seen(0);
}

TEST_F(ConverterInputTest, AHandleWithoutANameYetIsPolledUntilItHasOne)
{
    // The fault layer sees the archive's file opened, so it knows its path.
    {
        Varnholt::Test::ScopedFileFaults noFaults({});
    }
    const QFileArchive archive = Stack(0, "streamed.krv", {Member("a.txt", B("named at last"))});
    g_streaming.streamedFile = "streamed.krv";
    InstallStreamingServices(&k_fakeStreaming);
    // The first open of a member loads what the archive keeps for later
    // opens; the second counts what every open asks.
    FileInfoCallsOfAnOpen("a.txt", archive, "streamed.krv");
    // This number lets the calls of a normal open pass, so the refusals start at the point where
    // the wait asks for the handle's name.
    const std::uint32_t skip = FileInfoCallsOfAnOpen("a.txt", archive, "streamed.krv");
    {
        // The first four answers carry no name.
        Varnholt::Test::ScopedFileFaults faults(
            {{Varnholt::File::OpGetFileInfo, "streamed.krv", 0, Varnholt::Error::kFailure, skip, 4}});
        EXPECT_EQ(Load("a.txt"), "named at last");
        // Each refused answer costs one poll, so 4 refusals and 4 polls must agree.
        EXPECT_EQ(faults.Refusals(0), 4u);
        EXPECT_EQ(clock.polls, 4);
    }
    // A stop ends that wait too.
    clock.polls = 0;
    // The count was set back to zero above, so the hook asks for the cancel at the third poll of
    // this second wait.
    clock.onPoll = [this](int polls)
    {
        if (polls == 3)
            engine.SetCancelRequested(true);
    };
    // A refusal count of -1 has no end, so the name would never arrive and the cancel is the way
    // out.
    Varnholt::Test::ScopedFileFaults faults(
        {{Varnholt::File::OpGetFileInfo, "streamed.krv", 0, Varnholt::Error::kFailure, skip, -1}});
    EXPECT_EQ(Load("a.txt"), "!<InstallCanceled>");
    EXPECT_EQ(clock.polls, 3);
    EXPECT_EQ(g_streaming.rangeCalls, 1) << "only the first load reached the range wait";
    engine.SetCancelRequested(false);
}

TEST_F(ConverterInputTest, AStopEndsTheWaitForStreamedData)
{
    Stack(0, "streamed.krv", {Member("a.txt", B("never"))});
    g_streaming.streamedFile = "streamed.krv";
    // So many queued answers that the data does not become local during the test; the stop must
    // end the wait.
    g_streaming.queuedAnswers = 1000000;
    InstallStreamingServices(&k_fakeStreaming);
    clock.onPoll = [this](int polls)
    {
        if (polls == 5)
            engine.SetCancelRequested(true);
    };
    EXPECT_EQ(Load("a.txt"), "!<InstallCanceled>");
    EXPECT_EQ(clock.polls, 5);
    // The cancel request of the first load still stands, so the second load ends as well, now with
    // the other message because streaming is active. The hook does not fire again, since the poll
    // count is already past its mark.
    g_streaming.active = true;
    EXPECT_EQ(Load("a.txt"), "!<InstallationHalted>");
    engine.SetCancelRequested(false);
}

TEST_F(ConverterInputTest, PreloadAsksTheStreamingLayerForTheInputAhead)
{
    InstallStreamingServices(&k_fakeStreaming);
    const auto preload = [](const char* input)
    { return Converter::Preload(input, nullptr, g_installerState.GetArchiveSearchList(0)); };
    // An empty input gives a default status, so a caller may pass one without a check of its own.
    EXPECT_EQ(preload(""), InstallerStatus());

    // A streamed disk input is fetched whole.
    ASSERT_TRUE(g_installerState.SetString(k_sourceRoot, folder.Path() + "/"));
    g_streaming.streamedFile = "disk.bin";
    // The file disk.bin is not written by this test: the preload hands the path to the streaming
    // layer without opening it. A refused fetch is reported at MESSAGE level and not as an error,
    // since the later load can still read the input.
    g_streaming.fetchAnswer = false;
    EXPECT_EQ(preload("disk.bin"),
              InstallerStatus(MESSAGE, "<ErrorReading" + (folder / "disk.bin") + "> (Converter::Preload)"));
    EXPECT_EQ(g_streaming.fetched, std::vector<std::string>{folder / "disk.bin"});
    g_streaming.fetchAnswer = true;
    EXPECT_EQ(preload("disk.bin").GetLevel(), SUCCESS);

    // A member on a streamed handle is queued at priority 5.
    Stack(0, "streamed.krv", {Member("a.txt", B("ahead"))});
    // For a member it is the archive's open handle that decides whether the data is streamed; for
    // the disk input above it was the path.
    g_streaming.streamedHandle = true;
    EXPECT_EQ(preload("a.txt").GetLevel(), SUCCESS);
    EXPECT_EQ(g_streaming.preloadCalls, 1);
    EXPECT_EQ(g_streaming.preloadPriority, 5u);
    EXPECT_EQ(g_streaming.preloadKey, "a.txt");
    KRVFile member;
    // The same member is opened directly to learn its place in the archive. The preload must ask
    // for the stored, compressed size, as that is the range that lies in the file.
    ASSERT_EQ(member.OpenFromArchive("a.txt", g_installerState.GetArchiveSearchList(0)[0].archive).GetLevel(),
              SUCCESS);
    std::uint64_t offset = 0;
    std::uint32_t stored = 0;
    member.GetFileOffset(&offset);
    member.GetCompressedFileSize(&stored);
    EXPECT_EQ(g_streaming.preloadOffset, offset);
    EXPECT_EQ(g_streaming.preloadSize, stored);

    g_streaming.preloadAnswer = false;
    EXPECT_EQ(preload("a.txt"), InstallerStatus(MESSAGE, "<ErrorReading" + (folder / "streamed.krv") +
                                                             " : a.txt> (Converter::Preload)"));

    // A member no archive holds is not looked for on disk.
    g_streaming.fetched.clear();
    // The file lies exactly where the source root would lead, so a disk lookup would find it. The
    // error must therefore come from the archive search, and the cleared list must stay empty.
    WriteDiskFile("missing.txt", "on disk");
    const InstallerStatus missing = preload("missing.txt");
    EXPECT_EQ(missing.GetLevel(), ERROR);
    EXPECT_NE(missing.GetMessage().find("KRVFile::OpenFromArchive"), std::string::npos);
    EXPECT_TRUE(g_streaming.fetched.empty());
}

} // namespace
