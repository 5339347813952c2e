// Patch containers: how a changed file travels in a patch archive.
//
// A container is a 24-byte header that names the source file by size and
// CRC-32, followed by one of four payloads: the new file stored whole, an Ogg
// Vorbis sound that becomes a WAV file, a binary difference in the BSDIFF40
// layout (raw blocks, 4-byte sign-magnitude numbers), or that difference
// packed with zero-run compression. Header, all numbers little-endian:
//
//   0  u16  header size, 24          4  u32  CRC-32 of the source
//   2  u8   format version, 4        8  u32  source size
//   3  u8   kind (1, 2, 4 or 16)    12  u32  target size
//                                   16  8 bytes, not read
//
// Containers come from patch archives and are outside input: every length is
// checked before it is read and every size before it is allocated, and a
// container never yields a file other than the one it was made for.
#pragma once

#include <cstdint>

#include "InstallerStatus.h"
#include "System/Memory/Memory.h"

class RepackWorkBuffer;

namespace VNUpdate
{

inline constexpr std::uint32_t k_headerSize = 24;
inline constexpr std::uint8_t k_formatVersion = 4;
// The smallest kind-2 container: the header and the BSDIFF40 header.
inline constexpr std::uint32_t k_minimumBSDiffSize = 56;

enum ContainerKind : std::uint8_t
{
    k_kindStored = 1,
    k_kindBSDiff = 2,
    k_kindZeroRunBSDiff = 4,
    k_kindOgg = 16,
};

// Checks the container against its source and makes the new file in output.
// storedCRC is the source's CRC-32 when it is known (an archive member's),
// 0 to have it computed. Every failure is an ERROR whose text starts with
// "{ErrorApplyingPatch%s} " for patchName; the output then holds nothing
// usable and must not be handed on.
InstallerStatus PTCApply(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                         const std::uint8_t* source, std::uint32_t sourceLength, std::uint32_t storedCRC,
                         RepackWorkBuffer& output);

// Where PTCApplyToSink hands the new file, piece by piece and in order.
class PatchOutputSink
{
  public:
    virtual ~PatchOutputSink() = default;
    // Takes the next size bytes of the new file; false ends the apply as a
    // failure.
    virtual bool Take(const std::uint8_t* bytes, std::uint32_t size) = 0;
};

// Whether the container is a binary difference (kind 2 or 4), which
// PTCApplyToSink can apply.
bool PTCIsDifference(const std::uint8_t* container, std::uint32_t length);

// The target size the container's header states (0 for a short container).
std::uint32_t PTCTargetSize(const std::uint8_t* container, std::uint32_t length);

// As PTCApply for a difference container, but the new file is made in the
// window of windowSize bytes and handed to sink each time the window fills,
// so that a large file is never held whole. The checks and the failures are
// PTCApply's; after a failure the sink may have taken part of a file that
// must not be used.
InstallerStatus PTCApplyToSink(const char* patchName, const std::uint8_t* container, std::uint32_t length,
                               const std::uint8_t* source, std::uint32_t sourceLength, std::uint32_t storedCRC,
                               std::uint8_t* window, std::uint32_t windowSize, PatchOutputSink& sink);

// Whether applying the container needs its source: true unless it is a
// stored file or a sound.
bool PTCRequiresSource(const std::uint8_t* container, std::uint32_t length);

// Applies a kind-2 or kind-4 container to the source into exactly
// outputLength bytes of output.
bool PTCApply_BSDiff(const std::uint8_t* container, std::uint32_t length, std::uint8_t* output,
                     std::uint32_t outputLength, const std::uint8_t* source, std::uint32_t sourceLength);

// Unpacks a kind-4 container into the kind-2 container it was packed from.
// False for a malformed one, with nothing allocated when its stated length
// is impossible.
bool PTCExpandZeroRuns(const std::uint8_t* container, std::uint32_t length,
                       Varnholt::Memory::ByteBuffer& unpacked);

// Applies a kind-2 container to the source into exactly outputLength bytes.
bool ApplyBSDiffPayload(const std::uint8_t* container, std::uint32_t length, std::uint8_t* output,
                        std::uint32_t outputLength, const std::uint8_t* source, std::uint32_t sourceLength);

} // namespace VNUpdate
