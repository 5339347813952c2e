// Shortcuts: a shortcut to an installed file is a symbolic link to the
// file's absolute path.
//
// Making one again replaces it, atomically: the link is made under a unique
// temporary name in the shortcut's folder and renamed over the shortcut, so
// a failure leaves the old shortcut as it was and never a half-made one. A
// real folder in the way is left alone; an existing link (even one to a
// folder, such as an earlier shortcut) or file is replaced. A shortcut never
// fails an install: the worst outcome is a warning.
//
// The function lives in namespace FrontEnd for the same reason as Discs.h:
// the user-interface bridge's InstallerCreateShortcut forwards to it.
#pragma once

#include <string>

#include "InstallerStatus.h"

namespace FrontEnd {

// Makes a symbolic link at shortcut (an internal or POSIX path; its folder
// and name are found ignoring letter case like any path of the file stack)
// that points at target's absolute path. The target need not exist. The
// tooltip has no place in a symbolic link and is not used.
//
//   made                  MESSAGE "{CreatedShortcut%s}" (the shortcut's '/' path)
//   a real folder there   WARNING "{CouldntCreateShortcut%s} " (the target's
//                         file name) followed by "{Folder%sAlreadyExists}"
//                         (the shortcut's '/' path); the folder is untouched
//   not made              WARNING "{CouldntCreateShortcut%s} (InstallerCreateShortcut)"
//                         (the target's file name); also for a shortcut
//                         path with a ".." component, which is refused
InstallerStatus InstallerCreateShortcut(const char* target, const char* shortcut, const char* tooltip = nullptr);

// The file name of a shortcut called name: the name itself, since a
// symbolic link needs no extension (a null name gives "").
std::string InstallerGetShortcutFileName(const char* name);

} // namespace FrontEnd
