/*
 * Pins down the clock, calendar and random functions by fixed values and by properties. Timestamps
 * count nanoseconds from the start of 2000 in UTC, and the tests cast them to int64_t where they
 * may lie before it. The calendar tests check each conversion alone and then both as a round trip,
 * while the clock tests enclose readings between two others. The random tests follow the
 * generator's recurrence forwards and backwards, and compare SeedRandom with the C library's own
 * sequence.
 */
#include "System/Time/Time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Time = Varnholt::Time;
using Time::DateTime;
using Time::Timestamp;

namespace {

// Unsigned, so it is cast to int64_t before it is multiplied by a negative count; otherwise the
// product would be a huge positive number.
constexpr uint64_t kSecond = 1000000000ull;

Timestamp FromSigned(int64_t nanoseconds)
{
    return Timestamp(nanoseconds);
}

DateTime Make(int year, int month, int day, int hour, int minute, int second, int nanosecond)
{
    // Weekday and day of the year stay 0, which does no harm because FromDateTime ignores them.
    DateTime d{};
    d.year = year;
    d.month = month;
    d.day = day;
    d.hour = hour;
    d.minute = minute;
    d.second = second;
    d.nanosecond = nanosecond;
    return d;
}

struct CalendarCase {
    const char* what;
    int64_t time;
    // Weekdays count from Sunday as 0 and days of the year from 0, so 2000-01-01, a Saturday, has
    // 6 and 0.
    DateTime expected;  // weekday and day of the year included
};

TEST(TimeCalendar, ToDateTimeGivesUtcFieldsWithClamps)
{
    // Seconds are held to the signed 32-bit range counted from 1970, and 2000 begins 946684800
    // seconds after that. So 1200798847 + 946684800 = 2147483647 is the last second, and
    // -3094168448 + 946684800 = -2147483648 the first.
    const CalendarCase cases[] = {
        {"epoch of the core", 0, {2000, 1, 1, 0, 0, 0, 0, 6, 0}},
        {"one nanosecond before", -1, {1999, 12, 31, 23, 59, 59, 999999999, 5, 364}},
        {"a day and a half second", 86400500000000, {2000, 1, 2, 0, 0, 0, 500000000, 0, 1}},
        {"half a second before 1970",
         -946684800 * int64_t(kSecond) - 500000000,
         {1969, 12, 31, 23, 59, 59, 500000000, 3, 364}},
        {"last representable second", 1200798847 * int64_t(kSecond), {2038, 1, 19, 3, 14, 7, 0, 2, 18}},
        {"one second before it", 1200798846 * int64_t(kSecond) + 7, {2038, 1, 19, 3, 14, 6, 7, 2, 18}},
        {"one second after it stays", 1200798848 * int64_t(kSecond), {2038, 1, 19, 3, 14, 7, 0, 2, 18}},
        {"first representable second", -3094168448 * int64_t(kSecond), {1901, 12, 13, 20, 45, 52, 0, 5, 346}},
        {"below it stays", -3094168453 * int64_t(kSecond), {1901, 12, 13, 20, 45, 52, 0, 5, 346}},
        {"one second above it", -3094168447 * int64_t(kSecond), {1901, 12, 13, 20, 45, 53, 0, 5, 346}},
        {"leap day", 762525296 * int64_t(kSecond) + 123, {2024, 2, 29, 12, 34, 56, 123, 4, 59}},
    };
    for (const CalendarCase& c : cases) {
        DateTime d{};
        // Times before 2000 split by rounding down: -1 becomes the last second of 1999 with
        // 999999999 nanoseconds, never a negative fraction.
        Time::ToDateTime(FromSigned(c.time), d);
        SCOPED_TRACE(c.what);
        EXPECT_EQ(d.year, c.expected.year);
        EXPECT_EQ(d.month, c.expected.month);
        EXPECT_EQ(d.day, c.expected.day);
        EXPECT_EQ(d.hour, c.expected.hour);
        EXPECT_EQ(d.minute, c.expected.minute);
        EXPECT_EQ(d.second, c.expected.second);
        EXPECT_EQ(d.nanosecond, c.expected.nanosecond);
        EXPECT_EQ(d.weekday, c.expected.weekday);
        EXPECT_EQ(d.dayOfYear, c.expected.dayOfYear);
    }
}

TEST(TimeCalendar, TimesAfter2038ConvertToTheLastRepresentableSecond)
{
    DateTime d{};
    // The year 2040 is past the range, so the second sticks at 03:14:07 on 2038-01-19 while the
    // nanoseconds pass through unchanged.
    Time::ToDateTime(Time::FromDateTime(Make(2040, 6, 1, 12, 0, 0, 250000000)), d);
    EXPECT_EQ(d.year, 2038);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 19);
    EXPECT_EQ(d.hour, 3);
    EXPECT_EQ(d.minute, 14);
    EXPECT_EQ(d.second, 7);
    EXPECT_EQ(d.nanosecond, 250000000);
}

