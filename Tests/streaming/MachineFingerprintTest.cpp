// The machine fingerprint: stable on one machine, a fixed record layout, and
// a random hardware address when the machine has neither a default route nor
// an ethers entry.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Streaming/Fingerprint/MachineFingerprint.h"
#include "Support/TemporaryFolder.h"

namespace
{

// Computes the 16-byte fingerprint from the real machine, from fixed sources and from failing
// ones, and compares digests as hex text so that a mismatch is readable. SetSourcesHookForTesting
// replaces the gathering of all sources, while SetSystemFilesForTesting replaces only the route
// table and the host name looked up. Both settings outlast the call that makes them, so the tests
// pass null afterwards to bring the real sources back for later tests.
std::string Hex(const std::uint8_t* bytes, std::size_t length)
{
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out += pair;
    }
    return out;
}

// Fills every source with a constant, so the digest depends only on how the record is laid out and
// hashed. The memory and volume sizes are both above 32 bits, so cutting either one short would
// change the digest.
bool KnownSources(Fingerprint::FingerprintSources& sources)
{
    sources.hostName = "varnholt-test";
    const std::uint8_t address[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(sources.address, address, 6);
    sources.cpu = {1, 0x105, 4, 8};
    sources.memory = 17179869184ull;
    sources.volumeSize = 500107862016ull;
    return true;
}

bool FailingSources(Fingerprint::FingerprintSources&) { return false; }

// The ASSERT leaves only this function, so a caller goes on even when the file could not be
// opened.
void WriteFile(const std::string& path, const std::string& text)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

// The title line of Linux's /proc/net/route, placed in front of each test table so that the reader
// meets the real layout.
const char* k_routeHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(MachineFingerprint, SameBytesOnEveryCall)
{
    std::uint8_t first[16], second[16];
    ASSERT_TRUE(MachineFingerprint(first));
    ASSERT_TRUE(MachineFingerprint(second));
    EXPECT_EQ(Hex(first, 16), Hex(second, 16));
}

TEST(MachineFingerprint, KnownRecordGivesKnownDigest)
{
    // The layout is part of every machine's id: this digest must never change.
    Fingerprint::SetSourcesHookForTesting(KnownSources);
    std::uint8_t out[16];
    EXPECT_TRUE(MachineFingerprint(out));
    Fingerprint::SetSourcesHookForTesting(nullptr);
    EXPECT_EQ(Hex(out, 16), "a44a32952ab6a12b13831440de07c8c4");
}

TEST(MachineFingerprint, FailedSourcesLeaveTheOutputAlone)
{
    Fingerprint::SetSourcesHookForTesting(FailingSources);
    std::uint8_t out[16];
    // A known fill makes a stray write visible: each byte must still be 0x5A after the failed
    // call.
    std::memset(out, 0x5A, sizeof out);
    EXPECT_FALSE(MachineFingerprint(out));
    Fingerprint::SetSourcesHookForTesting(nullptr);
    for (std::uint8_t byte : out) EXPECT_EQ(byte, 0x5A);
}

TEST(MachineFingerprint, DefaultRouteIsTheLowestMetricDefault)
{
    Varnholt::Test::TemporaryFolder folder;
    const struct
    {
        // A destination of 00000000 marks a default route and the seventh column is its metric, so
        // wlan0 with 100 beats eth0 with 600. In the next table "../x" has the lowest metric, 0,
        // but is not accepted as an interface name, and the garbage line is passed over, which
        // leaves eth1.
        std::string table;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", ""},
        {"eth0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "wlan0"},
        {"eth1\t00000000\t0100A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
         "garbage\n"
         "../x\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "eth1"},
        {std::string(2000, 'x') + "\n", ""},
    };
    int index = 0;
    for (const auto& entry : cases) {
        // Each case gets its own file, route0, route1 and so on, so no table is read in place of
        // another.
        const std::string path = folder.Path() + "/route" + std::to_string(index++);
        WriteFile(path, std::string(k_routeHeader) + entry.table);
        EXPECT_EQ(Fingerprint::DefaultRouteInterface(path.c_str()), entry.expected) << entry.table;
    }
    // A table that can't be opened gives the same empty name as one without a default route.
    EXPECT_EQ(Fingerprint::DefaultRouteInterface((folder.Path() + "/missing").c_str()), "");
}

TEST(MachineFingerprint, RandomAddressWithoutRouteOrEthersEntry)
{
    Varnholt::Test::TemporaryFolder folder;
    const std::string route = folder.Path() + "/route";
    WriteFile(route, k_routeHeader);
    // Names under .invalid are reserved and never resolve, so this host should have no ethers
    // entry; with the header-only table, neither source can supply an address.
    Fingerprint::SetSystemFilesForTesting(route.c_str(), "no-such-host.varnholt.invalid");
    std::uint8_t first[6], second[6];
    std::srand(1);
    Fingerprint::ReadHardwareAddress(first);
    std::srand(2);
    Fingerprint::ReadHardwareAddress(second);
    std::uint8_t firstPrint[16], secondPrint[16];
    // The same two seeds are used again for the full fingerprint, to show that a different address
    // alone changes the digest.
    std::srand(1);
    ASSERT_TRUE(MachineFingerprint(firstPrint));
    std::srand(2);
    ASSERT_TRUE(MachineFingerprint(secondPrint));
    Fingerprint::SetSystemFilesForTesting(nullptr, nullptr);
    EXPECT_NE(Hex(first, 6), Hex(second, 6));
    EXPECT_NE(Hex(firstPrint, 16), Hex(secondPrint, 16));
}

TEST(MachineFingerprint, WorkingVolumeSize)
{
    const std::uint64_t here = Fingerprint::WorkingVolumeSize();
    EXPECT_GT(here, 0u);
    // A working directory removed under the program has no path any more
    // (getcwd fails), so no volume is found.
    Varnholt::Test::TemporaryFolder folder;
    // The working directory belongs to the whole process, so it is saved here and must be restored
    // for the tests that follow.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    const std::string gone = folder.Path() + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    // The result is kept and checked only after the chdir back, so the directory is restored
    // before the expectation is judged.
    const std::uint64_t removed = Fingerprint::WorkingVolumeSize();
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(removed, 0u);
}

} // namespace
