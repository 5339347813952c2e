// Installer wrappers over the handle-based archive interface: every failure
// becomes an InstallerStatus whose text names the member, the archive and the
// disk, and every handle is released by the destructor.
//
// KRVFile holds one open archive member, looked up in one archive or in every
// open archive.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerFile.h"
#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"
#include "System/Memory/Memory.h"

namespace Varnholt {
class IOKarvoUnit;
}

class KRVFile
{
  public:
    KRVFile() = default;
    // Closes an open member.
    ~KRVFile();
    KRVFile(const KRVFile&) = delete;
    KRVFile& operator=(const KRVFile&) = delete;

    // Opens the member of the archive (null: the first open archive that
    // knows it) whose MD5 is md5; an all-zero MD5 (or null) takes any version.
    InstallerStatus OpenFromArchive(const char* name, const std::uint8_t* md5, QFileArchive archive);
    InstallerStatus OpenFromArchive(const char* name, QFileArchive archive);
    InstallerStatus OpenFromAnyArchive(const char* name, const std::uint8_t* md5);
    // Releases the member; SUCCESS.
    InstallerStatus Close();

    bool IsOpen() const { return m_unit != nullptr; }
    // The member unit (null when closed); the object keeps its reference.
    Varnholt::IOKarvoUnit* GetIOUnit() const { return m_unit; }

    // The member's stored CRC-32 (0 when closed).
    std::uint32_t GetCRC() const;
    // The member's offset in the archive file.
    InstallerStatus GetFileOffset(std::uint64_t* offset) const;
    // The name of the archive the member was looked up in, "<unknown>" when
    // there is none.
    std::string GetArchiveName() const;
    // The member's name as opened ("" when closed).
    std::string GetFileName() const;

    InstallerStatus Read(std::uint32_t position, std::uint32_t count, void* destination);
    // Sizes of 4 GiB or more are refused. *size is not written on failure.
    InstallerStatus GetFileSize(std::uint32_t* size);
    InstallerStatus GetCompressedFileSize(std::uint32_t* size);

    // Reads the whole member into the buffer. A member larger than limit is
    // refused before anything is allocated; a failed read leaves the buffer
    // empty.
    static InstallerStatus ReadWhole(const char* name, QFileArchive archive,
                                     Varnholt::Memory::ByteBuffer& buffer,
                                     std::uint32_t limit = k_documentSizeLimit);
    // The same in every open archive.
    static InstallerStatus ReadWhole(const char* name, Varnholt::Memory::ByteBuffer& buffer,
                                     std::uint32_t limit = k_documentSizeLimit);

  private:
    QFileArchive m_archive = nullptr;
    Varnholt::IOKarvoUnit* m_unit = nullptr;
};
