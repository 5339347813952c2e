/*
 * Gives the installer its dialogs, progress sheet, threads and platform folders through free
 * functions that forward to the current UIBridge. Null texts become "" before they are passed on,
 * while callbacks, result pointers and thread arguments go through as given. Without an installed
 * bridge a NoFrontEnd object answers: it starts threads for real, but otherwise gives fixed
 * replies. Functions it does not define fall to the UIBridge bodies further down, which reply at
 * once, call sheet callbacks before returning, and delete files for real.
 */
#include "Seams/UIBridge.h"

#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

#include "StringUtilities.h"
#include "System/Thread/Thread.h"

namespace
{

const char* Text(const char* text) { return text ? text : ""; }

// The function and argument of a started thread, carried to the new thread.
struct ThreadStart
{
    UIThreadFunction function;
    void* argument;
};

// Entry point of the new thread, with the signature the thread layer expects. It takes over the
// heap block made by StartUIThread; the result is a constant 0 because a UIThreadFunction's
// outcome is not passed on.
std::uint32_t RunThreadStart(void* userData)
{
    // Copied out so the block can be freed before the function runs; a function that never returns
    // then holds no stray memory.
    ThreadStart start = *static_cast<ThreadStart*>(userData);
    delete static_cast<ThreadStart*>(userData);
    start.function(start.argument);
    return 0;
}

// The last component of a path in either form.
std::string FileNameOf(const char* path)
{
    // Needs a non-null path. "C:\Games\Play.exe" and "Games/Play.exe" both give "Play.exe"; a path
    // ending in a separator gives an empty name, and one without a separator comes back whole.
    std::string text = path;
    std::size_t slash = text.find_last_of("/\\");
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A build without a front end: no main thread to post to, no dialogs, no
// discs, and no folders but the fixed ones of this platform.
class NoFrontEnd final : public UIBridge
{
  public:
    // The function is dropped, not run, and a call with wait set returns immediately too. Code
    // that needs the function's effect, or expects it to free its argument, needs a real bridge.
    void RunOnMainThread(UIThreadFunction, void*, bool) override {}

    // Threads need no front end: the new thread is detached, as the front
    // end's own would be.
    void StartUIThread(UIThreadFunction function, void* argument) override
    {
        // On the heap because the new thread may read it after this call has returned and its
        // locals are gone.
        auto* start = new ThreadStart{function, argument};
        // Once the thread exists it owns start and may already have freed it, so start must not be
        // touched after success. After a failure no thread will free it, and it is deleted here.
        if (!Varnholt::Thread::CreateDetached(RunThreadStart, start, "UIThread"))
            delete start;
    }

    void ProgressSheetSetMessage(const char*, const char*, std::int32_t) override {}
    void ProgressSheetUpdateBar(float, float, const char*) override {}
    std::string RequestDisc(const char*, const char*, const char*) override { return std::string(); }
    std::string InstallerFindDisc(const char*, const char*) override { return std::string(); }

    // Without a front end no alias can be written.
    InstallerStatus InstallerCreateShortcut(const char* origin, const char*, const char*) override
    {
        // A warning and not an error, with the file name of the origin, not of the shortcut, put
        // into the localized text. An origin of "C:\Games\Play.exe" is reported as "Play.exe".
        return InstallerStatus(WARNING, FormatLocalized("{CouldntCreateShortcut%s} (InstallerCreateShortcut)",
                                                        FileNameOf(origin).c_str()));
    }

    // No extension or folder is added. Building the string needs a non-null name, which the free
    // function of the same name ensures.
    std::string InstallerGetShortcutFileName(const char* name) override { return name; }
    std::string InstallerGetDesktopFolder() override { return std::string(); }
    // The install path is not known without a front end.
    std::string InstallerGetMyDocumentsFolder() override { return std::string(); }
    std::string InstallerGetStartMenuFolder() override { return std::string(); }
    std::string InstallerGetUserStartMenuFolder() override { return std::string(); }
    // A fixed folder in backslash form with separators at both ends, so a file name can be
    // appended directly.
    std::string InstallerGetSystemFolder() override { return "\\System\\"; }
    bool InstallerIsAdmin() override { return true; }

    InstallerStatus InstallerInstallDirectX(std::uint32_t, std::uint32_t, const char*, bool* restartNeeded) override
    {
        // The pointer is optional, but when given it is written, so a caller that passes an
        // uninitialized bool reads a definite false.
        if (restartNeeded)
            *restartNeeded = false;
        return InstallerStatus(SUCCESS);
    }

    InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char*, const char*, const char*, const char*,
                                                          std::uint64_t) override
    {
        // Reports success without recording anything, so the operation that asks for the entry
        // does not fail.
        return InstallerStatus(SUCCESS);
    }
};

std::atomic<UIBridge*> s_current{nullptr};

} // namespace

