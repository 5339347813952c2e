// The archive interface: plain functions over archive handles and member
// units. A handle is the address of an open archive and stays valid exactly
// while the archive is registered; every function that takes one checks it
// first and refuses an unknown one with QFILE_ERROR_INVALID_HANDLE.
//
// The library keeps one process-wide last-error code (QFileGetLastError), not
// one per thread; functions that also record a message do so in the calling
// thread's error record (source 4). Member names use '\' as the separator
// and are looked up without regard to case.
#pragma once

#include <cstdint>

namespace Varnholt {
class IOUnit;
class IOKarvoUnit;
namespace Karvo {
struct Archive;
}
}  // namespace Varnholt

// An archive handle.
using QFileArchive = Varnholt::Karvo::Archive*;

// ---------------------------------------------------------------------------
// Last-error codes.

constexpr std::uint32_t QFILE_ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t QFILE_ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t QFILE_ERROR_ARCHIVE_IN_USE = 32;  // another writer holds the archive
constexpr std::uint32_t QFILE_ERROR_SHORT_READ = 38;      // QFileReadFile read fewer bytes than asked
constexpr std::uint32_t QFILE_ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t QFILE_ERROR_OPERATION_FAILED = 104;  // an operation on a located member or file failed
constexpr std::uint32_t QFILE_ERROR_NOT_ARCHIVE = 108;
constexpr std::uint32_t QFILE_ERROR_BAD_PATHNAME = 161;
constexpr std::uint32_t QFILE_ERROR_FILE_INVALID = 1006;
constexpr std::uint32_t QFILE_ERROR_NOT_AUTHENTICATED = 1244;
constexpr std::uint32_t QFILE_ERROR_BAD_COPY_RANGE = 2000;
constexpr std::uint32_t QFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001;
constexpr std::uint32_t QFILE_ERROR_COPY_READ_FAILED = 2002;
constexpr std::uint32_t QFILE_ERROR_COPY_WRITE_FAILED = 2003;
constexpr std::uint32_t QFILE_ERROR_COPY_CLOSE_FAILED = 2004;

// ---------------------------------------------------------------------------
// Archive open flags.

// The header must be at position 0, or where user-data headers starting
// there lead; no search.
constexpr std::uint32_t QFILE_OPEN_NO_SEARCH = 0x08;
// QFileOpenArchive opens the file for reading and writing.
constexpr std::uint32_t QFILE_OPEN_READ_WRITE = 0x10;
// Search the whole file and open the last valid header found (archives
// appended to other files).
constexpr std::uint32_t QFILE_OPEN_FIND_LAST = 0x20;

// Core file open modes the archive library uses.
constexpr std::uint32_t QFILE_MODE_READ = 0x1005;        // read, existing file, no exclusive lock
constexpr std::uint32_t QFILE_MODE_READ_WRITE = 0x1007;  // read and write, existing file, no lock

// Modes of FindOverrideFile.
constexpr std::uint32_t QFILE_OVERRIDE_FULL_NAME = 0x1;  // the name itself when rooted, else base path + name
constexpr std::uint32_t QFILE_OVERRIDE_BASE_NAME = 0x2;  // base path + the name's base part

constexpr std::uint32_t QFILE_MAX_PATH = 260;

// ---------------------------------------------------------------------------
// Opening and closing archives.

// Opens the archive file (or folder) at path. A relative path that does not
// exist as given is looked for under the base path. A folder opens as a
// folder-backed archive whose members are the files below it.
//
// One writer at a time: an archive opened with QFILE_OPEN_READ_WRITE (or
// created) holds the exclusive writer's lock on its file while it is open; a
// second writer, in this process or another, fails with
// QFILE_ERROR_ARCHIVE_IN_USE ("archive is in use by another process") and
// changes nothing. Readers take no lock.
bool QFileOpenArchive(const char* path, std::int32_t priority, std::uint32_t flags, QFileArchive* out);

// Opens an archive on a stream unit the caller built; takes its own
// reference on the unit (the caller keeps its own).
bool QFileOpenArchiveFromIOUnit(Varnholt::IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t flags,
                                QFileArchive* out);

// A view of one folder of an open archive: names are looked up in the
// archive under the sub-folder. Views never nest: a view of a view is a view
// of its parent.
bool QFileOpenArchiveView(QFileArchive archive, const char* subFolder, std::int32_t priority, QFileArchive* out);

// Gives back the handle's open count and reference; the archive goes when its
// last reference does. The result of a modified archive's write-back is the
// result here.
bool QFileCloseArchive(QFileArchive archive);

// Registry order: higher priority first, then the more recently opened.
// Null gives the first archive; null at the end or for an unknown archive.
QFileArchive QFileGetNextArchive(QFileArchive archive);
// The first archive in registry order whose name equals name ignoring case.
QFileArchive QFileFindArchiveByName(const char* name);

// ---------------------------------------------------------------------------
// Queries and settings.

// No reference is added to the unit.
bool QFileGetArchiveIOUnit(QFileArchive archive, Varnholt::IOUnit** out);
// Clears the buffer, then copies the name cut to size - 1 characters.
bool QFileGetArchiveName(QFileArchive archive, char* buffer, std::uint32_t size);
// The folder a view looks in ('\'-separated, ending in '\'), "" for an
// archive that is no view; cut like QFileGetArchiveName. Reopening a view
// needs it: the archive's name is its file's.
bool QFileGetArchiveViewFolder(QFileArchive archive, char* buffer, std::uint32_t size);
bool QFileGetArchivePriority(QFileArchive archive, std::int32_t* out);
void QFileSetArchiveClientData(QFileArchive archive, void* data);
void* QFileGetArchiveClientData(QFileArchive archive);
// The IO unit's Flush; true when there is no unit.
bool QFileFlushArchive(QFileArchive archive);
// out = the handle is valid and the archive has an IO unit; always true.
bool QFileArchiveHasIOUnit(QFileArchive archive, bool* out);

// The folder of override files and relative archive paths. An empty path
// selects the application folder. A path of 259 characters or more is
// refused with QFILE_ERROR_BAD_PATHNAME.
bool QFileSetBasePath(const char* path);

std::uint32_t QFileGetLastError();
void QFileSetLastError(std::uint32_t code);

// Base path + name made absolute into out (QFILE_MAX_PATH characters). False
// (out empty) when the result does not fit.
bool MakeBasePathFile(const char* name, char* out);
// The same with only the name's base part (after its last '/' or '\').
bool MakeBasePathFileFromBaseName(const char* name, char* out);
// Looks for a file on disk that stands for a name (modes above); out receives
// the path looked at.
bool FindOverrideFile(const char* name, std::uint32_t mode, char* out);

// ---------------------------------------------------------------------------
// Member units (the units QFileOpenFileEx and QFileCreateFile hand out).

// Writes at the member's write position, which advances only on success.
bool QFileWriteFile(Varnholt::IOKarvoUnit* member, const void* buffer, std::uint32_t count);
// The stored size; 0xFFFFFFFF when it cannot be told.
std::uint32_t QFileGetFileCompressedSize(Varnholt::IOKarvoUnit* member);
std::uint64_t QFileGetFileOffset(Varnholt::IOKarvoUnit* member);
// Releases the member chain.
bool QFileCloseFile(Varnholt::IOKarvoUnit* member);
