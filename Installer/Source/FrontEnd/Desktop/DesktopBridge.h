// The user-interface bridge of the desktop front end.
//
// It serves the same queue and the same window-less functions as the
// unattended bridge, and adds what needs the windows: a second start's wake
// presents the shown windows, and the controlling process's show and hide
// toggles the progress sheet. Both are posted from the listener and channel
// threads without waiting. Quit requests go to the controller's gate. A disc
// request shows the disc dialog among the blocking dialogs and waits for it.
#pragma once

#include <memory>

#include "FrontEnd/Desktop/BlockingDialogs.h"
#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Sheets/AgreementSheet.h"
#include "FrontEnd/Desktop/Sheets/PathSheet.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"
#include "FrontEnd/Unattended/UnattendedBridge.h"

namespace FrontEnd {

class DesktopBridge : public UnattendedBridge {
public:
    DesktopBridge(MainThreadQueue& queue, DesktopController& controller);

    void InstallerToggleProgressSheet() override;
    bool InstallerIsAlreadyRunning() override;
    std::string RequestDisc(const char* title, const char* checkFile, const char* discName) override;

    // The queue the blocking dialogs take their turns in; until it is set,
    // a disc request is answered like the unattended front end's.
    void SetDialogQueue(BlockingDialogQueue* dialogs) { m_dialogs = dialogs; }

    // The progress sheet the six progress functions drive; null: none yet,
    // and requests are dropped. Main thread.
    void SetProgressSheet(ProgressSheet* sheet) { m_progressSheet = sheet; }

    // Any thread. Show and hide wait until the main thread has run them;
    // the bar, message and stop requests carry copies and do not wait;
    // waiting for OK blocks until the OK button is pressed, and must not be
    // called on the main thread, which has to serve the press.
    void ProgressSheetShow(const char* page) override;
    void ProgressSheetHide() override;
    void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text) override;
    void ProgressSheetSetMessage(const char* message, const char* detail, std::int32_t flag) override;
    void ProgressSheetWaitForOK() override;
    void ProgressSheetDisableStop() override;

    // The agreement sheet: returns once it is shown, the callback runs on
    // the main thread when it is answered. Titles lose their accelerators;
    // the document is an internal path.
    void ShowRtfSheet(const char* document, const char* title, const char* firstButton, const char* secondButton,
                      RtfSheetCallback callback, bool scrollToEndGate) override;
    // The sheet ShowRtfSheet shows, made on first use (tests look at it).
    AgreementSheet& Agreement();

    std::string InstallerGetBaseInstallLocation() override;
    void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                       std::uint64_t installSize, bool desktopShortcut, std::int32_t folderRequirement,
                       InstallSheetCallback callback) override;
    // The install-path sheet once ShowPathSheet has made it; null before.
    PathSheet* ShownPathSheet() const { return m_pathSheet.get(); }

    // Any thread. Shows the list on the message sheet in its turn among the
    // blocking dialogs and waits for the button pressed. In hidden
    // processing nothing is shown: the list goes to the controlling process
    // and the caller's default answer comes back at once. Until the dialog
    // queue is set, answered like the unattended front end's.
    std::int32_t ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title,
                                const char* firstButton, const char* secondButton,
                                std::int32_t defaultAnswer) override;

    // The install thread, after a successful run: attention and a desktop
    // notification when the installer is in the background
    // (Desktop/CompletionNotice.h). Waits for the main thread's focus test.
    void InstallerNotifyUser(const char* title, const char* message) override;

private:
    static void ServeToggle(void* bridge);
    static void ServeWake(void* bridge);

    struct SheetRequest;
    static void ServeSheetRequest(void* request);
    static void ServeAndFree(void* request);

    DesktopController& m_controller;
    MainThreadQueue& m_mainQueue;
    BlockingDialogQueue* m_dialogs = nullptr;
    ProgressSheet* m_progressSheet = nullptr;
    std::unique_ptr<PathSheet> m_pathSheet;
    std::unique_ptr<AgreementSheet> m_agreementSheet;
};

}  // namespace FrontEnd
