/*
 * Writes installer outputs as members of one archive file. GetKRVArchive opens the container on
 * first need. Open then only notes the member's name, flags and size; the first Write, or Close
 * for an output without bytes, creates the member, and Write gathers bytes in m_staged to send
 * them in bulk. Written and copied bytes add to m_bytesWritten, which decides when FlushIfNeeded
 * flushes and books the file's growth. Abort or WithdrawOutput undoes a failed output; a restore
 * that fails is remembered until ReleaseTarget, which closes, stamps or withdraws the container
 * and destroys the object.
 */
#include "RepackTargets/KRVTarget.h"

#include <strings.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>

#include "AttributeParser.h"
#include "ConflictManager.h"
#include "FileUtilities.h"
#include "InstallerFile.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "Packages/Compression/Compression.h"
#include "Packages/IOUnit/AlignUnit.h"
#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/IOUnit/VerifyUnit.h"
#include "Packages/Karvo/CopyFile.h"
#include "Packages/Karvo/CreateFile.h"
#include "Packages/Karvo/DeleteFile.h"
#include "Packages/Karvo/Lookup.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"

namespace
{

constexpr std::int32_t k_archivePriority = 2000;
constexpr std::uint32_t k_openWithTables = 16;
constexpr std::uint32_t k_createReplace = 0x1;
constexpr std::uint32_t k_createCompressed = 0x200;
constexpr std::uint32_t k_copyFlags = 0x200;
constexpr std::uint32_t k_blockSize = 0x100000;
constexpr std::uint32_t k_cacheBlocks = 4;
constexpr std::uint32_t k_bufferAlignment = 0x10000;
// Read and write, never the exclusive lock, positioned at the end, created
// when missing; the checked chain adds the advice not to cache, since the
// verify unit reads every block back from the disk.
constexpr std::uint32_t k_plainMode = Varnholt::File::OpenRead | Varnholt::File::OpenWrite |
                                      Varnholt::File::OpenNoLock | Varnholt::File::OpenAtEnd;
constexpr std::uint32_t k_checkedMode = k_plainMode | Varnholt::File::OpenNoCache;
constexpr std::uint32_t k_crcOnly = 1;
constexpr std::uint32_t k_crcAndMD5 = 5;

const char* const k_storedExtensions[] = {"krv", "avi", "zip", "mp3", "smk", "bik"};

// Asked anew on each call. CreateArchiveUnit and OpenArchive both ask while opening one container,
// so the option has to stay the same between them for the unit chain and the checksum choice to
// match.
bool IsNonDestructive()
{
    return ParseAttributeFlag(InstallerOption(InstallerOptions::nondestructive).c_str());
}

// atof without an undefined conversion: a value beyond the float range is
// an infinity of its sign.
float ReadRatio(const std::string& text)
{
    // strtod gives 0 for text that does not start with a number, so "abc" reads as a ratio of 0,
    // not as the default 0.5. "1e39" fits a double but not a float and becomes infinity.
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::isnan(value))
        return NAN;
    if (value > FLT_MAX)
        return INFINITY;
    if (value < -FLT_MAX)
        return -INFINITY;
    return static_cast<float>(value);
}

} // namespace

// Starts from the defaults and overwrites them pair by pair, so a repeated key takes its last
// value. A type_and_creator value that is not 8 characters long leaves both codes as they were, at
// 0 if none came before, and StampContainer then does nothing.
KRVTargetOptions KRVTargetOptions::Read(const std::string& text)
{
    KRVTargetOptions options;
    ForEachOptionPair(text, [&](const std::string& key, const std::string& value) {
        if (key == "type_and_creator")
            ParseTypeAndCreator(value, &options.type, &options.creator);
        else if (key == "compression_ratio")
            options.compressionRatio = ReadRatio(value);
        else if (key == "disable_compression")
            options.compressionDisabled = ParseAttributeNumber(value.c_str()) != 0;
    });
    return options;
}

// Only the key counts: "delete_marker/0" also asks for a marker. A bare "delete_marker" does not,
// because ForEachOptionPair stops at a key without a value before calling the visitor.
bool HasDeleteMarkerOption(const std::string& text)
{
    bool found = false;
    ForEachOptionPair(text, [&](const std::string& key, const std::string&) {
        if (key == "delete_marker")
            found = true;
    });
    return found;
}

