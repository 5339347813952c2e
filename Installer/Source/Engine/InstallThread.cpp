// The install thread, its phases and the finish step.
//
// The thread owns the engine, the operation list, the installer state and
// the conflict manager from its start until it posts Finish; it reaches the
// windows only through the bridge. Once the conflict manager's resolution
// has put every object in place the run is committed: nothing after that
// point undoes it, so a failed postflight is a warning, not a rollback.
#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/EngineTexts.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MessageDisplay.h"
#include "Engine/StartupState.h"
#include "FileUtilities.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "Patcher/PatcherProduct.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"
#include "Shared/Version/Version.h"
#include "StringUtilities.h"
#include "Streaming/StreamingServices.h"
#include "SymbolTable.h"
#include "System/Assert/Assert.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"
#include "System/Services/Services.h"

namespace Engine
{

namespace
{

// Free space asked for when explaining a failure: a fuller disk is the
// likely cause.
constexpr std::uint64_t k_fullDiskHint = 41943040;
constexpr std::int32_t k_cleanUpDepth = 6;
// The game's bundle, which a folder must hold before the clean-up touches it.
const char k_gameBundle[] = "Zyrhold.app";

void FinishOnMainThread(void*) { GetInstallerEngine().Finish(); }

void PostFailureSound()
{
    const char name[] = "Audio\\InstallFailed.wav";
    char* copy = new char[sizeof name];
    std::copy(name, name + sizeof name, copy);
    RunOnMainThread(PlaySoundCallback, copy, false);
}

void SendStatisticsStart()
{
    Tracker::SetApplication("TOPA");
    Tracker::SetLanguage(InstallerProductDefs.Substitute("{LocCode}").c_str());
    char bundle[1024] = {};
    Version::VersionNumber version;
    std::int32_t build = -1;
    if (Varnholt::System::GetApplicationBundlePath(bundle, sizeof bundle) &&
        Version::VersionNumber::ReadFromFile(bundle, &version))
        build = version.At(3);
    Tracker::SetVersion(FormatString("%d", build).c_str());
    Tracker::SendStage(0, 0, 0);
}

void SendStatisticsEnd(bool complete, bool cancelled)
{
    Tracker::SendMessage(StreamingStatisticsText().c_str());
    Tracker::SendStage(2, complete ? 0 : (cancelled ? 1 : 2), 0);
    SetStreamingBackgroundDownload(false, true);
    ResetStreamingPreloadRequests();
}

bool IsPlainFileAt(const std::string& internalPath)
{
    return Varnholt::File::IsPlainFile(ToSlashPath(internalPath).c_str());
}

// The folder "{OriginalInstallPath}" names, when the clean-up may touch it:
// an absolute path of an existing folder, not the root nor the home folder,
// that holds the game's bundle. The value is stored outside this run, so
// anything else is left alone (with a line in the install log); "" then.
std::string OriginalInstallFolder()
{
    const std::string* value = Symbols.Find("OriginalInstallPath");
    if (value == nullptr)
        return std::string();
    const std::string folder = ToSlashPath(*value);
    std::string trimmed = folder;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const char* home = std::getenv("HOME");
    std::string homeTrimmed = home != nullptr ? home : "";
    while (homeTrimmed.size() > 1 && homeTrimmed.back() == '/')
        homeTrimmed.pop_back();
    struct stat info;
    const bool usable = !trimmed.empty() && trimmed[0] == '/' && trimmed != "/" && trimmed != homeTrimmed &&
                        lstat(trimmed.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                        Varnholt::File::IsDirectory((trimmed + "/" + k_gameBundle).c_str());
    if (!usable) {
        GetInstallLog().AddLine(FormatString("Not cleaned up: %s is not the game's folder.", value->c_str()).c_str());
        return std::string();
    }
    return *value;
}

// Working files an interrupted run may have left. "*.Trash" files are kept:
// the conflict manager removes the trash of its own resolution, and any
// other may be a player's only copy of a file.
void DeleteLeftovers(const std::string& folder)
{
    DeleteFilesByExtension(folder, "temp", k_cleanUpDepth);
    DeleteFilesByExtension(folder, "Temporary", k_cleanUpDepth);
}

void CleanUpAfterInstall()
{
    const std::string installPath = g_installerState.GetString(k_installPath);
    const std::string original = OriginalInstallFolder();
    if (!original.empty()) {
        DeleteLeftovers(original);
        if (Conditions::IsSet("VistaFolderMove") &&
            !Varnholt::File::IsDirectoryEmpty(ToSlashPath(original).c_str())) {
            MoveFolderTree(original, installPath, true);
            Varnholt::File::RemoveDirectory(ToSlashPath(original).c_str());
        }
    }
    if (original.empty() || !Varnholt::String::EqualI(original.c_str(), installPath.c_str()))
        DeleteLeftovers(installPath);
}

// The first error record of the streaming downloads on this thread, as an
// ERROR; false when there is none.
bool StreamingDownloadError(InstallerStatus& status)
{
    std::vector<Varnholt::Error::ErrorRecord*> found;
    if (!Varnholt::Error::FindBySource(Varnholt::Error::GetErrorChain(), 21, found) || found.empty())
        return false;
    status = InstallerStatus(ERROR, found.front()->message);
    return true;
}

} // namespace

bool InstallerEngine::Install(std::vector<InstallerStatus>& statuses)
{
    {
        ProgressDivider range(g_progressBar, 0.0f, 0.01f);
        if (!RunPreflight(statuses))
            return false;
    }
    if (IsStreamingActive()) {
        ProgressDivider range(g_progressBar, 0.01f, 0.01f);
        if (!RunPreload(statuses))
            return false;
        Varnholt::URL::DisableURLCache();
        SetStreamingBackgroundDownload(true, true);
    }
    {
        ProgressDivider range(g_progressBar, 0.02f, 0.96f);
        g_progressBar.EnableTimer();
        if (!RunExecute(statuses))
            return false;
    }
    if (!InstallerOption(InstallerOptions::nondestructive).empty()) {
        Cancel();
        statuses.push_back(MakeCancelStatus(
            "Installation completed successfully in non-destructive mode. All changes have been undone."));
        return false;
    }
    {
        ProgressDivider range(g_progressBar, 0.98f, 0.01f);
        if (!g_conflictManager.ResolveConflicts(statuses))
            return false;
        g_progressBar.SetProgress(0.5f);
        g_conflictManager.Summary();
        g_progressBar.SetProgress(1.0f);
    }
    // Committed from here on.
    bool postflightDone = false;
    {
        ProgressDivider range(g_progressBar, 0.99f, 0.01f);
        ProgressSheetDisableStop();
        postflightDone = RunPostflight(statuses);
    }
    if (!postflightDone) {
        const InstallerStatus warning(WARNING, LocalizedFormat("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
        GetInstallLog().AddStatus(warning);
        statuses.push_back(warning);
    } else {
        CleanUpAfterInstall();
    }
    g_progressBar.SetProgress(1.0f);
    return true;
}

void InstallerEngine::InstallThread()
{
    VARNHOLT_ASSERT(!IsInstallThreadBusy());
    SetInstallThreadBusy(true);
#if defined(__GLIBC__)
    // The converters' work buffers hold whole files, tens of MiB, and are
    // freed and made again for every file. Blocks of 1 MiB or more are
    // mapped on their own, so each goes back to the system when it is
    // freed, rather than staying in the heap under glibc's rising threshold
    // and adding to the next file's buffers.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    const bool errorsLogged = !InstallerOption(InstallerOptions::errors).empty();

    ProgressSheetShow(GetNotesPage().c_str());
    ProgressSheetSetMessage(LocalizedFormat("{PreparingToInstall}").c_str(), "", 0);
    const bool streaming = IsStreamingActive();
    if (streaming)
        SendStatisticsStart();

    // Each phase's range is popped when the phase ends, also when an
    // exception leaves it.
    std::vector<InstallerStatus> statuses;
    bool complete = false;
    try {
        complete = Install(statuses);
    } catch (...) {
        statuses.push_back(MakeErrorStatus("The install stopped on an unexpected failure. (InstallerEngine::Install)"));
        complete = g_conflictManager.IsCommitted();
    }
    SetInstallComplete(complete);
    if (streaming)
        SendStatisticsEnd(complete, IsCancelRequested());

    const std::string repair = FormatString("%s\\Repair.exe", g_installerState.GetString(k_installPath).c_str());
    std::string title;
    bool offerRepair = false;
    if (complete) {
        title = LocalizedFormat("{InstalledWithWarnings}");
        InstallerNotifyUser(GetProductTitle().c_str(), LocalizedFormat("{InstallSuccessful}").c_str());
        WriteLog();
        if (!GetNotesPage().empty() && !errorsLogged) {
            ProgressSheetSetMessage(LocalizedFormat("{InstallSuccessful}").c_str(), "", 0);
            ProgressSheetWaitForOK();
        }
    } else {
        const InstallerStatus space =
            CheckFreeSpace(g_installerState.GetString(k_installPath), InstallerProductData.Substitute("{DisplayProductName}").c_str(),
                           "{DiskIsTooFullFor%s}", k_fullDiskHint);
        if (space.GetLevel() > MESSAGE) {
            statuses.push_back(space);
            GetInstallLog().AddStatus(space);
        }
        ProgressSheetSetMessage(streaming ? LocalizedFormat("{StoppingInstallation}").c_str()
                                          : LocalizedFormat("{CleaningUp}").c_str(),
                                "", 0);
        g_conflictManager.UncreateAllObjects(statuses);
        PostFailureSound();
        title = streaming ? LocalizedFormat("{InstallStopped}") : LocalizedFormat("{InstallFailed}");
        offerRepair = !IsCancelRequested() && !errorsLogged && IsPlainFileAt(repair);
        if (offerRepair)
            statuses.push_back(InstallerStatus(MESSAGE, LocalizedFormat("{ClickRepairButton}")));
        WriteLog();
    }
    ProgressSheetHide();

    if (statuses.empty()) {
        if (errorsLogged)
            ShowStatusMessage(InstallerStatus(MESSAGE, LocalizedFormat("{InstallSuccessful}")),
                              LocalizedFormat("{Installer}").c_str(), LocalizedFormat("{OK}").c_str(), nullptr, 1);
    } else {
        InstallerStatus downloadError;
        if (StreamingDownloadError(downloadError))
            statuses.push_back(downloadError);
        const std::string second = offerRepair ? LocalizedFormat("{RepairButton}") : std::string();
        if (Engine::ShowMessages(statuses, title.c_str(), LocalizedFormat("{OK}").c_str(), second.c_str(), 1) == 2)
            Varnholt::System::LaunchApplication(ToSlashPath(repair).c_str(), nullptr, nullptr);
    }

    // Cleared before Finish is posted, so that Finish's quit is not refused.
    VARNHOLT_ASSERT(IsInstallThreadBusy());
    SetInstallThreadBusy(false);
    RunOnMainThread(FinishOnMainThread, nullptr, false);
}

void InstallerEngine::Finish()
{
    const bool complete = IsInstallComplete();
    if (complete) {
        InstallerOnInstallComplete();
    } else {
        std::vector<InstallerStatus> statuses;
        g_conflictManager.UncreateAllObjects(statuses);
        if (!statuses.empty())
            Engine::ShowMessages(statuses, LocalizedFormat("{InstallFailed}").c_str(), LocalizedFormat("{OK}").c_str(), "", 1);
    }
    Patcher::UpdateSpecificConditions();
    Conditions::SetRunCondition("InstallComplete", complete);
    if (Conditions::IsSet("PromptForRestart")) {
        Conditions::Set("PromptForRestart", false);
        const std::string message =
            complete ? LocalizedFormat("{Win32_SuccessfulInstall%sRestartMessage}",
                                       InstallerProductData.Substitute("{DisplayProductName}").c_str())
                     : LocalizedFormat("{Win32_GenericRestartMessage}");
        InstallerPromptForRestart(message.c_str());
    }
    // The controlling process hears of the completion before the quit, which
    // ends the program.
    if (complete && IsHiddenProcessingActive() && GetChannelClient() != nullptr)
        GetChannelClient()->SendComplete();
    if (!InstallerGetInstallPath().empty() || InstallerIsAutostartInstall())
        InstallerCancelAndQuit();
}

} // namespace Engine
