// The streaming subsystem's entry points that the install engine calls:
// starting streaming, the read-ahead cache, progress reports and statistics,
// the download queues, the URL cache and the statistics announce.
//
// Until streaming is built, each answers as a build without streaming does:
// streaming never starts, the read-ahead cache starts without setting
// anything up, and every other call does nothing. IsStreamingActive lives in
// the core's streaming seam (System/File/StreamingSeam.h).
#pragma once

#include "Streaming/Progress/StreamingProgress.h" // SetStreamingProgressCallback, StreamingStatisticsText
#include "Streaming/URL/DownloadURL.h"             // Varnholt::URL::DisableURLCache

#include <cstdint>
#include <string>

// Starts streaming for a manifest (a path or URL). The engine passes
// (manifest, null, null, data folder or null, false).
bool InitializeStreaming(const char* manifest, const char* storagePath = nullptr,
                         const char* instanceSuffix = nullptr, const char* dataFolder = nullptr,
                         bool keepExisting = false);
// Stops the downloads; streaming is inactive afterwards.
void StopStreamingDownloads();

// The read-ahead cache: blocks of blockSize bytes, totalBytes in all.
bool InitializePrereadCache(std::uint32_t blockSize, std::uint32_t totalBytes);
// Stops the cache's thread and frees it; nothing when it never started.
void ShutdownPrereadCache();

// Background downloading on or off, optionally resetting the progress.
void SetStreamingBackgroundDownload(bool enable, bool resetProgress);
// Empties the preload requests; true.
bool ResetStreamingPreloadRequests();

// The statistics announce.
namespace Tracker
{
void SetApplication(const char* name);
void SetVersion(const char* version);
void SetLanguage(const char* locale);
void SendStage(std::int32_t stage, std::int32_t status, std::int32_t error);
void SendMessage(const char* text);
void Disable();
} // namespace Tracker
