// The item classes: the keys each stores, their defaults and copies, and a
// server's usage schedule by time of day.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Streaming/Manifests/ManifestItems.h"
#include "System/Time/Time.h"

using namespace Varnholt::File::Manifests;
using Varnholt::Time::ParseTimeOfDay;

namespace
{

// Covers two things the item classes do: storing text values by key through ParseKey, and
// answering UsageAt from a server's schedule. A schedule is a list of steps, each a start time and
// the usage that holds from then on. ApplyTimeslot turns a slot into such steps, and InsertSlot is
// also called directly on a prepared list. The schedule tests build a server, apply slots in order
// and then ask for the usage at chosen times.
struct Slot
{
    const char* start;
    const char* end;
    int32_t usage;
};

// One server to build and the answers expected from it. The steps come first, then the slots in
// their order, and the active flag last.
struct ScheduleCase
{
    const char* name;
    std::vector<std::pair<const char*, int32_t>> steps; // empty: the default schedule
    std::vector<Slot> slots;
    bool active;
    std::vector<std::pair<const char*, int32_t>> usages; // time of day, usage then
};

TEST(ServerSchedule, UsageAfterTimeSlots)
{
    // A slot includes its start and excludes its end: with 8:00 to 12:00 at 50, 11:59 gives 50 and
    // 12:00 is back at 100. A slot from 22:00 to 6:00 covers both ends of the day, so 0:00 and
    // 23:59 give 10 and 6:00 gives 100. When start and end are equal, the slot covers the whole
    // day.
    const ScheduleCase cases[] = {
        {"a slot inside the day", {}, {{"8:00", "12:00", 50}}, true,
         {{"0:00", 100}, {"7:59", 100}, {"8:00", 50}, {"11:59", 50}, {"12:00", 100}, {"23:59", 100}}},
        {"a slot across midnight", {}, {{"22:00", "6:00", 10}}, true,
         {{"0:00", 10}, {"5:59", 10}, {"6:00", 100}, {"21:59", 100}, {"22:00", 10}, {"23:59", 10}}},
        {"a slot whose start equals its end", {}, {{"8:00", "8:00", 30}}, true,
         {{"0:00", 30}, {"8:00", 30}, {"23:59", 30}}},
        {"a server switched off", {}, {{"8:00", "12:00", 50}}, false, {{"0:00", 0}, {"9:00", 0}, {"13:00", 0}}},
        {"an end of 0:00 leaves the schedule out of order",
         {{"0:00", 100}, {"23:00", 50}}, {{"22:00", "0:00", 10}}, true,
         {{"0:00", 100}, {"21:59", 100}, {"22:00", 50}, {"23:30", 50}}},
        {"two slots", {}, {{"8:00", "12:00", 50}, {"14:00", "16:00", 20}}, true,
         {{"9:00", 50}, {"13:00", 100}, {"15:00", 20}, {"16:00", 100}}},
        {"a slot at usage 0", {}, {{"1:00", "2:00", 0}}, true, {{"0:59", 100}, {"1:00", 0}, {"2:00", 100}}},
    };
    for (const ScheduleCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerItem server;
        if (!c.steps.empty())
        {
            // A new server already holds the default step, which would otherwise stay in front of
            // the case's own steps.
            server.schedule.clear();
            for (const auto& [start, usage] : c.steps)
                server.schedule.push_back({ParseTimeOfDay(start), usage});
        }
        for (const Slot& slot : c.slots)
        {
            TimeslotItem item;
            item.starttime = ParseTimeOfDay(slot.start);
            item.endtime = ParseTimeOfDay(slot.end);
            item.usage = slot.usage;
            // Each slot is applied to the schedule that the slots before it left, so their order
            // in the table can matter.
            server.ApplyTimeslot(item);
        }
        // The flag does not touch the schedule: UsageAt gives 0 at any time while the server is
        // inactive, even outside the slot.
        server.active = c.active;
        for (const auto& [time, usage] : c.usages)
            EXPECT_EQ(server.UsageAt(ParseTimeOfDay(time)), usage) << "at " << time;
    }
}

TEST(ServerSchedule, MarkedStepWalkKeepsTheUsageOfTheLastDroppedStep)
{
    // Steps that start no later than the moved step are dropped, and it
    // takes the usage of the last of them.
    ServerItem server;
    server.schedule = {{0, 100}, {ParseTimeOfDay("9:00"), 70}, {ParseTimeOfDay("10:00"), 60},
                       {ParseTimeOfDay("13:00"), 40}};
    // The slot runs from 8:00 to 11:00. The steps at 9:00 and 10:00 start within it and are
    // dropped, so the usage from 11:00 on is the 60 of the 10:00 step, not the 100 that held
    // before 8:00. The 13:00 step starts later and stays.
    server.InsertSlot({ParseTimeOfDay("8:00"), 50}, ParseTimeOfDay("11:00"));
    const std::vector<std::pair<const char*, int32_t>> expected = {
        {"0:00", 100}, {"8:00", 50}, {"11:00", 60}, {"13:00", 40}};
    // An ASSERT, because the loop below indexes the schedule by the expected size.
    ASSERT_EQ(server.schedule.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(server.schedule[i].start, ParseTimeOfDay(expected[i].first)) << i;
        EXPECT_EQ(server.schedule[i].usage, expected[i].second) << i;
    }
}

TEST(ServerSchedule, DefaultIsTheWholeDayAtOneHundred)
{
    ServerItem server;
    ASSERT_EQ(server.schedule.size(), 1u);
    EXPECT_EQ(server.schedule[0].start, 0u);
    EXPECT_EQ(server.schedule[0].usage, 100);
    EXPECT_EQ(server.UsageAt(ParseTimeOfDay("13:37")), 100);
    server.schedule.clear();
    EXPECT_EQ(server.UsageAt(0), 0); // no step passed
}

TEST(ManifestItems, ParseKeyStoresOnlyItsOwnKeysIgnoringCase)
{
    FileItem file;
    EXPECT_TRUE(file.ParseKey("NAME", "b"));
    // Only the leading digits count, so "12abc" stores 12 and the "x" for Flags stores 0. ParseKey
    // still returns true: the result says whether the class has the key, not whether the value was
    // well formed.
    EXPECT_TRUE(file.ParseKey("size", "12abc"));
    EXPECT_TRUE(file.ParseKey("Flags", "x"));
    EXPECT_TRUE(file.ParseKey("validserver", "s1"));
    // A repeated key adds to the list instead of replacing the value, and the order of arrival is
    // kept.
    EXPECT_TRUE(file.ParseKey("ValidServer", "s2"));
    EXPECT_TRUE(file.ParseKey("path", "p"));
    EXPECT_TRUE(file.ParseKey("transportitem", "t"));
    EXPECT_TRUE(file.ParseKey("fileversion", "1.0"));
    EXPECT_FALSE(file.ParseKey("names", "x"));     // keys are compared whole
    EXPECT_FALSE(file.ParseKey("location", "x"));
    EXPECT_FALSE(file.ParseKey(nullptr, "x"));
    EXPECT_EQ(file.name, "b");
    EXPECT_EQ(file.size, 12);
    EXPECT_EQ(file.flags, 0);
    EXPECT_EQ(file.validservers, (std::vector<std::string>{"s1", "s2"}));

    ServerItem server;
    EXPECT_TRUE(server.ParseKey("location", "http://h/"));
    EXPECT_TRUE(server.ParseKey("timeslotid", "night"));
    EXPECT_TRUE(server.ParseKey("candeactivate", "1"));
    EXPECT_TRUE(server.ParseKey("MAXRETRY", "3"));
    // FileItem has this key but ServerItem does not; a false result lets the caller see that
    // nothing was stored.
    EXPECT_FALSE(server.ParseKey("name", "x"));
    EXPECT_EQ(server.location, "http://h/");
    EXPECT_EQ(server.timeslotids, std::vector<std::string>{"night"});
    EXPECT_EQ(server.maxretry, 3);

    TimeslotItem slot;
    EXPECT_TRUE(slot.ParseKey("starttime", "22:30"));
    // A time that can't be read is stored as 0, the same value as midnight, and the key still
    // counts as taken.
    EXPECT_TRUE(slot.ParseKey("endtime", "bad"));
    EXPECT_TRUE(slot.ParseKey("usage", "10"));
    EXPECT_EQ(slot.starttime, ParseTimeOfDay("22:30"));
    EXPECT_EQ(slot.endtime, 0u);

    TransportItem transport;
    EXPECT_TRUE(transport.ParseKey("md5size", "16384"));
    EXPECT_TRUE(transport.ParseKey("splitsize", "-1"));
    EXPECT_FALSE(transport.ParseKey("value", "1"));
    EXPECT_EQ(transport.md5size, 16384);
    // The sizes are signed, so -1 is kept as it is.
    EXPECT_EQ(transport.splitsize, -1);

    ServerPathItem serverPath;
    EXPECT_TRUE(serverPath.ParseKey("path", "game/"));
    EXPECT_FALSE(serverPath.ParseKey("value", "x"));
    ParameterItem parameter;
    EXPECT_TRUE(parameter.ParseKey("value", "50"));
    EXPECT_FALSE(parameter.ParseKey("path", "x"));
    EXPECT_EQ(parameter.value, "50");

    ManifestItem base;
    // The base class has no keys of its own, so it refuses even a key that a derived class takes.
    EXPECT_FALSE(base.ParseKey("name", "x"));
}

TEST(ManifestItems, DefaultsAndCopies)
{
    ServerItem server;
    EXPECT_EQ(server.maxretry, 5);
    EXPECT_EQ(server.candeactivate, 0);
    EXPECT_TRUE(server.active);
    EXPECT_EQ(server.requestCount, 0);

    server.id = "s";
    server.location = "http://h/";
    server.requestCount = 7;
    server.active = false;
    // Added behind the default step, which is why the copy below must have two.
    server.schedule.push_back({ParseTimeOfDay("8:00"), 5});
    // Copying carries over the running state, requestCount and active, along with the values read
    // from keys. The assignment further down is checked separately because it goes through another
    // operator.
    ServerItem copy(server);
    EXPECT_EQ(copy.id, "s");
    EXPECT_EQ(copy.location, "http://h/");
    EXPECT_EQ(copy.requestCount, 7);
    EXPECT_FALSE(copy.active);
    EXPECT_EQ(copy.schedule.size(), 2u);
    ServerItem assigned;
    assigned = server;
    EXPECT_EQ(assigned.requestCount, 7);
    EXPECT_FALSE(assigned.active);

    FileItem file;
    EXPECT_EQ(file.size, 0);
    EXPECT_EQ(file.transport, nullptr);
    TransportItem transport;
    file.transport = &transport;
    file.validservers = {"a"};
    FileItem fileCopy = file;
    // The copy points to the same TransportItem; the pointer is copied and the item is not
    // duplicated. The item must therefore outlive each FileItem that refers to it.
    EXPECT_EQ(fileCopy.transport, &transport);
    EXPECT_EQ(fileCopy.validservers, std::vector<std::string>{"a"});

    TimeslotItem slot;
    EXPECT_EQ(slot.starttime, 0u);
    EXPECT_EQ(slot.usage, 0);
}

} // namespace
