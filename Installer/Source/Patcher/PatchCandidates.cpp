/*
 * Builds the candidate table that later steps turn into the installer file list. OpenPatchArchives
 * opens the archives, and a position in its list is the slot that ReadPatchArchiveLists takes to
 * read one archive's lists into the shared PatchCandidateTables. The patch list adds candidates;
 * the lists after it erase or mark candidates already there, so the order of reading matters. A
 * fatal status ends the reading and leaves in the table what was added before it. FindCandidate
 * and FindHdFileEntry pick one locale's entry among those that share a key.
 */
#include "Patcher/PatchCandidates.h"

#include "FileUtilities.h"
#include "InstallerFile.h"
#include "KRVWrappers.h"
#include "LineIO.h"
#include "Patcher/PatchCommands.h"
#include "Patcher/PatcherProduct.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "Patcher/GeneratorState.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"

#include <cstring>

namespace Patcher
{

namespace
{

// One less than the 5-byte locale arrays, which leaves room for the terminating zero.
constexpr std::size_t k_localeCodeLength = 4;
// The internal archive's name is at most this long; a longer one is refused.
constexpr std::size_t k_maximumArchiveName = 1024;
// Opening an ".exe" patch looks for the archive appended to the program.
constexpr std::uint32_t k_exeOpenFlags = QFILE_OPEN_FIND_LAST;

// Changes A to Z alone and leaves bytes above 127 as they are, so the result does not depend on
// the C locale.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// -1, 0 or 1 as a and b compare ignoring ASCII case.
int CompareIgnoringCase(std::string_view a, std::string_view b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
    {
        // Compared as unsigned, so that bytes above 127 sort after ASCII whether or not char is
        // signed on the platform.
        const unsigned char x = static_cast<unsigned char>(LowerAscii(a[i]));
        const unsigned char y = static_cast<unsigned char>(LowerAscii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    // With equal text up to the shorter length, the shorter one sorts first: "ab" comes before
    // "abc".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The text after the last '.' of the last component; "" without one.
std::string_view ExtensionOf(std::string_view path)
{
    const std::size_t slash = path.find_last_of("\\/");
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    // The search covers the whole path, so the dot may belong to a folder. In "a.b\readme" the dot
    // is at 1 and the last component starts at 4, which gives no extension.
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos || dot < start)
        return std::string_view();
    return path.substr(dot + 1);
}

// Text longer than four characters is cut, so a whole prefix can be passed: "enUS\Data" stores
// "enUS".
void CopyLocale(char (&locale)[5], std::string_view text)
{
    const std::size_t n = std::min(text.size(), k_localeCodeLength);
    std::memcpy(locale, text.data(), n);
    locale[n] = '\0';
}

// The archive path a prefix names after its locale code, when it names one.
bool PrefixArchivePath(std::string_view prefix, std::string_view& path)
{
    // A bare code such as "enUS" names no archive path; "enUS\Foo.krv" gives "Foo.krv". Without a
    // separator right after the fourth character the rest of the prefix is ignored.
    if (prefix.size() <= k_localeCodeLength || (prefix[4] != '\\' && prefix[4] != '/'))
        return false;
    path = prefix.substr(k_localeCodeLength + 1);
    return true;
}

// A prefix whose archive path would lead out of the game folder.
bool IsContainedPrefix(std::string_view prefix)
{
    std::string_view path;
    // True when the prefix names no archive path, or when the path it names passes the same check
    // as a file key.
    return !PrefixArchivePath(prefix, path) || IsContainedPatchPath(path);
}

// Calls step(line, number) for every line longer than one character;
// stops at the first status above WARNING.
template <typename Step>
InstallerStatus ForEachListLine(const void* text, std::uint32_t size, Step step)
{
    LineReader reader;
    reader.Begin(text, size);
    InstallerStatus result;
    std::uint32_t number = 0;
    while (!reader.IsAtEnd())
    {
        // Skipped lines are counted too, so the number given to an error message is the line's
        // place in the list, starting at 1.
        ++number;
        const std::string line = reader.ReadLine();
        if (line.size() <= 1)
            continue;
        result.Combine(step(line, number));
        if (result.IsFatal())
            break;
    }
    return result;
}

// The size of the patch member in whichever open archive holds it; 0 when
// it cannot be opened or sized.
std::uint32_t PatchMemberSize(const std::string& name)
{
    static const std::uint8_t anyVersion[16] = {};
    KRVFile member;
    std::uint32_t size = 0;
    // The size is asked for after a successful open. A failure here does not stop the patch list:
    // the candidate is still added, with size 0.
    if (member.OpenFromAnyArchive(name.c_str(), anyVersion).IsFatal() || member.GetFileSize(&size).IsFatal())
        return 0;
    return size;
}

// Two line forms are read. "D:Data\a.txt;enUS" marks Data\a.txt as deleted for enUS, with the
// prefix in the second field. "Data\a.txt;member;enUS\Foo.krv" names the file, its patch member
// and the prefix in the third field, and remembers the slot.
InstallerStatus AddPatchListLine(const std::string& line, std::uint32_t number, std::int32_t slot,
                                 PatchCandidateTables& tables)
{
    const std::string first = GetField(line, ';', 0);
    if (first.size() >= 2 && first[1] == ':')
    {
        // Only "D:" means something; other letters are left for later
        // patches.
        if (first[0] != 'D')
            return InstallerStatus(SUCCESS);
        // The key starts after the two characters "D:" and must pass the path check in its own
        // right, before anything enters the table.
        const std::string key = first.substr(2);
        const std::string prefix = GetField(line, ';', 1);
        if (!IsContainedPatchPath(key) || !IsContainedPrefix(prefix))
            return InvalidPatchPathStatus(number, PatchListName, "(ReadPatchList)");
        tables.candidates.emplace(key, MakeDeletionCandidate(prefix));
        return InstallerStatus(SUCCESS);
    }

    const std::string& key = first;
    const std::string patchMember = GetField(line, ';', 1);
    const std::string prefix = GetField(line, ';', 2);
    if (!IsContainedPatchPath(key) || !IsPatchText(patchMember) || !IsContainedPrefix(prefix))
        return InvalidPatchPathStatus(number, PatchListName, "(ReadPatchList)");
    const bool runOnce = EqualsIgnoringAsciiCase(key, RunOnceFileName);
    // The size lookup searches the open archives rather than the one at this slot, so the patch
    // archives must be open when the list is read.
    tables.candidates.emplace(key, PatchCandidate(patchMember, nullptr, false, false, PatchMemberSize(patchMember),
                                                  runOnce, slot, prefix));
    return InstallerStatus(SUCCESS);
}

// How a list member is read: a required list that is missing fails, an
// optional one is left out.
enum class ListKind
{
    Required,
    Optional,
};

// Reads a list member of the archive, refusing one too large to be a list
// before anything is allocated. present is false for a missing optional
// list.
InstallerStatus ReadListMember(const char* name, QFileArchive archive, ListKind kind,
                               Varnholt::Memory::ByteBuffer& text, bool& present)
{
    present = false;
    KRVFile member;
    InstallerStatus status = member.OpenFromArchive(name, archive);
    // For an optional list every fatal status of the open counts as "not there". Once the list is
    // open, a failed size query or read is returned for both kinds.
    if (status.IsFatal())
        return kind == ListKind::Optional ? InstallerStatus(SUCCESS) : status;
    std::uint32_t size = 0;
    status.Combine(member.GetFileSize(&size));
    if (status.IsFatal())
        return status;
    if (size > k_listFileSizeLimit)
        return InstallerStatus(ERROR, LocalizedFormat("The list \"%s\" in \"%s\" is larger than %u bytes. "
                                                      "{ContactTechSupport} (ReadPatchArchiveLists)",
                                                      name, ToSlashPath(DescribeLocation(archive)).c_str(),
                                                      k_listFileSizeLimit));
    text.Resize(size);
    // An empty list skips the read and still counts as present; its text step then finds no lines.
    if (size != 0)
        status.Combine(member.Read(0, size, text.Data()));
    // A failed close counts as a failed read: present stays false and the text step does not run.
    status.Combine(member.Close());
    present = !status.IsFatal();
    return status;
}

using TextStep = InstallerStatus (*)(const void*, std::uint32_t, PatchCandidateTables&);

// Reads one list of the archive and runs its text step.
InstallerStatus ReadList(const char* name, QFileArchive archive, ListKind kind, TextStep step,
                         PatchCandidateTables& tables)
{
    Varnholt::Memory::ByteBuffer text;
    bool present = false;
    InstallerStatus status = ReadListMember(name, archive, kind, text, present);
    if (status.IsFatal() || !present)
        return status;
    status.Combine(step(text.Data(), static_cast<std::uint32_t>(text.Length()), tables));
    return status;
}

// The expansion-only lists of the levels the game lacks.
InstallerStatus RemoveExpansionOnlyFiles(QFileArchive archive, std::int32_t expansionLevel,
                                         PatchCandidateTables& tables)
{
    InstallerStatus result;
    // Starts one above the installed level: at level 0 the lists from 1 upwards are applied, while
    // at level 1 list 1 is passed over and its files stay.
    for (std::int32_t level = expansionLevel + 1; level < ExpansionListCount; ++level)
    {
        const char* name = ExpansionOnlyListName(level);
        if (name == nullptr || *name == '\0')
            continue;
        result.Combine(ReadList(name, archive, ListKind::Optional, ReadExpansionOnlyListText, tables));
        if (result.GetLevel() > MESSAGE)
            break;
    }
    return result;
}

// The internal archive's name relative to the bootstrap folder, as the
// name list when no patch list is given.
std::vector<std::string> InternalArchiveNames(const std::string& bootstrap)
{
    std::string name = ToBackslashPath(Symbols.Substitute("{InternalArchive}"));
    // The empty answer leaves OpenPatchArchives with nothing to open, and it then returns success
    // with no archives.
    if (name.size() > k_maximumArchiveName)
        return {};
    // OpenPatchArchives puts the bootstrap folder in front of each name, so a full path must lose
    // it here or the folder would appear twice. With "C:\P\" as the folder, "C:\P\a.exe" becomes
    // "a.exe".
    if (!bootstrap.empty() && ToUpperCase(name).find(ToUpperCase(bootstrap)) != std::string::npos)
        name.erase(0, bootstrap.size());
    return {name};
}

bool HasExeExtension(const std::string& path) { return CompareIgnoringCase(ExtensionOf(path), "exe") == 0; }

} // namespace

// The container's name is kept as a pointer, not copied, so the text must outlive the candidate.
// The archive update also groups candidates by comparing this pointer, so files of one container
// must share the same pointer. hasContainer starts true for carried-over files and deletions, and
// false for entries that bring patch data.
PatchCandidate::PatchCandidate(std::string patchMember_, const char* sourceContainer_, bool fromPatchArchive_,
                               bool isDeletion_, std::uint32_t size_, bool isRunOnce_, std::int32_t patchArchive_,
                               std::string_view prefix)
    : patchMember(std::move(patchMember_)), sourceContainer(sourceContainer_),
      hasContainer(fromPatchArchive_ || isDeletion_), fromPatchArchive(fromPatchArchive_), isDeletion(isDeletion_),
      isRunOnce(isRunOnce_), size(size_), patchArchive(patchArchive_)
{
    CopyLocale(locale, prefix);
    std::string_view path;
    // The closing backslash lets the writers append the key directly: the prefix "enUS\Foo.krv"
    // gives "Foo.krv\", and with the key "a.txt" the target is "Foo.krv\a.txt".
    if (PrefixArchivePath(prefix, path))
        targetArchive = std::string(path) + "\\";
}

// A deletion has no data in a patch archive, hence the empty member name, size 0 and slot -1.
PatchCandidate MakeDeletionCandidate(std::string_view prefix)
{
    return PatchCandidate(std::string(), nullptr, false, true, 0, false, -1, prefix);
}

// Describes a file carried over from an installed patch archive. The container must not be null:
// the archive update asserts on a carried-over candidate without one and leaves it unwritten.
PatchCandidate MakeEnumeratedCandidate(const char* container, std::uint32_t size, std::string_view prefix)
{
    return PatchCandidate(std::string(), container, true, false, size, false, -1, prefix);
}

// Sorting by extension first keeps files of one type together, and the progress lines, written
// when the extension changes, rely on that. "b.dds" comes before "a.txt", since "dds" sorts before
// "txt". Names that differ just in ASCII case are the same key.
bool CandidateKeyLess::operator()(const std::string& a, const std::string& b) const
{
    const int byExtension = CompareIgnoringCase(ExtensionOf(a), ExtensionOf(b));
    if (byExtension != 0)
        return byExtension < 0;
    return CompareIgnoringCase(a, b) < 0;
}

// Archives are added in the order of the names, and a file that is not there takes no slot: if the
// second of three names is absent, the third archive gets slot 1. On an error the archives opened
// so far stay in the list, and the caller has to close them.
InstallerStatus OpenPatchArchives(PatchArchiveList& archives)
{
    const std::string bootstrap = InstallerGetBootstrapPath();
    std::vector<std::string> names = InstallerGetPatchList();
    // A component patch without a patch list opens nothing and still succeeds, instead of falling
    // back to the internal archive.
    if (names.empty() && !Generator().componentPatch)
        names = InternalArchiveNames(bootstrap);

    for (const std::string& name : names)
    {
        const std::string path = bootstrap + name;
        QFileArchive archive = nullptr;
        if (QFileOpenArchive(path.c_str(), k_patchListArchivePriority, HasExeExtension(path) ? k_exeOpenFlags : 0,
                             &archive))
        {
            archives.push_back(archive);
            continue;
        }
        // A caller may name patches that are not always there; a file that
        // is there but does not open is a damaged patch.
        const std::uint32_t error = QFileGetLastError();
        // The error code is fetched before this check because another file call may replace the
        // last error.
        if (Varnholt::File::IsPlainFile(path.c_str()))
            return InstallerStatus(ERROR, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport}",
                                                          static_cast<int>(error), ToSlashPath(path).c_str()));
    }
    return InstallerStatus(SUCCESS);
}

void ClosePatchArchives(PatchArchiveList& archives)
{
    for (QFileArchive archive : archives)
        QFileCloseArchive(archive);
    // Emptying the list drops the closed handles, so a second call does nothing.
    archives.clear();
}

// The slot must be a valid index into patchArchives; at() throws otherwise. The lists work on the
// whole table, so those of a later archive can also erase or mark candidates that an earlier one
// added.
InstallerStatus ReadPatchArchiveLists(std::int32_t slot, std::int32_t expansionLevel, PatchCandidateTables& tables)
{
    const QFileArchive archive = tables.patchArchives.at(static_cast<std::size_t>(slot));
    InstallerStatus result;

    // patch.lst needs the slot, so it does not go through ReadList.
    {
        Varnholt::Memory::ByteBuffer text;
        bool present = false;
        result.Combine(ReadListMember(PatchListName, archive, ListKind::Required, text, present));
        if (result.IsFatal())
            return result;
        result.Combine(ReadPatchListText(text.Data(), static_cast<std::uint32_t>(text.Length()), slot, tables));
        if (result.IsFatal())
            return result;
    }

    // Runs before the marking lists, so that a file of an expansion the game lacks is gone from
    // the candidates when they look for it.
    result.Combine(RemoveExpansionOnlyFiles(archive, expansionLevel, tables));
    if (result.IsFatal())
        return result;
    result.Combine(ReadList(RevertListName, archive, ListKind::Required, ReadRevertListText, tables));
    if (result.IsFatal())
        return result;
    result.Combine(ReadList(HdFilesListName, archive, ListKind::Required, ReadHdFilesListText, tables));
    if (result.IsFatal())
        return result;
    // Must follow the hard-disk list: the optional mark is given to candidates that already carry
    // isHdFile.
    result.Combine(ReadList(OptionalListName, archive, ListKind::Optional, ReadOptionalListText, tables));
    return result;
}

InstallerStatus ReadPatchListText(const void* text, std::uint32_t size, std::int32_t slot,
                                  PatchCandidateTables& tables)
{
    return ForEachListLine(text, size, [&](const std::string& line, std::uint32_t number) {
        return AddPatchListLine(line, number, slot, tables);
    });
}

InstallerStatus ReadExpansionOnlyListText(const void* text, std::uint32_t size, PatchCandidateTables& tables)
{
    return ForEachListLine(text, size, [&](const std::string& line, std::uint32_t) {
        // The whole line is the key, with no fields. Erasing by key removes the file for every
        // locale, and a name without a candidate changes nothing.
        tables.candidates.erase(line);
        return InstallerStatus(SUCCESS);
    });
}

InstallerStatus ReadRevertListText(const void* text, std::uint32_t size, PatchCandidateTables& tables)
{
    return ForEachListLine(text, size, [&](const std::string& line, std::uint32_t) {
        // The second field may be a bare locale code or a code with an archive path. One candidate
        // is marked per line, and a line that matches none is passed over without an error.
        const auto found = FindCandidate(tables.candidates, GetField(line, ';', 0), GetField(line, ';', 1));
        if (found != tables.candidates.end())
            found->second.isRevertPatch = true;
        return InstallerStatus(SUCCESS);
    });
}

InstallerStatus ReadHdFilesListText(const void* text, std::uint32_t size, PatchCandidateTables& tables)
{
    InstallerStatus result = ForEachListLine(text, size, [&](const std::string& line, std::uint32_t number) {
        const std::string name = GetField(line, ';', 0);
        const std::string locale = GetField(line, ';', 1);
        if (!IsContainedPatchPath(name))
            return InvalidPatchPathStatus(number, HdFilesListName, "(ReadHdFilesList)");
        HdFileEntry entry;
        CopyLocale(entry.locale, locale);
        // Entered even when no candidate has this name and locale, so hdFiles can hold files that
        // this table does not patch.
        tables.hdFiles.emplace(name, entry);
        // The locale must match exactly, unlike the other lookups.
        const auto range = tables.candidates.equal_range(name);
        for (auto it = range.first; it != range.second; ++it)
            if (locale == it->second.locale)
            {
                it->second.isHdFile = true;
                break;
            }
        return InstallerStatus(SUCCESS);
    });
    // Done once after the lines, over the whole table, so candidates marked from earlier archives
    // are covered as well. It also runs when a line was refused; the status of the lines is
    // returned unchanged.
    for (auto& [key, candidate] : tables.candidates)
        if (candidate.isHdFile && tables.uninstallerNames.count(key) != 0)
            candidate.inUninstallFolder = true;
    return result;
}

InstallerStatus ReadOptionalListText(const void* text, std::uint32_t size, PatchCandidateTables& tables)
{
    return ForEachListLine(text, size, [&](const std::string& line, std::uint32_t) {
        // The line names no locale, so the mark goes to the file's hard-disk candidates in every
        // locale. Candidates that live in an archive are left as they are.
        const auto range = tables.candidates.equal_range(line);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second.isHdFile)
                it->second.isOptional = true;
        return InstallerStatus(SUCCESS);
    });
}

