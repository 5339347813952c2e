/*
 * Encodes an absolute path as a self-describing byte record and turns such bytes back into a path.
 * Making and decoding share one path test, so whatever is written can be read again. Resolving
 * decodes first and then asks the file system. Each of the three leaves the caller's output
 * unchanged when it returns false.
 */
#include "Platform/AliasRecord.h"

#include <cstring>
#include <sys/stat.h>

namespace Varnholt::Platform {

namespace {

const char k_magic[4] = {'V', 'A', 'L', 'R'};

void PutU32(std::vector<uint8_t>& out, uint32_t value)
{
    // Shifting gives low byte first on any host: 1023 becomes FF 03 00 00.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

uint32_t GetU32(const uint8_t* in)
{
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

// The rules a stored path must meet, checked the same way when a record is
// made and when one is read back.
bool IsStorablePath(const char* path, size_t length)
{
    // Must come first: the next test reads path[0], which an empty path lacks.
    if (length < k_aliasRecordMinimumPath || length > k_aliasRecordMaximumPath) return false;
    if (path[0] != '/') return false;
    if (std::memchr(path, '\0', length) != nullptr) return false;
    return IsValidUtf8(path, length);
}

// Length of the UTF-8 sequence led by the byte (0 for a byte that cannot
// lead one), and the smallest code point it may encode.
uint32_t SequenceLength(uint8_t lead, uint32_t& minimum)
{
    if (lead < 0x80) { minimum = 0; return 1; }
    // C0 and C1 are left out because they could only lead overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) { minimum = 0x80; return 2; }
    if (lead >= 0xE0 && lead <= 0xEF) { minimum = 0x800; return 3; }
    if (lead >= 0xF0 && lead <= 0xF4) { minimum = 0x10000; return 4; }
    return 0;
}

} // namespace

bool IsValidUtf8(const char* text, size_t length)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text);
    size_t i = 0;
    while (i < length) {
        uint32_t minimum = 0;
        const uint32_t count = SequenceLength(bytes[i], minimum);
        // Since i < length the subtraction cannot wrap, and a sequence cut off by the end is
        // refused before its bytes are read.
        if (count == 0 || count > length - i) return false;
        // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2
        // 82 AC starts as 2, then becomes 0x82 and 0x20AC.
        uint32_t code = count == 1 ? bytes[i] : bytes[i] & (0x7F >> count);
        for (uint32_t k = 1; k < count; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (bytes[i + k] & 0x3F);
        }
        // E0 80 80 decodes to 0, below its minimum 0x800, so it fails here.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += count;
    }
    return true;
}

bool MakeAliasRecord(const std::string& path, std::vector<uint8_t>& bytes)
{
    if (!IsStorablePath(path.data(), path.size())) return false;
    std::vector<uint8_t> record(k_magic, k_magic + 4);
    PutU32(record, k_aliasRecordVersion);
    PutU32(record, uint32_t(path.size()));
    record.insert(record.end(), path.begin(), path.end());
    bytes = std::move(record);
    return true;
}

bool DecodeAliasRecord(const void* bytes, uint32_t length, std::string& path)
{
    if (bytes == nullptr || length < k_aliasRecordHeaderSize) return false;
    const auto* in = static_cast<const uint8_t*>(bytes);
    if (std::memcmp(in, k_magic, 4) != 0 || GetU32(in + 4) != k_aliasRecordVersion) return false;
    // 64-bit, so a count near 2^32 cannot wrap past the length test.
    const uint64_t count = GetU32(in + 8);
    // Equality also refuses trailing bytes: a 5-byte path needs a length of exactly 17.
    if (uint64_t(k_aliasRecordHeaderSize) + count != length) return false;
    const char* text = reinterpret_cast<const char*>(in + k_aliasRecordHeaderSize);
    if (!IsStorablePath(text, size_t(count))) return false;
    path.assign(text, size_t(count));
    return true;
}

bool ResolveAliasRecord(const void* bytes, uint32_t length, std::string& path)
{
    std::string decoded;
    if (!DecodeAliasRecord(bytes, length, decoded)) return false;
    struct stat st;
    // False can also mean that a folder on the way may not be searched, not just that nothing is
    // there.
    if (::stat(decoded.c_str(), &st) != 0) return false;
    path = std::move(decoded);
    return true;
}

} // namespace Varnholt::Platform
