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

#include <string>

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

}  // namespace FrontEnd
