/*
 * Wraps the QFile archive calls in three owning objects: an open archive, one open member of it,
 * and a walk over its names. Failures become InstallerStatus values whose localised text carries
 * an error number, a '/' form path and the name of the failing method. The member and the
 * enumerator take a raw archive handle and keep it for naming the archive; closing them forgets
 * that handle, while the archive object is what closes it. The destructors call Close and drop its
 * status, so a caller who wants a close failure reported must call Close itself.
 */
#include "KRVWrappers.h"

#include "FileUtilities.h"
#include "Packages/IOUnit/DecryptUnit.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/ReadFile.h"
#include "StringUtilities.h"
#include "System/Error/Error.h"

namespace
{

// Any version of a member.
constexpr std::uint8_t k_anyVersion[16] = {};

// A null name becomes "", so the error paths can pass on whatever name the caller gave.
std::string SlashNameOf(const char* name) { return ToSlashPath(name ? name : ""); }

// An archive as messages name it, in '/' form.
std::string LocationOf(QFileArchive archive) { return ToSlashPath(DescribeLocation(archive)); }

// Use of a closed member is the caller's slip; it is reported like the use
// of a closed InstallerFile rather than answered with made-up values.
InstallerStatus NotOpen(const char* tag)
{
    // The tag is an argument, not part of the template, so it is printed as it stands:
    // "KRVFile::Read" ends the message as "(KRVFile::Read)".
    return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (%s)", tag));
}

} // namespace

// ---------------------------------------------------------------------------
// KRVArchive

KRVArchive::~KRVArchive() { Close(); }

// The archive already held stays open and usable; the message names the requested path first and
// the held archive second.
InstallerStatus KRVArchive::RefuseSecondOpen(const char* path) const
{
    return InstallerStatus(ERROR, FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                                  "(KRVArchive::Open)",
                                                  SlashNameOf(path).c_str(),
                                                  LocationOf(m_archive).c_str()));
}

// Reads the error number at the time of the call, so a caller must have the right last error in
// place and run nothing in between that could change it.
InstallerStatus KRVArchive::OpenFailure(const char* path) const
{
    // Both conversions sit inside one braced key, so a translation may reorder them with "%2$s"
    // and "%1$d". LocalizedReference allows numbering just when the key holds all of the
    // template's conversions; moving one outside the braces would end that.
    return InstallerStatus(ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                  "(KRVArchive::Open)",
                                                  static_cast<int>(QFileGetLastError()),
                                                  SlashNameOf(path).c_str()));
}

// Opens an unencrypted archive. The member handle is set on success alone, so after a failure the
// object is still closed and can be tried again.
InstallerStatus KRVArchive::Open(const char* path, std::int32_t priority, std::uint32_t flags)
{
    if (IsOpen())
        return RefuseSecondOpen(path);
    QFileArchive archive = nullptr;
    if (!QFileOpenArchive(path ? path : "", priority, flags, &archive) || !archive)
        return OpenFailure(path);
    m_archive = archive;
    return InstallerStatus(SUCCESS);
}

