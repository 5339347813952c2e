#include "FrontEnd/Desktop/BlockingDialogs.h"

#include <glib.h>

#include <algorithm>
#include <memory>

namespace FrontEnd {

void BlockingDialog::Answer()
{
    if (m_queue != nullptr)
        m_queue->Complete(*this);
}

// Notified under the lock: the caller may destroy the dialog as soon as it
// sees the flag.
void BlockingDialog::MarkDone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_done = true;
    m_answered.notify_all();
}

void BlockingDialogQueue::Run(BlockingDialog& dialog)
{
    dialog.m_queue = this;
    dialog.m_done = false;
    dialog.m_shown = false;
    if (m_queue.IsMainThread()) {
        Enqueue(&dialog);
        // Nested loop until this caller's own dialog is answered; the
        // queue's source keeps serving posted functions meanwhile.
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(dialog.m_mutex);
                if (dialog.m_done)
                    return;
            }
            g_main_context_iteration(nullptr, TRUE);
        }
    }
    // A closed queue answers at once: the main thread may be waiting for
    // this very caller to end, and would never serve a post.
    auto* posted = new Posted{this, &dialog};
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        if (m_closed) {
            delete posted;
            dialog.SetCancelAnswer();
            return;
        }
        m_posted.push_back(posted);
    }
    m_queue.Post(&EnqueuePosted, posted, false);
    std::unique_lock<std::mutex> lock(dialog.m_mutex);
    dialog.m_answered.wait(lock, [&] { return dialog.m_done; });
}

void BlockingDialogQueue::EnqueuePosted(void* argument)
{
    std::unique_ptr<Posted> posted(static_cast<Posted*>(argument));
    BlockingDialogQueue& self = *posted->queue;
    BlockingDialog* dialog = nullptr;
    {
        std::lock_guard<std::mutex> lock(self.m_postedMutex);
        dialog = posted->dialog;
        self.m_posted.erase(std::remove(self.m_posted.begin(), self.m_posted.end(), posted.get()),
                            self.m_posted.end());
    }
    // Null: closing answered it, and its caller may be gone.
    if (dialog != nullptr)
        Enqueue(dialog);
}

void BlockingDialogQueue::Enqueue(void* argument)
{
    BlockingDialog& dialog = *static_cast<BlockingDialog*>(argument);
    BlockingDialogQueue& self = *dialog.m_queue;
    if (self.m_closed) {
        dialog.SetCancelAnswer();
        dialog.MarkDone();
        return;
    }
    self.m_requests.push_back(&dialog);
    if (self.m_requests.size() == 1)
        self.ShowFront();
}

void BlockingDialogQueue::Complete(BlockingDialog& dialog)
{
    auto found = std::find(m_requests.begin(), m_requests.end(), &dialog);
    if (found == m_requests.end())
        return;
    const bool wasShown = dialog.m_shown;
    m_requests.erase(found);
    if (wasShown)
        dialog.Hide();
    dialog.m_shown = false;
    dialog.MarkDone();
    // A caller on the main thread sleeps in its nested loop.
    g_main_context_wakeup(nullptr);
    if (wasShown && !m_closed && !m_requests.empty())
        ShowFront();
}

void BlockingDialogQueue::ShowFront()
{
    m_requests.front()->m_shown = true;
    m_requests.front()->Show();
}

void BlockingDialogQueue::CancelAll()
{
    std::vector<BlockingDialog*> posted;
    {
        std::lock_guard<std::mutex> lock(m_postedMutex);
        m_closed = true;
        for (Posted* request : m_posted) {
            posted.push_back(request->dialog);
            request->dialog = nullptr;
        }
        m_posted.clear();
    }
    for (BlockingDialog* dialog : posted) {
        dialog->SetCancelAnswer();
        dialog->MarkDone();
    }
    while (!m_requests.empty()) {
        BlockingDialog& dialog = *m_requests.front();
        dialog.SetCancelAnswer();
        Complete(dialog);
    }
}

}  // namespace FrontEnd
