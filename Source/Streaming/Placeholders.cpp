// The answers of a build without streaming. Each function leaves this file
// when the part of streaming that owns it is built.
#include "Streaming/StreamingServices.h"

bool InitializeStreaming(const char*, const char*, const char*, const char*, bool) { return false; }

void StopStreamingDownloads() {}

// Nothing is cached, so nothing needs setting up: the reads go to the disk.
bool InitializePrereadCache(std::uint32_t, std::uint32_t) { return true; }

void ShutdownPrereadCache() {}

void SetStreamingBackgroundDownload(bool, bool) {}

bool ResetStreamingPreloadRequests() { return true; }

void Tracker::SetApplication(const char*) {}
void Tracker::SetVersion(const char*) {}
void Tracker::SetLanguage(const char*) {}
void Tracker::SendStage(std::int32_t, std::int32_t, std::int32_t) {}
void Tracker::SendMessage(const char*) {}
void Tracker::Disable() {}
