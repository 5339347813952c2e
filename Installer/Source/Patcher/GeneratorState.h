// The process-wide state of the patch file-list generator: what it detects
// about the installed game once per run, and the texts, flags and indexes its
// steps hand to one another.
//
// The generator runs on the main thread during start-up, so the state has no
// lock. Each detection is computed on first use and then kept for the run:
// later calls answer the first result whatever path they pass. The program
// never resets the state; tests do, so that each starts from a fresh run.
#pragma once

#include "InstallerStatus.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Patcher
{

// The installed locales: up to 13 codes of 4 characters, each with its
// terminating zero, one after another (65 bytes); the slots after the last
// code are all zero.
struct LocaleList
{
    static constexpr std::int32_t k_slotCount = 13;
    static constexpr std::int32_t k_slotSize = 5;

    char slots[k_slotCount][k_slotSize] = {};

    // The number of codes before the first empty slot.
    std::int32_t Count() const;
};
static_assert(sizeof(LocaleList) == 65, "the locale list is 13 slots of 5 bytes");

struct GeneratorState
{
    // CountGameDataArchives: the data generation, 1 to 3.
    std::optional<std::int32_t> generation;
    // GetExpansionLevel: 0 to 2.
    std::optional<std::int32_t> expansionLevel;
    // DetectInstalledLocales: the list found on disk and the status it
    // returned (the generator's own working list is a copy of it).
    bool localesDetected = false;
    LocaleList detectedLocales;
    InstallerStatus localeStatus;
    // GetLanguageSelection: the locales the patch covers and the status the
    // selection returned, kept from the first call.
    bool languageSelected = false;
    LocaleList selectedLocales;
    InstallerStatus languageStatus;

    // The folder part of the path stored under the product's uninstall key
    // (internal form), found with the game folder.
    std::string uninstallFolder;
    // The installed version as the last version requirement read it
    // ("%d.%d.%d.%d" after its mask), or "Universal" for a universal patch.
    std::string fromVersionText;
    // The patch's own TargetVersion text.
    std::string targetVersionText;
    // The Repairlist value of the command file, kept whole.
    std::string repairListPath;

    // Flags of the command file. Only ever set: a second reading of the
    // command file keeps what the first one set.
    bool componentPatch = false;
    bool ignoreBackupKrv = false;
    bool fixFonts = false;
    bool closedBetaHack = false;

    // The members of each locale's backup archive and their sizes: locale
    // code to member name to size, both compared byte for byte. A locale
    // has an entry once its archive was opened and its listing started.
    std::map<std::string, std::map<std::string, std::uint64_t>> backupIndex;
    // Per slot of the installed locales: 1 when that locale's backup
    // archive holds a recorded member.
    std::uint8_t localeBackupFlags[LocaleList::k_slotCount] = {};
    // The locales whose backup archive exists but could not be read; their
    // backup must be left as it is.
    std::set<std::string> unreadableBackups;
    // Per slot of the selected locales, with FixFonts: the font members the
    // locale's fonts archive holds, in table order, up to the first one it
    // lacks or holds empty. The locale's new patch archive holds each of
    // them as an empty member, which the game reads in place of the font.
    std::vector<std::string> fontMembersToClear[LocaleList::k_slotCount];
};

// The one state of the run.
GeneratorState& Generator();

// Forgets everything the generator computed, as at program start. Tests only.
void ResetGeneratorStateForTesting();

} // namespace Patcher
