// The command-line options of the installer and the small start-up state the
// other parts of the engine read: the option values, the patch list, the
// application and bootstrap folders, the preset install path, the autostart
// and game-streaming flags and the program launched at shutdown.
//
// The whole command line is parsed before start-up acts on any of it. Every
// option is "--name=value" or "--name value" and takes one text; it counts as
// set when its value is not empty. An unknown option, an option without its
// value or an argument that is not an option fails the parse, so that a typo
// never runs an install the user did not ask for (a dropped
// "--nondestructive" would). The options after a bad one are still taken,
// so that "--errors" anywhere on the line sends the failure to the message
// log.
//
// Start-up makes "/" the working directory, so option values that name files
// are made absolute against the folder the program was started in while
// they are parsed. "patchlist" values stay archive names relative to the
// bootstrap folder.
//
// The state is written by the main thread during start-up (and the install
// path by the game-folder search) and read from any thread; the accessors
// answer copies under a lock.
//
// These are the engine's own functions; the rest of the installer reaches
// them through the engine services (Seams/EngineServices.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "InstallerStatus.h"

namespace Varnholt::System
{
class CommandLine;
}

namespace Engine
{

// The port of the controlling process when "hiddenPort" is not set.
inline constexpr std::uint16_t k_defaultHiddenPort = 9111;
// The longest bootstrap executable path "path" may give.
inline constexpr std::size_t k_maximumPathOption = 1023;

// Parses the arguments (the program's own path first, as the core's command
// line gives them) into the option values and the patch list, which are
// replaced. startDirectory is the working directory at program start, against
// which relative file options are made absolute. SUCCESS, or ERROR with the
// text of the first failure; the values of the options that parsed are kept
// either way.
InstallerStatus ParseCommandLine(const Varnholt::System::CommandLine& arguments,
                                 const std::string& startDirectory);
// The same over a plain argument vector.
InstallerStatus ParseCommandLine(int argc, const char* const* argv, const std::string& startDirectory);

// The working directory when the program started (remembered the first time
// this is called, which the program does before anything changes it).
std::string GetStartDirectory();

// The option's value; "" when it was not given or the index is no option's.
std::string InstallerOption(std::int32_t index);
// Option "path" becomes a copy of the text.
void InstallerSetPathOption(const char* path);
// Every "patchlist" value in command-line order, empty ones included.
std::vector<std::string> InstallerGetPatchList();
void InstallerClearPatchList();
// The port of "hiddenPort" (checked by the parse), else the default.
std::uint16_t InstallerGetHiddenPort();

// The folder of the application bundle, with its trailing separator.
std::string InstallerGetApplicationDirectory();
void InstallerSetApplicationDirectory(const char* folder);
std::string InstallerGetBootstrapExecutable();
// The bootstrap folder in internal form ('\' separators, trailing '\').
std::string InstallerGetBootstrapPath();
// Stores the executable and its folder part as the bootstrap folder.
void InstallerSetBootstrapExecutable(const char* path);

// The preset install path; "" when none is preset.
std::string InstallerGetInstallPath();
void InstallerSetInstallPath(const char* path);

bool InstallerIsAutostartInstall();
void InstallerSetAutostartInstall(bool autostart);

bool InstallerIsGameStreaming();
// The game-streaming flag becomes whether the manifest is a plain file; when
// it is, streaming is started for it (its answer is not looked at).
void InstallerInitializeGameStreaming(const char* manifestPath);

// Kept in '/' form; the last call wins.
void InstallerSetPostLaunchProgram(const char* path);
std::string InstallerGetPostLaunchProgram();

// Forgets every option and every piece of state (tests and the fuzz target).
void ResetStartupState();

} // namespace Engine
