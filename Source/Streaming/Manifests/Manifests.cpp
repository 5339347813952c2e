/*
 * Keeps the one registry of manifest items and turns file keys into download URLs. Load has the
 * readers fill the maps and then runs Resolve, which checks the items and replaces the names
 * between them with paths and pointers; GetFileURL relies on that having happened. For a URL it
 * draws a server at random by weight, while DisableServers and GetMaxRetry find the server again
 * by comparing its location with the start of the URL. Items are owned by the maps, so pointers
 * handed out end with Destroy.
 */
#include "Streaming/Manifests/Manifests.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/ManifestReaders.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"
#include "System/String/String.h"

namespace
{

constexpr std::uint32_t k_pathSize = 1024;

Manifests* s_instance = nullptr;
// Null selects the system time. Unlike the registry pointer this is atomic, so the clock can be
// exchanged while another thread is in Now.
std::atomic<Manifests::TimeOfDayClock> s_clock{nullptr};

Varnholt::Time::Timestamp Now()
{
    // Loaded once, so that the pointer tested is also the one called.
    Manifests::TimeOfDayClock clock = s_clock.load();
    return clock != nullptr ? clock() : Varnholt::Time::GetTimeOfDay();
}

// An empty location begins every URL.
bool LocationBegins(const std::string& location, const std::string& url)
{
    return location.empty() ||
           Varnholt::String::EqualNI(url.c_str(), location.c_str(), std::uint32_t(location.size()));
}

// Folders are made from the name as the manifest spells it, not from the
// lower-cased key, so that a new folder keeps that spelling on a
// case-sensitive file system.
void CreateFolderOf(const std::string& name)
{
    char absolute[k_pathSize];
    if (Varnholt::File::GetAbsolutePath(name.c_str(), absolute, sizeof absolute))
        Varnholt::File::CreateDirectory(absolute, false);
}

// A transport's split files must begin on a chunk boundary, or their chunks
// could not be checked one by one.
bool CheckTransports(const Manifests* registry)
{
    bool ok = true;
    for (const auto& [name, transport] : registry->transports)
    {
        const bool negative = transport.md5size < 0 || transport.splitsize < 0;
        // With md5size 16 a splitsize of 48 passes and 40 fails, as 40 % 16 is 8. The > 0 tests
        // also keep the division from meeting a zero; a zero in either field is accepted.
        const bool misaligned = transport.md5size > 0 && transport.splitsize > 0 &&
                                transport.splitsize % transport.md5size != 0;
        if (!negative && !misaligned)
            continue;
        RecordManifestError(0, "Manifests::Resolve - Invalid transport '%s' (md5size %d, splitsize %d)",
                            name.c_str(), transport.md5size, transport.splitsize);
        ok = false;
    }
    return ok;
}

// Links one file to its server path and transport. Problems are recorded and the work goes on, so
// a single pass can report both a missing path and a missing transport.
bool ResolveFile(Manifests* registry, Manifests::FileItem& file)
{
    if (file.size < 0 || file.size > Manifests::k_maxFileSize)
    {
        RecordManifestError(0, "Manifests::Resolve - Invalid size %lld of file '%s'",
                            static_cast<long long>(file.size), file.id.c_str());
        return false;
    }
    // An item of size 0 only gets its folder made; its path and transport names are not looked up.
    if (file.size == 0)
    {
        CreateFolderOf(file.id);
        return true;
    }
    bool ok = true;
    if (!file.path.empty())
    {
        auto found = registry->serverpaths.find(file.path);
        if (found == registry->serverpaths.end())
        {
            RecordManifestError(0, "Manifests::Resolve - Missing server path '%s' of file '%s'",
                                file.path.c_str(), file.id.c_str());
            ok = false;
        }
        else
        {
            // Until here path held the id of a server path; from now on it holds the text that
            // GetFileURL puts into the URL.
            file.path = found->second.path;
        }
    }
    // Cleared first, so that a failed lookup leaves null and not a pointer from an earlier pass.
    file.transport = nullptr;
    if (!file.transportitem.empty())
    {
        auto found = registry->transports.find(file.transportitem);
        if (found != registry->transports.end())
        {
            // The address stays valid while transports are added, because std::map doesn't move
            // its elements.
            file.transport = &found->second;
        }
        else if (registry->version >= 2)
        {
            RecordManifestError(0, "Manifests::Resolve - Missing transport '%s' of file '%s'",
                                file.transportitem.c_str(), file.id.c_str());
            ok = false;
        }
    }
    return ok;
}

// Slots are applied in the order the server lists them. A missing one makes the result false but
// doesn't keep the later ones from being applied.
bool ApplyTimeslots(Manifests* registry, Manifests::ServerItem& server)
{
    bool ok = true;
    for (const std::string& name : server.timeslotids)
    {
        auto found = registry->timeslots.find(name);
        if (found == registry->timeslots.end())
        {
            RecordManifestError(0, "Manifests::Resolve - Missing time slot '%s' of server '%s'",
                                name.c_str(), server.id.c_str());
            ok = false;
            continue;
        }
        server.ApplyTimeslot(found->second);
    }
    return ok;
}

template <typename Item>
Item* CreateInMap(std::map<std::string, Item>& map, const std::string& key, const char* name)
{
    // A name that occurs twice reuses its element, and the reset below drops the earlier values,
    // so the last definition wins and nothing of the first leaks into it.
    Item& item = map[key];
    item = Item();
    item.id = name;
    return &item;
}

} // namespace

