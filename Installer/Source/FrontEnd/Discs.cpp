// Install discs: see Discs.h.
#include "Installer/Source/FrontEnd/Discs.h"

#include "StringUtilities.h"
#include "System/File/FileStack.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace FrontEnd {

using Varnholt::Platform::MountEntry;

namespace {

// Calls the function with every optical volume in order until it returns
// true. The volume name is read only for the volumes that are optical, so a
// long mount table costs one parse and a sysfs look per block device.
void ForEachOpticalVolume(const VolumeSources& sources, const std::function<bool(const MountEntry&)>& function)
{
    for (const MountEntry& volume : Varnholt::Platform::ListVolumes(sources)) {
        if (!Varnholt::Platform::IsOpticalDevice(volume.major, volume.minor, sources)) continue;
        if (function(volume)) return;
    }
}

char FoldVolumeNameByte(char c)
{
    if (c == '_') return ' ';
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    return c;
}

// The disc matches the request: its name (when one is asked for) and its
// check file (when one is given).
bool DiscMatches(const MountEntry& volume, const std::string& name, const char* checkFile)
{
    if (!name.empty() && !SameVolumeName(name, Varnholt::Platform::VolumeName(volume))) return false;
    if (checkFile[0] == '\0') return true;
    std::string path = Varnholt::Platform::VolumeRootPath(volume) + checkFile;
    // The file stack looks up components ignoring letter case, so
    // "Data\Setup.KRV" is found where a disc stores "data/setup.krv".
    return Varnholt::File::IsPlainFile(path.c_str());
}

} // namespace

bool SameVolumeName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldVolumeNameByte(a[i]) != FoldVolumeNameByte(b[i])) return false;
    return true;
}

bool IsContainedRelativePath(const char* path)
{
    if (path == nullptr) return false;
    if (path[0] == '/' || path[0] == '\\') return false;
    const char* component = path;
    for (const char* p = path;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - component == 2 && component[0] == '.' && component[1] == '.') return false;
            if (*p == '\0') return true;
            component = p + 1;
        }
    }
}

void EnumerateOpticalVolumes(OpticalVolumeCallback callback, void* context, const VolumeSources& sources)
{
    if (callback == nullptr) return;
    ForEachOpticalVolume(sources, [&](const MountEntry& volume) {
        std::string name = Varnholt::Platform::VolumeName(volume);
        return callback(static_cast<std::int32_t>(volume.mountId), name.c_str(), context);
    });
}

std::string InstallerFindDisc(const char* volumeName, const char* checkFile, const VolumeSources& sources)
{
    std::string name = volumeName != nullptr ? volumeName : "";
    const char* check = checkFile != nullptr ? checkFile : "";
    // The check file comes from the file list: it may not leave the disc.
    if (check[0] != '\0' && !IsContainedRelativePath(check)) return std::string();
    std::string root;
    ForEachOpticalVolume(sources, [&](const MountEntry& volume) {
        // A '\' inside a mount point cannot be told from a separator once
        // the root is in the internal form, so such a disc is not offered.
        if (volume.mountPoint.find('\\') != std::string::npos) return false;
        if (!DiscMatches(volume, name, check)) return false;
        root = Varnholt::Platform::VolumeRootPath(volume);
        return true;
    });
    return ToBackslashPath(root);
}

bool InstallerIsPathOnDisc(const char* path, const VolumeSources& sources)
{
    std::uint32_t major = 0, minor = 0;
    return Varnholt::Platform::DeviceOfPath(path, major, minor, sources) &&
           Varnholt::Platform::IsOpticalDevice(major, minor, sources);
}

namespace {

// The mounts ejected so far that are still mounted (main thread only in the
// program; locked since nothing stops a second caller).
struct EjectedMount {
    std::uint32_t mountId, major, minor;
    std::string mountPoint;
    bool operator==(const EjectedMount&) const = default;
};

std::mutex g_ejectedMutex;
std::vector<EjectedMount> g_ejected;

EjectedMount EjectedKey(const MountEntry& volume)
{
    return EjectedMount{volume.mountId, volume.major, volume.minor, volume.mountPoint};
}

} // namespace

void EjectOpticalVolumes(const VolumeSources& sources)
{
    std::vector<MountEntry> optical;
    ForEachOpticalVolume(sources, [&](const MountEntry& volume) {
        optical.push_back(volume);
        return false;
    });

    std::lock_guard<std::mutex> lock(g_ejectedMutex);
    // A mount that is gone may come back as a new mount: eject it again then.
    std::erase_if(g_ejected, [&](const EjectedMount& ejected) {
        return std::none_of(optical.begin(), optical.end(),
                            [&](const MountEntry& volume) { return EjectedKey(volume) == ejected; });
    });
    std::vector<MountEntry> toEject;
    for (const MountEntry& volume : optical) {
        EjectedMount key = EjectedKey(volume);
        if (std::find(g_ejected.begin(), g_ejected.end(), key) != g_ejected.end()) continue;
        g_ejected.push_back(key);
        toEject.push_back(volume);
    }
    if (!toEject.empty()) Varnholt::Platform::StartEjectVolumes(toEject, sources);
}

bool IsOpticalMedia(const char* deviceName, const VolumeSources& sources)
{
    std::uint32_t major = 0, minor = 0;
    return deviceName != nullptr &&
           Varnholt::Platform::BlockDeviceNumbers(deviceName, major, minor, sources) &&
           Varnholt::Platform::IsOpticalDevice(major, minor, sources);
}

std::string GetVolumeRootPath(std::int32_t volume, const VolumeSources& sources)
{
    for (const MountEntry& entry : Varnholt::Platform::ListVolumes(sources))
        if (static_cast<std::int32_t>(entry.mountId) == volume) return Varnholt::Platform::VolumeRootPath(entry);
    return std::string();
}

} // namespace FrontEnd
