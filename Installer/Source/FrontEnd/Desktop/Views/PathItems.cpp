/*
 * Turns a chosen folder, plus a folder still to be made, into the list of items a path view shows,
 * from the volume down. BuildPathItems collects the missing folders first and then the existing
 * ones, deepest first, and reverses the list at the end. Disk questions go through PathFileSystem;
 * HostPathFileSystem answers them with stat, GIO and the mount table.
 */
#include "FrontEnd/Desktop/Views/PathItems.h"

#include <algorithm>
#include <cstdint>

#include <gio/gio.h>
#include <sys/stat.h>

#include "FrontEnd/FrontEndLog.h"

namespace FrontEnd {

namespace {

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // "/games/Zyr" gives "/games", and "/games" gives "/". The result for "/" is "/" again, so
    // callers walking up must stop there themselves.
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string LastName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Walks up from an existing folder to its volume, deepest first. A folder the
// file system cannot describe keeps its name and goes without an icon: the
// path is the user's choice, so this is no internal fault.
void AppendExisting(std::string path, const PathFileSystem& fileSystem, std::vector<PathItem>& items)
{
    for (;;) {
        PathItem item;
        if (!fileSystem.Describe(path, item.name, item.icon)) {
            ::Varnholt::FrontEnd::LogLine("The path view cannot describe %s; it is shown without an icon", path.c_str());
            item.name = path == "/" ? path : LastName(path);
            item.icon.clear();
        }
        items.push_back(item);
        // The volume's own item is added before the walk stops, so it becomes the first entry
        // after the reversal.
        if (path == "/" || fileSystem.IsVolumeRoot(path))
            return;
        path = ParentOf(path);
    }
}

std::string TrimTrailingSlashes(std::string path)
{
    // The size test keeps the root: "/games//" becomes "/games", but "/" stays.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::vector<PathItem> BuildPathItems(const std::string& path, const std::string& newFolder,
                                     const PathFileSystem& fileSystem)
{
    std::vector<PathItem> items;
    // Only absolute paths can be walked up to a root; others give an empty list.
    if (path.empty() || path[0] != '/')
        return items;
    std::string full = TrimTrailingSlashes(path);
    // The root adds no text of its own, which avoids "//Zyr" for a new folder directly under it.
    if (!newFolder.empty())
        full = (full == "/" ? "" : full) + "/" + newFolder;
    // With /home a volume, /home/u existing and "Zyr/Data" to be made, this loop adds Data and
    // Zyr, and AppendExisting adds u and home. Reversed, the list reads home, u, Zyr, Data.
    while (!fileSystem.Exists(full)) {
        if (full == "/")
            break;
        const std::string name = LastName(full);
        // A doubled slash inside the path gives an empty name, which gets no item.
        if (!name.empty())
            items.push_back(PathItem{name, k_newFolderIcon});
        full = ParentOf(full);
    }
    if (fileSystem.Exists(full))
        AppendExisting(full, fileSystem, items);
    std::reverse(items.begin(), items.end());
    return items;
}

int PathViewHeight(int baseHeight, std::size_t itemCount)
{
    // The base height already covers one line, so 0 or 1 items add nothing and 4 items add three
    // line heights. The test also keeps the unsigned subtraction from wrapping at 0.
    const int extra = itemCount > 1 ? static_cast<int>(itemCount - 1) : 0;
    return baseHeight + k_pathLineHeight * extra;
}

HostPathFileSystem::HostPathFileSystem(const Varnholt::Platform::VolumeSources& sources) : m_sources(sources) {}

bool HostPathFileSystem::Exists(const std::string& path) const
{
    struct stat info;
    // stat follows links, so a dangling link counts as missing, as does a path that cannot be
    // reached. A plain file counts as existing.
    return stat(path.c_str(), &info) == 0;
}

bool HostPathFileSystem::IsVolumeRoot(const std::string& path) const
{
    if (path == "/")
        return true;
    std::uint32_t major = 0, minor = 0, parentMajor = 0, parentMinor = 0;
    if (!Varnholt::Platform::DeviceOfPath(path.c_str(), major, minor, m_sources) ||
        !Varnholt::Platform::DeviceOfPath(ParentOf(path).c_str(), parentMajor, parentMinor, m_sources))
        return true;  // nothing more can be learned above it
    // A folder on another device than its parent is where a volume is mounted: 8:2 under 8:1 is a
    // root.
    return major != parentMajor || minor != parentMinor;
}

namespace {

// The first name of a themed icon; other icons have none the theme knows.
std::string ThemedIconName(GIcon* icon)
{
    if (icon == nullptr || !G_IS_THEMED_ICON(icon))
        return std::string();
    const gchar* const* names = g_themed_icon_get_names(G_THEMED_ICON(icon));
    return names != nullptr && names[0] != nullptr ? names[0] : std::string();
}

}  // namespace

bool HostPathFileSystem::Describe(const std::string& path, std::string& name, std::string& icon) const
{
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_DISPLAY_NAME "," G_FILE_ATTRIBUTE_STANDARD_ICON,
                                        G_FILE_QUERY_INFO_NONE, nullptr, &error);
    g_object_unref(file);
    if (info == nullptr) {
        ::Varnholt::FrontEnd::LogDetail("The path view cannot query %s: %s", path.c_str(),
                                        error != nullptr ? error->message : "no reason given");
        g_clear_error(&error);
        return false;
    }
    const char* display = g_file_info_get_display_name(info);
    name = display != nullptr ? display : LastName(path);
    if (IsVolumeRoot(path))
        DescribeVolume(path, name, icon);
    else
        icon = ThemedIconName(g_file_info_get_icon(info));
    g_object_unref(info);
    // Without a themed icon the answer is false even though a name was found; AppendExisting then
    // uses the last part of the path as the name.
    return !icon.empty();
}

// A volume the mount table does not know (or cannot be read) keeps its
// display name and counts as a hard disk.
void HostPathFileSystem::DescribeVolume(const std::string& path, std::string& name, std::string& icon) const
{
    // Set before the lookups, so the early return leaves a usable icon and Describe still
    // succeeds.
    icon = "drive-harddisk";
    Varnholt::Platform::MountEntry volume;
    if (!Varnholt::Platform::VolumeOfPath(path.c_str(), volume, m_sources))
        return;
    std::string label;
    if (Varnholt::Platform::VolumeLabel(volume, label))
        name = label;
    if (Varnholt::Platform::IsOpticalDevice(volume.major, volume.minor, m_sources))
        icon = "media-optical";
}

}  // namespace FrontEnd
