// Everything the patch file-list generator knows about the one game it
// patches: the names of the game's bundle and files, the layout of its data
// folder in three generations, which archives each generation has, the locale
// codes, the executables that identify an installed edition and the expected
// build per generation. The rest of the generator reads these tables and
// never spells a game file name itself.
//
// File names are internal paths ('\' separators) relative to the game folder,
// the install path, which ends in '\'. A name "looked for beside or one level
// up" is tried as install path + name and as install path + "..\" + name. In
// name templates "****" stands for a 4-character locale code.
#pragma once

#include "InstallerStatus.h"
#include "Patcher/GeneratorState.h"
#include "Shared/Version/Version.h"

#include <cstdint>
#include <string>

namespace Patcher
{

// ---------------------------------------------------------------------------
// Identity

inline constexpr const char* GameBundleName = "Zyrhold.app";
inline constexpr const char* GameStreamingManifestName = "Zyr.mfil";
// The stored-path key of the streamed trial edition.
inline constexpr const char* TrialProductName = "Zyrhold Trial";
// The name the expected-generation message gives the game.
inline constexpr const char* GameProductName = "Zyrhold";

// ---------------------------------------------------------------------------
// Installed editions

// A pattern part that matches any value.
inline constexpr std::int32_t k_anyVersionPart = 0x7FFFFFFF;

struct KnownExecutable
{
    const char* name; // compared ignoring case with the file name of a path
    Version::VersionNumber pattern;
    const char* productCode;
};

inline constexpr std::int32_t KnownExecutableCount = 12;
extern const KnownExecutable KnownExecutableTable[KnownExecutableCount];

// The pattern made concrete for a version: each part that matches any value
// takes the version's part, so the result equals the version exactly when the
// version matches the pattern.
Version::VersionNumber ApplyVersionPattern(const Version::VersionNumber& pattern,
                                           const Version::VersionNumber& version);

// ---------------------------------------------------------------------------
// Data archives

struct GameDataArchive
{
    const char* nameTemplate;
    bool required;        // failing to open it fails the generation
    std::int32_t firstGeneration;
    std::int32_t lastGeneration;
    bool perLocale;       // opened in the pass of a real locale, not the "base" pass
    bool fonts;           // holds the font members below
};

inline constexpr std::int32_t ZyrPatcherArchiveCount = 22;
extern const GameDataArchive ZyrPatcherArchiveTable[ZyrPatcherArchiveCount];
// A data archive opens at this priority plus its row index.
inline constexpr std::int32_t k_dataArchivePriority = 10000;

// The game's installed patch archives.
struct PatchArchiveTemplate
{
    const char* unnumberedName;
    const char* numberedName; // printf template of the archive's number
    std::int32_t firstGeneration;
    std::int32_t lastGeneration;
    bool perLocale;
};

// The rows of the table, and also the highest number a numbered name is
// tried with (numbered names start at 2).
inline constexpr std::int32_t PatchArchiveTemplateCount = 2;
extern const PatchArchiveTemplate ZyrPatchArchiveTemplateTable[PatchArchiveTemplateCount];
// A patch archive opens at this priority plus its row index.
inline constexpr std::int32_t k_patchArchivePriority = 20000;

// ---------------------------------------------------------------------------
// Locales, lists, builds, fonts

// "base" first, then the 12 real locales.
inline constexpr std::int32_t LocaleCount = 13;
extern const char* const LocaleTable[LocaleCount];

// The list of files that exist only with an expansion, by expansion level:
// "" for level 0 (no list), null for a level above 2.
inline constexpr std::int32_t ExpansionListCount = 3;
const char* ExpansionOnlyListName(std::int32_t level);

// The build a data generation expects, by generation 0 to 3.
extern const std::int32_t ExpectedBuildForGeneration[4];

inline constexpr std::int32_t MaximumPatchIndex = 9;

// The font members that FixFonts clears, in order.
inline constexpr std::int32_t FontMemberCount = 5;
extern const char* const FontMemberTable[FontMemberCount];

// The extensions of files left behind by an interrupted run.
inline constexpr std::int32_t TemporaryExtensionCount = 2;
extern const char* const TemporaryExtensionTable[TemporaryExtensionCount];

// ---------------------------------------------------------------------------
// Detections (each computed on the first call and kept for the run; later
// calls answer the first result whatever path they pass)

// 1 without "Data\common.KRV", 2 with it, 3 when "Data\common-2.KRV" is there
// too; each looked for as a plain file beside or one level up.
std::int32_t CountGameDataArchives(const std::string& installPath);

// 0, 1 with "Data\expansion.KRV", 2 when "Data\norvakel.KRV" is there too.
std::int32_t GetExpansionLevel(const std::string& installPath);

// "base" followed by every code of the locale table (in table order, "base"
// included) whose "Data\<code>\locale-<code>.KRV" is a plain file beside or
// one level up. SUCCESS.
InstallerStatus DetectInstalledLocales(const std::string& installPath, LocaleList& out);

// ---------------------------------------------------------------------------
// Messages and names

// The ERROR that a generation's expected version was not found:
// "{%sExpectedVersion%d.%d.%d.%d}" with the product name, the generation, 0,
// 0 and the generation's build, through the localisation table.
InstallerStatus ExpectedGenerationStatus(std::int32_t generation);

// The template with every "****" replaced by the code. REQUIRES: the code has
// exactly 4 characters.
std::string SubstituteLocaleCode(const char* nameTemplate, const char* localeCode);

// "zyr-partial-<n>.KRV".
std::string PartialArchiveName(std::int32_t n);
// "Data\<code>\backup-<code>.KRV".
std::string BackupArchiveName(const char* localeCode);
// "Data\<code>\base-<code>.KRV".
std::string BaseArchiveName(const char* localeCode);
// The name of installed patch archive n (0 the first) of the base data or of
// a locale, pooled: "Data\patch.KRV", "Data\patch-<n+1>.KRV",
// "Data\<code>\patch-<code>.KRV", "Data\<code>\patch-<code>-<n+1>.KRV".
const char* PatchArchiveName(bool base, std::int32_t n, const char* localeCode);

// The extension of the name's last component is "Temporary" or "Trash",
// ignoring case.
bool IsTemporaryFileName(const char* name);

} // namespace Patcher