// Compares the extension without regard to case, so "Intro.BIK" is stored. A name without an
// extension is not in the list, and Open therefore asks for compression.
bool IsStoredMemberName(const std::string& name)
{
    const std::string slashName = ToSlashPath(name);
    const char* extension = Varnholt::Path::GetExtension(Varnholt::Path::GetFileName(slashName.c_str()));
    if (extension == nullptr || extension[0] == '\0')
        return false;
    // The table holds bare extensions, so a leading dot is skipped before the comparison.
    if (extension[0] == '.')
        ++extension;
    for (const char* stored : k_storedExtensions)
        if (strcasecmp(extension, stored) == 0)
            return true;
    return false;
}

RepackTarget* CreateKRVTarget(const std::string& container, const ConflictResolution& conflict,
                              const UninstallInfo* uninstall, const std::string& options)
{
    return new KRVTarget(container, conflict, uninstall, options);
}

KRVTarget::KRVTarget(const std::string& container, const ConflictResolution& conflict,
                     const UninstallInfo* uninstall, const std::string& options)
    : RepackTarget(conflict, uninstall), m_options(KRVTargetOptions::Read(options))
{
    // A constructor cannot return a status, so a refused path is kept here; ContainerConflictCheck
    // and GetKRVArchive hand it out before they touch the container.
    m_pathStatus = TargetPathOf(container, "(KRVTarget::ContainerConflictCheck)", &m_containerPath);
}

// Closes whatever is still open, the member before the archive it belongs to. This also covers the
// case where CloseArchive returns early with m_archive still set. No error or file growth is
// reported from here; that is ReleaseTarget's part.
KRVTarget::~KRVTarget()
{
    ReleaseMember();
    if (m_archive != nullptr)
        QFileCloseArchive(m_archive);
}

std::string KRVTarget::MemberText(const std::string& name) const
{
    return ToSlashPath(m_containerPath + " : " + name);
}

// Drops staged bytes without writing them, so it suits only a member that is being given up. Close
// is the path that keeps the data. Calling it with no member open is harmless, which lets the
// cleanup paths call it unconditionally.
void KRVTarget::ReleaseMember()
{
    m_staged.clear();
    if (m_member != nullptr)
        QFileCloseFile(m_member);
    m_member = nullptr;
}

InstallerStatus KRVTarget::ContainerConflictCheck()
{
    if (m_pathStatus.IsFatal())
        return m_pathStatus;
    // A target made without uninstall data registers with a default UninstallInfo.
    const UninstallInfo uninstall = GetUninstall() != nullptr ? *GetUninstall() : UninstallInfo();
    return g_conflictManager.AddFileOrWarn(g_installerState.GetPassIndex(), m_containerPath, uninstall,
                                           GetConflict(), false);
}

// Builds the chain from the inside out: file, verify unit around it, align unit outermost, and
// returns the outermost. Verify and align share the 1 MiB k_blockSize (0x100000 bytes), so a
// change to it reaches both. A nondestructive install gets the bare file unit, without read-back.
Varnholt::IOUnit* KRVTarget::CreateArchiveUnit(const std::string& workingPath) const
{
    if (IsNonDestructive())
        return Varnholt::IOFileUnit::Create(workingPath.c_str(), k_plainMode);
    Varnholt::IOUnit* file = Varnholt::IOFileUnit::Create(workingPath.c_str(), k_checkedMode);
    if (file == nullptr)
        return nullptr;
    Varnholt::IOUnit* verify = Varnholt::IOVerifyUnit::Create(0, k_blockSize, file);
    if (verify == nullptr)
        return nullptr;
    return Varnholt::IOAlignUnit::Create(0, k_blockSize, k_cacheBlocks, true, true, k_bufferAlignment, verify);
}

