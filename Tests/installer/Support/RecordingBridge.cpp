/*
 * Each overridden UIBridge call is noted through Record and then answered from state that the Set
 * functions and ScriptDiscAnswers left behind. One non-recursive mutex guards the notes, the
 * scripted answers, the post queue and the thread list, and one condition variable serves both
 * waiting posters and DrainUntil. Posts enter in RunOnMainThread and leave through RunOne, which
 * the drain functions call on the main thread. StartUIThread and RunThread keep a list of started
 * threads and a count of ended ones, which FinishThreads compares before it joins.
 */
#include "RecordingBridge.h"

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "StringUtilities.h"
#include "System/Thread/Thread.h"

namespace Varnholt::Test {

namespace {

std::string Number(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

}  // namespace

// Carries the bridge and the posted function into the static RunThread. It lives on the heap
// because StartUIThread may return before the thread reads it; RunThread deletes it.
struct RecordingBridge::ThreadStart {
    RecordingBridge* bridge;
    UIThreadFunction function;
    void* argument;
};

RecordingBridge::RecordingBridge() : m_mainThread(std::this_thread::get_id()) {}

// Drains the queue, so the bridge must be destroyed on the thread that constructed it.
RecordingBridge::~RecordingBridge() { FinishThreads(); }

void RecordingBridge::FinishThreads()
{
    // A started thread may be waiting for the main thread, or start another
    // one; keep serving the queue until every thread started has ended.
    DrainUntil([&] {
        // DrainUntil calls the condition with the mutex free, so it can be locked here.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threadsEnded.load() == m_threads.size();
    });
    std::vector<Thread::ThreadRecord*> threads;
    {
        // Every thread listed has ended; the count starts again for threads
        // started later.
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
        // With two threads started and ended, the list becomes empty and the count goes from 2 to
        // 0, so a later FinishThreads finds 0 equal to 0 and has nothing to join.
        m_threadsEnded.fetch_sub(threads.size());
    }
    for (Thread::ThreadRecord* record : threads) {
        Thread::Join(record);
        Thread::Release(record);
    }
}

void RecordingBridge::ScriptDiscAnswers(std::vector<std::string> roots)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the answers not yet used instead of adding to them.
    m_discAnswers.assign(roots.begin(), roots.end());
}

void RecordingBridge::SetDisc(std::string title, std::string checkFile, std::string root)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_discs[{std::move(title), std::move(checkFile)}] = std::move(root);
}

void RecordingBridge::SetShortcutResult(InstallerStatus status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag, not the status, marks the answer as scripted, so any status can be scripted,
    // SUCCESS included.
    m_hasShortcutResult = true;
    m_shortcutResult = std::move(status);
}

void RecordingBridge::SetDesktopFolder(std::string folder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_desktopFolder = std::move(folder);
}

void RecordingBridge::SetMyDocumentsFolder(std::string folder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lets an empty folder be scripted: without the flag it would look unset and the install path
    // would be answered.
    m_hasMyDocumentsFolder = true;
    m_myDocumentsFolder = std::move(folder);
}

void RecordingBridge::SetInstallPath(std::string path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_installPath = std::move(path);
}

// Returns a copy, so a test can walk the calls while other threads go on recording.
std::vector<RecordingBridge::Call> RecordingBridge::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<RecordingBridge::Call> RecordingBridge::CallsOf(const std::string& function) const
{
    std::vector<Call> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Call& call : m_calls)
        if (call.function == function)
            found.push_back(call);
    return found;
}

// Takes the mutex itself, so callers must not hold it; that is why the calls below record first
// and lock afterwards.
void RecordingBridge::Record(std::string function, std::vector<std::string> arguments)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(Call{std::move(function), std::move(arguments)});
}

// ---------------------------------------------------------------------------
// Main-thread queue

size_t RecordingBridge::Pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

bool RecordingBridge::RunOne()
{
    Post post;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty())
            return false;
        // The post is taken out under the lock but run without it, because the function may call
        // back into the bridge, to record or to post, and would otherwise deadlock.
        post = m_queue.front();
        m_queue.pop_front();
    }
    post.function(post.argument);
    if (post.done) {
        // The flag lives on the stack of the waiting poster. Setting it and notifying under the
        // lock keeps that poster from returning, and the flag from vanishing, before this block is
        // finished with it.
        std::lock_guard<std::mutex> lock(m_mutex);
        *post.done = true;
        m_changed.notify_all();
    }
    return true;
}

