/*
 * Forwards each engine-service call to the engine object, the install log or a free function of
 * the Engine namespace, adding no state or checks of its own. Code that knows only the
 * EngineServices interface gets these answers once UseProgramServices has registered the single
 * instance.
 */
#include "Engine/ProgramServices.h"

#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/MessageDisplay.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"

namespace Engine
{

// The Engine:: qualifier is needed wherever a member shares its name with the function it forwards
// to: unqualified, the name would find the member itself and recurse without end.
std::string ProgramServices::InstallerOption(std::int32_t index) { return Engine::InstallerOption(index); }

bool ProgramServices::IsCancelRequested() { return GetInstallerEngine().IsCancelRequested(); }

void ProgramServices::Cancel() { GetInstallerEngine().Cancel(); }

void ProgramServices::ReportProgress(std::int32_t value, std::int32_t maximum)
{
    GetInstallerEngine().ReportProgress(value, maximum);
}

void ProgramServices::ReportMessage(const char* text) { GetInstallerEngine().ReportMessage(text); }

std::string ProgramServices::InstallerGetBootstrapPath() { return Engine::InstallerGetBootstrapPath(); }

std::string ProgramServices::FindDataFile(const char* relativePath) { return Engine::FindDataFile(relativePath); }

std::string ProgramServices::FindDataFileInArchive(QFileArchive archive, const char* name)
{
    return Engine::FindDataFileInArchive(archive, name);
}

std::string ProgramServices::GetInstallLogPath() { return Engine::GetInstallLogPath(); }

void ProgramServices::InstallLogAddLine(const char* text) { GetInstallLog().AddLine(text); }

void ProgramServices::InstallLogAddStatus(const InstallerStatus& status) { GetInstallLog().AddStatus(status); }

void ProgramServices::InstallerSetPostLaunchProgram(const char* path)
{
    Engine::InstallerSetPostLaunchProgram(path);
}

std::int32_t ProgramServices::ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                                           const char* firstButton, const char* secondButton,
                                           std::int32_t defaultButton)
{
    // The answer need not come from a user: with option "errors" set and defaultButton 2, the list
    // is logged with the second button's text as the one clicked, and 2 is returned.
    return Engine::ShowMessages(statuses, title, firstButton, secondButton, defaultButton);
}

std::vector<std::string> ProgramServices::InstallerGetPatchList() { return Engine::InstallerGetPatchList(); }

std::string ProgramServices::InstallerGetInstallPath() { return Engine::InstallerGetInstallPath(); }

void ProgramServices::InstallerSetInstallPath(const char* path) { Engine::InstallerSetInstallPath(path); }

bool ProgramServices::InstallerIsGameStreaming() { return Engine::InstallerIsGameStreaming(); }

void ProgramServices::InstallerInitializeGameStreaming(const char* manifestPath)
{
    Engine::InstallerInitializeGameStreaming(manifestPath);
}

std::string ProgramServices::GetTemporaryDataFolder() { return Engine::GetTemporaryDataFolder(); }

ProgramServices& GetProgramServices()
{
    // Built on the first call, which the language makes safe between threads, and kept until the
    // process's statics are destroyed, so the pointer registered below does not dangle while the
    // program runs.
    static ProgramServices s_services;
    return s_services;
}

void UseProgramServices() { SetEngineServices(&GetProgramServices()); }

} // namespace Engine
