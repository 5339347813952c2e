// Blocking dialogs, one at a time.
//
// A caller that must wait for the user's answer (the message sheet, the disc
// request) hands a dialog to the queue and blocks until that dialog has been
// answered. Requests are shown in arrival order, each only once the dialog
// before it has closed, and each carries its own answer, so two callers
// never share one. A caller on another thread posts its request and waits
// on its own completion while the dialog, a modal window over the running
// main loop, is answered by its buttons; a caller on the main thread runs a
// nested main loop until its own request is complete. Posted functions keep
// running while a dialog is up, because the queue's source dispatches in
// every loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "FrontEnd/MainThreadQueue.h"

namespace FrontEnd {

class BlockingDialogQueue;

class BlockingDialog {
public:
    virtual ~BlockingDialog() = default;

    // Main thread: show the modal window; its buttons call Answer.
    virtual void Show() = 0;
    // Main thread: hide the window again.
    virtual void Hide() = 0;
    // Store the answer a closing program gives (a disc request answers "",
    // a message list its caller's default). Main thread, or the caller's
    // thread for a dialog that was never shown.
    virtual void SetCancelAnswer() = 0;

    // Main thread: the dialog has its answer (stored by the subclass
    // before); it closes, its caller resumes and the next dialog shows.
    void Answer();

private:
    friend class BlockingDialogQueue;
    void MarkDone();
    BlockingDialogQueue* m_queue = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_answered;
    bool m_done = false;
    bool m_shown = false;  // main thread
};

class BlockingDialogQueue {
public:
    explicit BlockingDialogQueue(MainThreadQueue& queue) : m_queue(queue) {}

    // Any thread: shows the dialog in its turn and returns once it has
    // been answered.
    void Run(BlockingDialog& dialog);
    // Main thread: answers every dialog shown or waiting with its cancel
    // answer, and those still on their way to the main thread; dialogs run
    // later are answered so at once. Termination calls it, which ends every
    // nested loop and lets every other caller go on while the main thread
    // no longer serves the queue (it waits for the workers to end).
    void CancelAll();
    // Main thread: the dialog on screen, null when none.
    BlockingDialog* Current() const { return m_requests.empty() ? nullptr : m_requests.front(); }
    // Main thread: the dialogs shown or waiting their turn.
    std::size_t Count() const { return m_requests.size(); }

private:
    friend class BlockingDialog;
    // A request of another thread, posted to the main thread. Closing the
    // queue takes its dialog out and answers it, so the posted function that
    // comes later touches no dialog its caller has already destroyed.
    struct Posted {
        BlockingDialogQueue* queue;
        BlockingDialog* dialog;  // null once answered by closing
    };
    static void EnqueuePosted(void* posted);
    static void Enqueue(void* dialog);
    void Complete(BlockingDialog& dialog);
    void ShowFront();

    MainThreadQueue& m_queue;
    std::deque<BlockingDialog*> m_requests;  // main thread; the front is shown
    std::mutex m_postedMutex;
    std::vector<Posted*> m_posted;  // under m_postedMutex; owned by their posts
    bool m_closed = false;          // set on the main thread under m_postedMutex
};

}  // namespace FrontEnd
