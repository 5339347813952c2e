// Install discs: which mounted volumes are discs in an optical drive, whether
// a path lies on one, where a disc of a given name and content is mounted,
// and ejecting discs so that the user can insert the right one. Both front
// ends use these; the mount table, sysfs and udisks2 work is in
// Platform/Volumes.
//
// Only discs in an optical drive count (CDs, DVDs, Blu-ray discs, also
// through a partition on one): a disc image mounted through a loop device, a
// hard disk, a USB stick or a network share never does, whatever its file
// system or name.
//
// The functions live in namespace FrontEnd, so that the user-interface
// bridge, whose free functions carry the same names, can forward to them.
// The last parameter of each names the volume sources; its default is the
// system's, tests pass fakes.
#pragma once

#include "Platform/Volumes.h"

#include <cstdint>
#include <string>

namespace FrontEnd {

using Varnholt::Platform::VolumeSources;

// Called once per optical volume: its reference number (the mount's id), its
// name and the caller's context. True stops the enumeration.
using OpticalVolumeCallback = bool (*)(std::int32_t volume, const char* name, void* context);

// Calls the callback for every optical volume, in mount-table order, until it
// returns true.
void EnumerateOpticalVolumes(OpticalVolumeCallback callback, void* context,
                             const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

// The root of the first optical volume whose name equals volumeName (ASCII
// case ignored, '_' and ' ' counted equal; any name when it is empty) and,
// when checkFile is not empty, below whose root checkFile names an existing
// plain file (letter case ignored, component by component). The root is in
// the installer's internal form with a trailing '\' (a disc mounted at
// /media/user/Game Disc gives "\media\user\Game Disc\"); "" when none
// matches. A check file that is rooted or holds a ".." component matches
// nothing. Null texts count as empty.
std::string InstallerFindDisc(const char* volumeName, const char* checkFile,
                              const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

// True when the POSIX path exists and its device is an optical volume's.
bool InstallerIsPathOnDisc(const char* path,
                           const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

// Starts ejecting every optical volume (all are collected first, then
// ejected in that order). A mount is ejected at most once while it stays
// mounted, so a disc the user keeps in a drive that refuses to let it go is
// not asked for again on every call. Never waits for udisks2, never asks for
// a password; without udisks2 nothing happens.
void EjectOpticalVolumes(const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

// True for the kernel name of a block device ("sr0" or "/dev/sr0") that is,
// or is a partition of, an optical drive.
bool IsOpticalMedia(const char* deviceName,
                    const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

// The root folder of the volume (its mount point followed by "/"); "" when
// the volume is not mounted.
std::string GetVolumeRootPath(std::int32_t volume,
                              const VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());

// Equal as volume names: ASCII letter case ignored and '_' counted as ' ',
// since an ISO 9660 label is written in upper case with '_' for blanks while
// the Joliet label of the same disc keeps them.
bool SameVolumeName(const std::string& a, const std::string& b);

// True when a relative path from outside input stays below its folder: not
// rooted, and no ".." component with either separator.
bool IsContainedRelativePath(const char* path);

} // namespace FrontEnd
