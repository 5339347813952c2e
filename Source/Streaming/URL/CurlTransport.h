// The shipped transport of DownloadURL: libcurl's easy interface, one handle
// per call, http and https only (redirects too, at most 10), no cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Streaming/URL/DownloadURL.h"

namespace Varnholt::URL
{

// A request as the callback described it, built before anything is sent.
struct Request
{
    std::string url;   // escaped, parsed by libcurl's URL parser
    bool isHttp = true; // false: any other scheme, answered as "not HTTP"
    bool isHead = false;
    bool isPost = false;
    std::string postBody; // the text followed by CR LF
    std::vector<std::string> headers; // raw header lines, without CR LF
    uint32_t timeoutMs = 0;
    bool synchronous = false;
};

// Asks the callback for the request. False when the URL or the request cannot
// be built (nothing is sent and OnComplete is not called).
bool BuildRequest(const char* url, DownloadCallback* callback, Request* request);

// The libcurl transport; the contract of DownloadURL.
bool DownloadWithCurl(const char* url, DownloadCallback* callback);

} // namespace Varnholt::URL
