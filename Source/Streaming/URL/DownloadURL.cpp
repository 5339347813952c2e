#include "Streaming/URL/DownloadURL.h"

#include <atomic>

#include "Streaming/URL/CurlTransport.h"
#include "System/Services/Services.h"

namespace Varnholt::URL
{
namespace
{

std::atomic<Transport> g_transport{nullptr};
std::atomic<bool> g_cacheDisabled{false};

} // namespace

Transport SetTransport(Transport transport) { return g_transport.exchange(transport); }

void DisableURLCache()
{
    // libcurl keeps no response cache and nothing here stores one, so there
    // is nothing to switch off beyond noting the first call.
    g_cacheDisabled.exchange(true);
}

} // namespace Varnholt::URL

bool DownloadURL(const char* url, Varnholt::URL::DownloadCallback* callback)
{
    Varnholt::System::AutoreleasePool pool;
    Varnholt::URL::Transport transport = Varnholt::URL::g_transport.load();
    if (transport) return transport(url, callback);
    return Varnholt::URL::DownloadWithCurl(url, callback);
}
