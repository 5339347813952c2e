// The recursive delete of a cache folder, as every generated patch does it
// ("Cache\ZDB"): a tree of 20,000 files of 1 KiB in 200 folders.
//   (a) a file list holding one delete type="recursive_folder", timed from
//       loading the list to the end of the conflict manager's resolution:
//       parsing, validation, the conflict check (which registers the whole
//       tree on the main thread), creation, the install phases and the
//       resolution (which removes it);
//   (b) `rm -rf` of an identical tree built the same way, in a child
//       process.
// The sides alternate, best of three each; every side gets a fresh tree.
//
// Goal: (a) at most 2 times (b). Printed apart: the split of (a) between
// registration (the conflict check) and removal (the resolution).
//
// The tree lives below the build folder (the disk the build is on, never a
// tmpfs) and is removed at the end. VARNHOLT_DELETE_BENCH_FILES sets another
// file count for a quick run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchmarkFolders.h"
#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "InstallerState.h"
#include "StringUtilities.h"

extern char** environ;

namespace {

constexpr int k_folders = 200;
constexpr int k_rounds = 3;
constexpr size_t k_fileSize = 1024;
constexpr double k_goal = 2.0;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Varnholt::Bench::BuildFolder;
using Varnholt::Bench::RemoveTree;

[[noreturn]] void Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "DeleteTreeBench: %s: %s\n", what, detail.c_str());
    std::exit(1);
}

// A fresh install folder holding Cache/ZDB with the files spread over its
// folders; answers the install folder.
std::string MakeTree(const std::string& base, int files)
{
    std::string root = base + "/delete-bench-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr)
        Fail("mkdtemp", base);
    const std::string cache = root + "/Cache/ZDB";
    ::mkdir((root + "/Cache").c_str(), 0755);
    ::mkdir(cache.c_str(), 0755);
    for (int folder = 0; folder < k_folders; ++folder)
        ::mkdir((cache + "/d" + std::to_string(folder)).c_str(), 0755);
    const std::string bytes(k_fileSize, 'z');
    for (int i = 0; i < files; ++i) {
        const std::string path = cache + "/d" + std::to_string(i % k_folders) + "/f" + std::to_string(i);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
            Fail("write", path);
        ::close(fd);
    }
    ::sync();  // a cache is old data, long on the disk
    return root;
}

double RunRm(const std::string& base, int files)
{
    const std::string root = MakeTree(base, files);
    const std::string cache = root + "/Cache/ZDB";
    const char* argv[] = {"rm", "-rf", "--", cache.c_str(), nullptr};
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (::posix_spawnp(&child, "rm", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        Fail("posix_spawnp", "rm");
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds = SecondsSince(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("rm -rf", cache);
    RemoveTree(root);
    return seconds;
}

struct ListTimes {
    double total = 0;
    double registration = 0;
    double removal = 0;
};

using Runner = bool (OperationList::*)(std::vector<InstallerStatus>&);

void Run(Runner runner, OperationList& list, const char* phase)
{
    std::vector<InstallerStatus> statuses;
    if (!(list.*runner)(statuses))
        Fail(phase, statuses.empty() ? std::string() : statuses.back().GetMessage());
}

ListTimes RunList(const std::string& base, int files)
{
    const std::string root = MakeTree(base, files);
    const std::string listPath = root + "/InstallerFileList.xml";
    std::ofstream(listPath) << "<install>\n"
                               "  <target location=\"user\">\n"
                               "    <delete type=\"recursive_folder\" path=\"Cache\\ZDB\"/>\n"
                               "  </target>\n"
                               "</install>\n";
    g_conflictManager.Reset();
    g_installerState.Reset();
    g_installerState.SetString(k_installPath, ToBackslashPath(root) + "\\");

    ListTimes times;
    const Clock::time_point start = Clock::now();
    OperationList list;
    const InstallerStatus loaded = LoadFileListFromFile(ToBackslashPath(listPath).c_str(), list);
    if (loaded.IsFatal())
        Fail("load", loaded.GetMessage());
    Run(&OperationList::RunValidate, list, "validate");
    Run(&OperationList::RunCalculate, list, "calculate");
    const Clock::time_point check = Clock::now();
    Run(&OperationList::RunConflictCheck, list, "conflict check");
    times.registration = SecondsSince(check);
    std::vector<InstallerStatus> statuses;
    if (!g_conflictManager.CreateAllObjects(statuses))
        Fail("creation", statuses.empty() ? std::string() : statuses.back().GetMessage());
    Run(&OperationList::RunPreflight, list, "preflight");
    Run(&OperationList::RunExecute, list, "execute");
    const Clock::time_point resolution = Clock::now();
    if (!g_conflictManager.ResolveConflicts(statuses))
        Fail("resolution", statuses.empty() ? std::string() : statuses.back().GetMessage());
    times.removal = SecondsSince(resolution);
    times.total = SecondsSince(start);

    struct stat status;
    if (::lstat((root + "/Cache/ZDB").c_str(), &status) == 0)
        Fail("check", "the folder is still there");
    g_conflictManager.Reset();
    g_installerState.Reset();
    RemoveTree(root);
    return times;
}

}  // namespace

int main()
{
    int files = 20000;
    if (const char* count = std::getenv("VARNHOLT_DELETE_BENCH_FILES"))
        files = std::max(k_folders, std::atoi(count));
    const std::string base = BuildFolder();

    ListTimes best;
    best.total = 1e300;
    double bestRm = 1e300;
    for (int round = 0; round < k_rounds; ++round) {
        const ListTimes times = RunList(base, files);
        if (times.total < best.total)
            best = times;
        bestRm = std::min(bestRm, RunRm(base, files));
    }
    const double ratio = best.total / bestRm;
    std::printf("DeleteTreeBench: %d files of %zu bytes in %d folders\n", files, k_fileSize, k_folders);
    std::printf("  file list %.3f s, rm -rf %.3f s: ratio %.3f (goal <= %.1f) %s\n", best.total, bestRm, ratio, k_goal,
                ratio <= k_goal ? "met" : "MISSED");
    std::printf("  registration (conflict check) %.3f s, removal (resolution) %.3f s\n", best.registration,
                best.removal);
    return 0;
}
