// Range downloads: the background download threads fetch one byte range of a
// streamed file at a time through FetchRange, from a local mirror for
// "file://" sources and with HTTP range requests for "http://" and "https://"
// ones. For a file with a transport the range is mapped onto the server's
// layout (TransportLayout.h), every chunk received is checked and the MD5
// texts are stripped before anything reaches the caller's buffer.
//
// A failed fetch writes a line to "Logs/Streaming_Error.log" and leaves an
// error record of source 21 ("<error> - <URL>", with the completion code) on
// the calling thread, which the install shows to explain a failed install.
//
// Thread safety: each fetch owns its callback and runs on the calling thread;
// several threads may fetch at once.
#pragma once

#include <cstdint>
#include <string>

#include "Streaming/Downloads/TransportLayout.h"
#include "Streaming/Manifests/ManifestItems.h"
#include "Streaming/URL/DownloadURL.h"
#include "System/Thread/Thread.h"

namespace Varnholt::File::Transport
{

// What a download needs to know of a file.
struct TransportSource
{
    const Manifests::TransportItem* transport = nullptr; // null: the file is served as it is
    std::string url;
    std::uint32_t attempts = 0; // tries per request (the server's maxretry)
};

// Collects exactly the bytes of one requested range.
class TransportHttpCallback : public URL::DownloadCallback
{
public:
    // expectedLength: bytes the caller expects, reserved up front.
    explicit TransportHttpCallback(std::uint32_t expectedLength = 0);
    ~TransportHttpCallback() override;
    TransportHttpCallback(const TransportHttpCallback&) = delete;
    TransportHttpCallback& operator=(const TransportHttpCallback&) = delete;

    std::uint32_t GetTimeoutMs() override { return timeoutMs; }
    URL::ByteRange GetRange() override;
    // Also true once the downloads stop: a server that trickles its answer
    // would otherwise hold the stop until the whole range arrived.
    bool IsCancelled() override;
    bool IsSynchronous() override { return true; }
    // Never null, so every request carries the cookie header.
    URL::Cookie GetCookie() override { return {cookieName.c_str(), cookieValue.c_str()}; }
    // Keeps at most the range's bytes; more sets overflow. Always accepts.
    bool OnData(const void* bytes, std::int32_t length) override;
    // Codes 0 and 9 count as success (9: the range arrived, the rest was cut).
    void OnComplete(std::int32_t code) override;

    void SetRange(std::uint64_t rangeFirst, std::uint64_t rangeLast);
    void SetCookie(const char* name, const char* value);
    void SetTimeoutMs(std::uint32_t milliseconds) { timeoutMs = milliseconds; }

    // Clears what one attempt leaves behind: data, counts and flags.
    void Reset();
    // True once OnComplete has run since the last Reset.
    bool Completed() const { return completed; }
    // Waits for the completion signal (given before a synchronous DownloadURL
    // returns, so this does not block after a completed request).
    void WaitDone();

    std::string cookieName;
    std::string cookieValue;
    std::string data;
    std::uint32_t received = 0;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t timeoutMs = 10000;
    Thread::REvent done;
    std::uint8_t overflow = 0;
    std::uint32_t code = 0;
    std::uint8_t success = 0;

private:
    std::uint64_t RangeLength() const { return last >= first ? last - first + 1 : 0; }

    bool doneCreated = false;
    bool completed = false;
};

// Fetches length bytes at offset of the file into destination (which holds at
// least length bytes). fileSize is the file's size in the manifest. True only
// when exactly the file's bytes arrived.
bool FetchRange(const TransportSource& source, void* destination, std::uint64_t fileSize,
                std::uint64_t offset, std::uint32_t length);

// The scheme handlers of FetchRange.
// The URL after "file://" names a local file holding the file as it is.
bool ReadLocalRange(const TransportSource& source, void* destination, std::uint64_t fileSize,
                    std::uint64_t offset, std::uint32_t length);
bool HttpRangeFetch(const TransportSource& source, void* destination, std::uint64_t fileSize,
                    std::uint64_t offset, std::uint32_t length);

} // namespace Varnholt::File::Transport
