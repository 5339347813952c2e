// What the installer foundation and the operations use of the front end:
// functions posted to the main thread, the progress sheet, the disc dialog,
// the platform folders and checks.
//
// The front end is reached only through the UIBridge interface. One
// implementation is current for the whole process, installed once before any
// thread uses it. Until one is installed, a default answers as a build
// without a front end: posts are dropped, the disc dialog is cancelled, no
// disc is found, folders the system cannot name are empty, and the fixed
// answers of this platform stand (the system folder "\System\", always an
// administrator, nothing to do for DirectX and the list of installed
// programs).
//
// The free functions below keep the names their callers use and forward to
// the current implementation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "InstallerStatus.h"

// A function run on another thread; its argument is the caller's.
using UIThreadFunction = void (*)(void* argument);
// The agreement sheet's answer: 1 or 2, the button pressed.
using RtfSheetCallback = void (*)(std::int32_t button);
// The path sheet's answer: the chosen folder (internal form, ending in '\',
// the appended folder at its end) and that folder's name; a null path for a
// cancel.
using InstallSheetCallback = void (*)(const char* path, const char* appendedFolder);

// Every function is named after the free function that forwards to it.
class UIBridge
{
  public:
    virtual ~UIBridge() = default;

    // Runs the function on the main thread. With wait the caller is blocked
    // until it has run; called on the main thread with wait, it runs at
    // once.
    virtual void RunOnMainThread(UIThreadFunction function, void* argument, bool wait) = 0;
    // Runs the function on a new thread.
    virtual void StartUIThread(UIThreadFunction function, void* argument) = 0;

    // Both copy their arguments and never wait.
    virtual void ProgressSheetSetMessage(const char* message, const char* detail, std::int32_t flag) = 0;
    virtual void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text) = 0;

    // Blocks the caller until the disc is in or the user cancelled; the
    // disc's root path, or "" for a cancel.
    virtual std::string RequestDisc(const char* title, const char* checkFile, const char* discName) = 0;
    // The root ('\' form) of the first CD or DVD whose name equals the title
    // ignoring case (any with an empty title) and that holds the check file
    // (when one is given); "" when none does.
    virtual std::string InstallerFindDisc(const char* title, const char* checkFile) = 0;

    virtual InstallerStatus InstallerCreateShortcut(const char* origin, const char* shortcut,
                                                    const char* tooltip) = 0;
    virtual std::string InstallerGetShortcutFileName(const char* name) = 0;
    // '\' form ending in '\'; "" when the system cannot name it.
    virtual std::string InstallerGetDesktopFolder() = 0;
    // '/' form without a trailing separator; a copy of the install path when
    // the system cannot name it.
    virtual std::string InstallerGetMyDocumentsFolder() = 0;
    // A copy of the install path on this platform.
    virtual std::string InstallerGetStartMenuFolder() = 0;
    virtual std::string InstallerGetUserStartMenuFolder() = 0;
    // "\System\" in internal form.
    virtual std::string InstallerGetSystemFolder() = 0;
    virtual bool InstallerIsAdmin() = 0;
    virtual InstallerStatus InstallerInstallDirectX(std::uint32_t minimumVersionHigh,
                                                    std::uint32_t minimumVersionLow, const char* versionText,
                                                    bool* restartNeeded) = 0;
    virtual InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                                                  const char* uninstallerPath,
                                                                  const char* targetPath,
                                                                  std::uint64_t totalBytes) = 0;

    // Shows the statuses on the error sheet and blocks until a button is
    // chosen; 1 for the first, 2 for the second (secondButton "" for a
    // one-button sheet). A front end that shows nothing answers with the
    // caller's defaultAnswer (1 or 2), as no user has chosen; so does the
    // bridge without a front end.
    virtual std::int32_t ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title,
                                        const char* firstButton, const char* secondButton,
                                        std::int32_t defaultAnswer);
    // The folder name of the interface language ("enUS"). Without a front
    // end: "English".
    virtual std::string InstallerGetLanguage();

    // True when the POSIX path lies on a CD or DVD. Without a front end: no
    // disc, false.
    virtual bool InstallerIsPathOnDisc(const char* path);
    // Disables the progress sheet's stop button; posted, never waits.
    virtual void ProgressSheetDisableStop();
    // Shows the progress sheet when it is hidden and hides it otherwise
    // (the controlling process's show/hide command).
    virtual void InstallerToggleProgressSheet();
    // Cancels a run and quits the application (the controlling process's
    // quit command, or its channel gone).
    virtual void InstallerCancelAndQuit();

    // The sheets of an install run. Show and Hide block the caller until
    // the main thread has run them (at once on the main thread); WaitForOK
    // blocks until OK is clicked and is never called on the main thread. An
    // empty page shows the plain sheet. Without a front end nothing is
    // shown and nothing waits.
    virtual void ProgressSheetShow(const char* page);
    virtual void ProgressSheetHide();
    virtual void ProgressSheetWaitForOK();
    // Main thread; both return at once and answer through the callback on
    // the main thread. Without a front end the agreement is taken (1) and
    // the path sheet cancelled.
    virtual void ShowRtfSheet(const char* document, const char* title, const char* firstButton,
                              const char* secondButton, RtfSheetCallback callback, bool scrollToEndGate);
    virtual void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                               std::uint64_t installSize, bool desktopShortcut, std::int32_t folderRequirement,
                               InstallSheetCallback callback);
    // Whether the folder can take the install. Without a front end: SUCCESS.
    virtual InstallerStatus InstallerCanInstallToPath(const char* path);
    // The default parent folder the path sheet starts in; "" without a front
    // end.
    virtual std::string InstallerGetBaseInstallLocation();
    // The completion notice; nothing without a front end.
    virtual void InstallerNotifyUser(const char* title, const char* message);
    // Whether another instance of the program runs; that one is woken (its
    // window brought to the front). Without a front end: none runs.
    virtual bool InstallerIsAlreadyRunning();
    // Registers a path to be removed once the program has ended, after
    // every path registered before it. Without a front end the path is
    // removed at once (a folder only when empty, a link as a link): callers
    // register what a folder holds before the folder, so the outcome is the
    // same.
    virtual void InstallerDeleteAtExit(const char* path);
    // Gives up the single-instance name, so that a copy launched to replace
    // this one passes its own single-instance check.
    virtual void InstallerReleaseInstanceName();
};

