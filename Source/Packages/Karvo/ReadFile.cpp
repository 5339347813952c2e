// Opening members for reading: the chain of stream units for plain,
// single-unit and sectored members and for files on disk; reading through it.
#include "Packages/Karvo/ReadFile.h"

#include <algorithm>
#include <cstring>

#include "Packages/IOUnit/AlignUnit.h"
#include "Packages/IOUnit/ChecksumUnit.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/LockUnit.h"
#include "Packages/IOUnit/RangeUnit.h"
#include "Packages/IOUnit/SectorReadUnit.h"
#include "Packages/Karvo/MemberUnit.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"
#include "System/Log/Log.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"

namespace Varnholt::Karvo {

namespace {

constexpr std::uint32_t k_maximumSingleUnitSize = 256u << 20;

// Sits directly above the CRC-32 unit and is its user data: compares the
// CRC-32 computed over the member's bytes with the one from its attributes
// and, after a mismatch, refuses every later read. Without it a second read
// of the same bytes (QFileReadFile retries once) would pass, since the
// checksum unit hashes each byte once.
class MemberCRCCheck final : public IOUnitWithIdentifier<k_ioUnitChecksum> {
public:
    MemberCRCCheck(bool ownsMemory, IOUnit* child, std::uint32_t expected)
        : IOUnitWithIdentifier(ownsMemory, child), m_expected(expected)
    {
    }

    static bool Check(IOUnit* self, std::uint32_t crc)
    {
        auto* check = static_cast<MemberCRCCheck*>(self);
        if (!check || crc == check->m_expected)
            return true;
        check->m_failed = true;
        Error::SetError(0, "CRC-32 of the member does not match its attributes", Error::kSourceArchive);
        return false;
    }

