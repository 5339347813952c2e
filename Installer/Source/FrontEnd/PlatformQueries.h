// What the system can tell the installer about its folders and its user, and
// the check of a chosen install folder. Both front ends answer these bridge
// functions through the ones here; none shows a window, each runs on the
// caller's thread.
//
//   My Documents   the XDG data home ($XDG_DATA_HOME, else ~/.local/share)
//                  in '/' form without a trailing separator; a copy of the
//                  install path when there is no home
//   desktop        the user's desktop folder in internal form ending in '\';
//                  "" when no home is known
//   start menus    a copy of the install path (there are no start menus)
//   system         "\System\"
//   language       the "Language" string of the main bundle's
//                  Contents/Resources/Localizable.strings, else "English"
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "InstallerStatus.h"

namespace FrontEnd {

std::string GetMyDocumentsFolder(const std::string& installPath);
std::string GetDesktopFolder();
std::string GetSystemFolder();
// The language named by a Localizable.strings property list at the path.
std::string GetLanguageFrom(const std::string& stringsPath);
std::string GetLanguage();

// Whether the install may go into the folder (internal form):
//
//   empty path             SUCCESS
//   in the system folder   ERROR "{CannotInstallInSystemDirectory}"
//   nearest existing folder cannot be examined (stat)
//                          ERROR "{Error%dOpening%s} {ContactTechSupport}
//                          (InstallerCanInstallToPath/stat)" with errno and
//                          that folder's '/' path
//   otherwise              SUCCESS
//
// Volumes that tell letter case apart are not warned about: the file stack
// finds names ignoring case on them too.
InstallerStatus CanInstallToPath(const std::string& path);

// Whether a folder can be written: a uniquely named, empty folder is made
// inside it (not recursively) and removed again. The folder is in internal
// form; a missing trailing separator is added first so that the probe goes
// inside the folder, never beside it.
bool IsFolderWritable(const std::string& folder);

// Where the default parent folder of the install-path sheet may come from.
struct BaseLocationCandidates {
    // "{MacOS_BaseInstallLocation}" of the product data; used only when
    // defined and absolute.
    bool productDefined = false;
    std::string productLocation;
    // Tried in order after it, each kept when writable.
    std::vector<std::string> tested;
    // Offered untested when nothing above is writable.
    std::string home;
};

// The candidates of this system: the product's location, "\opt\" (where
// add-on programs live; "/" would offer the root of the file system) and the
// home folder.
BaseLocationCandidates DefaultBaseLocationCandidates();

// The first writable candidate in internal form, else the home folder.
std::string ChooseBaseInstallLocation(const BaseLocationCandidates& candidates);

// Computes the base location on its first call only, however many threads
// make that call at once, and answers every call with a copy of it.
class BaseInstallLocation {
public:
    explicit BaseInstallLocation(std::function<BaseLocationCandidates()> candidates);
    std::string Get();

private:
    std::function<BaseLocationCandidates()> m_candidates;
    std::once_flag m_once;
    std::string m_location;
};

// The process's base location, from DefaultBaseLocationCandidates.
std::string GetBaseInstallLocation();

}  // namespace FrontEnd
