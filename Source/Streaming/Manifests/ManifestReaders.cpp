#include "Streaming/Manifests/ManifestReaders.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/ManifestText.h"
#include "Streaming/Manifests/Manifests.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Memory/Memory.h"
#include "System/Path/Path.h"
#include "System/String/String.h"

using Varnholt::File::Manifests::LastLine;

namespace
{

constexpr std::uint32_t k_pathSize = 1024;
constexpr std::size_t k_maxChainDepth = 8;
constexpr int k_downloadAttempts = 5;
// Server path of the servers that file and source manifests name by their
// "source" lines.
constexpr const char* k_flatServerPath = "old-version1-base";

// ---------------------------------------------------------------------------
// The chain of manifests this thread is reading, outermost first. It bounds
// the recursion through "manifest" lines and tells a reader whether its text
// came over the network: such a text may name further manifests and servers
// only by URL, or a server could have local files read and served as game
// data.

struct ChainEntry
{
    std::string name; // absolute path or URL
    bool remote;
};

thread_local std::vector<ChainEntry> t_chain;

bool ReadingRemoteText() { return !t_chain.empty() && t_chain.back().remote; }

std::string ChainName(const char* pathOrUrl)
{
    if (IsHttpLocation(pathOrUrl))
        return pathOrUrl;
    char absolute[k_pathSize];
    if (Varnholt::File::GetAbsolutePath(pathOrUrl, absolute, sizeof absolute))
        return absolute;
    return pathOrUrl;
}

// Holds one manifest on the chain while it is read.
class ChainScope
{
public:
    explicit ChainScope(const char* pathOrUrl)
    {
        t_chain.push_back({ChainName(pathOrUrl), IsHttpLocation(pathOrUrl)});
    }
    ~ChainScope() { t_chain.pop_back(); }
    ChainScope(const ChainScope&) = delete;
    ChainScope& operator=(const ChainScope&) = delete;
};

// Whether a manifest that chains further may be read now: not past the
// depth limit and not one already being read.
bool MayChainTo(const char* reader, const char* pathOrUrl)
{
    const std::string name = ChainName(pathOrUrl);
    const bool circular = std::any_of(t_chain.begin(), t_chain.end(),
                                      [&](const ChainEntry& entry) { return entry.name == name; });
    if (t_chain.size() < k_maxChainDepth && !circular)
        return true;
    RecordManifestError(0, "%s - Manifest chain too deep or circular", reader);
    return false;
}

// True (and recorded) when a text read over the network names something
// other than an http:// or https:// URL. An empty value names nothing and
// passes where the reader then reads nothing.
bool RefusedInRemoteText(const char* reader, const char* what, const char* value, bool emptyNamesNothing)
{
    if (!ReadingRemoteText() || IsHttpLocation(value))
        return false;
    if (emptyNamesNothing && (value == nullptr || *value == '\0'))
        return false;
    RecordManifestError(0, "%s - A manifest read over the network may not name the local %s '%s'", reader,
                        what, value != nullptr ? value : "");
    return true;
}

// ---------------------------------------------------------------------------
// Names that become paths

bool HasParentComponent(const char* name)
{
    const char* component = name;
    for (const char* p = name;; ++p)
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

// A manifest's file names are created (folders, ".part" files) inside the
// folder they are resolved against, so they may not leave it.
bool IsValidFileName(const char* name)
{
    if (name == nullptr || *name == '\0' || *name == '/' || *name == '\\')
        return false;
    if (HasParentComponent(name))
        return false;
    return !FileStack_Streaming::GetFileKey(name).empty();
}

bool CheckFileName(const char* reader, const char* name)
{
    if (IsValidFileName(name))
        return true;
    RecordManifestError(0, "%s - Invalid file name '%s'", reader, name != nullptr ? name : "");
    return false;
}

// ---------------------------------------------------------------------------
// Loading texts

// The direct readers' load: the whole file with a NUL after it, refused
// before reading when it holds more than a manifest may.
bool LoadManifestFile(const char* path, const char* reader, const char* loadFailed, char** text,
                      std::uint32_t* length)
{
    using namespace Varnholt::File;
    FileHandle* handle = nullptr;
    if (path == nullptr || !Open(path, OpenNoLock | OpenRead | OpenExistingOnly, &handle))
    {
        RecordManifestError(0, "%s", loadFailed);
        return false;
    }
    FileInfo info{};
    if (GetOpenFileInfo(handle, &info) && info.size > ::Manifests::k_maxManifestBytes)
    {
        Close(handle);
        RecordManifestError(0, "%s - Manifest larger than 64 MiB", reader);
        return false;
    }
    const bool loaded = LoadFileByHandle(handle, text, length);
    Close(handle);
    if (!loaded)
        RecordManifestError(0, "%s", loadFailed);
    return loaded;
}

// Up to five attempts at once; true with the text in the callback.
bool DownloadManifest(const char* url, System_Streaming::HttpCallback* callback)
{
    for (int attempt = 0; attempt < k_downloadAttempts; ++attempt)
    {
        if (DownloadURL(url, callback))
        {
            if (callback->doneCreated)
                Varnholt::Thread::WaitEvent(&callback->done);
            if (callback->code == Varnholt::URL::k_completeOK)
                return true;
        }
        callback->text.clear();
        callback->total = 0;
    }
    return false;
}

// The download failure of an indirect reader: with the URL and code when a
// request was made, else the reader's text for a request that could not be
// built.
void RecordDownloadFailure(const char* reader, const char* url, std::int32_t code, const char* noRequest,
                           const char* followUp)
{
    if (code == 0)
    {
        RecordManifestError(0, "%s - %s", reader, noRequest);
        return;
    }
    RecordManifestError(code, "%s - DownloadURL failed - %s", reader, url);
    if (followUp != nullptr)
        RecordManifestError(code, "%s", followUp);
}

// ---------------------------------------------------------------------------
// Lines shared by the flat readers

bool StartsWith(const char* key, const char* word)
{
    return Varnholt::String::EqualNI(key, word, Varnholt::String::Length(word));
}

// A "source" line: registers the server and the flat server path.
bool ReadServerLocation(const char* reader, const char* value)
{
    if (RefusedInRemoteText(reader, "server location", value, true))
        return false;
    std::string server;
    std::string path;
    if (!SplitServerLocation(value, &server, &path))
        return true;
    Manifests::ServerItem item;
    item.id = server;
    item.location = server;
    Manifests::SetServer(server, item);
    Manifests::SetServerPath(k_flatServerPath, path);
    return true;
}

void CreateFolderWithParents(const char* name)
{
    char absolute[k_pathSize];
    if (!Varnholt::File::GetAbsolutePath(name, absolute, sizeof absolute))
        return;
    char local[k_pathSize];
    Varnholt::Path::ToForwardSlashes(absolute, local, sizeof local);
    if (Varnholt::File::Exists(local) != Varnholt::File::directory)
        Varnholt::File::CreateDirectory(local, true);
}

bool ReadFileLine(const char* reader, char* value)
{
    Varnholt::File::Manifests::FileRecord record;
    Varnholt::File::Manifests::ReadFileRecord(value, &record);
    if (!CheckFileName(reader, record.name))
        return false;
    if (record.size == 0)
        CreateFolderWithParents(record.name);
    Manifests::FileItem item;
    item.id = record.name;
    item.name = record.name;
    item.fileKey = FileStack_Streaming::GetFileKey(record.name);
    item.path = k_flatServerPath;
    item.size = record.size;
    item.flags = record.flags;
    item.fileversion = record.fileversion;
    item.transportitem = record.name;
    return Manifests::AddFile(item.fileKey, item);
}

bool TakeLine(const char* reader, char* text, std::uint32_t length, std::uint32_t* position, char** key,
              char** value, LastLine lastLine)
{
    std::uint32_t consumed = 0;
    if (!Varnholt::File::Manifests::GetItemTag(text + *position, length - *position, value, key, &consumed,
                                               lastLine))
    {
        RecordManifestError(0, "%s - GetItemTag failed", reader);
        return false;
    }
    *position += consumed;
    return true;
}

bool HasTextLeft(const char* text, std::uint32_t length, std::uint32_t position)
{
    return position < length && text[position] != '\0';
}

// Loads a source or transport manifest from its file and parses it.
bool ReadLeafFile(const char* path, const char* reader, const char* loadFailed,
                  bool (*parse)(char*, std::uint32_t))
{
    ChainScope scope(path);
    char* text = nullptr;
    std::uint32_t length = 0;
    if (!LoadManifestFile(path, reader, loadFailed, &text, &length))
        return false;
    const bool parsed = parse(text, length);
    Varnholt::Memory::Free(text);
    return parsed;
}

bool ReadLeafUrl(const char* url, const char* reader, const char* noRequest, const char* followUp,
                 bool (*parse)(char*, std::uint32_t))
{
    ChainScope scope(url);
    System_Streaming::HttpCallback callback;
    if (!DownloadManifest(url, &callback))
    {
        RecordDownloadFailure(reader, url, callback.code, noRequest, followUp);
        return false;
    }
    return parse(callback.text.data(), std::uint32_t(callback.text.size()));
}

// The source and transport manifests' Initialize: nothing for an empty
// reference, else the file or URL reader.
bool InitializeLeaf(const char* pathOrUrl, bool (*readFile)(const char*), bool (*readUrl)(const char*))
{
    if (pathOrUrl == nullptr || *pathOrUrl == '\0')
        return true;
    return IsHttpLocation(pathOrUrl) ? readUrl(pathOrUrl) : readFile(pathOrUrl);
}

bool ReadSourceFile(const char* path)
{
    return ReadLeafFile(path, "SourceManifest::ReadDirectfile",
                        "SourceManifest::ReadDirectfile - failed to load file", SourceManifest::ReadDirectfile);
}

bool ReadTransportFile(const char* path)
{
    return ReadLeafFile(path, "Transport::ReadDirectFile", "Transport::ReadDirectFile - failed to load file",
                        Transport::ReadDirectFile);
}

bool ReadSourceUrl(const char* url)
{
    return ReadLeafUrl(url, "SourceManifest::ReadIndirectFile", "DownloadURL failed",
                       "Failed to load source manifest.", SourceManifest::ReadDirectfile);
}

bool ReadTransportUrl(const char* url)
{
    return ReadLeafUrl(url, "Transport::ReadIndirectFile", "DownloadURL failed",
                       "Failed to load transport manifest.", Transport::ReadDirectFile);
}

} // namespace

// ---------------------------------------------------------------------------
// The download callback

namespace System_Streaming
{

HttpCallback::HttpCallback()
{
    text.reserve(1024);
    doneCreated = Varnholt::Thread::CreateEvent(&done);
}

HttpCallback::~HttpCallback()
{
    if (doneCreated)
        Varnholt::Thread::CloseEvent(&done);
}

bool HttpCallback::OnData(const void* bytes, std::int32_t length)
{
    if (length <= 0)
        return true;
    // A manifest beyond the limit is refused while it arrives, before it can
    // take the memory.
    if (std::uint64_t(total) + std::uint64_t(length) > Manifests::k_maxManifestBytes)
        return false;
    text.append(static_cast<const char*>(bytes), std::size_t(length));
    total += std::uint32_t(length);
    return true;
}

void HttpCallback::OnComplete(std::int32_t completionCode)
{
    code = completionCode;
    if (doneCreated)
        Varnholt::Thread::SignalEvent(&done);
}

} // namespace System_Streaming

// ---------------------------------------------------------------------------
// Top-level manifests

bool Manifests::ReadDirectFile(Manifests* registry, const char* path)
{
    if (path == nullptr || !MayChainTo("Manifests::ReadDirectFile", path))
        return false;
    ChainScope scope(path);
    char* text = nullptr;
    std::uint32_t length = 0;
    if (!LoadManifestFile(path, "Manifests::ReadDirectFile", "Manifests::ReadDirectFile - LoadFile failed", &text,
                          &length))
        return false;
    const bool parsed = ManifestInfo::ReadDirectFileFromBuffer(registry, text, length);
    Varnholt::Memory::Free(text);
    if (!parsed)
        RecordManifestError(0, "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return parsed;
}

bool Manifests::ReadIndirectFile(Manifests* registry, const char* url)
{
    if (url == nullptr || !MayChainTo("Manifests::ReadIndirectFile", url))
        return false;
    ChainScope scope(url);
    System_Streaming::HttpCallback callback;
    if (!DownloadManifest(url, &callback))
    {
        RecordDownloadFailure("Manifests::ReadIndirectFile", url, callback.code, "DownloadURL failed with no error",
                              nullptr);
        return false;
    }
    return ManifestInfo::ReadDirectFileFromBuffer(registry, callback.text.data(),
                                                  std::uint32_t(callback.text.size()));
}

namespace ManifestInfo
{

namespace
{

constexpr const char* k_reader = "ManifestInfo::ReadDirectFileFromBuffer";

// A "manifest" line: the named top-level manifest is read into the same
// registry; whether that read succeeds does not matter to this one.
bool ReadChainedManifest(Manifests* registry, const char* value)
{
    if (RefusedInRemoteText(k_reader, "manifest", value, false))
        return false;
    if (IsHttpLocation(value))
        Manifests::ReadIndirectFile(registry, value);
    else
        Manifests::ReadDirectFile(registry, value);
    return true;
}

bool IsServerLocationKey(const Manifests::ManifestItem* current, const char* key)
{
    return dynamic_cast<const Manifests::ServerItem*>(current) != nullptr &&
           Varnholt::String::EqualI(key, "location");
}

} // namespace

bool ReadDirectFileFromBuffer(Manifests* registry, char* text, std::uint32_t length)
{
    using Varnholt::String::EqualI;
    Manifests::ManifestItem* current = nullptr;
    std::uint32_t position = 0;
    while (text != nullptr && HasTextLeft(text, length, position))
    {
        char* key = nullptr;
        char* value = nullptr;
        if (!TakeLine(k_reader, text, length, &position, &key, &value, LastLine::MustEnd))
            return false;
        key = Varnholt::File::Manifests::TrimItemText(key);
        value = Varnholt::File::Manifests::TrimItemText(value);

        if (EqualI(key, "version"))
        {
            registry->version = std::atoi(value);
            if (registry->version == 1)
                return FileManifest::ReadDirectFileFromBuffer(text + position, length - position);
            continue;
        }
        if (EqualI(key, "manifest"))
        {
            if (!ReadChainedManifest(registry, value))
                return false;
            continue;
        }
        // Checked before the item stores it: a refused location must not
        // stay behind in the registry.
        if (IsServerLocationKey(current, key) && RefusedInRemoteText(k_reader, "server location", value, false))
            return false;
        if (current != nullptr && current->ParseKey(key, value))
            continue;
        if (EqualI(key, "file") && !CheckFileName(k_reader, value))
            return false;
        current = Manifests::CreateItem(registry, key, value);
        if (current == nullptr)
        {
            RecordManifestError(0, "%s - Tag Parsing failed", k_reader);
            return false;
        }
    }
    return true;
}

} // namespace ManifestInfo

// ---------------------------------------------------------------------------
// File manifests

namespace FileManifest
{

namespace
{

constexpr const char* k_reader = "FileManifest::ReadDirectFileFromBuffer";

// A "manifest" line ends this manifest: the next one's answer is the answer.
bool ReadNextManifest(const char* value)
{
    if (RefusedInRemoteText(k_reader, "manifest", value, false))
        return false;
    return IsHttpLocation(value) ? ReadIndirectFile(value) : ReadDirectFile(value);
}

bool ReadReferencedManifest(const char* value, bool (*initialize)(const char*), const char* failed)
{
    if (RefusedInRemoteText(k_reader, "manifest", value, true))
        return false;
    if (initialize(value))
        return true;
    RecordManifestError(0, "%s - %s", k_reader, failed);
    return false;
}

} // namespace

bool ReadDirectFile(const char* path)
{
    if (path == nullptr || !MayChainTo("FileManifest::ReadDirectFile", path))
        return false;
    ChainScope scope(path);
    char* text = nullptr;
    std::uint32_t length = 0;
    if (!LoadManifestFile(path, "FileManifest::ReadDirectFile", "FileManifest::ReadDirectFile - LoadFile failed",
                          &text, &length))
        return false;
    const bool parsed = ReadDirectFileFromBuffer(text, length);
    Varnholt::Memory::Free(text);
    if (!parsed)
        RecordManifestError(0, "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed");
    return parsed;
}

bool ReadIndirectFile(const char* url)
{
    if (url == nullptr || !MayChainTo("FileManifest::ReadIndirectFile", url))
        return false;
    ChainScope scope(url);
    System_Streaming::HttpCallback callback;
    if (!DownloadManifest(url, &callback))
    {
        RecordDownloadFailure("FileManifest::ReadIndirectFile", url, callback.code,
                              "DownloadURL failed with no error", nullptr);
        return false;
    }
    return ReadDirectFileFromBuffer(callback.text.data(), std::uint32_t(callback.text.size()));
}

bool ReadDirectFileFromBuffer(char* text, std::uint32_t length)
{
    std::uint32_t position = 0;
    while (text != nullptr && HasTextLeft(text, length, position))
    {
        char* key = nullptr;
        char* value = nullptr;
        if (!TakeLine(k_reader, text, length, &position, &key, &value, LastLine::MayBeOpen))
            return false;
        // Keys are matched by their first characters, in this order, so
        // "sourcemanifest" is taken before "source".
        if (StartsWith(key, "version"))
        {
            if (std::atoi(value) != 1)
                return false;
        }
        else if (StartsWith(key, "isTrial"))
        {
            Manifests::SetParameter("istrial", value);
        }
        else if (StartsWith(key, "manifest"))
        {
            return ReadNextManifest(value);
        }
        else if (StartsWith(key, "sourcemanifest"))
        {
            if (!ReadReferencedManifest(value, SourceManifest::Initialize, "SourceManifest::Initialize failed"))
                return false;
        }
        else if (StartsWith(key, "transportmanifest"))
        {
            if (!ReadReferencedManifest(value, Transport::Initialize, "Transport::Initialize failed"))
                return false;
        }
        else if (StartsWith(key, "source"))
        {
            if (!ReadServerLocation(k_reader, value))
                return false;
        }
        else if (StartsWith(key, "bgpreloadsleep"))
        {
            Manifests::SetParameter("bgpreloadsleep", value);
        }
        else if (!ReadFileLine(k_reader, value))
        {
            return false;
        }
    }
    return true;
}

} // namespace FileManifest

// ---------------------------------------------------------------------------
// Source manifests

namespace SourceManifest
{

namespace
{

constexpr const char* k_reader = "SourceManifest::ReadDirectfile";
constexpr std::size_t k_maxUrlLength = 1023;

bool ReadSourceLine(char* value)
{
    Varnholt::File::Manifests::SourceRecord record;
    Varnholt::File::Manifests::ReadSourceRecord(value, &record);
    if (Varnholt::String::Length(record.url) > k_maxUrlLength)
    {
        RecordManifestError(0, "%s - Source url of '%s' longer than 1023 characters", k_reader, record.id);
        return false;
    }
    if (RefusedInRemoteText(k_reader, "source url", record.url, true))
        return false;
    std::string server;
    std::string path;
    if (SplitServerLocation(record.url, &server, &path))
        Manifests::SetServerPath(record.id, path);
    return true;
}

} // namespace

bool Initialize(const char* pathOrUrl) { return InitializeLeaf(pathOrUrl, ReadSourceFile, ReadSourceUrl); }

bool ReadIndirectFile(const char* url) { return ReadSourceUrl(url); }

bool ReadDirectfile(char* text, std::uint32_t length)
{
    std::uint32_t position = 0;
    while (text != nullptr && HasTextLeft(text, length, position))
    {
        char* key = nullptr;
        char* value = nullptr;
        if (!TakeLine(k_reader, text, length, &position, &key, &value, LastLine::MayBeOpen))
            return false;
        if (StartsWith(key, "version"))
        {
            if (std::atoi(value) != 1)
                return false;
        }
        else if (StartsWith(key, "source"))
        {
            if (!ReadServerLocation(k_reader, value))
                return false;
        }
        else if (!ReadSourceLine(value))
        {
            return false;
        }
    }
    return true;
}

} // namespace SourceManifest

// ---------------------------------------------------------------------------
// Transport manifests

namespace Transport
{

bool Initialize(const char* pathOrUrl) { return InitializeLeaf(pathOrUrl, ReadTransportFile, ReadTransportUrl); }

bool ReadIndirectFile(const char* url) { return ReadTransportUrl(url); }

bool ReadDirectFile(char* text, std::uint32_t length)
{
    std::uint32_t position = 0;
    while (text != nullptr && HasTextLeft(text, length, position))
    {
        char* key = nullptr;
        char* value = nullptr;
        if (!TakeLine("Transport::ReadDirectFile", text, length, &position, &key, &value, LastLine::MayBeOpen))
            return false;
        if (StartsWith(key, "version"))
        {
            if (std::atoi(value) != 1)
                return false;
            continue;
        }
        Varnholt::File::Manifests::TransportRecord record;
        Varnholt::File::Manifests::ReadTransportRecord(value, &record);
        Manifests::TransportItem item;
        item.md5size = record.md5size;
        item.splitsize = record.splitsize;
        Manifests::SetTransport(record.name, item);
    }
    return true;
}

} // namespace Transport
