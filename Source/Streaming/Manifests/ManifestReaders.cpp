#include "Streaming/Manifests/ManifestReaders.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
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

// One line's handler: no answer goes on to the next line, an answer ends the
// read with it. The position is that of the next line.
using LineHandler = std::function<std::optional<bool>(char* key, char* value, std::uint32_t position)>;

bool ForEachLine(const char* reader, char* text, std::uint32_t length, LastLine lastLine,
                 const LineHandler& handle)
{
    std::uint32_t position = 0;
    while (text != nullptr && HasTextLeft(text, length, position))
    {
        char* key = nullptr;
        char* value = nullptr;
        if (!TakeLine(reader, text, length, &position, &key, &value, lastLine))
            return false;
        if (std::optional<bool> answer = handle(key, value, position))
            return *answer;
    }
    return true;
}

// The flat kinds' "version" line: anything but 1 ends the read, recording
// nothing.
std::optional<bool> CheckFlatVersion(const char* value)
{
    if (std::atoi(value) != 1)
        return false;
    return std::nullopt;
}

// What a reader records, by the name of the reader.
struct ReaderTexts
{
    const char* reader;
    const char* failed;       // the file could not be loaded; the download failed without a request
    const char* parseFailed;  // null: the parse records its own failure only
    const char* followUp;     // recorded after a failed download's message, or null
};

using Parse = std::function<bool(char*, std::uint32_t)>;

// Loads a manifest file and parses it. A manifest that chains further is
// first checked against the chain.
bool ReadManifestFile(const char* path, const ReaderTexts& texts, bool chains, const Parse& parse)
{
    if (path == nullptr || (chains && !MayChainTo(texts.reader, path)))
        return false;
    ChainScope scope(path);
    char* text = nullptr;
    std::uint32_t length = 0;
    if (!LoadManifestFile(path, texts.reader, texts.failed, &text, &length))
        return false;
    const bool parsed = parse(text, length);
    Varnholt::Memory::Free(text);
    if (!parsed && texts.parseFailed != nullptr)
        RecordManifestError(0, "%s", texts.parseFailed);
    return parsed;
}

