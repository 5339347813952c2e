/*
 * Logs each response-side call under one mutex, so that a download thread can report while the
 * test thread counts calls or waits. Completion is the last step a test waits for, through a
 * condition variable tied to the same mutex.
 */
#include "Support/RecordingCallback.h"

#include <chrono>
#include <cstring>

namespace Varnholt::Test
{

// The caller must hold m_mutex already; it is not recursive, so this must not lock it again.
void RecordingCallback::Record(const char* operation)
{
    calls.push_back(operation);
    responseThreads.insert(std::this_thread::get_id());
}

int RecordingCallback::Count(const char* operation) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int count = 0;
    for (const std::string& call : calls)
        if (call == operation) ++count;
    return count;
}

void RecordingCallback::OnLastModified(const char* value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("OnLastModified");
    lastModified.push_back(value ? value : "(null)");
}

void RecordingCallback::OnContentLength(int64_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("OnContentLength");
    contentLengths.push_back(length);
}

void RecordingCallback::OnResponseOK()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("OnResponseOK");
    ++responseOKCalls;
}

void RecordingCallback::OnStatusCode(int32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("OnStatusCode");
    statuses.push_back(status);
}

bool RecordingCallback::IsCancelled()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("IsCancelled");
    // With cancelAfterPiece 0 this turns true once one piece is recorded (1 > 0). A negative value
    // never cancels, and a refused piece counts too.
    return cancelAfterPiece >= 0 && static_cast<int>(pieceLengths.size()) > cancelAfterPiece;
}

bool RecordingCallback::OnData(const void* bytes, int32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("OnData");
    // Taken before the push, so the first piece has index 0. A refused piece leaves its length in
    // the record but no bytes in the body.
    int index = static_cast<int>(pieceLengths.size());
    pieceLengths.push_back(length);
    if (index == refusePiece) return false;
    if (length > 0) body.append(static_cast<const char*>(bytes), static_cast<size_t>(length));
    return true;
}

void RecordingCallback::OnComplete(int32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Record("OnComplete");
    completions.push_back(code);
    m_completed.notify_all();
}

bool RecordingCallback::WaitForCompletion(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate covers a completion that came before the wait, as in a synchronous download,
    // and ignores spurious wake-ups.
    return m_completed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !completions.empty(); });
}

} // namespace Varnholt::Test
