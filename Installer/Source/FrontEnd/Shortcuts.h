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
// The result carries the outcome and its texts as message templates with
// their arguments, so that the user-interface bridge, whose
// InstallerCreateShortcut returns an installer status, localises them. The
// function lives in namespace FrontEnd for the same reason as Discs.h.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace FrontEnd {

enum class ShortcutOutcome {
    Created,        // MESSAGE
    FolderInTheWay, // WARNING, nothing changed
    NotCreated,     // WARNING, nothing changed
};

struct ShortcutResult {
    ShortcutOutcome outcome = ShortcutOutcome::NotCreated;
    std::string shortcutPath; // '/' form, as the texts name it
    std::string targetName;   // the target's file name

    // The installer's level: 1 (MESSAGE) when created, else 2 (WARNING).
    std::int32_t Level() const { return outcome == ShortcutOutcome::Created ? 1 : 2; }

    // The status text: each template filled with its argument through the
    // localisation, the results joined in order.
    std::vector<std::pair<const char*, std::string>> TextParts() const;
};

// Makes a symbolic link at shortcut (an internal or POSIX path; its folder
// and name are found ignoring letter case like any path of the file stack)
// that points at target's absolute path. The target need not exist. A
// shortcut path with a ".." component is refused (NotCreated). The tooltip
// has no place in a symbolic link and is not used.
ShortcutResult InstallerCreateShortcut(const char* target, const char* shortcut, const char* tooltip = nullptr);

} // namespace FrontEnd
