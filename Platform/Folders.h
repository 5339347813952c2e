// Per-user folders on Linux (XDG base directories).
//
//   shared user data   $XDG_DATA_HOME/Varnholt            (~/.local/share/Varnholt)
//   preferences        $XDG_CONFIG_HOME/Varnholt          (~/.config/Varnholt)
//   temporary root     $XDG_CACHE_HOME/Varnholt/Temporary (~/.cache/Varnholt/Temporary)
//   desktop            XDG_DESKTOP_DIR of $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Desktop
//
// A variable that is unset, empty or not absolute is ignored. Our own folders
// are created with mode 0700 and refused when they are not plain folders
// owned by this user, so another local user cannot plant or redirect them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace Varnholt::Platform {

// $HOME when absolute, else the password database's home folder; "" when
// neither is known.
std::string HomeDirectory();

// The XDG base folder named by the variable, else HOME + "/" + fallback.
// "" when no home is known.
std::string XdgBaseDirectory(const char* variable, const char* fallbackBelowHome);

// Creates base (with missing parents, mode 0700) and then each component
// below it (mode 0700). Every component must end up a real folder (not a
// symbolic link) owned by the effective user. On success path is the full
// path without a trailing separator.
bool EnsurePrivateDirectories(const std::string& base, std::initializer_list<const char*> components,
                              std::string& path);

bool GetSharedUserDataFolder(std::string& path);
bool GetPreferencesFolder(std::string& path);
bool GetTemporaryRootFolder(std::string& path);
// Not created; false when no home is known.
bool GetDesktopFolder(std::string& path);

// Creates a new folder "<parent>/<prefix>_XXXXXXXX" (eight upper-case hex
// digits of a number from the kernel's random source) exclusively, mode 0700;
// a name that exists already is never reused. Up to `attempts` names.
bool CreateUniqueDirectory(const std::string& parent, const char* prefix, uint32_t attempts, std::string& path);

}  // namespace Varnholt::Platform
