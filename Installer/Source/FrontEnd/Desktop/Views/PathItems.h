// The lines of the install-path sheet's path view: one per folder of the
// destination, from the volume at the top to the new folder at the bottom.
// Building them is pure over a small file-system view that tests replace.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Platform/Volumes.h"

namespace FrontEnd {

// What the path view asks of the file system; paths in '/' form.
class PathFileSystem {
public:
    virtual ~PathFileSystem() = default;
    virtual bool Exists(const std::string& path) const = 0;
    // The top folder of the path's file system (its parent lies on another
    // device), or "/".
    virtual bool IsVolumeRoot(const std::string& path) const = 0;
    // The folder's shown name and icon name; false when they cannot be had.
    virtual bool Describe(const std::string& path, std::string& name, std::string& icon) const = 0;
};

struct PathItem {
    std::string name;
    std::string icon;  // icon-theme name; empty: drawn without an icon
};

constexpr const char* k_newFolderIcon = "folder-open";
constexpr int k_pathLineHeight = 24;
constexpr int k_pathLineIndent = 20;

// The items of "<path>/<newFolder>" (newFolder may be empty), volume first.
// Folders that do not exist yet keep the name as typed and the open-folder
// icon; existing ones are described by the file system up to their volume.
// An empty or relative path gives no items.
std::vector<PathItem> BuildPathItems(const std::string& path, const std::string& newFolder,
                                     const PathFileSystem& fileSystem);

// The window height for the items: the one-line height, plus a line each.
int PathViewHeight(int baseHeight, std::size_t itemCount);

}  // namespace FrontEnd

namespace FrontEnd {

// The host's file system: stat for existence, the device of each folder for
// the volume's top folder, GIO for the shown names and icons. The volume's
// line shows its file-system label (its display name when it has none) with
// "media-optical" for a disc in an optical drive, else "drive-harddisk".
// The volume sources are the system's unless a test passes fakes.
class HostPathFileSystem : public PathFileSystem {
public:
    explicit HostPathFileSystem(
        const Varnholt::Platform::VolumeSources& sources = Varnholt::Platform::SystemVolumeSources());
    bool Exists(const std::string& path) const override;
    bool IsVolumeRoot(const std::string& path) const override;
    bool Describe(const std::string& path, std::string& name, std::string& icon) const override;

private:
    void DescribeVolume(const std::string& path, std::string& name, std::string& icon) const;

    Varnholt::Platform::VolumeSources m_sources;
};

}  // namespace FrontEnd
