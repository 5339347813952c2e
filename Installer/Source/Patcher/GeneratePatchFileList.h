// The patch file-list generator: turns the patch into an installer file list
// for the installed game, "InstallerFileList.xml" in the run's temporary data
// folder, which the install flow then loads like any other file list.
//
// The steps run in a fixed order: find the game, read the patch's command
// file, read the patch's lists, choose the locales, find where each file
// lives, look into the backups, then write the sections of the document one
// after the other. The first failure ends the generation with its status; a
// warning stays in the result and the generation goes on.
//
// The document takes its final name only when it is complete: a generation
// that stops early removes its working file. The patch archives and the
// game's archives are closed again on every way out.
#pragma once

#include "InstallerStatus.h"
#include "LineIO.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/PatchCommands.h"
#include "Patcher/PatchNotes.h"

#include <string>

namespace Patcher
{

// Runs once per process, on the main thread, during start-up. The run's
// objects live in the call; the generator's process-wide texts and flags
// (GeneratorState) keep the values of the run, for the install log's title
// and the install path asked for later.
InstallerStatus GeneratePatchFileList();

// The part of the document after the patch archives' elements were opened,
// to the end of the target of the archived files: the notes, the disk
// patches, the backups' rebuild, the patch archives' update and the
// post-patch actions, stopping at the first status above WARNING. The
// flags, backup flags and font members come from the generator's state. A
// writer that was never opened keeps the lines in memory.
InstallerStatus WritePatchBody(LineWriter& writer, const std::string& installPath, const LocaleList& installedLocales,
                               const PatchSettings& settings, CandidateMap& candidates, HdFileMap& hdFiles,
                               RepackEntryList& repackEntries);

} // namespace Patcher
