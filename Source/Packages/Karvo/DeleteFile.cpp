// Deleting members, files on disk and making deletion markers.
#include "Packages/Karvo/DeleteFile.h"

#include <cstring>

#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/MemberUnit.h"
#include "System/File/FileStack.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;

// Removes whatever a name resolves to, an archive member or a file on disk, and builds deletion
// markers out of empty members. QFileDeleteFile lets Locate choose the target, then drops the
// member's hash entry under the holder's mutex or deletes the file; the result code tells which.
// QFileCreateDeleteMarker goes the other way: it adds a member and flags it before the closing
// release.
std::uint32_t QFileDeleteFile(QFileArchive handle, const char* name, std::uint32_t flags)
{
    if ((flags & QFILE_FLAG_OVERRIDE_BASE_NAME) || (!handle && !(flags & QFILE_FLAG_DISK_ONLY))) {
        SetLastError(QFILE_ERROR_INVALID_PARAMETER);
        return QFILE_DELETE_FAILED;
    }
    LocateResult where;
    const std::uint32_t located = Locate(handle, name, nullptr, flags, true, &where);
    QFileArchive found = where.handle;
    Archive* holder = where.archive;

    std::uint32_t result = QFILE_DELETE_FAILED;
    if (located == QFILE_LOCATE_MEMBER) {
        // The member lives in the archive that holds the tables (a view's
        // parent); its name there carries the view's prefix.
        ArchiveLock lock(found);
        bool deleted = false;
        if (lock && holder) {
            Thread::LockMutex(&holder->mutex);
            CoreString fullName = found->prefix + name;
            // Preparation comes first and under the same hold of the mutex; when it is refused,
            // the entry stays in place and the call fails.
            if (BeginArchiveModification(holder))
                deleted = DeleteHashEntry(holder, fullName.c_str(), -1);
            Thread::UnlockMutex(&holder->mutex);
        }
        if (deleted)
            result = QFILE_DELETED_MEMBER;
        else
            SetLastError(QFILE_ERROR_OPERATION_FAILED);
    } else if (located == QFILE_LOCATE_LOOSE_FILE || located == QFILE_LOCATE_OVERRIDE) {
        if (File::Delete(where.path))
            result = QFILE_DELETED_DISK_FILE;
        else
            SetLastError(QFILE_ERROR_OPERATION_FAILED);
    } else {
        SetLastError(QFILE_ERROR_FILE_NOT_FOUND);
    }
    // The reference on the holder is owned here, so it goes back after failures too.
    if (holder)
        ReleaseArchive(holder);
    return result;
}

bool QFileCreateDeleteMarker(QFileArchive handle, const char* name)
{
    bool hasUnit = false;
    QFileArchiveHasIOUnit(handle, &hasUnit);
    if (!hasUnit)
        return false;
    IOKarvoUnit* member = nullptr;
    if (!QFileCreateFile(handle, name, 0, 0, &member))
        return false;
    // The mark needs a live member, so it precedes the release, which runs even when marking
    // fails.
    const bool marked = member->MarkDeleted();
    const bool closed = IOUnit::Release(member);
    return marked && closed;
}
