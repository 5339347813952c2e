// The statistics announce: the stage and outcome of a streamed run, and the
// streaming statistics, sent to a statistics endpoint as a pair of HTTP GET
// requests in the form of a tracker announce (a started request carrying the
// report in its query, then a stopped one without it).
//
// The endpoint is chosen once, by the first language that names a region of
// the endpoint table (the setting k_statisticsEndpointsFile). Without an
// endpoint, and after Disable, nothing is ever sent. An announce never fails
// its caller and blocks it for at most its two requests' time-outs.
//
// Thread safety: none. The state is set before the first announce, and
// announces run on one thread (the install thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "System/Thread/Thread.h"
#include "Streaming/URL/DownloadURL.h"

namespace Tracker
{

// The endpoint table, below the program's settings folder.
constexpr const char* k_statisticsEndpointsFile = "StatisticsEndpoints.txt";
// Larger files are not endpoint tables; they are refused before they are read.
constexpr std::uint32_t k_maximumEndpointsFileSize = 65536;

// Texts are kept cut to 1023 characters.
void SetApplication(const char* application);
void SetVersion(const char* version);
// Stores the language; when no endpoint was chosen yet, a locale of the table
// chooses it (any other leaves it unchosen for a later call).
void SetLanguage(const char* locale);
// Announces ",stg=<stage>,sta=<status>" and ",err=<error>" when error is not 0.
void SendStage(std::int32_t stage, std::int32_t status, std::int32_t error);
// Announces ",msg=<text>".
void SendMessage(const char* text);
// No announce is sent for the rest of the process.
void Disable();

// The receiver of the announce's requests: the response is collected and
// never read.
class TrackerHttpDataDownloadCallBack : public Varnholt::URL::DownloadCallback
{
public:
    TrackerHttpDataDownloadCallBack();
    ~TrackerHttpDataDownloadCallBack() override;
    TrackerHttpDataDownloadCallBack(const TrackerHttpDataDownloadCallBack&) = delete;
    TrackerHttpDataDownloadCallBack& operator=(const TrackerHttpDataDownloadCallBack&) = delete;

    bool WantBody() override { return true; }
    std::uint32_t GetTimeoutMs() override { return timeout; }
    bool IsSynchronous() override { return synchronous; }
    bool OnData(const void* bytes, std::int32_t length) override;
    void OnComplete(std::int32_t code) override;
    virtual void SetTimeoutMs(std::uint32_t milliseconds) { timeout = milliseconds; }

    // Sends one request and waits for its end when it was sent.
    void Send(const std::string& url);

    std::string text;
    std::uint32_t timeout = 10000;
    Varnholt::Thread::REvent done;
    bool synchronous = true;

private:
    bool m_haveEvent = false;
    bool m_completed = false;
};

// Endpoints by region ("US", "EU", "KR", "CN", "TW").
using EndpointTable = std::map<std::string, std::string>;

// The region of a locale (compared ignoring case), or "" for none.
const char* RegionOfLocale(const char* locale);
// Parses endpoint-file text ("name=value" lines, '#' comments); false, with
// the table emptied, for a line without '=' or a name given twice.
bool ParseEndpointTable(const char* text, std::size_t length, EndpointTable& table);

// Every byte that is not a digit, an ASCII letter, '_', '.', '-' or '/'
// becomes '%' and two upper-case hexadecimal digits.
std::string Escape(const char* bytes, std::size_t length);
// The statistics text as it goes into the query: the bytes that would end or
// change the query ('&', '#', '+', '%', the space, bytes below 0x21 and above
// 0x7E) escaped, everything else unchanged.
std::string EscapeStatisticsText(const std::string& text);

// Test hooks. Endpoints makes the table the given one instead of the file's
// (null: read the file again). Fingerprint replaces the machine fingerprint
// that the peer id comes from (null: the real one). Reset forgets the texts,
// the endpoint, the disabled flag, the peer id and the key.
void SetEndpointsForTesting(const EndpointTable* table);
void SetFingerprintForTesting(bool (*fingerprint)(std::uint8_t out[16]));
void ResetForTesting();
// The endpoint chosen, "" when none.
std::string EndpointForTesting();

} // namespace Tracker
