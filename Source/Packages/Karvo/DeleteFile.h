// Deleting members and files on disk, and deletion markers.
#pragma once

#include <cstdint>

#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/QFile.h"

// Answers of QFileDeleteFile.
constexpr std::uint32_t QFILE_DELETE_FAILED = 0;
constexpr std::uint32_t QFILE_DELETED_MEMBER = 1;
constexpr std::uint32_t QFILE_DELETED_DISK_FILE = 2;

// Deletes the member `name` of the archive (or, with QFILE_FLAG_DISK_ONLY
// and no archive, the file on disk that stands for it). Flags as for
// QFileOpenFileEx; 0x02 is refused with QFILE_ERROR_INVALID_PARAMETER.
std::uint32_t QFileDeleteFile(QFileArchive archive, const char* name, std::uint32_t flags);

// An empty member flagged as a deletion marker: the name counts as deleted in
// the archives searched after this one.
bool QFileCreateDeleteMarker(QFileArchive archive, const char* name);
