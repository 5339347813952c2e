// A transport for DownloadURL that plays scripted responses into the
// callback on the calling thread, as the synchronous mode does: the status,
// the body in blocks, then the completion code. URLs without a script are
// answered as a request that could not be built (false, no completion).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Streaming/URL/DownloadURL.h"

namespace VarnholtTest
{

struct ScriptedResponse
{
    int32_t status = 200;
    std::vector<std::string> blocks;
    // The code after every block was accepted (1: the transfer was cut).
    int32_t completion = 0;
    // Play nothing and answer false without a completion.
    bool unbuildable = false;
    // Hold the transfer after the first block until the callback answers
    // IsCancelled true, then end with code 9.
    bool blockUntilCancelled = false;
};

// Installs itself as the transport while it lives.
class ScriptedTransport
{
  public:
    ScriptedTransport();
    ~ScriptedTransport();
    ScriptedTransport(const ScriptedTransport&) = delete;
    ScriptedTransport& operator=(const ScriptedTransport&) = delete;

    void Script(const std::string& url, ScriptedResponse response);
    // Every URL asked for, in order.
    std::vector<std::string> Requests() const;
    // Set while a blocking response is waiting for its cancellation.
    bool IsBlocking() const { return m_blocking.load(); }

  private:
    static bool Play(const char* url, Varnholt::URL::DownloadCallback* callback);

    std::map<std::string, ScriptedResponse> m_scripts;
    std::vector<std::string> m_requests;
    std::atomic<bool> m_blocking{false};
    Varnholt::URL::Transport m_previous;
};

} // namespace VarnholtTest