// Builds a chain instead of opening by path: a file unit, a Salsa20 unit over it, then the archive
// on top. Steps that fail here without a QFile error of their own set one first, because
// OpenFailure takes its number from there. A keyLength of 0 passes a null key down the same chain.
InstallerStatus KRVArchive::Open(const char* path, const void* key, std::uint32_t keyLength, std::int32_t priority,
                                 std::uint32_t flags)
{
    if (IsOpen())
        return RefuseSecondOpen(path);
    // A key the cipher cannot take would leave the archive unreadable (or,
    // read plainly, garbage); it is refused before anything is opened.
    if (keyLength != 0 && keyLength != 16 && keyLength != 32)
    {
        // Lengths 0, 16 and 32 pass; 24, for example, ends here with no file opened.
        QFileSetLastError(QFILE_ERROR_INVALID_PARAMETER);
        return OpenFailure(path);
    }
    Varnholt::IOUnit* file = Varnholt::IOFileUnit::Create(path ? path : "", QFILE_MODE_READ);
    if (!file)
    {
        // Whatever kept the file unit from being created is reported under this one code.
        QFileSetLastError(QFILE_ERROR_FILE_NOT_FOUND);
        return OpenFailure(path);
    }
    // The decryption unit takes over the file unit's reference (and
    // releases it when it gives no unit).
    Varnholt::IOUnit* unit = Varnholt::IOSalsa20Unit::Create(keyLength ? key : nullptr, keyLength, file);
    if (!unit)
    {
        QFileSetLastError(QFILE_ERROR_INVALID_PARAMETER);
        return OpenFailure(path);
    }
    QFileArchive archive = nullptr;
    const bool opened = QFileOpenArchiveFromIOUnit(unit, path ? path : "", priority, flags, &archive);
    // The archive holds its own reference on the unit.
    const std::uint32_t error = QFileGetLastError();
    // Drops this function's own reference whether or not the open worked. On success the archive's
    // reference keeps the unit alive; on failure this prevents a leak. The error was saved above
    // because releasing the unit may run code that changes it.
    Varnholt::IOUnit::Release(unit);
    if (!opened || !archive)
    {
        QFileSetLastError(error);
        return OpenFailure(path);
    }
    m_archive = archive;
    return InstallerStatus(SUCCESS);
}

InstallerStatus KRVArchive::Close()
{
    if (!IsOpen())
        return InstallerStatus(SUCCESS);
    QFileArchive archive = m_archive;
    // Cleared before the close is tried, so a failed close is not repeated by the destructor and
    // the object can open another archive either way.
    m_archive = nullptr;
    if (!QFileCloseArchive(archive))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dClosing%s} {ContactTechSupport} "
                                                      "(KRVArchive::Close/QFileCloseArchive)",
                                                      static_cast<int>(QFileGetLastError()),
                                                      LocationOf(archive).c_str()));
    return InstallerStatus(SUCCESS);
}

// ---------------------------------------------------------------------------
// KRVFile

KRVFile::~KRVFile() { Close(); }

// Because the old member is closed first, a failed open leaves the object closed, not on the
// previous member. A null md5 means any version.
InstallerStatus KRVFile::OpenFromArchive(const char* name, const std::uint8_t* md5, QFileArchive archive)
{
    // A second open replaces the first member rather than leaking it.
    Close();
    Varnholt::IOKarvoUnit* unit = nullptr;
    const std::uint32_t opened = QFileOpenFileEx(archive, name ? name : "", md5 ? md5 : k_anyVersion, 0, &unit);
    if (opened == QFILE_OPEN_FAILED || !unit)
        return InstallerStatus(ERROR, FormatLocalized("{Error%dOpening%sInArchive%s} {ContactTechSupport} "
                                                      "(KRVFile::OpenFromArchive)",
                                                      static_cast<int>(QFileGetLastError()),
                                                      SlashNameOf(name).c_str(),
                                                      LocationOf(archive).c_str()));
    m_archive = archive;
    m_unit = unit;
    return InstallerStatus(SUCCESS);
}

InstallerStatus KRVFile::OpenFromArchive(const char* name, QFileArchive archive)
{
    return OpenFromArchive(name, k_anyVersion, archive);
}

// With a null archive handle no archive is remembered, so GetArchiveName later answers "<unknown>"
// for such a member.
InstallerStatus KRVFile::OpenFromAnyArchive(const char* name, const std::uint8_t* md5)
{
    return OpenFromArchive(name, md5, nullptr);
}

InstallerStatus KRVFile::Close()
{
    if (m_unit)
        Varnholt::IOUnit::Release(m_unit);
    m_unit = nullptr;
    m_archive = nullptr;
    return InstallerStatus(SUCCESS);
}

// There is no status to carry a failure here, so a closed member gives 0, which by itself cannot
// be told from a real CRC of 0.
std::uint32_t KRVFile::GetCRC() const { return m_unit ? m_unit->GetCRC() : 0; }

