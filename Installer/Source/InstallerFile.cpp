#include "InstallerFile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "Packages/IOUnit/FileUnit.h"
#include "Platform/ForkStore.h"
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

void SetLastCoreError(std::int32_t code) { Varnholt::Error::GetErrorState()->lastErrorCode = code; }

// Opens an existing file as Open does: read-write when allowed, else read
// only, never creating one.
Varnholt::IOUnit* OpenExistingFile(const std::string& path)
{
    if (path.empty())
        return nullptr;
    Varnholt::IOUnit* unit = Varnholt::IOFileUnit::Create(path.c_str(), k_openReadWrite);
    if (!unit)
        unit = Varnholt::IOFileUnit::Create(path.c_str(), k_openReadOnly);
    return unit;
}

// The descriptor of the file below a unit, or -1.
int DescriptorOf(Varnholt::IOUnit* unit)
{
    Varnholt::File::FileHandle* handle = unit ? unit->GetFileHandle() : nullptr;
    return handle ? handle->descriptor : -1;
}

// A resource fork as a stream unit over the file's own unit. The fork lives
// in an extended attribute, which cannot be written in pieces: its bytes are
// held here and stored whole when the unit is flushed or closed. Without a
// store (a file system without user attributes) the fork reads as empty and
// what is written is dropped.
class IOForkUnit final : public Varnholt::IOUnitWithIdentifier<Varnholt::IOUnitIdentifier("rsrc")>
{
  public:
    IOForkUnit(bool ownsMemory, Varnholt::IOUnit* file, std::vector<std::uint8_t> fork, bool stored)
        : IOUnitWithIdentifier(ownsMemory, file), m_fork(std::move(fork)), m_stored(stored)
    {
    }

    bool Read(void* buffer, std::uint64_t position, std::uint32_t count, std::uint32_t* done) override
    {
        const std::uint64_t size = m_fork.size();
        if (position > size || count > size - position)
        {
            if (done == nullptr)
            {
                SetLastCoreError(Varnholt::Error::kEndOfFile);
                return false;
            }
            count = position > size ? 0 : std::uint32_t(size - position);
        }
        if (count != 0)
            std::memcpy(buffer, m_fork.data() + position, count);
        if (done)
            *done = count;
        return true;
    }

    bool Write(const void* buffer, std::uint64_t position, std::uint32_t count) override
    {
        // Refused at once: the store could never take it.
        if (position > Varnholt::Platform::k_maximumForkSize ||
            count > Varnholt::Platform::k_maximumForkSize - position)
        {
            SetLastCoreError(Varnholt::Error::kRangeError);
            return false;
        }
        if (!m_stored || count == 0)
            return true;
        if (m_fork.size() < position + count)
            m_fork.resize(position + count);
        std::memcpy(m_fork.data() + position, buffer, count);
        m_changed = true;
        return true;
    }

    bool GetSize(std::uint64_t* size) override
    {
        *size = m_fork.size();
        return true;
    }

    bool SetSize(std::uint64_t size) override
    {
        if (size > Varnholt::Platform::k_maximumForkSize)
        {
            SetLastCoreError(Varnholt::Error::kRangeError);
            return false;
        }
        if (m_stored && size != m_fork.size())
        {
            m_fork.resize(size);
            m_changed = true;
        }
        return true;
    }

    bool Flush() override { return StoreFork() && m_child->Flush(); }
    bool Close() override { return StoreFork(); }
    Varnholt::File::FileHandle* GetFileHandle() override { return m_child->GetFileHandle(); }

  private:
    // On failure the stored fork keeps its old value and the bytes stay
    // here, so a later flush can try again.
    bool StoreFork()
    {
        if (!m_changed)
            return true;
        const int error = Varnholt::Platform::WriteResourceFork(DescriptorOf(m_child), m_fork.data(), m_fork.size());
        if (error != 0)
        {
            SetLastCoreError(Varnholt::Error::kHostErrorBase + error);
            return false;
        }
        m_changed = false;
        return true;
    }

