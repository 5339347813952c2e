// Creating an archive: the 256 MiB of mixed data (text-like, binary-like,
// zeros) of the reading benchmark, in members of 4 KiB to 16 MiB, each
// member compressed in 4 KiB sectors with zlib,
//   (a) through the archive library's public functions, whose sector write
//       unit spreads the compression over the IO worker pool,
//   (b) with zlib's compress2 called directly on the same 4 KiB sectors, on
//       one thread, into memory,
//   (c) with the library's codec call (System_QComp::Compress) on the same
//       sectors, on one thread, to tell the pool's share of the ratio from
//       the cheaper set-up per sector (a window sized to the input, a
//       reused arena) that compress2 does not have.
//
// Goal: (a) at least 4 times faster than (b) on a machine with 8 or more
// cores. Besides the ratio it prints where the library's time goes: the
// calling thread's own CPU time against the whole process's, the time spent
// in each public call, the cost of writing the stored bytes alone, and the
// best ratio the pool's split allows for these member sizes.
//
// The write unit takes its processor count from the machine and offers no
// seam to turn the workers off, so a run without workers is not measured.
//
// A plain program (no benchmark framework loop): it prints its figures. Its
// data lives in a temporary folder that is removed at the end.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "BenchmarkData.h"
#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/SectorReadUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "Packages/Karvo/QFile.h"
#include "Support/TestSupport.h"
#include "System/File/FileStack.h"
#include "System/Services/Services.h"

using namespace Varnholt;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t k_sectorSize = 4096;
constexpr uint64_t k_archiveBytes = 256ull << 20;

// The member plan is the reading benchmark's, over the same mixed data.
using Bench::FillMixed;
using Bench::Mix;

using Bench::MemberPlan;

// Every member is compressed here, the plain mark ignored (the reading
// benchmark keeps a quarter plain); a plain member would only add a copy to
// both sides.
std::vector<MemberPlan> PlanMembers()
{
    return Bench::PlanMembers(k_archiveBytes);
}

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

double CpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct LibraryRun {
    bool ok = false;
    double wall = 0, create = 0, write = 0, closeMember = 0, closeArchive = 0;
    double threadCpu = 0, processCpu = 0;
    uint64_t archiveSize = 0;
};

LibraryRun CreateWithLibrary(const std::string& path, const std::vector<MemberPlan>& plan, const uint8_t* data)
{
    LibraryRun r;
    std::remove(path.c_str());
    const double thread0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = Clock::now();
    IOUnit* unit = IOFileUnit::Create(path.c_str(),
                                      File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate);
    if (!unit)
        return r;
    QFileArchive archive = nullptr;
    QFileCreationSettings settings;
    settings.sectorSize = k_sectorSize;
    const bool created = QFileCreateArchive(unit, path.c_str(), 0, 0, &archive, &settings);
    IOUnit::Release(unit);
    if (!created)
        return r;
    const QCompMethod zlib{kCompMethodZlib, 0};
    bool ok = QFileSetCompression(archive, 1, &zlib);
    for (const MemberPlan& m : plan) {
        if (!ok)
            break;
        IOKarvoUnit* member = nullptr;
        auto a = Clock::now();
        ok = QFileCreateFile(archive, m.name.c_str(), m.size, Karvo::KRV_FILE_COMPRESSED, &member);
        auto b = Clock::now();
        r.create += Seconds(a, b);
        if (!ok)
            break;
        const bool written = QFileWriteFile(member, data + m.offset, m.size);
        auto c = Clock::now();
        r.write += Seconds(b, c);
        ok = QFileCloseFile(member) && written;
        r.closeMember += Seconds(c, Clock::now());
    }
    auto d = Clock::now();
    ok = QFileCloseArchive(archive) && ok;
    const auto t1 = Clock::now();
    r.closeArchive = Seconds(d, t1);
    r.wall = Seconds(t0, t1);
    r.threadCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    r.processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    std::error_code error;
    r.archiveSize = std::filesystem::file_size(path, error);
    r.ok = ok && !error;
    return r;
}

// compress2 on every 4 KiB sector of every member, one thread; answers the
// stored bytes (a sector that does not shrink counts raw, as the writer
// keeps it).
double CompressDirect(const std::vector<MemberPlan>& plan, const uint8_t* data, uint64_t* stored)
{
    std::vector<Bytef> out(compressBound(k_sectorSize));
    uint64_t total = 0;
    const auto t0 = Clock::now();
    for (const MemberPlan& m : plan) {
        for (uint32_t at = 0; at < m.size; at += k_sectorSize) {
            const uint32_t length = std::min(k_sectorSize, m.size - at);
            uLongf produced = out.size();
            if (compress2(out.data(), &produced, data + m.offset + at, length, Z_DEFAULT_COMPRESSION) != Z_OK ||
                produced >= length)
                produced = length;
            total += produced;
        }
    }
    const double seconds = Seconds(t0, Clock::now());
    *stored = total;
    return seconds;
}

// The library's own codec entry on the same sectors, one thread: what a
// sector costs the writer's workers, apart from the pool and the file.
double CompressWithCodec(const std::vector<MemberPlan>& plan, const uint8_t* data, uint64_t* stored)
{
    const QCompMethod zlib{kCompMethodZlib, 0};
    std::vector<uint8_t> out(k_sectorSize);
    uint64_t total = 0;
    const auto t0 = Clock::now();
    for (const MemberPlan& m : plan) {
        for (uint32_t at = 0; at < m.size; at += k_sectorSize) {
            const uint32_t length = std::min(k_sectorSize, m.size - at);
            uint32_t produced = length;
            bool needsChecksum = false;
            System_QComp::Compress(out.data(), &produced, &needsChecksum, data + m.offset + at, length, 1, &zlib);
            total += produced;
        }
    }
    const double seconds = Seconds(t0, Clock::now());
    *stored = total;
    return seconds;
}

