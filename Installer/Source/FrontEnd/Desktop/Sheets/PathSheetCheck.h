// The install-path sheet's check of a chosen folder and the path it hands
// back to the engine. Both are pure: the sheet calls them, tests call them
// without a window.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerStatus.h"

namespace FrontEnd {

// What the check needs; folders in '/' form.
struct PathSheetChoice {
    std::int32_t folderRule = 0;  // InstallerEngine::FolderRequirement
    std::string chosenFolder;     // the parent folder the user picked
    std::string appendName;       // the folder made inside it (product data)
    std::string gameFolder;       // internal form; empty when there is none
};

// The game folder of the operations' symbols: "{OriginalInstallPath}", or ""
// when it is not defined or empty (an empty one would turn into "/", the
// prefix of every folder, and refuse every choice).
std::string GameFolderFromSymbols();

// By the folder rule:
//   appended name rooted or holding ".."   ERROR, never installable
//   rule 4, <chosen>/<name> is a folder      ERROR "{Win32_DirectoryExists}"
//   rules 3 and 4, the chosen folder is the game folder or inside it (any
//   letter case)                            ERROR "{CantInstallUnderZyrFolder}"
//   otherwise                               MESSAGE "{Win32_PleaseChooseDirectory}"
// Only the chosen parent is compared with the game folder, so the game
// folder's parent is accepted even when the name makes it the game folder.
InstallerStatus CheckPathSheetFolder(const PathSheetChoice& choice);

// Install is offered exactly when the check is WARNING or lower.
bool PathSheetCanInstall(const InstallerStatus& check);

// The engine's install path in internal form: the chosen folder and the
// appended name, each with its trailing '\' ("/games" and "Zyr" give
// "\games\Zyr\"); an empty name gives the chosen folder alone.
std::string PathSheetInstallPath(const std::string& chosenFolder, const std::string& appendName);

}  // namespace FrontEnd