UIBridge& GetUIBridge()
{
    // Constructed on first use and never destroyed before program end, so the returned reference
    // stays valid; an installed bridge is only valid for as long as its owner keeps it.
    static NoFrontEnd s_default;
    UIBridge* current = s_current.load(std::memory_order_acquire);
    return current ? *current : s_default;
}

// The previous bridge comes back as a raw pointer, null when the fallback was in use; passing it
// in again restores that state.
UIBridge* SetUIBridge(UIBridge* bridge) { return s_current.exchange(bridge, std::memory_order_acq_rel); }

void RunOnMainThread(UIThreadFunction function, void* argument, bool wait)
{
    GetUIBridge().RunOnMainThread(function, argument, wait);
}

void StartUIThread(UIThreadFunction function, void* argument) { GetUIBridge().StartUIThread(function, argument); }

void ProgressSheetSetMessage(const char* message, const char* detail, std::int32_t flag)
{
    GetUIBridge().ProgressSheetSetMessage(Text(message), Text(detail), flag);
}

void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text)
{
    GetUIBridge().ProgressSheetUpdateBar(value, secondaryValue, Text(text));
}

std::string RequestDisc(const char* title, const char* checkFile, const char* discName)
{
    return GetUIBridge().RequestDisc(Text(title), Text(checkFile), Text(discName));
}

std::string InstallerFindDisc(const char* title, const char* checkFile)
{
    return GetUIBridge().InstallerFindDisc(Text(title), Text(checkFile));
}

InstallerStatus InstallerCreateShortcut(const char* origin, const char* shortcut, const char* tooltip)
{
    return GetUIBridge().InstallerCreateShortcut(Text(origin), Text(shortcut), Text(tooltip));
}

std::string InstallerGetShortcutFileName(const char* name)
{
    return GetUIBridge().InstallerGetShortcutFileName(Text(name));
}

std::string InstallerGetDesktopFolder() { return GetUIBridge().InstallerGetDesktopFolder(); }
std::string InstallerGetMyDocumentsFolder() { return GetUIBridge().InstallerGetMyDocumentsFolder(); }
std::string InstallerGetStartMenuFolder() { return GetUIBridge().InstallerGetStartMenuFolder(); }
std::string InstallerGetUserStartMenuFolder() { return GetUIBridge().InstallerGetUserStartMenuFolder(); }
std::string InstallerGetSystemFolder() { return GetUIBridge().InstallerGetSystemFolder(); }
bool InstallerIsAdmin() { return GetUIBridge().InstallerIsAdmin(); }

InstallerStatus InstallerInstallDirectX(std::uint32_t minimumVersionHigh, std::uint32_t minimumVersionLow,
                                        const char* versionText, bool* restartNeeded)
{
    // Only the text is guarded against null. restartNeeded is passed on as it is, so an
    // implementation has to allow for a null one.
    return GetUIBridge().InstallerInstallDirectX(minimumVersionHigh, minimumVersionLow, Text(versionText),
                                                 restartNeeded);
}

InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                                      const char* uninstallerPath, const char* targetPath,
                                                      std::uint64_t totalBytes)
{
    return GetUIBridge().InstallerCreateAddRemoveProgramsEntry(Text(productName), Text(iconPath),
                                                               Text(uninstallerPath), Text(targetPath),
                                                               totalBytes);
}

// Nothing is shown and the statuses are not looked at; the caller gets its own default back
// immediately.
std::int32_t UIBridge::ShowErrorSheet(const std::vector<InstallerStatus>&, const char*, const char*, const char*,
                                      std::int32_t defaultAnswer)
{
    return defaultAnswer;
}

std::string UIBridge::InstallerGetLanguage() { return "English"; }

std::int32_t ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title, const char* firstButton,
                            const char* secondButton, std::int32_t defaultAnswer)
{
    return GetUIBridge().ShowErrorSheet(statuses, Text(title), Text(firstButton), Text(secondButton), defaultAnswer);
}

std::string InstallerGetLanguage() { return GetUIBridge().InstallerGetLanguage(); }

