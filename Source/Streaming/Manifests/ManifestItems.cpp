#include "Streaming/Manifests/ManifestItems.h"

#include <cstdlib>

#include "System/String/String.h"

namespace Varnholt::File::Manifests
{

namespace
{

bool IsKey(const char* key, const char* word) { return Varnholt::String::EqualI(key, word); }

std::string Text(const char* value) { return value != nullptr ? value : ""; }

std::int64_t Signed(Varnholt::Time::Timestamp time) { return static_cast<std::int64_t>(time); }

} // namespace

bool ManifestItem::ParseKey(const char*, const char*) { return false; }

bool TransportItem::ParseKey(const char* key, const char* value)
{
    if (IsKey(key, "md5size"))
        md5size = std::atoi(Text(value).c_str());
    else if (IsKey(key, "splitsize"))
        splitsize = std::atoi(Text(value).c_str());
    else
        return false;
    return true;
}

bool FileItem::ParseKey(const char* key, const char* value)
{
    if (IsKey(key, "name"))
        name = Text(value);
    else if (IsKey(key, "path"))
        path = Text(value);
    else if (IsKey(key, "transportitem"))
        transportitem = Text(value);
    else if (IsKey(key, "size"))
        size = std::atoll(Text(value).c_str());
    else if (IsKey(key, "flags"))
        flags = std::atoi(Text(value).c_str());
    else if (IsKey(key, "fileversion"))
        fileversion = Text(value);
    else if (IsKey(key, "validserver"))
        validservers.push_back(Text(value));
    else
        return false;
    return true;
}

bool TimeslotItem::ParseKey(const char* key, const char* value)
{
    if (IsKey(key, "starttime"))
        starttime = Varnholt::Time::ParseTimeOfDay(value);
    else if (IsKey(key, "endtime"))
        endtime = Varnholt::Time::ParseTimeOfDay(value);
    else if (IsKey(key, "usage"))
        usage = std::atoi(Text(value).c_str());
    else
        return false;
    return true;
}

bool ServerPathItem::ParseKey(const char* key, const char* value)
{
    if (!IsKey(key, "path"))
        return false;
    path = Text(value);
    return true;
}

bool ParameterItem::ParseKey(const char* key, const char* value)
{
    if (!IsKey(key, "value"))
        return false;
    this->value = Text(value);
    return true;
}

ServerItem::ServerItem(const ServerItem& other)
    : ManifestItem(other), location(other.location), timeslotids(other.timeslotids),
      schedule(other.schedule), requestCount(other.requestCount.load()),
      candeactivate(other.candeactivate), maxretry(other.maxretry), active(other.active.load())
{
}

ServerItem& ServerItem::operator=(const ServerItem& other)
{
    ManifestItem::operator=(other);
    location = other.location;
    timeslotids = other.timeslotids;
    schedule = other.schedule;
    requestCount = other.requestCount.load();
    candeactivate = other.candeactivate;
    maxretry = other.maxretry;
    active = other.active.load();
    return *this;
}

bool ServerItem::ParseKey(const char* key, const char* value)
{
    if (IsKey(key, "location"))
        location = Text(value);
    else if (IsKey(key, "timeslotid"))
        timeslotids.push_back(Text(value));
    else if (IsKey(key, "candeactivate"))
        candeactivate = std::atoi(Text(value).c_str());
    else if (IsKey(key, "maxretry"))
        maxretry = std::atoi(Text(value).c_str());
    else
        return false;
    return true;
}

std::int32_t ServerItem::UsageAt(Varnholt::Time::Timestamp timeOfDay) const
{
    if (!active.load())
        return 0;
    std::int32_t usage = 0;
    for (const ScheduleStep& step : schedule)
    {
        if (Signed(step.start) > Signed(timeOfDay))
            break;
        usage = step.usage;
    }
    return usage;
}

// The marked-step walk. The first step that starts at or after the slot's
// start is moved to the slot's end behind the new step (it is the marked
// step); steps after it that start no later than the marked step are
// dropped, the marked step taking the usage of the last of them. When no
// step starts at or after the slot's start, the slot is appended and closed
// by {end, 100} (an end of 0:00 closes nothing). The walk compares every
// step with the marked one as it stands, so an end of 0:00 can leave the
// moved step before later ones: the schedule is then out of order.
void ServerItem::InsertSlot(ScheduleStep step, Varnholt::Time::Timestamp end)
{
    bool marked = false;
    std::size_t r = 0;
    std::size_t i = 0;
    for (;;)
    {
        if (i == schedule.size())
        {
            if (marked)
                return;
            schedule.push_back(step);
            if (end != 0)
                schedule.push_back({end, 100});
            return;
        }
        if (!marked)
        {
            if (Signed(schedule[i].start) < Signed(step.start))
            {
                ++i;
                continue;
            }
            schedule.insert(schedule.begin() + static_cast<std::ptrdiff_t>(i), step);
            r = i + 1;
            schedule[r].start = end;
            marked = true;
            i = r;
            continue;
        }
        if (Signed(schedule[i].start) > Signed(schedule[r].start))
            return;
        if (i == r)
        {
            ++i;
            continue;
        }
        schedule[r].usage = schedule[i].usage;
        schedule.erase(schedule.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void ServerItem::ApplyTimeslot(const TimeslotItem& slot)
{
    const std::int64_t start = Signed(slot.starttime);
    const std::int64_t end = Signed(slot.endtime);
    if (start == end)
    {
        schedule.clear();
        InsertSlot({0, slot.usage}, 0);
    }
    else if (start < end)
    {
        InsertSlot({slot.starttime, slot.usage}, slot.endtime);
    }
    else
    {
        InsertSlot({0, slot.usage}, slot.endtime);
        InsertSlot({slot.starttime, slot.usage}, 0);
    }
}

} // namespace Varnholt::File::Manifests
