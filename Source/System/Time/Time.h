// Core time: timestamps in nanoseconds since 2000-01-01 00:00:00 UTC, the
// monotonic clocks used for durations and time-outs, calendar conversion, the
// time of day, and the core's pseudo-random generator.
#pragma once

#include <cstdint>

namespace Varnholt::Time {

// Nanoseconds since 2000-01-01 00:00:00 UTC. Times before 2000 are stored as
// their two's-complement value; convert through int64_t to read them.
using Timestamp = uint64_t;

inline constexpr uint64_t kNanosecondsPerSecond = 1000000000ull;
// Seconds from 1970-01-01 to 2000-01-01.
inline constexpr int64_t kSecondsFrom1970To2000 = 946684800;

// A UTC calendar record. weekday and dayOfYear are filled by ToDateTime and
// ignored by FromDateTime.
struct DateTime {
    int32_t year = 0;        // all digits, e.g. 2026
    int32_t month = 0;       // 1-12
    int32_t day = 0;         // 1-31
    int32_t hour = 0;        // 0-23
    int32_t minute = 0;      // 0-59
    int32_t second = 0;      // 0-60
    int32_t nanosecond = 0;  // 0-999,999,999
    int32_t weekday = 0;     // 0 = Sunday ... 6 = Saturday
    int32_t dayOfYear = 0;   // 0-365
};

// The current time: the wall clock taken once at the first use of any clock
// function, advanced by the monotonic clock, so it never jumps when the
// system clock is changed during a run.
Timestamp Now();

// Monotonic clocks counting from system start (not program start).
uint32_t GetSeconds();
// Wraps after 2^32 ms; compare differences (uint32_t subtraction), not values.
uint32_t GetMilliseconds();
uint64_t GetMicroseconds();
uint64_t GetNanoseconds();

// UTC calendar fields of a time. The seconds are clamped to the signed 32-bit
// range since 1970, so times after 2038-01-19 03:14:07 UTC give that moment.
void ToDateTime(Timestamp time, DateTime& out);
// The time of the calendar fields year to nanosecond; fields out of range are
// normalised (month 13 is January of the next year).
Timestamp FromDateTime(const DateTime& dateTime);

// "hh:mm" as a time on 2000-01-01; a number the text does not give counts as
// 0, a null text gives 0.
Timestamp ParseTimeOfDay(const char* text);
// The current UTC hour and minute as a time on 2000-01-01, comparable with
// ParseTimeOfDay's results.
Timestamp GetTimeOfDay();

}  // namespace Varnholt::Time

namespace Varnholt::System {

// A pseudo-random number from the core generator, seeded from the
// millisecond clock on the first call. Not for secrets; not locked.
uint32_t Random();

// Seeds the C library's generator (srand) with the current time in whole
// seconds.
void SeedRandom();

// One step of the core generator on the given state: updates the state and
// returns the number Random would give for it. Random is this step applied
// to the process-wide state.
uint32_t RandomStep(uint32_t& state);

}  // namespace Varnholt::System
