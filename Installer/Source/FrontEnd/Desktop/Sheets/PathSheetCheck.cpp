/*
 * Decides whether a chosen folder may take the installation and composes the final path. It keeps
 * no state and touches no widgets: the sheet passes in the choice, shows the returned status as
 * its message and lets its level switch the Install button.
 */
#include "FrontEnd/Desktop/Sheets/PathSheetCheck.h"

#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "System/String/String.h"

namespace FrontEnd {

namespace {

constexpr std::int32_t k_ruleNotUnderGame = 3;
constexpr std::int32_t k_ruleNewFolder = 4;

// The appended name comes from the product data and becomes part of a path:
// it must stay inside the chosen folder.
bool IsSafeAppendName(const std::string& name)
{
    const std::string slashed = ToSlashPath(name);
    if (!slashed.empty() && slashed[0] == '/')
        return false;
    std::size_t start = 0;
    // Compares whole segments, so "Data/../x" is refused at its second one while "a..b" passes.
    // The last segment ends at the end of the text, and an empty name passes.
    while (start <= slashed.size()) {
        std::size_t end = slashed.find('/', start);
        if (end == std::string::npos)
            end = slashed.size();
        if (slashed.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool IsUnderGameFolder(const std::string& chosenFolder, const std::string& gameFolder)
{
    if (gameFolder.empty())
        return false;
    // The closing slash on both sides stops /games/Zyr2 from counting as inside /games/Zyr, while
    // the game folder itself does count.
    const std::string game = EnsureTrailingChar(ToSlashPath(gameFolder), '/');
    const std::string chosen = EnsureTrailingChar(ToSlashPath(chosenFolder), '/');
    return chosen.size() >= game.size() &&
           Varnholt::String::CompareNI(chosen.c_str(), game.c_str(), static_cast<std::uint32_t>(game.size())) == 0;
}

}  // namespace

std::string GameFolderFromSymbols()
{
    const std::string* value = Symbols.Find("OriginalInstallPath");
    // A symbol that still holds its own reference was never given a value, so it counts as no game
    // folder.
    if (value == nullptr || *value == "{OriginalInstallPath}")
        return std::string();
    return *value;
}

InstallerStatus CheckPathSheetFolder(const PathSheetChoice& choice)
{
    // Must come first, because the next check builds a path from this name.
    if (!IsSafeAppendName(choice.appendName))
        return InstallerStatus(ERROR, LocalizedFormat("{ContactTechSupport} (PathSheet/AppendToInstallLocation)"));
    // Without an append name there is no new folder to create, so an existing chosen folder is
    // accepted here.
    if (choice.folderRule == k_ruleNewFolder && !choice.appendName.empty()) {
        const std::string combined = EnsureTrailingChar(choice.chosenFolder, '/') + ToSlashPath(choice.appendName);
        if (Varnholt::File::IsDirectory(combined.c_str()))
            return InstallerStatus(ERROR, LocalizedFormat("{Win32_DirectoryExists}"));
    }
    if ((choice.folderRule == k_ruleNotUnderGame || choice.folderRule == k_ruleNewFolder) &&
        IsUnderGameFolder(choice.chosenFolder, choice.gameFolder))
        return InstallerStatus(ERROR, LocalizedFormat("{CantInstallUnderZyrFolder}"));
    // Nothing stands in the way: the plain prompt has a level that leaves Install enabled.
    return InstallerStatus(MESSAGE, LocalizedFormat("{Win32_PleaseChooseDirectory}"));
}

bool PathSheetCanInstall(const InstallerStatus& check) { return check.GetLevel() <= WARNING; }

std::string PathSheetInstallPath(const std::string& chosenFolder, const std::string& appendName)
{
    // With /opt/games and Zyr the path is /opt/games/Zyr/ before its slashes are turned; without a
    // name it stays /opt/games/.
    std::string path = EnsureTrailingChar(ToSlashPath(chosenFolder), '/');
    if (!appendName.empty())
        path += EnsureTrailingChar(ToSlashPath(appendName), '/');
    return ToBackslashPath(path);
}

}  // namespace FrontEnd