    std::vector<std::uint8_t> m_fork;
    bool m_stored;
    bool m_changed = false;
};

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

    Varnholt::IOUnit* unit = OpenExistingFile(converted);
    if (!unit)
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                      "(InstallerFile::Open)",
                                                      converted.c_str()));
    m_unit = unit;
    m_path = converted;
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::OpenRF(const char* path)
{
    if (IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} "
                                                      "(InstallerFile::OpenRF)",
                                                      path ? path : "", m_path.c_str()));
    const std::string converted = SlashPathOf(path);
    // The fork path is only a name: the file itself is opened, so that the
    // fork is the one of the file that path names.
    const std::string forkPath = converted + "/..namedfork/rsrc";
    Varnholt::IOUnit* file = OpenExistingFile(converted);
    if (!file)
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} "
                                                      "(InstallerFile::Open)",
                                                      forkPath.c_str()));

    std::vector<std::uint8_t> fork;
    const int error = Varnholt::Platform::ReadResourceFork(DescriptorOf(file), fork);
    InstallerStatus status;
    if (error == ENOTSUP)
        status = InstallerStatus(WARNING, FormatLocalized("{Error%dWriting%s} {ContactTechSupport} "
                                                          "(InstallerFile::OpenRF)",
                                                          error, forkPath.c_str()));
    else if (error != 0)
    {
        Varnholt::IOUnit::Release(file);
        return InstallerStatus(ERROR, FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                                      "(InstallerFile::OpenRF)",
                                                      error, forkPath.c_str()));
    }
    m_unit = Varnholt::IOUnitContainer::New<IOForkUnit>(nullptr, file, std::move(fork), error == 0);
    m_path = forkPath;
    return status;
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

InstallerStatus InstallerFile::SetTypeAndCreator(std::uint32_t type, std::uint32_t creator)
{
    if (!IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} "
                                                      "(InstallerFile::SetTypeAndCreator)"));
    const int descriptor = DescriptorOf(m_unit);
    if (descriptor < 0)
        return InstallerStatus(WARNING, FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                                        "(InstallerFile::SetTypeAndCreator/FSPathMakeRef)",
                                                        EBADF, m_path.c_str()));
    Varnholt::Platform::FinderInfo info;
    if (const int error = Varnholt::Platform::ReadFinderInfo(descriptor, info))
        return InstallerStatus(WARNING, FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                                        "(InstallerFile::SetTypeAndCreator)",
                                                        error, m_path.c_str()));
    Varnholt::Platform::StoreFinderTypeAndCreator(info, type, creator);
    if (const int error = Varnholt::Platform::WriteFinderInfo(descriptor, info))
        return InstallerStatus(WARNING, FormatLocalized("{Error%dWriting%s} {ContactTechSupport} "
                                                        "(InstallerFile::SetTypeAndCreator)",
                                                        error, m_path.c_str()));
    return InstallerStatus(SUCCESS);
}

InstallerStatus InstallerFile::SetFinderFlags(std::uint16_t flags)
{
    if (!IsOpen())
        return InstallerStatus(ERROR, FormatLocalized("{CouldntOpenFile} {ContactTechSupport} "
                                                      "(InstallerFile::SetFinderFlags)"));
    const int descriptor = DescriptorOf(m_unit);
    if (descriptor < 0)
        return InstallerStatus(ERROR, FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                                      "(InstallerFile::SetFinderFlags/FSPathMakeRef)",
                                                      EBADF, m_path.c_str()));
    // A file system without user attributes has no Finder flags to keep:
    // that alone is a warning, as for the type and creator.
    Varnholt::Platform::FinderInfo info;
    if (const int error = Varnholt::Platform::ReadFinderInfo(descriptor, info))
        return InstallerStatus(error == ENOTSUP ? WARNING : ERROR,
                               FormatLocalized("{Error%dReading%s} {ContactTechSupport} "
                                               "(InstallerFile::SetFinderFlags)",
                                               error, m_path.c_str()));
    Varnholt::Platform::StoreFinderFlags(info, flags);
    if (const int error = Varnholt::Platform::WriteFinderInfo(descriptor, info))
        return InstallerStatus(error == ENOTSUP ? WARNING : ERROR,
                               FormatLocalized("{Error%dWriting%s} {ContactTechSupport} "
                                               "(InstallerFile::SetFinderFlags)",
                                               error, m_path.c_str()));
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
