#include "Streaming/URL/CurlTransport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <sys/socket.h>

#include <curl/curl.h>

#include "Streaming/URL/HttpResponse.h"
#include "Streaming/URL/UrlEscape.h"
#include "System/Services/Services.h"
#include "System/Thread/Thread.h"

namespace Varnholt::URL
{
namespace
{

// Header fields of one response beyond this many bytes end the transfer: a
// server cannot make us hold an unbounded header block.
constexpr size_t kMaxHeaderBytes = 1024 * 1024;
constexpr long kMaxRedirects = 10;
const char kProtocols[] = "http,https";

Thread::CallOnceGuard g_curlInitGuard;
bool g_curlReady = false;

void InitializeCurl(void*) { g_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

bool EnsureCurl()
{
    Thread::CallOnce(&g_curlInitGuard, InitializeCurl, nullptr);
    return g_curlReady;
}

uint64_t NowMs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool HasLineBreak(const char* text) { return std::strpbrk(text, "\r\n") != nullptr; }

// The loopback range and "localhost" never go through a proxy; the user's own
// no-proxy list (libcurl's variables) still applies beside them.
std::string NoProxyList()
{
    const char* own = std::getenv("no_proxy");
    if (!own || !own[0]) own = std::getenv("NO_PROXY");
    std::string list = own ? own : "";
    if (list == "*") return list;
    if (!list.empty()) list += ",";
    return list + "localhost,127.0.0.0/8,::1";
}

// The scheme of a URL libcurl's parser accepted; false when it has none.
bool SchemeOf(const std::string& url, std::string* scheme)
{
    CURLU* handle = curl_url();
    if (!handle) return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    char* part = nullptr;
    if (ok) ok = curl_url_get(handle, CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part;
    if (ok) *scheme = part;
    curl_free(part);
    curl_url_cleanup(handle);
    return ok;
}

// libcurl opens its sockets without close-on-exec: a program launched while
// a download runs on another thread would hold the connection open.
curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address)
{
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

bool IsHttpScheme(const std::string& scheme)
{
    return curl_strequal(scheme.c_str(), "http") || curl_strequal(scheme.c_str(), "https");
}

std::string FormatRange(const ByteRange& range)
{
    char text[64];
    std::snprintf(text, sizeof text, "Range: bytes=%lld-%lld", static_cast<long long>(range.first),
                  static_cast<long long>(range.last));
    return text;
}

// Adds the method, body and header lines the callback asks for. False when a
// text would break the request apart (a line break inside a header value).
bool AddMethodAndHeaders(DownloadCallback* callback, Request* request)
{
    if (const char* body = callback->GetPostBody()) {
        const char* type = callback->GetContentType();
        if (!type) type = "text/html";
        if (HasLineBreak(type)) return false;
        request->isPost = true;
        request->postBody = std::string(body) + "\r\n";
        request->headers.push_back(std::string("Content-type: ") + type);
        // No 100-continue round trip before the body.
        request->headers.push_back("Expect:");
    } else if (!callback->WantBody()) {
        request->isHead = true;
    }
    if (const char* since = callback->GetIfModifiedSince()) {
        if (HasLineBreak(since)) return false;
        request->headers.push_back(std::string("If-Modified-Since: ") + since);
    }
    ByteRange range = callback->GetRange();
    if (range.first != -1 || range.last != -1) request->headers.push_back(FormatRange(range));
    Cookie cookie = callback->GetCookie();
    if (cookie.name && cookie.value) {
        if (HasLineBreak(cookie.name) || HasLineBreak(cookie.value)) return false;
        request->headers.push_back(std::string("Cookie: ") + cookie.name + "=" + cookie.value);
    }
    return true;
}

// One request in flight: libcurl's handle, what has been collected of the
// final response, and whether the completion code has been delivered.
class Transfer
{
public:
    Transfer(Request request, DownloadCallback* callback, System::MainThreadPoster poster)
        : m_request(std::move(request)), m_callback(callback), m_poster(poster)
    {
    }

    // Runs the transfer to its end; the completion has been delivered then.
    int32_t Run();

private:
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* context);
    static size_t BodyCallback(char* data, size_t size, size_t count, void* context);
    static int ProgressCallback(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
                                curl_off_t uploaded);

    bool Configure(CURL* handle, curl_slist** headers);
    size_t OnHeaderLine(const char* line, size_t length);
    bool OnBodyPiece(const char* data, size_t length);
    bool IsIdleTooLong(curl_off_t downloaded, curl_off_t uploaded);
    bool DeliverResponse();
    bool DeliverPiece(const void* data, size_t length);
    void Complete(int32_t code);
    int32_t CodeForFailure() const;
    void FinishAfterPerform(CURLcode result);

    // Runs one step of callback operations where the callback expects them:
    // on the main thread through the poster, waiting for it, or right here.
    template <class Step> void Invoke(Step& step);

    Request m_request;
    DownloadCallback* m_callback;
    System::MainThreadPoster m_poster;

    Response m_response;
    bool m_statusSeen = false;
    bool m_atResponseStart = true;
    bool m_sawLocation = false;
    size_t m_headerBytes = 0;
    bool m_headerOverflow = false;
    bool m_responseDelivered = false;
    bool m_bodyWanted = false;
    bool m_dataDelivered = false;
    bool m_completed = false;
    int32_t m_code = k_completeFailed;

    uint64_t m_lastActivityMs = 0;
    curl_off_t m_lastDownloaded = 0;
    curl_off_t m_lastUploaded = 0;
};

template <class Step> void Transfer::Invoke(Step& step)
{
    struct Posted
    {
        Step* step;
        Thread::REvent done;
    };
    Posted posted{&step, {}};
    if (!m_poster || !Thread::CreateEvent(&posted.done)) {
        step();
        return;
    }
    m_poster(
        [](void* data) {
            Posted* call = static_cast<Posted*>(data);
            (*call->step)();
            Thread::SignalEvent(&call->done);
        },
        &posted);
    Thread::WaitEvent(&posted.done);
    Thread::CloseEvent(&posted.done);
}

void Transfer::Complete(int32_t code)
{
    if (m_completed) return;
    m_completed = true;
    m_code = code;
    auto step = [this, code] { m_callback->OnComplete(code); };
    Invoke(step);
}

bool Transfer::DeliverResponse()
{
    m_responseDelivered = true;
    auto step = [this] { m_bodyWanted = ProcessResponse(m_response, m_callback); };
    Invoke(step);
    if (!m_bodyWanted) {
        // ProcessResponse delivered the code itself.
        m_completed = true;
        m_code = CompletionCodeForStatus(m_response.status);
    }
    return m_bodyWanted;
}

bool Transfer::DeliverPiece(const void* data, size_t length)
{
    m_dataDelivered = true;
    bool accepted = false;
    bool cancelled = false;
    auto step = [&] {
        accepted = m_callback->OnData(data, static_cast<int32_t>(length));
        cancelled = m_callback->IsCancelled();
    };
    Invoke(step);
    if (cancelled) {
        Complete(k_completeCancelled);
        return false;
    }
    if (!accepted) {
        Complete(k_completeRefused);
        return false;
    }
    return true;
}

size_t Transfer::HeaderCallback(char* data, size_t size, size_t count, void* context)
{
    return static_cast<Transfer*>(context)->OnHeaderLine(data, size * count);
}

size_t Transfer::BodyCallback(char* data, size_t size, size_t count, void* context)
{
    size_t length = size * count;
    return static_cast<Transfer*>(context)->OnBodyPiece(data, length) ? length : 0;
}

int Transfer::ProgressCallback(void* context, curl_off_t, curl_off_t downloaded, curl_off_t,
                               curl_off_t uploaded)
{
    return static_cast<Transfer*>(context)->IsIdleTooLong(downloaded, uploaded) ? 1 : 0;
}

bool Transfer::IsIdleTooLong(curl_off_t downloaded, curl_off_t uploaded)
{
    uint64_t now = NowMs();
    if (downloaded != m_lastDownloaded || uploaded != m_lastUploaded) {
        m_lastDownloaded = downloaded;
        m_lastUploaded = uploaded;
        m_lastActivityMs = now;
    }
    return m_request.timeoutMs != 0 && now - m_lastActivityMs > m_request.timeoutMs;
}

// Collects the final response's status line and fields. Each status line
// starts the collection again, so redirects and interim (1xx) responses do not
// leak into it; the response is handed over once its headers are complete.
size_t Transfer::OnHeaderLine(const char* line, size_t length)
{
    m_lastActivityMs = NowMs();
    const bool endOfHeaders = length <= 2 && (length == 0 || line[0] == '\r' || line[0] == '\n');
    // Only the first line of a response is its status line (the next
    // response's follows a blank line): a field that begins like one is a
    // field, not a new response.
    const bool atResponseStart = m_atResponseStart;
    m_atResponseStart = endOfHeaders;
    int32_t status = 0;
    if (atResponseStart && ParseStatusLine(line, length, &status)) {
        m_response = Response{status, {}};
        m_statusSeen = true;
        m_sawLocation = false;
        m_headerBytes = 0;
        return length;
    }
    if (!m_statusSeen || m_responseDelivered) return length;
    m_headerBytes += length;
    if (m_headerBytes > kMaxHeaderBytes) {
        m_headerOverflow = true;
        return 0;
    }
    HeaderField field;
    if (SplitHeaderField(line, length, &field)) {
        if (curl_strequal(field.name.c_str(), "Location")) m_sawLocation = true;
        m_response.fields.push_back(std::move(field));
        return length;
    }
    if (!endOfHeaders) return length; // a line that is not a field: skipped
    if (m_response.status >= 100 && m_response.status <= 199) return length;
    // libcurl follows a redirect with a location; its own status line comes next.
    if (m_response.status >= 300 && m_response.status <= 399 && m_response.status != 304 && m_sawLocation)
        return length;
    return DeliverResponse() ? length : 0;
}

bool Transfer::OnBodyPiece(const char* data, size_t length)
{
    m_lastActivityMs = NowMs();
    if (!m_responseDelivered && !DeliverResponse()) return false;
    if (length == 0) return true;
    return DeliverPiece(data, length);
}

// Every failure once the transfer runs counts as a failed transfer, out of
// memory included: libcurl reports a response header beyond its limit so.
int32_t Transfer::CodeForFailure() const
{
    return m_request.synchronous ? k_completeNetworkError : k_completeFailed;
}

void Transfer::FinishAfterPerform(CURLcode result)
{
    if (m_completed) return;
    if (result != CURLE_OK || m_headerOverflow) {
        Complete(CodeForFailure());
        return;
    }
    if (!m_responseDelivered && !DeliverResponse()) return;
    // An empty body is still handed over once in the synchronous mode.
    if (m_request.synchronous && !m_dataDelivered) {
        static const char kNothing[1] = {0};
        if (!DeliverPiece(kNothing, 0)) return;
    }
    Complete(k_completeOK);
}

bool Transfer::Configure(CURL* handle, curl_slist** headers)
{
    for (const std::string& line : m_request.headers) {
        curl_slist* grown = curl_slist_append(*headers, line.c_str());
        if (!grown) return false;
        *headers = grown;
    }
    std::string noProxy = NoProxyList();
    bool ok = curl_easy_setopt(handle, CURLOPT_URL, m_request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str()) == CURLE_OK &&
              // A proxy's answer to opening an https tunnel is not the response.
              curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OpenCloseOnExecSocket) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, HeaderCallback) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_HEADERDATA, this) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, BodyCallback) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, ProgressCallback) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this) == CURLE_OK;
    if (ok && m_request.timeoutMs != 0)
        ok = curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_request.timeoutMs)) == CURLE_OK;
    if (ok && *headers) ok = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, *headers) == CURLE_OK;
    if (ok && m_request.isHead) ok = curl_easy_setopt(handle, CURLOPT_NOBODY, 1L) == CURLE_OK;
    if (ok && m_request.isPost) {
        ok = curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(m_request.postBody.size())) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, m_request.postBody.c_str()) == CURLE_OK;
    }
    return ok;
}

