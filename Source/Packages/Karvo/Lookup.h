// Finding a member name across the open archives: override files on disk,
// members of the archives in registry order, loose files of folder-backed
// archives, deletion markers that hide a name from every archive below, and
// members found by their MD5 digest. Also the archive's name set, built from
// "(listfile)".
//
// Locks: LocateFile holds the registry mutex for a whole search across
// archives; the name set is built and given back under the archive's mutex.
#pragma once

#include <cstdint>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"

// ---------------------------------------------------------------------------
// File open flags of QFileOpenFileEx, QFileLocateFile and the locating
// functions.

// First look for an override file: the name itself when rooted, else base
// path + name; in a view with a prefix also base path + prefix + name.
constexpr std::uint32_t QFILE_FLAG_OVERRIDE_FULL_NAME = 0x01;
// First look for an override file at base path + the name's base part.
constexpr std::uint32_t QFILE_FLAG_OVERRIDE_BASE_NAME = 0x02;
// A file found on disk is opened for reading and writing.
constexpr std::uint32_t QFILE_FLAG_DISK_READ_WRITE = 0x04;
// Disk only: archives are not searched.
constexpr std::uint32_t QFILE_FLAG_DISK_ONLY = 0x08;
// Archives whose open count is 0 are searched too.
constexpr std::uint32_t QFILE_FLAG_CLOSED_ARCHIVES = 0x10;

// Locate results.
constexpr std::uint32_t QFILE_LOCATE_NONE = 0;
constexpr std::uint32_t QFILE_LOCATE_MEMBER = 1;
constexpr std::uint32_t QFILE_LOCATE_LOOSE_FILE = 2;       // a file of a folder-backed archive
constexpr std::uint32_t QFILE_LOCATE_OVERRIDE = 3;         // an override file on disk
constexpr std::uint32_t QFILE_LOCATE_DELETION_MARKER = 4;  // the name counts as deleted

// Where a name was found; with nothing found, 0 (a deletion marker gives 0).
std::uint32_t QFileLocateFile(QFileArchive archive, const char* name, std::uint32_t flags, QFileArchive* out);

namespace Varnholt::Karvo {

// Filled by LocateInArchive.
struct LocateRecord {
    std::uint8_t overrideTried = 0;
    Archive* archive = nullptr;
    std::int32_t hashSlot = -1;
    std::int32_t blockIndex = -1;
    char* path = nullptr;  // QFILE_MAX_PATH characters; receives a disk path
};

// Enters each block entry's MD5 with its index (the first one for a digest
// met twice) when the index is not valid yet.
void BuildDigestIndex(Archive* archive);
// The block index of the first entry with this digest, or -1; the out flag
// reports whether that block is a deletion marker.
std::int32_t FindByDigest(Archive* archive, const std::uint8_t* digest, std::uint8_t* deletionMarker);

// Looks the name (or, with a digest that is not all zero, the digest) up in
// one archive. Answers a locate result.
std::uint32_t LocateInArchive(Archive* archive, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                              LocateRecord* record);

// What LocateFile found, in one place.
struct LocateResult {
    std::uint32_t located = QFILE_LOCATE_NONE;  // a locate result
    // For QFILE_LOCATE_MEMBER and QFILE_LOCATE_LOOSE_FILE: the handle
    // searched, and, when asked for, the archive holding the tables with one
    // reference that the caller releases (ReleaseArchive).
    QFileArchive handle = nullptr;
    Archive* archive = nullptr;
    // For QFILE_LOCATE_MEMBER: the member's block index and hash slot.
    std::int32_t blockIndex = 0;
    std::int32_t hashSlot = -1;
    // The file on disk for QFILE_LOCATE_LOOSE_FILE and QFILE_LOCATE_OVERRIDE.
    char path[QFILE_MAX_PATH] = {};
};

// Looks a name up in the given archive or, without one, in every open archive
// in registry order; `digest` null or all zero: by name. With takeArchive the
// result holds a reference on the archive found. Answers result->located.
std::uint32_t Locate(QFileArchive handle, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                     bool takeArchive, LocateResult* result);

// Locate with each part of the result given to its own out, every one of
// which may be null. outArchive receives the archive found with one reference
// for results 1 and 2 (the caller releases it); outHandle the handle
// searched.
std::uint32_t LocateFile(QFileArchive handle, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                         QFileArchive* outHandle, Archive** outArchive, std::int32_t* outBlockIndex,
                         std::int32_t* outHashSlot, char* path);

// A name that becomes a path below a folder (an override file, a loose file
// of a folder-backed archive, a file created on disk): false for null, for a
// ".." component, and, unless allowRooted, for a rooted name, so that the
// name cannot reach outside the folder.
bool StaysInsideFolder(const char* name, bool allowRooted);

// The name is a deletion marker in this archive.
bool IsDeletionMarker(Archive* archive, const char* name);

// Adds one use of the archive's name set, building it on the first use:
// reserved names present in the table, then every name of "(listfile)" that
// the hash table knows. Answers whether every used slot got a name. Called
// with the archive's mutex held.
bool AcquireArchiveNames(Archive* archive);
// Gives one use back; the last one empties the set.
void ReleaseArchiveNames(Archive* archive);

}  // namespace Varnholt::Karvo