// Returns end() when the key is unknown or none of its entries has this locale, so the result must
// be checked before use.
HdFileMap::iterator FindHdFileEntry(HdFileMap& hdFiles, const std::string& key, const char* localeCode)
{
    const auto range = hdFiles.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
        if (CompareIgnoringCase(it->second.locale, localeCode) == 0)
            return it;
    return hdFiles.end();
}

// Among candidates with the same key, the first that fits is returned. For "enUS/Foo.krv" the code
// is "enUS"; a candidate with targetArchive "Foo.krv\" is turned into "enUS/Foo.krv" and matches.
CandidateMap::iterator FindCandidate(CandidateMap& candidates, const std::string& key, const std::string& localePath)
{
    const std::string code = localePath.substr(0, std::min(localePath.size(), k_localeCodeLength));
    const auto range = candidates.equal_range(key);
    for (auto it = range.first; it != range.second; ++it)
    {
        const PatchCandidate& candidate = it->second;
        if (CompareIgnoringCase(candidate.locale, code) != 0)
            continue;
        // A candidate outside any named archive matches on the code alone, even if localePath goes
        // on to name an archive.
        if (candidate.targetArchive.empty())
            return it;
        // The candidate's separators are turned into '/' but localePath is compared as given, so
        // "enUS\Foo.krv" does not match here. Neither does a bare "enUS", because the candidate's
        // path is longer.
        const std::string path = code + "/" + StripTrailingSeparators(ReplaceChar(candidate.targetArchive, '\\', '/'));
        if (CompareIgnoringCase(path, localePath) == 0)
            return it;
    }
    return candidates.end();
}

} // namespace Patcher
