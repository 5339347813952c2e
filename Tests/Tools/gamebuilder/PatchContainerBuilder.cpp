/*
 * Builds binary patch containers in memory: a 24-byte header followed by the target itself, a
 * BSDIFF40 body with uncompressed blocks, or such a body packed as zero runs. Difference is the
 * common form in between: SimpleDifference computes one from two byte strings, FromBsdiffPatch
 * unpacks one from a bzip2-compressed bsdiff patch, and BSDiff serialises either. Numbers are
 * little-endian, and those in the BSDIFF40 part are sign-magnitude within 31 bits. Lengths and
 * header fields are largely taken as the caller gives them, so a container can be built whose
 * numbers disagree with its data.
 */
#include "gamebuilder/PatchContainerBuilder.h"

#include <bzlib.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <zlib.h>

namespace Varnholt::Test::PatchContainerBuilder {

namespace {

void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

void AppendU32(Bytes& to, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Throws where EncodeSignMagnitude returns false, which lets BSDiff build its output without
// checking each number. FromBsdiffPatch turns the exception back into an error text.
void AppendSignMagnitude(Bytes& to, std::int64_t value)
{
    std::uint8_t bytes[4];
    if (!EncodeSignMagnitude(value, bytes))
        throw std::out_of_range("number beyond 31 bits in a patch container");
    to.insert(to.end(), bytes, bytes + 4);
}

// The 8-byte fields of the BSDIFF40 header: the number in the first four
// bytes, the last four never read.
void AppendField(Bytes& to, std::int64_t value)
{
    AppendSignMagnitude(to, value);
    AppendU32(to, 0);
}

// bsdiff's 8-byte sign-magnitude numbers.
std::int64_t LoadOfft(const std::uint8_t* p)
{
    std::uint64_t magnitude = 0;
    // Starts at the most significant byte, p[7], so each shift moves the earlier bytes up and p[0]
    // ends lowest.
    for (int i = 7; i >= 0; --i)
        magnitude = (magnitude << 8) | p[i];
    // The top bit is only the sign, not two's complement: 05 00 00 00 00 00 00 80 is -5. With it
    // cleared, the magnitude fits an int64 and can be negated without overflow.
    const bool negative = (magnitude & (std::uint64_t(1) << 63)) != 0;
    magnitude &= ~(std::uint64_t(1) << 63);
    const std::int64_t value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

// Succeeds only when the end of the bzip2 stream is reached. Empty or truncated input gives false,
// with whatever was unpacked so far left in out.
bool Bunzip(const std::uint8_t* data, std::size_t length, Bytes& out)
{
    out.clear();
    bz_stream stream;
    std::memset(&stream, 0, sizeof stream);
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return false;
    stream.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(data));
    stream.avail_in = static_cast<unsigned>(length);
    int result = BZ_OK;
    std::uint8_t chunk[1 << 16];
    while (result == BZ_OK) {
        stream.next_out = reinterpret_cast<char*>(chunk);
        stream.avail_out = sizeof chunk;
        result = BZ2_bzDecompress(&stream);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        // All input is used and the output chunk still has room, so more calls would make no
        // progress. Leaving with BZ_OK makes the function return false instead of looping forever.
        if (result == BZ_OK && stream.avail_in == 0 && stream.avail_out != 0)
            break;
    }
    BZ2_bzDecompressEnd(&stream);
    return result == BZ_STREAM_END;
}

// Measures the run starting at from, at most 128 bytes, the longest that a 7-bit count of n - 1
// can express. The caller passes zeros to match the first byte, so for data in range the result is
// at least 1. A lone zero as the very last byte also ends a literal run and becomes a zero run of
// its own.
std::uint32_t CountRun(const Bytes& data, std::size_t from, bool zeros)
{
    std::uint32_t n = 0;
    while (from + n < data.size() && n < 128) {
        const bool zero = data[from + n] == 0;
        if (zeros && !zero)
            break;
        // A literal run ends where two zeros in a row begin; a single zero
        // is cheaper kept inside it.
        if (!zeros && zero && (from + n + 1 >= data.size() || data[from + n + 1] == 0))
            break;
        ++n;
    }
    return n;
}

}  // namespace

// Writes four little-endian bytes with bit 31 as the sign: -5 becomes 05 00 00 80. Returns false,
// leaving out untouched, when the magnitude exceeds 2^31 - 1, so -2^31 is refused although an
// int32 could hold it.
bool EncodeSignMagnitude(std::int64_t value, std::uint8_t* out)
{
    // Adding 1 before negating keeps the smallest int64 from overflowing; the 1 is put back in
    // unsigned arithmetic. For -5 this is 4 + 1.
    const std::uint64_t magnitude = value < 0 ? std::uint64_t(-(value + 1)) + 1 : std::uint64_t(value);
    if (magnitude > 0x7FFFFFFFu)
        return false;
    std::uint32_t raw = static_cast<std::uint32_t>(magnitude);
    if (value < 0)
        raw |= 0x80000000u;
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(raw >> (8 * i));
    return true;
}

std::uint32_t Crc32(const Bytes& bytes)
{
    return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Only the source is hashed and measured. The target size is the caller's number, and the header
// size and version keep their defaults.
Header HeaderFor(std::uint8_t kind, const Bytes& source, std::uint32_t targetSize)
{
    Header header;
    header.kind = kind;
    header.sourceCRC = Crc32(source);
    header.sourceSize = static_cast<std::uint32_t>(source.size());
    header.targetSize = targetSize;
    return header;
}

Bytes MakeHeader(const Header& header)
{
    Bytes bytes;
    bytes.push_back(static_cast<std::uint8_t>(header.headerSize));
    bytes.push_back(static_cast<std::uint8_t>(header.headerSize >> 8));
    bytes.push_back(header.version);
    bytes.push_back(header.kind);
    AppendU32(bytes, header.sourceCRC);
    AppendU32(bytes, header.sourceSize);
    AppendU32(bytes, header.targetSize);
    // The fields above take 16 bytes; eight zeros fill the rest. The result is 24 bytes long
    // whatever headerSize says.
    bytes.resize(24, 0);
    return bytes;
}

Bytes Stored(const Bytes& target)
{
    Header header;
    header.kind = 1;
    header.targetSize = static_cast<std::uint32_t>(target.size());
    Bytes bytes = MakeHeader(header);
    Append(bytes, target);
    return bytes;
}

// Each triple takes 12 bytes in the control block, three 4-byte numbers, half of what bsdiff
// itself uses. Throws std::out_of_range when a number needs more than 31 bits.
Bytes BSDiff(const Header& header, const Difference& difference)
{
    Bytes control;
    for (const Triple& triple : difference.triples) {
        AppendSignMagnitude(control, triple.x);
        AppendSignMagnitude(control, triple.y);
        AppendSignMagnitude(control, triple.z);
    }
    Bytes bytes = MakeHeader(header);
    const char magic[] = "BSDIFF40";
    // Copies eight characters, leaving out the terminating NUL.
    bytes.insert(bytes.end(), magic, magic + 8);
    // A negative length in the difference means the real one is used; zero or more is written as
    // given, even if it does not match the block.
    AppendField(bytes, difference.controlLength >= 0 ? difference.controlLength : std::int64_t(control.size()));
    AppendField(bytes, difference.diffLength >= 0 ? difference.diffLength : std::int64_t(difference.diff.size()));
    AppendField(bytes, difference.newSize >= 0 ? difference.newSize : std::int64_t(header.targetSize));
    Append(bytes, control);
    Append(bytes, difference.diff);
    Append(bytes, difference.extra);
    return bytes;
}

// One triple covers everything: the shared length is stored as byte differences, the rest of the
// target as extra bytes. Source "abc" and target "abde" give diff 0, 0, 1, extra "e" and the
// triple {3, 1, 0}. A target no longer than the source has no extra bytes.
Difference SimpleDifference(const Bytes& source, const Bytes& target)
{
    Difference difference;
    const std::size_t common = source.size() < target.size() ? source.size() : target.size();
    // Differences wrap modulo 256: target 1 minus source 3 is stored as 254, and adding 3 in a
    // byte gives 1 again.
    for (std::size_t i = 0; i < common; ++i)
        difference.diff.push_back(static_cast<std::uint8_t>(target[i] - source[i]));
    difference.extra.assign(target.begin() + static_cast<std::ptrdiff_t>(common), target.end());
    difference.triples.push_back(
        {std::int64_t(common), std::int64_t(target.size() - common), 0});
    return difference;
}

Bytes SimpleContainer(const Bytes& source, const Bytes& target)
{
    return BSDiff(HeaderFor(2, source, static_cast<std::uint32_t>(target.size())), SimpleDifference(source, target));
}

// Each run starts with a byte holding its length minus 1, with the top bit set for literals, whose
// bytes follow. 5 0 7 0 0 becomes 82 05 00 07 01 in hex: three literals, then two zeros. Empty
// data gives no runs.
Bytes ZeroRuns(const Bytes& data)
{
    Bytes runs;
    std::size_t at = 0;
    while (at < data.size()) {
        const bool zeros = data[at] == 0;
        const std::uint32_t n = CountRun(data, at, zeros);
        runs.push_back(static_cast<std::uint8_t>((zeros ? 0x00 : 0x80) | (n - 1)));
        if (!zeros)
            runs.insert(runs.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    }
    return runs;
}

// The kind is forced to 4 on a copy of the header. unpackedLength is written as given and not
// compared with what the runs expand to.
Bytes ZeroRunContainer(const Header& header, std::uint32_t unpackedLength, const Bytes& runs)
{
    Header packed = header;
    packed.kind = 4;
    Bytes bytes = MakeHeader(packed);
    AppendU32(bytes, unpackedLength);
    Append(bytes, runs);
    return bytes;
}

// The input must hold at least the 24 header bytes. They are copied with only the kind changed, so
// the CRC and sizes carry over. The length written after them is that of the whole input, header
// included, while the runs cover only what follows the header.
Bytes PackZeroRuns(const Bytes& kindTwo)
{
    Header header;
    header.headerSize = static_cast<std::uint16_t>(kindTwo[0] | (kindTwo[1] << 8));
    header.version = kindTwo[2];
    header.kind = 4;
    Bytes bytes(kindTwo.begin(), kindTwo.begin() + 24);
    bytes[3] = 4;
    AppendU32(bytes, static_cast<std::uint32_t>(kindTwo.size()));
    Append(bytes, ZeroRuns(Bytes(kindTwo.begin() + 24, kindTwo.end())));
    return bytes;
}

// Re-encodes rather than copies: the blocks are decompressed and the 24-byte triples become
// 12-byte ones. On failure it returns false, sets error if given, and leaves container as it was.
bool FromBsdiffPatch(const Bytes& patch, const Bytes& source, Bytes& container, std::string* error)
{
    auto fail = [error](const char* why) {
        if (error)
            *error = why;
        return false;
    };
    if (patch.size() < 32 || std::memcmp(patch.data(), "BSDIFF40", 8) != 0)
        return fail("not a BSDIFF40 patch");
    const std::int64_t controlLength = LoadOfft(patch.data() + 8);
    const std::int64_t diffLength = LoadOfft(patch.data() + 16);
    const std::int64_t newSize = LoadOfft(patch.data() + 24);
    // Signs are tested first so the casts keep their values, and two non-negative int64 numbers
    // cannot overflow an unsigned 64-bit sum. The size check above keeps the subtraction of 32
    // from wrapping. The extra block has no length of its own and takes what remains.
    if (controlLength < 0 || diffLength < 0 || newSize < 0 ||
        std::uint64_t(controlLength) + std::uint64_t(diffLength) > patch.size() - 32)
        return fail("bad block lengths");
    Bytes control;
    Bytes diff;
    Bytes extra;
    const std::uint8_t* blocks = patch.data() + 32;
    if (!Bunzip(blocks, std::size_t(controlLength), control) ||
        !Bunzip(blocks + controlLength, std::size_t(diffLength), diff) ||
        !Bunzip(blocks + controlLength + diffLength, patch.size() - 32 - std::size_t(controlLength + diffLength),
                extra))
        return fail("a block is not bzip2 data");
    if (control.size() % 24 != 0)
        return fail("the control block is not whole triples");
    Difference difference;
    for (std::size_t at = 0; at < control.size(); at += 24)
        difference.triples.push_back(
            {LoadOfft(&control[at]), LoadOfft(&control[at + 8]), LoadOfft(&control[at + 16])});
    difference.diff = std::move(diff);
    difference.extra = std::move(extra);
    // Checked before the cast to 32 bits below, which would otherwise silently cut off the high
    // bits.
    if (newSize > 0x7FFFFFFF)
        return fail("a number beyond 2^31 - 1");
    try {
        container = BSDiff(HeaderFor(2, source, static_cast<std::uint32_t>(newSize)), difference);
    } catch (const std::out_of_range&) {
        return fail("a number beyond 2^31 - 1");
    }
    return true;
}

// A file that cannot be opened reads as empty, with no separate error.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace Varnholt::Test::PatchContainerBuilder
