// The section of the generated file list that writes the game's new patch
// archives: per installed locale ("base" included) one repack_into builds
// the next archive of the locale's numbered chain ("Data\patch.KRV",
// "Data\patch-<n>.KRV", "Data\<L>\patch-<L>.KRV", "Data\<L>\patch-<L>-<n>.KRV")
// from every candidate of the locale that lives in an archive:
// - deletion markers, which hide a file of the older archives;
// - with FixFonts, empty members in place of the locale's fonts;
// - files carried over from the installed patch archives this one replaces;
// - whole files copied out of the patch (copy patches);
// - files made by applying a patch to the version in their container.
// Every candidate written leaves the map. Hard-disk files were handled by
// the disk patching section; candidates of locales that are not installed
// produce nothing and stay.
//
// Containers are opened in channel 0 and the patch archives lie in channel
// 1, so a patch reads its old version (input0) from the container and its
// patch (input1) from the patch.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"

#include <string>
#include <vector>

namespace Patcher
{

// Per slot of the installed locales, the font members its new patch archive
// holds empty (GeneratorState::fontMembersToClear).
using FontMemberLists = std::vector<std::string>[LocaleList::k_slotCount];

// Writes the heading and one block per installed locale while candidates are
// left (or a locale still has fonts to clear). A failed write does not stop
// the writes after it, but once a block has written a file and its status
// is worse than WARNING the section returns there, with that block left
// open: the generation ends anyway and the document is thrown away.
InstallerStatus WritePatchArchiveUpdate(LineWriter& writer, const std::string& installPath,
                                        const LocaleList& installedLocales, const PatchSettings& settings,
                                        CandidateMap& candidates, const FontMemberLists& fontMembers);

} // namespace Patcher
