// The answers of a build without streaming. Each function leaves this file
// when the part of streaming that owns it is built.
#include "Streaming/StreamingServices.h"

bool InitializeStreaming(const char*, const char*, const char*, const char*, bool) { return false; }

void StopStreamingDownloads() {}

void SetStreamingBackgroundDownload(bool, bool) {}

bool ResetStreamingPreloadRequests() { return true; }
