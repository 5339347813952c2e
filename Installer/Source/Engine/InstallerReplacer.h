// Self-replacement: the installer hands over to a newer copy of itself.
//
// At start-up a newer copy cached by an earlier run is checked and launched
// with this process's command line, and this process ends. Otherwise a
// background thread asks the publisher's server (the product data's
// "ReplacementInstallerURL") whether a replacement exists, downloads its
// signed archive, unpacks the new copy beside it and moves the whole folder
// into the cache; when no run has begun yet the new copy takes over at once.
// Nothing is shown to the user: every step writes a line to
// "InstallerReplacement.log", and any failure leaves the running installer
// going on.
//
// The cache lives in the per-user, private shared user-data folder:
//   <shared>/Varnholt/InstallerReplacements/<ProductCode>/<a.b.c.d>/Installer.app
// The signed archive stays in the copy's folder ("replacement-installer.KRV"),
// so that every launch checks the copy again against it: a copy altered,
// extended or made writable by others after caching is never launched.
#pragma once

#include <cstdint>
#include <string>

#include "Shared/Version/Version.h"
#include "System/Services/Services.h"

namespace InstallerReplacer
{

constexpr const char* k_conditionName = "ReplacementInstallerAvailable";
constexpr const char* k_archiveName = "replacement-installer.KRV";
constexpr const char* k_logName = "InstallerReplacement.log";
constexpr uint32_t k_logKind = 4;
constexpr const char* k_platformName = "Linux";
constexpr int32_t k_queryTimeoutMs = 10000;
constexpr int32_t k_downloadTimeoutMs = 300000;
// How long the shutdown waits for the download thread to end.
constexpr uint32_t k_stopWaitMs = 10000;

// Main thread, at start-up and after a download: launches the newest cached
// copy when it is newer than this installer and passes its checks. True when
// one was launched (the caller then ends).
bool CheckLocalReplacement();
// The start-up's step after the single-instance check: launches a newer
// cached copy (false: start-up ends here) or starts the download thread and
// answers true without waiting for it.
bool RunStartupStep();
// Starts the download thread (detached). False when it cannot be started.
bool StartDownloadThread();
// The thread's body; also run directly by tests.
void DownloadThread();
// The thread's last step, on the main thread.
void LaunchAfterDownload(void* unused);

// The server's answer, asked for once per process; empty: no replacement.
std::string GetReplacementURL();
Version::VersionNumber GetInstallerVersion();
// "<shared>/Varnholt/InstallerReplacements" and, when given, the product
// code; empty when the shared folder cannot be found.
std::string GetReplacementsFolder(const char* productCode);
// The newest cached Installer.app of the product, or empty.
std::string GetLocalReplacementPath(const std::string& productCode);
std::string GetLogPath();
// The process's arguments without the program, quotes removed, one a line,
// with "--path=<bootstrap executable>" added when none has "--path=".
std::string BuildRelaunchArguments();
std::string BuildRelaunchArguments(const Varnholt::System::CommandLine& commandLine);

// True when the text is a printf format whose conversions are exactly %s,
// %d and %s in this order (with %% for a percent sign).
bool IsValidQueryFormat(const std::string& format);
// True when the copy's folder ("<cache>/<version>") passes every check made
// before a launch; see the header comment.
bool VerifyCachedCopy(const std::string& copyFolder);

// Called when a run begins in this process: a replacement downloaded later
// is kept for the next start instead of taking over.
void NoteRunBegun();
// The shutdown: asks the download thread to stop and waits for it to end, at
// most timeoutMs. True when no thread is running any more.
bool StopDownloadThread(uint32_t timeoutMs = k_stopWaitMs);
bool IsStopRequested();

// Forgets the process's answer, the log path, the stop request and the begun
// run (tests only; no thread may be running).
void ResetForTesting();

} // namespace InstallerReplacer
