// Streaming progress: the bytes the streaming layer has received and found
// already complete, a transfer rate from a ring of samples taken at most
// every 500 ms, and reports of both to one registered callback; and the
// statistics text sent with the statistics announce.
//
// Thread safety: the counters are atomics; the ring has a small lock of its
// own under which nothing else is taken. The callback runs on the download
// threads, with the storage lock held: it must not block, and hands its work
// to the main thread itself.
#pragma once

#include <cstdint>
#include <string>

// (base, completed, received, bytes per second); base is always 0.
using StreamingProgressCallback = void (*)(std::uint64_t base, std::uint64_t completed, std::uint64_t received,
                                           std::int32_t bytesPerSecond);

// Stores the callback; null stops the reports.
void SetStreamingProgressCallback(StreamingProgressCallback callback);

// "b,<rate>", then ",<location>,<requests>,<0|1>" for every server of the
// manifest registry that was asked for a file, in the registry's order.
std::string StreamingStatisticsText();

class StreamingProgress
{
public:
    // Samples kept for the rate.
    static constexpr std::uint32_t k_sampleCount = 11;
    // No report within this many milliseconds of the last (re)start.
    static constexpr std::uint32_t k_quietStart = 4999;
    // Samples (and so reports from downloads) at most this often.
    static constexpr std::uint32_t k_sampleInterval = 500;

    // Reports now: nothing while disabled, without a callback, or within 5 s
    // of the last (re)start.
    static void Notify();
    // Bytes of preload ranges found already complete.
    static void AddCompleted(std::uint32_t bytes);
    // Bytes of downloaded blocks handed to the writer (0: a sample only).
    static void AddReceived(std::int32_t bytes);
    // Counters and ring to 0, disabled, restarted now; the callback stays.
    static void Reset();
    // Restarts now, takes a sample and turns reports on.
    static void Enable();
    // Turns reports off; with reset, Reset as well.
    static void Disable(bool reset);
    // Bytes per second between the oldest sample and the one before the newest.
    static std::uint32_t Rate();

    struct Testing
    {
        // Replaces the millisecond clock (null restores the monotonic clock).
        static void SetClock(std::uint32_t (*clock)());
        // Back to the state at program start: reset, no callback, real clock.
        static void ResetAll();
        static std::uint64_t Completed();
        static std::uint64_t Received();
    };
};
