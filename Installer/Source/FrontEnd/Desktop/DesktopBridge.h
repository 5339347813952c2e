// The user-interface bridge of the desktop front end.
//
// It serves the same queue and the same window-less functions as the
// unattended bridge, and adds what needs the windows: a second start's wake
// presents the shown windows, and the controlling process's show and hide
// toggles the progress sheet. Both are posted from the listener and channel
// threads without waiting. Quit requests go to the controller's gate.
#pragma once

#include <memory>

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Sheets/PathSheet.h"
#include "FrontEnd/Unattended/UnattendedBridge.h"

namespace FrontEnd {

class DesktopBridge : public UnattendedBridge {
public:
    DesktopBridge(MainThreadQueue& queue, DesktopController& controller);

    void InstallerToggleProgressSheet() override;
    bool InstallerIsAlreadyRunning() override;
    std::string InstallerGetBaseInstallLocation() override;
    void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                       std::uint64_t installSize, bool desktopShortcut, std::int32_t folderRequirement,
                       InstallSheetCallback callback) override;

private:
    static void ServeToggle(void* bridge);
    static void ServeWake(void* bridge);

    DesktopController& m_controller;
    MainThreadQueue& m_mainQueue;
    std::unique_ptr<PathSheet> m_pathSheet;
};

}  // namespace FrontEnd
