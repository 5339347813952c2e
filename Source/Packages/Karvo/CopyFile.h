// Copying a member into another archive: the stored bytes as they are when
// the copy reads back the same (the fast copy), otherwise the plain bytes,
// which the target compresses again (the slow copy).
#pragma once

#include <cstdint>

#include "Packages/Karvo/QFile.h"

namespace Varnholt {
class IOKarvoUnit;
}

// The fast copy for a member that is not enciphered and is plain, a single
// unit, or sectored with the target's sector size, when both archives have IO
// units; the slow copy (with the file time) otherwise.
bool QFileCopyFile(Varnholt::IOKarvoUnit* source, QFileArchive target, const char* name, std::uint32_t flags);

// Copies the stored bytes; the new entry takes the source's size, CRC-32,
// MD5, file time and flags.
bool InternalCopyFileFast(Varnholt::IOKarvoUnit* source, QFileArchive target, const char* name, std::uint32_t flags);
// Copies the plain bytes through a new member created with the flags.
// Members of 4 GiB or more are refused.
bool InternalCopyFileSlow(Varnholt::IOKarvoUnit* source, QFileArchive target, const char* name, std::uint32_t flags,
                          bool copyTime);
