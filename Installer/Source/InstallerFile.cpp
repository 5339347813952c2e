#include "InstallerFile.h"

#include "Packages/IOUnit/FileUnit.h"
#include "StringUtilities.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"

using namespace Varnholt::File;

namespace
{

// Existing files are opened for reading and writing when the system allows
// it, else for reading only; neither mode ever creates a file. No exclusive
// lock: other readers of the same file are not locked out.
constexpr std::uint32_t k_openReadWrite = OpenRead | OpenWrite | OpenNoLock | OpenExistingOnly;
constexpr std::uint32_t k_openReadOnly = OpenRead | OpenNoLock | OpenExistingOnly;

std::string SlashPathOf(const char* path) { return ToSlashPath(path ? path : ""); }

} // namespace

InstallerFile::~InstallerFile() { Close(); }

std::string InstallerFile::DisplayPath() const { return IsOpen() ? m_path : std::string("<unknown>"); }

InstallerStatus InstallerFile::Open(const char* path)
{
    const std::string converted = SlashPathOf(path);
    if (IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                                      "(InstallerFile::Open)",
                                                      converted.c_str(), m_path.c_str()));

    Varnholt::IOUnit* unit = nullptr;
    if (!converted.empty())
    {
        unit = Varnholt::IOFileUnit::Create(converted.c_str(), k_openReadWrite);
        if (!unit)
            unit = Varnholt::IOFileUnit::Create(converted.c_str(), k_openReadOnly);
    }
    if (!unit)
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                      "(InstallerFile::Open)",
                                                      converted.c_str()));
    m_unit = unit;
    m_path = converted;
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::Create(const char* path, std::uint32_t flags)
{
    const std::string converted = SlashPathOf(path);
    // Creating over an open file would lose its unit.
    if (IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                                      "(InstallerFile::Create)",
                                                      converted.c_str(), m_path.c_str()));

    // The exclusive form fails on anything at the path, a symbolic link
    // included, so a working file never replaces or follows something else.
    const std::uint32_t mode =
        OpenRead | OpenWrite | OpenNoLock |
        ((flags & k_createExclusive) != 0 ? std::uint32_t(OpenFailIfExists) : std::uint32_t(OpenCreateOrTruncate));
    Varnholt::IOUnit* unit = converted.empty() ? nullptr : Varnholt::IOFileUnit::Create(converted.c_str(), mode);
    if (!unit)
        return InstallerStatus(ERROR, FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} "
                                                      "(InstallerFile::Create)",
                                                      converted.c_str()));
    m_unit = unit;
    m_path = converted;
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::Close()
{
    if (!IsOpen())
        return InstallerStatus(SUCCESS);
    const bool released = Varnholt::IOUnit::Release(m_unit);
    m_unit = nullptr;
    const std::string path = std::move(m_path);
    m_path.clear();
    if (!released)
        return InstallerStatus(ERROR, FormatLocalized("{Error%dClosing%s} {ContactTechSupport} "
                                                      "(InstallerFile::Close)",
                                                      Varnholt::Error::GetLastError(), path.c_str()));
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::Resize(std::uint32_t size)
{
    if (!IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} "
                                                      "(InstallerFile::Resize)"));
    if (!m_unit->SetSize(size))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dCreating%sWith%dBytes} {ContactTechSupport} "
                                                      "(InstallerFile::Resize)",
                                                      Varnholt::Error::GetLastError(), m_path.c_str(),
                                                      static_cast<int>(size)));
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::GetFileSize(std::uint32_t* size)
{
    if (!IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} "
                                                      "(InstallerFile::GetFileSize)"));
    std::uint64_t fullSize = 0;
    if (!m_unit->GetSize(&fullSize))
        return InstallerStatus(ERROR, FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} "
                                                      "(InstallerFile::GetFileSize)",
                                                      Varnholt::Error::GetLastError(), m_path.c_str()));
    if ((fullSize >> 32) != 0)
    {
        *size = 0xFFFFFFFFu;
        return InstallerStatus(WARNING, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} "
                                                        "(InstallerFile::GetFileSize)",
                                                        m_path.c_str()));
    }
    *size = static_cast<std::uint32_t>(fullSize);
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::Read(std::uint32_t position, std::uint32_t count, void* destination)
{
    if (!IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} "
                                                      "(InstallerFile::Read)"));
    if (!m_unit->Read(destination, position, count, nullptr))
        return InstallerStatus(ERROR, FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} "
                                                      "(InstallerFile::Read)",
                                                      Varnholt::Error::GetLastError(), m_path.c_str(),
                                                      GetVolumeRoot(m_path).c_str()));
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::Overwrite(std::uint32_t position, std::uint32_t count, const void* source)
{
    if (!IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} "
                                                      "(InstallerFile::Overwrite)"));
    if (!m_unit->Write(source, position, count))
        return InstallerStatus(ERROR, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} "
                                                      "(InstallerFile::Overwrite)",
                                                      m_path.c_str()));
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::ReadWhole(const char* path, Varnholt::Memory::ByteBuffer& buffer,
                                         std::uint32_t limit)
{
    InstallerFile file;
    InstallerStatus status = file.Open(path);
    if (status.IsFatal())
        return status;

    std::uint32_t size = 0;
    status.Combine(file.GetFileSize(&size));
    if (status.IsFatal())
        return status;
    // A size of 4 GiB or more cannot be held in the buffer at all; refusing
    // both it and a size above the caller's cap here keeps outside files
    // from making the program allocate.
    if (status.GetLevel() == WARNING && size == 0xFFFFFFFFu)
        return InstallerStatus(ERROR, FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} "
                                                      "(InstallerFile::ReadWhole)",
                                                      file.DisplayPath().c_str()));
    if (size > limit)
        return InstallerStatus(ERROR, FormatLocalized("\"%s\" is larger than %u bytes. {ContactTechSupport} "
                                                      "(InstallerFile::ReadWhole)",
                                                      file.DisplayPath().c_str(), limit));

    buffer.Resize(size);
    if (size != 0)
        status.Combine(file.Read(0, size, buffer.Data()));
    if (status.IsFatal())
        buffer.Resize(0);
    return status;
}
