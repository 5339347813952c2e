// The install engine: the program's one operation list, with the flags the
// install flow, the install thread and the shutdown share, and the client of
// the hidden-processing channel through which a controlling process follows
// and steers an install.
//
// The rest of the installer reaches the engine's stop request through the
// seam (Seams/EngineServices.h: ::InstallerEngine::IsCancelRequested and
// Cancel), which the program's engine services answer from the object here.
//
// The stop request and the install thread's busy flag are written and read
// on different threads (the stop button and the controlling channel against
// the install thread), so both are atomic. The report functions run on the
// main thread; HiddenQuit and HiddenShowToggle on the channel's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Engine/OperationList.h"
#include "Shared/CommChannel/CommClient.h"

namespace Engine
{

// The values of the interface-data state.
enum InterfaceDataState : std::int32_t
{
    k_interfaceDataNotStarted = 0,
    k_unpackingMainInterfaceData = 1,
    k_mainInterfaceDataUnpacked = 2,
};

class InstallerEngine : public OperationList, public CommClientOwner
{
  public:
    InstallerEngine() = default;
    // Disables hidden processing, then the list deletes its operations.
    ~InstallerEngine() override;

    // Empties the list, then resets the installer state.
    void Reset();

    bool IsCancelRequested() const { return m_cancelRequested.load(std::memory_order_acquire); }
    // Disables the stop button, then sets the request; nothing but
    // ClearCancelRequest (at the start of a run) clears it.
    void Cancel();
    void ClearCancelRequest() { m_cancelRequested.store(false, std::memory_order_release); }

    bool IsInstallThreadBusy() const { return m_installThreadBusy.load(std::memory_order_acquire); }
    void SetInstallThreadBusy(bool busy) { m_installThreadBusy.store(busy, std::memory_order_release); }

    const std::string& GetNotesPage() const { return m_notesPage; }
    void SetNotesPage(const std::string& path) { m_notesPage = path; }
    bool IsInstallComplete() const { return m_installComplete; }
    void SetInstallComplete(bool complete) { m_installComplete = complete; }
    // Set by the worker that unpacks the main interface data while the main
    // thread reads it.
    std::int32_t GetInterfaceDataState() const { return m_interfaceDataState.load(std::memory_order_acquire); }
    void SetInterfaceDataState(std::int32_t state) { m_interfaceDataState.store(state, std::memory_order_release); }

    // Keeps tools. With enable false nothing else happens and the answer is
    // true. Otherwise a channel client for the port (from CommClient's
    // factory) connects as client 1001 with the engine as the owner of its
    // commands: true once the controlling process accepted. A client whose
    // connect failed stays until DisableHiddenProcessing.
    bool EnableHiddenProcessing(bool enable, std::uint16_t port, bool tools);
    // Deletes the channel client.
    void DisableHiddenProcessing();
    bool IsHiddenProcessingActive() const { return m_hiddenProcessingActive; }
    bool IsToolsPatching() const { return m_toolsPatching; }
    // The channel client, or null (the finish sends the completion).
    CommClient* GetChannelClient() const { return m_channelClient.get(); }

    // Progress and progress-sheet texts for the controlling process; nothing
    // while hidden processing is off.
    void ReportProgress(std::int32_t value, std::int32_t maximum);
    void ReportMessage(const char* text);

    // The controlling process's commands.
    void HiddenShowToggle() override;
    void HiddenQuit() override;

    // Writes the HTML install log at the end of a run, when it has lines and
    // a path, then clears it. A failed write is not reported.
    void WriteLog();

    // The install-folder rule of the product data (Engine/EngineTexts.cpp).
    static std::int32_t FolderRequirement();

    // --- The install flow (Engine/InstallFlow.cpp), on the main thread. A
    // chain of steps, each called by the one before it or by the callback
    // of the sheet it showed; every way out that does not start the install
    // thread ends in Finish.
    // Starts a run with the comma-separated run conditions.
    void Begin(const char* conditions);
    void ShowEula();
    // 1: the licence was agreed to.
    void AgreementDone(std::int32_t button);
    // Loads and checks the file list, then goes on to the path choice.
    InstallerStatus LoadFileList();
    // The file list's member in the main interface data, fixed on first use.
    static const std::string& FileListPath();
    void ChooseInstallPath();
    // A null path: the path sheet was cancelled. The appended folder's name
    // is not used: the path already ends with it.
    void PathChosen(const char* path, const char* appendedFolder);
    // Body of the worker that unpacks the main interface data beside the
    // flow.
    void UnpackMainUIData();
    // Starts that worker; the shutdown waits for it to end, so that no
    // thread uses the engine while the process's globals are destroyed.
    void StartUnpackWorker();
    void WaitForUnpackWorker();
    // Called by the worker as its last step.
    void UnpackWorkerEnded();

    // --- The install thread and the finish (Engine/InstallThread.cpp).
    void InstallThread();
    // Runs the install phases; true once the run completed (committed).
    bool Install(std::vector<InstallerStatus>& statuses);
    // Main thread: rolls back what is left, records the outcome and quits
    // when the run was started without the user.
    void Finish();

  private:
    std::atomic<bool> m_cancelRequested{false};
    std::atomic<bool> m_installThreadBusy{false};
    std::string m_notesPage;
    bool m_installComplete = false;
    std::atomic<std::int32_t> m_interfaceDataState{k_interfaceDataNotStarted};
    std::mutex m_workerMutex;
    std::condition_variable m_workerEnded;
    std::int32_t m_runningWorkers = 0;
    std::unique_ptr<CommClient> m_channelClient;
    bool m_hiddenProcessingActive = false;
    bool m_toolsPatching = false;
};

// The process's one engine.
InstallerEngine& GetInstallerEngine();

// Unpacks the folder "InstallCD\<name>\" of the interface data of the kind
// into the temporary data folder (and, when the product definitions name a
// product and a locale, their own folders first).
InstallerStatus UnpackInstallCDFolder(const char* name, std::int32_t kind, std::uint32_t flags);

} // namespace Engine
