// Applying a patch: a 64 MiB old file of mixed content (compressible runs
// and random stretches) and a new copy with about 5% changed (changed
// ranges, insertions, deletions, a moved block). Debian's bsdiff makes the
// patch once (it needs about 1 GiB of memory and a minute or two) and the
// tests' container builder turns it into a patch container; both are kept
// in the build folder's bench-data/ for the next run.
//
// Timed, best of five, with the files in the page cache:
//   (a) the patch converter's work: read the old file and the container,
//       PTCApply with stored CRC 0 (so the source CRC is computed), write
//       the new file without syncing;
//   (b) `bspatch old new patch` on bsdiff's own patch of the same files.
// Goal: (a) at least as fast as (b), a ratio of at most 1.0. Both outputs are
// checked against the new file, untimed.
//
// A plain program (no benchmark framework loop): it prints its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchmarkData.h"
#include "FileOperations/Converter.h"
#include "PatchContainer.h"
#include "Support/PeerProgram.h"
#include "Support/TestSupport.h"
#include "gamebuilder/PatchContainerBuilder.h"

namespace PCB = Varnholt::Test::PatchContainerBuilder;
using PCB::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t k_oldBytes = 64ull << 20;

double Best(int runs, const std::function<double()>& run)
{
    double best = 1e30;
    for (int i = 0; i < runs; ++i)
        best = std::min(best, run());
    return best;
}

// About 5% of the old file changed the ways a new game build changes its
// data: scattered changed ranges, inserted and deleted stretches, a block
// moved elsewhere.
Bytes MakeNewVersion(const Bytes& old)
{
    Bytes changed = old;
    const Bytes noise = Varnholt::Test::RandomBytes(1 << 20, 11);
    std::uint64_t h = 7;
    for (int i = 0; i < 200; ++i) {
        h = Varnholt::Bench::Mix(h + i);
        const std::size_t at = h % (changed.size() - 8192);
        for (std::size_t j = 0; j < 8192; j += 3)
            changed[at + j] = static_cast<std::uint8_t>(changed[at + j] + 1 + (j & 7));
    }
    for (int i = 0; i < 50; ++i) {
        h = Varnholt::Bench::Mix(h + 1000 + i);
        const std::size_t at = h % (changed.size() - 16384);
        if (i % 2 == 0)
            changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), noise.begin() + (i * 16384) % (1 << 19),
                           noise.begin() + (i * 16384) % (1 << 19) + 16384);
        else
            changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(at),
                          changed.begin() + static_cast<std::ptrdiff_t>(at + 16384));
    }
    const std::size_t from = changed.size() / 3;
    const Bytes moved(changed.begin() + static_cast<std::ptrdiff_t>(from),
                      changed.begin() + static_cast<std::ptrdiff_t>(from + (1 << 20)));
    changed.erase(changed.begin() + static_cast<std::ptrdiff_t>(from),
                  changed.begin() + static_cast<std::ptrdiff_t>(from + (1 << 20)));
    changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(changed.size() * 4 / 5), moved.begin(), moved.end());
    return changed;
}

// The old and new files, bsdiff's patch and the container, made once.
bool PrepareData(const std::filesystem::path& folder)
{
    const std::string container = (folder / "container.ptc").string();
    if (std::filesystem::exists(container))
        return true;
    std::filesystem::create_directories(folder);
    std::printf("PatchApplyBench: making the data once in %s (bsdiff takes a minute or two)\n", folder.c_str());
    std::fflush(stdout);
    Bytes old(k_oldBytes);
    Varnholt::Bench::FillMixed(old.data(), old.size(), 21);
    const Bytes changed = MakeNewVersion(old);
    if (!PCB::WriteFile((folder / "old").string(), old) || !PCB::WriteFile((folder / "new").string(), changed))
        return false;
    if (Varnholt::Test::RunPeerProgram(
            "bsdiff", {(folder / "old").string(), (folder / "new").string(), (folder / "patch").string()}) != 0) {
        std::printf("PatchApplyBench: bsdiff failed\n");
        return false;
    }
    Bytes made;
    std::string error;
    if (!PCB::FromBsdiffPatch(PCB::ReadFile((folder / "patch").string()), old, made, &error)) {
        std::printf("PatchApplyBench: the patch did not convert: %s\n", error.c_str());
        return false;
    }
    // Written last, so an interrupted preparation is redone.
    return PCB::WriteFile(container + ".partial", made) &&
           (std::filesystem::rename(container + ".partial", container), true);
}

double TimeConverter(const std::filesystem::path& folder)
{
    const auto start = Clock::now();
    const Bytes old = PCB::ReadFile((folder / "old").string());
    const Bytes container = PCB::ReadFile((folder / "container.ptc").string());
    RepackWorkBuffer output;
    const InstallerStatus status =
        VNUpdate::PTCApply("container.ptc", container.data(), static_cast<std::uint32_t>(container.size()), old.data(),
                           static_cast<std::uint32_t>(old.size()), 0, output);
    if (status.GetLevel() != SUCCESS) {
        std::printf("PatchApplyBench: %s\n", status.GetText());
        return 1e30;
    }
    std::FILE* out = std::fopen((folder / "converted").c_str(), "wb");
    std::fwrite(output.Data(), 1, output.Size(), out);
    std::fclose(out);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double TimeBspatch(const std::filesystem::path& folder)
{
    const auto start = Clock::now();
    if (Varnholt::Test::RunPeerProgram("bspatch", {(folder / "old").string(), (folder / "bspatched").string(),
                                                   (folder / "patch").string()}) != 0) {
        std::printf("PatchApplyBench: bspatch failed\n");
        return 1e30;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main()
{
    if (Varnholt::Test::FindPeerProgram("bsdiff").empty() || Varnholt::Test::FindPeerProgram("bspatch").empty()) {
        std::printf("PatchApplyBench: Debian's bsdiff is not installed; skipped\n");
        return 0;
    }
    const std::filesystem::path folder = std::filesystem::path(VARNHOLT_BENCH_DATA) / "PatchApply";
    if (!PrepareData(folder))
        return 1;
    const double newMB = double(std::filesystem::file_size(folder / "new")) / 1e6;
    // Both runs once untimed, so every file is in the page cache.
    TimeConverter(folder);
    TimeBspatch(folder);
    const double converter = Best(5, [&] { return TimeConverter(folder); });
    const double bspatch = Best(5, [&] { return TimeBspatch(folder); });

    const Bytes expected = PCB::ReadFile((folder / "new").string());
    const bool convertedRight = PCB::ReadFile((folder / "converted").string()) == expected;
    const bool bspatchedRight = PCB::ReadFile((folder / "bspatched").string()) == expected;
    const double ratio = converter / bspatch;
    std::printf("PatchApplyBench: %.1f MB new file from a %.1f MB patch container\n", newMB,
                double(std::filesystem::file_size(folder / "container.ptc")) / 1e6);
    std::printf("  patch converter (read, PTCApply, write): %.3f s, %.1f MB/s, output %s\n", converter,
                newMB / converter, convertedRight ? "equals the new file" : "DIFFERS from the new file");
    std::printf("  bspatch:                                 %.3f s, %.1f MB/s, output %s\n", bspatch, newMB / bspatch,
                bspatchedRight ? "equals the new file" : "DIFFERS from the new file");
    std::printf("  ratio %.2f (goal: at most 1.0) %s\n", ratio, ratio <= 1.0 ? "met" : "NOT met");
    std::filesystem::remove(folder / "converted");
    std::filesystem::remove(folder / "bspatched");
    return convertedRight && bspatchedRight ? 0 : 1;
}
