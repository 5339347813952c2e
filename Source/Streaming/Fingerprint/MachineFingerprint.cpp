// The machine fingerprint and its sources on Linux.

#include "Streaming/Fingerprint/MachineFingerprint.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ether.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Packages/Crypto/SHA1.h"

namespace
{

constexpr std::uint32_t k_hostNameSize = 256;
constexpr std::size_t k_maximumLineLength = 512;

// Null means the sources are read from the machine itself.
Fingerprint::SourcesHook g_sourcesHook = nullptr;
std::string g_routeTablePath = "/proc/net/route";
std::string g_ethersHost = "localhost";

std::string HostName()
{
    char name[k_hostNameSize + 1] = {};
    // The placeholder is digested like a real name, so a missing host name does not fail the
    // fingerprint.
    if (gethostname(name, k_hostNameSize) != 0) return "<unknown>";
    name[k_hostNameSize] = '\0'; // gethostname need not terminate a cut name
    return name;
}

// Reads one line of at most k_maximumLineLength bytes; the rest of a longer
// line is skipped, so a strange file cannot make a line grow without end.
bool ReadBoundedLine(std::FILE* file, std::string& line)
{
    line.clear();
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
        if (line.size() < k_maximumLineLength) line.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts, and so does an empty line; only the end of the
    // file with nothing read returns false.
    return c != EOF || !line.empty();
}

// An interface name that can be used as one path component below /sys.
bool IsPlainInterfaceName(const std::string& name)
{
    // IFNAMSIZ includes the terminating NUL, so the longest name accepted has IFNAMSIZ - 1
    // characters.
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos;
}

bool AddressFromInterfaces(const std::string& interface, std::uint8_t out[6])
{
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface is listed once per address, and only the AF_PACKET entry carries its
        // hardware address. Entries without an address have a null ifa_addr.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        if (entry->ifa_name == nullptr || interface != entry->ifa_name) continue;
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(entry->ifa_addr);
        // A shorter hardware address could not fill the six bytes, so the search goes on and out
        // stays untouched.
        if (link->sll_halen < 6) continue;
        std::memcpy(out, link->sll_addr, 6);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

// "/sys/class/net/<interface>/address" holds "xx:xx:xx:xx:xx:xx".
bool AddressFromSysfs(const std::string& interface, std::uint8_t out[6])
{
    const std::string path = "/sys/class/net/" + interface + "/address";
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) return false;
    std::string line;
    const bool read = ReadBoundedLine(file, line);
    std::fclose(file);
    // The %x conversion writes unsigned ints, so the values are narrowed afterwards, and out
    // changes only once all six have parsed.
    unsigned int bytes[6];
    if (!read || std::sscanf(line.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &bytes[0], &bytes[1], &bytes[2],
                             &bytes[3], &bytes[4], &bytes[5]) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(bytes[i]);
    return true;
}

bool AddressFromEthers(std::uint8_t out[6])
{
    // Looks the host up in the system's ethers database; a nonzero result means it has no entry.
    struct ether_addr address = {};
    if (ether_hostton(g_ethersHost.c_str(), &address) != 0) return false;
    std::memcpy(out, address.ether_addr_octet, 6);
    return true;
}

// Fixes the byte order, so the digest does not depend on the processor's own: 0x1234 in 4 bytes
// becomes 34 12 00 00.
void PutLittleEndian(std::uint8_t* out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Only missing CPU information fails the gathering. The host name, hardware address and volume
// size have substitutes of their own.
bool GatherFromMachine(Fingerprint::FingerprintSources& sources)
{
    if (!Varnholt::System::GetCpuInfo(sources.cpu)) return false;
    sources.hostName = HostName();
    Fingerprint::ReadHardwareAddress(sources.address);
    sources.memory = Varnholt::System::GetPhysicalMemory();
    sources.volumeSize = Fingerprint::WorkingVolumeSize();
    return true;
}

} // namespace

namespace Fingerprint
{

// Returns the interface of the default route with the lowest metric, or an empty name when the
// table cannot be read or has none. Routes through eth0 at metric 100 and wlan0 at 600 give eth0;
// on equal metrics the earlier line wins.
std::string DefaultRouteInterface(const char* routeTablePath)
{
    std::FILE* file = std::fopen(routeTablePath, "re");
    if (file == nullptr) return std::string();
    std::string line, best;
    unsigned long bestMetric = ULONG_MAX;
    bool header = true;
    while (ReadBoundedLine(file, line)) {
        if (header) { // the first line names the columns
            header = false;
            continue;
        }
        // Room for the 16 characters the scan may store and a NUL. A name that fills all 16 is
        // then refused as too long, so a cut name is never taken for a real one.
        char name[IFNAMSIZ + 1] = {};
        char destination[9] = {};
        unsigned long metric = 0;
        // Iface Destination Gateway Flags RefCnt Use Metric ...
        if (std::sscanf(line.c_str(), "%16s %8s %*s %*s %*s %*s %lu", name, destination, &metric) != 3) {
            continue;
        }
        if (std::strcmp(destination, "00000000") != 0 || !IsPlainInterfaceName(name)) continue;
        // The test for an empty best lets the first route in whatever its metric, even one equal
        // to the starting ULONG_MAX.
        if (best.empty() || metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    std::fclose(file);
    return best;
}

// Tries the default route's interface through the interface list, then through sysfs, then the
// ethers entry. It reports no failure, so each path has to leave all six bytes filled.
void ReadHardwareAddress(std::uint8_t out[6])
{
    const std::string interface = DefaultRouteInterface(g_routeTablePath.c_str());
    if (!interface.empty() && (AddressFromInterfaces(interface, out) || AddressFromSysfs(interface, out))) {
        return;
    }
    if (AddressFromEthers(out)) return;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(std::rand() % 256);
}

std::uint64_t WorkingVolumeSize()
{
    // glibc's realpath refuses the empty path, so the working directory
    // comes from getcwd.
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) return 0;
    std::string path = buffer;
    for (;;) {
        struct statvfs volume = {};
        if (statvfs(path.c_str(), &volume) == 0) {
            // f_blocks counts units of f_frsize, not f_bsize. This is the volume's total size, not
            // its free space, so writing files does not alter the fingerprint.
            return static_cast<std::uint64_t>(volume.f_blocks) * volume.f_frsize;
        }
        // A folder removed under us: its nearest existing parent is on the
        // same volume as far as anyone can tell.
        if (errno != ENOENT && errno != ENOTDIR) return 0;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || path == "/") return 0;
        // Climbs one folder per round: "/a/b" becomes "/a", then "/". When the only slash is the
        // leading one it is kept, so the root is tried too before the loop gives up.
        path.erase(slash == 0 ? 1 : slash);
    }
}

// Digests the host name, a NUL, the address and 32 bytes of numbers; for the name "pc" that is 2 +
// 1 + 6 + 32 = 41 bytes. Changing the order, a width or the byte order changes the fingerprint of
// every machine.
void DigestFingerprintSources(const FingerprintSources& sources, std::uint8_t out[16])
{
    std::string record(sources.hostName.c_str()); // up to the first NUL, as a C text
    record.push_back('\0');
    record.append(reinterpret_cast<const char*>(sources.address), 6);
    std::uint8_t numbers[4 * 4 + 8 + 8];
    PutLittleEndian(numbers + 0, sources.cpu.valid, 4);
    PutLittleEndian(numbers + 4, sources.cpu.features, 4);
    PutLittleEndian(numbers + 8, sources.cpu.physicalCores, 4);
    PutLittleEndian(numbers + 12, sources.cpu.logicalProcessors, 4);
    PutLittleEndian(numbers + 16, sources.memory, 8);
    PutLittleEndian(numbers + 24, sources.volumeSize, 8);
    record.append(reinterpret_cast<const char*>(numbers), sizeof numbers);

    std::uint8_t digest[Varnholt::SHA1::k_digestLength];
    Varnholt::SHA1::Digest(digest, record.data(), static_cast<std::uint32_t>(record.size()));
    // Keeps the first 16 of SHA-1's 20 bytes.
    std::memcpy(out, digest, 16);
}

bool GatherFingerprintSources(FingerprintSources& sources)
{
    // A hook replaces the whole gathering, and its false fails the fingerprint just as the
    // machine's would.
    return g_sourcesHook != nullptr ? g_sourcesHook(sources) : GatherFromMachine(sources);
}

void SetSourcesHookForTesting(SourcesHook hook) { g_sourcesHook = hook; }

// A null argument restores that setting's default. The texts are copied, so the caller's need not
// outlive the call.
void SetSystemFilesForTesting(const char* routeTablePath, const char* ethersHost)
{
    g_routeTablePath = routeTablePath != nullptr ? routeTablePath : "/proc/net/route";
    g_ethersHost = ethersHost != nullptr ? ethersHost : "localhost";
}

} // namespace Fingerprint

// When the sources cannot be gathered, returns false and leaves out unwritten.
bool MachineFingerprint(std::uint8_t out[16])
{
    Fingerprint::FingerprintSources sources;
    if (!Fingerprint::GatherFingerprintSources(sources)) return false;
    Fingerprint::DigestFingerprintSources(sources, out);
    return true;
}
