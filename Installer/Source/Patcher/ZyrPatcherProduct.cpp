/*
 * Holds the fixed tables that describe the game's files and the functions that turn them into
 * facts about one install folder. The detections probe the disk through ExistsBesideOrAbove and
 * keep their answers in the state that Generator() returns, so the first install path asked about
 * decides the result for the rest of the run. The naming functions touch no files: they build
 * archive names from a locale code or a number. Row order matters in several tables, because an
 * index serves as a priority, a generation or an expansion level.
 */
#include "Patcher/ZyrPatcherProduct.h"

#include "Patcher/ArchiveNamePool.h"
#include "System/Assert/Assert.h"
#include "System/File/FileStack.h"
#include "System/Path/Path.h"
#include "System/String/String.h"

#include <cstring>

namespace Patcher
{

using Version::VersionNumber;

// Rows come in pairs, one for each file name of the same version. A build given as a number must
// match exactly, so 0.0.2.9040 is known and 0.0.2.9041 is not, while 0.0.3 accepts any build.
const KnownExecutable KnownExecutableTable[KnownExecutableCount] = {
    {"Zyr.exe", VersionNumber(0, 0, 1, 8810), "ZyrT"},
    {"Zyrhold.app", VersionNumber(0, 0, 1, 8810), "ZyrT"},
    {"Zyr.exe", VersionNumber(0, 0, 2, 9040), "ZyrT"},
    {"Zyrhold.app", VersionNumber(0, 0, 2, 9040), "ZyrT"},
    {"Zyr.exe", VersionNumber(0, 0, 3, k_anyVersionPart), "ZyrT"},
    {"Zyrhold.app", VersionNumber(0, 0, 3, k_anyVersionPart), "ZyrT"},
    {"Zyr.exe", VersionNumber(0, 0, 8, k_anyVersionPart), "ZyrT"},
    {"Zyrhold.app", VersionNumber(0, 0, 8, k_anyVersionPart), "ZyrT"},
    {"Zyr.exe", VersionNumber(0, 1, 0, k_anyVersionPart), "ZyrT"},
    {"Zyrhold.app", VersionNumber(0, 1, 0, k_anyVersionPart), "ZyrT"},
    {"Zyr.exe", VersionNumber(3, 0, k_anyVersionPart, k_anyVersionPart), "Zyr"},
    {"Zyrhold.app", VersionNumber(3, 0, k_anyVersionPart, k_anyVersionPart), "Zyr"},
};

// Moving a row changes its opening priority: the first row opens at 10000 and the last, index 21,
// at 10021. The generation range is inclusive at both ends. The first row is per locale although
// its name has no "****", so its name is the same for each locale. The declared size must follow
// the rows, as a missing row would be filled with a null name.
const GameDataArchive ZyrPatcherArchiveTable[ZyrPatcherArchiveCount] = {
    // name template                            required generations  locale  fonts
    {"Data\\alternate.KRV", false, 3, 3, true, false},
    {"Data\\structure.KRV", true, 1, 1, false, false},
    {"Data\\texture.KRV", true, 1, 1, false, false},
    {"Data\\terrain.KRV", true, 1, 1, false, false},
    {"Data\\sound.KRV", true, 1, 1, false, false},
    {"Data\\model.KRV", true, 1, 1, false, false},
    {"Data\\misc.KRV", true, 1, 1, false, false},
    {"Data\\fonts.KRV", true, 1, 1, false, true},
    {"Data\\interface.KRV", true, 1, 1, false, false},
    {"Data\\speech.KRV", true, 1, 1, false, false},
    {"Data\\tables.KRV", true, 1, 1, false, false},
    {"Data\\expansionloc.KRV", false, 1, 1, false, false},
    {"Data\\expansion.KRV", false, 2, 3, false, false},
    {"Data\\norvakel.KRV", false, 3, 3, false, false},
    {"Data\\common.KRV", true, 2, 3, false, false},
    {"Data\\common-2.KRV", true, 3, 3, false, false},
    {"Data\\****\\locale-****.KRV", true, 2, 3, true, true},
    {"Data\\****\\speech-****.KRV", true, 2, 3, true, false},
    {"Data\\****\\expansion-locale-****.KRV", false, 2, 3, true, false},
    {"Data\\****\\norvakel-locale-****.KRV", false, 3, 3, true, false},
    {"Data\\****\\expansion-speech-****.KRV", false, 2, 3, true, false},
    {"Data\\****\\norvakel-speech-****.KRV", false, 3, 3, true, false},
};

// The locale row starts at generation 2, as do the locale folders in the table above. The names
// agree with those PatchArchiveName builds.
const PatchArchiveTemplate ZyrPatchArchiveTemplateTable[PatchArchiveTemplateCount] = {
    {"Data\\patch.KRV", "Data\\patch-%d.KRV", 1, 3, false},
    {"Data\\****\\patch-****.KRV", "Data\\****\\patch-****-%d.KRV", 2, 3, true},
};

// Each code must have exactly 4 characters, since AddLocale copies 4 bytes and
// SubstituteLocaleCode replaces 4.
const char* const LocaleTable[LocaleCount] = {
    "base", "enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX",
};

const std::int32_t ExpectedBuildForGeneration[4] = {0, 0, 6120, 8810};

const char* const FontMemberTable[FontMemberCount] = {
    "Fonts\\CJKSONG.TTF", "Fonts\\CJKKAI.TTF", "Fonts\\CJKLI.TTF", "Fonts\\CJKHEI.TTF", "Fonts\\CJKHEIL.ttf",
};

// Written without a dot, the form in which IsTemporaryFileName compares them.
const char* const TemporaryExtensionTable[TemporaryExtensionCount] = {"Temporary", "Trash"};

namespace
{

// Indexed by expansion level. Level 0 has an entry too, so a null from ExpansionOnlyListName means
// a level outside 0 to 2.
const char* const ExpansionOnlyListTable[ExpansionListCount] = {"", "expansiononly.lst", "norvakelonly.lst"};

// The file is a plain file beside the install path or one level up.
bool ExistsBesideOrAbove(const std::string& installPath, const std::string& name)
{
    // The parts are joined without adding a separator, so installPath must already end in one. The
    // parent folder is probed only when the first test fails.
    return Varnholt::File::IsPlainFile((installPath + name).c_str()) ||
           Varnholt::File::IsPlainFile((installPath + "..\\" + name).c_str());
}

// The first of two files decides whether the second is looked at: 0 without
// the first, 1 with the first only, 2 with both.
std::int32_t CountChain(const std::string& installPath, const char* first, const char* second)
{
    // The second file alone counts for nothing: with "norvakel.KRV" but no "expansion.KRV" the
    // answer is 0.
    if (!ExistsBesideOrAbove(installPath, first)) return 0;
    return ExistsBesideOrAbove(installPath, second) ? 2 : 1;
}

void AddLocale(LocaleList& list, std::int32_t& count, const char* code)
{
    // Codes that find no free slot are dropped without an error.
    if (count >= LocaleList::k_slotCount) return;
    std::memcpy(list.slots[count], code, 4);
    // The copy brings no terminator, so a slot needs at least 5 bytes.
    list.slots[count][4] = '\0';
    ++count;
}

LocaleList FindInstalledLocales(const std::string& installPath)
{
    LocaleList list;
    std::int32_t count = 0;
    // "base" is added without looking at the disk, so the list is never without it. The table also
    // begins with "base", which therefore appears twice when its own locale archive exists.
    AddLocale(list, count, "base");
    for (const char* code : LocaleTable) {
        const std::string name = std::string("Data\\") + code + "\\locale-" + code + ".KRV";
        if (ExistsBesideOrAbove(installPath, name)) AddLocale(list, count, code);
    }
    return list;
}

// "Data\<code>\<kind>-<code><suffix>".
std::string LocaleArchiveName(const char* kind, const char* localeCode, const std::string& suffix)
{
    // Appending a null pointer to a std::string is undefined, so a null code becomes empty text
    // and the name then ends in, for example, "backup-.KRV".
    const char* code = localeCode ? localeCode : "";
    std::string name = "Data\\";
    name += code;
    name += "\\";
    name += kind;
    name += '-';
    name += code;
    name += suffix;
    return name;
}

} // namespace

VersionNumber ApplyVersionPattern(const VersionNumber& pattern, const VersionNumber& version)
{
    std::int32_t parts[4];
    for (std::int32_t i = 0; i < VersionNumber::Size(); ++i) {
        parts[i] = pattern.At(i) == k_anyVersionPart ? version.At(i) : pattern.At(i);
    }
    return VersionNumber(parts[0], parts[1], parts[2], parts[3]);
}

const char* ExpansionOnlyListName(std::int32_t level)
{
    if (level < 0 || level >= ExpansionListCount) return nullptr;
    return ExpansionOnlyListTable[level];
}

// Returns the data generation, 1 to 3, rather than a number of archives. The chain's 0, 1 or 2 is
// shifted by one because an install with neither file is still generation 1.
std::int32_t CountGameDataArchives(const std::string& installPath)
{
    GeneratorState& state = Generator();
    if (!state.generation) {
        state.generation = 1 + CountChain(installPath, "Data\\common.KRV", "Data\\common-2.KRV");
    }
    return *state.generation;
}

std::int32_t GetExpansionLevel(const std::string& installPath)
{
    GeneratorState& state = Generator();
    if (!state.expansionLevel) {
        state.expansionLevel = CountChain(installPath, "Data\\expansion.KRV", "Data\\norvakel.KRV");
    }
    return *state.expansionLevel;
}

// The list and its status are stored together, and the flag is set last. Later calls copy the
// stored pair without touching the disk.
InstallerStatus DetectInstalledLocales(const std::string& installPath, LocaleList& out)
{
    GeneratorState& state = Generator();
    if (!state.localesDetected) {
        state.detectedLocales = FindInstalledLocales(installPath);
        state.localeStatus = InstallerStatus();
        state.localesDetected = true;
    }
    out = state.detectedLocales;
    return state.localeStatus;
}

InstallerStatus ExpectedGenerationStatus(std::int32_t generation)
{
    // The generation comes from CountGameDataArchives; any other number has
    // no expected build.
    std::int32_t build = generation >= 0 && generation < 4 ? ExpectedBuildForGeneration[generation] : 0;
    // For generation 3 the formatted key is "{ZyrholdExpectedVersion3.0.0.8810}". A new generation
    // therefore needs both a build in the table and a matching localised text.
    return InstallerStatus(ERROR, LocalizedFormat("{%sExpectedVersion%d.%d.%d.%d}", GameProductName, generation,
                                                  0, 0, build));
}

std::string SubstituteLocaleCode(const char* nameTemplate, const char* localeCode)
{
    std::string name = nameTemplate ? nameTemplate : "";
    if (Varnholt::String::Length(localeCode) != 4) {
        // If the assertion handler returns, the caller gets the template with its "****" still in
        // place.
        Varnholt::Error::AssertionFailed("String::Length( localeCode ) == 4", "ZyrPatcherProduct", __LINE__);
        return name;
    }
    // Each round replaces one placeholder: with enUS, "Data\****\speech-****.KRV" takes two rounds
    // to become "Data\enUS\speech-enUS.KRV".
    for (size_t at = name.find("****"); at != std::string::npos; at = name.find("****")) {
        name.replace(at, 4, localeCode, 4);
    }
    return name;
}

std::string PartialArchiveName(std::int32_t n)
{
    std::string name = "zyr-partial-";
    name += std::to_string(n);
    name += ".KRV";
    return name;
}

std::string BackupArchiveName(const char* localeCode) { return LocaleArchiveName("backup", localeCode, ".KRV"); }

std::string BaseArchiveName(const char* localeCode) { return LocaleArchiveName("base", localeCode, ".KRV"); }

const char* PatchArchiveName(bool base, std::int32_t n, const char* localeCode)
{
    // Archive n is the (n + 1)-th of its chain; the first has no number.
    std::string suffix;
    if (n > 0) {
        suffix += '-';
        // Widened before the addition so that the largest 32-bit n cannot overflow. For n = 1 the
        // suffix becomes "-2.KRV".
        suffix += std::to_string(std::int64_t(n) + 1);
    }
    suffix += ".KRV";
    // The name is built in a local string, so it is handed to the pool to give the caller a
    // pointer that outlasts this call.
    if (base) return PoolArchiveName(("Data\\patch" + suffix).c_str());
    return PoolArchiveName(LocaleArchiveName("patch", localeCode, suffix).c_str());
}

bool IsTemporaryFileName(const char* name)
{
    const char* extension = Varnholt::Path::GetExtension(name);
    for (const char* temporary : TemporaryExtensionTable) {
        if (Varnholt::String::EqualI(extension, temporary)) return true;
    }
    return false;
}

} // namespace Patcher
