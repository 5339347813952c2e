// Copying a member from one archive into another.
#include "Packages/Karvo/CopyFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Packages/IOUnit/RangeUnit.h"
#include "Packages/Karvo/Archive.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/MemberUnit.h"
#include "System/Memory/Memory.h"

using namespace Varnholt;
using namespace Varnholt::Karvo;

namespace {

constexpr std::uint32_t k_copyPiece = 0x20000;

// The archive whose tables a handle's members live in (a view's parent).
Archive* TablesOf(Archive* archive)
{
    return archive && archive->IsView() ? archive->parent : archive;
}

// The stored bytes read back the same in the target: nothing depends on the
// member's position (no key adjustment: enciphered members are never copied
// raw) and the sector size, where there are sectors, is the target's.
bool IsRawCopyReadable(IOKarvoUnit* source, QFileArchive target)
{
    const std::uint32_t flags = source->GetFlags();
    if ((flags & k_storageMask) == 0 || (flags & KRV_FILE_SINGLE_UNIT))
        return true;
    ArchiveLock from(source->GetArchive(), false);
    ArchiveLock to(target, false);
    if (!from || !to)
        return false;
    Archive* fromTables = TablesOf(from.Get());
    Archive* toTables = TablesOf(to.Get());
    return fromTables && toTables && fromTables->sectorSize == toTables->sectorSize;
}

// A member that did not receive all its bytes was removed by its release. A
// replacing member or disk file is not deleted by name as well: the name
// still belongs to the one it was to replace.
void RemoveCopy(QFileArchive target, const char* name, std::uint32_t flags)
{
    if (flags & QFILE_CREATE_REPLACE)
        return;
    const std::uint32_t error = QFileGetLastError();
    QFileDeleteFile(target, name, (flags & QFILE_CREATE_DISK_FILE) ? 0x09 : 0);
    QFileSetLastError(error);
}

// Copies `size` bytes from the unit to the same positions of the new member,
// in pieces; the failure code, 0 when all went through.
std::uint32_t CopyPieces(IOUnit* from, IOKarvoUnit* copy, std::uint64_t size)
{
    Memory::ByteBuffer buffer(static_cast<std::uint32_t>(std::min<std::uint64_t>(size, k_copyPiece)));
    for (std::uint64_t at = 0; at < size;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(size - at, k_copyPiece));
        if (!from->Read(buffer.Data(), at, n, nullptr))
            return QFILE_ERROR_COPY_READ_FAILED;
        if (!copy->Write(buffer.Data(), at, n))
            return QFILE_ERROR_COPY_WRITE_FAILED;
        at += n;
    }
    return 0;
}

// Releases the new member; when the copy or the release failed, reports it
// with the copying function's texts and removes the member. True on success.
bool FinishCopy(const char* function, IOKarvoUnit* copy, std::uint32_t failure, QFileArchive target, const char* name,
                std::uint32_t flags)
{
    const bool closed = IOUnit::Release(copy);
    const char* call = nullptr;
    const char* code = nullptr;
    if (failure == QFILE_ERROR_COPY_READ_FAILED) {
        call = "Read";
        code = "QFILE_ERROR_COPY_READ_FAILED";
    } else if (failure == QFILE_ERROR_COPY_WRITE_FAILED) {
        call = "Write";
        code = "QFILE_ERROR_COPY_WRITE_FAILED";
    } else if (!closed) {
        failure = QFILE_ERROR_COPY_CLOSE_FAILED;
        call = "Release";
        code = "QFILE_ERROR_COPY_CLOSE_FAILED";
    } else {
        return true;
    }
    std::fprintf(stderr, "%s: %s() failed\n", function, call);
    RemoveCopy(target, name, flags);
    return Fail(failure, "%s - %s", function, code);
}

}  // namespace

bool QFileCopyFile(IOKarvoUnit* source, QFileArchive target, const char* name, std::uint32_t flags)
{
    if (!source)
        return false;
    if (!(flags & QFILE_CREATE_DISK_FILE)) {
        bool sourceHasUnit = false;
        bool targetHasUnit = false;
        QFileArchiveHasIOUnit(source->GetArchive(), &sourceHasUnit);
        QFileArchiveHasIOUnit(target, &targetHasUnit);
        if (sourceHasUnit && targetHasUnit && !source->IsEncrypted() && IsRawCopyReadable(source, target))
            return InternalCopyFileFast(source, target, name, flags);
    }
    return InternalCopyFileSlow(source, target, name, flags, true);
}

