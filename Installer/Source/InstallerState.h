// InstallerState: the one object through which the operations of a file list
// hand context to each other: the archives earlier operations opened (a
// stack in eight channels), the archives kept open for reuse, the repack
// target being written, the install, uninstall, source, base and target
// paths, the disc asked for, the pass index, the depth of non-fatal blocks
// and the bytes written so far.
//
// The engine ends every phase with EndPhase and starts every run with Reset.
// There is no lock: the main thread uses the state while the list is checked
// and the install thread while it runs, and the engine's hand-over between
// the two keeps them apart.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "InstallerStatus.h"
#include "Packages/Karvo/QFile.h"
#include "System/Module/Module.h"

class InstallerState;
class RepackTarget;

// An archive on the stack. The archive may be null (an optional archive that
// was not found). A stacked archive's order number equals the priority it was
// opened with, so a later archive outranks an earlier one; reused archives
// have all bits set.
struct ArchiveStackEntry
{
    QFileArchive archive = nullptr;
    std::uint32_t order = 0;
};

inline constexpr std::uint32_t k_reusedArchiveOrder = 0xFFFFFFFFu;
inline constexpr std::int32_t k_archiveChannels = 8;
inline constexpr std::int32_t k_restingArchiveOrder = 6000;

// The archives a reader of one channel looks in: the channel's entries in
// push order, then the reused archives in the order they were added. Readers
// walk it from its end, so reused archives come first, then the channel's
// archives from newest to oldest.
//
// Items are positions, resolved when read: pushes that grow the stack never
// leave an item dangling, and a handle written into an entry (an archive
// reopened in place) is what the next read sees. A list is valid until an
// entry it names is popped.
class ArchiveSearchList
{
  public:
    std::size_t size() const { return m_items.size(); }
    bool empty() const { return m_items.empty(); }
    const ArchiveStackEntry& operator[](std::size_t index) const;
    // The entry itself, for a reader that reopens its archive in place.
    ArchiveStackEntry& At(std::size_t index) const;

  private:
    friend class InstallerState;
    struct Item
    {
        bool reused;
        std::uint32_t index;
    };

    InstallerState* m_state = nullptr;
    std::int32_t m_channel = 0;
    bool m_stale = true;
    std::vector<Item> m_items;
};

struct DiscInfo
{
    std::string title;
    std::string checkFile;
    std::string name;
};

// Indexes of InstallerState's texts.
enum InstallerStateString : std::int32_t
{
    k_installPath = 0,
    k_uninstallLocation = 1,
    k_sourceRoot = 2,
    k_basePath = 3,
    k_targetRoot = 4,
    k_stateStringCount = 5,
};

class InstallerState
{
  public:
    InstallerState();
    // Reset, which closes every archive still open.
    ~InstallerState();
    InstallerState(const InstallerState&) = delete;
    InstallerState& operator=(const InstallerState&) = delete;

    // --- Archive stack. Channels are 0 to 7; another number is a bug of the
    // caller (the archive operation checks the file list's channel first).

    // Appends {archive, the counter's current value} to the channel.
    ArchiveStackEntry PushArchive(std::int32_t channel, QFileArchive archive);
    // Appends {archive, all bits set} to the reused archives.
    ArchiveStackEntry PushReusedArchive(QFileArchive archive);
    // The channel whose last entry has the highest order number (the lower
    // channel on a tie); -1 when every channel is empty.
    std::int32_t TopChannel() const;
    // The last entry of TopChannel; false when there is none.
    bool TopArchive(ArchiveStackEntry& entry) const;
    // Removes the last entry of TopChannel and closes its archive.
    InstallerStatus PopArchive();
    // The cached list when it was built for this channel and nothing changed
    // since; otherwise it is built anew.
    const ArchiveSearchList& GetArchiveSearchList(std::int32_t channel);
    // Closes the reused archives, last first, stopping at the first failure.
    InstallerStatus CloseReusedArchives();

