// Repacking the 256 MiB of mixed files of the archive benchmarks (about 366
// files of 4 KiB to 16 MiB), written once into a source folder and read once
// before timing so that every side starts from the same cached inputs. Each
// repack run is timed from loading its file list to the end of resolution:
// validation, size, conflict check, creation of the working objects,
// preflight, execute (with the archive's flushes and read-back) and
// resolution with its syncs.
//
//   into an archive: one `repack_into type="krv"` block with a pass-through
//     repack per file, against creating the same archive directly with the
//     archive library (same sector size, compression list {0x02, 0x02},
//     CRC-32 and MD5, same names) under a temporary name, closed, synced and
//     renamed into place. Goal: at most 1.15 times the library's time.
//   into a folder: the same files through a `repack_into type="file"` block
//     into a new folder, against `cp -r` of the tree followed by `sync` (one
//     child process). Goal: at most 1.3 times its time.
//
// Runs alternate, best of three. Afterwards the archive is checked with
// `krvtool verify` and the folder's files compared with the sources.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchmarkData.h"
#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "InstallerState.h"
#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/QFile.h"
#include "Support/TestSupport.h"
#include "System/File/FileStack.h"

using namespace Varnholt;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t k_totalBytes = 256ull << 20;
constexpr std::uint32_t k_createCompressed = 0x200;

