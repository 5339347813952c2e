#pragma once

// A stand-in for the front end. Every call is recorded with its arguments;
// the disc dialog, the disc finder, the shortcut and the folders answer from
// a script (by default as a system that names nothing: no disc, no desktop,
// the install path for My Documents and the start menus).
//
// It also runs a main-thread queue, as the front end's run loop would. The
// thread that constructs the bridge is its main thread. Functions posted
// with RunOnMainThread run there, in the order posted, when the test drains
// the queue. A post with wait from another thread returns once the main
// thread has run the function; a post with wait on the main thread runs at
// once; a post without wait is queued even on the main thread.
// StartUIThread starts a real thread; FinishThreads, and the bridge's
// destructor, keep draining the queue until every such thread has ended,
// then join them. Call FinishThreads before the bridge stops being current
// when its threads may still post.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Seams/UIBridge.h"

namespace Varnholt::Thread {
struct ThreadRecord;
}

namespace Varnholt::Test {

class RecordingBridge : public UIBridge {
public:
    struct Call {
        std::string function;
        std::vector<std::string> arguments;
    };

    // How long the draining functions wait for a condition before they fail
    // the test: a guard against hanging, not a measure of speed.
    static constexpr std::chrono::seconds k_drainTimeout{120};

    RecordingBridge();
    ~RecordingBridge() override;

    // --- Script.
    // Answers of the next RequestDisc calls ("" is a cancel); "" once used up.
    void ScriptDiscAnswers(std::vector<std::string> roots);
    // InstallerFindDisc(title, checkFile) answers root; others answer "".
    void SetDisc(std::string title, std::string checkFile, std::string root);
    // The answer of every InstallerCreateShortcut; without one, MESSAGE
    // "{CreatedShortcut%s}" with the shortcut path.
    void SetShortcutResult(InstallerStatus status);
    void SetDesktopFolder(std::string folder);
    void SetMyDocumentsFolder(std::string folder);
    // The install path the folder getters fall back to.
    void SetInstallPath(std::string path);
    // InstallerIsPathOnDisc answers true for the paths that begin with the
    // prefix (a disc's mount point with its trailing '/').
    void SetDiscMount(std::string prefix);

    // InstallerIsAlreadyRunning answers this (at first: no other instance).
    void SetAlreadyRunning(bool running);
    // Removes the paths InstallerDeleteAtExit registered, as the front end
    // does once the program has ended: the files and links first, then the
    // folders, each pass in the order registered. A link is removed as a
    // link, so nothing outside is touched.
    void DeleteRegisteredPaths();

    // --- Records.
    std::vector<Call> Calls() const;
    std::vector<Call> CallsOf(const std::string& function) const;

    // --- Main-thread queue.
    bool IsMainThread() const { return std::this_thread::get_id() == m_mainThread; }
    size_t Pending() const;
    // On the main thread: runs posted functions, those posted meanwhile
    // included, until none is left; answers how many ran.
    size_t DrainMainThread();
    // On the main thread: runs posted functions as they arrive until the
    // condition holds. Fails the test and answers false when it does not
    // hold within the timeout.
    bool DrainUntil(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = k_drainTimeout);
    // On the main thread: serves the queue until every thread started
    // through the bridge has ended, then joins them.
    void FinishThreads();

    // --- UIBridge.
    void RunOnMainThread(UIThreadFunction function, void* argument, bool wait) override;
    void StartUIThread(UIThreadFunction function, void* argument) override;
    void ProgressSheetSetMessage(const char* message, const char* detail, int32_t flag) override;
    void ProgressSheetUpdateBar(float value, float secondaryValue, const char* text) override;
    std::string RequestDisc(const char* title, const char* checkFile, const char* discName) override;
    std::string InstallerFindDisc(const char* title, const char* checkFile) override;
    InstallerStatus InstallerCreateShortcut(const char* origin, const char* shortcut, const char* tooltip) override;
    std::string InstallerGetShortcutFileName(const char* name) override;
    std::string InstallerGetDesktopFolder() override;
    std::string InstallerGetMyDocumentsFolder() override;
    std::string InstallerGetStartMenuFolder() override;
    std::string InstallerGetUserStartMenuFolder() override;
    std::string InstallerGetSystemFolder() override;
    bool InstallerIsAdmin() override;
    InstallerStatus InstallerInstallDirectX(uint32_t minimumVersionHigh, uint32_t minimumVersionLow,
                                            const char* versionText, bool* restartNeeded) override;
    InstallerStatus InstallerCreateAddRemoveProgramsEntry(const char* productName, const char* iconPath,
                                                          const char* uninstallerPath, const char* targetPath,
                                                          uint64_t totalBytes) override;
    bool InstallerIsPathOnDisc(const char* path) override;
    void ProgressSheetDisableStop() override;
    void InstallerToggleProgressSheet() override;
    void InstallerCancelAndQuit() override;
    bool InstallerIsAlreadyRunning() override;
    void InstallerDeleteAtExit(const char* path) override;

protected:
    // For bridges that add calls of their own.
    void RecordCall(std::string function, std::vector<std::string> arguments)
    {
        Record(std::move(function), std::move(arguments));
    }

private:
    struct Post {
        UIThreadFunction function;
        void* argument;
        bool* done;  // the waiting poster's flag, or null
    };
    struct ThreadStart;
    static uint32_t RunThread(void* userData);

    void Record(std::string function, std::vector<std::string> arguments);
    // Runs the oldest post; false when there is none.
    bool RunOne();

    const std::thread::id m_mainThread;

    std::atomic<bool> m_alreadyRunning{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;  // a post arrived, ran, or a thread ended
    std::deque<Post> m_queue;
    std::vector<Thread::ThreadRecord*> m_threads;
    std::atomic<size_t> m_threadsEnded{0};

    std::vector<Call> m_calls;
    std::deque<std::string> m_discAnswers;
    std::map<std::pair<std::string, std::string>, std::string> m_discs;
    bool m_hasShortcutResult = false;
    InstallerStatus m_shortcutResult;
    std::string m_desktopFolder;
    bool m_hasMyDocumentsFolder = false;
    std::string m_myDocumentsFolder;
    std::string m_installPath;
    std::vector<std::string> m_discMounts;
};

}  // namespace Varnholt::Test
