// Converter: the transformation a repack element applies to its inputs
// (copy, patch, decode) on the way to the current repack target, and the
// machinery every converter shares: the work buffers, the opening of an input
// from the stacked archives or from disk, reading an input whole, asking the
// streaming layer for inputs ahead of time, handing a finished buffer to the
// target, and the retry policy that reopens the stacked archives after a
// failed attempt.
//
// Everything here runs on the install thread; nothing takes a lock.
#pragma once

#include <cstdint>
#include <string>

#include "InstallerState.h"
#include "InstallerStatus.h"
#include "System/Memory/Memory.h"

class InstallerFile;
class KRVFile;
class RepackTarget;

namespace Varnholt {
class IOUnit;
}

// A byte buffer with 4 MiB of storage inside the object and a heap block of
// exactly the size above that, so that most conversions allocate nothing.
class RepackWorkBuffer
{
  public:
    static constexpr std::uint32_t k_inlineSize = 0x400000;

    RepackWorkBuffer() : m_bytes(0) {}
    RepackWorkBuffer(const RepackWorkBuffer&) = delete;
    RepackWorkBuffer& operator=(const RepackWorkBuffer&) = delete;

    // Keeps the first min(old, new) bytes; bytes beyond them are not cleared.
    // Shrinking to the inline size or less moves the data back inline and
    // frees the heap block; growing beyond it to a new size takes a new
    // block. Callers that want nothing copied resize to 0 first.
    void Resize(std::uint32_t size) { m_bytes.Resize(size); }

    std::uint32_t Size() const { return m_bytes.Count(); }
    bool Empty() const { return m_bytes.Count() == 0; }
    std::uint8_t* Data() { return m_bytes.Data(); }
    const std::uint8_t* Data() const { return m_bytes.Data(); }
    bool IsInline() const { return m_bytes.IsInline(); }

  private:
    Varnholt::Memory::InlineBuffer<std::uint8_t, k_inlineSize> m_bytes;
};

// The three work buffers of the converters, made by static initialisation
// and never freed; only the install thread uses them.
extern RepackWorkBuffer g_firstWorkBuffer;
extern RepackWorkBuffer g_secondWorkBuffer;
extern RepackWorkBuffer g_thirdWorkBuffer;

// The clock of the retry window and the sleep of the streaming waits. The
// tests install their own, so that a 60-second window and a thousand polls
// take no time.
class RepackClock
{
  public:
    virtual ~RepackClock() = default;
    // Seconds of the core's clock.
    virtual std::uint32_t GetSeconds() = 0;
    // One poll interval of the streaming waits, 100 ms.
    virtual void SleepPoll() = 0;
};

RepackClock& GetRepackClock();
// Makes the clock current (null: the core's again); returns the previous one
// (null for the core's).
RepackClock* SetRepackClock(RepackClock* clock);

// Opens one input of a repack: from the first archive of the search list that
// holds it (walked from its end: reused archives, searched only when an MD5
// is given, then the channel's archives newest first), else from the file on
// disk where an earlier pass of this install left it. Either object may be
// null: without krvFile only the disk is tried, without diskFile only the
// archives (an input found nowhere then answers the last archive's status).
// On success one of the two is open and *unit (when asked) is its stream;
// resolvedPath is the member name or disk path, for messages; *storedCRC
// (when asked) is the member's stored CRC-32, left alone for a disk file.
InstallerStatus OpenRepackInput(const char* inputPath, const std::uint8_t* md5, const ArchiveSearchList& searchList,
                                KRVFile* krvFile, InstallerFile* diskFile, Varnholt::IOUnit** unit,
                                std::string& resolvedPath, std::uint32_t* storedCRC);

// Answers the attempts of one conversion, see RepackRetryPolicy::AllowsAttempt.
class RepackRetryPolicy
{
  public:
    static constexpr std::int32_t k_maximumAttempts = 49;
    static constexpr std::uint32_t k_retryWindowSeconds = 60;

    // Called before every attempt with the status of the last one. The first
    // attempt always runs, even under a pending cancel. The second reopens
    // every stacked archive in retry mode and logs "Error encountered.
    // Retrying: <text>" once; the later ones run while no cancel is pending
    // and at most 60 seconds have passed since the reopen; a 50th never runs.
    bool AllowsAttempt(const InstallerStatus& lastStatus);

    std::int32_t GetAttemptCount() const { return m_attempts; }
    // More than one attempt was made: the archives are in retry mode and are
    // to be reopened normally (ReopenArchives(0)) before the converter
    // returns.
    bool Retried() const { return m_attempts > 1; }

  private:
    std::int32_t m_attempts = 0;
    std::uint32_t m_reopenTime = 0;
};

// Retry mode of ReopenArchives: the archive files are read without caching
// and through a block cache, so a flaky medium is read afresh.
inline constexpr std::uint32_t k_reopenRetryMode = 0x40;

// Closes and reopens every archive stacked on the channels (the reused
// archives stay), keeping each one's priority, and writes each new handle
// into its entry so every later search sees it. Files are reopened read only
// and never created: an archive file that is gone leaves its entry empty.
// True when every archive was reopened.
bool ReopenArchives(std::uint32_t flags);

// A repack operation's transformation of its inputs into one output.
// Converters keep no state between calls.
class Converter
{
  public:
    // The number of inputs a repack element names.
    static constexpr std::int32_t k_inputCount = 8;
    // The stated size when the file list states none.
    static constexpr std::uint32_t k_noSize = 0xFFFFFFFF;

    virtual ~Converter() = default;

    // Converts the inputs into the output `to` of the target. The arguments
    // are the repack operation's fields.
    virtual InstallerStatus Repack(RepackTarget* target, const std::string* inputs, const std::uint32_t* channels,
                                   const std::uint8_t (*md5s)[16], const std::string& to, const std::string& options,
                                   std::uint32_t size, bool sizeIsEstimate) = 0;
    virtual float GetDiskSpaceFactor() { return 1.0f; }
    virtual float GetDurationFactor() { return 1.0f; }
    // Whether the converter takes n inputs.
    virtual bool AcceptsInputCount(std::int32_t n) { return n == 1; }

    // Reads the whole input into the buffer (see OpenRepackInput for where it
    // is looked for). *storedCRC, when asked, is the member's stored CRC-32
    // and stays untouched for a disk file.
    static InstallerStatus Load(const char* inputPath, const std::uint8_t* md5, const ArchiveSearchList& searchList,
                                RepackWorkBuffer& buffer, std::uint32_t* storedCRC);
    // Asks the streaming layer to fetch the input ahead of the execute phase.
    static InstallerStatus Preload(const char* inputPath, const std::uint8_t* md5,
                                   const ArchiveSearchList& searchList);
};

// The ERROR of a failed read of an input, chosen by which of the two objects
// is open: the disk file, the archive member (its name, its archive and the
// archive's volume), or neither. The code is the thread's last error.
InstallerStatus RepackMediaError(const KRVFile& krvFile, const InstallerFile& diskFile);

// One output of a finished buffer: Open, Write when there is anything to
// write, then Close, or Abort when the output failed (ERROR or worse).
InstallerStatus WriteBufferToTarget(RepackTarget* target, const RepackWorkBuffer& buffer, const std::string& to,
                                    const std::string& sourcePath, const std::string& options);