size_t RecordingBridge::DrainMainThread()
{
    EXPECT_TRUE(IsMainThread()) << "the queue is drained on the main thread";
    size_t ran = 0;
    while (RunOne())
        ++ran;
    return ran;
}

// Each round empties the queue, tests the condition and only then looks at the deadline, so even a
// zero timeout runs what is queued and tests the condition once. A posted function that is running
// is not interrupted by the deadline.
bool RecordingBridge::DrainUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    EXPECT_TRUE(IsMainThread()) << "the queue is drained on the main thread";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (RunOne()) {
        }
        if (condition())
            return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // Wakes for a post or an ended thread; the short slice re-checks a
        // condition that changes without either.
        m_changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return !m_queue.empty(); });
    }
    ADD_FAILURE() << "the main-thread queue waited in vain for its condition";
    return false;
}

void RecordingBridge::RunOnMainThread(UIThreadFunction function, void* argument, bool wait)
{
    const bool onMainThread = IsMainThread();
    Record("RunOnMainThread", {wait ? "wait" : "no wait", onMainThread ? "main" : "other"});
    // Waiting in the queue here would block the one thread that serves it. The function therefore
    // runs ahead of posts already queued.
    if (wait && onMainThread) {
        function(argument);
        return;
    }
    bool done = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Without wait there is no flag to set, and the argument must stay valid until the main thread
    // gets to the post.
    m_queue.push_back(Post{function, argument, wait ? &done : nullptr});
    m_changed.notify_all();
    // The variable is also notified for other posts and for ended threads, so the wait tests its
    // own flag. Waiting releases the mutex, which lets RunOne take the post.
    if (wait)
        m_changed.wait(lock, [&] { return done; });
}

// Copies the packet and frees it before the function runs. The end is counted last: if the
// function starts another thread, that one is already listed, so the list holds 2 while the count
// reaches only 1, and FinishThreads keeps serving until the second has ended too.
uint32_t RecordingBridge::RunThread(void* userData)
{
    ThreadStart start = *static_cast<ThreadStart*>(userData);
    delete static_cast<ThreadStart*>(userData);
    start.function(start.argument);
    std::lock_guard<std::mutex> lock(start.bridge->m_mutex);
    start.bridge->m_threadsEnded.fetch_add(1);
    start.bridge->m_changed.notify_all();
    return 0;
}

void RecordingBridge::StartUIThread(UIThreadFunction function, void* argument)
{
    Record("StartUIThread", {});
    auto* start = new ThreadStart{this, function, argument};
    // The list is extended under the lock the thread's end is counted
    // under, so the destructor never waits for a thread it does not know.
    std::lock_guard<std::mutex> lock(m_mutex);
    Thread::ThreadRecord* record = nullptr;
    if (!Thread::Create(RunThread, start, &record, "UIThread", 0)) {
        // No thread took the packet over, so it is freed here.
        delete start;
        ADD_FAILURE() << "StartUIThread could not start a thread";
        return;
    }
    m_threads.push_back(record);
}

// ---------------------------------------------------------------------------
// Progress sheet, dialogs and platform answers

void RecordingBridge::ProgressSheetSetMessage(const char* message, const char* detail, int32_t flag)
{
    // A std::string cannot be built from a null pointer, so message and detail must not be null;
    // the same goes for the text arguments of the calls below.
    Record("ProgressSheetSetMessage", {message, detail, std::to_string(flag)});
}

void RecordingBridge::ProgressSheetUpdateBar(float value, float secondaryValue, const char* text)
{
    Record("ProgressSheetUpdateBar", {Number(value), Number(secondaryValue), text});
}

std::string RecordingBridge::RequestDisc(const char* title, const char* checkFile, const char* discName)
{
    Record("RequestDisc", {title, checkFile, discName});
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_discAnswers.empty())
        return std::string();
    // Each request uses up one answer: after a script of "/a" and "/b", the third request gets "".
    std::string answer = m_discAnswers.front();
    m_discAnswers.pop_front();
    return answer;
}

std::string RecordingBridge::InstallerFindDisc(const char* title, const char* checkFile)
{
    Record("InstallerFindDisc", {title, checkFile});
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_discs.find({title, checkFile});
    return found == m_discs.end() ? std::string() : found->second;
}

InstallerStatus RecordingBridge::InstallerCreateShortcut(const char* origin, const char* shortcut,
                                                         const char* tooltip)
{
    Record("InstallerCreateShortcut", {origin, shortcut, tooltip});
    {
        // A scripted result is not used up, unlike the disc answers. The lock ends with this
        // block, before the default message is formatted.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_hasShortcutResult)
            return m_shortcutResult;
    }
    return InstallerStatus(MESSAGE, FormatLocalized("{CreatedShortcut%s}", ToSlashPath(shortcut).c_str()));
}

