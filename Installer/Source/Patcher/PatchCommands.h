// The patch's command file, "patch.cmd": what the patch is (its index among
// the game's patch archives, whether it is universal, its version texts, the
// launcher started afterwards) and which requirements the installed game must
// meet (file, product and component versions, product code, data
// generation).
//
// The file is text, one statement a line (CR, LF or CRLF): a case-sensitive
// keyword, white space, and a value running to the line end, trailing blanks
// included. Empty lines, lines that start with white space and unknown
// keywords are skipped. Reading stops after the first statement that fails.
//
// The file comes with the patch, from an archive or the command line, so
// every path it names must stay inside the game folder (IsContainedPatchPath);
// the list files of the patch follow the same rule.
#pragma once

#include "InstallerStatus.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Patcher
{

// What one reading of the command file sets; every reading starts afresh.
// The generator's flags (componentPatch and the others) and version texts
// live in the generator's state instead.
struct PatchSettings
{
    std::int32_t patchIndex = 0;
    bool universal = false;
    std::string launcher;
    std::string patchVersion;
    std::string shortcutName;
    std::string component;
    std::string baseBuild;
    std::string installBuild;
};

// The name of the command file, as an archive member.
inline constexpr const char* PatchCommandFileName = "patch.cmd";

// Reads the command file (the file named by the option externalpatchcmd, else
// the member "patch.cmd" of whichever open archive holds it) into settings,
// which it resets first, checks each requirement against the game at
// installPath (internal form, trailing '\'), and after the last line checks
// that the patch is for the installed data generation, unless the game
// streams or the file says ClosedBetaHack. The first failing line's ERROR,
// or the worst lower status.
InstallerStatus ReadPatchCommands(const std::string& installPath, PatchSettings& settings);
// The same for a command file already read: its bytes (no terminator
// needed).
InstallerStatus ApplyPatchCommands(const std::string& installPath, const void* text, std::uint32_t size,
                                   PatchSettings& settings);

// Whether a path that a patch names relative to the game folder stays
// inside it: not empty; no leading '\' or '/'; no ':'; no empty, "." or ".."
// component between '\' and '/' separators; no byte below 0x20 and no 0x7F;
// valid UTF-8; no '{' or '}' (the file-list reader would take them for
// references).
bool IsContainedPatchPath(std::string_view path);

// The ERROR for a path that breaks the rule, naming the line (from 1) and
// the file.
InstallerStatus InvalidPatchPathStatus(std::uint32_t line, const char* fileName);

// Keeps the repair-list path of the command file (nothing reads it back).
void SetRepairListPath(const std::string& path);

} // namespace Patcher