// Sets m_archive only once everything has succeeded, so after a failure the next GetKRVArchive
// call tries again from the start.
InstallerStatus KRVTarget::OpenArchive()
{
    const std::string shown = ToSlashPath(m_containerPath);
    const std::string working =
        ToSlashPath(g_conflictManager.GetWorkingPath(g_installerState.GetPassIndex(), m_containerPath));
    Varnholt::IOUnit* unit = CreateArchiveUnit(working);
    if (unit == nullptr)
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                      "(KRVTarget::Open/IOUnit)",
                                                      shown.c_str()));
    // The size serves twice: zero selects creating an archive over opening one, and the value is
    // the baseline for AccountGrowth, so bytes the working file already held are not counted as
    // written.
    if (!unit->GetSize(&m_archiveFileSize)) {
        // The error code is fetched before the release, which could otherwise replace it.
        const int code = Varnholt::Error::GetLastError();
        Varnholt::IOUnit::Release(unit);
        return InstallerStatus(ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                      "(KRVTarget::Open)",
                                                      code, shown.c_str()));
    }
    QFileArchive archive = nullptr;
    const bool opened =
        m_archiveFileSize != 0
            ? QFileOpenArchiveFromIOUnit(unit, working.c_str(), k_archivePriority, k_openWithTables, &archive)
            : QFileCreateArchive(unit, working.c_str(), k_archivePriority, 0, &archive, nullptr);
    // The archive holds its own reference on the unit.
    Varnholt::IOUnit::Release(unit);
    if (!opened || archive == nullptr)
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                      "(KRVTarget::Open/QFile)",
                                                      shown.c_str()));
    m_archive = archive;
    // These settings are made for the archive as a whole. With compression disabled the method
    // list is empty, even though Open still sets k_createCompressed on members outside the stored
    // list.
    if (IsNonDestructive() || m_options.compressionDisabled) {
        QFileSetChecksumFlags(m_archive, k_crcOnly);
        QFileSetCompression(m_archive, 0, nullptr);
    } else {
        static const Varnholt::QCompMethod k_zlib[] = {{0x02, 0x02}};
        QFileSetChecksumFlags(m_archive, k_crcAndMD5);
        QFileSetCompression(m_archive, 1, k_zlib);
    }
    return InstallerStatus();
}

// Opens the archive on the first call and returns the same handle afterwards. The target keeps
// ownership, so callers must not close it. Open and DoKRVCopy pass null because they only need
// m_archive to be set.
InstallerStatus KRVTarget::GetKRVArchive(QFileArchive* archive)
{
    if (m_archive == nullptr) {
        if (m_pathStatus.IsFatal())
            return m_pathStatus;
        const InstallerStatus opened = OpenArchive();
        if (opened.IsFatal())
            return opened;
    }
    if (archive != nullptr)
        *archive = m_archive;
    return InstallerStatus();
}

// Creates no member yet, because the size may still be unknown (0xFFFFFFFF) until the first Write.
// The previous output must have been closed or aborted: a member left open here would receive the
// new output's bytes.
InstallerStatus KRVTarget::Open(const std::string& to, const std::string&, std::uint32_t size,
                                const std::string& options)
{
    const InstallerStatus status = GetKRVArchive(nullptr);
    if (status.IsFatal())
        return status;
    m_currentName = to;
    // "a.bik" gets flags 0x1, "a.txt" gets 0x201.
    m_createFlags = k_createReplace | (IsStoredMemberName(to) ? 0 : k_createCompressed);
    m_remainingSize = size;
    m_markerPlaced = false;
    if (HasDeleteMarkerOption(options)) {
        if (!QFileCreateDeleteMarker(m_archive, m_currentName.c_str())) {
            // Without a name, a following Close does not create an empty member and Abort deletes
            // nothing.
            m_currentName.clear();
            return InstallerStatus(ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KRVTarget::Open)",
                                                          MemberText(to).c_str()));
        }
        m_markerPlaced = true;
    }
    return status;
}

// Uses m_remainingSize as the member's full size, so it has to run before any byte is subtracted.
// An empty name means that no output was opened.
InstallerStatus KRVTarget::CreateMember()
{
    if (m_currentName.empty())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                      "(KRVTarget::Write/path)",
                                                      "<unknown>"));
    if (!QFileCreateFile(m_archive, m_currentName.c_str(), m_remainingSize, m_createFlags, &m_member)) {
        // The other methods take a non-null m_member for an open member, so a failed creation must
        // leave it null.
        m_member = nullptr;
        return InstallerStatus(ERROR, FormatLocalized("{Error%dOpening%s} {ContactTechSupport} "
                                                      "(KRVTarget::Write/QFileCreateFile)",
                                                      static_cast<int>(QFileGetLastError()),
                                                      MemberText(m_currentName).c_str()));
    }
    return InstallerStatus();
}

