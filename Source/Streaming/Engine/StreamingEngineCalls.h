// The calls the install engine makes into the announce and the read-ahead
// cache, with the values it makes them with: start-up creates the cache,
// the install thread announces the start and the outcome of a streamed
// install, and shutdown frees the cache and silences the announce.
//
// Thread safety: as the functions called (start-up and shutdown on the main
// thread, the announces on the install thread).
#pragma once

#include <cstdint>

// The read-ahead cache of start-up: 2048 slots of 64 KiB.
constexpr std::uint32_t k_prereadBlockSize = 65536;
constexpr std::uint32_t k_prereadTotalBytes = 134217728;
// Start-up's error when the cache cannot be created.
constexpr const char* k_prereadFailureText =
    "Unable to initialize read ahead caching. Please check your Internet connection. If this problem "
    "persists, please contact Varnholt Technical Support.";

// Start-up: creates the read-ahead cache; false is start-up's error above.
bool StartReadAheadCache();
// Install thread, before the install: while streaming is active, sets the
// application "TOPA", the language (the product's locale code) and the
// version (the fourth number of the application's version, -1 when it cannot
// be read), then announces stage 0.
void AnnounceInstallStart(const char* localeCode, std::int32_t versionNumber);
// Install thread, after the install: while streaming is active, announces the
// streaming statistics text, then stage 2 with the status (0 complete, 1
// cancel requested, 2 failed).
void AnnounceInstallOutcome(std::int32_t status);
// Shutdown, first step: stops and frees the read-ahead cache.
void StopReadAheadCache();
// Shutdown of a streamed game install: no announce is sent any more.
void DisableAnnounce();
