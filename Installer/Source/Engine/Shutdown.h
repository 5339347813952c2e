// The installer's shutdown: stops what start-up started, launches the program
// the install registered to run afterwards, writes the emulated registry back
// to its files and registers the run's temporary data for deletion, which
// the front end carries out once the program has ended.
#pragma once

#include "System/File/FileStack.h"

namespace Engine
{

// Runs once, on the main thread, when the program terminates (also after a
// failed start-up).
void InstallerShutdown();

// The folder walk's callback: registers the entry for deletion, a folder
// after everything inside it. Links are reported as files, so a link is one
// entry and is never entered. Always true (go on).
bool RegisterForDeletionCallback(Varnholt::File::DirectoryEntry* entry);

} // namespace Engine
