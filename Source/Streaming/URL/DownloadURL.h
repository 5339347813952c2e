// The one entry point for every HTTP transfer of the program: DownloadURL
// builds a request from a DownloadCallback's answers, runs it and reports the
// response to the same callback, ending each request that was sent with
// exactly one completion code.
//
// Thread safety: DownloadURL keeps no state between calls (apart from the
// connections that the shipped transport may reuse) and may run on several
// threads at once. A callback object is used by one transfer at a time.
#pragma once

#include <cstdint>

namespace Varnholt::URL
{

// Completion codes passed to DownloadCallback::OnComplete.
inline constexpr int32_t k_completeOK = 0;         // transfer complete, body accepted
inline constexpr int32_t k_completeFailed = 1;     // failed, not HTTP, or a status without its own code
inline constexpr int32_t k_completeNotFound = 3;   // status 404
inline constexpr int32_t k_completeNotModified = 4; // status 304
inline constexpr int32_t k_completeRefused = 5;    // OnData refused a piece
inline constexpr int32_t k_completeForbidden = 6;  // status 403
inline constexpr int32_t k_completeNetworkError = 8; // synchronous transfer failed (unreachable, time-out...)
inline constexpr int32_t k_completeCancelled = 9;  // IsCancelled answered true after a piece
inline constexpr int32_t k_completeBadRequest = 10; // status 400

struct ByteRange
{
    int64_t first;
    int64_t last;
};

struct Cookie
{
    const char* name;
    const char* value;
};

// The receiver of one download. The object belongs to the caller and must live
// until OnComplete has been called (synchronous: until DownloadURL returns).
// The request-side questions are asked on the thread that calls DownloadURL,
// before anything is sent.
class DownloadCallback
{
public:
    virtual ~DownloadCallback() = default;

    // Text of the "If-Modified-Since" header, sent unchanged; null sends none.
    virtual const char* GetIfModifiedSince() { return nullptr; }
    // False turns a request without a body into a HEAD request.
    virtual bool WantBody() { return true; }
    virtual void OnLastModified(const char* /*value*/) {}
    virtual void OnContentLength(int64_t /*length*/) {}
    // Called for a success status (200 to 299) before the header fields.
    virtual void OnResponseOK() {}
    // The final response's status; -1 when the answer was not HTTP.
    virtual void OnStatusCode(int32_t /*status*/) {}
    // Connecting must finish within this time, and a transfer fails when no
    // byte arrives for this long; a transfer that keeps receiving is never
    // cut. 0 sets no limit of its own.
    virtual uint32_t GetTimeoutMs() { return 60000; }
    // {-1, -1} sends no "Range" header.
    virtual ByteRange GetRange() { return {-1, -1}; }
    // Asked after every piece of the body; true ends the transfer with 9.
    virtual bool IsCancelled() { return false; }
    virtual bool IsSynchronous() { return false; }
    // A text turns the request into a POST of the text followed by CR LF.
    virtual const char* GetPostBody() { return nullptr; }
    // Type of the POST body; null sends "text/html".
    virtual const char* GetContentType() { return nullptr; }
    // Sent as "Cookie: name=value" only when both parts are non-null.
    virtual Cookie GetCookie() { return {nullptr, nullptr}; }
    // One piece of the body (length 0 once for an empty body in the
    // synchronous mode); false refuses it and ends the transfer with 5.
    virtual bool OnData(const void* bytes, int32_t length) = 0;
    virtual void OnComplete(int32_t code) = 0;
};

// What performs DownloadURL's requests. The shipped one is libcurl; tests of
// the layers above install a scripted one. Same contract as DownloadURL.
using Transport = bool (*)(const char* url, DownloadCallback* callback);
// Installs the transport (null restores the shipped one) and returns the one
// that was installed before. Set it before downloads start.
Transport SetTransport(Transport transport);

// Keeps responses out of any cache. libcurl keeps no response cache, so this
// only records that it was asked for; calls after the first do nothing.
void DisableURLCache();

} // namespace Varnholt::URL


// Runs the request described by the callback against the URL (UTF-8 text).
//
// Synchronous mode (IsSynchronous true): the transfer runs on the calling
// thread with every callback operation; true only when it completed with 0;
// OnComplete has run before the return whenever the request could be built.
// Asynchronous mode: true once the transfer is running on a worker of its
// own; the response side of the callback then runs on the main thread
// through the core's main-thread poster (on the worker when none is set), and
// OnComplete follows later.
// In both modes false without any OnComplete means the URL or the request
// could not be built.
bool DownloadURL(const char* url, Varnholt::URL::DownloadCallback* callback);