InstallerStatus KRVFile::GetFileOffset(std::uint64_t* offset) const
{
    if (!m_unit)
        return NotOpen("KRVFile::GetFileOffset");
    *offset = m_unit->GetFileOffset();
    return InstallerStatus(SUCCESS);
}

std::string KRVFile::GetArchiveName() const
{
    char name[1024];
    if (!m_archive || !QFileGetArchiveName(m_archive, name, sizeof(name)))
        return "<unknown>";
    return name;
}

std::string KRVFile::GetFileName() const { return m_unit ? std::string(m_unit->GetFileName()) : std::string(); }

InstallerStatus KRVFile::Read(std::uint32_t position, std::uint32_t count, void* destination)
{
    if (!m_unit)
        return NotOpen("KRVFile::Read");
    if (!m_unit->Read(destination, position, count, nullptr))
    {
        // Kept in a local because it fills two slots: the archive's name and, through
        // GetVolumeRoot, the disk it lies on.
        const std::string archiveName = ToSlashPath(GetArchiveName());
        return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} "
                                                      "(KRVFile::Read)",
                                                      Varnholt::Error::GetLastError(),
                                                      SlashNameOf(m_unit->GetFileName()).c_str(),
                                                      archiveName.c_str(), GetVolumeRoot(archiveName).c_str()));
    }
    return InstallerStatus(SUCCESS);
}

InstallerStatus KRVFile::GetFileSize(std::uint32_t* size)
{
    if (!m_unit)
        return NotOpen("KRVFile::GetFileSize");
    std::uint64_t fullSize = 0;
    if (!m_unit->GetSize(&fullSize))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dGettingSizeOf%s} (KRVFile::GetFileSize)",
                                                      static_cast<int>(QFileGetLastError()),
                                                      SlashNameOf(m_unit->GetFileName()).c_str()));
    // The result is 32 bits wide. 0xFFFFFFFF shifts to 0 and passes; 0x100000000 shifts to 1 and
    // is refused instead of being cut to 0. The caller's size is written only on success.
    if ((fullSize >> 32) != 0)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsOver4GB} (KRVFile::GetFileSize)",
                                                      SlashNameOf(m_unit->GetFileName()).c_str()));
    *size = static_cast<std::uint32_t>(fullSize);
    return InstallerStatus(SUCCESS);
}

InstallerStatus KRVFile::GetCompressedFileSize(std::uint32_t* size)
{
    if (!m_unit)
        return NotOpen("KRVFile::GetCompressedFileSize");
    std::uint64_t storedSize = 0;
    if (!m_unit->GetFileCompressedSize(&storedSize))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dGettingSizeOf%s} (KRVFile::GetCompressedFileSize)",
                                                      static_cast<int>(QFileGetLastError()),
                                                      SlashNameOf(m_unit->GetFileName()).c_str()));
    // Same limit as in GetFileSize, applied to the stored size; a member can pass one check and
    // fail the other.
    if ((storedSize >> 32) != 0)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsOver4GB} (KRVFile::GetCompressedFileSize)",
                                                      SlashNameOf(m_unit->GetFileName()).c_str()));
    *size = static_cast<std::uint32_t>(storedSize);
    return InstallerStatus(SUCCESS);
}

