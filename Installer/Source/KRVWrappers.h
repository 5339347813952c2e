// Installer wrappers over the handle-based archive interface: every failure
// becomes an InstallerStatus whose text names the member, the archive and the
// disk, and every handle is released by the destructor.
//
// KRVArchive holds one open archive, KRVFile one open archive member (looked
// up in one archive or in every open archive), KRVEnumerator one listing of
// an archive's folder. Each is closed when new, may be reopened after a
// close, and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerFile.h"
#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"
#include "System/Memory/Memory.h"

namespace Varnholt {
class IOKarvoUnit;
namespace Karvo {
class Enumerator;
}
} // namespace Varnholt

class KRVArchive
{
  public:
    KRVArchive() = default;
    // Closes an open archive; the result is dropped.
    ~KRVArchive();
    KRVArchive(const KRVArchive&) = delete;
    KRVArchive& operator=(const KRVArchive&) = delete;

    bool IsOpen() const { return m_archive != nullptr; }
    // The handle (null when closed); the object keeps it.
    QFileArchive GetArchive() const { return m_archive; }

    // Opens the archive at path. An open object refuses and keeps its
    // archive.
    InstallerStatus Open(const char* path, std::int32_t priority, std::uint32_t flags);
    // Opens an archive enciphered as a whole file: the file is read through
    // the Salsa20 unit keyed with the key (16 or 32 bytes; none reads the
    // file plainly). A key of another length is refused.
    InstallerStatus Open(const char* path, const void* key, std::uint32_t keyLength, std::int32_t priority,
                         std::uint32_t flags);
    // Closes the archive; the handle is forgotten even when the library
    // reports a failure. SUCCESS when already closed.
    InstallerStatus Close();

  private:
    InstallerStatus RefuseSecondOpen(const char* path) const;
    InstallerStatus OpenFailure(const char* path) const;

    QFileArchive m_archive = nullptr;
};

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

class KRVEnumerator
{
  public:
    KRVEnumerator() = default;
    // Closes an open listing.
    ~KRVEnumerator();
    KRVEnumerator(const KRVEnumerator&) = delete;
    KRVEnumerator& operator=(const KRVEnumerator&) = delete;

    bool IsOpen() const { return m_enumerator != nullptr; }

    // Lists the folder (null: the top) of the archive with the library's
    // enumerator flags (deletion markers are reported only with
    // QFILE_ENUM_DELETION_MARKERS). An open listing refuses and stays.
    InstallerStatus Open(QFileArchive archive, const char* pattern, std::uint32_t flags);
    // The next name: a member (isDeletionMarker false) or a deletion marker
    // (true). At the end the name is empty, SUCCESS, and the flag is left
    // as it was. Anything else the library answers (a folder, the end of an
    // incomplete name list) is an ERROR.
    InstallerStatus Enumerate(std::string& name, bool* isDeletionMarker);
    InstallerStatus Enumerate(std::string& name);
    // Deletes the listing; SUCCESS.
    InstallerStatus Close();

  private:
    Varnholt::Karvo::Enumerator* m_enumerator = nullptr;
    QFileArchive m_archive = nullptr;
};
