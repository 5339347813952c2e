// Streaming's start and stop: InitializeStreaming loads the manifests,
// prepares the storage of downloaded blocks, starts the download queues and
// their two threads and pushes the streaming layer onto the file stack;
// StopStreamingDownloads ends the downloads (open streamed files stay
// readable as far as their blocks are stored); ShutdownStreaming, run when
// the file stack shuts down, releases the rest.
//
// Thread safety: the start and the stop run on the main thread, never on a
// download thread; IsStreamingActive may be asked from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Streaming/StreamingServices.h"
#include "System/File/StreamingSeam.h"

// The archive attributes switch under the name the streaming start knows it
// by: 1 for a trial manifest (attributes of streamed archives are not read),
// 0 otherwise.
inline std::atomic<std::uint8_t>& StreamingTrialFlag = SkipArchiveAttributes;

namespace FileStack_Streaming {

// The streaming-active flag.
bool StreamingActiveAnswer();

// The downloads' stop, then the storage writer's, then the registry's end.
void ShutdownStreaming();

namespace Testing {

// Stops the downloads, frees the queues and clears the active flag (the
// tests' return to the state at program start).
void ResetStreaming();

}  // namespace Testing

}  // namespace FileStack_Streaming

// The records of "Data/Repair.head" beside the application: 32-byte records
// {16 bytes, u64, u32, u32}. Loaded once, by the first streaming start;
// nothing in the system reads them.
class RepairJournal {
public:
    static constexpr std::uint32_t k_recordSize = 32;

    struct Record {
        std::array<std::uint8_t, 16> digest{};
        std::uint64_t value = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
    };

    // The journal of the process.
    static RepairJournal& Instance();

    // Reads the records of the file in order until a short read; a missing
    // or unreadable file leaves the journal as it is. False when it could
    // not be opened.
    bool Load(const char* path);
    // Adds the record unless one with its digest is present; the last u32 is
    // summed.
    bool Insert(const Record& record);
    void Clear();

    std::size_t Count() const { return m_records.size(); }
    std::uint64_t Total() const { return m_total; }
    const std::string& HeadPath() const { return m_headPath; }
    const std::string& DataPath() const { return m_dataPath; }
    // Sets the two paths from the application folder and loads the head file.
    void LoadBesideApplication();

private:
    std::map<std::array<std::uint8_t, 16>, Record> m_records;
    std::uint64_t m_total = 0;
    std::string m_headPath;
    std::string m_dataPath;
};
