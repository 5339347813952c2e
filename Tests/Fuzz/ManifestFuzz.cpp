// Feeds arbitrary bytes to the manifest readers and to the server schedule.
//
// The first byte picks the target: the top-level, file, source or
// transport buffer reader, each followed by the registry's resolution and a
// few of its answers, or a run of time slots laid into a server schedule.
// For the readers the rest of the input is the manifest text, followed by
// further texts after each "\n\x01" separator: the k-th of them is what a
// chained read of any path or URL whose last component is "m<k>" receives.
// A file-stack layer on top answers those reads from memory and records
// folder creation instead of touching the disk; a download transport does
// the same for URLs, so nothing leaves the process.
#include "Streaming/Layer/FileKey.h"
#include "Streaming/Manifests/ManifestItems.h"
#include "Streaming/Manifests/ManifestReaders.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/URL/DownloadURL.h"
#include "System/Error/Error.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace Varnholt;

namespace
{

std::map<std::string, std::string> g_texts; // by last path component
unsigned g_foldersCreated = 0;

const std::string* TextFor(const char* path)
{
    if (path == nullptr)
        return nullptr;
    auto found = g_texts.find(Path::GetFileName(path));
    return found != g_texts.end() ? &found->second : nullptr;
}

bool Refuse(File::FileStack*, File::FileStackParams*) { return false; }

bool MemoryOpen(File::FileStack*, File::FileStackParams* params)
{
    const std::string* text = TextFor(params->path);
    if (text == nullptr)
        return false;
    File::FileHandle* handle = File::AllocateFileHandle(params->path);
    handle->descriptor = -1;
    handle->info.name = handle->path;
    handle->info.size = text->size();
    handle->info.type = File::file;
    handle->infoValid = 1;
    params->file = handle;
    return true;
}

bool MemoryClose(File::FileStack*, File::FileStackParams* params)
{
    File::FreeFileHandle(params->file);
    return true;
}

bool MemoryInfo(File::FileStack*, File::FileStackParams* params)
{
    if (params->file == nullptr)
        return false; // path queries: nothing exists
    params->info = &params->file->info;
    return true;
}

bool MemoryReadAt(File::FileStack*, File::FileStackParams* params)
{
    const std::string* text = TextFor(params->file->path);
    if (text == nullptr || params->position > text->size())
        return false;
    const std::size_t count = std::min<std::size_t>(params->count, text->size() - params->position);
    std::memcpy(params->buffer, text->data() + params->position, count);
    params->count = std::uint32_t(count);
    return true;
}

bool RecordFolder(File::FileStack*, File::FileStackParams* params)
{
    if (params->path == nullptr || params->path[0] != '/')
        std::abort(); // folders are made from absolute paths
    ++g_foldersCreated;
    return true;
}

// Every operation the readers do not need is refused, so that no fuzzed
// path reaches the disk; making paths absolute is text work and goes down.
File::FileStack MakeMemoryLayer()
{
    File::FileStack layer{};
    layer.prototype = &layer;
    for (std::uint32_t slot = 0; slot < File::k_slotCount; ++slot)
        layer.slots[slot] = Refuse;
    layer.slots[File::SlotOf(File::OpMakeAbsolutePath)] = File::Forward;
    layer.slots[File::SlotOf(File::OpGetWorkingDirectory)] = File::Forward;
    layer.slots[File::SlotOf(File::OpOpen)] = MemoryOpen;
    layer.slots[File::SlotOf(File::OpClose)] = MemoryClose;
    layer.slots[File::SlotOf(File::OpGetFileInfo)] = MemoryInfo;
    layer.slots[File::SlotOf(File::OpReadAt)] = MemoryReadAt;
    layer.slots[File::SlotOf(File::OpCreateDirectory)] = RecordFolder;
    return layer;
}

bool MemoryTransport(const char* url, URL::DownloadCallback* callback)
{
    const std::string* text = TextFor(url);
    if (text == nullptr)
    {
        callback->OnComplete(URL::k_completeNotFound);
        return false;
    }
    const bool accepted = callback->OnData(text->data(), std::int32_t(text->size()));
    callback->OnComplete(accepted ? URL::k_completeOK : URL::k_completeRefused);
    return accepted;
}

void SetUpOnce()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    static File::FileStack layer = MakeMemoryLayer();
    if (!File::PushStack(&layer))
        std::abort();
    URL::SetTransport(MemoryTransport);
    FileStack_Streaming::CreateKeyCache();
}

