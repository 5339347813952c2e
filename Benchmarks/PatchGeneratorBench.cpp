// The patch file-list generator on a large game. It runs at start-up, before
// the player sees the first page, so all of its time is waiting time.
//
// Built once per run in the temporary root ($TMPDIR, else /tmp) and removed
// at the end: a generation-2 game with "base" and three locales, about
// 100,000 files in about 10,000 folders up to 15 levels deep (1% of them "*.Temporary" left-overs), installed patch
// archives of about 20,000 members, backup archives of about 2,000 members,
// and a patch whose lists name about 50,000 files across the locales.
//
// Timed on that folder with the file cache warm, best of five each:
//   (find)     GNU `find GAME -iname '*.temporary'`, started with
//              posix_spawn, its output to /dev/null;
//   (clean-up) the left-over clean-up section alone;
//   (generate) the whole GeneratePatchFileList.
// Goals: clean-up at most 1.5 times find; generate at most 4 times find:
// generating the list should cost about as much as listing the game folder
// once, so nothing in the candidate handling may grow faster than linearly.
//
// Not a test: it prints its figures and the goals.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LineIO.h"
#include "Packages/Karvo/QFile.h"
#include "Patcher/DeleteList.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratePatchFileList.h"
#include "Patcher/GeneratorState.h"
#include "Platform/Bundle.h"
#include "StringUtilities.h"
#include "Support/MemoryRegistry.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "SymbolTable.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "gamebuilder/PatchArchiveBuilder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using VarnholtTest::PatchArchiveBuilder;

constexpr int k_rounds = 5;
constexpr int k_chains = 667;  // folder chains, 15 folders each: about 10,000 folders
constexpr int k_depth = 15;
constexpr int k_filesPerFolder = 10;      // about 100,000 files
constexpr int k_installedMembers = 5000;  // per installed patch archive, four of them
constexpr int k_backupMembers = 667;      // per locale, three of them
constexpr int k_listedFiles = 12500;      // per slot, four of them
constexpr double k_cleanupGoal = 1.5;
constexpr double k_generateGoal = 4.0;
const char* const k_locales[] = {"enUS", "deDE", "frFR"};

[[noreturn]] void Fail(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "PatchGeneratorBench: %s: %s\n", what, detail.c_str());
    std::exit(1);
}

