/*
 * Answers questions about folders, language and install location by asking the platform layer and
 * falling back to a fixed value when it has no answer. Paths cross between two forms here: '/' for
 * system calls and '\' for the installer's internal use, so each function converts at its edges.
 * The base install location is the one result that is kept: candidates are gathered, probed by
 * making a folder in them, and the choice is stored for later calls.
 */
#include "FrontEnd/PlatformQueries.h"

#include <cerrno>

#include <sys/stat.h>

#include "System/File/FileStack.h"
#include "FileUtilities.h"
#include "Platform/Bundle.h"
#include "Platform/Folders.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace FrontEnd {

namespace {

constexpr const char* k_systemFolder = "\\System\\";
constexpr const char* k_defaultLanguage = "English";
constexpr const char* k_addOnProgramsFolder = "\\opt\\";
constexpr const char* k_baseLocationKey = "MacOS_BaseInstallLocation";

bool IsAbsoluteInternalPath(const std::string& path)
{
    return !path.empty() && (path[0] == '\\' || path[0] == '/');
}

}  // namespace

std::string GetMyDocumentsFolder(const std::string& installPath)
{
    std::string folder = Varnholt::Platform::XdgBaseDirectory("XDG_DATA_HOME", ".local/share");
    if (folder.empty())
        return installPath;
    // Trailing separators go, but a path that is only "/" keeps its one character.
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
    // The file name is appended directly, so this relies on the folder ending in a separator.
    return GetLanguageFrom(resources + "Localizable.strings");
}

InstallerStatus CanInstallToPath(const std::string& path)
{
    if (path.empty())
        return InstallerStatus();
    if (IsPathInSystemFolder(path))
        return InstallerStatus(ERROR, LocalizedFormat("{CannotInstallInSystemDirectory}"));
    // The chosen folder may not exist yet, so the part of the path that does exist is examined
    // instead.
    const std::string existing = ToSlashPath(FindExistingPrefix(path));
    struct stat info;
    if (stat(existing.c_str(), &info) != 0) {
        // Copied at once, since the calls that build the message may change errno.
        const int code = errno;
        return InstallerStatus(ERROR, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} "
                                                      "(InstallerCanInstallToPath/stat)",
                                                      code, existing.c_str()));
    }
    return InstallerStatus();
}

bool IsFolderWritable(const std::string& folder)
{
    // For "\opt" the probe becomes "/opt/Varnholt Installer Temporary - " and eight hex digits;
    // the random number keeps it from meeting an existing name.
    const std::string probe = ToSlashPath(FormatString("%sVarnholt Installer Temporary - %08x",
                                                       EnsureTrailingChar(folder, '\\').c_str(),
                                                       NextRandom32()));
    if (!Varnholt::File::CreateDirectory(probe.c_str(), false))
        return false;
    // The answer rests on the creation alone; the result of the removal does not change it.
    Varnholt::File::RemoveDirectory(probe.c_str());
    return true;
}

BaseLocationCandidates DefaultBaseLocationCandidates()
{
    BaseLocationCandidates candidates;
    candidates.productDefined = InstallerProductData.Contains(k_baseLocationKey);
    if (candidates.productDefined)
        candidates.productLocation = InstallerProductData.Substitute("{MacOS_BaseInstallLocation}");
    candidates.tested.push_back(k_addOnProgramsFolder);
    candidates.home = ToBackslashPath(EnsureTrailingChar(Varnholt::Platform::HomeDirectory(), '/'));
    return candidates;
}

std::string ChooseBaseInstallLocation(const BaseLocationCandidates& candidates)
{
    // A relative location would be probed in whatever folder the process
    // happens to run in, so only an absolute one is tried.
    if (candidates.productDefined && IsAbsoluteInternalPath(candidates.productLocation)) {
        // Converted before the probe, so the form that was tested is also the form returned.
        const std::string location = ToBackslashPath(candidates.productLocation);
        if (IsFolderWritable(location))
            return location;
    }
    for (const std::string& folder : candidates.tested) {
        if (IsFolderWritable(folder))
            return ToBackslashPath(folder);
    }
    return candidates.home;
}

BaseInstallLocation::BaseInstallLocation(std::function<BaseLocationCandidates()> candidates)
    : m_candidates(std::move(candidates))
{
}

std::string BaseInstallLocation::Get()
{
    // Threads that arrive during the first call block until it is done. After that m_location is
    // not written again, so it is read without a lock. If gathering the candidates throws, the
    // flag stays unset and the next call tries again.
    std::call_once(m_once, [this] { m_location = ChooseBaseInstallLocation(m_candidates()); });
    return m_location;
}

std::string GetBaseInstallLocation()
{
    // Built on the first call, and the candidates are read inside Get, so the product data must be
    // loaded before then; later changes to it have no effect.
    static BaseInstallLocation s_baseInstallLocation(DefaultBaseLocationCandidates);
    return s_baseInstallLocation.Get();
}

}  // namespace FrontEnd
