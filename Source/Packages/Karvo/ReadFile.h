// Opening members for reading and reading them: QFileOpenFileEx builds the
// chain of stream units that delivers a member's plain bytes (or opens the
// file on disk that stands for it), QFileReadFile reads through it.
#pragma once

#include <cstdint>

#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/QFile.h"

namespace Varnholt {
class IOKarvoUnit;
}

// Answers of QFileOpenFileEx.
constexpr std::uint32_t QFILE_OPEN_FAILED = 0;
constexpr std::uint32_t QFILE_OPENED_MEMBER = 1;
constexpr std::uint32_t QFILE_OPENED_DISK_FILE = 2;

// Opens the member `name` (or, with a digest that is not all zero, the member
// with that MD5) of the archive or, without one, of the first open archive
// that knows it. *out receives the member unit, released with QFileCloseFile.
// Failures set only the last error: QFILE_ERROR_FILE_NOT_FOUND for an unknown
// name or a deletion marker, QFILE_ERROR_FILE_INVALID for a damaged entry,
// QFILE_ERROR_OPERATION_FAILED when the unit cannot be built.
std::uint32_t QFileOpenFileEx(QFileArchive archive, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                              Varnholt::IOKarvoUnit** out);
// QFileOpenFileEx by name.
std::uint32_t QFileOpenFile(QFileArchive archive, const char* name, std::uint32_t flags, Varnholt::IOKarvoUnit** out);

// Reads up to count bytes at the unit's position, which advances by the bytes
// read; a failed read is made once more. The last error becomes
// QFILE_ERROR_SHORT_READ when fewer than count bytes came. When both attempts
// fail an error record names the member and the archive.
bool QFileReadFile(Varnholt::IOKarvoUnit* member, void* buffer, std::uint32_t count, std::uint32_t* read);

// Reads a whole member into a new block of size + extra bytes (the extra ones
// zeroed) from the core allocator, freed with Varnholt::Memory::Free.
bool QFileLoadFile(QFileArchive archive, const char* name, void** buffer, std::uint32_t* size, std::uint32_t extra,
                   std::uint32_t flags);

namespace Varnholt::Karvo {

// Reads a member unit from its position to its end into a new block of the
// core allocator (size + extra bytes, the extra ones zeroed; freed with
// Varnholt::Memory::Free). False, with no block, for a member that does not
// deliver every byte its size claims.
bool ReadWholeMember(Varnholt::IOKarvoUnit* member, std::uint32_t extra, std::uint8_t** block, std::uint32_t* size);

}  // namespace Varnholt::Karvo
