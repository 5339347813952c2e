/*
 * Holds what one file-list operation leaves for the next: stacked and reused archives, paths, the
 * repack target and counters. Each push stamps an archive with the current order counter, and a
 * pop takes the highest stamp among the channels' last entries, so archives close in reverse of
 * opening across channels as long as the counter rises between pushes. Readers get one cached
 * search list that stores positions rather than entries; pushes and pops mark it stale, and the
 * next request rebuilds it. EndPhase unwinds what belongs to a phase, and Reset runs EndPhase
 * before clearing what lasts for a whole run.
 */
#include "InstallerState.h"

#include "FileUtilities.h"
#include "RepackTargets/RepackTarget.h"
#include "System/Assert/Assert.h"

InstallerState g_installerState;

namespace
{

// Closes the archive of an entry taken off the stack.
InstallerStatus CloseStackedArchive(const ArchiveStackEntry& entry)
{
    // A null archive still holds a place on the stack, so pushes and pops stay paired; there is
    // just nothing to close.
    if (entry.archive == nullptr)
        return InstallerStatus();
    // Taken before the close, which ends the handle.
    const std::string location = DescribeLocation(entry.archive);
    if (QFileCloseArchive(entry.archive))
        return InstallerStatus();
    return InstallerStatus(ERROR,
                           FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerState::PopArchive)",
                                           static_cast<int>(QFileGetLastError()), location.c_str()));
}

} // namespace

// ---------------------------------------------------------------------------
// ArchiveSearchList

ArchiveStackEntry& ArchiveSearchList::At(std::size_t index) const
{
    VARNHOLT_ASSERT(m_state != nullptr && index < m_items.size());
    const Item& item = m_items[index];
    std::vector<ArchiveStackEntry>& entries =
        item.reused ? m_state->m_reusedArchives : m_state->m_archiveStack[m_channel];
    // An entry popped while a reader still held the list.
    VARNHOLT_ASSERT(item.index < entries.size());
    // The reference points into a vector, so a later push to the same vector may move the entry.
    // Keep the index across pushes, not the reference.
    return entries[item.index];
}

const ArchiveStackEntry& ArchiveSearchList::operator[](std::size_t index) const
{
    return At(index);
}

// ---------------------------------------------------------------------------
// InstallerState

InstallerState::InstallerState() : m_fileModule("Varnholt::File")
{
    // At resolves positions through this pointer; it stays valid because the state can't be copied
    // and owns the list.
    m_searchList.m_state = this;
}

InstallerState::~InstallerState()
{
    // Runs while m_fileModule is still held, since members are destroyed only after this body.
    Reset();
}

void InstallerState::CheckChannel(std::int32_t channel) const
{
    VARNHOLT_ASSERT_MSG(channel >= 0 && channel < k_archiveChannels,
                        FormatString("channel = %d", static_cast<int>(channel)).c_str());
}

void InstallerState::MarkStaleIfCached(std::int32_t channel)
{
    // One channel's list is cached at a time. A change to another channel needs no mark, because
    // asking for that channel rebuilds the list anyway.
    if (m_searchList.m_channel == channel)
        m_searchList.m_stale = true;
}

ArchiveStackEntry InstallerState::PushArchive(std::int32_t channel, QFileArchive archive)
{
    CheckChannel(channel);
    const ArchiveStackEntry entry{archive, static_cast<std::uint32_t>(m_archiveOrder)};
    m_archiveStack[channel].push_back(entry);
    MarkStaleIfCached(channel);
    return entry;
}

ArchiveStackEntry InstallerState::PushReusedArchive(QFileArchive archive)
{
    const ArchiveStackEntry entry{archive, k_reusedArchiveOrder};
    m_reusedArchives.push_back(entry);
    // Reused archives are part of every channel's list, so the mark doesn't depend on the cached
    // channel.
    m_searchList.m_stale = true;
    return entry;
}

std::int32_t InstallerState::TopChannel() const
{
    std::int32_t top = -1;
    std::uint32_t highest = 0;
    for (std::int32_t channel = 0; channel < k_archiveChannels; ++channel)
    {
        if (m_archiveStack[channel].empty())
            continue;
        // Strictly greater: on a tie the lower channel, met first, stays.
        const std::uint32_t order = m_archiveStack[channel].back().order;
        // With last entries of 6002 in channel 0 and 6003 in channels 3 and 5, the answer is 3.
        // The test for top < 0 accepts the first filled channel even if its order is 0.
        if (top < 0 || order > highest)
        {
            top = channel;
            highest = order;
        }
    }
    return top;
}

bool InstallerState::TopArchive(ArchiveStackEntry& entry) const
{
    const std::int32_t channel = TopChannel();
    if (channel < 0)
        return false;
    entry = m_archiveStack[channel].back();
    return true;
}