int32_t Transfer::Run()
{
    if (!m_request.isHttp) {
        // Answered as a response that is not HTTP; nothing is read or sent.
        DeliverResponse();
        return m_code;
    }
    CURL* handle = EnsureCurl() ? curl_easy_init() : nullptr;
    curl_slist* headers = nullptr;
    if (!handle || !Configure(handle, &headers)) {
        Complete(k_completeFailed);
    } else {
        m_lastActivityMs = NowMs();
        CURLcode result = curl_easy_perform(handle);
        FinishAfterPerform(result);
    }
    if (handle) curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    return m_code;
}

uint32_t RunDetachedTransfer(void* data)
{
    std::unique_ptr<Transfer> transfer(static_cast<Transfer*>(data));
    transfer->Run();
    return 0;
}

} // namespace

bool BuildRequest(const char* url, DownloadCallback* callback, Request* request)
{
    if (!url || !callback) return false;
    request->url = EscapeURL(url, std::strlen(url));
    std::string scheme;
    if (!SchemeOf(request->url, &scheme)) return false;
    request->isHttp = IsHttpScheme(scheme);
    request->timeoutMs = callback->GetTimeoutMs();
    if (!AddMethodAndHeaders(callback, request)) return false;
    request->synchronous = callback->IsSynchronous();
    return true;
}

bool DownloadWithCurl(const char* url, DownloadCallback* callback)
{
    Request request;
    if (!BuildRequest(url, callback, &request)) return false;
    if (request.synchronous) {
        Transfer transfer(std::move(request), callback, nullptr);
        return transfer.Run() == k_completeOK;
    }
    auto transfer = std::make_unique<Transfer>(std::move(request), callback, System::GetMainThreadPoster());
    if (!Thread::CreateDetached(RunDetachedTransfer, transfer.get(), "URL download")) return false;
    transfer.release(); // the worker owns it now
    return true;
}

} // namespace Varnholt::URL
