#include "FrontEnd/Unattended/UnattendedBridge.h"

#include <cmath>
#include <cstdarg>
#include <thread>

#include "FrontEnd/DeleteAtExit.h"
#include "FrontEnd/Discs.h"
#include "FrontEnd/PlatformQueries.h"
#include "FrontEnd/SheetTexts.h"
#include "FrontEnd/Shortcuts.h"
#include "FrontEnd/SingleInstance.h"
#include "InstallerState.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"

namespace FrontEnd {

const char* const k_needsPresetPathText =
    "This run needs a preset install path: start the program from the game folder, or give --destination.";

namespace {

std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string VFormat(const char* format, va_list arguments)
{
    char buffer[1024];
    std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    return buffer;
}

std::string InstallPath() { return g_installerState.GetString(k_installPath); }


}  // namespace

UnattendedBridge::UnattendedBridge(MainThreadQueue& queue, std::FILE* out, std::FILE* err)
    : m_queue(queue), m_out(out), m_err(err)
{
}

void UnattendedBridge::WriteLine(std::FILE* stream, const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_outputMutex);
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void UnattendedBridge::WriteOut(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine(m_out, VFormat(format, arguments));
    va_end(arguments);
}

void UnattendedBridge::WriteErr(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    WriteLine(m_err, VFormat(format, arguments));
    va_end(arguments);
}

int UnattendedBridge::LastPercent() const
{
    std::lock_guard<std::mutex> lock(m_outputMutex);
    return m_lastPercent;
}

void UnattendedBridge::RunOnMainThread(UIThreadFunction function, void* argument, bool wait)
{
    m_queue.Post(function, argument, wait);
}

void UnattendedBridge::StartUIThread(UIThreadFunction function, void* argument)
{
    if (function == nullptr)
        return;
    std::thread([function, argument] { function(argument); }).detach();
}

void UnattendedBridge::ProgressSheetSetMessage(const char* message, const char*, std::int32_t)
{
    WriteLine(m_out, Text(message));
    ::InstallerEngine::ReportMessage(message);
}

void UnattendedBridge::ProgressSheetUpdateBar(float value, float, const char*)
{
    // As on the sheet: 0.0 and below (the download lines' -1) and a value
    // that is not a number leave the bar alone, and it never goes back.
    if (!(value > 0.0f))
        return;
    value = std::fmin(value, 1.0f);
    const int percent = static_cast<int>(std::floor(value * 100.0f));
    std::lock_guard<std::mutex> lock(m_outputMutex);
    if (!(value > m_lastValue))
        return;
    m_lastValue = value;
    // A controlling process follows the bar in millionths of whole
    // percentages, as the sheet reports it.
    ::InstallerEngine::ReportProgress(static_cast<std::int32_t>(value * 100.0f + 0.499999f) * 10000, 1000000);
    if (percent <= m_lastPercent)
        return;
    m_lastPercent = percent;
    std::fprintf(m_out, "Progress: %d%%\n", percent);
    std::fflush(m_out);
}

void UnattendedBridge::ProgressSheetShow(const char* page)
{
    if (page != nullptr && *page != '\0')
        WriteOut("Release notes: %s", ToSlashPath(page).c_str());
}

std::string UnattendedBridge::RequestDisc(const char*, const char*, const char* discName)
{
    WriteErr("The disc \"%s\" is needed; a run without a person cannot wait for it, so the request is cancelled.",
             Text(discName).c_str());
    return std::string();
}

std::string UnattendedBridge::InstallerFindDisc(const char* title, const char* checkFile)
{
    return FrontEnd::InstallerFindDisc(title, checkFile);
}

bool UnattendedBridge::InstallerIsPathOnDisc(const char* path) { return FrontEnd::InstallerIsPathOnDisc(path); }

InstallerStatus UnattendedBridge::InstallerCreateShortcut(const char* origin, const char* shortcut,
                                                          const char* tooltip)
{
    return FrontEnd::InstallerCreateShortcut(origin, shortcut, tooltip);
}

std::string UnattendedBridge::InstallerGetDesktopFolder() { return GetDesktopFolder(); }
std::string UnattendedBridge::InstallerGetMyDocumentsFolder() { return GetMyDocumentsFolder(InstallPath()); }
std::string UnattendedBridge::InstallerGetStartMenuFolder() { return InstallPath(); }
std::string UnattendedBridge::InstallerGetUserStartMenuFolder() { return InstallPath(); }
std::string UnattendedBridge::InstallerGetSystemFolder() { return GetSystemFolder(); }
std::string UnattendedBridge::InstallerGetLanguage() { return GetLanguage(); }

InstallerStatus UnattendedBridge::InstallerInstallDirectX(std::uint32_t, std::uint32_t, const char*,
                                                          bool* restartNeeded)
{
    if (restartNeeded != nullptr)
        *restartNeeded = false;
    return InstallerStatus();
}

InstallerStatus UnattendedBridge::InstallerCreateAddRemoveProgramsEntry(const char*, const char*, const char*,
                                                                        const char*, std::uint64_t)
{
    return InstallerStatus();
}

std::int32_t UnattendedBridge::ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title,
                                              const char* firstButton, const char* secondButton,
                                              std::int32_t defaultAnswer)
{
    // Nobody chooses here, so the caller's default stands, and the log says
    // which button that is.
    const bool second = defaultAnswer == 2 && !Text(secondButton).empty();
    std::string block = Text(title) + "\n";
    for (const InstallerStatus& status : statuses)
        block += std::string(status.GetLevelName()) + ": " + status.GetMessage() + "\n";
    block += "Answered: " + StripAccelerator(Text(second ? secondButton : firstButton));
    WriteLine(m_err, block);
    return second ? 2 : 1;
}

