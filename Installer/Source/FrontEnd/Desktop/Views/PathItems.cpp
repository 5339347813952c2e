#include "FrontEnd/Desktop/Views/PathItems.h"

#include <algorithm>

#include "FrontEnd/FrontEndLog.h"

namespace FrontEnd {

namespace {

std::string ParentOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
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
        if (path == "/" || fileSystem.IsVolumeRoot(path))
            return;
        path = ParentOf(path);
    }
}

std::string TrimTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

std::vector<PathItem> BuildPathItems(const std::string& path, const std::string& newFolder,
                                     const PathFileSystem& fileSystem)
{
    std::vector<PathItem> items;
    if (path.empty() || path[0] != '/')
        return items;
    std::string full = TrimTrailingSlashes(path);
    if (!newFolder.empty())
        full = (full == "/" ? "" : full) + "/" + newFolder;
    while (!fileSystem.Exists(full)) {
        if (full == "/")
            break;
        const std::string name = LastName(full);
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
    const int extra = itemCount > 1 ? static_cast<int>(itemCount - 1) : 0;
    return baseHeight + k_pathLineHeight * extra;
}

}  // namespace FrontEnd
