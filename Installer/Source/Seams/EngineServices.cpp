/*
 * Routes the installer's free functions to whichever EngineServices object is current, replacing
 * null texts with "" on the way so that implementations need not check for them. The current
 * object is held in one atomic pointer, where null stands for a built-in fallback. Each call looks
 * the pointer up afresh, so a replacement takes effect from the next call on. Sounds and the
 * uninstall-data check are answered here without consulting the services.
 */
#include "Seams/EngineServices.h"

#include <atomic>

namespace
{

const char* Text(const char* text) { return text ? text : ""; }

// A build without an engine: nothing set, nothing found, nothing logged.
// The stop request is still kept, so a request is never lost.
class NoEngine final : public EngineServices
{
  public:
    std::string InstallerOption(std::int32_t) override { return std::string(); }
    // The acquire load pairs with the release store in Cancel: a thread that sees the request also
    // sees what the requesting thread wrote before making it. Nothing clears the flag, so a
    // request to this fallback lasts for the rest of the process.
    bool IsCancelRequested() override { return m_cancelRequested.load(std::memory_order_acquire); }
    void Cancel() override { m_cancelRequested.store(true, std::memory_order_release); }
    std::string InstallerGetBootstrapPath() override { return std::string(); }
    std::string FindDataFile(const char*) override { return std::string(); }
    std::string FindDataFileInArchive(QFileArchive, const char*) override { return std::string(); }
    std::string GetInstallLogPath() override { return std::string(); }
    void InstallLogAddLine(const char*) override {}
    void InstallLogAddStatus(const InstallerStatus&) override {}
    void InstallerSetPostLaunchProgram(const char*) override {}
    std::int32_t ShowMessages(const std::vector<InstallerStatus>&, const char*, const char*, const char*,
                              std::int32_t defaultButton) override
    {
        // Returns at once without blocking, so an unattended run continues as if the default
        // button had been chosen.
        return defaultButton;
    }

  private:
    std::atomic<bool> m_cancelRequested{false};
};

std::atomic<EngineServices*> s_current{nullptr};

} // namespace

EngineServices& GetEngineServices()
{
    // Built on the first call, which C++ makes thread-safe, so the fallback is ready even for
    // calls made while other static objects are being initialized.
    static NoEngine s_default;
    EngineServices* current = s_current.load(std::memory_order_acquire);
    return current ? *current : s_default;
}

EngineServices* SetEngineServices(EngineServices* services)
{
    // Swaps the pointers in one atomic step and takes no ownership: the caller keeps services
    // alive while it is current, and can pass the returned pointer back to restore the earlier
    // state.
    return s_current.exchange(services, std::memory_order_acq_rel);
}

std::string InstallerOption(std::int32_t index) { return GetEngineServices().InstallerOption(index); }

// The request lives in the current implementation. One made before another implementation is
// installed stays with the old object and is not carried over.
bool InstallerEngine::IsCancelRequested() { return GetEngineServices().IsCancelRequested(); }

void InstallerEngine::Cancel() { GetEngineServices().Cancel(); }

void InstallerEngine::ReportProgress(std::int32_t value, std::int32_t maximum)
{
    GetEngineServices().ReportProgress(value, maximum);
}

void InstallerEngine::ReportMessage(const char* text) { GetEngineServices().ReportMessage(Text(text)); }

std::string InstallerGetBootstrapPath() { return GetEngineServices().InstallerGetBootstrapPath(); }

std::string FindDataFile(const char* relativePath)
{
    return GetEngineServices().FindDataFile(Text(relativePath));
}

std::string FindDataFileInArchive(QFileArchive archive, const char* name)
{
    return GetEngineServices().FindDataFileInArchive(archive, Text(name));
}

std::string GetInstallLogPath() { return GetEngineServices().GetInstallLogPath(); }

void InstallLog::AddLine(const char* text) { GetEngineServices().InstallLogAddLine(Text(text)); }

void InstallLog::AddStatus(const InstallerStatus& status) { GetEngineServices().InstallLogAddStatus(status); }

void InstallerSetPostLaunchProgram(const char* path)
{
    GetEngineServices().InstallerSetPostLaunchProgram(Text(path));
}

std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title,
                          const char* firstButton, const char* secondButton, std::int32_t defaultButton)
{
    // The texts are made non-null, while defaultButton goes through unchecked; its range is a
    // matter for the implementation.
    return GetEngineServices().ShowMessages(statuses, Text(title), Text(firstButton), Text(secondButton),
                                            defaultButton);
}

std::vector<std::string> InstallerGetPatchList() { return GetEngineServices().InstallerGetPatchList(); }

std::string InstallerGetInstallPath() { return GetEngineServices().InstallerGetInstallPath(); }

void InstallerSetInstallPath(const char* path) { GetEngineServices().InstallerSetInstallPath(Text(path)); }

bool InstallerIsGameStreaming() { return GetEngineServices().InstallerIsGameStreaming(); }

void InstallerInitializeGameStreaming(const char* manifestPath)
{
    GetEngineServices().InstallerInitializeGameStreaming(Text(manifestPath));
}

std::string GetTemporaryDataFolder() { return GetEngineServices().GetTemporaryDataFolder(); }

void InstallerPlaySound(const char*) {}

// Fixed here, so installing an engine does not change the answer.
InstallerStatus InstallerCanUpdateUninstallData() { return InstallerStatus(SUCCESS); }
