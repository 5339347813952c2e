// The streaming subsystem's entry points that the install engine calls:
// starting streaming, the read-ahead cache, progress reports and statistics,
// the download queues, the URL cache and the statistics announce.
//
// Streaming's start and stop are in Streaming.cpp, the download queues'
// switches in Downloads/DownloadQueues.cpp; the others are declared beside
// their code and included here. IsStreamingActive lives in the core's
// streaming seam (System/File/StreamingSeam.h).
#pragma once

#include "Streaming/Preread/PrereadCache.h"       // InitializePrereadCache, ShutdownPrereadCache
#include "Streaming/Progress/StreamingProgress.h" // SetStreamingProgressCallback, StreamingStatisticsText
#include "Streaming/Tracker/Tracker.h"            // the statistics announce
#include "Streaming/URL/DownloadURL.h"            // Varnholt::URL::DisableURLCache

#include <cstdint>
#include <string>

// Starts streaming for a manifest (a path or URL). The engine passes
// (manifest, null, null, data folder or null, false).
bool InitializeStreaming(const char* manifest, const char* storagePath = nullptr,
                         const char* instanceSuffix = nullptr, const char* dataFolder = nullptr,
                         bool keepExisting = false);
// Stops the downloads; streaming is inactive afterwards.
void StopStreamingDownloads();

// Background downloading on or off, optionally resetting the progress.
void SetStreamingBackgroundDownload(bool enable, bool resetProgress);
// Empties the preload requests; true.
bool ResetStreamingPreloadRequests();
