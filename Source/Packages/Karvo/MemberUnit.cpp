/*
 * Implements the units that stand for one open file of an archive: members read or written through
 * a child unit, and loose files on disk. Each unit takes a reference on its archive when built and
 * gives it back in Close. Members keep only a block index and look their entry up again at every
 * query, under the registry mutex, so they see table changes made after opening. The Create
 * functions take over the child and release it when they refuse. The functions at the end offer
 * the same operations to callers holding a plain member pointer.
 */
#include "Packages/Karvo/MemberUnit.h"

#include <cstring>

#include "Packages/Karvo/Archive.h"
#include "System/String/String.h"

namespace Varnholt {

namespace {

// Returned wherever no digest is available. It has static storage, so the pointer stays valid
// after the unit is gone.
const std::uint8_t k_zeroDigest[16] = {};

// A copy of the block entry, taken under the registry mutex, which every
// change of the tables holds.
bool CopyEntry(QFileArchive archive, uint32_t index, Karvo::BlockEntry* out)
{
    if (!archive)
        return false;
    Karvo::RegistryLock lock;
    // The index was fixed when the member was opened, so it is checked against the table as it is
    // now.
    if (index >= archive->blockTable.size())
        return false;
    *out = archive->blockTable[index];
    return true;
}

// One field of the entry, or 0 when the member has no entry (any more).
template <typename T> T EntryField(QFileArchive archive, uint32_t index, T Karvo::BlockEntry::*field)
{
    // Each call locks and copies anew, so two fields fetched by two calls may come from different
    // states of the table. A 0 can also be the field's real value; GetSize and
    // GetFileCompressedSize use CopyEntry directly so that they can report failure.
    Karvo::BlockEntry entry;
    return CopyEntry(archive, index, &entry) ? entry.*field : T(0);
}

// Strictly less, which leaves room for the terminator. Names are refused here because the
// constructors copy them into fixed buffers.
bool Fits(const char* text)
{
    return String::Length(text) < QFILE_MAX_PATH;
}

template <typename T>
T* CreateArchived(IOUnitContainer* container, QFileArchive archive, const char* name, uint32_t blockIndex,
                  IOUnit* child)
{
    // The child belongs to this function from the call on. A refused name releases it, so a caller
    // that gets null must not release it again.
    if (!child)
        return nullptr;
    if (!Fits(name)) {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<T>(container, child, archive, name, blockIndex);
}

}  // namespace

// ---------------------------------------------------------------------------

IOUnit* IOKarvoUnit::GetUnitBelowLock(IOUnit* member)
{
    // Expects the chain member, lock, unit and answers null if the first two are not of those
    // kinds. The pointer returned is the one the lock holds.
    if (!member || member->GetIdentifier() != k_ioUnitKarvo)
        return nullptr;
    IOUnit* lock = member->GetChild();
    if (!lock || lock->GetIdentifier() != k_ioUnitLock)
        return nullptr;
    return lock->GetChild();
}

bool IOKarvoUnit::InsertBelowLock(IOUnit* member, IOUnit* unit)
{
    if (!member || !unit || member->GetIdentifier() != k_ioUnitKarvo)
        return false;
    IOUnit* lock = member->GetChild();
    if (!lock || lock->GetIdentifier() != k_ioUnitLock)
        return false;
    // The new unit must already sit on what the lock holds now, or the units below would drop out
    // of the chain. Lock -> disk with unit -> disk becomes lock -> unit -> disk.
    if (unit->GetChild() != lock->GetChild())
        return false;
    lock->SetChild(unit);
    return true;
}

IOKarvoUnitInternal::IOKarvoUnitInternal(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name)
    : IOKarvoUnit(ownsMemory, child), m_archive(archive)
{
    // Keeps the archive alive while the member is open, even if its handle is closed meanwhile. A
    // null archive is allowed, and Close then has nothing to give back.
    if (m_archive)
        m_archive->references.fetch_add(1);
    String::Copy(m_name, name, sizeof m_name);
}

bool IOKarvoUnitInternal::Close()
{
    if (!m_archive)
        return true;
    QFileArchive archive = m_archive;
    // Cleared before the release, so a second Close returns true without giving the reference back
    // twice. Afterwards the entry queries find no archive and answer 0 or false.
    m_archive = nullptr;
    // When the archive was closed while this member was open, this is its
    // last reference: the write-back runs here and its result is this close's.
    return Karvo::ReleaseArchive(archive);
}

// ---------------------------------------------------------------------------

bool IOKRVFileUnit::GetFileCompressedSize(uint64_t* out)
{
    Karvo::BlockEntry entry;
    if (!CopyEntry(m_archive, m_blockIndex, &entry))
        return false;
    if (out)
        *out = entry.storedSize;
    return true;
}

IOUnit* IOKRVFileUnit::GetOwnerIOUnit()
{
    return m_archive ? m_archive->ioUnit : nullptr;
}

uint64_t IOKRVFileUnit::GetFileOffset()
{
    return EntryField(m_archive, m_blockIndex, &Karvo::BlockEntry::offset);
}

uint64_t IOKRVFileUnit::GetFileTime()
{
    return EntryField(m_archive, m_blockIndex, &Karvo::BlockEntry::fileTime);
}

uint32_t IOKRVFileUnit::GetCRC()
{
    return EntryField(m_archive, m_blockIndex, &Karvo::BlockEntry::crc32);
}

// The digest is copied into the unit, so the pointer stays valid after the registry lock is gone,
// but the next call writes to the same buffer.
const uint8_t* IOKRVFileUnit::GetMD5()
{
    Karvo::BlockEntry entry;
    if (!CopyEntry(m_archive, m_blockIndex, &entry))
        return k_zeroDigest;
    std::memcpy(m_md5, entry.md5, sizeof m_md5);
    return m_md5;
}

uint8_t IOKRVFileUnit::GetReservedByte()
{
    return EntryField(m_archive, m_blockIndex, &Karvo::BlockEntry::reserved);
}

uint32_t IOKRVFileUnit::GetFlags()
{
    return EntryField(m_archive, m_blockIndex, &Karvo::BlockEntry::flags);
}

bool IOKRVFileUnit::MarkDeleted()
{
    if (!m_archive)
        return false;
    // A change of the tables: the archive's mutex, then the registry's.
    Thread::MutexLock archiveLock(&m_archive->mutex);
    Karvo::RegistryLock lock;
    // Checked only once both locks are held, so the table cannot change between the check and the
    // write.
    if (m_blockIndex >= m_archive->blockTable.size())
        return false;
    // Only the flag changes. The entry keeps its place, so the block indexes held by other members
    // and by the digest index remain right.
    m_archive->blockTable[m_blockIndex].flags |= Karvo::KRV_FILE_DELETE_MARKER;
    return true;
}

bool IOKRVFileUnit::IsEncrypted()
{
    return (GetFlags() & Karvo::KRV_FILE_ENCRYPTED) != 0;
}

bool IOKRVFileUnit::GetSize(uint64_t* size)
{
    Karvo::BlockEntry entry;
    if (!CopyEntry(m_archive, m_blockIndex, &entry))
        return false;
    if (size)
        *size = entry.size;
    return true;
}

// The size comes from the block entry and cannot be set through a member.
bool IOKRVFileUnit::SetSize(uint64_t)
{
    return false;
}

// ---------------------------------------------------------------------------

IOReadOnlyKRVFileUnit* IOReadOnlyKRVFileUnit::Create(IOUnitContainer* container, QFileArchive archive, const char* name,
                                                     uint32_t blockIndex, IOUnit* child)
{
    return CreateArchived<IOReadOnlyKRVFileUnit>(container, archive, name, blockIndex, child);
}

uint32_t IOReadOnlyKRVFileUnit::GetUnitSize()
{
    return IOUnitContainer::RoundSize(sizeof(IOReadOnlyKRVFileUnit));
}

// Refused here without reaching the child.
bool IOReadOnlyKRVFileUnit::Write(const void*, uint64_t, uint32_t)
{
    return false;
}

IOWriteOnlyKRVFileUnit* IOWriteOnlyKRVFileUnit::Create(IOUnitContainer* container, QFileArchive archive,
                                                       const char* name, uint32_t blockIndex, IOUnit* child)
{
    return CreateArchived<IOWriteOnlyKRVFileUnit>(container, archive, name, blockIndex, child);
}

uint32_t IOWriteOnlyKRVFileUnit::GetUnitSize()
{
    return IOUnitContainer::RoundSize(sizeof(IOWriteOnlyKRVFileUnit));
}

bool IOWriteOnlyKRVFileUnit::Read(void*, uint64_t, uint32_t, uint32_t* done)
{
    // The count is set even on refusal, so a caller that looks only at it sees that nothing was
    // read.
    if (done)
        *done = 0;
    return false;
}

// ---------------------------------------------------------------------------

IODiskFileUnit::IODiskFileUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name,
                               const char* diskPath)
    : IOKarvoUnitInternal(ownsMemory, child, archive, name)
{
    String::Copy(m_path, diskPath, sizeof m_path);
}

IODiskFileUnit* IODiskFileUnit::Create(IOUnitContainer* container, QFileArchive archive, const char* name,
                                       const char* diskPath, IOUnit* child)
{
    if (!child)
        return nullptr;
    // Both strings go into fixed buffers, so either one being too long refuses the unit and
    // releases the child.
    if (!Fits(name) || !Fits(diskPath)) {
        IOUnit::Release(child);
        return nullptr;
    }
    return IOUnitContainer::New<IODiskFileUnit>(container, child, archive, name, diskPath);
}

uint32_t IODiskFileUnit::GetUnitSize()
{
    return IOUnitContainer::RoundSize(sizeof(IODiskFileUnit));
}

// A loose file is not looked up in a block table; its size on disk, asked of the child, serves as
// the stored size.
bool IODiskFileUnit::GetFileCompressedSize(uint64_t* out)
{
    uint64_t size = 0;
    if (!m_child || !m_child->GetSize(&size))
        return false;
    if (out)
        *out = size;
    return true;
}

// No digest is recorded for a loose file. Passed on to Locate, this value means a search by name.
const uint8_t* IODiskFileUnit::GetMD5()
{
    return k_zeroDigest;
}

}  // namespace Varnholt

// ---------------------------------------------------------------------------
// Archive API over member units.

bool QFileWriteFile(Varnholt::IOKarvoUnit* member, const void* buffer, std::uint32_t count)
{
    if (!member)
        return false;
    // Writes at the current position and moves it only on success: from position 100, 50 bytes
    // lead to 150, while a failed write leaves 100 for another try.
    if (!member->Write(buffer, member->GetPosition(), count))
        return false;
    member->SetPosition(member->GetPosition() + count);
    return true;
}

std::uint32_t QFileGetFileCompressedSize(Varnholt::IOKarvoUnit* member)
{
    std::uint64_t size = 0;
    // 0xFFFFFFFF stands for failure, because 0 is a possible size.
    if (!member || !member->GetFileCompressedSize(&size))
        return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(size);
}

std::uint64_t QFileGetFileOffset(Varnholt::IOKarvoUnit* member)
{
    return member ? member->GetFileOffset() : 0;
}

bool QFileCloseFile(Varnholt::IOKarvoUnit* member)
{
    // Gives back the caller's hold on the member, which this caller must not use afterwards.
    return Varnholt::IOUnit::Release(member);
}
