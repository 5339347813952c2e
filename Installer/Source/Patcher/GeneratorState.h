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
#include <optional>
#include <string>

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
};

// The one state of the run.
GeneratorState& Generator();

// Forgets everything the generator computed, as at program start. Tests only.
void ResetGeneratorStateForTesting();

} // namespace Patcher