// The arguments must match the format as for printf, since the compiler can't convert them through
// the ellipsis.
void RecordManifestError(std::int32_t code, const char* format, ...)
{
    char message[Varnholt::String::k_fixedBufferSize];
    va_list arguments;
    va_start(arguments, format);
    Varnholt::String::VPrintf(message, sizeof message, format, arguments);
    va_end(arguments);
    Varnholt::Error::SetError(code, message, Varnholt::Error::kSourceStreaming);
}

bool IsHttpLocation(const char* text)
{
    return Varnholt::String::EqualNI(text, "http://", 7) || Varnholt::String::EqualNI(text, "https://", 8);
}

// Looks for a component that is exactly "..", with either slash as separator: "a/../b" has one,
// "a..b" and "..." have none. The final NUL counts as a separator too, so a ".." at the end is
// found.
bool HasParentComponent(const char* text)
{
    if (text == nullptr)
        return false;
    const char* component = text;
    for (const char* p = text;; ++p)
    {
        if (*p == '/' || *p == '\\' || *p == '\0')
        {
            if (p - component == 2 && component[0] == '.' && component[1] == '.')
                return true;
            if (*p == '\0')
                return false;
            component = p + 1;
        }
    }
}

bool SplitServerLocation(const char* text, std::string* server, std::string* path)
{
    if (text == nullptr || *text == '\0')
        return false;
    std::size_t prefix = 0;
    if (Varnholt::String::EqualNI(text, "http://", 7) || Varnholt::String::EqualNI(text, "file://", 7))
        prefix = 7;
    else if (Varnholt::String::EqualNI(text, "https://", 8))
        prefix = 8;
    else
        return false;
    const char* slash = std::strchr(text + prefix, '/');
    if (slash == nullptr)
        return false;
    const char* rest = slash;
    while (*rest == '/')
        ++rest;
    *server = std::string(text, std::size_t(slash - text)) + "/";
    *path = rest;
    return true;
}

Manifests::Manifests() { Varnholt::System::SeedRandom(); }

// Creation on first use has no guard, so the first call must be over before other threads call in.
Manifests* Manifests::Instance()
{
    if (s_instance == nullptr)
        s_instance = new Manifests();
    return s_instance;
}

// Ends every item pointer obtained from FindFile, GetFileTransport or CreateItem. A later Instance
// call starts with a new registry.
void Manifests::Destroy()
{
    delete s_instance;
    s_instance = nullptr;
}

// Adds to what the registry already holds; nothing is cleared first. Null succeeds without
// creating a registry. After a failed read Resolve doesn't run, so the items read so far stay
// unlinked.
bool Manifests::Load(const char* pathOrUrl)
{
    if (pathOrUrl == nullptr)
        return true;
    Manifests* registry = Instance();
    const bool read = IsHttpLocation(pathOrUrl) ? ReadIndirectFile(registry, pathOrUrl)
                                                : ReadDirectFile(registry, pathOrUrl);
    return read && Resolve(registry);
}