// The texts of the input: the main one first, then "m1", "m2"...
std::vector<std::string> SplitTexts(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> texts(1);
    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] == '\n' && i + 1 < size && data[i + 1] == 0x01)
        {
            texts.emplace_back();
            ++i;
            continue;
        }
        texts.back().push_back(char(data[i]));
    }
    return texts;
}

void AskTheRegistry()
{
    Manifests* registry = Manifests::Instance();
    for (const auto& entry : registry->files)
    {
        const std::string url = Manifests::GetFileURL(entry.first);
        Manifests::DisableServers(url, entry.first);
        const std::int32_t retries = Manifests::GetMaxRetry(url, entry.first);
        if (retries < 1 || retries > 20 || entry.first.empty())
            std::abort();
        Manifests::GetFileTransport(entry.first);
    }
    Manifests::GetBackgroundPreloadSleep();
    Manifests::IsTrial();
}

void ReadManifest(std::uint8_t kind, const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> texts = SplitTexts(data, size);
    g_texts.clear();
    for (std::size_t k = 1; k < texts.size(); ++k)
        g_texts["m" + std::to_string(k)] = texts[k];
    std::string& text = texts[0];
    char* buffer = text.data(); // NUL-terminated at size
    const std::uint32_t length = std::uint32_t(text.size());
    switch (kind % 4)
    {
    case 0:
        ManifestInfo::ReadDirectFileFromBuffer(Manifests::Instance(), buffer, length);
        break;
    case 1:
        FileManifest::ReadDirectFileFromBuffer(buffer, length);
        break;
    case 2:
        SourceManifest::ReadDirectfile(buffer, length);
        break;
    default:
        Transport::ReadDirectFile(buffer, length);
        break;
    }
    Manifests::Resolve(Manifests::Instance());
    AskTheRegistry();
    Manifests::Destroy();
}

template <typename T>
T Take(const std::uint8_t*& data, std::size_t& size)
{
    T value{};
    const std::size_t n = std::min(sizeof value, size);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}

void LaySlots(const std::uint8_t* data, std::size_t size)
{
    File::Manifests::ServerItem server;
    std::size_t slots = 0;
    while (size > 0 && slots < 64)
    {
        File::Manifests::TimeslotItem slot;
        // Times either anywhere in 64 bits or on the minutes of a day.
        const std::uint8_t form = Take<std::uint8_t>(data, size);
        slot.starttime = Take<std::uint64_t>(data, size);
        slot.endtime = Take<std::uint64_t>(data, size);
        if (form & 1)
        {
            slot.starttime = (slot.starttime % 1440) * 60 * Time::kNanosecondsPerSecond;
            slot.endtime = (slot.endtime % 1440) * 60 * Time::kNanosecondsPerSecond;
        }
        slot.usage = Take<std::int32_t>(data, size);
        server.ApplyTimeslot(slot);
        ++slots;
        if (server.schedule.size() > 1 + 3 * slots)
            std::abort();
        const Time::Timestamp at = Take<std::uint64_t>(data, size);
        const std::int32_t usage = server.UsageAt(at);
        bool known = usage == 0;
        for (const File::Manifests::ScheduleStep& step : server.schedule)
            known = known || step.usage == usage;
        if (!known)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SetUpOnce();
    if (size == 0)
        return 0;
    const std::uint8_t kind = data[0];
    if (kind >= 0xF0)
        LaySlots(data + 1, size - 1);
    else
        ReadManifest(kind, data + 1, size - 1);
    Error::SetErrorChain(nullptr);
    return 0;
}
