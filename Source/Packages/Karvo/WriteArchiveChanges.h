// Writing a modified or new archive back: the flush hook that runs when the
// archive's last reference goes.
#pragma once

#include <cstdint>

#include "Packages/Karvo/Archive.h"

namespace Varnholt::Karvo {

// Drops deleted entries, writes a fresh name list and attributes member,
// resizes the hash table, writes the tables behind the member data, syncs,
// writes the header and cuts the file after the last table. All of it lies
// past what the header on disk names, so the header write is the moment of
// change: a failure or a kill before it leaves the archive as it was (and the
// file is cut back to where it ended). True when all succeeded. Failures are
// reported on standard error. An archive whose tables failed to load is not touched:
// false, last error QFILE_ERROR_FILE_INVALID.
bool WriteArchiveChanges(Archive* archive);

// Drops the changes made since the archive was opened: nothing is written
// back, and what the changes appended to the file is cut off again. The
// archive on disk stays as it was. For a change that must be all or nothing
// across several calls (deleting several members, say).
void AbandonArchiveChanges(Archive* archive);

// Writes the archive's tables (in memory) at `position`, compressed when
// asked and shorter, syncs them, then writes the header naming them; *end
// receives the end of the last table. The header is not written when any
// table write or the sync failed. No sync after the header.
bool CommitArchiveTables(Archive* archive, std::uint64_t position, bool compress, std::uint64_t* end);

// Prepares an archive on disk for a change appended behind it. When the
// block table's stored size is read up to the end of the file (compressed
// tables without an extended table), appending would change what the old
// header means; an extended table is then added first, which fixes where the
// block table ends. *floor receives where new data may start: nothing before
// it is named by the header on disk or may be overwritten.
bool MakeLayoutAppendSafe(Archive* archive, std::uint64_t fileSize, std::uint64_t* floor);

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
