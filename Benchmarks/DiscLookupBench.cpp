// The disc dialog looks for its disc twice a second on the main thread, and
// machines with many containers or snaps have mount tables of thousands of
// lines. Over a fake mount table of 5,000 lines (bind mounts, anonymous file
// systems, loop devices of snaps, disk partitions and three optical discs in
// a fake sysfs tree; labels already read) this times InstallerFindDisc, and
// in the same run util-linux's findmnt reading and printing the same table.
// Goal: a lookup takes no longer than findmnt (ratio <= 1.0).
#include "Installer/Source/FrontEnd/Discs.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int k_lines = 5000;
constexpr int k_rounds = 200;

void WriteText(const std::string& path, const std::string& text)
{
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

void MakeFolders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

// A block device in the fake sysfs tree; type null: no device folder.
void AddDevice(const std::string& sys, const std::string& name, int major, int minor, const char* type)
{
    std::string folder = sys + "/devices/bench/block/" + name;
    MakeFolders(folder);
    std::string numbers = std::to_string(major) + ":" + std::to_string(minor);
    WriteText(folder + "/dev", numbers + "\n");
    ::symlink(folder.c_str(), (sys + "/dev/block/" + numbers).c_str());
    if (type != nullptr) {
        MakeFolders(folder + "/device");
        WriteText(folder + "/device/type", std::string(type) + "\n");
    }
}

std::string Line(int id, int major, int minor, const std::string& root, const std::string& mountPoint,
                 const std::string& type, const std::string& source)
{
    return std::to_string(id) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " " + root + " " +
           mountPoint + " rw,nosuid,nodev,relatime shared:" + std::to_string(id) + " - " + type + " " + source +
           " rw\n";
}

// The table: mostly what container hosts hold, with the discs spread out.
std::string MakeTable(const std::string& base, const std::string& sys)
{
    MakeFolders(sys + "/dev/block");
    AddDevice(sys, "sda", 8, 0, "0");
    for (int i = 0; i < 400; ++i) AddDevice(sys, "loop" + std::to_string(i), 7, i, nullptr);
    for (int i = 0; i < 3; ++i) AddDevice(sys, "sr" + std::to_string(i), 11, i, "5");
    std::string table;
    for (int i = 0; i < k_lines; ++i) {
        const std::string n = std::to_string(i);
        if (i == 1000 || i == 2500 || i == 4000) {
            int drive = i / 1500;
            std::string mountPoint = base + "/disc" + std::to_string(drive);
            MakeFolders(mountPoint + "/Data");
            if (drive == 2) WriteText(mountPoint + "/Data/Setup.KRV", "x");
            // Sources that do not exist: the names come from the mount points.
            table += Line(i + 20, 11, drive, "/", mountPoint, "iso9660", base + "/no-device-" + std::to_string(drive));
        } else if (i % 4 == 0) {
            table += Line(i + 20, 7, i % 400, "/", "/snap/package" + n + "/12", "squashfs", "/dev/loop" + n);
        } else if (i % 4 == 1) {
            table += Line(i + 20, 0, 50 + i, "/", "/var/lib/containers/overlay/" + n + "/merged", "overlay",
                          "overlay");
        } else if (i % 4 == 2) {
            table += Line(i + 20, 8, 1, "/var/lib/volumes/" + n, "/var/lib/containers/" + n + "/data", "ext4",
                          "/dev/sda1");
        } else {
            table += Line(i + 20, 0, 60 + i, "/", "/run/containers/" + n + "/shm", "tmpfs", "shm");
        }
    }
    return table;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// findmnt over the same file, its output discarded; false when it fails.
bool RunFindmnt(const std::string& table)
{
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("findmnt", "findmnt", "--tab-file", table.c_str(), "--raw", "-o", "TARGET,SOURCE,MAJ:MIN",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

int main()
{
    // The fake drives share kernel names with real ones: no eject may reach
    // this machine's udisks2.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/varnholt-bench-bus", 1);
    char pattern[] = "/tmp/varnholt-disc-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const std::string base = pattern;
    FrontEnd::VolumeSources sources;
    sources.mountTable = base + "/mountinfo";
    sources.sysfsRoot = base + "/sys";
    WriteText(sources.mountTable, MakeTable(base, sources.sysfsRoot));

    // The labels are read on the first lookup and kept.
    const std::string expected = FrontEnd::InstallerFindDisc("DISC2", "Data\\Setup.KRV", sources);
    bool ok = !expected.empty();

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < k_rounds; ++i) ok = ok && FrontEnd::InstallerFindDisc("DISC2", "Data\\Setup.KRV", sources) == expected;
    const double lookup = Seconds(start, std::chrono::steady_clock::now()) / k_rounds;

    start = std::chrono::steady_clock::now();
    std::size_t volumes = 0;
    for (int i = 0; i < k_rounds; ++i) volumes += Varnholt::Platform::ListVolumes(sources).size();
    const double listing = Seconds(start, std::chrono::steady_clock::now()) / k_rounds;

    start = std::chrono::steady_clock::now();
    for (int i = 0; i < k_rounds; ++i) FrontEnd::EjectOpticalVolumes(sources); // the tick's other half; ejects once
    const double eject = Seconds(start, std::chrono::steady_clock::now()) / k_rounds;

    start = std::chrono::steady_clock::now();
    bool findmntOk = true;
    for (int i = 0; i < k_rounds / 4; ++i) findmntOk = findmntOk && RunFindmnt(sources.mountTable);
    const double findmnt = Seconds(start, std::chrono::steady_clock::now()) / (k_rounds / 4);

    std::printf("mount table: %d lines, 3 optical discs, the match on the last\n", k_lines);
    std::printf("InstallerFindDisc: %.3f ms a lookup%s\n", lookup * 1e3, ok ? "" : " (WRONG ANSWER)");
    std::printf("  of which reading the table: %.3f ms (%zu volumes)\n", listing * 1e3, volumes / k_rounds);
    std::printf("EjectOpticalVolumes with nothing new to eject: %.3f ms\n", eject * 1e3);
    std::printf("one tick (lookup and eject): %.3f ms\n", (lookup + eject) * 1e3);
    if (findmntOk) {
        const double ratio = lookup / findmnt;
        std::printf("findmnt --tab-file (same table, printed): %.3f ms\n", findmnt * 1e3);
        std::printf("ratio lookup/findmnt: %.2f (goal <= 1.0) %s\n", ratio, ratio <= 1.0 ? "met" : "MISSED");
    } else {
        std::printf("findmnt could not be run: no ratio\n");
    }

    ::nftw(
        base.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path), 0; }, 16,
        FTW_DEPTH | FTW_PHYS);
    return ok ? 0 : 1;
}