// Files are stored under the key from GetFileKey, the other kinds under the name as given. Null
// comes back for an unknown type and for a file name that yields no key, so callers must test the
// result. The registry keeps ownership.
Manifests::ManifestItem* Manifests::CreateItem(Manifests* registry, const char* type, const char* name)
{
    using Varnholt::String::EqualI;
    if (type == nullptr)
        return nullptr;
    const char* id = name != nullptr ? name : "";
    if (EqualI(type, "file"))
    {
        const std::string key = FileStack_Streaming::GetFileKey(id);
        if (key.empty())
            return nullptr;
        FileItem* item = CreateInMap(registry->files, key, id);
        // Set after CreateInMap, which resets the whole item.
        item->fileKey = key;
        return item;
    }
    if (EqualI(type, "server"))
        return CreateInMap(registry->servers, id, id);
    if (EqualI(type, "serverpath"))
        return CreateInMap(registry->serverpaths, id, id);
    if (EqualI(type, "timeslot"))
        return CreateInMap(registry->timeslots, id, id);
    if (EqualI(type, "transport"))
        return CreateInMap(registry->transports, id, id);
    if (EqualI(type, "parameter"))
        return CreateInMap(registry->parameters, id, id);
    return nullptr;
}

bool Manifests::Resolve(Manifests* registry)
{
    bool ok = CheckTransports(registry);
    // The call stands before "&& ok", as the other order would skip the remaining items after the
    // first failure. Servers below follow the same pattern.
    for (auto& entry : registry->files)
        ok = ResolveFile(registry, entry.second) && ok;
    for (auto& entry : registry->servers)
        ok = ApplyTimeslots(registry, entry.second) && ok;
    return ok;
}

// Expects a key as made by GetFileKey, not a file name. Uses find, so that asking for an unknown
// file doesn't add an empty one.
Manifests::FileItem* Manifests::FindFile(const std::string& fileKey)
{
    if (fileKey.empty())
        return nullptr;
    auto& files = Instance()->files;
    auto found = files.find(fileKey);
    return found != files.end() ? &found->second : nullptr;
}

// Null means either an unknown file or a file without a linked transport.
Manifests::TransportItem* Manifests::GetFileTransport(const std::string& fileKey)
{
    FileItem* file = FindFile(fileKey);
    return file != nullptr ? file->transport : nullptr;
}

std::string Manifests::GetParameter(const std::string& name)
{
    auto& parameters = Instance()->parameters;
    auto found = parameters.find(name);
    return found != parameters.end() ? found->second.value : std::string();
}

// "250" gives 250 and "-5" gives 0; text that isn't a number also gives 0, not the default.
std::int32_t Manifests::GetBackgroundPreloadSleep()
{
    const std::string value = GetParameter("bgpreloadsleep");
    if (value.empty())
        return k_defaultPreloadSleep;
    const std::int32_t sleep = std::atoi(value.c_str());
    return sleep < 0 ? 0 : sleep;
}

// Only a number other than 0 counts: "1" means trial, while "true" doesn't, because atoi makes it
// 0.
bool Manifests::IsTrial() { return std::atoi(GetParameter("istrial").c_str()) != 0; }

void Manifests::SetServer(const std::string& name, const ServerItem& item)
{
    ServerItem& stored = Instance()->servers[name];
    stored = item;
    // Overrides the id copied from item, so that id and map key agree.
    stored.id = name;
}

void Manifests::SetServerPath(const std::string& name, const std::string& path)
{
    ServerPathItem& stored = Instance()->serverpaths[name];
    stored = ServerPathItem();
    stored.id = name;
    stored.path = path;
}

void Manifests::SetParameter(const std::string& name, const std::string& value)
{
    ParameterItem& stored = Instance()->parameters[name];
    stored = ParameterItem();
    stored.id = name;
    stored.value = value;
}

void Manifests::SetTransport(const std::string& name, const TransportItem& item)
{
    TransportItem& stored = Instance()->transports[name];
    stored = item;
    stored.id = name;
}

// Links by equal id, so a file's transport and server path must be registered before it. Only the
// names are set here; the transport pointer and the final path come from Resolve.
bool Manifests::AddFile(const std::string& fileKey, const FileItem& item)
{
    if (fileKey.empty())
        return false;
    Manifests* registry = Instance();
    FileItem& stored = registry->files[fileKey];
    stored = item;
    if (registry->transports.count(item.id) != 0)
        stored.transportitem = item.id;
    if (registry->serverpaths.count(item.id) != 0)
        stored.path = item.id;
    return true;
}

