// Resolution of a patch-sized install: 20,000 working files of 1 KiB to
// 1 MiB (sizes spread evenly on a logarithmic scale from a fixed seed, about
// 3 GiB in all) in 200 folders, each replacing an existing file of 4 KiB.
//   (a) the conflict manager's resolution: it closes the reused archives,
//       syncs every working file, copies the modes, swaps each into place,
//       moves each original to its trash name, syncs each folder and deletes
//       the trash copies;
//   (b) a plain loop doing the same system calls on an identical fixture:
//       open, fsync and close of each working file; fstat and fchmod;
//       renameat2 with RENAME_EXCHANGE; renameat2 with RENAME_NOREPLACE to
//       the trash name; fsync of each folder; unlink of each trash copy.
// Each timed side gets a freshly written fixture whose data is not yet
// synced; the sides alternate, best of three each.
//
// Goal: (a) at most 1.2 times (b). Apart, with no goal: the time of
// registering and creating the 20,000 objects.
//
// The fixture lives below the build folder (the disk the build is on, never
// a tmpfs, where syncs cost nothing) and is removed at the end. The
// environment variable VARNHOLT_CONFLICT_BENCH_FILES sets another file count
// for a quick run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "BenchmarkFolders.h"
#include "ConflictManager.h"
#include "InstallerState.h"
#include "StringUtilities.h"

namespace {

constexpr int k_folders = 200;
constexpr int k_rounds = 3;
constexpr double k_goal = 1.2;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Varnholt::Bench::BuildFolder;
using Varnholt::Bench::RemoveTree;

bool WriteBytes(const std::string& path, const std::vector<char>& data, size_t size, int flags)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t written = ::write(fd, data.data() + done % data.size(), std::min(size - done, data.size()));
        if (written <= 0)
            break;
        done += size_t(written);
    }
    ::close(fd);
    return done == size;
}

struct Fixture {
    std::string root;
    std::vector<std::string> targets;  // '/' form
    std::vector<size_t> sizes;
};

// The targets of 4 KiB in their folders, not yet the working files.
Fixture MakeTargets(const std::string& base, int files, const std::vector<char>& data)
{
    Fixture fixture;
    fixture.root = base + "/conflict-bench-XXXXXX";
    if (::mkdtemp(fixture.root.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    for (int folder = 0; folder < k_folders; ++folder)
        ::mkdir((fixture.root + "/d" + std::to_string(folder)).c_str(), 0755);
    std::mt19937_64 random(20000);
    std::uniform_real_distribution<double> exponent(10.0, 20.0);  // 1 KiB to 1 MiB
    for (int i = 0; i < files; ++i) {
        const std::string target = fixture.root + "/d" + std::to_string(i % k_folders) + "/f" + std::to_string(i);
        fixture.targets.push_back(target);
        fixture.sizes.push_back(size_t(std::pow(2.0, exponent(random))));
        WriteBytes(target, data, 4096, O_TRUNC);
    }
    ::sync();  // the originals are old files, long on the disk
    return fixture;
}

void WriteWorkingFiles(const Fixture& fixture, const std::vector<std::string>& working, const std::vector<char>& data)
{
    for (size_t i = 0; i < working.size(); ++i)
        WriteBytes(working[i], data, fixture.sizes[i], O_TRUNC);
}

double RunLoop(const std::string& base, int files, const std::vector<char>& data)
{
    const Fixture fixture = MakeTargets(base, files, data);
    std::vector<std::string> working;
    for (const std::string& target : fixture.targets)
        working.push_back(target + ".temp");
    WriteWorkingFiles(fixture, working, data);
    const Clock::time_point start = Clock::now();
    for (const std::string& path : working) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::fsync(fd);
        ::close(fd);
    }
    for (size_t i = 0; i < working.size(); ++i) {
        struct stat status;
        const int fd = ::open(working[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (::stat(fixture.targets[i].c_str(), &status) == 0)
            ::fchmod(fd, status.st_mode & 07777);
        ::close(fd);
    }
    for (size_t i = 0; i < working.size(); ++i) {
        ::renameat2(AT_FDCWD, working[i].c_str(), AT_FDCWD, fixture.targets[i].c_str(), RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, working[i].c_str(), AT_FDCWD, (fixture.targets[i] + ".Trash").c_str(), RENAME_NOREPLACE);
    }
    for (int folder = 0; folder < k_folders; ++folder) {
        const int fd = ::open((fixture.root + "/d" + std::to_string(folder)).c_str(), O_RDONLY | O_DIRECTORY);
        ::fsync(fd);
        ::close(fd);
    }
    for (const std::string& target : fixture.targets)
        ::unlink((target + ".Trash").c_str());
    const double seconds = SecondsSince(start);
    RemoveTree(fixture.root);
    return seconds;
}

double RunResolution(const std::string& base, int files, const std::vector<char>& data, double* setupSeconds)
{
    const Fixture fixture = MakeTargets(base, files, data);
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.SetString(k_installPath, fixture.root + "/");
    const Clock::time_point setup = Clock::now();
    for (const std::string& target : fixture.targets)
        g_conflictManager.AddFileOrWarn(1, ToBackslashPath(target), g_normalUninstallInfo, g_replaceConflictResolution,
                                        false);
    std::vector<InstallerStatus> statuses;
    if (!g_conflictManager.CreateAllObjects(statuses)) {
        std::fprintf(stderr, "creation failed: %s\n", statuses.empty() ? "" : statuses[0].GetText());
        std::exit(1);
    }
    *setupSeconds = SecondsSince(setup);
    std::vector<std::string> working;
    for (const std::string& target : fixture.targets)
        working.push_back(ToSlashPath(g_conflictManager.GetWorkingPath(1, ToBackslashPath(target))));
    WriteWorkingFiles(fixture, working, data);
    const Clock::time_point start = Clock::now();
    const bool resolved = g_conflictManager.ResolveConflicts(statuses);
    const double seconds = SecondsSince(start);
    if (!resolved || !statuses.empty()) {
        std::fprintf(stderr, "resolution failed: %s\n", statuses.empty() ? "" : statuses[0].GetText());
        std::exit(1);
    }
    g_conflictManager.Reset();
    g_installerState.Reset();
    RemoveTree(fixture.root);
    return seconds;
}

}  // namespace

int main()
{
    int files = 20000;
    if (const char* count = std::getenv("VARNHOLT_CONFLICT_BENCH_FILES"))
        files = std::max(k_folders, std::atoi(count));
    std::vector<char> data(1 << 20);
    std::mt19937 random(3);
    for (char& byte : data)
        byte = char(random());
    const std::string base = BuildFolder();

    double bestLoop = 1e300, bestResolution = 1e300, bestSetup = 1e300;
    for (int round = 0; round < k_rounds; ++round) {
        double setup = 0;
        bestResolution = std::min(bestResolution, RunResolution(base, files, data, &setup));
        bestSetup = std::min(bestSetup, setup);
        bestLoop = std::min(bestLoop, RunLoop(base, files, data));
    }
    const double ratio = bestResolution / bestLoop;
    std::printf("ConflictResolveBench: %d files in %d folders\n", files, k_folders);
    std::printf("  resolution %.3f s, plain loop %.3f s: ratio %.3f (goal <= %.1f) %s\n", bestResolution, bestLoop,
                ratio, k_goal, ratio <= k_goal ? "met" : "MISSED");
    std::printf("  registering and creating the objects: %.3f s (no goal)\n", bestSetup);
    return 0;
}
