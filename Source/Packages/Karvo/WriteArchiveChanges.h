// Writing a modified or new archive back: the flush hook that runs when the
// archive's last reference goes.
#pragma once

#include <cstdint>

#include "Packages/Karvo/Archive.h"

namespace Varnholt::Karvo {

// Drops deleted entries, writes a fresh name list and attributes member,
// resizes the hash table, writes the tables behind the member data and the
// header with its magic restored, and cuts the file after the last table.
// Every step is attempted; true when all succeeded. Failures are reported on
// standard error. An archive whose tables failed to load is not touched:
// false, last error QFILE_ERROR_FILE_INVALID.
bool WriteArchiveChanges(Archive* archive);

// True on the thread that is writing this archive back. The write-back runs
// in the archive's final release, under the registry mutex and with no other
// holder of the archive left, so the archive functions it calls leave the
// archive's mutex alone there: taking it after the registry mutex would
// reverse the library's lock order.
bool IsWritingArchiveChanges(const Archive* archive);

// The hash-table size for m block entries: 0x10000 for 0x8000 <= m <=
// 0xFFFF, else the smallest power of two, at least 4, not below 4m / 3.
std::uint32_t GetRewriteHashTableSize(std::uint32_t blockEntries);

}  // namespace Varnholt::Karvo
