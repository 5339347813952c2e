// The small text and message services every part of the engine uses, and
// the platform hooks that do nothing on this platform.
//
// Localised texts are formatted with LocalizedFormat (InstallerStatus.h),
// plain ones with FormatString; InstallerStatus::IsFatal tells ERROR and
// CANCEL from the rest; InstallerEngine::FolderRequirement (declared with the
// engine in Seams/EngineServices.h) is defined here.
#pragma once

#include <cstdint>

#include "InstallerStatus.h"

// The room of the detail texts of internal-error reports.
inline constexpr std::uint32_t k_formatString40Size = 40;

// Formats into the caller's buffer of 40 characters; longer output is cut
// and the buffer always terminated. A null format gives "".
void FormatString40(char* buffer, const char* format, ...) VARNHOLT_PRINTF_FORMAT(2, 3);

// Shows one status through ShowMessages and answers its button: 1 or 2, or
// the default answer when the message log takes the list. A null second
// button makes a one-button message.
std::int32_t ShowStatusMessage(const InstallerStatus& status, const char* title, const char* firstButton,
                               const char* secondButton, std::int32_t defaultAnswer);

// CANCEL with the text.
InstallerStatus MakeCancelStatus(const char* text);

// The values of InstallerEngine::FolderRequirement.
enum FolderRule : std::int32_t
{
    k_noFolderRule = 0,
    k_mustInstallInExistingFolder = 1,
    k_mustInstallInNewFolder = 2,
    k_cantInstallUnderGameFolder = 3,
    k_cantInstallUnderGameFolderMustBeNew = 4,
};

// Posted to the main thread by the install thread with a data file's name
// (a copy the callback frees with delete[]): finds the file and plays it.
void PlaySoundCallback(void* dataFileName);

// Hooks called at fixed points; on this platform each does nothing.
// (InstallerPlaySound and InstallerCanUpdateUninstallData are with the engine
// services.)
void InstallerPlaySoundOnMainThread(const char* path);
InstallerStatus InstallerOnInstallComplete();
void InstallerTerminateHook();
// Asks the user to restart the machine with the message.
void InstallerPromptForRestart(const char* message);