std::string RecordingBridge::InstallerGetShortcutFileName(const char* name)
{
    Record("InstallerGetShortcutFileName", {name});
    return name;
}

std::string RecordingBridge::InstallerGetDesktopFolder()
{
    Record("InstallerGetDesktopFolder", {});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_desktopFolder;
}

std::string RecordingBridge::InstallerGetMyDocumentsFolder()
{
    Record("InstallerGetMyDocumentsFolder", {});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hasMyDocumentsFolder ? m_myDocumentsFolder : m_installPath;
}

std::string RecordingBridge::InstallerGetStartMenuFolder()
{
    Record("InstallerGetStartMenuFolder", {});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installPath;
}

std::string RecordingBridge::InstallerGetUserStartMenuFolder()
{
    Record("InstallerGetUserStartMenuFolder", {});
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_installPath;
}

std::string RecordingBridge::InstallerGetSystemFolder()
{
    Record("InstallerGetSystemFolder", {});
    return "\\System\\";
}

bool RecordingBridge::InstallerIsAdmin()
{
    Record("InstallerIsAdmin", {});
    return true;
}

InstallerStatus RecordingBridge::InstallerInstallDirectX(uint32_t minimumVersionHigh, uint32_t minimumVersionLow,
                                                         const char* versionText, bool* restartNeeded)
{
    Record("InstallerInstallDirectX",
           {std::to_string(minimumVersionHigh), std::to_string(minimumVersionLow), versionText});
    // The caller may pass null when it does not need the answer.
    if (restartNeeded)
        *restartNeeded = false;
    return InstallerStatus(SUCCESS);
}

InstallerStatus RecordingBridge::InstallerCreateAddRemoveProgramsEntry(const char* productName,
                                                                       const char* iconPath,
                                                                       const char* uninstallerPath,
                                                                       const char* targetPath,
                                                                       uint64_t totalBytes)
{
    Record("InstallerCreateAddRemoveProgramsEntry",
           {productName, iconPath, uninstallerPath, targetPath, std::to_string(totalBytes)});
    return InstallerStatus(SUCCESS);
}

void RecordingBridge::SetDiscMount(std::string prefix)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_discMounts.push_back(std::move(prefix));
}

bool RecordingBridge::InstallerIsPathOnDisc(const char* path)
{
    Record("InstallerIsPathOnDisc", {path});
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string text = path;
    for (const std::string& prefix : m_discMounts) {
        // A plain, case-sensitive prefix test, so the trailing '/' matters: "/mnt/d" would also
        // match "/mnt/data/x", while "/mnt/d/" does not. An empty prefix matches every path.
        if (text.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

void RecordingBridge::ProgressSheetDisableStop() { Record("ProgressSheetDisableStop", {}); }

void RecordingBridge::InstallerToggleProgressSheet() { Record("InstallerToggleProgressSheet", {}); }

void RecordingBridge::InstallerCancelAndQuit() { Record("InstallerCancelAndQuit", {}); }

void RecordingBridge::SetAlreadyRunning(bool running) { m_alreadyRunning.store(running); }

bool RecordingBridge::InstallerIsAlreadyRunning()
{
    Record("InstallerIsAlreadyRunning", {});
    return m_alreadyRunning.load();
}

void RecordingBridge::InstallerDeleteAtExit(const char* path) { Record("InstallerDeleteAtExit", {path}); }

void RecordingBridge::DeleteRegisteredPaths()
{
    const std::vector<Call> calls = CallsOf("InstallerDeleteAtExit");
    // rmdir removes only empty folders, so the files must go first. Of nested folders the inner
    // one must be registered before the outer one, or the outer is still occupied when its turn
    // comes and stays.
    for (bool folders : {false, true}) {
        for (const Call& call : calls) {
            const std::string native = ToSlashPath(call.arguments[0]);
            const char* path = native.c_str();
            struct stat info;
            // lstat does not follow links, so a link to a folder counts as a file and is unlinked
            // in the first pass. A path that is already gone, such as one registered twice, is
            // skipped.
            if (lstat(path, &info) != 0 || S_ISDIR(info.st_mode) != folders)
                continue;
            if (folders)
                rmdir(path);
            else
                unlink(path);
        }
    }
}

}  // namespace Varnholt::Test
