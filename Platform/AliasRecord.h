// Alias records: how the registry emulation stores a reference to a file or
// folder (a stored install path, a registry value written from a target).
//
// A record is the four bytes "VALR", the format version 1 as a little-endian
// u32, the byte count n of the path as a little-endian u32, then the n bytes
// of an absolute POSIX path in UTF-8 without a terminator. Records come back
// from preference files, which are outside input: one is valid only when its
// length is exactly 12 + n, n is 2 to 1023, the path starts with '/', holds
// no NUL byte and is valid UTF-8. Anything else is refused as a whole; a
// path is never cut or repaired.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varnholt::Platform {

inline constexpr uint32_t k_aliasRecordVersion = 1;
inline constexpr uint32_t k_aliasRecordHeaderSize = 12;
inline constexpr uint32_t k_aliasRecordMinimumPath = 2;
inline constexpr uint32_t k_aliasRecordMaximumPath = 1023;

// The record of an absolute path; false (and bytes untouched) for a path the
// format cannot hold.
bool MakeAliasRecord(const std::string& path, std::vector<uint8_t>& bytes);

// The path of a valid record, whether or not anything exists there.
bool DecodeAliasRecord(const void* bytes, uint32_t length, std::string& path);

// The path of a valid record when something exists at it (a dangling
// symbolic link counts as nothing).
bool ResolveAliasRecord(const void* bytes, uint32_t length, std::string& path);

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const char* text, size_t length);

} // namespace Varnholt::Platform