// The current implementation (the default while none is installed).
UIBridge& GetUIBridge();
// Makes bridge current (null: the default again); returns the previous one
// (null for the default).
UIBridge* SetUIBridge(UIBridge* bridge);

// ---------------------------------------------------------------------------
// The functions callers use. Null texts are passed on as "".

void RunOnMainThread(UIThreadFunction function, void* argument, bool wait);
void StartUIThread(UIThreadFunction function, void* argument);
void ProgressSheetSetMessage(const char* message, const char* detail, std::int32_t flag);
void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text);
std::string RequestDisc(const char* title, const char* checkFile, const char* discName);
std::string InstallerFindDisc(const char* title, const char* checkFile);
InstallerStatus InstallerCreateShortcut(const char* origin, const char* shortcut, const char* tooltip);
std::string InstallerGetShortcutFileName(const char* name);
std::string InstallerGetDesktopFolder();
std::string InstallerGetMyDocumentsFolder();
std::string InstallerGetStartMenuFolder();
std::string InstallerGetUserStartMenuFolder();
std::string InstallerGetSystemFolder();
bool InstallerIsAdmin();
// restartNeeded may be null.
InstallerStatus InstallerInstallDirectX(std::uint32_t minimumVersionHigh, std::uint32_t minimumVersionLow,
                                        const char* versionText, bool* restartNeeded);
InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                                      const char* uninstallerPath, const char* targetPath,
                                                      std::uint64_t totalBytes);
std::int32_t ShowErrorSheet(const std::vector<InstallerStatus>& statuses, const char* title, const char* firstButton,
                            const char* secondButton, std::int32_t defaultAnswer);
std::string InstallerGetLanguage();
bool InstallerIsPathOnDisc(const char* path);
void ProgressSheetDisableStop();
void InstallerToggleProgressSheet();
void InstallerCancelAndQuit();
void ProgressSheetShow(const char* page);
void ProgressSheetHide();
void ProgressSheetWaitForOK();
void ShowRtfSheet(const char* document, const char* title, const char* firstButton, const char* secondButton,
                  RtfSheetCallback callback, bool scrollToEndGate);
void ShowPathSheet(const char* baseFolder, const char* productName, const char* appendFolder,
                   std::uint64_t installSize, bool desktopShortcut, std::int32_t folderRequirement,
                   InstallSheetCallback callback);
InstallerStatus InstallerCanInstallToPath(const char* path);
std::string InstallerGetBaseInstallLocation();
void InstallerNotifyUser(const char* title, const char* message);
bool InstallerIsAlreadyRunning();
void InstallerDeleteAtExit(const char* path);
void InstallerReleaseInstanceName();
