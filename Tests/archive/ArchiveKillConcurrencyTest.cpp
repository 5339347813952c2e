// A real kill -9 of krvtool at random moments of a change: the archive
// afterwards reads as it was before the change or as it is after it, and a
// killed create leaves at most a stray temporary file beside it. Two
// deletes at once on one archive: each one that succeeds has its deletion
// kept, one that fails was refused as a second writer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <random>
#include <sys/wait.h>
#include <thread>

#include "Support/ArchiveSnapshot.h"
#include "Support/ToolRun.h"
#include "WriteTestHelpers.h"

using namespace Varnholt;
using namespace Varnholt::Test;

namespace {

// The text in what becomes the last part of the generated test name, so it must be unique and hold
// only characters gtest accepts there. The argument list is built by a function because the folder
// and archive paths exist only once a test is running.
struct KillCase {
    const char* what;
    std::vector<std::string> (*args)(const TempFolder& folder, const std::string& archive);
};

std::vector<std::string> DeleteArgs(const TempFolder&, const std::string& archive)
{
    std::vector<std::string> args = {"delete", archive};
    // Even numbers only, m0 to m58: one run deletes 30 of the 60 members, and the odd ones must
    // come through with their data intact.
    for (int i = 0; i < 60; i += 2)
        args.push_back(NumberedName("m", i));
    return args;
}

// Creates over the archive already at that path, so the old state has 60 members and the new one
// two, both filled from the same input file.
std::vector<std::string> CreateArgs(const TempFolder& folder, const std::string& archive)
{
    return {
        "create", archive, "--compression", "02", folder.File("input.bin") + "=one", folder.File("input.bin") + "=two"};
}

// How long a whole run takes, so that the kills spread over it.
std::chrono::microseconds TimeOfRun(std::vector<std::string> args)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = StartTool(std::move(args));
    int status = 0;
    // The exit status is not looked at here; a run that changed nothing is caught by the caller,
    // which compares the snapshots before and after.
    waitpid(pid, &status, 0);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

bool OnlyStrayTemporaries(const std::string& folder)
{
    bool ok = true;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "archive.krv" || name == "input.bin" || name == "pristine.krv")
                continue;
            // With a start position of 0, rfind can match only at the front, so this is a prefix
            // test. Strays from earlier trials stay in the folder, so any number of them is
            // accepted.
            ok = ok && name.rfind(".archive.krv.krvtool-", 0) == 0;
        }
        closedir(dir);
    }
    return ok;
}

}  // namespace

class ArchiveKill : public ::testing::TestWithParam<KillCase> {};

TEST_P(ArchiveKill, KilledChangeLeavesTheOldOrTheNewArchive)
{
    TempFolder folder;
    const std::string archive = folder.File("archive.krv");
    ASSERT_TRUE(WriteBytesToFile(folder.File("input.bin"), TextBytes(400000, 5)));
    {
        MemoryArchive created;
        for (int i = 0; i < 60; ++i)
            ASSERT_TRUE(
                WriteMember(created.archive, NumberedName("m", i), TextBytes(3000 + i, i), Karvo::KRV_FILE_COMPRESSED));
        ASSERT_TRUE(created.Close());
        ASSERT_TRUE(WriteBytesToFile(folder.File("pristine.krv"), created.Data()));
    }
    const Bytes pristine = ReadFileBytes(folder.File("pristine.krv"));
    std::string why;
    ArchiveSnapshot before;
    ASSERT_TRUE(TakeSnapshot(folder.File("pristine.krv"), &before, &why)) << why;

    ASSERT_TRUE(WriteBytesToFile(archive, pristine));
    // This one undisturbed run serves twice: it gives the time the kills are spread over and the
    // state that counts as the new archive.
    const auto duration = TimeOfRun(GetParam().args(folder, archive));
    ArchiveSnapshot after;
    ASSERT_TRUE(TakeSnapshot(archive, &after, &why)) << why;
    // Were the two equal, the check after each kill could not tell a finished change from one that
    // never happened.
    ASSERT_NE(before, after);

    std::mt19937 random(14);
    // The range goes a fifth past the measured time, so some kills can come after the change is
    // complete: 50000 microseconds give delays from 0 to 60001.
    std::uniform_int_distribution<long> delay(0, duration.count() * 6 / 5 + 1);
    int sawOld = 0;
    int sawNew = 0;
    for (int trial = 0; trial < 30; ++trial) {
        SCOPED_TRACE(trial);
        ASSERT_TRUE(WriteBytesToFile(archive, pristine));
        const pid_t pid = StartTool(GetParam().args(folder, archive));
        // Must hold before the kill below: kill with -1 would signal every process the user may
        // signal, and with 0 the test's own process group.
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        // The tool may have finished by now. Its pid stays reserved until waitpid collects it, so
        // the signal cannot reach an unrelated process.
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting also ensures that the process is gone before the archive is read.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ArchiveSnapshot seen;
        ASSERT_TRUE(TakeSnapshot(archive, &seen, &why)) << why;
        EXPECT_TRUE(seen == before || seen == after);
        // The snapshots differ, so a trial raises at most one of the two counters.
        sawOld += seen == before;
        sawNew += seen == after;
        EXPECT_TRUE(OnlyStrayTemporaries(folder.Path()));
    }
    // Not asserted: how the kills fell depends on the machine's speed.
    std::printf("kills that left the old archive: %d, the new one: %d\n", sawOld, sawNew);
}

