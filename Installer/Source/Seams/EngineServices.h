// What the installer foundation and the operations use of the install engine:
// its options, the stop request, the data-file lookup, the install log, the
// program launched at shutdown and the message dialog.
//
// The engine is reached only through the EngineServices interface, so that
// the foundation and the operations can be built and tested before the
// engine exists. One implementation is current for the whole process; it is
// installed once, before any thread uses it (by the program at start-up, by
// each test for its own run). Until one is installed, a default answers as a
// build without an engine: no option set, no stop request, data files not
// found, log lines dropped, dialogs answered with their default button.
//
// The free functions below keep the names their callers use and forward to
// the current implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"

// Indexes of the command-line options (InstallerOption).
namespace InstallerOptions
{
enum : std::int32_t
{
    path = 1,
    conditions = 5,
    errors = 6,
    nondestructive = 7,
    forceincremental = 8,
    externalpatchcmd = 9,
    externallocalizationxml = 10,
    externalproductdataxml = 11,
    weaksignaturecheck = 12,
    destination = 13,
    skippostlaunch = 14,
    nopatchnotes = 15,
    patchlist = 16,
    hiddenProcessing = 17,
    hiddenPort = 18,
    toolsPatching = 19,
};
} // namespace InstallerOptions

// Every function is named after the free function that forwards to it.
class EngineServices
{
  public:
    virtual ~EngineServices() = default;

    // The option's value; "" when it was not given.
    virtual std::string InstallerOption(std::int32_t index) = 0;
    // The stop request. It is set by the main thread and the controlling
    // channel while the install thread reads it, so implementations keep it
    // in an atomic flag.
    virtual bool IsCancelRequested() = 0;
    virtual void Cancel() = 0;
    // The progress bar and texts, passed on to a controlling process when
    // hidden processing is active (the default: nobody follows the run).
    virtual void ReportProgress(std::int32_t, std::int32_t) {}
    virtual void ReportMessage(const char*) {}
    // The folder of the bootstrap executable, ending with a separator.
    virtual std::string InstallerGetBootstrapPath() = 0;
    // The full path of an installer data file ("Audio\DiscSwap.wav").
    virtual std::string FindDataFile(const char* relativePath) = 0;
    // The member path of the first candidate location of the data file that
    // exists in the archive; "" when none does.
    virtual std::string FindDataFileInArchive(QFileArchive archive, const char* name) = 0;
    // "" when the install log has no file.
    virtual std::string GetInstallLogPath() = 0;
    virtual void InstallLogAddLine(const char* text) = 0;
    virtual void InstallLogAddStatus(const InstallerStatus& status) = 0;
    // The one program the shutdown launches; a later call replaces it.
    virtual void InstallerSetPostLaunchProgram(const char* path) = 0;
    // Shows the statuses and blocks until a button is chosen; the chosen
    // button's number, 1 for the first.
    virtual std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                                      const char* firstButton, const char* secondButton,
                                      std::int32_t defaultButton) = 0;

    // The start-up state the patch generator reads and sets. The defaults
    // answer as a run without an engine: no patch list, no preset install
    // path (a set one is dropped), no game streaming, no temporary data
    // folder.

    // Every value of the repeatable option patchlist, in order.
    virtual std::vector<std::string> InstallerGetPatchList() { return {}; }
    // The preset install path, in internal form with a trailing ''.
    virtual std::string InstallerGetInstallPath() { return std::string(); }
    virtual void InstallerSetInstallPath(const char*) {}
    // Whether the game's streaming manifest was found.
    virtual bool InstallerIsGameStreaming() { return false; }
    // The streaming flag becomes whether the manifest is a plain file; when
    // it is, the game's streaming is started from it.
    virtual void InstallerInitializeGameStreaming(const char*) {}
    // This run's temporary data folder, internal form ending in ''; "" when
    // there is none.
    virtual std::string GetTemporaryDataFolder() { return std::string(); }
};

// The current implementation (the default while none is installed).
EngineServices& GetEngineServices();
// Makes services current (null: the default again); returns the previous one
// (null for the default).
EngineServices* SetEngineServices(EngineServices* services);

// ---------------------------------------------------------------------------
// The functions callers use. Null texts are passed on as "".

// Never null; "" when the option was not given.
std::string InstallerOption(std::int32_t index);

// The engine's stop request. Only the request lives here so far.
class InstallerEngine
{
  public:
    static bool IsCancelRequested();
    static void Cancel();
    // The progress sheet's bar (value out of maximum) and texts, for a
    // controlling process.
    static void ReportProgress(std::int32_t value, std::int32_t maximum);
    static void ReportMessage(const char* text);
    // The install-folder rule of the product data (Engine/EngineTexts.cpp).
    static std::int32_t FolderRequirement();
};

std::string InstallerGetBootstrapPath();
std::string FindDataFile(const char* relativePath);
std::string FindDataFileInArchive(QFileArchive archive, const char* name);
std::string GetInstallLogPath();

// The HTML install log: one line, or the text of a status marked by its
// level. The operation list hands every status to AddStatus.
class InstallLog
{
  public:
    static void AddLine(const char* text);
    static void AddStatus(const InstallerStatus& status);
};

void InstallerSetPostLaunchProgram(const char* path);
std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                          const char* firstButton, const char* secondButton, std::int32_t defaultButton);

std::vector<std::string> InstallerGetPatchList();
std::string InstallerGetInstallPath();
void InstallerSetInstallPath(const char* path);
bool InstallerIsGameStreaming();
void InstallerInitializeGameStreaming(const char* manifestPath);
std::string GetTemporaryDataFolder();

// Plays nothing on this platform.
void InstallerPlaySound(const char* path);
// Nothing stands in the way of uninstall data on this platform: SUCCESS with
// an empty text.
InstallerStatus InstallerCanUpdateUninstallData();