// Fields beyond their range carry over: 90 minutes are 5400 seconds, and month 13 of 1999 is
// January 2000, hence 0. There is no limit at 2038 in this direction, so 03:14:08 gives 1200798848
// seconds, one more than ToDateTime can give back.
TEST(TimeCalendar, FromDateTimeCountsFrom2000AndNormalisesFields)
{
    struct Case {
        const char* what;
        DateTime fields;
        int64_t expected;
    } const cases[] = {
        {"epoch of the core", Make(2000, 1, 1, 0, 0, 0, 0), 0},
        {"a day and a half second", Make(2000, 1, 2, 0, 0, 0, 500000000), 86400500000000},
        {"before 2000", Make(1999, 12, 31, 23, 59, 59, 999999999), -1},
        {"month 13 is next January", Make(1999, 13, 1, 0, 0, 0, 0), 0},
        {"minute 90", Make(2000, 1, 1, 0, 90, 0, 0), 5400 * int64_t(kSecond)},
        {"beyond 2038 is not clamped", Make(2038, 1, 19, 3, 14, 8, 0), 1200798848 * int64_t(kSecond)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(int64_t(Time::FromDateTime(c.fields)), c.expected);
    }
}

TEST(TimeCalendar, WeekdayAndDayOfYearAreIgnoredByFromDateTime)
{
    DateTime d = Make(2000, 1, 2, 0, 0, 0, 0);
    // Both fields contradict the date, which is a Sunday and day 1, yet the result must still be
    // exactly one day.
    d.weekday = 3;
    d.dayOfYear = 200;
    EXPECT_EQ(Time::FromDateTime(d), 86400 * kSecond);
}

TEST(TimeCalendar, ConversionsRoundTripInsideTheRepresentableRange)
{
    // 1902 to 2037 in uneven steps, with nanoseconds, both sides of 1970 and
    // 2000.
    const int64_t first = -3000000000 * int64_t(kSecond);
    // Both ends lie inside the range ToDateTime can represent; beyond it the second is held and
    // the trip could not return to t.
    const int64_t last = 1200000000 * int64_t(kSecond);
    // About 36.9 days with an uneven number of nanoseconds, so the roughly 1300 samples fall on
    // differing hours, seconds and fractions.
    const int64_t step = 3191234567 * int64_t(1000000) + 987654321;
    for (int64_t t = first; t < last; t += step) {
        DateTime d{};
        Time::ToDateTime(FromSigned(t), d);
        ASSERT_EQ(int64_t(Time::FromDateTime(d)), t);
    }
}

TEST(TimeOfDay, ParseTimeOfDayReadsHourAndMinute)
{
    struct Case {
        const char* text;
        int64_t expectedSeconds;
    } const cases[] = {
        {"7:30", 27000},  {"07:30", 27000}, {" 7: 30", 27000},  // numbers may be preceded by white space, as with "%d"
        {"23:59", 86340}, {"7", 25200},                         // no minute: the hour with minute 0
        {"7:", 25200},    {"7-30", 25200},                      // no colon: the minute is not read
        {"7 :30", 25200},                                       // the colon must follow the hour
        {"", 0},          {nullptr, 0},     {"x:30", 0},        // no hour: nothing is read
        {"25:00", 90000},                                       // normalised into the next day
        {"-1:00", -3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // 7:30 is 7 * 3600 + 30 * 60 = 27000 seconds. The cast makes -1:00, an hour before the
        // epoch, compare as -3600.
        EXPECT_EQ(int64_t(Time::ParseTimeOfDay(c.text)), c.expectedSeconds * int64_t(kSecond));
    }
}

TEST(TimeOfDay, GetTimeOfDayIsTheCurrentHourAndMinuteOn2000_01_01)
{
    DateTime before{};
    Time::ToDateTime(Time::Now(), before);
    // Taken between two wall clock samples, so it must agree with the minute of one of them.
    const Timestamp timeOfDay = Time::GetTimeOfDay();
    DateTime after{};
    Time::ToDateTime(Time::Now(), after);

    EXPECT_LT(timeOfDay, 86400 * kSecond);
    EXPECT_EQ(timeOfDay % (60 * kSecond), 0u);
    char text[32];
    // Printed without padding, so five past nine becomes 9:5, which the parser reads as hour 9 and
    // minute 5.
    std::snprintf(text, sizeof text, "%d:%d", before.hour, before.minute);
    const Timestamp parsedBefore = Time::ParseTimeOfDay(text);
    std::snprintf(text, sizeof text, "%d:%d", after.hour, after.minute);
    const Timestamp parsedAfter = Time::ParseTimeOfDay(text);
    // A minute may turn between the samples.
    EXPECT_TRUE(timeOfDay == parsedBefore || timeOfDay == parsedAfter) << timeOfDay;
}

TEST(TimeClocks, MonotonicClocksAreTruncationsOfOneCounter)
{
    for (int round = 0; round < 100; ++round) {
        // The two nanosecond readings enclose the coarser ones. Rounding down keeps the order, so
        // each must lie between the truncated ends; equality is allowed because they may fall in
        // the same unit.
        const uint64_t ns0 = Time::GetNanoseconds();
        const uint64_t us = Time::GetMicroseconds();
        const uint32_t ms = Time::GetMilliseconds();
        const uint32_t s = Time::GetSeconds();
        const uint64_t ns1 = Time::GetNanoseconds();
        ASSERT_LE(ns0, ns1);
        ASSERT_LE(ns0 / 1000, us);
        ASSERT_LE(us, ns1 / 1000);
        // The millisecond clock is the low 32 bits of the count (it wraps,
        // it does not saturate): compare modulo 2^32.
        const uint32_t ms0 = uint32_t(ns0 / 1000000);
        const uint32_t ms1 = uint32_t(ns1 / 1000000);
        // Compares distances from ms0, not the values: with ms0 = 0xFFFFFFFF, ms = 0 and ms1 = 1
        // this is 1 <= 2, where a plain comparison would fail.
        ASSERT_LE(uint32_t(ms - ms0), uint32_t(ms1 - ms0));
        // Seconds need no such care, as 32 bits of them last about 136 years.
        ASSERT_LE(uint32_t(ns0 / kSecond), s);
        ASSERT_LE(s, uint32_t(ns1 / kSecond));
    }
}

TEST(TimeClocks, NowFollowsTheMonotonicClockFromTheWallClock)
{
    const uint64_t ns0 = Time::GetNanoseconds();
    const Timestamp t0 = Time::Now();
    const Timestamp t1 = Time::Now();
    const uint64_t ns1 = Time::GetNanoseconds();
    EXPECT_LE(t0, t1);
    // Both calls to Now lie between the monotonic samples, so a clock that follows the counter
    // cannot have advanced further than they did.
    EXPECT_LE(t1 - t0, ns1 - ns0);

    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t wallSince2000 = (int64_t(wall.tv_sec) - 946684800) * int64_t(kSecond);
    const int64_t difference = int64_t(Time::Now()) - wallSince2000;
    // Only a wrong origin or unit could be this far off; a clock adjusted
    // during the run is not.
    EXPECT_LT(difference < 0 ? -difference : difference, int64_t(86400 * kSecond));
}

TEST(Random, GeneratorFollowsItsVectorFromStateZero)
{
    uint32_t state = 0;
    // From state 0 only the addend remains, 3554416254 or 0xD3DC167E, and its high half 0xD3DC is
    // the low half of the result.
    EXPECT_EQ(Varnholt::System::RandomStep(state), 0x0000D3DCu);
    EXPECT_EQ(state, 3554416254u);
    EXPECT_EQ(Varnholt::System::RandomStep(state), 0xA704D665u);
    EXPECT_EQ(Varnholt::System::RandomStep(state), 0x0DAAC21Fu);
}

TEST(Random, RandomStepsOneProcessWideState)
{
    // The low half of a result is the high half of the state it leaves; try
    // every low half, undo the step, and keep the states that give the first
    // result. One of them must give the next two results as well.
    const uint32_t first = Varnholt::System::Random();
    // The three draws must follow one another directly: another draw in between would advance the
    // shared state, and no candidate below would fit.
    const uint32_t second = Varnholt::System::Random();
    const uint32_t third = Varnholt::System::Random();
    const uint32_t multiplier = 3265436265u;
    uint32_t inverse = multiplier;  // Newton's iteration for the inverse modulo 2^32
    // An odd number is its own inverse modulo 8, so the start is right in its 3 lowest bits. Each
    // round doubles that to 6, 12, 24 and 48, so five rounds are more than the 32 bits need.
    for (int i = 0; i < 5; ++i)
        inverse *= 2u - multiplier * inverse;
    ASSERT_EQ(multiplier * inverse, 1u);

    bool found = false;
    for (uint32_t low = 0; low < 0x10000u && !found; ++low) {
        // The shift moves the known half to the top and drops the upper half of the result, which
        // leaves 65536 states to try.
        const uint32_t after = (first << 16) | low;
        // Undoes one step: take off the addend, then multiply by the inverse, all modulo 2^32.
        uint32_t state = (after - 3554416254u) * inverse;
        if (Varnholt::System::RandomStep(state) != first)
            continue;
        // The match above has already advanced state in place, so these calls go on from it, left
        // to right, to the second and third results.
        found = Varnholt::System::RandomStep(state) == second && Varnholt::System::RandomStep(state) == third;
    }
    EXPECT_TRUE(found) << std::hex << first << " " << second << " " << third;
}

TEST(Random, SeedRandomSeedsTheCLibraryWithItsTime)
{
    // Retried while a second turns between the samples.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const time_t before = std::time(nullptr);
        Varnholt::System::SeedRandom();
        const int drawn = std::rand();
        // If the second turned, SeedRandom may have used either time, so the attempt proves
        // nothing.
        if (std::time(nullptr) != before)
            continue;
        // The same seed restarts the same sequence, so the first number drawn after it must equal
        // the one drawn after SeedRandom.
        std::srand(unsigned(before));
        EXPECT_EQ(drawn, std::rand());
        return;
    }
    ADD_FAILURE() << "the second kept turning";
}

}  // namespace