std::string Backslashed(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// The folder of a file: chain c, d levels deep.
std::string ChainFolder(int chain, int depth)
{
    std::string folder = "Tree/c" + std::to_string(chain);
    for (int level = 1; level < depth; ++level)
        folder += "/d" + std::to_string(level);
    return folder;
}

// The n-th file of the tree ('/' path below the game folder).
std::string TreeFile(int n)
{
    const int folder = n / k_filesPerFolder;
    const int chain = folder / k_depth;
    const int depth = folder % k_depth + 1;
    char name[64];
    std::snprintf(name, sizeof name, "/f%d_%d%s", n % k_filesPerFolder, n, n % 100 == 7 ? ".Temporary" : ".dat");
    return ChainFolder(chain, depth) + name;
}

constexpr int TreeFileCount()
{
    return k_chains * k_depth * k_filesPerFolder;
}

void WriteEmpty(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("create", path);
    ::close(fd);
}

struct Bench {
    std::unique_ptr<VarnholtTest::GameFolder> game;
    std::string temporary;  // the run's temporary data folder
    std::string settings;   // the application folder of the settings
    Varnholt::Test::ScriptedEngine engine;
    Varnholt::Test::MemoryRegistry registry;
    QFileArchive internal = nullptr;
    int temporaryFiles = 0;
    int listed = 0;
};

void BuildTree(Bench& bench)
{
    const std::string game = bench.game->Folder();
    for (int chain = 0; chain < k_chains; ++chain)
        fs::create_directories(game + "/" + ChainFolder(chain, k_depth));
    for (int n = 0; n < TreeFileCount(); ++n) {
        const std::string relative = TreeFile(n);
        WriteEmpty(game + "/" + relative);
        if (relative.size() > 10 && relative.compare(relative.size() - 10, 10, ".Temporary") == 0)
            ++bench.temporaryFiles;
    }
}

// Installed patch archives of every slot, their members named after tree
// files' names under "Art\"; one in ten is a deletion marker.
void BuildInstalledPatches(Bench& bench)
{
    const std::vector<std::string> slots = {"base", "enUS", "deDE", "frFR"};
    for (std::size_t s = 0; s < slots.size(); ++s) {
        PatchArchiveBuilder members;
        for (int i = 0; i < k_installedMembers; ++i) {
            const std::string name = "Art\\" + slots[s] + "\\m" + std::to_string(i) + ".blp";
            if (i % 10 == 3)
                members.AddDeletionMarker(name);
            else
                members.AddText(name, "installed " + std::to_string(i));
        }
        if (!bench.game->WriteInstalledPatchArchive(slots[s], 1, members))
            Fail("write", "installed patch archive of " + slots[s]);
    }
}

// The backup archive of each locale holds the pristine copies of its share
// of the hard-disk files.
void BuildBackups(Bench& bench)
{
    for (int l = 0; l < 3; ++l) {
        PatchArchiveBuilder members;
        for (int i = 0; i < k_backupMembers; ++i)
            members.AddText(Backslashed(TreeFile(l * k_backupMembers + i)), "");
        const std::string locale = k_locales[l];
        if (!bench.game->WriteDataArchive("Data/" + locale + "/backup-" + locale + ".KRV", members))
            Fail("write", "backup of " + locale);
    }
}

// The patch: per slot 12,500 files. Per locale the backup's files are
// hard-disk files; 1,000 more tree files are hard-disk files of "base".
// The installed patch archives' members are patched where they are; the
// rest are new files.
void BuildPatch(Bench& bench)
{
    std::vector<std::string> patchList;
    std::vector<std::string> hdFiles;
    const std::vector<std::string> slots = {"base", "enUS", "deDE", "frFR"};
    for (std::size_t s = 0; s < slots.size(); ++s) {
        const std::string& slot = slots[s];
        int count = 0;
        const auto list = [&](const std::string& key, bool onDisk) {
            patchList.push_back(key + ";Patch\\" + slot + "\\p" + std::to_string(count++) + ".ptc;" + slot);
            if (onDisk)
                hdFiles.push_back(key + ";" + slot);
        };
        const int diskFiles = s == 0 ? 1000 : k_backupMembers;
        const int diskStart = s == 0 ? 3 * k_backupMembers : int(s - 1) * k_backupMembers;
        for (int i = 0; i < diskFiles; ++i)
            list(Backslashed(TreeFile(diskStart + i)), true);
        for (int i = 0; i < k_installedMembers; i += 2)
            if (i % 10 != 3)
                list("Art\\" + slot + "\\m" + std::to_string(i) + ".blp", false);
        while (count < k_listedFiles)
            list("Sound\\" + slot + "\\new" + std::to_string(count) + ".wav", false);
    }
    bench.listed = int(patchList.size());
    std::vector<std::string> deletions;
    for (int i = 0; i < 100; ++i)
        deletions.push_back(Backslashed(TreeFile(5000 + 13 * i)));
    PatchArchiveBuilder patch;
    patch.AddList("patch.cmd", {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1"})
        .AddList("patch.lst", patchList)
        .AddList("hdfiles.lst", hdFiles)
        .AddList("revert.lst", {})
        .AddList("delete.lst", deletions)
        .AddText("Patch.html", "<html><body>Patch notes</body></html>");
    if (!patch.Write(bench.game->Folder() + "/zyr-patch.KRV"))
        Fail("write", "the patch archive");
}

bool LoadLocalization()
{
    SymbolTableParser parser(InstallerLocalization, "localization", true);
    return parser.LoadFromFile(VARNHOLT_TEST_DATA "/PatchGenerator/Localization.xml").GetLevel() == SUCCESS;
}

void Prepare(Bench& bench)
{
    VarnholtTest::GameFolderOptions options;
    options.generation = 2;
    options.locales = {"enUS", "deDE", "frFR"};
    bench.game = std::make_unique<VarnholtTest::GameFolder>(options);
    bench.game->WriteBundleInfo({"2.0.0.6120", "", "Zyrhold (Zyr)"});
    BuildTree(bench);
    BuildInstalledPatches(bench);
    BuildBackups(bench);
    BuildPatch(bench);

    bench.temporary = bench.game->Folder() + "/../run-data";
    fs::create_directories(bench.temporary);
    bench.temporary = fs::canonical(bench.temporary).string();
    bench.engine.SetTemporaryDataFolder(ToBackslashPath(bench.temporary + "/"));
    bench.engine.SetPatchList({"zyr-patch.KRV"});
    bench.engine.SetBootstrapPath(bench.game->InstallPath());
    if (!LoadLocalization())
        Fail("load", "the generator's texts");
    InstallerProductData.Clear();
    InstallerProductData.SetSymbol("ProductName", "Zyrhold");
    InstallerProductData.SetSymbol("StartMenuShortcutName", "Zyrhold Shortcut");
    InstallerProductData.SetSymbol("BaseInstallRegistryKey", "Varnholt\\Zyrhold/InstallPath");
    InstallerProductData.SetSymbol("BaseUninstallRegistryKey", "Varnholt\\Zyrhold Uninstall/UninstallPath");
    if (!QFileOpenArchive((bench.game->Folder() + "/zyr-patch.KRV").c_str(), 1000, 0, &bench.internal))
        Fail("open", "the patch archive");
}

double FindOnce(const std::string& game)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"find", game.c_str(), "-iname", "*.temporary", nullptr};
    const Clock::time_point start = Clock::now();
    pid_t child = 0;
    if (::posix_spawnp(&child, "find", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0)
        Fail("posix_spawnp", "find");
    int status = 0;
    ::waitpid(child, &status, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("find", game);
    return seconds;
}

double CleanupOnce(const Bench& bench)
{
    Patcher::LocaleList locales;
    std::strcpy(locales.slots[0], "base");
    for (int l = 0; l < 3; ++l)
        std::strcpy(locales.slots[l + 1], k_locales[l]);
    // A writer that was never opened keeps its lines in memory.
    LineWriter writer;
    const Clock::time_point start = Clock::now();
    const InstallerStatus status = Patcher::WriteLeftoverCleanup(writer, bench.game->InstallPath(), locales);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status.IsFatal())
        Fail("clean-up", status.GetText());
    return seconds;
}

double GenerateOnce(const Bench& bench)
{
    Patcher::ResetGeneratorStateForTesting();
    fs::remove(bench.temporary + "/" + Patcher::k_fileListName);
    const Clock::time_point start = Clock::now();
    const InstallerStatus status = Patcher::GeneratePatchFileList();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (status.IsFatal())
        Fail("generate", status.GetText());
    if (!fs::exists(bench.temporary + "/" + Patcher::k_fileListName))
        Fail("generate", "no file list");
    return seconds;
}

Bench* g_bench = nullptr;
double g_best[3] = {1e300, 1e300, 1e300};

void Measure(benchmark::State& state, int which)
{
    for (auto _ : state) {
        const double seconds = which == 0   ? FindOnce(g_bench->game->Folder())
                               : which == 1 ? CleanupOnce(*g_bench)
                                            : GenerateOnce(*g_bench);
        state.SetIterationTime(seconds);
        g_best[which] = std::min(g_best[which], seconds);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // The settings of a development layout in the build folder: the default
    // key the file list's header names.
    char exe[4096];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length > 0)
        Varnholt::Platform::SetMainBundlePathOverride(fs::path(std::string(exe, length)).parent_path().c_str());

    Bench bench;
    g_bench = &bench;
    Varnholt::Test::ScopedEngineServices useEngine(bench.engine);
    Varnholt::Test::ScopedRegistry useRegistry(bench.registry);
    const Clock::time_point built = Clock::now();
    Prepare(bench);
    std::printf("PatchGeneratorBench: %d files (%d \"*.Temporary\") in %d folders up to %d deep, %d listed files; "
                "built in %.1f s\n",
                TreeFileCount(), bench.temporaryFiles, k_chains * k_depth, k_depth, bench.listed,
                std::chrono::duration<double>(Clock::now() - built).count());
    // Warm the file cache and the archive tables once.
    FindOnce(bench.game->Folder());
    GenerateOnce(bench);

    const char* names[] = {"find -iname '*.temporary'", "left-over clean-up", "GeneratePatchFileList"};
    for (int which = 0; which < 3; ++which) {
        benchmark::RegisterBenchmark(names[which], [which](benchmark::State& state) { Measure(state, which); })
            ->Iterations(1)
            ->Repetitions(k_rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->ReportAggregatesOnly(true);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double cleanupRatio = g_best[1] / g_best[0];
    const double generateRatio = g_best[2] / g_best[0];
    std::printf("PatchGeneratorBench (best of %d): find %.3f s, clean-up %.3f s, generate %.3f s\n", k_rounds,
                g_best[0], g_best[1], g_best[2]);
    std::printf("  clean-up / find %.2f (goal <= %.1f) %s\n", cleanupRatio, k_cleanupGoal,
                cleanupRatio <= k_cleanupGoal ? "met" : "MISSED");
    std::printf("  generate / find %.2f (goal <= %.1f) %s\n", generateRatio, k_generateGoal,
                generateRatio <= k_generateGoal ? "met" : "MISSED");
    if (bench.internal)
        QFileCloseArchive(bench.internal);
    Patcher::ResetGeneratorStateForTesting();
    Varnholt::Platform::SetMainBundlePathOverride(nullptr);
    return 0;
}
