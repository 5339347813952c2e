// The readers of the four manifest kinds, from files ("direct") or over HTTP
// ("indirect"), into the registry (Manifests.h):
//
// - top-level manifests: "key=value" items (file, server, serverpath,
//   timeslot, transport, parameter) and "manifest=" lines naming further
//   top-level manifests; "version=1" turns the rest into a file manifest;
// - file manifests: "name;size;fileversion;flags" lines, with "source",
//   "sourcemanifest", "transportmanifest", "manifest" (the next file
//   manifest), "isTrial" and "bgpreloadsleep" lines;
// - source manifests: "id;url" lines naming server paths;
// - transport manifests: "name;md5size;splitsize;..." lines.
//
// Every failure is recorded in the calling thread's error record with
// source 20 and answers false; the items read until then stay in the
// registry. The buffer readers write NUL characters into their text, which
// must have a NUL at text[length].
//
// What a manifest may name is bounded: file names stay inside the folder
// they are resolved against, a manifest read over the network names further
// manifests and servers only by http:// or https:// URLs, chains through
// "manifest" lines end after 8 manifests or at one already being read, and
// a manifest text holds at most 64 MiB.
//
// Thread safety: a read runs on one thread; the registry has no lock (see
// Manifests.h).
#pragma once

#include <cstdint>
#include <string>

#include "Streaming/URL/DownloadURL.h"
#include "System/Thread/Thread.h"

class Manifests;

namespace ManifestInfo
{
bool ReadDirectFileFromBuffer(Manifests* registry, char* text, std::uint32_t length);
}

namespace FileManifest
{
bool ReadDirectFile(const char* path);
bool ReadIndirectFile(const char* url);
bool ReadDirectFileFromBuffer(char* text, std::uint32_t length);
} // namespace FileManifest

namespace SourceManifest
{
// Empty or null: nothing to read, true.
bool Initialize(const char* pathOrUrl);
bool ReadDirectfile(char* text, std::uint32_t length);
bool ReadIndirectFile(const char* url);
} // namespace SourceManifest

namespace Transport
{
// Empty or null: nothing to read, true.
bool Initialize(const char* pathOrUrl);
bool ReadDirectFile(char* text, std::uint32_t length);
bool ReadIndirectFile(const char* url);
} // namespace Transport

namespace System_Streaming
{

// Collects one downloaded manifest: a synchronous download with a 3-second
// time-out. A text that grows beyond the manifest limit is refused, which
// ends the transfer with code 5.
class HttpCallback : public Varnholt::URL::DownloadCallback
{
public:
    HttpCallback();
    ~HttpCallback() override;
    HttpCallback(const HttpCallback&) = delete;
    HttpCallback& operator=(const HttpCallback&) = delete;

    bool WantBody() override { return true; }
    std::uint32_t GetTimeoutMs() override { return timeout; }
    bool IsSynchronous() override { return true; }
    bool OnData(const void* bytes, std::int32_t length) override;
    void OnComplete(std::int32_t code) override;
    void SetTimeoutMs(std::uint32_t milliseconds) { timeout = milliseconds; }

    std::string text;
    std::uint32_t total = 0;
    std::int32_t code = 0;
    std::uint32_t timeout = 3000;
    Varnholt::Thread::REvent done;
    bool doneCreated = false;
};

} // namespace System_Streaming