    bool Read(void* buffer, std::uint64_t position, std::uint32_t count, std::uint32_t* done) override
    {
        if (done)
            *done = 0;
        if (m_failed)
            return false;
        return m_child && m_child->Read(buffer, position, count, done);
    }

private:
    std::uint32_t m_expected;
    bool m_failed = false;
};

// A copy of the member's entry when the member can be read at all: it
// exists, its stored bytes lie inside the archive's file (every size the
// chain derives from the entry is then bounded by it) and its sizes agree
// with its storage.
bool CopyReadableEntry(Archive* archive, std::uint32_t blockIndex, BlockEntry* out)
{
    BlockEntry entry;
    {
        // Members created on another thread can move the block table.
        RegistryLock tables;
        if (!archive->ioUnit || blockIndex >= archive->blockTable.size())
            return false;
        entry = archive->blockTable[blockIndex];
    }
    if (!(entry.flags & KRV_FILE_EXISTS))
        return false;
    std::uint64_t fileSize = 0;
    if (!archive->ioUnit->GetSize(&fileSize) || entry.offset > fileSize || entry.storedSize > fileSize - entry.offset)
        return false;
    const std::uint32_t storage = entry.flags & k_storageMask;
    const bool singleUnit = storage != 0 && (entry.flags & KRV_FILE_SINGLE_UNIT) != 0;
    if (storage == 0 && entry.storedSize != entry.size)
        return false;
    if (storage != 0 && !singleUnit && archive->sectorSize == 0)
        return false;
    // A single unit is decoded in one piece, into a block of its whole size;
    // the size a damaged entry claims for a small stored block is not
    // allocated beyond this.
    if (singleUnit && entry.storedSize < entry.size && entry.size > k_maximumSingleUnitSize)
        return false;
    *out = entry;
    return true;
}

// Above the range unit over a stored member: the sector read unit, which
// deciphers and decodes, then the whole-member CRC check where sector
// checksums do not stand in for it, then the align unit that lets callers
// read any range. Null when a unit could not be made.
IOUnit* AddDecoding(IOUnitContainer* container, const Archive* archive, const BlockEntry& entry, std::uint32_t key,
                    IOUnit* unit)
{
    const bool storage = (entry.flags & k_storageMask) != 0;
    const bool singleUnit = storage && (entry.flags & KRV_FILE_SINGLE_UNIT) != 0;
    bool checkCRC = entry.crc32 != 0;
    if (storage) {
        IOUnit* below = unit;
        unit = singleUnit ? IOKarvoSectorReadUnit::CreateSingleUnit(container, entry.size, entry.storedSize,
                                                                    entry.flags, key, unit)
                          : IOKarvoSectorReadUnit::Create(container, entry.size, entry.storedSize, archive->sectorSize,
                                                          entry.flags, key, unit);
        auto* sectors = unit && unit != below ? static_cast<IOKarvoSectorReadUnit*>(unit) : nullptr;
        if (!singleUnit && (entry.flags & KRV_FILE_SECTOR_CHECKSUMS)) {
            // Sector checksums stand in for the whole-member check, except
            // for LZMA sectors, which the sector unit checks against the CRC.
            if (sectors && checkCRC)
                sectors->SetMemberCRC(entry.crc32);
            checkCRC = false;
        }
    }
    if (unit && checkCRC) {
        IOChecksumUnit* crcUnit = nullptr;
        unit = IOChecksumUnit::CreateCRC(container, entry.size, MemberCRCCheck::Check, false, &crcUnit, unit);
        if (unit) {
            unit = IOUnitContainer::New<MemberCRCCheck>(container, unit, entry.crc32);
            if (crcUnit)
                crcUnit->SetUserData(unit);
        }
    }
    if (unit && storage)
        unit = IOAlignUnit::Create(container, MemberAlignSettings(archive->sectorSize, entry.size, singleUnit, false),
                                   unit);
    return unit;
}

// The chain of an archived member, or null with *code set.
IOKarvoUnit* OpenArchivedMember(Archive* archive, const char* name, std::uint32_t blockIndex, std::uint32_t* code)
{
    *code = QFILE_ERROR_FILE_INVALID;
    BlockEntry entry;
    if (!CopyReadableEntry(archive, blockIndex, &entry))
        return nullptr;
    const std::uint32_t storage = entry.flags & k_storageMask;
    const std::uint32_t key = (entry.flags & KRV_FILE_ENCRYPTED)
                                  ? GetFileKey(name, entry.flags, entry.offset - archive->archiveStart, entry.size)
                                  : 0;

    *code = QFILE_ERROR_OPERATION_FAILED;
    IOUnitContainer container =
        IOUnitContainer::Create({IORangeUnit::GetUnitSize(), storage ? IOKarvoSectorReadUnit::GetUnitSize() : 0u,
                                 IOChecksumUnit::GetCRCUnitSize(), IOUnitContainer::RoundSize(sizeof(MemberCRCCheck)),
                                 storage ? IOAlignUnit::GetUnitSize() : 0u, IOLockUnit::GetOwnedUnitSize(),
                                 IOReadOnlyKRVFileUnit::GetUnitSize()});
    IOUnit::Acquire(archive->ioUnit);
    const std::uint64_t end = entry.offset + (storage ? entry.storedSize : entry.size);
    IOUnit* unit = IORangeUnit::Create(&container, entry.offset, end, archive->ioUnit);
    if (unit)
        unit = AddDecoding(&container, archive, entry, key, unit);
    if (unit)
        unit = IOLockUnit::CreateOwned(&container, unit);
    IOReadOnlyKRVFileUnit* member = nullptr;
    if (unit)
        member = IOReadOnlyKRVFileUnit::Create(&container, archive, name, blockIndex, unit);
    if (!member)
        return nullptr;
    *code = 0;
    return member;
}

IOKarvoUnit* OpenDiskFile(Archive* archive, const char* name, const char* path, std::uint32_t flags)
{
    IOUnitContainer container = IOUnitContainer::Create({IOFileUnit::GetUnitSize(), IODiskFileUnit::GetUnitSize()});
    IOUnit* file = IOFileUnit::Create(&container, path,
                                      (flags & QFILE_FLAG_DISK_READ_WRITE) ? QFILE_MODE_READ_WRITE : QFILE_MODE_READ);
    if (!file)
        return nullptr;
    return IODiskFileUnit::Create(&container, archive, name ? name : "", path, file);
}

// The first piece ReadWholeMember reads; later pieces double the bytes read
// so far.
constexpr std::uint32_t k_firstLoadPiece = 1u << 20;

}  // namespace

bool ReadWholeMember(IOKarvoUnit* member, std::uint32_t extra, std::uint8_t** block, std::uint32_t* size)
{
    *block = nullptr;
    *size = 0;
    std::uint64_t length = 0;
    if (!member || !member->GetSize(&length) || length < member->GetPosition())
        return false;
    length -= member->GetPosition();
    if (length + extra > 0xFFFFFFFFull)
        return false;
    // The block grows with the bytes that really arrive: a damaged entry can
    // claim gigabytes on a few stored bytes, and its first sectors fail to
    // decode long before such a block would be needed.
    std::uint64_t have = 0;
    auto* data =
        static_cast<std::uint8_t*>(Memory::Allocate(extra ? extra : 1, 0, __FILE__, __LINE__, "QFileLoadFile"));
    while (have < length) {
        const std::uint64_t piece =
            std::min<std::uint64_t>(length - have, std::max<std::uint64_t>(k_firstLoadPiece, have));
        data = static_cast<std::uint8_t*>(Memory::Reallocate(data, static_cast<std::size_t>(have + piece + extra), 0,
                                                             __FILE__, __LINE__, "QFileLoadFile"));
        std::uint32_t read = 0;
        if (!QFileReadFile(member, data + have, static_cast<std::uint32_t>(piece), &read) || read != piece) {
            Memory::Free(data);
            return false;
        }
        have += piece;
    }
    std::memset(data + have, 0, extra);
    *block = data;
    *size = static_cast<std::uint32_t>(have);
    return true;
}

bool LoadArchiveMemberData(Archive* archive, std::uint32_t blockIndex, const char* name, Vector<std::uint8_t>* data)
{
    data->clear();
    if (!archive)
        return false;
    std::uint32_t code = 0;
    IOKarvoUnit* member = OpenArchivedMember(archive, name ? name : "", blockIndex, &code);
    if (!member)
        return false;
    std::uint8_t* block = nullptr;
    std::uint32_t size = 0;
    bool ok = ReadWholeMember(member, 0, &block, &size);
    IOUnit::Release(member);
    if (ok)
        data->assign(block, block + size);
    Memory::Free(block);
    return ok;
}

}  // namespace Varnholt::Karvo

