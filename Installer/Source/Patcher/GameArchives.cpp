#include "Patcher/GameArchives.h"

#include "KRVWrappers.h"
#include "Packages/Karvo/Enumerator.h"
#include "Packages/Karvo/Lookup.h"
#include "Packages/Karvo/ReadFile.h"
#include "Patcher/ArchiveNamePool.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace Patcher
{

namespace
{

// What the new patch archive replaces of an installed one: every member at
// any depth and every deletion marker.
constexpr std::uint32_t k_carryOverFlags = QFILE_ENUM_RECURSIVE | QFILE_ENUM_FILES | QFILE_ENUM_DELETION_MARKERS;
// The longest member name the listing takes.
constexpr std::uint32_t k_nameBufferSize = 1024;
// What QFileGetFileCompressedSize answers when it cannot tell.
constexpr std::uint32_t k_unknownStoredSize = 0xFFFFFFFF;
// A pass holds at most this many installed patch archives: each row of the
// table gives the unnumbered archive and the numbered ones.
constexpr std::int32_t k_patchHolderCount = PatchArchiveTemplateCount * PatchArchiveTemplateCount;

const char* const k_baseCode = "base";

// One open archive of the game, carrying its pooled name as client data;
// closed when the holder goes.
class GameArchive
{
  public:
    GameArchive() = default;
    GameArchive(const GameArchive&) = delete;
    GameArchive& operator=(const GameArchive&) = delete;
    ~GameArchive()
    {
        if (m_archive != nullptr)
            QFileCloseArchive(m_archive);
    }

    // Opens installPath + name; false, holder still empty, when it does not
    // open.
    bool Open(const std::string& installPath, const std::string& name, std::int32_t priority)
    {
        QFileArchive archive = nullptr;
        if (!QFileOpenArchive((installPath + name).c_str(), priority, 0, &archive))
            return false;
        m_archive = archive;
        m_name = PoolArchiveName(name.c_str());
        // The pool never changes a name; the library only hands the pointer
        // back.
        QFileSetArchiveClientData(m_archive, const_cast<char*>(m_name));
        return true;
    }

    QFileArchive Handle() const { return m_archive; }
    const char* Name() const { return m_name; }

  private:
    QFileArchive m_archive = nullptr;
    const char* m_name = nullptr;
};

// The archives of one locale's pass. Destroying it closes them all, so the
// game's archives are open only while their locale is processed.
struct LocaleArchives
{
    GameArchive data[ZyrPatcherArchiveCount];
    std::int32_t dataCount = 0;
    GameArchive patches[k_patchHolderCount];
    bool enumerate[k_patchHolderCount] = {};
    std::int32_t patchCount = 0;
};

// Closes the listing however the walk ends.
struct OpenListing
{
    Varnholt::Karvo::Enumerator* listing = nullptr;

    OpenListing() = default;
    OpenListing(const OpenListing&) = delete;
    OpenListing& operator=(const OpenListing&) = delete;
    ~OpenListing() { QFileCloseArchiveEnumerator(listing); }
};

bool IsBase(const char* code) { return std::strcmp(code, k_baseCode) == 0; }

// The "base" pass takes the rows shared by every locale, a locale's pass
// the per-locale rows.
bool BelongsToPass(bool perLocale, std::int32_t firstGeneration, std::int32_t lastGeneration,
                   std::int32_t generation, const char* code)
{
    return generation >= firstGeneration && generation <= lastGeneration && perLocale != IsBase(code);
}

// The part after the last '\'.
std::string FileNamePart(const char* path)
{
    const char* slash = std::strrchr(path, '\\');
    return slash != nullptr ? slash + 1 : path;
}

// The numbered template with its number filled in.
std::string NumberedName(const char* nameTemplate, std::int32_t number)
{
    // Built piece by piece, which GCC 12 does not misread as overlapping
    // copies.
    const std::string text = nameTemplate;
    const std::size_t at = text.find("%d");
    if (at == std::string::npos)
        return text;
    std::string name = text.substr(0, at);
    name.append(std::to_string(number));
    name.append(text, at + 2, std::string::npos);
    return name;
}

// The distinct locale codes of the candidates.
std::set<std::string> CandidateCodes(const CandidateMap& candidates)
{
    std::set<std::string> codes;
    for (const auto& entry : candidates)
        codes.insert(entry.second.locale);
    return codes;
}

// Removes the code in the slot; the later ones move up, the last slot
// becomes empty.
void DropSlot(LocaleList& list, std::int32_t slot)
{
    for (std::int32_t i = slot; i + 1 < LocaleList::k_slotCount; ++i)
        std::memcpy(list.slots[i], list.slots[i + 1], LocaleList::k_slotSize);
    std::memset(list.slots[LocaleList::k_slotCount - 1], 0, LocaleList::k_slotSize);
}

InstallerStatus SetLanguage(const std::string& installPath, const CandidateMap& candidates, LocaleList& list)
{
    InstallerStatus status = DetectInstalledLocales(installPath, list);
    if (status.IsFatal())
        return status;
    const std::set<std::string> codes = CandidateCodes(candidates);
    const GeneratorState& state = Generator();
    if ((codes.size() == 1 && codes.count(k_baseCode) != 0) || state.componentPatch)
        return status;

    std::int32_t slot = 0;
    while (slot < LocaleList::k_slotCount && list.slots[slot][0] != '\0')
    {
        if (codes.count(list.slots[slot]) != 0)
        {
            ++slot;
            continue;
        }
        if (!state.closedBetaHack)
        {
            status.Combine(InstallerStatus(ERROR, LocalizedFormat("{PatchMissingData%s} {ContactTechSupport} "
                                                                  "(SetLanguage)",
                                                                  list.slots[slot])));
            return status;
        }
        // The first slot's files go into the base patch archive, and every
        // pass after it expects the base archives open before: "base" stays
        // even when the patch has nothing for it.
        if (slot == 0)
        {
            ++slot;
            continue;
        }
        DropSlot(list, slot);
    }
    return status;
}

// The member holds stored bytes in this archive.
bool HoldsStoredBytes(QFileArchive archive, const char* name)
{
    Varnholt::IOKarvoUnit* unit = nullptr;
    if (QFileOpenFile(archive, name, 0, &unit) != QFILE_OPENED_MEMBER || unit == nullptr)
        return false;
    const std::uint32_t stored = QFileGetFileCompressedSize(unit);
    const std::uint64_t offset = QFileGetFileOffset(unit);
    QFileCloseFile(unit);
    return stored != 0 && stored != k_unknownStoredSize && offset != 0;
}

// The font members the archive holds, in table order, up to the first it
// lacks or holds empty: those are the ones the locale's new patch archive
// then holds empty. The archive itself is never written.
void RecordFontMembers(QFileArchive archive, std::vector<std::string>& members)
{
    for (const char* font : FontMemberTable)
    {
        if (!HoldsStoredBytes(archive, font))
            break;
        members.push_back(font);
    }
}

InstallerStatus OpenDataArchives(std::int32_t slot, const char* code, const std::string& installPath,
                                 std::int32_t generation, LocaleArchives& open)
{
    GeneratorState& state = Generator();
    for (std::int32_t row = 0; row < ZyrPatcherArchiveCount; ++row)
    {
        const GameDataArchive& archive = ZyrPatcherArchiveTable[row];
        if (!BelongsToPass(archive.perLocale, archive.firstGeneration, archive.lastGeneration, generation, code))
            continue;
        GameArchive& holder = open.data[open.dataCount];
        if (!holder.Open(installPath, SubstituteLocaleCode(archive.nameTemplate, code), k_dataArchivePriority + row))
        {
            if (!archive.required)
                continue;
            return InstallerStatus(ERROR, LocalizedFormat("{CouldntOpenFile%s} {ContactTechSupport}",
                                                          FileNamePart(archive.nameTemplate).c_str()));
        }
        ++open.dataCount;
        if (state.fixFonts && archive.fonts)
            RecordFontMembers(holder.Handle(), state.fontMembersToClear[slot]);
    }
    return InstallerStatus(SUCCESS);
}

void OpenInstalledPatchArchive(const std::string& installPath, const std::string& name, std::int32_t priority,
                               bool enumerate, LocaleArchives& open)
{
    if (open.patchCount >= k_patchHolderCount)
        return;
    if (!open.patches[open.patchCount].Open(installPath, name, priority))
        return;
    open.enumerate[open.patchCount] = enumerate;
    ++open.patchCount;
}

// The installed patch archives of the pass. An archive is listed (its
// content carried over) exactly when the new patch archive takes its name;
// the others only serve as containers.
void OpenInstalledPatchArchives(const char* code, const std::string& installPath, std::int32_t generation,
                                std::int32_t patchIndex, LocaleArchives& open)
{
    for (std::int32_t row = 0; row < PatchArchiveTemplateCount; ++row)
    {
        const PatchArchiveTemplate& archive = ZyrPatchArchiveTemplateTable[row];
        if (!BelongsToPass(archive.perLocale, archive.firstGeneration, archive.lastGeneration, generation, code))
            continue;
        const std::int32_t priority = k_patchArchivePriority + row;
        OpenInstalledPatchArchive(installPath, SubstituteLocaleCode(archive.unnumberedName, code), priority,
                                  patchIndex == 0, open);
        for (std::int32_t n = 2; n <= PatchArchiveTemplateCount; ++n)
        {
            const bool enumerate = (n > 2) == (patchIndex > 2) && n >= patchIndex + 1;
            OpenInstalledPatchArchive(installPath, SubstituteLocaleCode(NumberedName(archive.numberedName, n).c_str(),
                                                                        code),
                                      priority, enumerate, open);
        }
    }
}

InstallerStatus UnreadablePatchArchive(const std::string& installPath, const GameArchive& archive,
                                       const char* place)
{
    return InstallerStatus(ERROR, LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (%s)",
                                                  ToSlashPath(installPath + archive.Name()).c_str(), place));
}

// Adds a candidate for one entry of an installed patch archive, unless the
// patch already has one for the key and locale.
InstallerStatus CarryOverEntry(const std::string& name, bool deletionMarker, const GameArchive& archive,
                               const char* code, CandidateMap& candidates)
{
    if (FindCandidate(candidates, name, code) != candidates.end())
        return InstallerStatus(SUCCESS);
    if (deletionMarker)
    {
        candidates.emplace(name, MakeDeletionCandidate(code));
        return InstallerStatus(SUCCESS);
    }
    KRVFile member;
    InstallerStatus status = member.OpenFromArchive(name.c_str(), archive.Handle());
    if (status.IsFatal())
        return status;
    std::uint32_t size = 0;
    if (member.GetFileSize(&size).IsFatal())
        size = 0;
    candidates.emplace(name, MakeEnumeratedCandidate(archive.Name(), size, code));
    return InstallerStatus(SUCCESS);
}

// Every file and deletion marker of the archive. A listing that cannot be
// completed, or a name the generated list cannot carry, fails: the new patch
// archive replaces this one, and whatever is left out would be lost.
InstallerStatus CarryOverArchive(const std::string& installPath, const GameArchive& archive, const char* code,
                                 CandidateMap& candidates)
{
    OpenListing open;
    if (!QFileOpenArchiveEnumerator(archive.Handle(), "", k_carryOverFlags, &open.listing))
    {
        open.listing = nullptr;
        return UnreadablePatchArchive(installPath, archive, "KRVEnumerator::Open");
    }
    char name[k_nameBufferSize];
    for (;;)
    {
        const std::uint32_t kind = QFileEnumeratorNext(open.listing, name, sizeof name);
        if (kind == QFILE_ENUM_END)
            return InstallerStatus(SUCCESS);
        if (kind != QFILE_ENUM_FILE && kind != QFILE_ENUM_DELETION_MARKER)
            return UnreadablePatchArchive(installPath, archive, "KRVEnumerator::Enumerate");
        if (!IsPatchText(name))
            return InstallerStatus(ERROR, LocalizedFormat("The installed patch archive \"%s\" holds a member whose "
                                                          "name cannot be carried over. {ContactTechSupport} "
                                                          "(OpenGameArchives)",
                                                          ToSlashPath(installPath + archive.Name()).c_str()));
        InstallerStatus status =
            CarryOverEntry(name, kind == QFILE_ENUM_DELETION_MARKER, archive, code, candidates);
        if (status.IsFatal())
            return status;
    }
}

// The last opened archive is listed first, so that a file it shares with an
// earlier one takes its entry.
InstallerStatus CarryOverInstalledPatches(const std::string& installPath, const char* code,
                                          const LocaleArchives& open, CandidateMap& candidates)
{
    for (std::int32_t i = open.patchCount - 1; i >= 0; --i)
    {
        if (!open.enumerate[i])
            continue;
        InstallerStatus status = CarryOverArchive(installPath, open.patches[i], code, candidates);
        if (status.IsFatal())
            return status;
    }
    return InstallerStatus(SUCCESS);
}

InstallerStatus ProcessLocale(std::int32_t slot, const char* code, const std::string& installPath,
                              std::int32_t generation, CandidateMap& candidates, const PatchSettings& settings)
{
    LocaleArchives open;
    InstallerStatus status = OpenDataArchives(slot, code, installPath, generation, open);
    if (status.IsFatal())
        return status;
    // Revert candidates go back to the data archives' content, so they are
    // placed before the installed patch archives open.
    AssignSourceContainers(code, installPath, candidates, false);
    if (!settings.universal)
        OpenInstalledPatchArchives(code, installPath, generation, settings.patchIndex, open);
    AssignSourceContainers(code, installPath, candidates, true);
    status.Combine(CarryOverInstalledPatches(installPath, code, open, candidates));
    return status;
}

bool NeedsContainer(const PatchCandidate& candidate, const std::string& code, bool secondPass)
{
    return !candidate.hasContainer && !candidate.isHdFile && candidate.isRevertPatch == !secondPass &&
           (code.empty() || std::strncmp(candidate.locale, code.c_str(), LocaleList::k_slotSize) == 0);
}

// The archive the candidate names, when it is open; null otherwise.
QFileArchive NamedArchive(const PatchCandidate& candidate, const std::string& installPath)
{
    if (candidate.targetArchive.empty())
        return nullptr;
    const std::string name = installPath + StripTrailingSeparators(ToBackslashPath(candidate.targetArchive));
    return QFileFindArchiveByName(name.c_str());
}

void AssignContainer(const std::string& key, PatchCandidate& candidate, const std::string& installPath)
{
    QFileArchive holder = nullptr;
    const std::uint32_t found = QFileLocateFile(NamedArchive(candidate, installPath), key.c_str(), 0, &holder);
    if ((found != QFILE_LOCATE_MEMBER && found != QFILE_LOCATE_LOOSE_FILE) || holder == nullptr)
        return;
    KRVFile member;
    if (member.OpenFromArchive(key.c_str(), holder).IsFatal())
        return;
    std::uint32_t size = 0;
    if (member.GetFileSize(&size).IsFatal())
        size = 0;
    member.Close();
    const char* container = static_cast<const char*>(QFileGetArchiveClientData(holder));
    if (container == nullptr)
        return;
    candidate.sourceContainer = container;
    candidate.hasContainer = true;
    candidate.size = std::max(candidate.size, size);
}

} // namespace

