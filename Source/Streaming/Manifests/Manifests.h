// The manifest registry: every item that the manifests of a streamed game
// name, the resolution of the references between them, and the answers the
// streaming layer asks for: which files are streamed, from which URL a file
// is fetched (a server drawn at random, weighted by its usage at the current
// UTC time of day), how often a download may be tried, which servers to
// switch off after failures, and the named parameters.
//
// Thread safety: one instance per process, filled and resolved on the
// start-up thread before the streaming threads exist. Afterwards any thread
// may read it; only a server's requestCount and active change (both
// atomic), through ChooseServer and DisableServers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Streaming/Manifests/ManifestItems.h"
#include "System/Time/Time.h"

class Manifests
{
public:
    using FileItem = Varnholt::File::Manifests::FileItem;
    using ManifestItem = Varnholt::File::Manifests::ManifestItem;
    using ParameterItem = Varnholt::File::Manifests::ParameterItem;
    using ServerItem = Varnholt::File::Manifests::ServerItem;
    using ServerPathItem = Varnholt::File::Manifests::ServerPathItem;
    using TimeslotItem = Varnholt::File::Manifests::TimeslotItem;
    using TransportItem = Varnholt::File::Manifests::TransportItem;

    // Limits on what a manifest may say.
    static constexpr std::int64_t k_maxFileSize = std::int64_t(1) << 40;
    static constexpr std::uint32_t k_maxManifestBytes = 64u * 1024 * 1024;
    static constexpr std::int32_t k_defaultMaxRetry = 5;
    static constexpr std::int32_t k_maxRetryLimit = 20;
    static constexpr std::int32_t k_defaultPreloadSleep = 100;

    // The registry, created (and the C library's rand seeded) on first use.
    static Manifests* Instance();
    // Deletes the registry; the next Instance is a new, empty one.
    static void Destroy();

    // Reads the top-level manifest (a path, or an http:// or https:// URL),
    // with every manifest it names, then resolves the registry. Null reads
    // nothing and answers true.
    static bool Load(const char* pathOrUrl);
    // The top-level readers of a file and of a URL.
    static bool ReadDirectFile(Manifests* registry, const char* path);
    static bool ReadIndirectFile(Manifests* registry, const char* url);

    // A default item of the kind under the name, replacing one of that kind
    // and name; its id is the name. A file item is stored under the file key
    // of the name. Null for an unknown type word, and for a file whose name
    // has no key.
    static ManifestItem* CreateItem(Manifests* registry, const char* type, const char* name);
    // Fills in the references between items and lays the time slots into the
    // server schedules; creates the folders of size-0 files. False, with a
    // message for each, when a reference is missing or a size or transport is
    // out of range; the resolution goes on past such items.
    static bool Resolve(Manifests* registry);

    static FileItem* FindFile(const std::string& fileKey);
    static TransportItem* GetFileTransport(const std::string& fileKey);
    static std::string GetParameter(const std::string& name);
    // "bgpreloadsleep": 100 when missing or empty, negative values as 0.
    static std::int32_t GetBackgroundPreloadSleep();
    // True when the "istrial" parameter reads as a non-zero number.
    static bool IsTrial();

    static void SetServer(const std::string& name, const ServerItem& item);
    static void SetServerPath(const std::string& name, const std::string& path);
    static void SetParameter(const std::string& name, const std::string& value);
    static void SetTransport(const std::string& name, const TransportItem& item);
    // Stores a copy under the key (false for the empty key); a transport or
    // server path item named like the file's id then becomes its transport or
    // server path.
    static bool AddFile(const std::string& fileKey, const FileItem& item);

    // A server's location drawn from the named servers (every server when the
    // list is empty), weighted by their usage now; empty when none has a
    // usage above 0.
    static std::string ChooseServer(Manifests* registry, const std::vector<std::string>& names);
    // Chosen location + the file's path + its name; empty for an unknown
    // file.
    static std::string GetFileURL(const std::string& fileKey);
    // Switches off every server whose location begins the URL (ignoring case;
    // an empty location begins every URL) and that allows it.
    static void DisableServers(const std::string& url, const std::string& fileKey);
    // The maxretry of the first server whose location begins the URL, within
    // 1 to 20; 5 when none does or the file is unknown.
    static std::int32_t GetMaxRetry(const std::string& url, const std::string& fileKey);

    // Sets the clock that gives the time of day of the server choice (tests);
    // null restores the UTC clock.
    using TimeOfDayClock = Varnholt::Time::Timestamp (*)();
    static void SetTimeOfDayClock(TimeOfDayClock clock);

    std::int32_t version = 0;
    std::map<std::string, ServerItem> servers;
    std::map<std::string, TimeslotItem> timeslots;
    std::map<std::string, ServerPathItem> serverpaths;
    std::map<std::string, ParameterItem> parameters;
    std::map<std::string, TransportItem> transports;
    std::map<std::string, FileItem> files; // by file key

private:
    Manifests();
};

// Splits "scheme://host/path" (http, https or file, any letter case) after
// the run of '/' that follows the host: server = "scheme://host/", path = the
// rest. False for empty text, another scheme, or no '/' after the host.
bool SplitServerLocation(const char* text, std::string* server, std::string* path);

// Records a formatted message (at most 1023 characters) in the calling
// thread's error record with the manifests' source, 20.
void RecordManifestError(std::int32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// True for a text that begins with "http://" or "https://" (any letter
// case): such a manifest reference or location is fetched over the network.
bool IsHttpLocation(const char* text);

// True when a component of the text, between '/' or '\\' separators, is "..".
bool HasParentComponent(const char* text);
