/*
 * Plays prepared answers into a download callback instead of using the network. Constructing an
 * object makes it current and installs the static Play function, which finds the object through a
 * file-level pointer. Play records the URL and copies its script under the mutex, then drives the
 * callback with the mutex released.
 */
#include "Support/ScriptedTransport.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace VarnholtTest
{

namespace
{
std::mutex s_mutex;
ScriptedTransport* s_current = nullptr;
} // namespace

ScriptedTransport::ScriptedTransport()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_current = this;
    m_previous = Varnholt::URL::SetTransport(&ScriptedTransport::Play);
}

ScriptedTransport::~ScriptedTransport()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    Varnholt::URL::SetTransport(m_previous);
    s_current = nullptr;
}

void ScriptedTransport::Script(const std::string& url, ScriptedResponse response)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    m_scripts[url] = std::move(response);
}

std::vector<std::string> ScriptedTransport::Requests() const
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return m_requests;
}

bool ScriptedTransport::Play(const char* url, Varnholt::URL::DownloadCallback* callback)
{
    ScriptedResponse response;
    ScriptedTransport* self;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        self = s_current;
        if (!self)
            return false;
        self->m_requests.push_back(url);
        auto found = self->m_scripts.find(url);
        if (found == self->m_scripts.end())
            return false;
        // Copied so the callback can call Script or Requests without deadlocking on the mutex.
        response = found->second;
    }
    if (response.unbuildable)
        return false;
    callback->OnStatusCode(response.status);
    if (response.status < 200 || response.status > 299)
    {
        // A 404 completes with 3, a 403 with 6, a 400 with 10 and any other failure, such as 500,
        // with 1. No body is delivered.
        const int32_t code = response.status == 404 ? 3 : response.status == 403 ? 6 : response.status == 400 ? 10 : 1;
        callback->OnComplete(code);
        return false;
    }
    callback->OnResponseOK();
    std::vector<std::string> blocks = response.blocks;
    // A script without blocks still makes one OnData call of size 0, so blockUntilCancelled also
    // works for it.
    if (blocks.empty())
        blocks.emplace_back();
    for (const std::string& block : blocks)
    {
        if (!callback->OnData(block.data(), static_cast<int32_t>(block.size())))
        {
            callback->OnComplete(5);
            return false;
        }
        if (response.blockUntilCancelled)
        {
            // Raised after the first block was accepted, so a test that waits for IsBlocking
            // cancels a transfer already under way.
            self->m_blocking = true;
            while (!callback->IsCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            self->m_blocking = false;
            callback->OnComplete(9);
            return false;
        }
    }
    callback->OnComplete(response.completion);
    return response.completion == 0;
}

} // namespace VarnholtTest