// Downloads a manifest and parses it.
bool ReadManifestUrl(const char* url, const ReaderTexts& texts, bool chains, const Parse& parse)
{
    if (url == nullptr || (chains && !MayChainTo(texts.reader, url)))
        return false;
    ChainScope scope(url);
    System_Streaming::HttpCallback callback;
    if (!DownloadManifest(url, &callback))
    {
        RecordDownloadFailure(texts.reader, url, callback.code, texts.failed, texts.followUp);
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
    return ReadManifestFile(path,
                            {"SourceManifest::ReadDirectfile", "SourceManifest::ReadDirectfile - failed to load file",
                             nullptr, nullptr},
                            false, SourceManifest::ReadDirectfile);
}

bool ReadTransportFile(const char* path)
{
    return ReadManifestFile(
        path, {"Transport::ReadDirectFile", "Transport::ReadDirectFile - failed to load file", nullptr, nullptr},
        false, Transport::ReadDirectFile);
}

bool ReadSourceUrl(const char* url)
{
    return ReadManifestUrl(
        url, {"SourceManifest::ReadIndirectFile", "DownloadURL failed", nullptr, "Failed to load source manifest."},
        false, SourceManifest::ReadDirectfile);
}

bool ReadTransportUrl(const char* url)
{
    return ReadManifestUrl(
        url, {"Transport::ReadIndirectFile", "DownloadURL failed", nullptr, "Failed to load transport manifest."},
        false, Transport::ReadDirectFile);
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
    return ReadManifestFile(path,
                            {"Manifests::ReadDirectFile", "Manifests::ReadDirectFile - LoadFile failed",
                             "Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed", nullptr},
                            true, [registry](char* text, std::uint32_t length) {
                                return ManifestInfo::ReadDirectFileFromBuffer(registry, text, length);
                            });
}

bool Manifests::ReadIndirectFile(Manifests* registry, const char* url)
{
    return ReadManifestUrl(url,
                           {"Manifests::ReadIndirectFile", "DownloadURL failed with no error", nullptr, nullptr},
                           true, [registry](char* text, std::uint32_t length) {
                               return ManifestInfo::ReadDirectFileFromBuffer(registry, text, length);
                           });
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
    return ForEachLine(k_reader, text, length, LastLine::MustEnd,
                       [&](char* key, char* value, std::uint32_t position) -> std::optional<bool> {
        key = Varnholt::File::Manifests::TrimItemText(key);
        value = Varnholt::File::Manifests::TrimItemText(value);
        if (EqualI(key, "version"))
        {
            registry->version = std::atoi(value);
            if (registry->version == 1)
                return FileManifest::ReadDirectFileFromBuffer(text + position, length - position);
            return std::nullopt;
        }
        if (EqualI(key, "manifest"))
            return ReadChainedManifest(registry, value) ? std::nullopt : std::optional<bool>(false);
        // Checked before the item stores it: a refused location must not
        // stay behind in the registry.
        if (IsServerLocationKey(current, key) && RefusedInRemoteText(k_reader, "server location", value, false))
            return false;
        if (current != nullptr && current->ParseKey(key, value))
            return std::nullopt;
        if (EqualI(key, "file") && !CheckFileName(k_reader, value))
            return false;
        current = Manifests::CreateItem(registry, key, value);
        if (current != nullptr)
            return std::nullopt;
        RecordManifestError(0, "%s - Tag Parsing failed", k_reader);
        return false;
    });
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
    return ReadManifestFile(path,
                            {"FileManifest::ReadDirectFile", "FileManifest::ReadDirectFile - LoadFile failed",
                             "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed", nullptr},
                            true, ReadDirectFileFromBuffer);
}

bool ReadIndirectFile(const char* url)
{
    return ReadManifestUrl(
        url, {"FileManifest::ReadIndirectFile", "DownloadURL failed with no error", nullptr, nullptr}, true,
        ReadDirectFileFromBuffer);
}

bool ReadDirectFileFromBuffer(char* text, std::uint32_t length)
{
    return ForEachLine(k_reader, text, length, LastLine::MayBeOpen,
                       [](char* key, char* value, std::uint32_t) -> std::optional<bool> {
        // Keys are matched by their first characters, in this order, so
        // "sourcemanifest" is taken before "source".
        if (StartsWith(key, "version"))
            return CheckFlatVersion(value);
        if (StartsWith(key, "isTrial"))
        {
            Manifests::SetParameter("istrial", value);
            return std::nullopt;
        }
        if (StartsWith(key, "manifest"))
            return ReadNextManifest(value);
        bool ok = true;
        if (StartsWith(key, "sourcemanifest"))
            ok = ReadReferencedManifest(value, SourceManifest::Initialize, "SourceManifest::Initialize failed");
        else if (StartsWith(key, "transportmanifest"))
            ok = ReadReferencedManifest(value, Transport::Initialize, "Transport::Initialize failed");
        else if (StartsWith(key, "source"))
            ok = ReadServerLocation(k_reader, value);
        else if (StartsWith(key, "bgpreloadsleep"))
            Manifests::SetParameter("bgpreloadsleep", value);
        else
            ok = ReadFileLine(k_reader, value);
        return ok ? std::nullopt : std::optional<bool>(false);
    });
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
    return ForEachLine(k_reader, text, length, LastLine::MayBeOpen,
                       [](char* key, char* value, std::uint32_t) -> std::optional<bool> {
        if (StartsWith(key, "version"))
            return CheckFlatVersion(value);
        const bool ok = StartsWith(key, "source") ? ReadServerLocation(k_reader, value) : ReadSourceLine(value);
        return ok ? std::nullopt : std::optional<bool>(false);
    });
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
    return ForEachLine("Transport::ReadDirectFile", text, length, LastLine::MayBeOpen,
                       [](char* key, char* value, std::uint32_t) -> std::optional<bool> {
        if (StartsWith(key, "version"))
            return CheckFlatVersion(value);
        Varnholt::File::Manifests::TransportRecord record;
        Varnholt::File::Manifests::ReadTransportRecord(value, &record);
        Manifests::TransportItem item;
        item.md5size = record.md5size;
        item.splitsize = record.splitsize;
        Manifests::SetTransport(record.name, item);
        return std::nullopt;
    });
}

} // namespace Transport