bool UIBridge::InstallerIsPathOnDisc(const char*) { return false; }
void UIBridge::ProgressSheetDisableStop() {}
void UIBridge::InstallerToggleProgressSheet() {}
void UIBridge::InstallerCancelAndQuit() {}
void UIBridge::ProgressSheetShow(const char*) {}
void UIBridge::ProgressSheetHide() {}
// Returns at once, so a run without a progress sheet is not left waiting for a click that cannot
// come.
void UIBridge::ProgressSheetWaitForOK() {}
bool UIBridge::InstallerIsAlreadyRunning() { return false; }
// This body deletes during the call and does not wait for the exit. On a POSIX system that works
// even for a file still open or being executed: its name goes now and its data when the last user
// closes it.
void UIBridge::InstallerDeleteAtExit(const char* path)
{
    // Matters for calls made directly on a bridge; the free function has already turned null into
    // "".
    if (path == nullptr)
        return;
    // The host calls below understand only forward slashes, while installer paths may use
    // backslashes.
    const std::string native = ToSlashPath(path);
    struct stat info;
    // lstat describes a link itself and not its target, so a link to a folder is unlinked and the
    // folder stays. A path that does not exist ends here quietly.
    if (lstat(native.c_str(), &info) != 0)
        return;
    if (S_ISDIR(info.st_mode))
        rmdir(native.c_str());
    else
        unlink(native.c_str());
}
// The callback runs inside this call, on the caller's thread, and receives 1. Whatever it uses
// must therefore be set up before the sheet is requested.
void UIBridge::ShowRtfSheet(const char*, const char*, const char*, const char*, RtfSheetCallback callback, bool)
{
    if (callback != nullptr)
        callback(1);
}
void UIBridge::ShowPathSheet(const char*, const char*, const char* appendFolder, std::uint64_t, bool, std::int32_t,
                             InstallSheetCallback callback)
{
    // Also called before returning, with a null first argument that the callback must be able to
    // take. appendFolder is the caller's own pointer, so a callback that wants the text later has
    // to copy it.
    if (callback != nullptr)
        callback(nullptr, appendFolder);
}
// The same default-constructed status for each path; the path is neither read nor tested for space
// or access.
InstallerStatus UIBridge::InstallerCanInstallToPath(const char*) { return InstallerStatus(); }
std::string UIBridge::InstallerGetBaseInstallLocation() { return std::string(); }
void UIBridge::InstallerNotifyUser(const char*, const char*) {}

void UIBridge::InstallerReleaseInstanceName() {}

bool InstallerIsPathOnDisc(const char* path) { return GetUIBridge().InstallerIsPathOnDisc(Text(path)); }
void ProgressSheetDisableStop() { GetUIBridge().ProgressSheetDisableStop(); }
void InstallerToggleProgressSheet() { GetUIBridge().InstallerToggleProgressSheet(); }
void InstallerCancelAndQuit() { GetUIBridge().InstallerCancelAndQuit(); }
void ProgressSheetShow(const char* page) { GetUIBridge().ProgressSheetShow(Text(page)); }
void ProgressSheetHide() { GetUIBridge().ProgressSheetHide(); }
void ProgressSheetWaitForOK() { GetUIBridge().ProgressSheetWaitForOK(); }
void ShowRtfSheet(const char* document, const char* title, const char* firstButton, const char* secondButton,
                  RtfSheetCallback callback, bool scrollToEndGate)
{
    // A null callback is passed on unchanged; the default body tests for it, and a bridge with its
    // own sheet has to do the same.
    GetUIBridge().ShowRtfSheet(Text(document), Text(title), Text(firstButton), Text(secondButton), callback,
                               scrollToEndGate);
}
void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                   std::uint64_t installSize, bool desktopShortcut, std::int32_t folderRequirement,
                   InstallSheetCallback callback)
{
    // The size, the shortcut choice and the folder requirement travel unchanged. The default body
    // uses none of them and hands only appendFolder to the callback.
    GetUIBridge().ShowPathSheet(Text(baseFolder), Text(productName), Text(appendFolder), installSize,
                                desktopShortcut, folderRequirement, callback);
}
InstallerStatus InstallerCanInstallToPath(const char* path) { return GetUIBridge().InstallerCanInstallToPath(Text(path)); }
std::string InstallerGetBaseInstallLocation() { return GetUIBridge().InstallerGetBaseInstallLocation(); }
void InstallerNotifyUser(const char* title, const char* message)
{
    GetUIBridge().InstallerNotifyUser(Text(title), Text(message));
}
bool InstallerIsAlreadyRunning() { return GetUIBridge().InstallerIsAlreadyRunning(); }
void InstallerDeleteAtExit(const char* path) { GetUIBridge().InstallerDeleteAtExit(Text(path)); }

void InstallerReleaseInstanceName() { GetUIBridge().InstallerReleaseInstanceName(); }