// Accepts bytes in order, either into m_staged or straight to the archive. On failure the output
// stays current, with its name kept, so that Abort can remove it.
InstallerStatus KRVTarget::Write(const void* data, std::uint32_t size)
{
    if (m_member == nullptr) {
        // With an unknown size, the first chunk defines the member: a first Write of 500 bytes
        // creates it with 500, and a further non-empty Write is refused as an overrun. Such an
        // output must therefore arrive in one call.
        if (m_remainingSize == 0xFFFFFFFF)
            m_remainingSize = size;
        const InstallerStatus created = CreateMember();
        if (created.IsFatal())
            return created;
    }
    // A member never grows past the size it was created with.
    if (size > m_remainingSize)
        return InstallerStatus(ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} "
                                                      "(KRVTarget::Write/overrun)",
                                                      MemberText(m_currentName).c_str()));
    // Safe from unsigned wraparound only after the check above. For a member of 100 bytes, a Write
    // of 60 leaves 40, and a following Write of 50 is refused with the 40 unchanged.
    m_remainingSize -= size;
    // Staged bytes go out before a chunk that would not fit beside them. With 5 MiB staged and 4
    // MiB arriving, 9 exceeds 8, so the 5 are written and the 4 staged. A chunk of 8 MiB or more
    // that finds anything staged also passes here, so its direct write below cannot overtake
    // earlier bytes.
    if (m_staged.size() + size > k_stagingSize) {
        const InstallerStatus written = WriteStaged();
        if (written.IsFatal())
            return written;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (size >= k_stagingSize) {
        if (!QFileWriteFile(m_member, bytes, size))
            return WriteError();
    } else {
        // Reserved once at full size; clear() keeps the capacity, so later members reuse the
        // buffer without growing it step by step.
        if (m_staged.capacity() < k_stagingSize)
            m_staged.reserve(k_stagingSize);
        m_staged.insert(m_staged.end(), bytes, bytes + size);
    }
    // Counts accepted bytes, staged ones included. The flush check runs in Close and DoKRVCopy,
    // not here, so a large member is not flushed halfway through.
    m_bytesWritten += size;
    return InstallerStatus();
}

InstallerStatus KRVTarget::WriteError() const
{
    return InstallerStatus(ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} "
                                                  "(KRVTarget::Write/QFileWriteFile)",
                                                  MemberText(m_currentName).c_str()));
}

// Needs an open member whenever bytes are staged. That holds because Write creates the member
// before staging, and ReleaseMember empties the buffer along with closing it.
InstallerStatus KRVTarget::WriteStaged()
{
    if (m_staged.empty())
        return InstallerStatus();
    const bool written = QFileWriteFile(m_member, m_staged.data(), static_cast<std::uint32_t>(m_staged.size()));
    // Emptied even after a failed write, so the same bytes are not sent twice.
    m_staged.clear();
    return written ? InstallerStatus() : WriteError();
}

// Writes the staged rest, closes the member and only then clears the name. Each earlier failure
// returns with the name still set, so Abort can delete the incomplete member.
InstallerStatus KRVTarget::Close()
{
    // An output without bytes (an empty file, a zero-length input) is still
    // a member, unless it was a deletion marker.
    if (m_member == nullptr && !m_currentName.empty() && m_archive != nullptr && !m_markerPlaced) {
        m_remainingSize = 0;
        const InstallerStatus created = CreateMember();
        if (created.IsFatal())
            return created;
    }
    if (m_member != nullptr) {
        const InstallerStatus written = WriteStaged();
        if (written.IsFatal()) {
            ReleaseMember();
            return written;
        }
        const bool closed = QFileCloseFile(m_member);
        // Cleared before the result is checked, so that neither Abort nor the destructor closes
        // the handle a second time.
        m_member = nullptr;
        if (!closed)
            return InstallerStatus(ERROR, FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (KRVTarget::Close)",
                                                          static_cast<int>(QFileGetLastError()),
                                                          MemberText(m_currentName).c_str()));
    }
    m_currentName.clear();
    return FlushIfNeeded();
}

// The name is what tells Abort that there is something to delete; after a successful Close it is
// empty and the finished member stays. An earlier version of the member does not come back here,
// only through WithdrawOutput.
InstallerStatus KRVTarget::Abort()
{
    ReleaseMember();
    if (m_archive != nullptr && !m_currentName.empty())
        QFileDeleteFile(m_archive, m_currentName.c_str(), 0);
    m_currentName.clear();
    return InstallerStatus();
}

// Adds the file's growth since the last measurement to the installer's total. Growing from 100 to
// 130 bytes adds 30.
InstallerStatus KRVTarget::AccountGrowth(Varnholt::IOUnit* unit, const char* tail)
{
    std::uint64_t size = 0;
    if (!unit->GetSize(&size)) {
        // Formatted in two passes: this one fills in tail and turns %%d and %%s into %d and %s,
        // which FormatLocalized then fills with the error code and the path.
        const std::string text = FormatString("{Error%%dGettingSizeOf%%s} {ContactTechSupport} (%s)", tail);
        return InstallerStatus(ERROR, FormatLocalized(text.c_str(), Varnholt::Error::GetLastError(),
                                                      ToSlashPath(m_containerPath).c_str()));
    }
    // A file that shrank (an earlier member's space reused) adds nothing.
    if (size > m_archiveFileSize)
        g_installerState.AddBytesWritten(size - m_archiveFileSize);
    // The baseline also follows a file that shrank, so the next growth is measured from the
    // smaller size.
    m_archiveFileSize = size;
    return InstallerStatus();
}