// Draws one server with a chance proportional to its usage at this moment. An empty list admits
// all servers; unknown names are passed over, and a name listed twice weighs double. Empty when no
// server has a positive usage.
std::string Manifests::ChooseServer(Manifests* registry, const std::vector<std::string>& names)
{
    struct Candidate
    {
        ServerItem* server;
        std::uint64_t runningSum;
    };
    // Taken once, so that all servers are weighed at the same time of day.
    const Varnholt::Time::Timestamp now = Now();
    std::vector<Candidate> candidates;
    std::uint64_t sum = 0;
    auto consider = [&](ServerItem& server) {
        const std::int32_t usage = server.UsageAt(now);
        if (usage <= 0)
            return;
        sum += std::uint64_t(usage);
        candidates.push_back({&server, sum});
    };
    if (names.empty())
    {
        for (auto& entry : registry->servers)
            consider(entry.second);
    }
    else
    {
        for (const std::string& name : names)
        {
            auto found = registry->servers.find(name);
            if (found != registry->servers.end())
                consider(found->second);
        }
    }
    // Also protects the modulo below from a zero divisor.
    if (sum == 0)
        return std::string();
    // Usages 30 and 70 give running sums 30 and 100 and r from 0 to 99: 0 to 29 picks the first
    // server, 30 to 99 the second. Since r is below the last sum, the loop finds a candidate.
    const std::uint64_t r = std::uint64_t(std::rand()) % sum;
    for (const Candidate& candidate : candidates)
    {
        if (candidate.runningSum > r)
        {
            candidate.server->requestCount.fetch_add(1);
            return candidate.server->location;
        }
    }
    return std::string();
}

// Each call for a known file draws again, so repeated calls may name different servers.
std::string Manifests::GetFileURL(const std::string& fileKey)
{
    const FileItem* file = FindFile(fileKey);
    if (file == nullptr)
        return std::string();
    const std::string location = ChooseServer(Instance(), file->validservers);
    // The parts are joined without adding slashes, so location and path must bring their own. The
    // parent check below joins path and name too, because "a/." and "./b" form a ".." only
    // together.
    const std::string url = location + file->path + file->name;
    // With no server chosen the URL is the path and name alone, which a
    // manifest read over the network sets freely. Only a server location may
    // name a local mirror; a local read from any other text would serve the
    // user's own files as game data.
    if (location.empty() && Varnholt::String::EqualNI(url.c_str(), "file://", 7))
        return std::string();
    // For the same reason the path and name may not climb out of a local
    // mirror's folder.
    if (Varnholt::String::EqualNI(location.c_str(), "file://", 7) &&
        HasParentComponent((file->path + file->name).c_str()))
        return std::string();
    return url;
}

// Clears active on every server whose location begins the URL, not just the first, provided its
// candeactivate is positive. An unknown file key changes nothing.
void Manifests::DisableServers(const std::string& url, const std::string& fileKey)
{
    if (FindFile(fileKey) == nullptr)
        return;
    for (auto& entry : Instance()->servers)
    {
        ServerItem& server = entry.second;
        if (server.candeactivate > 0 && LocationBegins(server.location, url))
            server.active.store(false);
    }
}

// The first match in map order decides, even if a later server has a longer matching location. An
// unknown file or a URL without a matching server gets the default.
std::int32_t Manifests::GetMaxRetry(const std::string& url, const std::string& fileKey)
{
    if (FindFile(fileKey) == nullptr)
        return k_defaultMaxRetry;
    for (const auto& entry : Instance()->servers)
    {
        const ServerItem& server = entry.second;
        if (!LocationBegins(server.location, url))
            continue;
        // 0 attempts would fail without a word, a negative count would run
        // for ever.
        if (server.maxretry < 1)
            return 1;
        return server.maxretry > k_maxRetryLimit ? k_maxRetryLimit : server.maxretry;
    }
    return k_defaultMaxRetry;
}

// Replaces the clock ChooseServer weighs servers by; null returns to the system time.
void Manifests::SetTimeOfDayClock(TimeOfDayClock clock) { s_clock.store(clock); }