void UnattendedBridge::ShowRtfSheet(const char*, const char* title, const char*, const char* secondButton,
                                    RtfSheetCallback callback, bool)
{
    WriteErr("%s: the agreement is not accepted on anyone's behalf (answered %s). %s", Text(title).c_str(),
             StripAccelerator(Text(secondButton)).c_str(), k_needsPresetPathText);
    if (callback != nullptr)
        callback(2);
}

void UnattendedBridge::ShowPathSheet(const char*, const char*, const char* appendFolder, std::uint64_t, bool,
                                     std::int32_t, InstallSheetCallback callback)
{
    WriteErr("No install folder is chosen on anyone's behalf; the run is cancelled. %s", k_needsPresetPathText);
    if (callback != nullptr)
        callback(nullptr, Text(appendFolder).c_str());
}

InstallerStatus UnattendedBridge::InstallerCanInstallToPath(const char* path) { return CanInstallToPath(Text(path)); }

void UnattendedBridge::ServeQuit(void* argument)
{
    UnattendedBridge* bridge = static_cast<UnattendedBridge*>(argument);
    if (bridge->m_quitHandler)
        bridge->m_quitHandler();
}

void UnattendedBridge::InstallerCancelAndQuit()
{
    ::InstallerEngine::Cancel();
    if (m_queue.IsMainThread())
        m_quitFromMainThread.store(true, std::memory_order_release);
    m_quitRequests.fetch_add(1, std::memory_order_acq_rel);
    m_queue.Post(&ServeQuit, this, false);
}

}  // namespace FrontEnd

namespace FrontEnd {

void UnattendedBridge::ServeWake(void* argument)
{
    static_cast<UnattendedBridge*>(argument)->WriteOut("Another start of the installer was refused: this one is running.");
}

bool UnattendedBridge::InstallerIsAlreadyRunning()
{
    const std::string name = InstallerProductData.Substitute("(Varnholt Entertainment) {ProductName} Installer");
    // The listener thread only posts: it never waits for the main thread.
    return GetInstanceEndpoint().FindOrRegister(name, [this] { m_queue.Post(&ServeWake, this, false); });
}

void UnattendedBridge::InstallerDeleteAtExit(const char* path) { GetDeleteAtExitList().Register(path); }

// A replacement launched by this process must pass its own single-instance
// check.
void UnattendedBridge::InstallerReleaseInstanceName() { GetInstanceEndpoint().Release(); }

}  // namespace FrontEnd
