// A whole patch run, what a player waits for: a generation-2 game and a patch
// whose changed content is 200 MiB (one file of 64 MiB and eight of 8 MiB on
// disk, 36 members of 2 MiB in "Data/enUS/locale-enUS.KRV"), each changed in
// scattered places, the patches made with Debian's bsdiff. The game, the
// patch archive, bsdiff's own patches and the extracted members are built
// once and kept in the build folder's bench-data/patchrun/.
//
// Timed on a fresh copy of the game each (the copy is made before the timing
// starts), one warm-up and then the best of three:
//   (A) the installer program run unattended (--errors, --nopatchnotes=1,
//       --skippostlaunch=1), from spawn to exit, with no display;
//   (C) the same run with the desktop front end, on the benchmark's own Xvfb
//       and session bus: the progress sheet shows the run and, with those
//       options, no dialog waits for a person;
//   (B) the peer chain: bspatch for every changed file into a new file and
//       mv over the old one, bspatch for every changed member (extracted to
//       plain files beforehand), then `sync -f` on the game folder (the
//       installer syncs its data before it renames).
// Goals: A at most 1.5 times B; the installer's peak resident memory at most
// 1.5 times that of the largest bspatch call (both from wait4); C at most 1.5
// times B and at most 1.1 times A.
//
// A plain program (no benchmark framework loop): it prints its figures.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/DisplayServers.h"
#include "gamebuilder/PatchContainerBuilder.h"
#include "gamebuilder/PatchRun.h"

namespace fs = std::filesystem;
using namespace VarnholtTest::PatchRun;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t k_mib = 1 << 20;
constexpr const char* k_locale = "Data/enUS/locale-enUS.KRV";

struct Input {
    std::string folder;                // bench-data/patchrun
    std::string display;               // the benchmark's own display, for (C)
    std::string bsdiff;                // Debian's bsdiff
    std::string bspatch;               // and bspatch
    std::vector<std::string> files;    // the changed files, '/' paths in the game
    std::vector<std::string> members;  // the changed members' names
};

std::string Path(const Input& input, const std::string& relative)
{
    return input.folder + "/" + relative;
}

std::string MemberName(int i)
{
    char name[64];
    std::snprintf(name, sizeof name, "Interface\\Art\\Texture%02d.blp", i);
    return name;
}

void ListInput(Input& input)
{
    input.files.push_back("Data/Movies/Intro.vid");
    for (int i = 0; i < 8; ++i)
        input.files.push_back("Data/Cinematics/Part" + std::to_string(i) + ".vid");
    for (int i = 0; i < 36; ++i)
        input.members.push_back(MemberName(i));
}

// The game, the patch archive beside it, bsdiff's patches (patches/N) and
// the old members as plain files (members/N.old) for the peer chain.
bool BuildInput(const Input& input)
{
    if (fs::exists(Path(input, "complete")))
        return true;
    std::printf("building the game and the patch once in %s (bsdiff takes a few minutes)\n", input.folder.c_str());
    fs::remove_all(input.folder);
    const std::string game = Path(input, "original");
    const std::string work = Path(input, "work");
    fs::create_directories(work);
    fs::create_directories(Path(input, "patches"));
    fs::create_directories(Path(input, "members"));

    std::vector<PatchedItem> items;
    std::uint32_t seed = 100;
    for (const std::string& file : input.files) {
        const Bytes before = Generated(seed, file == input.files[0] ? 64 * k_mib : 8 * k_mib);
        items.push_back({Backslash(file), "base", "Patch\\" + fs::path(file).filename().string() + ".ptc", true, before,
                         Changed(before, seed)});
        ++seed;
        if (!Write(game + "/" + file, before))
            return false;
    }
    std::vector<std::pair<std::string, Bytes>> locale;
    for (std::size_t i = 0; i < input.members.size(); ++i) {
        const Bytes before = Generated(seed, 2 * k_mib);
        locale.push_back({input.members[i], before});
        items.push_back({input.members[i], "enUS", "Patch\\enUS\\Texture" + std::to_string(i) + ".ptc", false, before,
                         Changed(before, seed)});
        ++seed;
        if (!Write(Path(input, "members/" + std::to_string(i) + ".old"), before))
            return false;
    }
    const bool written =
        Write(game + "/Zyrhold.app/Contents/Info.plist", BytesOf(GamePropertyList(k_oldVersion))) &&
        Write(game + "/Zyrhold.app/Contents/MacOS/Zyrhold", Generated(1, 64 * 1024), 0755) &&
        Write(game + "/Legacy.txt", Generated(2, 4096)) &&
        WriteArchive(game + "/Data/common.KRV", {{"Models\\Keep.m2", Generated(3, 256 * 1024)}}) &&
        WriteArchive(game + "/" + k_locale, locale) &&
        WriteArchive(game + "/Data/enUS/speech-enUS.KRV", {{"Sound\\Intro.wav", Generated(4, 256 * 1024)}}) &&
        BuildInstallerBundle(std::string(VARNHOLT_BIN_DIR) + "/installer", game) &&
        BuildPatchArchive(input.bsdiff, std::string(VARNHOLT_BIN_DIR) + "/krvtool", work, items,
                          Path(input, "zyr-patch.KRV"), false);
    if (!written)
        return false;
    // BuildPatchArchive left bsdiff's patch of item N in work/N.bsdiff.
    for (std::size_t i = 0; i < items.size(); ++i)
        fs::rename(work + "/" + std::to_string(i) + ".bsdiff", Path(input, "patches/" + std::to_string(i)));
    fs::remove_all(work);
    return Write(Path(input, "complete"), BytesOf("built\n"));
}

