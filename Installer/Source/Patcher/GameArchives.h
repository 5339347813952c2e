// The installed game's side of the patch: which of its locales the patch
// covers, and for every candidate which of the game's archives holds the file
// today (its source container), so that the writers patch each file where it
// lives. The game's own installed patch archives ("Data\patch.KRV",
// "Data\patch-2.KRV" and their per-locale twins) override its data archives,
// and what the patch replaces of them is carried over as candidates.
//
// The game's archives are outside input and are only ever read: they are
// opened one locale at a time and closed again before the next locale, so
// none is left open when the generator is done. The clearing of the font
// members that FixFonts asks for is recorded here and carried out by the new
// patch archive of the locale, inside the install, where it is registered
// and rolled back with everything else.
#pragma once

#include "InstallerStatus.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"

#include <string>

namespace Patcher
{

// The locales the patch covers, chosen on the first call and kept for the
// run: later calls copy the kept list into out and return the kept status,
// whatever they pass. The list is the installed locales ("base" first),
// unchanged when every candidate is "base" or the patch is a component patch.
// Otherwise each installed code must be a candidate's code: a missing one is
// an ERROR naming it, or, with ClosedBetaHack, is dropped and the later
// locales move up. "base" is never dropped: the first slot's files go into
// the base patch archive.
InstallerStatus GetLanguageSelection(LocaleList& out, const std::string& installPath, const CandidateMap& candidates);

// For each selected locale in slot order ("base" first): opens the data
// archives of the installed generation that belong to the locale's pass, finds
// the containers of the revert candidates, opens the installed patch archives
// (unless the patch is universal), finds the containers of the other
// candidates, and adds a candidate for every file and deletion marker of the
// installed patch archives that the new one replaces and the patch does not
// name. A required data archive that does not open is an ERROR naming its
// file; optional ones and installed patch archives that do not open are left
// out. With FixFonts, records the font members of each locale's fonts
// archive (GeneratorState::fontMembersToClear). Every archive it opens is
// closed before it returns.
InstallerStatus OpenGameArchives(const std::string& installPath, CandidateMap& candidates,
                                 const PatchSettings& settings);

// Finds the containers of the candidates of the locale (an empty code: of
// every locale) that still have none and live in an archive: the revert
// candidates in the first pass, the others in the second. A candidate that
// names its archive is looked up only there when that archive is open, any
// other in every open archive by priority. The container is the pooled name
// the game archive holding the member carries; a member found only in an
// archive that carries no name (the patch's own archives) gives none. The
// candidate's size becomes the larger of its size and the member's. SUCCESS.
InstallerStatus AssignSourceContainers(const char* localeCode, const std::string& installPath,
                                       CandidateMap& candidates, bool secondPass);

} // namespace Patcher
