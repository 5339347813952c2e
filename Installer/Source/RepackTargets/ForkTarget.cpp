/*
 * Writes each repack output into the data fork or the resource fork of a file, on paths from the
 * shared FolderTarget helpers. Open picks the fork from the prefix of the source name and
 * remembers the choice for Write, which looks for a trailer in data forks only. An output must
 * arrive in a single Write, because the bytes are placed at offset 0 and a second call would
 * overwrite the first.
 */
#include "RepackTargets/ForkTarget.h"

#include <strings.h>

#include "InstallerState.h"
#include "RepackTargets/FileTarget.h"
#include "StringUtilities.h"
#include "System/Path/Path.h"

namespace
{

std::uint32_t ReadLittle32(const std::uint8_t* bytes)
{
    // Built byte by byte, so neither alignment nor the host's byte order matters. The casts come
    // before the shifts because a promoted signed int could overflow at 24 bits.
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

} // namespace

bool ForkTrailer::Read(const std::uint8_t* data, std::uint32_t size, ForkTrailer* trailer)
{
    // The size test must precede the subtraction below, which would wrap for an unsigned size
    // under 32. On false, *trailer is left unchanged.
    if (data == nullptr || size < k_size)
        return false;
    const std::uint8_t* tail = data + (size - k_size);
    if (ReadLittle32(tail) != k_magic)
        return false;
    // Flags, type and creator sit at offsets 8, 12 and 16 of the trailer; bytes 4 to 7 and 20 to
    // 31 are not read.
    trailer->flags = ReadLittle32(tail + 8);
    trailer->type = ReadLittle32(tail + 12);
    trailer->creator = ReadLittle32(tail + 16);
    return true;
}

RepackTarget* CreateForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
{
    return new ForkTarget(conflict, uninstall);
}

InstallerStatus ForkTarget::ConflictCheck(const std::string& to)
{
    return FolderTarget::RegisterOutput(*this, to, "(ForkTarget::ConflictCheck)");
}

InstallerStatus ForkTarget::Open(const std::string& to, const std::string& sourcePath, std::uint32_t size,
                                 const std::string&)
{
    // Close counts this size as written. It includes a trailer, even one that Write strips.
    m_expectedSize = size;
    // The fork is named by the input's file name: the generator stores both
    // forks of a file as "DF.<name>" and "RF.<name>".
    const std::string slashSource = ToSlashPath(sourcePath);
    // The name may point into slashSource, so that string has to stay alive while the name is
    // used.
    const char* name = Varnholt::Path::GetFileName(slashSource.c_str());
    const bool isData = strncasecmp(name, "DF.", 3) == 0;
    const bool isResource = strncasecmp(name, "RF.", 3) == 0;
    // Checked before anything is opened, so a wrongly named input leaves the working file
    // untouched.
    if (!isData && !isResource)
        return InstallerStatus(ERROR, FormatLocalized("Couldn't identify destination fork of \"%s\"; the destination "
                                                      "filename wasn't prefixed with either \"DF.\" or \"RF.\" "
                                                      "{ContactTechSupport} (ForkTarget::Open)",
                                                      slashSource.c_str()));
    std::string working;
    InstallerStatus status = FolderTarget::WorkingPathOf(to, "(ForkTarget::Open)", &working);
    if (status.IsFatal())
        return status;
    m_isResourceFork = isResource;
    status = isResource ? m_file.OpenRF(working.c_str()) : m_file.Open(working.c_str());
    if (status.IsFatal())
        return status;
    // The fork holds exactly this output, whatever an earlier one left.
    status.Combine(m_file.Resize(0));
    return status;
}

InstallerStatus ForkTarget::Write(const void* data, std::uint32_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    InstallerStatus status;
    ForkTrailer trailer;
    // A resource fork is written unchanged even if its last 32 bytes look like a trailer.
    if (!m_isResourceFork && ForkTrailer::Read(bytes, size, &trailer)) {
        // With this flag a 1032-byte output writes 1000 bytes; without it the trailer stays part
        // of the file's contents.
        if ((trailer.flags & ForkTrailer::k_stripTrailer) != 0)
            size -= ForkTrailer::k_size;
        if ((trailer.flags & ForkTrailer::k_setTypeAndCreator) != 0) {
            status.Combine(m_file.SetTypeAndCreator(trailer.type, trailer.creator));
            if (status.IsFatal())
                return status;
        }
        // The low half of the flags word selects actions and the high half holds the Finder flags:
        // 0x0400000B asks for all three actions and sets Finder flags 0x0400.
        if ((trailer.flags & ForkTrailer::k_setFinderFlags) != 0) {
            status.Combine(m_file.SetFinderFlags(trailer.FinderFlags()));
            if (status.IsFatal())
                return status;
        }
    }
    status.Combine(m_file.Overwrite(0, size, bytes));
    return status;
}

InstallerStatus ForkTarget::Close()
{
    return FolderTarget::CloseOutput(m_file, m_expectedSize);
}

InstallerStatus ForkTarget::Abort()
{
    return FolderTarget::AbortOutput(m_file);
}

InstallerStatus ForkTarget::ReleaseTarget()
{
    // Valid only for a target made with new, as CreateForkTarget does; the pointer is dead after
    // this call.
    delete this;
    return InstallerStatus();
}

InstallerStatus ForkTarget::WithdrawOutput(const std::string& to, const std::string& input0)
{
    m_file.Close();
    return FolderTarget::Withdraw(to, input0);
}