bool InternalCopyFileFast(IOKarvoUnit* source, QFileArchive target, const char* name, std::uint32_t flags)
{
    if (!source)
        return false;
    IOUnit* owner = source->GetOwnerIOUnit();
    if (!owner) {
        return FailWithLine(QFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - QFILE_ERROR_NOT_ARCHIVE",
                            "InternalCopyFileFast: sourceFile->GetOwnerIOUnit() returned NULL\n");
    }
    std::uint64_t stored = 0;
    if (!source->GetFileCompressedSize(&stored) || stored > 0xFFFFFFFFull) {
        return FailWithLine(QFILE_ERROR_INVALID_HANDLE, "InternalCopyFileFast - QFILE_ERROR_INVALID_HANDLE",
                            "InternalCopyFileFast: sourceFile->GetFileCompressedSize() failed\n");
    }
    const std::uint64_t offset = source->GetFileOffset();
    IOUnit::Acquire(owner);
    IOUnit* range = IORangeUnit::Create(nullptr, offset, offset + stored, owner);
    if (!range) {
        return FailWithLine(QFILE_ERROR_BAD_COPY_RANGE, "InternalCopyFileFast - QFILE_ERROR_BAD_COPY_RANGE",
                            "InternalCopyFileFast: IORangeUnit::Create(%lld, %lld) failed\n",
                            static_cast<long long>(offset), static_cast<long long>(offset + stored));
    }

    std::uint32_t savedFlags = 0;
    if (!QFileGetChecksumFlags(target, &savedFlags)) {
        IOUnit::Release(range);
        return FailWithLine(QFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - QFILE_ERROR_NOT_ARCHIVE",
                            "InternalCopyFileFast: QFileGetChecksumFlags() failed\n");
    }
    if (!QFileSetChecksumFlags(target, 0)) {
        IOUnit::Release(range);
        return FailWithLine(QFILE_ERROR_NOT_ARCHIVE, "InternalCopyFileFast - QFILE_ERROR_NOT_ARCHIVE",
                            "InternalCopyFileFast: QFileSetChecksumFlags() failed\n");
    }

    bool ok = false;
    IOKarvoUnit* copy = nullptr;
    // A plain member of the stored bytes: no chain of this archive may
    // re-encode them. The entry takes the source's flags afterwards.
    const std::uint32_t createFlags = flags & ~(KRV_FILE_SINGLE_UNIT | k_storageMask);
    if (!QFileCreateFile(target, name, static_cast<std::uint32_t>(stored), createFlags, &copy)) {
        FailWithLine(QFILE_ERROR_CANNOT_CREATE_COPY_FILE, "InternalCopyFileFast - QFILE_ERROR_CANNOT_CREATE_COPY_FILE",
                     "InternalCopyFileFast: QFileCreateFile() failed\n");
    } else {
        if (auto* archived = dynamic_cast<IOKRVFileUnit*>(copy)) {
            ArchiveLock lock(archived->GetArchive());
            // Lookups on other threads read the entries under the registry
            // mutex alone.
            RegistryLock tables;
            if (lock && archived->GetBlockIndex() < lock->blockTable.size()) {
                BlockEntry& entry = lock->blockTable[archived->GetBlockIndex()];
                std::uint64_t size = 0;
                source->GetSize(&size);
                entry.size = static_cast<std::uint32_t>(size);
                entry.crc32 = source->GetCRC();
                std::memcpy(entry.md5, source->GetMD5(), 16);
                entry.fileTime = source->GetFileTime();
                entry.flags = source->GetFlags() | KRV_FILE_EXISTS;
            }
        }
        ok = FinishCopy("InternalCopyFileFast", copy, CopyPieces(range, copy, stored), target, name, flags);
    }
    QFileSetChecksumFlags(target, savedFlags);
    IOUnit::Release(range);
    return ok;
}

bool InternalCopyFileSlow(IOKarvoUnit* source, QFileArchive target, const char* name, std::uint32_t flags,
                          bool copyTime)
{
    std::uint64_t size = 0;
    if (!source || !source->GetSize(&size))
        return false;
    if (size >= 0x100000000ull) {
        return FailWithLine(QFILE_ERROR_FILE_INVALID, "InternalCopyFileSlow - QFILE_ERROR_FILE_INVALID",
                            "InternalCopyFileSlow: source file is too large\n");
    }
    IOKarvoUnit* copy = nullptr;
    if (!QFileCreateFile(target, name, static_cast<std::uint32_t>(size), flags, &copy)) {
        return FailWithLine(QFILE_ERROR_CANNOT_CREATE_COPY_FILE,
                            "InternalCopyFileSlow - QFILE_ERROR_CANNOT_CREATE_COPY_FILE",
                            "InternalCopyFileSlow: QFileCreateFile() failed\n");
    }
    if (copyTime && !QFileSetFileTime(copy, source->GetFileTime()))
        std::fprintf(stderr, "InternalCopyFileSlow: QFileSetFileTime() failed\n");

    return FinishCopy("InternalCopyFileSlow", copy, CopyPieces(source, copy, size), target, name, flags);
}
