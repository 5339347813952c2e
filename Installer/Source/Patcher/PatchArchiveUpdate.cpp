#include "Patcher/PatchArchiveUpdate.h"

#include "Patcher/FileListFrame.h"
#include "Patcher/PatcherProduct.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "StringUtilities.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"

#include <cstring>
#include <set>

namespace Patcher
{

namespace
{

constexpr const char k_shortBanner[] = "<!-- ====================================== -->";
constexpr const char k_noExtension[] = "<none>";

// The archives the game reads its views of versioned data from; a patched
// file of a named archive is looked for in them too.
constexpr const char* k_viewArchiveNames[] = {
    "Versions\\B$\\Patch.RK7Archive",
    "Versions\\B$\\Patch-2.RK7Archive",
    "Versions\\B$\\Patch-3.RK7Archive",
    "Versions\\B$\\Patch-4.RK7Archive",
};

struct UpdateRun
{
    LineWriter& writer;
    const std::string& installPath;
    const PatchSettings& settings;
    CandidateMap& candidates;
    InstallerStatus result;

    void Write(std::int32_t spaces, const std::string& text)
    {
        result.Combine(writer.WriteLine(std::string(static_cast<std::size_t>(spaces), ' ') + text));
    }
};

// What one locale's block works with.
struct LocaleBlock
{
    std::int32_t slot = 0;
    const char* code = "";
    // The new patch archive.
    std::string archive;
    // DescribeInstallStep's memory of the last extension.
    std::string lastExtension = k_noExtension;
};

bool BelongsTo(const PatchCandidate& candidate, const char* code)
{
    return std::strncmp(candidate.locale, code, 4) == 0;
}

std::string FileNamePart(const std::string& path)
{
    const std::size_t last = path.find_last_of("\\/");
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::string ExtensionOf(const std::string& path)
{
    const std::string name = FileNamePart(path);
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string Attribute(const char* name, const std::string& value)
{
    return std::string(" ") + name + "=\"" + XMLEscape(value) + "\"";
}

std::string EstimatedSize(std::uint32_t size) { return " size=\"" + std::to_string(size) + "?\""; }

// The progress line before the first file of each run of one extension.
void WriteProgress(UpdateRun& run, LocaleBlock& block, std::int32_t spaces, const std::string& key)
{
    std::string text;
    // The text comes back escaped.
    if (DescribeInstallStep(ExtensionOf(key), block.lastExtension, block.archive, text))
        run.Write(spaces, "<progress message=\"" + text + "\" />");
}

void WriteBlockOpening(UpdateRun& run, const LocaleBlock& block)
{
    run.Write(0, "");
    run.Write(4, k_shortBanner);
    run.Write(4, "<!-- Write patches to " + XMLEscape(block.archive) + " -->");
    run.Write(4, k_shortBanner);
    run.Write(4, "<repack_into type=\"krv\" options=\"type_and_creator/Z!rvZyr!\" conflict=\"replace\"" +
                     Attribute("container", block.archive) + ">");
}

// The game reads its patch archives in chain order and stops at the first
// gap, so an archive after a missing one would never be read.
void WriteChainCheck(UpdateRun& run, const LocaleBlock& block)
{
    if (run.settings.patchIndex <= 0)
        return;
    const std::string previous = PatchArchiveName(block.slot == 0, run.settings.patchIndex - 1, block.code);
    if (Varnholt::File::IsPlainFile(ToSlashPath(run.installPath + previous).c_str()))
        return;
    run.Write(5, "<warn message=\"The patch file being installed, &quot;" + XMLEscape(FileNamePart(block.archive)) +
                     ",&quot; will be ignored by the game because &quot;" + XMLEscape(FileNamePart(previous)) +
                     "&quot; does not exist.\" />");
}

void WriteDeletionMarkers(UpdateRun& run, const LocaleBlock& block)
{
    run.Write(5, "<!-- write delete markers -->");
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
    {
        const PatchCandidate& candidate = it->second;
        if (!BelongsTo(candidate, block.code) || !candidate.isDeletion)
        {
            ++it;
            continue;
        }
        run.Write(5, "<repack type=\"deletemarker\"" + Attribute("to", candidate.targetArchive + it->first) +
                         " size=\"0\" />");
        it = run.candidates.erase(it);
    }
}

// The keys the locale's candidates name, ignoring case.
std::set<std::string> NamedKeys(const CandidateMap& candidates, const char* code)
{
    std::set<std::string> keys;
    for (const auto& [key, candidate] : candidates)
        if (BelongsTo(candidate, code))
            keys.insert(ToUpperCase(key));
    return keys;
}

// An empty member hides the font of the older archives. A font the patch
// itself deletes or patches keeps what the patch gives it.
void WriteFontClearing(UpdateRun& run, const std::vector<std::string>& fonts, const std::set<std::string>& named)
{
    if (fonts.empty())
        return;
    run.Write(5, "<!-- clear fonts -->");
    for (const std::string& font : fonts)
        if (named.count(ToUpperCase(font)) == 0)
            run.Write(5, "<repack type=\"emptyfile\"" + Attribute("to", font) + " size=\"0\" />");
}

// One pass: the first carried-over candidate left fixes the container; it
// and every later one of the same container are copied. False when none
// was left.
bool WriteCarriedOverPass(UpdateRun& run, const LocaleBlock& block)
{
    const char* container = nullptr;
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
    {
        const PatchCandidate& candidate = it->second;
        if (!BelongsTo(candidate, block.code) || !candidate.fromPatchArchive)
        {
            ++it;
            continue;
        }
        if (container == nullptr)
        {
            // The container search gives every carried-over file its
            // archive; one without is a fault of the program.
            if (candidate.sourceContainer == nullptr)
            {
                Varnholt::Error::AssertionFailed("candidate->second.sourceContainer != NULL", __FILE__, __LINE__);
                ++it;
                continue;
            }
            container = candidate.sourceContainer;
            run.Write(5, "<archive origin=\"target\" channel=\"0\"" + Attribute("path", container) + ">");
        }
        else if (candidate.sourceContainer != container)
        {
            ++it;
            continue;
        }
        run.Write(6, "<repack type=\"krvcopy\"" + Attribute("input0", it->first) + EstimatedSize(candidate.size) +
                         " />");
        it = run.candidates.erase(it);
    }
    if (container == nullptr)
        return false;
    run.Write(5, "</archive>");
    return true;
}

// False when the block must end here.
bool WriteCarriedOver(UpdateRun& run, const LocaleBlock& block)
{
    run.Write(5, "<!-- migrate previous files -->");
    bool carried = false;
    while (WriteCarriedOverPass(run, block))
        carried = true;
    return !(carried && run.result.IsFatal());
}

struct ContainerLess
{
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) < 0; }
};
using ContainerSet = std::set<const char*, ContainerLess>;

// The archived candidates left: those with a container are patched there,
// the others are copied whole out of the patch.
void SplitRemaining(UpdateRun& run, const LocaleBlock& block, ContainerSet& containers, CandidateMap& copyPatches)
{
    for (auto it = run.candidates.begin(); it != run.candidates.end();)
    {
        const PatchCandidate& candidate = it->second;
        if (!BelongsTo(candidate, block.code) || candidate.isHdFile)
        {
            ++it;
            continue;
        }
        if (candidate.sourceContainer != nullptr)
        {
            containers.insert(candidate.sourceContainer);
            ++it;
            continue;
        }
        copyPatches.insert(*it);
        it = run.candidates.erase(it);
    }
}

bool WriteCopyPatches(UpdateRun& run, LocaleBlock& block, const CandidateMap& copyPatches)
{
    run.Write(5, "<!-- apply copypatches -->");
    for (const auto& [key, candidate] : copyPatches)
    {
        WriteProgress(run, block, 5, key);
        run.Write(5, "<repack type=\"copypatch\"" + Attribute("input0_channel1", candidate.patchMember) +
                         Attribute("to", candidate.targetArchive + key) + EstimatedSize(candidate.size) + " />");
    }
    return !(!copyPatches.empty() && run.result.IsFatal());
}

bool IsPatchOf(const PatchCandidate& candidate, const char* code, const char* container)
{
    return BelongsTo(candidate, code) && !candidate.isHdFile && candidate.sourceContainer == container;
}

// The container's element and, for a file of a named archive of a later
// patch, the game's view archives in front of it. Returns the number of
// elements opened.
std::int32_t OpenContainerGroup(UpdateRun& run, const LocaleBlock& block, const char* container,
                                const PatchCandidate& first)
{
    run.Write(5, "<!-- apply patches to data from " + XMLEscape(container) + " -->");
    run.Write(5, std::string("<archive origin=\"target\" channel=\"0\"") + Attribute("path", container) + ">");
    if (first.targetArchive.empty() || run.settings.patchIndex <= 0)
        return 1;
    // The view comes from a patch.lst prefix: escaped like every value, so
    // a '"' in it cannot add attributes or elements.
    const std::string view = Attribute("view", first.targetArchive);
    for (const char* name : k_viewArchiveNames)
    {
        std::string path = SubstituteLocaleCode(name, block.code);
        while (!path.empty() && (path.back() == '\\' || path.back() == '/'))
            path.pop_back();
        run.Write(5, "<archive origin=\"target\" channel=\"0\"" + Attribute("path", path) + view + " optional=\"1\">");
    }
    return 1 + static_cast<std::int32_t>(std::size(k_viewArchiveNames));
}

// False when the block must end here.
bool WritePatchGroups(UpdateRun& run, LocaleBlock& block, const ContainerSet& containers)
{
    bool patched = false;
    for (const char* container : containers)
    {
        auto it = run.candidates.begin();
        while (it != run.candidates.end() && !IsPatchOf(it->second, block.code, container))
            ++it;
        if (it == run.candidates.end())
            continue;
        const std::int32_t opened = OpenContainerGroup(run, block, container, it->second);
        while (it != run.candidates.end())
        {
            if (!IsPatchOf(it->second, block.code, container))
            {
                ++it;
                continue;
            }
            const PatchCandidate& candidate = it->second;
            WriteProgress(run, block, 6, it->first);
            run.Write(6, "<repack type=\"patch\"" + Attribute("input0", it->first) +
                             Attribute("input1", candidate.patchMember) +
                             Attribute("to", candidate.targetArchive + it->first) + EstimatedSize(candidate.size) +
                             " />");
            it = run.candidates.erase(it);
            patched = true;
        }
        if (patched && run.result.IsFatal())
            return false;
        for (std::int32_t i = 0; i < opened; ++i)
            run.Write(5, "</archive>");
    }
    return true;
}

// False when the block ended early, left open.
bool WriteLocaleBlock(UpdateRun& run, LocaleBlock& block, const std::vector<std::string>& fonts)
{
    const std::set<std::string> named = fonts.empty() ? std::set<std::string>() : NamedKeys(run.candidates, block.code);
    WriteBlockOpening(run, block);
    WriteChainCheck(run, block);
    WriteDeletionMarkers(run, block);
    WriteFontClearing(run, fonts, named);
    if (!WriteCarriedOver(run, block))
        return false;

    run.Write(5, "<!-- ========== apply patches ========== -->");
    ContainerSet containers;
    CandidateMap copyPatches;
    SplitRemaining(run, block, containers, copyPatches);
    if (!WriteCopyPatches(run, block, copyPatches))
        return false;
    if (!WritePatchGroups(run, block, containers))
        return false;
    run.Write(4, "</repack_into>");
    return true;
}

bool FontsLeftFrom(std::int32_t slot, std::int32_t count, const FontMemberLists& fontMembers)
{
    for (; slot < count; ++slot)
        if (!fontMembers[slot].empty())
            return true;
    return false;
}

} // namespace

InstallerStatus WritePatchArchiveUpdate(LineWriter& writer, const std::string& installPath,
                                        const LocaleList& installedLocales, const PatchSettings& settings,
                                        CandidateMap& candidates, const FontMemberLists& fontMembers)
{
    UpdateRun run{writer, installPath, settings, candidates, InstallerStatus()};
    run.Write(0, "");
    run.Write(4, k_fileListBanner);
    run.Write(4, "<!-- Update patch.KRV archives -->");
    run.Write(4, k_fileListBanner);

    const std::int32_t count = installedLocales.Count();
    for (std::int32_t slot = 0; slot < count; ++slot)
    {
        if (candidates.empty() && !FontsLeftFrom(slot, count, fontMembers))
            break;
        LocaleBlock block;
        block.slot = slot;
        block.code = installedLocales.slots[slot];
        block.archive = PatchArchiveName(slot == 0, settings.patchIndex, block.code);
        if (!WriteLocaleBlock(run, block, fontMembers[slot]))
            break;
    }
    return run.result;
}

} // namespace Patcher
