// Writes patch containers for tests, fuzz seeds and benchmarks: stored
// files, BSDIFF40 differences from a list of (x, y, z) triples with their
// diff and extra bytes, their zero-run packed form, and the container of a
// patch written by Debian's bsdiff (bzip2-compressed blocks and 8-byte
// sign-magnitude numbers), turned into raw blocks, 4-byte numbers and
// 12-byte triples. A test utility, not part of the installer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varnholt::Test::PatchContainerBuilder {

using Bytes = std::vector<std::uint8_t>;

// The 24-byte header; every field may be set to something wrong.
struct Header {
    std::uint16_t headerSize = 24;
    std::uint8_t version = 4;
    std::uint8_t kind = 2;
    std::uint32_t sourceCRC = 0;
    std::uint32_t sourceSize = 0;
    std::uint32_t targetSize = 0;
};

// A header naming the source (its size and CRC-32) and the target size.
Header HeaderFor(std::uint8_t kind, const Bytes& source, std::uint32_t targetSize);
Bytes MakeHeader(const Header& header);

// Kind 1: the header and the new file.
Bytes Stored(const Bytes& target);

// One control triple: x bytes from the diff block added to the source, y
// bytes from the extra block, then the source position moves by z.
struct Triple {
    std::int64_t x;
    std::int64_t y;
    std::int64_t z;
};

// A BSDIFF40 payload. Every field is written as given, so a test can make it
// wrong; a number beyond 2^31 - 1 in magnitude is refused (std::out_of_range).
struct Difference {
    std::vector<Triple> triples;
    Bytes diff;
    Bytes extra;
    // The stored lengths and new size; -1 takes the true value (the control
    // block's and diff block's lengths, the header's target size).
    std::int64_t controlLength = -1;
    std::int64_t diffLength = -1;
    std::int64_t newSize = -1;
};

// Kind 2: the header, "BSDIFF40", the three numbers, then the blocks.
Bytes BSDiff(const Header& header, const Difference& difference);

// A difference that turns source into target: the common prefix as a diff
// against the source, the rest as extra bytes.
Difference SimpleDifference(const Bytes& source, const Bytes& target);

// A kind-2 container with the simple difference: turns source into target.
Bytes SimpleContainer(const Bytes& source, const Bytes& target);

// The kind-4 form of a kind-2 container: the header with kind 4, the
// unpacked length, then the runs.
Bytes PackZeroRuns(const Bytes& kindTwo);
// Runs alone, for hand-made kind-4 containers.
Bytes ZeroRuns(const Bytes& data);
// A kind-4 container from a header, a stated unpacked length and runs.
Bytes ZeroRunContainer(const Header& header, std::uint32_t unpackedLength, const Bytes& runs);

// The kind-2 container of a patch that Debian's bsdiff wrote for source.
// False, with the reason, for a patch that is not one or whose numbers do
// not fit 31 bits.
bool FromBsdiffPatch(const Bytes& patch, const Bytes& source, Bytes& container, std::string* error);

// A 32-bit sign-magnitude number; false when the magnitude exceeds 2^31 - 1.
bool EncodeSignMagnitude(std::int64_t value, std::uint8_t* out);

std::uint32_t Crc32(const Bytes& bytes);
Bytes ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);

}  // namespace Varnholt::Test::PatchContainerBuilder