// write(2) of `bytes` bytes in 1 MiB pieces: the cost of the stored data
// reaching the file, with no compression.
double WriteOnly(const std::string& path, uint64_t bytes)
{
    std::vector<uint8_t> piece(1 << 20, 0x5A);
    const auto t0 = Clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    for (uint64_t at = 0; at < bytes;) {
        const size_t n = size_t(std::min<uint64_t>(piece.size(), bytes - at));
        if (write(fd, piece.data(), n) != ssize_t(n))
            break;
        at += n;
    }
    close(fd);
    const double seconds = Seconds(t0, Clock::now());
    std::remove(path.c_str());
    return seconds;
}

}  // namespace

int main()
{
    // Removed with everything in it on every way out.
    const Varnholt::Test::TempFolder temp;
    if (temp.Path().empty())
        return 1;
    const std::string& folder = temp.Path();
    const std::string archivePath = folder + "/mixed.krv";

    const uint32_t physical = System::GetPhysicalCpuCount();
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("processors: %u physical, %u logical; load average %.1f\n", physical,
                std::thread::hardware_concurrency(), load[0]);

    const std::vector<MemberPlan> plan = PlanMembers();
    std::vector<uint8_t> data(k_archiveBytes);
    for (size_t i = 0; i < plan.size(); ++i)
        FillMixed(data.data() + plan[i].offset, plan[i].size, i);
    uint64_t sectors = 0, smallMembers = 0;
    for (const MemberPlan& m : plan) {
        sectors += (m.size + k_sectorSize - 1) / k_sectorSize;
        smallMembers += m.size <= 7 * k_sectorSize;
    }
    std::printf("%zu members, %llu sectors of 4 KiB, %llu members of 7 sectors or fewer (no workers)\n", plan.size(),
                static_cast<unsigned long long>(sectors), static_cast<unsigned long long>(smallMembers));

    // Best of two runs each; the first library run also warms the pool.
    uint64_t directStored = 0;
    double direct = 1e30;
    for (int i = 0; i < 2; ++i)
        direct = std::min(direct, CompressDirect(plan, data.data(), &directStored));
    uint64_t codecStored = 0;
    double codec = 1e30;
    for (int i = 0; i < 2; ++i)
        codec = std::min(codec, CompressWithCodec(plan, data.data(), &codecStored));
    LibraryRun best;
    best.wall = 1e30;
    bool ok = true;
    for (int i = 0; i < 2; ++i) {
        LibraryRun r = CreateWithLibrary(archivePath, plan, data.data());
        ok = ok && r.ok;
        if (r.ok && r.wall < best.wall)
            best = r;
    }
    std::remove(archivePath.c_str());
    if (!ok) {
        std::printf("creating the archive through the library FAILED\n");
        return 1;
    }
    const double writeOnly = WriteOnly(folder + "/write-only.bin", best.archiveSize);

    // What the pool's split allows when every sector costs the same: a write
    // of n sectors takes as long as its largest part.
    uint64_t longestParts = 0;
    for (const MemberPlan& m : plan) {
        const uint32_t n = (m.size + k_sectorSize - 1) / k_sectorSize;
        const SectorWorkerSplit split = ComputeSectorWorkerSplit(n, physical);
        uint32_t longest = 0;
        for (uint32_t p = 0; p < split.parts; ++p)
            longest = std::max(longest, split.sectorCount[p]);
        longestParts += longest;
    }
    const double splitBound = double(sectors) / double(longestParts);

    const double mib = double(k_archiveBytes) / (1 << 20);
    std::printf("(b) compress2 on 4 KiB sectors, one thread: %.2f s (%.0f MiB/s), %.1f MiB stored\n", direct,
                mib / direct, directStored / double(1 << 20));
    std::printf("(c) the library's codec call on the same sectors, one thread: %.2f s (%.0f MiB/s), %.1f MiB "
                "stored\n",
                codec, mib / codec, codecStored / double(1 << 20));
    std::printf("(a) library with the worker pool:           %.2f s (%.0f MiB/s), archive %.1f MiB\n", best.wall,
                mib / best.wall, best.archiveSize / double(1 << 20));
    const double ratio = direct / best.wall;
    std::printf("ratio (b)/(a): %.2f (goal >= 4 on 8 or more cores) %s%s\n", ratio, ratio >= 4 ? "met" : "MISSED",
                physical < 8 ? " [fewer than 8 physical cores: goal not applicable]" : "");
    std::printf("library time: create %.2f s, write %.2f s, close member %.2f s, close archive %.2f s\n", best.create,
                best.write, best.closeMember, best.closeArchive);
    std::printf("library CPU: calling thread %.2f s, whole process %.2f s (%.1f cores busy on average)\n",
                best.threadCpu, best.processCpu, best.processCpu / best.wall);
    std::printf("write(2) of the archive's bytes alone: %.2f s\n", writeOnly);
    std::printf("pool speed-up (c)/(a): %.2f; per-sector cost of compress2 against the codec call (b)/(c): %.2f\n",
                codec / best.wall, direct / codec);
    std::printf("best ratio the split allows (equal sector costs, no overhead): %.2f\n", splitBound);

    return 0;
}
