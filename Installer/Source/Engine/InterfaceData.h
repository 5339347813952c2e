// The installer's interface data (licence, notes, page pictures, sounds, the
// log templates, the installer file list) ships in up to three archives the
// product data names:
//
//   kind 1  MacOS_PreloadUIData   what the first pages need
//   kind 2  MacOS_MainUIData      unpacked in the background while the
//                                 user reads the licence
//   kind 3  MacOS_InstallerData   the installer data; each folder of it is
//                                 unpacked at most once per process
//
// A value is "display name:volume name:path", the path relative to the
// bootstrap executable's folder or, on a disc, to the disc's root. Kinds 1
// and 2 fall back to the installer data, and that to the internal archive.
//
// Unpack extracts every file below a folder of such an archive into the
// run's temporary data folder, under its path relative to that folder; Ogg
// sounds become WAV files. What is already there is never replaced.
//
// The archives are not authenticated: a member name that is rooted or holds
// a "." or ".." component ends the unpacking with an ERROR before anything is
// written for it. Every file is written under a new name in its folder and
// renamed into place when complete, so a reader of the temporary data folder
// (the main thread reading templates while a worker unpacks) sees a file
// whole or not at all, and a failed extraction leaves no partial file.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerStatus.h"
#include "KRVWrappers.h"

namespace Engine
{

enum InterfaceDataKind : std::int32_t
{
    k_preloadInterfaceData = 1,
    k_mainInterfaceData = 2,
    k_installerData = 3,
};

// The priority interface-data archives are opened with.
inline constexpr std::int32_t k_interfaceDataPriority = 2000;
// Members that are not sounds are copied in pieces of this size.
inline constexpr std::uint32_t k_extractPieceSize = 4 * 1024 * 1024;
// The largest sound read whole for the decoder.
inline constexpr std::uint32_t k_maximumSoundMember = k_listFileSizeLimit;

// Opens the archive of the kind into archive, asking for its disc when it is
// not found (a cancelled request gives CANCEL with an empty text and opens
// nothing). flags go to the archive library unchanged.
InstallerStatus OpenUIDataArchive(KRVArchive& archive, std::int32_t kind, std::uint32_t flags);

// Extracts every file below folderName ("InstallCD\Notes\", with its
// trailing '\') of the kind's archive into the temporary data folder. Only
// whole folders are unpacked; folderFlag is 1 at every call. The worst
// status, the last of equal ones; the first fatal one stops the unpacking
// and the files extracted before it stay.
InstallerStatus Unpack(const char* folderName, std::int32_t folderFlag, std::int32_t kind, std::uint32_t flags);

// Writes the member of the open archive to destination (internal or system
// form). Nothing is done when something exists at destination; a member
// whose extension is "ogg" (any case) is decoded and written with the
// extension "wav".
InstallerStatus ExtractKRVFile(QFileArchive archive, const char* memberName, const char* destination);

// The path below the temporary data folder (internal form, ending in '\')
// that a listed name is extracted to: false, with nothing set, for an empty
// name or one that is rooted or holds a "." or ".." component.
bool InterfaceDataDestination(const std::string& temporaryFolder, const std::string& name, std::string& destination);

// The status that ends an unpacking at an unsafe member name.
InstallerStatus UnsafeNameStatus(const std::string& name);

// Forgets the installer-data folders unpacked so far (tests).
void ForgetUnpackedFolders();

} // namespace Engine
