#include "FrontEnd/MainThreadQueue.h"

namespace FrontEnd {

MainThreadQueue::MainThreadQueue() : m_mainThread(std::this_thread::get_id()) {}

void MainThreadQueue::Post(PostedFunction function, void* argument, bool wait)
{
    if (function == nullptr)
        return;
    if (wait && IsMainThread()) {
        function(argument);
        return;
    }
    Request request{function, argument, wait ? std::make_shared<Completion>() : nullptr};
    std::shared_ptr<Completion> completion = request.completion;
    WakeFunction wake = nullptr;
    void* wakeContext = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // One wake per empty queue is enough: the loop serves what it finds
        // and looks again before it sleeps. A wake per post would cost the
        // poster a system call each time a fast install reports progress.
        if (m_requests.empty()) {
            wake = m_wake;
            wakeContext = m_wakeContext;
        }
        m_requests.push_back(std::move(request));
    }
    m_posted.notify_one();
    if (wake != nullptr)
        wake(wakeContext);
    if (completion == nullptr)
        return;
    std::unique_lock<std::mutex> lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
}

bool MainThreadQueue::TakeNext(Request& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_requests.empty())
        return false;
    request = std::move(m_requests.front());
    m_requests.pop_front();
    return true;
}

void MainThreadQueue::Serve(const Request& request)
{
    request.function(request.argument);
    if (request.completion == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(request.completion->mutex);
        request.completion->finished = true;
    }
    request.completion->done.notify_all();
}

void MainThreadQueue::Run()
{
    for (;;) {
        Request request;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_posted.wait(lock, [&] { return m_stopping || !m_requests.empty(); });
            if (m_stopping) {
                m_stopping = false;
                return;
            }
            request = std::move(m_requests.front());
            m_requests.pop_front();
        }
        Serve(request);
    }
}

void MainThreadQueue::RunPending()
{
    std::size_t count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        count = m_requests.size();
    }
    // Only what was queued on entry: a request that posts again does not
    // keep this loop going.
    Request request;
    while (count-- > 0 && TakeNext(request))
        Serve(request);
}

void MainThreadQueue::SetWakeFunction(WakeFunction wake, void* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wake = wake;
    m_wakeContext = context;
}

bool MainThreadQueue::HasPending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_requests.empty();
}

void MainThreadQueue::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_posted.notify_all();
}

}  // namespace FrontEnd