using namespace Varnholt;
using namespace Varnholt::Karvo;

std::uint32_t QFileOpenFileEx(QFileArchive handle, const char* name, const std::uint8_t* digest, std::uint32_t flags,
                              IOKarvoUnit** out)
{
    if (out)
        *out = nullptr;
    LocateResult where;
    const std::uint32_t located = Locate(handle, name, digest, flags, true, &where);
    Archive* archive = where.archive;
    Log::Write(3, "Logs/Profiling_File_QFileOpenFileEx.log", "%s\n", name ? name : "");

    IOKarvoUnit* unit = nullptr;
    std::uint32_t code = 0;
    std::uint32_t result = QFILE_OPEN_FAILED;
    switch (located) {
    case QFILE_LOCATE_MEMBER:
        unit = archive
                   ? OpenArchivedMember(archive, name ? name : "", static_cast<std::uint32_t>(where.blockIndex), &code)
                   : nullptr;
        result = QFILE_OPENED_MEMBER;
        break;
    case QFILE_LOCATE_LOOSE_FILE:
    case QFILE_LOCATE_OVERRIDE:
        unit = OpenDiskFile(located == QFILE_LOCATE_LOOSE_FILE ? archive : nullptr, name, where.path, flags);
        result = QFILE_OPENED_DISK_FILE;
        break;
    case QFILE_LOCATE_NONE:
    case QFILE_LOCATE_DELETION_MARKER: code = QFILE_ERROR_FILE_NOT_FOUND; break;
    default: code = QFILE_ERROR_OPERATION_FAILED; break;
    }
    bool released = archive ? ReleaseArchive(archive) : true;
    if (unit && !released) {
        IOUnit::Release(unit);
        unit = nullptr;
        code = QFILE_ERROR_OPERATION_FAILED;
    }
    if (!unit) {
        SetLastError(code ? code : QFILE_ERROR_OPERATION_FAILED);
        return QFILE_OPEN_FAILED;
    }
    if (out)
        *out = unit;
    else
        IOUnit::Release(unit);
    return result;
}

std::uint32_t QFileOpenFile(QFileArchive archive, const char* name, std::uint32_t flags, IOKarvoUnit** out)
{
    return QFileOpenFileEx(archive, name, nullptr, flags, out);
}

bool QFileReadFile(IOKarvoUnit* member, void* buffer, std::uint32_t count, std::uint32_t* read)
{
    if (read)
        *read = 0;
    if (!member)
        return false;
    const std::uint32_t position = member->GetPosition();
    std::uint32_t done = 0;
    bool ok = member->Read(buffer, position, count, &done);
    if (!ok) {
        done = 0;
        ok = member->Read(buffer, position, count, &done);
    }
    if (!ok)
        done = 0;
    member->SetPosition(position + done);
    if (read)
        *read = done;
    if (done != count)
        SetLastError(QFILE_ERROR_SHORT_READ);
    if (!ok) {
        char message[1024];
        QFileArchive archive = member->GetArchive();
        if (archive) {
            char partPath[1024];
            QFileGetArchiveName(archive, partPath, sizeof partPath);
            StreamingPartFilePath(partPath, sizeof partPath);
            String::FormatFixedBuffer(message, "QFileReadFile - %s - %s", member->GetFilePath(), partPath);
        } else {
            String::FormatFixedBuffer(message, "QFileReadFile - %s", member->GetFilePath());
        }
        Error::SetError(0, message, Error::kSourceArchive);
        return false;
    }
    return true;
}

bool QFileLoadFile(QFileArchive archive, const char* name, void** buffer, std::uint32_t* size, std::uint32_t extra,
                   std::uint32_t flags)
{
    if (buffer)
        *buffer = nullptr;
    if (size)
        *size = 0;
    if (!buffer)
        return false;
    IOKarvoUnit* unit = nullptr;
    if (QFileOpenFileEx(archive, name, nullptr, flags, &unit) == QFILE_OPEN_FAILED)
        return false;
    std::uint8_t* block = nullptr;
    std::uint32_t bytes = 0;
    const bool result = ReadWholeMember(unit, extra, &block, &bytes);
    if (result) {
        *buffer = block;
        if (size)
            *size = bytes;
    }
    IOUnit::Release(unit);
    return result;
}
