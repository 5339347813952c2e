#pragma once

// A download callback for tests: it answers the request questions from its
// public fields and records every response-side call, with the thread it came
// on, so that a test can check exactly what DownloadURL told it.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Streaming/URL/DownloadURL.h"

namespace Varnholt::Test
{

class RecordingCallback : public URL::DownloadCallback
{
public:
    // Request answers.
    bool synchronous = true;
    bool wantBody = true;
    const char* ifModifiedSince = nullptr;
    URL::ByteRange range{-1, -1};
    const char* postBody = nullptr;
    const char* contentType = nullptr;
    URL::Cookie cookie{nullptr, nullptr};
    uint32_t timeoutMs = 10000;
    int refusePiece = -1; // OnData refuses the piece with this index
    int cancelAfterPiece = -1; // IsCancelled answers true after this piece

    // What arrived (read after completion).
    std::vector<std::string> calls; // operation names in order
    std::vector<int32_t> statuses;
    int responseOKCalls = 0;
    std::vector<int64_t> contentLengths;
    std::vector<std::string> lastModified;
    std::vector<int32_t> pieceLengths;
    std::string body;
    std::vector<int32_t> completions;
    std::set<std::thread::id> responseThreads;

    // Waits until OnComplete has run; false after timeoutMs.
    bool WaitForCompletion(int timeoutMs = 20000);
    int32_t Code() const { return completions.empty() ? -100 : completions.front(); }
    int Count(const char* operation) const;

    const char* GetIfModifiedSince() override { return ifModifiedSince; }
    bool WantBody() override { return wantBody; }
    void OnLastModified(const char* value) override;
    void OnContentLength(int64_t length) override;
    void OnResponseOK() override;
    void OnStatusCode(int32_t status) override;
    uint32_t GetTimeoutMs() override { return timeoutMs; }
    URL::ByteRange GetRange() override { return range; }
    bool IsCancelled() override;
    bool IsSynchronous() override { return synchronous; }
    const char* GetPostBody() override { return postBody; }
    const char* GetContentType() override { return contentType; }
    URL::Cookie GetCookie() override { return cookie; }
    bool OnData(const void* bytes, int32_t length) override;
    void OnComplete(int32_t code) override;

private:
    void Record(const char* operation);

    mutable std::mutex m_mutex;
    std::condition_variable m_completed;
};

} // namespace Varnholt::Test
