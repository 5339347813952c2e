#pragma once

// The archive member unit ('krv '): the top of every chain that opens or
// creates an archive member, and so the object an open member is to its
// users. It adds the member's identity (archive, name, path) and the values of
// its block entry to the stream interface. Three kinds exist: an archived
// member opened for reading, one being written, and a file on disk that
// overrides a member of the same name.
//
// Every kind holds one reference on its archive (taken by the constructor,
// given back by Close), which keeps the archive open while a member is.

#include <cstdint>

#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/QFile.h"

namespace Varnholt {

class IOKarvoUnit : public IOUnitWithIdentifier<k_ioUnitKarvo> {
public:
    virtual QFileArchive GetArchive() = 0;
    // The member name as opened.
    virtual const char* GetFileName() = 0;
    // The member name for an archived member, the disk path for a file on disk.
    virtual const char* GetFilePath() = 0;
    virtual bool GetFileCompressedSize(uint64_t* out) = 0;
    // The archive's IO unit, or for a file on disk its core file unit.
    virtual IOUnit* GetOwnerIOUnit() = 0;
    virtual uint64_t GetFileOffset() = 0;
    virtual uint64_t GetFileTime() = 0;
    virtual uint32_t GetCRC() = 0;
    // 16 bytes.
    virtual const uint8_t* GetMD5() = 0;
    // A byte of the entry that is always 0.
    virtual uint8_t GetReservedByte() = 0;
    virtual uint32_t GetFlags() = 0;
    // Marks the member's in-memory entry as a deletion marker.
    virtual bool MarkDeleted() = 0;
    // Any bit of the encryption mask.
    virtual bool IsEncrypted() = 0;

    // Where QFileWriteFile and QFileReadFile go next.
    uint32_t GetPosition() const { return m_position; }
    void SetPosition(uint32_t position) { m_position = position; }

    // When the unit is 'krv ' and its child is 'lock': the lock's child;
    // otherwise null.
    static IOUnit* GetUnitBelowLock(IOUnit* member);
    // When the member is 'krv ', its child 'lock', and the given unit's child
    // is the lock's current child: the lock's child becomes the given unit
    // (which takes over the lock's reference on its child). Otherwise false
    // and nothing changes.
    static bool InsertBelowLock(IOUnit* member, IOUnit* unit);

protected:
    IOKarvoUnit(bool ownsMemory, IOUnit* child) : IOUnitWithIdentifier(ownsMemory, child) {}

    uint32_t m_position = 0;
};

// Base of the concrete kinds: the archive and the member name.
class IOKarvoUnitInternal : public IOKarvoUnit {
public:
    QFileArchive GetArchive() override { return m_archive; }
    const char* GetFileName() override { return m_name; }
    bool Close() override;

protected:
    // Takes one reference on the archive (none for null). A name too long for
    // the unit is refused by the factories, never cut.
    IOKarvoUnitInternal(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name);

    QFileArchive m_archive;
    char m_name[QFILE_MAX_PATH];
};

// An archived member: every entry query reads the archive's in-memory block
// entry at the block index, under the registry mutex, since members created
// on another thread can move the block table meanwhile.
class IOKRVFileUnit : public IOKarvoUnitInternal {
public:
    const char* GetFilePath() override { return m_name; }
    bool GetFileCompressedSize(uint64_t* out) override;
    IOUnit* GetOwnerIOUnit() override;
    uint64_t GetFileOffset() override;
    uint64_t GetFileTime() override;
    uint32_t GetCRC() override;
    const uint8_t* GetMD5() override;
    uint8_t GetReservedByte() override;
    uint32_t GetFlags() override;
    bool MarkDeleted() override;
    bool IsEncrypted() override;

    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    uint32_t GetBlockIndex() const { return m_blockIndex; }

protected:
    IOKRVFileUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name, uint32_t blockIndex)
        : IOKarvoUnitInternal(ownsMemory, child, archive, name), m_blockIndex(blockIndex)
    {
    }

    uint32_t m_blockIndex;
    uint8_t m_md5[16] = {};  // GetMD5's copy of the entry's digest
};

class IOReadOnlyKRVFileUnit : public IOKRVFileUnit {
public:
    // Null for a null child or a name that does not fit.
    static IOReadOnlyKRVFileUnit* Create(IOUnitContainer* container, QFileArchive archive, const char* name,
                                         uint32_t blockIndex, IOUnit* child);
    static uint32_t GetUnitSize();

    bool Write(const void* buffer, uint64_t position, uint32_t count) override;

    IOReadOnlyKRVFileUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name, uint32_t blockIndex)
        : IOKRVFileUnit(ownsMemory, child, archive, name, blockIndex)
    {
    }
};

class IOWriteOnlyKRVFileUnit : public IOKRVFileUnit {
public:
    static IOWriteOnlyKRVFileUnit* Create(IOUnitContainer* container, QFileArchive archive, const char* name,
                                          uint32_t blockIndex, IOUnit* child);
    static uint32_t GetUnitSize();

    bool Read(void* buffer, uint64_t position, uint32_t count, uint32_t* done) override;

    IOWriteOnlyKRVFileUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name, uint32_t blockIndex)
        : IOKRVFileUnit(ownsMemory, child, archive, name, blockIndex)
    {
    }
};

// A file on disk that stands for a member (an override file, or a loose file
// of a folder-backed archive). The child is its core file unit.
class IODiskFileUnit : public IOKarvoUnitInternal {
public:
    // Null for a null child or a name or path that does not fit.
    static IODiskFileUnit* Create(IOUnitContainer* container, QFileArchive archive, const char* name,
                                  const char* diskPath, IOUnit* child);
    static uint32_t GetUnitSize();

    const char* GetFilePath() override { return m_path; }
    bool GetFileCompressedSize(uint64_t* out) override;
    IOUnit* GetOwnerIOUnit() override { return m_child; }
    uint64_t GetFileOffset() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetCRC() override { return 0; }
    const uint8_t* GetMD5() override;
    uint8_t GetReservedByte() override { return 0; }
    uint32_t GetFlags() override { return 0; }
    bool MarkDeleted() override { return false; }
    bool IsEncrypted() override { return false; }

    IODiskFileUnit(bool ownsMemory, IOUnit* child, QFileArchive archive, const char* name, const char* diskPath);

private:
    char m_path[QFILE_MAX_PATH];
};

}  // namespace Varnholt
