#include "FrontEnd/PlatformQueries.h"

#include <cerrno>

#include <sys/stat.h>

#include "FileUtilities.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "StringUtilities.h"

namespace FrontEnd {

namespace {

constexpr const char* k_systemFolder = "\\System\\";
constexpr const char* k_defaultLanguage = "English";

}  // namespace

std::string GetMyDocumentsFolder(const std::string& installPath)
{
    std::string folder = Varnholt::Platform::XdgBaseDirectory("XDG_DATA_HOME", ".local/share");
    if (folder.empty())
        return installPath;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::string GetDesktopFolder()
{
    std::string folder;
    if (!Varnholt::Platform::GetDesktopFolder(folder) || folder.empty())
        return std::string();
    if (folder.back() != '/')
        folder += '/';
    return ToBackslashPath(folder);
}

std::string GetSystemFolder() { return k_systemFolder; }

std::string GetLanguageFrom(const std::string& stringsPath)
{
    std::string language;
    if (!Varnholt::Platform::ReadInfoPlistString(stringsPath, "Language", language) || language.empty())
        return k_defaultLanguage;
    return language;
}

std::string GetLanguage()
{
    std::string resources;
    if (!Varnholt::Platform::GetMainBundleResourcesFolder(resources))
        return k_defaultLanguage;
    return GetLanguageFrom(resources + "Localizable.strings");
}

InstallerStatus CanInstallToPath(const std::string& path)
{
    if (path.empty())
        return InstallerStatus();
    if (IsPathInSystemFolder(path))
        return InstallerStatus(ERROR, LocalizedFormat("{CannotInstallInSystemDirectory}"));
    const std::string existing = ToSlashPath(FindExistingPrefix(path));
    struct stat info;
    if (stat(existing.c_str(), &info) != 0) {
        const int code = errno;
        return InstallerStatus(ERROR, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} "
                                                      "(InstallerCanInstallToPath/stat)",
                                                      code, existing.c_str()));
    }
    return InstallerStatus();
}

}  // namespace FrontEnd
