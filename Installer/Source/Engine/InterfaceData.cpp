#include "Engine/InterfaceData.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Engine/EngineTexts.h"
#include "Engine/InstallLog.h"
#include "Engine/WorkingFile.h"
#include "FileOperations/Converter.h"
#include "FileUtilities.h"
#include "KeywordTable.h"
#include "OggToWav.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "Packages/Karvo/Enumerator.h"
#include "System/File/FileStack.h"

namespace Engine
{

namespace
{

// The installer-data folders unpacked in this process. Only the main thread
// unpacks the installer data; the lock keeps a second caller harmless.
std::mutex g_unpackedMutex;
KeywordTable g_unpackedFolders;

const char* ArchiveLocationSymbol(std::int32_t kind)
{
    switch (kind)
    {
    case k_preloadInterfaceData:
        return "MacOS_PreloadUIData";
    case k_mainInterfaceData:
        return "MacOS_MainUIData";
    default:
        return nullptr;
    }
}

// The product data's "name:volume:path" for the kind; "" when there is none
// and the internal archive serves.
std::string ArchiveLocationText(std::int32_t kind)
{
    std::string location;
    const char* symbol = ArchiveLocationSymbol(kind);
    if (symbol != nullptr && InstallerProductData.Contains(symbol))
        location = InstallerProductData.Substitute(std::string("{") + symbol + "}");
    if (location.empty() && InstallerProductData.Contains("MacOS_InstallerData"))
        location = InstallerProductData.Substitute("{MacOS_InstallerData}");
    return location;
}

// The archive's path beside the bootstrap executable or on its disc; false
// when the user cancelled the disc request.
bool LocateArchive(const std::string& location, std::string& path)
{
    const std::string displayName = GetField(location, ':', 0);
    const std::string volumeName = GetField(location, ':', 1);
    const std::string relativePath = GetField(location, ':', 2);
    path = InstallerGetBootstrapPath() + relativePath;

    const std::string systemPath = ToSlashPath(path);
    if (!InstallerIsPathOnDisc(systemPath.c_str()) && Varnholt::File::IsPlainFile(systemPath.c_str()))
        return true;
    std::string root = InstallerFindDisc(volumeName.c_str(), relativePath.c_str());
    if (root.empty())
        root = RequestDisc(volumeName.c_str(), relativePath.c_str(), displayName.c_str());
    if (root.empty())
        return false;
    path = root + relativePath;
    return true;
}

bool HasOggExtension(const std::string& path)
{
    const std::size_t dot = path.find_last_of(".\\/");
    if (dot == std::string::npos || path[dot] != '.' || path.size() - dot != 4)
        return false;
    const std::string extension = ToUpperCase(path.substr(dot + 1));
    return extension == "OGG";
}

// The destination with everything after its last dot replaced by "wav".
std::string WavPathOf(const std::string& path) { return path.substr(0, path.find_last_of('.') + 1) + "wav"; }

InstallerStatus CreateFolderError(const std::string& folder)
{
    return InstallerStatus(ERROR, LocalizedFormat("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractKRVFile)",
                                                  folder.c_str()));
}

InstallerStatus CreateFileError(const std::string& path)
{
    return InstallerStatus(
        ERROR, LocalizedFormat("{CouldntCreateFile%s} {ContactTechSupport} (ExtractKRVFile)", path.c_str()));
}

// Opens the member and takes its size, before anything is made on disk.
InstallerStatus OpenMember(QFileArchive archive, const char* memberName, KRVFile& member, std::uint32_t& size)
{
    InstallerStatus status = member.OpenFromArchive(memberName, archive);
    if (!status.IsFatal())
        status.Combine(member.GetFileSize(&size));
    return status;
}

// Copies the member in pieces, so a large member never sits in memory whole.
InstallerStatus CopyMember(KRVFile& member, std::uint32_t size, InstallerFile& out)
{
    InstallerStatus status;
    std::vector<std::uint8_t> piece(std::min(size, k_extractPieceSize));
    for (std::uint32_t done = 0; done < size && !status.IsFatal();)
    {
        const std::uint32_t count = std::min(size - done, k_extractPieceSize);
        status.Combine(member.Read(done, count, piece.data()));
        if (!status.IsFatal())
            status.Combine(out.Overwrite(done, count, piece.data()));
        done += count;
    }
    return status;
}

// Decodes the sound member into a WAV file.
InstallerStatus WriteSound(const Varnholt::Memory::ByteBuffer& ogg, InstallerFile& out);

} // namespace

InstallerStatus UnsafeNameStatus(const std::string& name)
{
    return InstallerStatus(ERROR, LocalizedFormat("Unsafe file name \"%s\" in the installer data. "
                                                  "{ContactTechSupport} (ExtractKRVFile)",
                                                  name.c_str()));
}

bool InterfaceDataDestination(const std::string& temporaryFolder, const std::string& name, std::string& destination)
{
    if (name.empty() || !IsContainedDataName(name))
        return false;
    destination = temporaryFolder + name;
    return true;
}

void ForgetUnpackedFolders()
{
    std::lock_guard<std::mutex> lock(g_unpackedMutex);
    g_unpackedFolders = KeywordTable();
}

InstallerStatus OpenUIDataArchive(KRVArchive& archive, std::int32_t kind, std::uint32_t flags)
{
    const std::string location = ArchiveLocationText(kind);
    std::string path;
    if (location.empty())
        path = Symbols.Substitute("{InternalArchive}");
    else if (!LocateArchive(location, path))
        return MakeCancelStatus("");
    // The interface data is opened as the internal archive is: through the
    // decryption unit with an empty key, so either kind of file opens.
    return archive.Open(ToSlashPath(path).c_str(), nullptr, 0, k_interfaceDataPriority, flags);
}

InstallerStatus ExtractKRVFile(QFileArchive archive, const char* memberName, const char* destination)
{
    const std::string target = ToSlashPath(destination ? destination : "");
    if (Varnholt::File::Exists(target.c_str()) != Varnholt::File::missing)
        return InstallerStatus(SUCCESS);

    // A sound is read whole for the decoder; anything else is only opened
    // here and copied in pieces below.
    const bool sound = HasOggExtension(target);
    Varnholt::Memory::ByteBuffer ogg;
    KRVFile member;
    std::uint32_t size = 0;
    InstallerStatus status = sound ? KRVFile::ReadWhole(memberName, archive, ogg, k_maximumSoundMember)
                                   : OpenMember(archive, memberName, member, size);
    if (status.IsFatal())
        return status;

    const std::string folder = ToSlashPath(GetFolderPart(target));
    if (!folder.empty() && !Varnholt::File::IsDirectory(folder.c_str()) &&
        !Varnholt::File::CreateDirectory(folder.c_str(), true))
    {
        return CreateFolderError(folder);
    }

    const std::string written = sound ? WavPathOf(target) : target;
    InstallerFile out;
    std::string workingPath;
    status.Combine(CreateWorkingFile(out, written, workingPath));
    if (status.IsFatal())
        return status;
    status.Combine(sound ? WriteSound(ogg, out) : CopyMember(member, size, out));
    return FinishWorkingFile(out, status, workingPath, written, FinalName::k_keepExisting, CreateFileError(written));
}

InstallerStatus Unpack(const char* folderName, std::int32_t, std::int32_t kind, std::uint32_t flags)
{
    const std::string folder = folderName ? folderName : "";
    std::int32_t unused = 0;
    if (kind == k_installerData)
    {
        std::lock_guard<std::mutex> lock(g_unpackedMutex);
        if (g_unpackedFolders.Lookup(folder.c_str(), unused))
            return InstallerStatus(SUCCESS);
    }

    KRVArchive archive;
    InstallerStatus status = OpenUIDataArchive(archive, kind, flags);
    if (status.IsFatal())
        return status;
    // Before anything is extracted: a failed folder is not tried again.
    if (kind == k_installerData)
    {
        std::lock_guard<std::mutex> lock(g_unpackedMutex);
        g_unpackedFolders.Insert(folder.c_str(), 1);
    }

    QFileArchive handle = archive.GetArchive();
    if (handle == nullptr)
        handle = QFileGetNextArchive(nullptr);
    VARNHOLT_ASSERT(handle != nullptr);
    if (handle == nullptr)
        return status;

    // Without the folder the names would be taken relative to the working
    // directory.
    const std::string temporary = GetTemporaryDataFolder();
    if (temporary.empty())
        return CreateFolderError(temporary);

    KRVEnumerator listing;
    status.Combine(listing.Open(handle, folder.c_str(), QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES));
    while (!status.IsFatal())
    {
        std::string entry;
        status.Combine(listing.Enumerate(entry));
        if (status.IsFatal() || entry.empty())
            break;
        // The archive is not authenticated: its names may not leave the
        // temporary data folder.
        std::string destination;
        if (!InterfaceDataDestination(temporary, entry, destination))
        {
            status.Combine(UnsafeNameStatus(entry));
            break;
        }
        status.Combine(ExtractKRVFile(handle, (folder + entry).c_str(), destination.c_str()));
    }
    listing.Close();
    archive.Close();
    return status;
}

namespace
{

InstallerStatus WriteSound(const Varnholt::Memory::ByteBuffer& ogg, InstallerFile& out)
{
    // The buffer keeps 4 MiB inside itself: too large for a thread's stack.
    auto wav = std::make_unique<RepackWorkBuffer>();
    InstallerStatus status = InstallerDecompressOgg(ogg.Data(), ogg.Length(), *wav);
    if (!status.IsFatal())
        status.Combine(out.Overwrite(0, wav->Size(), wav->Data()));
    return status;
}

} // namespace

} // namespace Engine