std::string FreshCopy(const Input& input)
{
    const std::string game = Path(input, "run");
    fs::remove_all(game);
    fs::copy(Path(input, "original"), game, fs::copy_options::recursive);
    fs::copy_file(Path(input, "zyr-patch.KRV"), game + "/zyr-patch.KRV");
    fs::remove_all(Path(input, "members-out"));
    fs::create_directories(Path(input, "members-out"));
    return game;
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timing {
    double seconds = 0;
    long peakKiB = 0;
    bool ok = false;
};

Timing RunInstallerWith(const Input& input, const std::string& display)
{
    const std::string game = FreshCopy(input);
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    const auto start = Clock::now();
    const ChildResult result =
        Run({game + "/Installer.app/Contents/MacOS/installer", "--errors=" + Path(input, "messages.log"),
             "--nopatchnotes=1", "--skippostlaunch=1"},
            game);
    Timing timing{Seconds(start), result.peakKiB, result.Code() == 0};
    unsetenv("DISPLAY");
    if (!timing.ok)
        std::printf("  the installer failed (%s); see %s\n", Ended(result).c_str(),
                    Path(input, "messages.log").c_str());
    return timing;
}

// (A): no display can be opened, so the program runs without windows.
Timing RunInstaller(const Input& input)
{
    return RunInstallerWith(input, std::string());
}

// (C): the program opens the benchmark's display and shows its windows.
Timing RunInstallerInWindow(const Input& input)
{
    return RunInstallerWith(input, input.display);
}

Timing RunPeers(const Input& input)
{
    const std::string game = FreshCopy(input);
    Timing timing{0, 0, true};
    auto step = [&timing](const std::vector<std::string>& arguments) {
        const ChildResult result = Run(arguments);
        timing.peakKiB = std::max(timing.peakKiB,
                                  arguments[0].find("bspatch") != std::string::npos ? result.peakKiB : timing.peakKiB);
        timing.ok = timing.ok && result.Code() == 0;
    };
    const auto start = Clock::now();
    std::size_t index = 0;
    for (const std::string& file : input.files) {
        const std::string path = game + "/" + file;
        step({input.bspatch, path, path + ".new", Path(input, "patches/" + std::to_string(index++))});
        step({"/usr/bin/mv", path + ".new", path});
    }
    for (std::size_t i = 0; i < input.members.size(); ++i)
        step({input.bspatch, Path(input, "members/" + std::to_string(i) + ".old"),
              Path(input, "members-out/" + std::to_string(i) + ".new"),
              Path(input, "patches/" + std::to_string(index++))});
    step({"/usr/bin/sync", "-f", game});
    timing.seconds = Seconds(start);
    return timing;
}

Timing BestOfThree(const Input& input, Timing (*run)(const Input&))
{
    Timing best = run(input);  // warm-up
    best.seconds = 1e30;
    for (int i = 0; i < 3; ++i) {
        const Timing timing = run(input);
        best.ok = best.ok && timing.ok;
        best.seconds = std::min(best.seconds, timing.seconds);
        best.peakKiB = std::max(best.peakKiB, timing.peakKiB);
    }
    return best;
}

void Goal(const char* what, double ratio, double limit = 1.5)
{
    std::printf("  %s %.2f (goal: at most %.1f) %s\n", what, ratio, limit, ratio <= limit ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv)
{
    Input input;
    input.folder = std::string(VARNHOLT_BENCH_DATA) + "/patchrun";
    input.bsdiff = FindInPath("bsdiff");
    input.bspatch = FindInPath("bspatch");
    if (input.bsdiff.empty() || input.bspatch.empty()) {
        std::printf("PatchRunBench: Debian's bsdiff and bspatch are needed (scripts/install-deps installs them)\n");
        return 1;
    }
    ListInput(input);
    const bool timed = argc > 1 && std::string(argv[1]) == "--timed";
    if (!timed) {
        if (!BuildInput(input)) {
            std::printf("PatchRunBench: the game or the patch could not be built in %s\n", input.folder.c_str());
            return 1;
        }
        // The kept game carries a copy of the installer: a rebuilt one must replace it.
        BuildInstallerBundle(std::string(VARNHOLT_BIN_DIR) + "/installer", Path(input, "original"));
        // A spawned child starts with its parent's peak resident memory,
        // which building the input raised to a gigabyte; the timing runs in
        // a fresh copy of this program that never held the data.
        std::fflush(stdout);
        execl("/proc/self/exe", argv[0], "--timed", static_cast<char*>(nullptr));
        std::printf("PatchRunBench: cannot restart itself: %s\n", std::strerror(errno));
        return 1;
    }
    // The per-user folders of the runs stay inside the data folder.
    const std::string home = Path(input, "home");
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    fs::create_directories(home + "/runtime");

    // The bundle is refreshed each time, so the runs use the program and
    // skin of this build, not those of the build that made the data.
    if (!BuildInstallerBundle(std::string(VARNHOLT_BIN_DIR) + "/installer", Path(input, "original"))) {
        std::printf("PatchRunBench: the installer's bundle could not be written\n");
        return 1;
    }
    // (A) sees no display; (C) sees only the benchmark's own.
    VarnholtTest::DisplayServers servers;
    if (!VarnholtTest::StartDisplayServers(servers)) {
        std::printf("PatchRunBench: no display for the windowed run: %s\n", servers.failure.c_str());
        return 1;
    }
    input.display = servers.display;
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    std::printf("Patch run: 200 MiB of changed content (1 x 64 MiB and 8 x 8 MiB files, 36 x 2 MiB members)\n");
    const Timing installer = BestOfThree(input, RunInstaller);
    const Timing windowed = BestOfThree(input, RunInstallerInWindow);
    const Timing peers = BestOfThree(input, RunPeers);
    VarnholtTest::StopDisplayServers(servers);
    if (!installer.ok || !windowed.ok || !peers.ok) {
        std::printf("PatchRunBench: a run failed (installer %s, in its window %s, peer chain %s)\n",
                    installer.ok ? "ok" : "failed", windowed.ok ? "ok" : "failed", peers.ok ? "ok" : "failed");
        return 1;
    }
    std::printf("  (A) installer, unattended:            %.2f s, peak %ld KiB\n", installer.seconds, installer.peakKiB);
    std::printf("  (B) bspatch + mv per file, sync -f:    %.2f s, largest bspatch peak %ld KiB\n", peers.seconds,
                peers.peakKiB);
    Goal("time ratio A/B", installer.seconds / peers.seconds);
    Goal("memory ratio A/B", double(installer.peakKiB) / double(std::max(peers.peakKiB, 1L)));
    std::printf("  (C) installer in its window (Xvfb):   %.2f s, peak %ld KiB\n", windowed.seconds, windowed.peakKiB);
    Goal("time ratio C/B", windowed.seconds / peers.seconds);
    Goal("time ratio C/A", windowed.seconds / installer.seconds, 1.1);
    fs::remove_all(Path(input, "run"));
    return 0;
}
