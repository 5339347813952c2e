// The streaming queries with their "not streaming" answers, until the
// streaming subsystem installs its own.
#include "System/File/StreamingSeam.h"

namespace {

// Holds a borrowed pointer to the installed table, or null while nothing is installed. Nothing
// here copies or frees the table.
std::atomic<const StreamingServices*> g_services{nullptr};

// The acquire load pairs with the release store in InstallStreamingServices, so a thread that sees
// the new pointer also sees the members filled in before it was installed.
const StreamingServices* Services()
{
    return g_services.load(std::memory_order_acquire);
}

}  // namespace

std::atomic<std::uint8_t> SkipArchiveAttributes{1};

// Swaps the whole table at once. A query already past its load finishes with the old table, so
// that one must stay alive after being replaced.
void InstallStreamingServices(const StreamingServices* services)
{
    g_services.store(services, std::memory_order_release);
}

bool IsStreamingActive()
{
    // Loaded once into a local, so the null tests and the call work on the same table even if
    // another is installed in between.
    const StreamingServices* services = Services();
    return services != nullptr && services->isStreamingActive != nullptr && services->isStreamingActive();
}

bool IsStreamedFile(const char* path)
{
    // Tested before the table is read, so an installed answer is not called with a null path.
    if (path == nullptr)
        return false;
    const StreamingServices* services = Services();
    return services != nullptr && services->isStreamedFile != nullptr && services->isStreamedFile(path);
}

bool IsStreamedHandle(Varnholt::File::FileHandle* handle)
{
    if (handle == nullptr)
        return false;
    const StreamingServices* services = Services();
    return services != nullptr && services->isStreamedHandle != nullptr && services->isStreamedHandle(handle);
}

std::int32_t StreamingRangeState(const char* path, std::uint64_t offset, std::uint32_t size, const char* key)
{
    // Path and key are passed on untested, so an installed answer may receive null for either.
    const StreamingServices* services = Services();
    if (services == nullptr || services->streamingRangeState == nullptr)
        return -1;
    return services->streamingRangeState(path, offset, size, key);
}

bool RequestStreamingPreload(Varnholt::File::FileHandle* handle, std::uint64_t offset, std::uint32_t size,
                             std::uint32_t priority, const char* key)
{
    const StreamingServices* services = Services();
    return services != nullptr && services->requestStreamingPreload != nullptr &&
           services->requestStreamingPreload(handle, offset, size, priority, key);
}

bool FetchWholeStreamedFile(const char* path)
{
    const StreamingServices* services = Services();
    return services != nullptr && services->fetchWholeStreamedFile != nullptr && services->fetchWholeStreamedFile(path);
}

std::uint32_t StreamingQueueLength(std::uint32_t queue)
{
    const StreamingServices* services = Services();
    // Index 5 still reaches the table, while 6 gives 0 without a call.
    if (queue > 5 || services == nullptr || services->streamingQueueLength == nullptr)
        return 0;
    return services->streamingQueueLength(queue);
}

// Without an installed answer the buffer is not touched, so the caller must have put a valid path
// in it beforehand.
void StreamingPartFilePath(char* path, std::uint32_t size)
{
    const StreamingServices* services = Services();
    if (path == nullptr || services == nullptr || services->streamingPartFilePath == nullptr)
        return;
    services->streamingPartFilePath(path, size);
}