InstallerStatus InstallerState::PopArchive()
{
    const std::int32_t channel = TopChannel();
    if (channel < 0)
        return MakeErrorStatus("Archive stack is unbalanced. (InstallerState::PopArchive)");
    const ArchiveStackEntry entry = m_archiveStack[channel].back();
    // The entry goes before the close, so it is off the stack even when the close fails, and each
    // call on a filled stack removes exactly one.
    m_archiveStack[channel].pop_back();
    MarkStaleIfCached(channel);
    return CloseStackedArchive(entry);
}

const ArchiveSearchList& InstallerState::GetArchiveSearchList(std::int32_t channel)
{
    CheckChannel(channel);
    // All callers share this one list object: a request for another channel rewrites the list that
    // earlier references see.
    if (!m_searchList.m_stale && m_searchList.m_channel == channel)
        return m_searchList;
    // Two channel entries and one reused archive give {false, 0}, {false, 1}, {true, 0}; read from
    // the end, that is the reused archive, then the newer, then the older.
    std::vector<ArchiveSearchList::Item> items;
    items.reserve(m_archiveStack[channel].size() + m_reusedArchives.size());
    for (std::size_t i = 0; i < m_archiveStack[channel].size(); ++i)
        items.push_back({false, static_cast<std::uint32_t>(i)});
    for (std::size_t i = 0; i < m_reusedArchives.size(); ++i)
        items.push_back({true, static_cast<std::uint32_t>(i)});
    m_searchList.m_items = std::move(items);
    m_searchList.m_channel = channel;
    m_searchList.m_stale = false;
    return m_searchList;
}

InstallerStatus InstallerState::CloseReusedArchives()
{
    while (!m_reusedArchives.empty())
    {
        const ArchiveStackEntry entry = m_reusedArchives.back();
        m_reusedArchives.pop_back();
        m_searchList.m_stale = true;
        const InstallerStatus status = CloseStackedArchive(entry);
        // The failed entry is already removed, so another call carries on with the next one.
        if (status.GetLevel() != SUCCESS)
            return status;
    }
    return InstallerStatus();
}

bool InstallerState::SetString(std::int32_t index, const std::string& value)
{
    VARNHOLT_ASSERT(index >= 0 && index < k_stateStringCount);
    // An empty text counts as unset, so storing an empty value leaves the index free for a later
    // SetString.
    if (index >= k_sourceRoot && !m_string[index].empty())
        return false;
    m_string[index] = value;
    return true;
}

void InstallerState::ClearString(std::int32_t index)
{
    VARNHOLT_ASSERT(index >= 0 && index < k_stateStringCount);
    m_string[index].clear();
}

const std::string& InstallerState::GetString(std::int32_t index) const
{
    VARNHOLT_ASSERT(index >= 0 && index < k_stateStringCount);
    return m_string[index];
}

bool InstallerState::SetRepackTarget(RepackTarget* target)
{
    if (m_repackTarget != nullptr)
        return false;
    m_repackTarget = target;
    return true;
}

InstallerStatus InstallerState::ReleaseRepackTarget()
{
    if (m_repackTarget == nullptr)
        return MakeErrorStatus("No repack target is open. (InstallerState::ReleaseRepackTarget)");
    // Cleared first: the release destroys the object.
    RepackTarget* target = m_repackTarget;
    m_repackTarget = nullptr;
    return target->ReleaseTarget();
}

void InstallerState::EndNonfatal()
{
    // The depth is unsigned: going below 0 would wrap to a huge value and IsNonfatal would stay
    // true.
    VARNHOLT_ASSERT(m_nonfatal > 0);
    --m_nonfatal;
}

void InstallerState::SetDiscInfo(const std::string& title, const std::string& checkFile, const std::string& name)
{
    m_disc = DiscInfo{title, checkFile, name};
}

void InstallerState::EndPhase()
{
    // Counted up front, so the loop ends after one pop per entry whether or not a close fails.
    std::size_t stacked = 0;
    for (const auto& channel : m_archiveStack)
        stacked += channel.size();
    for (std::size_t i = 0; i < stacked; ++i)
        PopArchive();
    if (m_repackTarget != nullptr)
        ReleaseRepackTarget();
    ClearDiscInfo();
    for (std::int32_t index = k_sourceRoot; index <= k_targetRoot; ++index)
        m_string[index].clear();
    // The stack is empty by now, so numbering can restart without clashing with a stacked entry;
    // reused archives don't take their order from the counter.
    m_archiveOrder = k_restingArchiveOrder;
    m_passIndex = 0;
}

void InstallerState::Reset()
{
    EndPhase();
    m_string[k_installPath].clear();
    m_string[k_uninstallLocation].clear();
    m_desktopShortcut = true;
    m_extraUninstallLines.clear();
    m_nonfatal = 0;
    m_bytesWritten = 0;
    CloseReusedArchives();
}
