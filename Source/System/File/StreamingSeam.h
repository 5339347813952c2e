// What the core, the archive library and the installer ask of the streaming
// subsystem (files that are served while they are still being downloaded).
//
// Until the streaming subsystem installs its own answers with
// InstallStreamingServices, every query gives the "not streaming" answer:
// nothing is active, no file or handle is streamed, range state -1, no
// preload, no whole-file fetch, empty queues, part-file paths unchanged.
#pragma once

#include <atomic>
#include <cstdint>

namespace Varnholt::File {
struct FileHandle;
}

// True while streaming is set up.
bool IsStreamingActive();
// True when streaming is set up and the file is served through its ".part"
// block map; false for a null path.
bool IsStreamedFile(const char* path);
// True when the open handle carries a streaming record.
bool IsStreamedHandle(Varnholt::File::FileHandle* handle);
// 1 every block of the byte range is local, 2 some are still queued, 0 a block
// failed or is missing, -1 the file is not streamed.
std::int32_t StreamingRangeState(const char* path, std::uint64_t offset, std::uint32_t size, const char* key);
// Queues the missing blocks of the range for download at the priority (at
// least 2); false when the handle is not streamed or the range cannot be
// mapped.
bool RequestStreamingPreload(Varnholt::File::FileHandle* handle, std::uint64_t offset, std::uint32_t size,
                             std::uint32_t priority, const char* key);
// Makes the whole file local (see the streaming subsystem); false when it does
// not apply.
bool FetchWholeStreamedFile(const char* path);
// Requests waiting in queue 0 to 5; 0 for any other index.
std::uint32_t StreamingQueueLength(std::uint32_t queue);
// Rewrites the buffer in place to the file's ".part" path when the file is
// served by the streaming layer; leaves it unchanged otherwise.
void StreamingPartFilePath(char* path, std::uint32_t size);

// Not zero: while streaming is active the archive library does not read an
// archive's "(attributes)" member. 1 at program start; set by the streaming
// start.
extern std::atomic<std::uint8_t> SkipArchiveAttributes;

// The streaming subsystem's answers. A null member keeps the "not streaming"
// answer of that query.
struct StreamingServices {
    bool (*isStreamingActive)();
    bool (*isStreamedFile)(const char* path);
    bool (*isStreamedHandle)(Varnholt::File::FileHandle* handle);
    std::int32_t (*streamingRangeState)(const char* path, std::uint64_t offset, std::uint32_t size, const char* key);
    bool (*requestStreamingPreload)(Varnholt::File::FileHandle* handle, std::uint64_t offset, std::uint32_t size,
                                    std::uint32_t priority, const char* key);
    bool (*fetchWholeStreamedFile)(const char* path);
    std::uint32_t (*streamingQueueLength)(std::uint32_t queue);
    void (*streamingPartFilePath)(char* path, std::uint32_t size);
};

// Installs the answers (the table must outlive its use); null restores the
// "not streaming" answers. Done by the streaming start before other threads
// ask, and by tests.
void InstallStreamingServices(const StreamingServices* services);
