// The install engine's calls into the announce and the read-ahead cache.

#include "Streaming/Engine/StreamingEngineCalls.h"

#include <cstdio>

#include "Streaming/Preread/PrereadCache.h"
#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Tracker/Tracker.h"
#include "System/File/StreamingSeam.h"

bool StartReadAheadCache() { return InitializePrereadCache(k_prereadBlockSize, k_prereadTotalBytes); }

void AnnounceInstallStart(const char* localeCode, std::int32_t versionNumber)
{
    // Reports are only made while streaming, as only then is there anything
    // of the statistics service's concern.
    if (!IsStreamingActive()) return;
    Tracker::SetApplication("TOPA");
    Tracker::SetLanguage(localeCode);
    char version[16];
    std::snprintf(version, sizeof version, "%d", versionNumber);
    Tracker::SetVersion(version);
    Tracker::SendStage(0, 0, 0);
}

void AnnounceInstallOutcome(std::int32_t status)
{
    if (!IsStreamingActive()) return;
    Tracker::SendMessage(StreamingStatisticsText().c_str());
    Tracker::SendStage(2, status, 0);
}

void StopReadAheadCache() { ShutdownPrereadCache(); }

void DisableAnnounce() { Tracker::Disable(); }
