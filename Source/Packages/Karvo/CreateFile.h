// Creating archives and members: a new empty archive on a stream unit, new
// members written through a chain of stream units that compresses and
// checksums them on the fly, and the per-archive settings new members use.
//
// Writes go to the end of the archive's member data and change only the
// tables in memory; the tables and the header reach the file when the
// archive's last reference goes (WriteArchiveChanges). While an archive is
// being modified its header and tables on disk stay valid: new data goes only
// behind everything they name, so the file reads as the archive it was until
// the write-back's header write.
//
// One member with data is written at a time per archive: while a compressed
// member is being written its stored size, and so the end of the data, is
// not known, and a second member would be placed on top of it. Creating a
// member with data is refused until the compressed one is complete.
#pragma once

#include <cstdint>

#include "Packages/Compression/Compression.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"

namespace Varnholt {
class IOKarvoUnit;
}

// ---------------------------------------------------------------------------
// Create flags of QFileCreateFile and the copies. The bits other than the
// two below are stored in the new block entry's flags.

// A member of that name is replaced; without it an existing member makes the
// call fail. The old member stays readable until the new one has received
// all its bytes and is closed: a replacement that fails leaves it in place.
constexpr std::uint32_t QFILE_CREATE_REPLACE = 0x01;
// A file on disk instead of a member: the name itself when rooted, else base
// path + name.
constexpr std::uint32_t QFILE_CREATE_DISK_FILE = 0x02;

// Optional settings of a new archive.
struct QFileCreationSettings {
    std::uint32_t sectorSize = 4096;  // 512 << n, at most 1 MiB
    std::uint32_t reserved = 0;
    std::uint8_t tablesCompressed = 0;
};

// A new empty archive (format version 1, 65536 empty hash slots) on the
// unit, on which it takes its own reference. With userDataSize > 0 a
// user-data header goes at position 0 and the archive starts at
// (userDataSize + 523) rounded down to a multiple of 512; the caller writes
// the user data itself at position 12. Nothing else is written until the
// archive is closed.
bool QFileCreateArchive(Varnholt::IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t userDataSize,
                        QFileArchive* out, const QFileCreationSettings* settings);

// A new member of `size` bytes, written with QFileWriteFile and closed with
// QFileCloseFile. A member with a storage flag (KRV_FILE_COMPRESSED, with or
// without KRV_FILE_SINGLE_UNIT) and data is compressed with the archive's
// compression list; others are stored plainly. Closing a member that did not
// receive all its bytes fails and removes it.
bool QFileCreateFile(QFileArchive archive, const char* name, std::uint32_t size, std::uint32_t flags,
                     Varnholt::IOKarvoUnit** out);

// Which values new members get: 0x1 CRC-32, 0x2 file time, 0x4 MD5.
bool QFileGetChecksumFlags(QFileArchive archive, std::uint32_t* out);
bool QFileSetChecksumFlags(QFileArchive archive, std::uint32_t flags);
// Replaces the compression list of new members; an empty list makes them
// plain (sectored members keep their sectors, stored raw).
bool QFileSetCompression(QFileArchive archive, std::uint32_t count, const Varnholt::QCompMethod* methods);

// The member's file time (BeginArchiveModification first). False for a
// member of an archive without an IO unit.
bool QFileSetFileTime(Varnholt::IOKarvoUnit* member, std::uint64_t time);

namespace Varnholt::Karvo {

// A file on disk for QFileCreateFile with QFILE_CREATE_DISK_FILE or a member
// of a folder-backed archive: its folder is created with its parents, the
// file created (replaced only with QFILE_CREATE_REPLACE). A replacing file is
// written under a working name beside the old one and takes its place when
// it closes complete (all `size` bytes written, no write failed); otherwise
// it is removed and the old file stays as it was.
bool CreateDiskFile(const char* path, const char* name, Archive* archive, std::uint32_t flags, std::uint32_t size,
                    IOKarvoUnit** out);

// Before the first change to an archive with a file: prepares the file so
// that appending keeps the header on disk valid (MakeLayoutAppendSafe), sets
// the archive's write floor behind everything that header names, takes a use
// of the names (held until WriteArchiveChanges), deletes the reserved names
// from the tables in memory and installs WriteArchiveChanges. False (nothing
// changed) when the file cannot be prepared, or when the archive's tables
// failed to load (last error QFILE_ERROR_FILE_INVALID, with a record). True
// at once for a folder-backed archive or one already being modified.
bool BeginArchiveModification(Archive* archive);

// Where the next member goes: the furthest end of a live member, archive
// start + 44 or the write floor, whichever is last; cached.
std::uint64_t GetArchiveDataEnd(Archive* archive);

// Rebuilds the hash table with `slots` slots (a power of two). Every used
// slot needs a name in the name set; false (the old table stays) otherwise or
// when the new table is too small.
bool RehashArchive(Archive* archive, std::uint32_t slots);

// Called with the archive's mutex held: a compressed member of this archive
// is being written (its stored size is not known yet).
bool IsCompressedWriterActive(const Archive* archive);

}  // namespace Varnholt::Karvo
