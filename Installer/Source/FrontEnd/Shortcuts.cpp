// Shortcuts as symbolic links: see Shortcuts.h.
#include "Installer/Source/FrontEnd/Shortcuts.h"

#include "Installer/Source/FrontEnd/Discs.h"
#include "StringUtilities.h"
#include "System/File/FileStack.h"
#include "System/File/PosixFileLayer.h"
#include "System/Path/Path.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FrontEnd {

namespace {

// A ".." anywhere would let a file list place a link outside its folders.
bool HasParentComponent(const std::string& path)
{
    // The check of relative names also sees ".." components; a leading
    // separator is its only other refusal.
    std::size_t start = path.find_first_not_of('/');
    return start != std::string::npos && !IsContainedRelativePath(path.c_str() + start);
}

// The target as the link stores it: absolute, so the link works from any
// folder, with the letter case found on disk.
std::string LinkTarget(const std::string& target)
{
    std::string absolute = target;
    if (!target.empty() && target[0] != '/') {
        char buffer[4096];
        if (Varnholt::File::GetAbsolutePath(target.c_str(), buffer, sizeof buffer)) absolute = buffer;
    }
    return Varnholt::File::NativePath(absolute.c_str());
}

std::uint64_t RandomNumber()
{
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value ^= static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
    return value;
}

// Makes the link under a new name in the folder; "" when none could be made.
// The name does not grow with the shortcut's, so any shortcut name that the
// file system takes can be replaced this way.
std::string MakeTemporaryLink(const std::string& linkTarget, const std::string& folder)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        char name[40];
        std::snprintf(name, sizeof name, ".shortcut-%016llx", static_cast<unsigned long long>(RandomNumber()));
        std::string temporary = folder + name;
        if (::symlink(linkTarget.c_str(), temporary.c_str()) == 0) return temporary;
        if (errno != EEXIST) break;
    }
    return std::string();
}

// The rename lives in the folder's entries; without this a crash could
// bring the old shortcut back.
void SyncFolder(const std::string& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

bool ReplaceWithLink(const std::string& linkTarget, const std::string& shortcut)
{
    std::size_t slash = shortcut.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : shortcut.substr(0, slash + 1);
    std::string name = shortcut.substr(slash == std::string::npos ? 0 : slash + 1);
    if (name.empty()) return false;
    std::string temporary = MakeTemporaryLink(linkTarget, folder);
    if (temporary.empty()) return false;
    if (::rename(temporary.c_str(), shortcut.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    SyncFolder(folder);
    return true;
}

} // namespace

InstallerStatus InstallerCreateShortcut(const char* target, const char* shortcut, const char* /*tooltip*/)
{
    std::string targetPath = ToSlashPath(target != nullptr ? target : "");
    std::string shortcutPath = ToSlashPath(shortcut != nullptr ? shortcut : "");
    const char* targetName = Varnholt::Path::GetFileName(targetPath.c_str());
    InstallerStatus notMade(WARNING,
                            LocalizedFormat("{CouldntCreateShortcut%s} (InstallerCreateShortcut)", targetName));
    if (targetPath.empty() || shortcutPath.empty() || HasParentComponent(shortcutPath)) return notMade;

    std::string native = Varnholt::File::NativePath(shortcutPath.c_str());
    // Not followed: a link to a folder (an earlier shortcut) is replaced,
    // only a real folder is in the way.
    struct stat info;
    if (::lstat(native.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return InstallerStatus(WARNING, LocalizedFormat("{CouldntCreateShortcut%s} ", targetName) +
                                            LocalizedFormat("{Folder%sAlreadyExists}", shortcutPath.c_str()));
    if (!ReplaceWithLink(LinkTarget(targetPath), native)) return notMade;
    return InstallerStatus(MESSAGE, LocalizedFormat("{CreatedShortcut%s}", shortcutPath.c_str()));
}

std::string InstallerGetShortcutFileName(const char* name)
{
    return name != nullptr ? std::string(name) : std::string();
}

} // namespace FrontEnd
