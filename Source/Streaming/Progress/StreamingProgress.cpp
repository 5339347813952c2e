// Streaming progress and the statistics text.

#include "Streaming/Progress/StreamingProgress.h"

#include <atomic>
#include <mutex>

#include "Streaming/Manifests/Manifests.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace
{

// Holds the running total at a moment, not the bytes since the previous sample; Rate subtracts two
// totals.
struct Sample
{
    std::uint64_t received = 0;
    std::uint32_t time = 0; // 0: an empty slot
};

std::atomic<std::uint64_t> g_completed{0};
std::atomic<std::uint64_t> g_received{0};
// Serves both the quiet time in Notify and the single-sample case in Rate.
std::atomic<std::uint32_t> g_start{0};
std::atomic<bool> g_enabled{false};
std::atomic<StreamingProgressCallback> g_callback{nullptr};
std::atomic<std::uint32_t (*)()> g_clock{nullptr};

// The ring of received-byte samples and the slot of the newest one.
std::mutex g_ringLock;
Sample g_samples[StreamingProgress::k_sampleCount];
std::uint32_t g_index = 0;

std::uint32_t Now()
{
    // Loaded once, so the pointer tested is the pointer called.
    std::uint32_t (*clock)() = g_clock.load();
    return clock != nullptr ? clock() : Varnholt::Time::GetMilliseconds();
}

std::uint32_t NextSlot(std::uint32_t slot) { return (slot + 1) % StreamingProgress::k_sampleCount; }

std::uint32_t PreviousSlot(std::uint32_t slot)
{
    // Adding the count first keeps the unsigned value from going below 0: slot 0 gives (0 + 11 -
    // 1) % 11 = 10.
    return (slot + StreamingProgress::k_sampleCount - 1) % StreamingProgress::k_sampleCount;
}

// Stores a sample when the newest one is old enough; true when it did.
bool TakeSample(std::uint64_t received, std::uint32_t now)
{
    std::lock_guard<std::mutex> guard(g_ringLock);
    // Unsigned subtraction stays right when the clock wraps: from 4294967196 to 404 is 504 ms,
    // enough for a sample. Exactly 500 ms is not enough.
    if (now - g_samples[g_index].time <= StreamingProgress::k_sampleInterval)
        return false;
    g_index = NextSlot(g_index);
    g_samples[g_index] = Sample{received, now};
    return true;
}

} // namespace

void SetStreamingProgressCallback(StreamingProgressCallback callback) { g_callback.store(callback); }

void StreamingProgress::Notify()
{
    StreamingProgressCallback callback = g_callback.load();
    if (!g_enabled.load() || callback == nullptr)
        return;
    // The quiet time counts from the last (re)start, not from the last report.
    if (Now() - g_start.load() <= k_quietStart)
        return;
    callback(0, g_completed.load(), g_received.load(), static_cast<std::int32_t>(Rate()));
}

void StreamingProgress::AddCompleted(std::uint32_t bytes)
{
    g_completed.fetch_add(bytes);
    Notify();
}

void StreamingProgress::AddReceived(std::int32_t bytes)
{
    // Sign-extended: a negative count takes bytes back.
    const std::uint64_t received = g_received.fetch_add(static_cast<std::uint64_t>(std::int64_t(bytes))) +
                                   static_cast<std::uint64_t>(std::int64_t(bytes));
    // Reports follow stored samples, which limits their pace. TakeSample has released the ring
    // lock by now; Notify needs that, because Rate takes the same lock.
    if (TakeSample(received, Now()))
        Notify();
}

void StreamingProgress::Reset()
{
    g_completed.store(0);
    g_received.store(0);
    g_enabled.store(false);
    {
        std::lock_guard<std::mutex> guard(g_ringLock);
        for (Sample& sample : g_samples)
            sample = Sample{};
        g_index = 0;
    }
    g_start.store(Now());
}

void StreamingProgress::Enable()
{
    // The start time is set before the sample, so the report that the sample may trigger falls
    // within the quiet time. The sample itself is skipped when the newest one is at most 500 ms
    // old.
    g_start.store(Now());
    AddReceived(0);
    g_enabled.store(true);
}

void StreamingProgress::Disable(bool reset)
{
    g_enabled.store(false);
    if (reset)
        Reset();
}

// Between the oldest sample s and the one before the newest, e (the newest
// is still growing). With a single usable sample the rate runs from the
// (re)start to the sample after it.
std::uint32_t StreamingProgress::Rate()
{
    std::lock_guard<std::mutex> guard(g_ringLock);
    // In a full ring the slot after the newest holds the oldest sample. In a partly filled one, s
    // moves forward and e backward over empty slots until each finds a sample or they meet. With
    // samples in slots 1 to 3, s ends at 1 and e at 2.
    std::uint32_t s = NextSlot(g_index);
    std::uint32_t e = PreviousSlot(g_index);
    while (g_samples[s].time == 0 && s != e)
        s = NextSlot(s);
    while (g_samples[e].time == 0 && e != s)
        e = PreviousSlot(e);
    std::uint64_t bytes = g_samples[e].received - g_samples[s].received;
    std::uint32_t span = g_samples[e].time - g_samples[s].time;
    const Sample& after = g_samples[NextSlot(e)];
    // With samples in slots 1 and 2 only, s and e both end at 1. A start at 1000 ms and 300000
    // bytes in slot 2 at 2000 ms then give 300000 bytes per second.
    if (s == e && after.time != 0)
    {
        bytes = after.received;
        span = after.time - g_start.load();
    }
    // Read as signed, so a total that shrank through a negative AddReceived gives 0 and not a huge
    // rate. The span test also prevents a division by zero.
    if (static_cast<std::int64_t>(bytes) <= 0 || span == 0 || static_cast<std::int32_t>(span) < 0)
        return 0;
    // Divides first, so the result is a multiple of 1000: 1500 bytes in 1000 ms give 1000.
    return static_cast<std::uint32_t>(bytes / span * 1000);
}

void StreamingProgress::Testing::SetClock(std::uint32_t (*clock)()) { g_clock.store(clock); }

void StreamingProgress::Testing::ResetAll()
{
    // The callback and clock go first, so that Reset takes the new start time from the real clock.
    g_callback.store(nullptr);
    g_clock.store(nullptr);
    StreamingProgress::Reset();
}

std::uint64_t StreamingProgress::Testing::Completed() { return g_completed.load(); }

std::uint64_t StreamingProgress::Testing::Received() { return g_received.load(); }

std::string StreamingStatisticsText()
{
    char piece[1024];
    Varnholt::String::FormatFixedBuffer(piece, "b,%d", static_cast<std::int32_t>(StreamingProgress::Rate()));
    std::string text = piece;
    for (const auto& entry : Manifests::Instance()->servers)
    {
        const Manifests::ServerItem& server = entry.second;
        // Loaded once, so the count tested is the count printed even while downloads raise it.
        const std::int32_t requests = server.requestCount.load();
        if (requests <= 0)
            continue;
        Varnholt::String::FormatFixedBuffer(piece, ",%s,%d,%d", server.location.c_str(), requests,
                                            server.active.load() ? 1 : 0);
        text += piece;
    }
    return text;
}
