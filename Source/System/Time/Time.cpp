#include "System/Time/Time.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace Varnholt::Time {
namespace {

// The host's tick counter is CLOCK_MONOTONIC in nanoseconds, so a tick is one
// nanosecond and the conversions are exact integer divisions. It counts from
// system start and, like the core's clocks are meant to, not while the
// machine is suspended.
uint64_t HostTicks()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * kNanosecondsPerSecond + uint64_t(now.tv_nsec);
}

struct TimeBase {
    uint64_t startTicks;
    Timestamp startTime;
};

// Taken once, at the first use of any clock function; it never changes
// afterwards.
const TimeBase& GetTimeBase()
{
    static const TimeBase base = [] {
        TimeBase b{};
        b.startTicks = HostTicks();
        timespec wall{};
        clock_gettime(CLOCK_REALTIME, &wall);
        // Microsecond resolution, as the wall clock has always been read.
        const uint64_t microseconds = uint64_t(wall.tv_nsec) / 1000u;
        b.startTime = uint64_t(wall.tv_sec) * kNanosecondsPerSecond + microseconds * 1000u -
                      uint64_t(kSecondsFrom1970To2000) * kNanosecondsPerSecond;
        return b;
    }();
    return base;
}

int ClampToInt(int64_t value)
{
    if (value < INT_MIN)
        return INT_MIN;
    if (value > INT_MAX)
        return INT_MAX;
    return int(value);
}

// Reads a decimal integer as "%d" does (leading white space, optional sign);
// a value out of range is clamped. False when there are no digits.
bool ReadInteger(const char*& text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    text = end;
    value = ClampToInt(parsed);
    return true;
}

}  // namespace

Timestamp Now()
{
    const TimeBase& base = GetTimeBase();
    return base.startTime + (HostTicks() - base.startTicks);
}

uint32_t GetSeconds()
{
    GetTimeBase();
    return uint32_t(HostTicks() / kNanosecondsPerSecond);
}

uint32_t GetMilliseconds()
{
    GetTimeBase();
    return uint32_t(HostTicks() / 1000000u);
}

uint64_t GetMicroseconds()
{
    GetTimeBase();
    return HostTicks() / 1000u;
}

uint64_t GetNanoseconds()
{
    GetTimeBase();
    return HostTicks();
}

void ToDateTime(Timestamp time, DateTime& out)
{
    const int64_t signedTime = int64_t(time);
    const int64_t perSecond = int64_t(kNanosecondsPerSecond);
    int64_t nanosecond = signedTime % perSecond;
    int64_t seconds = signedTime / perSecond;
    if (nanosecond < 0) {
        // Floor division: the nanosecond part is always 0 .. 999,999,999.
        nanosecond += perSecond;
        seconds -= 1;
    }
    int64_t since1970 = seconds + kSecondsFrom1970To2000;
    if (since1970 < INT32_MIN)
        since1970 = INT32_MIN;
    else if (since1970 > INT32_MAX)
        since1970 = INT32_MAX;

    const time_t hostSeconds = time_t(since1970);
    tm fields{};
    gmtime_r(&hostSeconds, &fields);
    out.year = fields.tm_year + 1900;
    out.month = fields.tm_mon + 1;
    out.day = fields.tm_mday;
    out.hour = fields.tm_hour;
    out.minute = fields.tm_min;
    out.second = fields.tm_sec;
    out.nanosecond = int32_t(nanosecond);
    out.weekday = fields.tm_wday;
    out.dayOfYear = fields.tm_yday;
}

Timestamp FromDateTime(const DateTime& dateTime)
{
    tm fields{};
    fields.tm_year = ClampToInt(int64_t(dateTime.year) - 1900);
    fields.tm_mon = ClampToInt(int64_t(dateTime.month) - 1);
    fields.tm_mday = dateTime.day;
    fields.tm_hour = dateTime.hour;
    fields.tm_min = dateTime.minute;
    fields.tm_sec = dateTime.second;
    const int64_t since1970 = int64_t(timegm(&fields));
    // Unsigned arithmetic: far-off dates wrap instead of overflowing.
    return uint64_t(since1970) * kNanosecondsPerSecond - uint64_t(kSecondsFrom1970To2000) * kNanosecondsPerSecond +
           uint64_t(int64_t(dateTime.nanosecond));
}

Timestamp ParseTimeOfDay(const char* text)
{
    // The "%d:%d" pattern: an hour, a colon right after it, a minute; what
    // the text does not give counts as 0.
    int hour = 0;
    int minute = 0;
    if (text != nullptr && ReadInteger(text, hour) && *text == ':') {
        ++text;
        ReadInteger(text, minute);
    }
    DateTime dateTime{};
    dateTime.year = 2000;
    dateTime.month = 1;
    dateTime.day = 1;
    dateTime.hour = hour;
    dateTime.minute = minute;
    return FromDateTime(dateTime);
}

Timestamp GetTimeOfDay()
{
    DateTime dateTime{};
    ToDateTime(Now(), dateTime);
    dateTime.year = 2000;
    dateTime.month = 1;
    dateTime.day = 1;
    dateTime.second = 0;
    dateTime.nanosecond = 0;
    return FromDateTime(dateTime);
}

}  // namespace Varnholt::Time

namespace Varnholt::System {
namespace {
std::atomic<uint32_t> g_randomState{0};
std::once_flag g_randomSeeded;
}  // namespace

uint32_t RandomStep(uint32_t& state)
{
    const uint32_t old = state;
    // s * -1029531031 - 740551042 modulo 2^32.
    state = old * 3265436265u + 3554416254u;
    return ((old * 1103515245u + 12345u) & 0xFFFF0000u) | (state >> 16);
}

uint32_t Random()
{
    std::call_once(g_randomSeeded, [] { g_randomState.store(Time::GetMilliseconds(), std::memory_order_relaxed); });
    // The state is an atomic word so that concurrent callers are not a data
    // race; each caller gets the number of the state it replaced.
    uint32_t current = g_randomState.load(std::memory_order_relaxed);
    for (;;) {
        uint32_t next = current;
        const uint32_t result = RandomStep(next);
        if (g_randomState.compare_exchange_weak(current, next, std::memory_order_relaxed))
            return result;
    }
}

void SeedRandom()
{
    // The C library's own time, as the streaming code that draws with rand()
    // expects.
    std::srand(unsigned(std::time(nullptr)));
}

}  // namespace Varnholt::System
