// What the manifests say, one item class per kind: files, servers, server
// paths, parameters, transports and time slots. Each class stores the keys
// of its kind (ParseKey) and starts with the defaults a manifest may leave
// out.
//
// A server carries a usage schedule: steps {start, usage} over the day, each
// usage a relative weight from its start to the next step's start. Time
// slots are laid into the schedule when the registry resolves the
// manifests.
//
// Thread safety: items are filled on one thread. Afterwards a server's
// requestCount and active may change on any thread while others read.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "System/Time/Time.h"

namespace Varnholt::File::Manifests
{

class ManifestItem
{
public:
    ManifestItem() = default;
    ManifestItem(const ManifestItem&) = default;
    ManifestItem& operator=(const ManifestItem&) = default;
    virtual ~ManifestItem() = default;

    // Stores the value when the key (compared whole, ignoring case) is one of
    // the item's; false for any other key and for a null key.
    virtual bool ParseKey(const char* key, const char* value);

    std::string id; // the item's name
};

class TransportItem : public ManifestItem
{
public:
    bool ParseKey(const char* key, const char* value) override;

    std::int32_t md5size = 0;   // bytes per MD5-checked chunk; 0: no chunks
    std::int32_t splitsize = 0; // data bytes per split file; 0: not split
};

class FileItem : public ManifestItem
{
public:
    bool ParseKey(const char* key, const char* value) override;

    std::string name;          // the name on the server, after the server path
    std::string path;          // a server path item's name; its path once resolved
    std::string fileKey;       // the registry's key of the file
    std::string transportitem; // a transport item's name
    std::int64_t size = 0;     // 0: a folder
    TransportItem* transport = nullptr; // the resolved transport item, or null
    std::int32_t flags = 0;
    std::string fileversion;
    std::vector<std::string> validservers; // empty: every server may serve it
};

class TimeslotItem : public ManifestItem
{
public:
    bool ParseKey(const char* key, const char* value) override;

    Varnholt::Time::Timestamp starttime = 0; // times of day on 2000-01-01
    Varnholt::Time::Timestamp endtime = 0;
    std::int32_t usage = 0;
};

struct ScheduleStep
{
    Varnholt::Time::Timestamp start;
    std::int32_t usage;
};

class ServerItem : public ManifestItem
{
public:
    ServerItem() = default;
    ServerItem(const ServerItem& other);
    ServerItem& operator=(const ServerItem& other);

    bool ParseKey(const char* key, const char* value) override;

    // The usage at a time of day: that of the last step passed before the
    // first step that starts later; 0 when none was passed or the server is
    // switched off.
    std::int32_t UsageAt(Varnholt::Time::Timestamp timeOfDay) const;
    // Lays the step into the schedule up to the end time (see the .cpp for
    // the walk; it may leave the schedule out of order, and UsageAt then
    // walks it as it stands).
    void InsertSlot(ScheduleStep step, Varnholt::Time::Timestamp end);
    // Lays a time slot into the schedule; a slot that crosses midnight is
    // laid in two parts, one whose start equals its end covers the whole day.
    void ApplyTimeslot(const TimeslotItem& slot);

    std::string location; // the start of every URL fetched from this server
    std::vector<std::string> timeslotids;
    std::vector<ScheduleStep> schedule{{0, 100}};
    std::atomic<std::int32_t> requestCount{0};
    std::int32_t candeactivate = 0; // above 0: failed downloads switch it off
    std::int32_t maxretry = 5;
    std::atomic<bool> active{true};
};

class ServerPathItem : public ManifestItem
{
public:
    bool ParseKey(const char* key, const char* value) override;

    std::string path;
};

class ParameterItem : public ManifestItem
{
public:
    bool ParseKey(const char* key, const char* value) override;

    std::string value;
};

} // namespace Varnholt::File::Manifests
