#pragma once
// The engine test bridge with the sheets of an install run: the progress
// sheet's show, hide and wait for OK, the agreement and path sheets (their
// answers scripted and posted to the main thread as the front end's run loop
// would deliver them), the folder check, the completion notice and the quit.
// Every call is recorded; a hook runs when a given progress text is posted.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "EngineTestBridge.h"

namespace Varnholt::Test {

class FlowTestBridge : public EngineTestBridge {
public:
    // The agreement sheet's button (1 Agree, 2 Disagree).
    void SetAgreementAnswer(int32_t button) { m_agreement = button; }
    // The path sheet's answer: the chosen folder (internal form) to which
    // the appended folder and '\' are added; "" cancels.
    void SetPathAnswer(std::string folder) { m_pathAnswer = std::move(folder); }
    // Runs once on the poster's thread when the text is posted as a
    // progress message.
    void OnProgressText(std::string text, std::function<void()> hook);
    // Runs once on the caller's thread when the stop button is disabled
    // (just before the postflight phase).
    void OnDisableStop(std::function<void()> hook) { m_disableStopHook = std::move(hook); }
    bool QuitAsked() const { return m_quit.load(); }

    void ProgressSheetSetMessage(const char* message, const char* detail, int32_t flag) override;
    void ProgressSheetDisableStop() override;
    void ProgressSheetShow(const char* page) override;
    void ProgressSheetHide() override;
    void ProgressSheetWaitForOK() override;
    void ShowRtfSheet(const char* document, const char* title, const char* firstButton, const char* secondButton,
                      RtfSheetCallback callback, bool scrollToEndGate) override;
    void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                       uint64_t installSize, bool desktopShortcut, int32_t folderRequirement,
                       InstallSheetCallback callback) override;
    InstallerStatus InstallerCanInstallToPath(const char* path) override;
    std::string InstallerGetBaseInstallLocation() override { return "\\"; }
    void InstallerNotifyUser(const char* title, const char* message) override;
    void InstallerCancelAndQuit() override;

private:
    int32_t m_agreement = 1;
    std::string m_pathAnswer;
    std::string m_hookText;
    std::function<void()> m_hook;
    std::function<void()> m_disableStopHook;
    std::atomic<bool> m_quit{false};
};

}  // namespace Varnholt::Test