// Opens, sizes, reads and closes one member. The limit is inclusive: a member of exactly that many
// bytes is read. If opening, sizing or the limit check fails, the buffer keeps its old content,
// and the local member's destructor closes it on those early returns.
InstallerStatus KRVFile::ReadWhole(const char* name, QFileArchive archive, Varnholt::Memory::ByteBuffer& buffer,
                                   std::uint32_t limit)
{
    KRVFile member;
    InstallerStatus status = member.OpenFromArchive(name, archive);
    if (status.IsFatal())
        return status;

    std::uint32_t size = 0;
    status.Combine(member.GetFileSize(&size));
    if (status.IsFatal())
        return status;
    // Sizes come from the archive: checked against the caller's cap before
    // anything is allocated.
    if (size > limit)
        return InstallerStatus(ERROR, FormatLocalized("\"%s\" is larger than %u bytes. {ContactTechSupport} "
                                                      "(KRVFile::ReadWhole)",
                                                      SlashNameOf(name).c_str(), limit));

    buffer.Resize(size);
    // An empty member succeeds with an empty buffer and no read.
    if (size != 0)
        status.Combine(member.Read(0, size, buffer.Data()));
    // A failed read may have filled part of the buffer; emptying it keeps a caller from using half
    // a file.
    if (status.IsFatal())
        buffer.Resize(0);
    // Combine keeps the higher level, so the SUCCESS (0) from Close cannot hide an ERROR (3) from
    // the read.
    status.Combine(member.Close());
    return status;
}

// The null archive takes the same route as OpenFromAnyArchive.
InstallerStatus KRVFile::ReadWhole(const char* name, Varnholt::Memory::ByteBuffer& buffer, std::uint32_t limit)
{
    return ReadWhole(name, nullptr, buffer, limit);
}

// ---------------------------------------------------------------------------
// KRVEnumerator

KRVEnumerator::~KRVEnumerator() { Close(); }

// Unlike KRVFile, a second open is refused and the running enumeration goes on; Close must come
// first.
InstallerStatus KRVEnumerator::Open(QFileArchive archive, const char* pattern, std::uint32_t flags)
{
    if (IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                                      "(KRVEnumerator::Open)",
                                                      LocationOf(archive).c_str(),
                                                      LocationOf(m_archive).c_str()));
    Varnholt::Karvo::Enumerator* enumerator = nullptr;
    if (!QFileOpenArchiveEnumerator(archive, pattern, flags, &enumerator) || !enumerator)
        return InstallerStatus(ERROR, FormatLocalized("{ErrorReading%s} {ContactTechSupport} "
                                                      "(KRVEnumerator::Open)",
                                                      LocationOf(archive).c_str()));
    m_enumerator = enumerator;
    m_archive = archive;
    return InstallerStatus(SUCCESS);
}

// Gives one name per call. The end is a SUCCESS with an empty name, so a loop must test both the
// status and the name. The deletion flag is written only together with a name and keeps its old
// value at the end or on an error.
InstallerStatus KRVEnumerator::Enumerate(std::string& name, bool* isDeletionMarker)
{
    name.clear();
    if (!IsOpen())
        return NotOpen("KRVEnumerator::Enumerate");
    char buffer[1024];
    buffer[0] = '\0';
    const std::uint32_t code = QFileEnumeratorNext(m_enumerator, buffer, sizeof(buffer));
    switch (code)
    {
    case QFILE_ENUM_END:
        return InstallerStatus(SUCCESS);
    case QFILE_ENUM_FILE:
    case QFILE_ENUM_DELETION_MARKER:
        name = buffer;
        if (isDeletionMarker)
            *isDeletionMarker = code == QFILE_ENUM_DELETION_MARKER;
        return InstallerStatus(SUCCESS);
    default:
        // The number shown is the code the enumerator returned, not the last error.
        return InstallerStatus(ERROR, FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                                      "(KRVEnumerator::Enumerate)",
                                                      static_cast<int>(code),
                                                      LocationOf(m_archive).c_str()));
    }
}

// Deletion markers come back here like ordinary files; a caller who must tell them apart needs the
// other overload.
InstallerStatus KRVEnumerator::Enumerate(std::string& name) { return Enumerate(name, nullptr); }

// Can be called repeatedly; the cleared pointer makes later calls do nothing, the destructor's
// included.
InstallerStatus KRVEnumerator::Close()
{
    if (m_enumerator)
        QFileCloseArchiveEnumerator(m_enumerator);
    m_enumerator = nullptr;
    m_archive = nullptr;
    return InstallerStatus(SUCCESS);
}
