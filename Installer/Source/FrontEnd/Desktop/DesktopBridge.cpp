#include "FrontEnd/Desktop/DesktopBridge.h"

#include "FrontEnd/PlatformQueries.h"
#include "FrontEnd/SingleInstance.h"
#include "SymbolTable.h"

namespace FrontEnd {

DesktopBridge::DesktopBridge(MainThreadQueue& queue, DesktopController& controller)
    : UnattendedBridge(queue, stdout, stderr), m_controller(controller), m_mainQueue(queue)
{
    SetQuitHandler([this] { m_controller.RequestQuit(); });
}

void DesktopBridge::ServeToggle(void* bridge) { static_cast<DesktopBridge*>(bridge)->m_controller.ShowToggle(); }

void DesktopBridge::ServeWake(void* bridge) { static_cast<DesktopBridge*>(bridge)->m_controller.WakeUp(); }

void DesktopBridge::InstallerToggleProgressSheet() { m_mainQueue.Post(&ServeToggle, this, false); }

bool DesktopBridge::InstallerIsAlreadyRunning()
{
    const std::string name = InstallerProductData.Substitute("(Varnholt Entertainment) {ProductName} Installer");
    return GetInstanceEndpoint().FindOrRegister(name, [this] { m_mainQueue.Post(&ServeWake, this, false); });
}

std::string DesktopBridge::InstallerGetBaseInstallLocation() { return GetBaseInstallLocation(); }

void DesktopBridge::ShowPathSheet(const char* baseFolder, const char*, const char* appendFolder,
                                  std::uint64_t installSize, bool, std::int32_t folderRequirement,
                                  InstallSheetCallback callback)
{
    if (!m_pathSheet)
        m_pathSheet = std::make_unique<PathSheet>(m_controller);
    m_pathSheet->Show(baseFolder != nullptr ? baseFolder : "", appendFolder != nullptr ? appendFolder : "", installSize, folderRequirement, callback);
}

}  // namespace FrontEnd
