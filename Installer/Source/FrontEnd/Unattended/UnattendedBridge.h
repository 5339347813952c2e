// The user-interface bridge of a run without a person.
//
// No window is ever shown. Posted functions run on the main thread's queue;
// the progress sheet is standard output (each message on a line of its own,
// "Progress: NN%" whenever the whole percentage rises, "Release notes:
// <file>" for a notes page); a list of messages that would appear in the
// message sheet goes to standard error with its title, one "<LEVEL>: <text>"
// line per message and "Answered: <first button>", and is answered with the
// first button, the caller's usual default.
//
// What only a person may answer is declined, never answered for them: the
// licence answers its second button (Disagree), the path sheet answers
// cancelled, a disc request is cancelled, each after a line on standard
// error saying why.
//
// InstallerCancelAndQuit sets the stop request on the caller's thread and
// posts the quit request without waiting, so no thread ever waits for the
// main thread from the signal or listener threads.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>

#include "FrontEnd/MainThreadQueue.h"
#include "Seams/UIBridge.h"

namespace FrontEnd {

class UnattendedBridge : public UIBridge {
public:
    // Called on the main thread for every quit request.
    using QuitHandler = std::function<void()>;

    // The queue's thread is the main thread. Lines go to out and err.
    UnattendedBridge(MainThreadQueue& queue, std::FILE* out, std::FILE* err);

    void SetQuitHandler(QuitHandler handler) { m_quitHandler = std::move(handler); }
    // True once InstallerCancelAndQuit has been called (by a signal, the
    // finish step, or a failed start-up).
    bool IsQuitRequested() const { return QuitRequestCount() > 0; }
    // How often InstallerCancelAndQuit has been called.
    unsigned QuitRequestCount() const { return m_quitRequests.load(std::memory_order_acquire); }
    // The whole percentage last written, -1 before the first.
    int LastPercent() const;
    // A line on standard output (a second start woke us, for instance).
    void WriteOut(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void WriteErr(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void RunOnMainThread(UIThreadFunction function, void* argument, bool wait) override;
    void StartUIThread(UIThreadFunction function, void* argument) override;

    void ProgressSheetSetMessage(const char* message, const char* detail, std::int32_t flag) override;
    void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text) override;
    void ProgressSheetShow(const char* page) override;
    void ProgressSheetHide() override {}
    void ProgressSheetWaitForOK() override {}
    void ProgressSheetDisableStop() override {}

    std::string RequestDisc(const char* title, const char* checkFile, const char* discName) override;
    std::string InstallerFindDisc(const char* title, const char* checkFile) override;
    bool InstallerIsPathOnDisc(const char* path) override;

    InstallerStatus InstallerCreateShortcut(const char* origin, const char* shortcut, const char* tooltip) override;
    std::string InstallerGetShortcutFileName(const char* name) override { return name; }
    std::string InstallerGetDesktopFolder() override;
    std::string InstallerGetMyDocumentsFolder() override;
    std::string InstallerGetStartMenuFolder() override;
    std::string InstallerGetUserStartMenuFolder() override;
    std::string InstallerGetSystemFolder() override;
    bool InstallerIsAdmin() override { return true; }
    InstallerStatus InstallerInstallDirectX(std::uint32_t minimumVersionHigh, std::uint32_t minimumVersionLow,
                                            const char* versionText, bool* restartNeeded) override;
    InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                                          const char* uninstallerPath, const char* targetPath,
                                                          std::uint64_t totalBytes) override;
    std::string InstallerGetLanguage() override;

    std::int32_t ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title,
                                const char* firstButton, const char* secondButton,
                                std::int32_t defaultAnswer) override;
    void ShowRtfSheet(const char* document, const char* title, const char* firstButton, const char* secondButton,
                      RtfSheetCallback callback, bool scrollToEndGate) override;
    void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                       std::uint64_t installSize, bool desktopShortcut, std::int32_t folderRequirement,
                       InstallSheetCallback callback) override;
    InstallerStatus InstallerCanInstallToPath(const char* path) override;
    void InstallerNotifyUser(const char*, const char*) override {}
    void InstallerToggleProgressSheet() override {}
    void InstallerCancelAndQuit() override;
    // One instance per product and user (FrontEnd/SingleInstance.h); a
    // second start's wake is a line on standard output.
    bool InstallerIsAlreadyRunning() override;
    void InstallerDeleteAtExit(const char* path) override;
    void InstallerReleaseInstanceName() override;

    // Whether InstallerCancelAndQuit has been called on the main thread (by
    // the finish step or a failed start-up; a signal calls it elsewhere).
    bool IsQuitFromMainThread() const { return m_quitFromMainThread.load(std::memory_order_acquire); }

private:
    void WriteLine(std::FILE* stream, const std::string& line);
    static void ServeQuit(void* bridge);
    static void ServeWake(void* bridge);

    MainThreadQueue& m_queue;
    std::FILE* const m_out;
    std::FILE* const m_err;
    mutable std::mutex m_outputMutex;
    int m_lastPercent = -1;
    // The last bar value reported to a controlling process.
    float m_lastValue = 0.0f;
    std::atomic<unsigned> m_quitRequests{0};
    std::atomic<bool> m_quitFromMainThread{false};
    QuitHandler m_quitHandler;
};

// The line that says why a run without a person stops at a question only
// the user may answer.
extern const char* const k_needsPresetPathText;

}  // namespace FrontEnd
