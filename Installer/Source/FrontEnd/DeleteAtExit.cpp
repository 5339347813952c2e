#include "FrontEnd/DeleteAtExit.h"

#include <sys/stat.h>
#include <unistd.h>

namespace FrontEnd {

namespace {

// lstat, so that a link is seen as itself and never as what it names.
bool IsFolderEntry(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsNonFolderEntry(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The installer registers internal paths ('\\' separators, a folder with a
// trailing one). A trailing separator would make lstat follow a link, so
// the entry is kept in '/' form without it.
std::string NativeEntry(const char* path)
{
    std::string native = path;
    for (char& c : native)
        if (c == '\\')
            c = '/';
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    return native;
}

}  // namespace

void DeleteAtExitList::Register(const char* path)
{
    if (path == nullptr || *path == '\0')
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_paths.push_back(NativeEntry(path));
}

std::size_t DeleteAtExitList::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_paths.size();
}

void DeleteAtExitList::RunPasses()
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        paths.swap(m_paths);
    }
    for (std::string& path : paths) {
        if (IsNonFolderEntry(path)) {
            unlink(path.c_str());
            path.clear();
        }
    }
    for (std::string& path : paths) {
        if (!path.empty() && IsFolderEntry(path))
            rmdir(path.c_str());
        path.clear();
    }
}

DeleteAtExitList& GetDeleteAtExitList()
{
    static DeleteAtExitList list;
    return list;
}

}  // namespace FrontEnd