INSTANTIATE_TEST_SUITE_P(Changes, ArchiveKill,
                         ::testing::Values(KillCase{"delete", DeleteArgs}, KillCase{"create", CreateArgs}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.what; });

TEST(ArchiveTwoWriters, TwoDeletesAtOnceLoseNothing)
{
    TempFolder folder;
    const std::string archive = folder.File("archive.krv");
    Bytes pristine;
    {
        MemoryArchive created;
        for (int i = 0; i < 40; ++i)
            ASSERT_TRUE(
                WriteMember(created.archive, NumberedName("m", i), TextBytes(2000 + i, i), Karvo::KRV_FILE_COMPRESSED));
        ASSERT_TRUE(created.Close());
        pristine = created.Data();
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(WriteBytesToFile(archive, pristine));
        // Both tools are started before either is waited for, so their runs can overlap; the
        // rounds repeat this because the timing varies.
        const pid_t first = StartTool({"delete", archive, "m1"});
        const pid_t second = StartTool({"delete", archive, "m2"});
        int firstStatus = 0;
        int secondStatus = 0;
        ASSERT_EQ(waitpid(first, &firstStatus, 0), first);
        ASSERT_EQ(waitpid(second, &secondStatus, 0), second);
        ArchiveSnapshot seen;
        std::string why;
        ASSERT_TRUE(TakeSnapshot(archive, &seen, &why)) << why;
        // The exit code means something only after a normal exit, so a tool ended by a signal
        // counts as not done and its member is expected to remain.
        const bool firstDone = WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0;
        const bool secondDone = WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 0;
        EXPECT_EQ(seen.members.count("m1"), firstDone ? 0u : 1u);
        EXPECT_EQ(seen.members.count("m2"), secondDone ? 0u : 1u);
        // Each success counts as 1: two leave 38 members, one leaves 39.
        EXPECT_EQ(seen.members.size(), 40u - firstDone - secondDone);
        // One writer may be refused, but not both.
        EXPECT_TRUE(firstDone || secondDone);
    }
}

TEST(ArchiveTwoWriters, TwoCreatesIntoOnePathLeaveOneWholeArchive)
{
    TempFolder folder;
    const std::string archive = folder.File("archive.krv");
    ASSERT_TRUE(WriteBytesToFile(folder.File("one.bin"), TextBytes(300000, 1)));
    ASSERT_TRUE(WriteBytesToFile(folder.File("two.bin"), TextBytes(200000, 2)));
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const pid_t first = StartTool({"create", archive, "--compression", "02", folder.File("one.bin") + "=one"});
        const pid_t second = StartTool({"create", archive, folder.File("two.bin") + "=two"});
        int status = 0;
        ASSERT_EQ(waitpid(first, &status, 0), first);
        ASSERT_EQ(waitpid(second, &status, 0), second);
        ArchiveSnapshot seen;
        std::string why;
        ASSERT_TRUE(TakeSnapshot(archive, &seen, &why)) << why;
        // Exactly one member means that the creates were not merged; it also makes begin() below
        // valid.
        ASSERT_EQ(seen.members.size(), 1u);
        const auto& [name, member] = *seen.members.begin();
        // The inputs differ in length and content, so one create's name over the other's data
        // would fail here. Either may win.
        EXPECT_EQ(member.data, name == "one" ? TextBytes(300000, 1) : TextBytes(200000, 2));
    }
}
