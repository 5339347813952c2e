// Download callbacks for the self-replacement: one collects a response body
// into a text (the replacement query), the other writes it into a file (the
// replacement archive).
//
// Both ask for a synchronous transfer, so every callback runs on the thread
// that calls DownloadURL and the done event is signalled before it returns.
// Failures show only in the fields: a status outside 200 to 299, an empty
// text, an emptied path. A fetcher refuses a body beyond its cap (the
// transfer then ends with code 5), so a hostile server cannot fill memory or
// the disk.
#pragma once

#include <cstdint>
#include <string>

#include "Streaming/URL/DownloadURL.h"
#include "System/File/FileStack.h"
#include "System/Thread/Thread.h"

namespace Pellam
{

// What a caller may ask a fetcher to stop for; the download thread's stop
// request at shutdown. Null: never.
using CancelCheck = bool (*)();

// What both fetchers share: the request's answers (synchronous, the
// caller's time-out, the stop check) and the response's status and code.
class Fetcher : public Varnholt::URL::DownloadCallback
{
  public:
    const std::string& Url() const { return m_url; }
    int32_t Status() const { return m_status; }
    // The completion code, or -1 while OnComplete has not run.
    int32_t Completion() const { return m_completion; }
    void SetCancelCheck(CancelCheck check) { m_cancel = check; }

    void OnStatusCode(int32_t status) override { m_status = status; }
    uint32_t GetTimeoutMs() override { return static_cast<uint32_t>(m_timeoutMs); }
    bool IsSynchronous() override { return true; }
    bool IsCancelled() override { return m_cancel && m_cancel(); }

  protected:
    Fetcher(const char* url, Varnholt::Thread::REvent* done, int32_t timeoutMs)
        : m_url(url ? url : ""), m_done(done), m_timeoutMs(timeoutMs)
    {
    }
    // Records the code and signals the done event when there is one.
    void Complete(int32_t code);

  private:
    std::string m_url;
    Varnholt::Thread::REvent* m_done;
    int32_t m_status = 0;
    int32_t m_timeoutMs;
    int32_t m_completion = -1;
    CancelCheck m_cancel = nullptr;
};

class TextFetcher : public Fetcher
{
  public:
    // The replacement query's answer is one line; more is not an answer.
    static constexpr std::size_t k_maximumText = 64 * 1024;

    TextFetcher(const char* url, Varnholt::Thread::REvent* done, int32_t timeoutMs) : Fetcher(url, done, timeoutMs) {}

    const std::string& Text() const { return m_text; }

    bool OnData(const void* bytes, int32_t length) override;
    void OnComplete(int32_t code) override;

  private:
    std::string m_text;
};

class FileFetcher : public Fetcher
{
  public:
    // Larger than any installer copy; a body beyond it is refused.
    static constexpr uint64_t k_maximumFile = 512ull * 1024 * 1024;

    FileFetcher(const char* url, const char* path, Varnholt::Thread::REvent* done, int32_t timeoutMs)
        : Fetcher(url, done, timeoutMs), m_path(path ? path : "")
    {
    }
    ~FileFetcher() override;
    FileFetcher(const FileFetcher&) = delete;
    FileFetcher& operator=(const FileFetcher&) = delete;

    // Empty once the transfer failed: the file on disk is then incomplete.
    const std::string& Path() const { return m_path; }

    bool OnData(const void* bytes, int32_t length) override;
    void OnComplete(int32_t code) override;

  private:
    void CloseFile();

    std::string m_path;
    Varnholt::File::FileHandle* m_file = nullptr;
    uint64_t m_written = 0;
};

// Runs one synchronous transfer with the fetcher and its done event. Waits
// for the event only when the transfer was sent (DownloadURL returned true or
// the fetcher's OnComplete ran): a request that could not be built never
// completes, and waiting for it would never end. False when nothing
// completed.
template <class Fetcher> bool RunFetch(Fetcher& fetcher, Varnholt::Thread::REvent* done)
{
    const bool sent = DownloadURL(fetcher.Url().c_str(), &fetcher);
    if (!sent && fetcher.Completion() < 0)
        return false;
    Varnholt::Thread::WaitEvent(done);
    return true;
}

} // namespace Pellam
