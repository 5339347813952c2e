// The machine fingerprint: a 16-byte digest that stays the same on the same
// machine, from its host name, the hardware address of its default network
// interface, its processor record, its installed memory and the size of the
// volume that holds the working directory. The statistics announce takes its
// first bytes as the machine's peer id.
//
// Thread safety: the sources are read afresh at every call; the test hooks
// must be set while no fingerprint is being made.
#pragma once

#include <cstdint>
#include <string>

#include "System/Services/Services.h"

// Writes the fingerprint; false only when the processor record cannot be had
// (out is then not written).
bool MachineFingerprint(std::uint8_t out[16]);

namespace Fingerprint
{

// The values that are digested.
struct FingerprintSources
{
    std::string hostName;
    std::uint8_t address[6] = {};
    Varnholt::System::CpuInfo cpu = {};
    std::uint64_t memory = 0;
    std::uint64_t volumeSize = 0;
};

// Reads every source from the machine; false when the processor record fails.
bool GatherFingerprintSources(FingerprintSources& sources);

// The digest of a record. The byte layout must never change, or a machine
// would change its id: the host name's bytes and a NUL, the 6 address bytes,
// the four u32 fields of the processor record, the memory as a u64 and the
// volume size as a u64, every number little-endian. The first 16 bytes of the
// record's SHA-1.
void DigestFingerprintSources(const FingerprintSources& sources, std::uint8_t out[16]);

// The 6-byte hardware address: that of the interface carrying the default
// IPv4 route, else the ethers entry of "localhost", else six bytes of rand.
void ReadHardwareAddress(std::uint8_t out[6]);

// The total size in bytes of the volume holding the working directory (its
// nearest existing parent while the folder is missing); 0 when none is found.
std::uint64_t WorkingVolumeSize();

// The interface of the default IPv4 route (destination 00000000, lowest
// metric) in a route table in the format of /proc/net/route; "" when none.
std::string DefaultRouteInterface(const char* routeTablePath);

// Test hooks. Sources replaces the gathering of sources (null: the machine's
// own). Files names the route table read and the host looked up in the ethers
// database (null: "/proc/net/route" and "localhost").
using SourcesHook = bool (*)(FingerprintSources& sources);
void SetSourcesHookForTesting(SourcesHook hook);
void SetSystemFilesForTesting(const char* routeTablePath, const char* ethersHost);

} // namespace Fingerprint
