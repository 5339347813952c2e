// The engine services of the installer program: the seam of the foundation
// and the operations (Seams/EngineServices.h) answered by the engine's own
// start-up state, message display and data-file lookup.
//
// The program makes them current at start, before any thread runs; tests of
// the engine do the same for their run.
#pragma once

#include "Seams/EngineServices.h"

namespace Engine
{

class ProgramServices final : public EngineServices
{
  public:
    std::string InstallerOption(std::int32_t index) override;
    // The stop request of the process's engine (Engine/InstallerEngine.h).
    bool IsCancelRequested() override;
    void Cancel() override;
    void ReportProgress(std::int32_t value, std::int32_t maximum) override;
    void ReportMessage(const char* text) override;
    std::string InstallerGetBootstrapPath() override;
    std::string FindDataFile(const char* relativePath) override;
    std::string FindDataFileInArchive(QFileArchive archive, const char* name) override;
    // The HTML install log (Engine/InstallLog.h).
    std::string GetInstallLogPath() override;
    void InstallLogAddLine(const char* text) override;
    void InstallLogAddStatus(const InstallerStatus& status) override;
    void InstallerSetPostLaunchProgram(const char* path) override;
    std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                              const char* firstButton, const char* secondButton,
                              std::int32_t defaultButton) override;
    std::vector<std::string> InstallerGetPatchList() override;
    std::string InstallerGetInstallPath() override;
    void InstallerSetInstallPath(const char* path) override;
    bool InstallerIsGameStreaming() override;
    void InstallerInitializeGameStreaming(const char* manifestPath) override;
    std::string GetTemporaryDataFolder() override;
};

// The process's one instance.
ProgramServices& GetProgramServices();
// Makes it the current engine services.
void UseProgramServices();

} // namespace Engine
