/*
 * Carries out the engine's shared control work: stop requests, the link to a controlling process,
 * writing the install log and tracking the unpack worker. Progress and texts go out through the
 * channel client, while its commands come back as calls on the engine. The worker count, guarded
 * by its mutex, lets shutdown wait until no worker still uses the engine.
 */
#include "Engine/InstallerEngine.h"

#include "Engine/InstallLog.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "Seams/UIBridge.h"

namespace Engine
{

InstallerEngine::~InstallerEngine() { DisableHiddenProcessing(); }

void InstallerEngine::Reset()
{
    Clear();
    g_installerState.Reset();
}

void InstallerEngine::Cancel()
{
    // The button goes grey first, so that nobody presses it again while the
    // running operation finishes.
    ProgressSheetDisableStop();
    m_cancelRequested.store(true, std::memory_order_release);
}

bool InstallerEngine::EnableHiddenProcessing(bool enable, std::uint16_t port, bool tools)
{
    m_toolsPatching = tools;
    if (!enable)
        return true;
    m_channelClient = CommClient::Create();
    if (m_channelClient == nullptr)
        return false;
    m_channelClient->Init(port);
    if (!m_channelClient->Connect(CommClient::kInstallerClientId, this))
        return false;
    m_hiddenProcessingActive = true;
    return true;
}

void InstallerEngine::DisableHiddenProcessing()
{
    // Deleting the client stops its receive thread, which may call HiddenQuit
    // on this object until then.
    m_channelClient.reset();
}

void InstallerEngine::ReportProgress(std::int32_t value, std::int32_t maximum)
{
    // Both tests matter: a failed connect leaves a client with the flag false, and
    // DisableHiddenProcessing deletes the client without clearing the flag.
    if (m_hiddenProcessingActive && m_channelClient != nullptr)
        m_channelClient->SendProgress(value, maximum);
}

void InstallerEngine::ReportMessage(const char* text)
{
    if (m_hiddenProcessingActive && m_channelClient != nullptr)
        m_channelClient->SendMessage(text ? text : "", CommClient::kKindProgressText, false);
}

void InstallerEngine::HiddenShowToggle() { InstallerToggleProgressSheet(); }

void InstallerEngine::HiddenQuit() { InstallerCancelAndQuit(); }

void InstallerEngine::WriteLog()
{
    InstallLog& log = GetInstallLog();
    if (log.IsEmpty())
        return;
    const std::string path = GetInstallLogPath();
    if (path.empty())
        return;
    // The lines are dropped even if the write fails, so a second call finds the log empty and adds
    // no duplicate entry.
    log.Write(path.c_str());
    log.Clear();
}

// The leading :: selects the global namespace; without it the name would mean this class and the
// function would call itself forever.
std::int32_t InstallerEngine::FolderRequirement() { return ::InstallerEngine::FolderRequirement(); }

InstallerEngine& GetInstallerEngine()
{
    static InstallerEngine s_engine;
    return s_engine;
}

namespace
{

void UnpackWorker(void* argument)
{
    auto* engine = static_cast<InstallerEngine*>(argument);
    engine->UnpackMainUIData();
    engine->UnpackWorkerEnded();
}

} // namespace

void InstallerEngine::StartUnpackWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_workerMutex);
        // Counted before the thread starts, so a wait that follows at once sees 1, not 0.
        ++m_runningWorkers;
    }
    StartUIThread(UnpackWorker, this);
}

void InstallerEngine::UnpackWorkerEnded()
{
    std::lock_guard<std::mutex> lock(m_workerMutex);
    --m_runningWorkers;
    m_workerEnded.notify_all();
}

void InstallerEngine::WaitForUnpackWorker()
{
    std::unique_lock<std::mutex> lock(m_workerMutex);
    // Returns at once when no worker was started.
    m_workerEnded.wait(lock, [this] { return m_runningWorkers == 0; });
}

} // namespace Engine
