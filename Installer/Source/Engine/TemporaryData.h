// The run's temporary data folder and the lookups of the installer's own
// data files (page texts, sounds, pages, log templates, the file list), on
// disk and inside installer data archives.
//
// The temporary data folder is "Varnholt Installer Temporary Data - %08x"
// (the low 32 bits of the microsecond clock) in the per-user temporary root.
// It is private (mode 0700) and made with an exclusive mkdir: a folder that
// is already there, whoever made it, is never used; the clock is read again
// for a new name, three names in all. When none can be made the path is ""
// for the whole run.
//
// Data files are found beside the application first (in its language folder
// first), then in the temporary data folder. The file system ignores letter
// case for these names, as the data expects; when the name on disk differs
// in case from the name the data uses, a warning says so (once per file,
// until the user answers "Skip Warnings").
#pragma once

#include <cstdint>
#include <string>

#include "Packages/Karvo/QFile.h"

namespace Engine
{

// The temporary data folder in internal form ('\' separators, trailing '\'),
// or "" when it could not be made. The first call makes it; every call, from
// any thread, answers the same text.
std::string GetTemporaryDataFolder();

using MicrosecondClock = std::uint64_t (*)();
// Makes a new temporary data folder in root (a '/' or '\' path) with names
// from the clock: the path in internal form, or "" after three names that
// could not be made.
std::string CreateTemporaryDataFolder(const std::string& root, MicrosecondClock clock);

// Where FindDataFile looks: the application folder, the temporary data
// folder (either may be "") and the interface language's folder name.
struct DataFolders
{
    std::string application;
    std::string temporary;
    std::string language;
};

// The full path ('/' form) of the first candidate that is a plain file, or
// the name as given when none is. Runs the case check on the file found.
std::string FindDataFileIn(const DataFolders& folders, const char* name);
// The same over the application folder, this run's temporary data folder and
// the front end's language.
std::string FindDataFile(const char* name);

// Warns when the name on disk of found (a path FindDataFile found for name)
// differs in letter case from name; separators count as equal. Answering
// "Skip Warnings" turns the check off for the rest of the run.
void CheckFilenameCase(const char* name, const std::string& found);
// Turns the check on again (tests).
void ResetFilenameCaseCheck();

// The member path (internal form) under which the archive holds the data
// file: the first of the language's and the global unpack folders below
// "InstallCD" (named by the product definitions' ProductCode and LocCode when
// they define them) that the archive resolves; "" when none does.
std::string FindDataFileInArchive(QFileArchive archive, const char* name);

} // namespace Engine