// The interval is 0x3FFFFFF bytes and the test is "more than", so the flush comes at 67,108,864
// bytes, exactly 64 MiB. The unit fetched here is borrowed from the archive and not released.
InstallerStatus KRVTarget::FlushIfNeeded()
{
    if (m_bytesWritten - m_bytesAtLastFlush <= k_flushInterval)
        return InstallerStatus();
    // Moved forward before the flush is tried, so after a failure the next attempt waits for
    // another full interval.
    m_bytesAtLastFlush = m_bytesWritten;
    const std::string shown = ToSlashPath(m_containerPath);
    if (!QFileFlushArchive(m_archive))
        return InstallerStatus(ERROR, FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                      shown.c_str(), GetVolumeRoot(shown).c_str()));
    Varnholt::IOUnit* unit = nullptr;
    if (!QFileGetArchiveIOUnit(m_archive, &unit) || unit == nullptr)
        return InstallerStatus(ERROR, FormatLocalized("Unable to retrieve the IOUnit for \"%s\". "
                                                      "{ContactTechSupport} (KRVTarget::FlushIfNeeded)",
                                                      shown.c_str()));
    return AccountGrowth(unit, "KRVTarget::FlushIfNeeded");
}

// Bypasses Open, Write and Close: the member goes across in one call, and neither m_currentName
// nor the staging buffer is touched. A failed copy therefore sets no name for Abort to delete;
// WithdrawOutput, which is given the name, removes it.
InstallerStatus KRVTarget::DoKRVCopy(KRVFile& source, const std::string& to)
{
    InstallerStatus status = GetKRVArchive(nullptr);
    if (status.IsFatal())
        return status;
    std::uint32_t size = 0;
    status.Combine(source.GetFileSize(&size));
    if (status.IsFatal())
        return status;
    if (QFileCopyFile(source.GetIOUnit(), m_archive, to.c_str(), k_copyFlags)) {
        // Copied bytes count by the source's file size, so copies bring the next flush closer just
        // as written members do.
        m_bytesWritten += size;
        status.Combine(FlushIfNeeded());
        return status;
    }
    const std::uint32_t code = QFileGetLastError();
    if (code == QFILE_ERROR_COPY_WRITE_FAILED)
        return InstallerStatus(ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KRVTarget::DoKRVCopy)",
                                                      MemberText(to).c_str()));
    if (code == QFILE_ERROR_COPY_READ_FAILED) {
        const std::string location = ToSlashPath(DescribeLocation(m_archive));
        return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} "
                                                      "(KRVTarget::DoKRVCopy)",
                                                      static_cast<int>(code), ToSlashPath(source.GetFileName()).c_str(),
                                                      location.c_str(), GetVolumeRoot(location).c_str()));
    }
    return InstallerStatus(ERROR, FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (KRVTarget::DoKRVCopy)",
                                                  static_cast<int>(code), MemberText(to).c_str()));
}

// Deletes this pass's member, then looks the name up in the container as it stood before the pass.
// True means the earlier state is back, which includes having had nothing to restore; false means
// the member's earlier version is lost to this archive.
bool KRVTarget::RestoreEarlierMember(const std::string& name)
{
    if (m_archive == nullptr)
        return true;
    // What this pass wrote of the member goes first.
    ReleaseMember();
    QFileDeleteFile(m_archive, name.c_str(), 0);
    // Cleared so that a later Abort does not delete the member restored below.
    m_currentName.clear();
    const std::int32_t pass = g_installerState.GetPassIndex();
    if (g_conflictManager.GetObjectTypeBeforePass(pass, m_containerPath) != 1)
        return true;
    const std::string earlierPath = ToSlashPath(g_conflictManager.GetWorkingPathBeforePass(pass, m_containerPath));
    Varnholt::IOUnit* unit = Varnholt::IOFileUnit::Create(earlierPath.c_str(), QFILE_MODE_READ);
    if (unit == nullptr)
        return false;
    QFileArchive earlier = nullptr;
    const bool opened = QFileOpenArchiveFromIOUnit(unit, earlierPath.c_str(), 0, 0, &earlier);
    Varnholt::IOUnit::Release(unit);
    if (!opened || earlier == nullptr)
        return false;
    // Stays true when the earlier archive has neither a file nor a deletion marker under the name:
    // the delete above has already brought back that state.
    bool restored = true;
    KRVFile member;
    if (!member.OpenFromArchive(name.c_str(), earlier).IsFatal())
        restored = QFileCopyFile(member.GetIOUnit(), m_archive, name.c_str(), k_copyFlags);
    else if (Varnholt::Karvo::IsDeletionMarker(earlier, name.c_str()))
        restored = QFileCreateDeleteMarker(m_archive, name.c_str());
    // The member was opened from the earlier archive, so it is closed first.
    member.Close();
    QFileCloseArchive(earlier);
    return restored;
}