    // The order counter: the archive operation adds 1 before it opens an
    // archive with the new value as its priority.
    std::int32_t GetArchiveOrder() const { return m_archiveOrder; }
    void SetArchiveOrder(std::int32_t order) { m_archiveOrder = order; }

    // --- Texts. SetString takes a value for indexes 2 to 4 only while the
    // text is empty (a second open without a close comes from a malformed
    // file list, which the operations refuse); false keeps the held value.
    // Indexes 0 and 1 are the engine's and always taken.
    bool SetString(std::int32_t index, const std::string& value);
    void ClearString(std::int32_t index);
    const std::string& GetString(std::int32_t index) const;

    // --- Repack target. SetRepackTarget takes the target only while none is
    // held (false otherwise; the held one stays and the caller still owns the
    // refused one). ReleaseRepackTarget finishes and destroys the held target
    // and answers its status; without one it answers an ERROR.
    bool SetRepackTarget(RepackTarget* target);
    RepackTarget* GetRepackTarget() const { return m_repackTarget; }
    InstallerStatus ReleaseRepackTarget();

    // --- Non-fatal blocks. EndNonfatal at depth 0 is a bug of the caller
    // (the parser pairs the tags).
    void BeginNonfatal() { ++m_nonfatal; }
    void EndNonfatal();
    bool IsNonfatal() const { return m_nonfatal > 0; }

    // --- Disc.
    void SetDiscInfo(const std::string& title, const std::string& checkFile, const std::string& name);
    void ClearDiscInfo() { m_disc = DiscInfo(); }
    const DiscInfo& GetDiscInfo() const { return m_disc; }

    // --- Other context.
    bool GetDesktopShortcut() const { return m_desktopShortcut; }
    std::int32_t GetPassIndex() const { return m_passIndex; }
    void SetPassIndex(std::int32_t index) { m_passIndex = index; }
    std::uint64_t GetBytesWritten() const { return m_bytesWritten; }
    void AddBytesWritten(std::uint64_t bytes) { m_bytesWritten += bytes; }
    const std::vector<std::string>& GetExtraUninstallLines() const { return m_extraUninstallLines; }
    void AddExtraUninstallLine(const std::string& line) { m_extraUninstallLines.push_back(line); }
    const std::string& GetGamesExplorerId() const { return m_gamesExplorerId; }
    void SetGamesExplorerId(const std::string& id) { m_gamesExplorerId = id; }

    // --- Life cycle.
    // After every phase: pops every stacked archive, releases the repack
    // target, clears the disc and texts 2 to 4, sets the counter back to
    // 6000 and the pass index to 0. The reused archives and the non-fatal
    // depth stay.
    void EndPhase();
    // At the start of a run: EndPhase, then clears the install path, the
    // uninstall location and the extra uninstall lines, the depth and the
    // bytes written, and closes the reused archives.
    void Reset();

  private:
    friend class ArchiveSearchList;

    void MarkStaleIfCached(std::int32_t channel);
    void CheckChannel(std::int32_t channel) const;

    // Holds the file stack's module while the state lives.
    Varnholt::Using::ScopedUse m_fileModule;
    std::vector<ArchiveStackEntry> m_archiveStack[k_archiveChannels];
    std::vector<ArchiveStackEntry> m_reusedArchives;
    ArchiveSearchList m_searchList;
    RepackTarget* m_repackTarget = nullptr;
    DiscInfo m_disc;
    std::string m_string[k_stateStringCount];
    bool m_desktopShortcut = true;
    std::int32_t m_archiveOrder = k_restingArchiveOrder;
    std::uint32_t m_nonfatal = 0;
    std::int32_t m_passIndex = 0;
    std::uint64_t m_bytesWritten = 0;
    std::vector<std::string> m_extraUninstallLines;
    std::string m_gamesExplorerId;
};

// The program's state, made before main and destroyed at exit.
extern InstallerState g_installerState;
