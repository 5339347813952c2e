// Mounted volumes on Linux: the mount table, the optical-drive test, volume
// labels, the volume of a path and ejecting.
//
//   mount table   /proc/self/mountinfo, in file order; a volume is an entry
//                 whose root field is "/" (a whole file system, not a bind
//                 mount of one of its folders)
//   optical test  /sys/dev/block/<major>:<minor>; a partition is judged by
//                 its whole disk, which is optical when its device/type reads
//                 5 (a SCSI or ATAPI read-only drive: CD, DVD and Blu-ray
//                 alike). Loop devices (disc images), disks and NVMe are not.
//   label         the file-system label read with libblkid from the mount
//                 source, read once per mount; when it cannot be read, the
//                 last component of the mount point
//   eject         udisks2 on the system bus: unmount the file system, then
//                 eject its drive, without ever asking the user to
//                 authenticate; replies are not awaited by the caller
//
// Mount points and sources come from whoever mounted the volume and may hold
// any bytes. Lines with too few fields, without the "-" separator, with a bad
// escape or longer than k_maximumMountLine are skipped.
//
// The sources (the mount table, the sysfs root, the device lookup of a path)
// are parameters whose defaults are the system's, so tests run on fakes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnholt::Platform {

inline constexpr std::size_t k_maximumMountLine = 64 * 1024;

// The fields of one mountinfo line as views into the line, escapes not yet
// decoded. The optional fields between the mount options and the "-"
// separator are not kept.
struct MountInfoFields {
    std::string_view mountId, parentId, majorMinor, root, mountPoint, mountOptions;
    std::string_view fileSystemType, source, superOptions;
};

// Splits one line (without its line end). False when it has too few fields
// or no "-" separator.
bool SplitMountInfoLine(std::string_view line, MountInfoFields& fields);

// Decodes the kernel's octal escapes ("\040" space, "\011" tab, "\012"
// newline, "\134" backslash; any three octal digits up to \377). False for a
// '\' not followed by three octal digits of a byte value.
bool DecodeMountField(std::string_view field, std::string& out);

struct MountEntry {
    std::uint32_t mountId = 0;
    std::uint32_t major = 0, minor = 0;
    std::string root;        // decoded
    std::string mountPoint;  // decoded
    std::string fileSystemType;
    std::string source;  // decoded
};

// One line (without its line end); false when it is skipped.
bool ParseMountInfoLine(std::string_view line, MountEntry& entry);

// Calls the function with every line of the text, in order, without its line
// end; the last line needs no final newline. Lines longer than
// k_maximumMountLine are not passed.
void ForEachMountLine(std::string_view text, const std::function<void(std::string_view line)>& function);

// Every line of the text that parses, in order.
std::vector<MountEntry> ParseMountTable(std::string_view text);

// The device holding a path (stat's st_dev as major and minor); false when
// the path does not exist.
using DeviceOfPathFunction = std::function<bool(const char* path, std::uint32_t& major, std::uint32_t& minor)>;

struct VolumeSources {
    std::string mountTable = "/proc/self/mountinfo";
    std::string sysfsRoot = "/sys";
    DeviceOfPathFunction deviceOfPath;  // empty: stat
};

// The system's sources.
const VolumeSources& SystemVolumeSources();

// Reads the whole mount table; false when it cannot be read. Lines are
// handled as ForEachMountLine does, and the file is read in pieces, so an
// overlong line never sits in memory whole.
bool ReadMountTable(const VolumeSources& sources, std::string& text);

// The volumes of the mount table (entries whose root is "/"), in order.
std::vector<MountEntry> ListVolumes(const VolumeSources& sources = SystemVolumeSources());

// True when the block device is, or is a partition of, an optical drive.
// False for a number that names no block device.
bool IsOpticalDevice(std::uint32_t major, std::uint32_t minor, const VolumeSources& sources = SystemVolumeSources());

// The kernel's name of the block device ("sr0"); false when there is none.
bool BlockDeviceName(std::uint32_t major, std::uint32_t minor, std::string& name,
                     const VolumeSources& sources = SystemVolumeSources());

// The numbers of the block device of that kernel name ("sr0" or "/dev/sr0");
// false for a name that is no block device or not a plain device name.
bool BlockDeviceNumbers(const std::string& name, std::uint32_t& major, std::uint32_t& minor,
                        const VolumeSources& sources = SystemVolumeSources());

// The device holding the path, through sources.deviceOfPath or stat.
bool DeviceOfPath(const char* path, std::uint32_t& major, std::uint32_t& minor,
                  const VolumeSources& sources = SystemVolumeSources());

// The file-system label of a device or image file (libblkid superblock
// probe); false when it cannot be read or has no label.
bool ReadFileSystemLabel(const std::string& device, std::string& label);

// The volume's name: its label, read once per mount and kept while the mount
// stays in the tables read since; else the last component of the mount
// point. Safe to call from several threads.
std::string VolumeName(const MountEntry& volume);

// The volume's file-system label alone, read and kept as VolumeName does;
// false when it has none that can be read.
bool VolumeLabel(const MountEntry& volume, std::string& label);

// The volume's root folder: the mount point followed by "/".
std::string VolumeRootPath(const MountEntry& volume);

// The volume holding an absolute path: of the volumes on the path's device,
// the one whose mount point is the longest leading part of the path, whole
// components only (the later line of the table when two are equal, as the
// later mount hides the earlier). False when the path does not exist or no
// volume of its device contains it.
bool VolumeOfPath(const char* path, MountEntry& volume, const VolumeSources& sources = SystemVolumeSources());

// Starts ejecting the volumes through udisks2, one after the other in the
// order given: Filesystem.Unmount on the volume's block object, then
// Drive.Eject on that block's drive, both with "auth.no_user_interaction".
// Returns at once; the calls are made on a thread of the volume layer, and
// their results, and any failure to reach the system bus or the service, are
// ignored. Volumes whose
// device has no kernel name are left out; returns how many were started.
std::size_t StartEjectVolumes(const std::vector<MountEntry>& volumes,
                              const VolumeSources& sources = SystemVolumeSources());

// Volumes whose eject was started and has not finished (all of its replies
// in, or failed).
std::size_t PendingEjects();

}  // namespace Varnholt::Platform