// Reports success even when the restore fails; the failure shows up as ReleaseTarget's warning.
// One name is enough to withdraw the whole container, so only the first is kept.
InstallerStatus KRVTarget::WithdrawOutput(const std::string& to, const std::string&)
{
    if (!RestoreEarlierMember(to) && m_withdrawnMember.empty())
        m_withdrawnMember = to;
    return InstallerStatus();
}

// Flushes, closes, then measures. The first error is the one returned, and growth is booked only
// when flush and close both succeeded.
InstallerStatus KRVTarget::CloseArchive()
{
    const std::string shown = ToSlashPath(m_containerPath);
    Varnholt::IOUnit* unit = nullptr;
    if (!QFileGetArchiveIOUnit(m_archive, &unit) || unit == nullptr)
        return InstallerStatus(ERROR, FormatLocalized("Unable to retrieve the IOUnit for \"%s\". "
                                                      "{ContactTechSupport} (KRVTarget::ReleaseTarget)",
                                                      shown.c_str()));
    // The unit outlives the archive's close, so the file is measured with
    // its tables written.
    Varnholt::IOUnit::Acquire(unit);
    InstallerStatus status;
    if (!QFileFlushArchive(m_archive))
        status = InstallerStatus(ERROR, FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                        shown.c_str(), GetVolumeRoot(shown).c_str()));
    const bool closed = QFileCloseArchive(m_archive);
    // Cleared whatever the close returned, so the destructor does not close the archive again.
    m_archive = nullptr;
    if (!closed && !status.IsFatal())
        status = InstallerStatus(ERROR, FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                        static_cast<int>(QFileGetLastError()), shown.c_str()));
    if (!status.IsFatal())
        status.Combine(AccountGrowth(unit, "KRVTarget::ReleaseTarget"));
    Varnholt::IOUnit::Release(unit);
    return status;
}

// Runs after the archive is closed, on the working file of the current pass. Both codes must be
// nonzero, so a container without a valid type_and_creator option is left unstamped.
InstallerStatus KRVTarget::StampContainer()
{
    if (m_options.type == 0 || m_options.creator == 0)
        return InstallerStatus();
    const std::string working = g_conflictManager.GetWorkingPath(g_installerState.GetPassIndex(), m_containerPath);
    InstallerFile file;
    InstallerStatus status = file.Open(working.c_str());
    if (!status.IsFatal())
        status.Combine(file.SetTypeAndCreator(m_options.type, m_options.creator));
    status.Combine(file.Close());
    return status;
}

// A member still open at this point was not finished, so its staged bytes are dropped. The archive
// is closed before any withdrawal, and a container about to be withdrawn is not stamped.
InstallerStatus KRVTarget::ReleaseTarget()
{
    InstallerStatus status;
    if (m_archive != nullptr) {
        ReleaseMember();
        status = CloseArchive();
        if (!status.IsFatal() && m_withdrawnMember.empty())
            status.Combine(StampContainer());
    }
    if (!m_withdrawnMember.empty()) {
        // A member could not be given its earlier version: the container
        // keeps what it was before the pass rather than lose the member.
        g_conflictManager.WithdrawOutput(g_installerState.GetPassIndex(), m_containerPath, std::string());
        // Replaces the status of the close, so a withdrawn container is reported as a warning even
        // if closing it failed too.
        status = InstallerStatus(WARNING, FormatLocalized("{ErrorWriting%s} (KRVTarget::ReleaseTarget/withdrawn)",
                                                          MemberText(m_withdrawnMember).c_str()));
    }
    // Requires an object made with new, as CreateKRVTarget does. Only the local status may be used
    // after this.
    delete this;
    return status;
}