double Seconds(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

std::string DiskName(const std::string& memberName)
{
    std::string name = memberName;
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

bool WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

std::vector<char> ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct RepackRun {
    bool ok = false;
    double total = 0, before = 0, execute = 0, resolve = 0;
};

// The file list of one block holding one pass-through repack per file.
std::string FileList(const std::string& source, const std::string& block, const std::vector<Bench::MemberPlan>& plan,
                     const std::string& prefix)
{
    std::string text = "<then><pass/><source location=\"root\"><target location=\"root\">" + block;
    for (const Bench::MemberPlan& m : plan)
        text += "<repack input0=\"" + source + "/" + DiskName(m.name) + "\" to=\"" + prefix + m.name + "\" size=\"" +
                std::to_string(m.size) + "\"/>";
    return text + "</repack_into></target></source></then>";
}

RepackRun RunRepack(const std::string& listPath, const std::string& installFolder)
{
    RepackRun run;
    g_installerState.Reset();
    g_conflictManager.Reset();
    g_installerState.SetString(k_installPath, installFolder);
    OperationList list;
    std::vector<InstallerStatus> statuses;
    const auto t0 = Clock::now();
    bool ok = !LoadFileListFromFile(listPath.c_str(), list).IsFatal();
    ok = ok && list.RunValidate(statuses) && list.RunCalculate(statuses) && list.RunConflictCheck(statuses);
    ok = ok && g_conflictManager.CreateAllObjects(statuses) && list.RunPreflight(statuses);
    const auto t1 = Clock::now();
    ok = ok && list.RunExecute(statuses) && list.RunPostflight(statuses);
    const auto t2 = Clock::now();
    ok = ok && g_conflictManager.ResolveConflicts(statuses);
    const auto t3 = Clock::now();
    if (!ok) {
        for (const InstallerStatus& status : statuses)
            if (status.IsFatal())
                std::fprintf(stderr, "repack: %s\n", status.GetText());
        g_conflictManager.UncreateAllObjects(statuses);
    }
    run.ok = ok;
    run.before = Seconds(t0, t1);
    run.execute = Seconds(t1, t2);
    run.resolve = Seconds(t2, t3);
    run.total = Seconds(t0, t3);
    g_installerState.Reset();
    g_conflictManager.Reset();
    return run;
}

double RunLibrary(const std::string& path, const std::vector<Bench::MemberPlan>& plan, const std::uint8_t* data)
{
    const std::string temporary = path + ".temp";
    std::remove(temporary.c_str());
    const auto t0 = Clock::now();
    IOUnit* unit = IOFileUnit::Create(temporary.c_str(),
                                      File::OpenRead | File::OpenWrite | File::OpenNoLock | File::OpenCreateOrTruncate);
    if (unit == nullptr)
        return -1;
    QFileArchive archive = nullptr;
    const bool created = QFileCreateArchive(unit, temporary.c_str(), 2000, 0, &archive, nullptr);
    IOUnit::Release(unit);
    if (!created)
        return -1;
    const QCompMethod zlib[] = {{0x02, 0x02}};
    bool ok = QFileSetCompression(archive, 1, zlib) && QFileSetChecksumFlags(archive, 5);
    for (const Bench::MemberPlan& m : plan) {
        IOKarvoUnit* member = nullptr;
        ok = ok && QFileCreateFile(archive, m.name.c_str(), m.size, 0x1 | k_createCompressed, &member);
        ok = ok && QFileWriteFile(member, data + m.offset, m.size);
        if (member != nullptr)
            ok = QFileCloseFile(member) && ok;
    }
    ok = QFileCloseArchive(archive) && ok;
    const int descriptor = open(temporary.c_str(), O_RDONLY);
    ok = ok && descriptor >= 0 && fsync(descriptor) == 0;
    if (descriptor >= 0)
        close(descriptor);
    ok = ok && std::rename(temporary.c_str(), path.c_str()) == 0;
    const auto t1 = Clock::now();
    return ok ? Seconds(t0, t1) : -1;
}

double RunCopy(const std::string& source, const std::string& target)
{
    std::filesystem::remove_all(target);
    const std::string command = "cp -r '" + source + "' '" + target + "' && sync";
    const auto t0 = Clock::now();
    const int status = std::system(command.c_str());
    const auto t1 = Clock::now();
    return status == 0 ? Seconds(t0, t1) : -1;
}

void Report(const char* what, double repack, double other, double goal)
{
    const double ratio = other > 0 ? repack / other : 0;
    std::printf("%-34s %8.3f s against %8.3f s: %.2f (goal <= %.2f) %s\n", what, repack, other, ratio, goal,
                ratio > 0 && ratio <= goal ? "met" : "MISSED");
}

void Breakdown(const char* what, const RepackRun& run)
{
    std::printf("  %s: before execute %.3f s, execute (writing, flushes with their read-back, the release) %.3f s, "
                "resolution with its syncs %.3f s\n",
                what, run.before, run.execute, run.resolve);
}

}  // namespace

int main()
{
    Test::TempFolder folder(".");
    const std::string base = std::filesystem::absolute(folder.Path()).lexically_normal().string();
    const std::string source = base + "/source";
    const std::vector<Bench::MemberPlan> plan = Bench::PlanMembers(k_totalBytes);
    std::vector<std::uint8_t> data(k_totalBytes);
    Bench::FillMixed(data.data(), data.size(), 1);
    std::filesystem::create_directories(source + "/data");
    for (const Bench::MemberPlan& m : plan)
        if (!WriteWhole(source + "/" + DiskName(m.name), data.data() + m.offset, m.size)) {
            std::fprintf(stderr, "cannot write the source files\n");
            return 1;
        }
    // Read once, so both sides start from the same cached inputs.
    std::uint64_t checksum = 0;
    for (const Bench::MemberPlan& m : plan)
        checksum += ReadWhole(source + "/" + DiskName(m.name)).size();
    std::printf("RepackBench: %zu files, %llu bytes\n", plan.size(), static_cast<unsigned long long>(checksum));

    const std::string archiveOut = base + "/archive";
    const std::string folderOut = base + "/folder";
    std::filesystem::create_directories(archiveOut);
    std::filesystem::create_directories(folderOut);
    const std::string archiveList = base + "/archive.xml";
    const std::string folderList = base + "/folder.xml";
    {
        std::ofstream(archiveList) << FileList(
            source, "<repack_into type=\"krv\" conflict=\"replace\" container=\"" + archiveOut + "/repack.krv\">", plan,
            "");
        std::ofstream(folderList) << FileList(source, "<repack_into type=\"file\" conflict=\"replace\">", plan,
                                              folderOut + "/copy/");
    }

    RepackRun bestArchive, bestFolder;
    double bestLibrary = 0, bestCopy = 0;
    bool ok = true;
    for (int round = 0; round < 3 && ok; ++round) {
        std::filesystem::remove(archiveOut + "/repack.krv");
        const RepackRun archive = RunRepack(archiveList, archiveOut);
        const double library = RunLibrary(archiveOut + "/library.krv", plan, data.data());
        std::filesystem::remove_all(folderOut + "/copy");
        const RepackRun copied = RunRepack(folderList, folderOut);
        const double cp = RunCopy(source, folderOut + "/cp");
        ok = archive.ok && copied.ok && library > 0 && cp > 0;
        if (round == 0 || archive.total < bestArchive.total)
            bestArchive = archive;
        if (round == 0 || copied.total < bestFolder.total)
            bestFolder = copied;
        if (round == 0 || library < bestLibrary)
            bestLibrary = library;
        if (round == 0 || cp < bestCopy)
            bestCopy = cp;
    }
    if (!ok) {
        std::fprintf(stderr, "RepackBench: a run failed\n");
        return 1;
    }
    Report("into an archive vs the library", bestArchive.total, bestLibrary, 1.15);
    Breakdown("archive", bestArchive);
    Report("into a folder vs cp -r and sync", bestFolder.total, bestCopy, 1.3);
    Breakdown("folder", bestFolder);

    // A benchmark build has no tests and so no krvtool; the test builds'
    // are asked in turn.
    std::string tool;
    for (const char* folderName : {"/bin", "/../build/bin", "/../build-asan/bin"}) {
        const std::string candidate = std::string(VARNHOLT_BIN_DIR) + folderName + "/krvtool";
        if (tool.empty() && access(candidate.c_str(), X_OK) == 0)
            tool = candidate;
    }
    bool verified = false;
    if (!tool.empty()) {
        const std::string verify = "'" + tool + "' verify '" + archiveOut + "/repack.krv' > /dev/null 2>&1";
        verified = std::system(verify.c_str()) == 0;
    }
    bool same = true;
    for (const Bench::MemberPlan& m : plan)
        same = same && ReadWhole(folderOut + "/copy/" + DiskName(m.name)) ==
                           std::vector<char>(data.begin() + static_cast<std::ptrdiff_t>(m.offset),
                                             data.begin() + static_cast<std::ptrdiff_t>(m.offset + m.size));
    std::printf("  krvtool verify: %s; folder equals the sources: %s\n",
                tool.empty() ? "not built (skipped)"
                : verified   ? "accepted"
                             : "REFUSED",
                same ? "yes" : "NO");
    return (tool.empty() || verified) && same ? 0 : 1;
}
