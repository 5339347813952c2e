// The installer's start-up: everything a run needs before the first sheet is
// shown. It reads the command line, finds the bootstrap executable and the
// internal archive, loads the localisation, the product data and the page
// tables, checks the space the interface needs, connects the controlling
// process, refuses a second instance, repairs damaged expansion locale data,
// records the start-up definitions and conditions, and has the patch
// generator write the installer file list.
//
// Every failure is shown (or written to the message log with "--errors")
// with its reason before start-up answers false; the program then quits
// through the shutdown (Engine/Shutdown.h).
#pragma once

#include <cstdint>

#include "Streaming/Progress/StreamingProgress.h"

namespace Varnholt::System
{
class CommandLine;
}

namespace Engine
{

// Runs once per process, on the main thread, before any run. True when the
// program should stay and offer the install.
bool InstallerStartup();
// The same over given arguments (the program's path first) instead of the
// process's own.
bool InstallerStartup(const Varnholt::System::CommandLine& arguments);

// The front end's streaming download line (FrontEnd::StreamingProgressText),
// which start-up registers as the streaming layer's progress callback once
// the installer's own streaming has started. The front end lives above the
// engine, so the program hands it over before start-up; null registers
// nothing.
void InstallerSetStreamingProgressText(StreamingProgressCallback callback);

// The size of the read-ahead cache start-up creates.
inline constexpr std::uint32_t k_prereadBlockSize = 65536;
inline constexpr std::uint32_t k_prereadTotalBytes = 134217728;

} // namespace Engine