InstallerStatus GetLanguageSelection(LocaleList& out, const std::string& installPath, const CandidateMap& candidates)
{
    GeneratorState& state = Generator();
    if (!state.languageSelected)
    {
        state.languageStatus = SetLanguage(installPath, candidates, state.selectedLocales);
        state.languageSelected = true;
    }
    out = state.selectedLocales;
    return state.languageStatus;
}

InstallerStatus OpenGameArchives(const std::string& installPath, CandidateMap& candidates,
                                 const PatchSettings& settings)
{
    LocaleList list;
    InstallerStatus result = GetLanguageSelection(list, installPath, candidates);
    if (result.IsFatal())
        return result;
    const std::int32_t generation = CountGameDataArchives(installPath);
    for (std::int32_t slot = 0; slot < LocaleList::k_slotCount && list.slots[slot][0] != '\0'; ++slot)
    {
        result.Combine(ProcessLocale(slot, list.slots[slot], installPath, generation, candidates, settings));
        if (result.IsFatal())
            break;
    }
    return result;
}

InstallerStatus AssignSourceContainers(const char* localeCode, const std::string& installPath,
                                       CandidateMap& candidates, bool secondPass)
{
    const std::string code = localeCode != nullptr ? localeCode : "";
    for (auto& [key, candidate] : candidates)
        if (NeedsContainer(candidate, code, secondPass))
            AssignContainer(key, candidate, installPath);
    return InstallerStatus(SUCCESS);
}

} // namespace Patcher
