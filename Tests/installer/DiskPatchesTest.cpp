// The patches of hard-disk files and the rebuild of the backup archives, for
// a table of patches run through the generator's earlier steps on a game
// folder with real backup and base archives, compared byte for byte with the
// texts in Tests/Data/PatchGenerator/DiskPatches/.

#include "LineIO.h"
#include "Patcher/BackupIndex.h"
#include "Patcher/BackupRebuild.h"
#include "Patcher/DiskPatches.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Patcher/ZyrPatcherSpecific.h"
#include "Support/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "Support/GoldenText.h"
#include "Support/PatchArchiveBuilder.h"
#include "Support/TestSupport.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

using Lines = std::vector<std::string>;
using Members = std::vector<std::pair<std::string, std::uint32_t>>;

// One line of patch.lst and the size of its patch member.
struct ListedPatch
{
    std::string key;
    std::string member;
    std::string prefix;
    std::uint32_t size = 0;
};

struct Scenario
{
    // The golden text: DiskPatches/<name>.txt.
    const char* name = {};
    // Installed besides "base" (each gets its locale archives).
    Lines locales = {};
    std::vector<ListedPatch> patches = {};
    Lines hdFiles = {};  // "name;locale"
    Lines revert = {};   // "key;localePath"
    Lines optional = {}; // "key"
    // Backup archives by locale, with their members.
    std::map<std::string, Members> backups = {};
    // Locales whose backup archive is there but cannot be read.
    Lines unreadableBackups = {};
    // Locales with a base archive.
    Lines baseArchives = {};
    bool ignoreBackupKrv = false;
    bool universal = false;
    bool uninstallFolder = false;
    // The candidates left after the section, as "key|locale".
    Lines remaining = {};
    std::int32_t level = SUCCESS;
    std::string message = {};
};

const char k_zyrhold[] = "Zyrhold.app\\Contents\\MacOS\\Zyrhold";
const char k_zyrholdPatch[] = "Patch\\Zyrhold.ptc";
const char k_login[] = "Interface\\Login.xml";

ListedPatch ZyrholdPatch(const char* prefix = "base") { return {k_zyrhold, k_zyrholdPatch, prefix, 5000}; }

Lines Describe(const Patcher::CandidateMap& candidates)
{
    Lines out;
    for (const auto& [key, candidate] : candidates)
        out.push_back(key + "|" + candidate.locale);
    return out;
}

const Scenario k_scenarios[] = {
    {
        .name = "OneLocaleFromDisk",
        .locales = {"enUS"},
        .patches = {ZyrholdPatch(), {k_login, "Patch\\enUS\\Login.xml.ptc", "enUS", 1500}},
        .hdFiles = {std::string(k_zyrhold) + ";base"},
        .remaining = {std::string(k_login) + "|enUS"},
    },
    {
        // Both backups hold it: one disk patch, from the first backup, and
        // a patched member in each. Readme.txt is copied unchanged; its one
        // "base" entry carries the size the last backup recorded.
        .name = "TwoBackupsHoldABaseFile",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS",
                    std::string(k_zyrhold) + ";deDE", "Readme.txt;base"},
        .backups = {{"enUS", {{k_zyrhold, 6000}, {"Readme.txt", 120}}},
                    {"deDE", {{k_zyrhold, 6100}, {"Readme.txt", 130}}}},
    },
    {
        // The last locale has no backup: still one disk patch only.
        .name = "OnlyTheFirstBackupHoldsIt",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS",
                    std::string(k_zyrhold) + ";deDE"},
        .backups = {{"enUS", {{k_zyrhold, 6000}}}},
    },
    {
        // The first backup lacks it: the second patches it, once.
        .name = "OnlyTheSecondBackupHoldsIt",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS",
                    std::string(k_zyrhold) + ";deDE"},
        .backups = {{"enUS", {{"Readme.txt", 120}}}, {"deDE", {{k_zyrhold, 6100}}}},
    },
    {
        // Listed for "base" only: its copy lines go, and it is patched from
        // the disk; the base disk line goes into every locale's rebuild.
        .name = "ABaseOnlyEntryIsPatchedFromTheDisk",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", "Readme.txt;base"},
        .backups = {{"enUS", {{k_zyrhold, 6000}, {"Readme.txt", 120}}}},
    },
    {
        .name = "IgnoreBackupKrv",
        .locales = {"enUS"},
        .patches = {ZyrholdPatch(), {"Readme.txt", "Patch\\enUS\\Readme.ptc", "enUS", 40}},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS", "Readme.txt;enUS"},
        .backups = {{"enUS", {{k_zyrhold, 6000}, {"Readme.txt", 120}}}},
        .ignoreBackupKrv = true,
    },
    {
        // No disk step: a hard-disk file that is no revert patch stays for
        // nobody, the revert patch comes from the base archive.
        .name = "Universal",
        .locales = {"enUS"},
        .patches = {ZyrholdPatch(), {"Other\\z", "Patch\\enUS\\z.ptc", "enUS", 70}},
        .hdFiles = {std::string(k_zyrhold) + ";base", "Other\\z;enUS"},
        .revert = {"Other\\z;enUS"},
        .baseArchives = {"enUS"},
        .universal = true,
        .remaining = {std::string(k_zyrhold) + "|base"},
    },
    {
        // The build folder is replaced up to the next '\' only; deDE has no
        // revert patch of its own and gets an empty base element.
        .name = "RevertPatches",
        .locales = {"enUS", "deDE"},
        .patches = {{"Versions\\B1234\\x", "Patch\\enUS\\x.ptc", "enUS", 10},
                    {"Data\\Versions\\B1234\\y", "Patch\\enUS\\y.ptc", "enUS", 20},
                    {"Other\\z", "Patch\\enUS\\z.ptc", "enUS", 30}},
        .hdFiles = {"Versions\\B1234\\x;enUS", "Data\\Versions\\B1234\\y;enUS", "Other\\z;enUS"},
        .revert = {"Versions\\B1234\\x;enUS", "Data\\Versions\\B1234\\y;enUS", "Other\\z;enUS"},
        .baseArchives = {"enUS", "deDE"},
    },
    {
        .name = "AMissingBaseArchive",
        .locales = {"enUS", "deDE"},
        .patches = {{"Other\\z", "Patch\\enUS\\z.ptc", "enUS", 30}},
        .hdFiles = {"Other\\z;enUS"},
        .revert = {"Other\\z;enUS"},
        .baseArchives = {"enUS"},
        .level = ERROR,
        .message = "The file \"Data\\deDE\\base-deDE.KRV\" could not be found. Please contact Varnholt Technical "
                   "Support.",
    },
    {
        .name = "OptionalFilesAndRunOnce",
        .locales = {"enUS"},
        .patches = {{"Readme.txt", "Patch\\Readme.ptc", "base", 40},
                    {"ZTF\\RunOnce.ztf", "Patch\\RunOnce.ptc", "base", 50},
                    {"Manual.pdf", "Patch\\enUS\\Manual.ptc", "enUS", 60}},
        .hdFiles = {"Readme.txt;base", "ZTF\\RunOnce.ztf;base", "ZTF\\RunOnce.ztf;enUS", "Manual.pdf;enUS"},
        .optional = {"Readme.txt", "Manual.pdf"},
        .backups = {{"enUS", {{"ZTF\\RunOnce.ztf", 55}, {"Manual.pdf", 600}}}},
    },
    {
        .name = "UninstallerFilesWithAnUninstallFolder",
        .locales = {"enUS"},
        .patches = {{"Uninstall.exe", "Patch\\Uninstall.ptc", "base", 80},
                    {"UninstallLocalization.xml", "Patch\\enUS\\UninstallLocalization.ptc", "enUS", 90}},
        .hdFiles = {"Uninstall.exe;base", "UninstallLocalization.xml;enUS"},
        .backups = {{"enUS", {{"UninstallLocalization.xml", 95}}}},
        .uninstallFolder = true,
    },
    {
        .name = "UninstallerFilesWithoutAnUninstallFolder",
        .locales = {"enUS"},
        .patches = {{"Uninstall.exe", "Patch\\Uninstall.ptc", "base", 80},
                    {"UninstallLocalization.xml", "Patch\\enUS\\UninstallLocalization.ptc", "enUS", 90}},
        .hdFiles = {"Uninstall.exe;base", "UninstallLocalization.xml;enUS"},
        .backups = {{"enUS", {{"UninstallLocalization.xml", 95}}}},
    },
    {
        // The "base" revert patch is written once and queued for every
        // locale; the last of the 13 slots has no locale after it, so it
        // leaves the map there.
        .name = "ThirteenLocales",
        .locales = {"enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU", "esMX"},
        .patches = {{"Versions\\B1234\\x", "Patch\\x.ptc", "base", 10}},
        .hdFiles = {"Versions\\B1234\\x;base"},
        .revert = {"Versions\\B1234\\x;base"},
        .baseArchives = {"enUS", "koKR", "enGB", "frFR", "deDE", "esES", "zhCN", "zhTW", "enCN", "enTW", "ruRU",
                         "esMX"},
    },
    {
        .name = "ALocaleThatIsNotInstalled",
        .locales = {"enUS"},
        .patches = {{"Readme.txt", "Patch\\frFR\\Readme.ptc", "frFR", 40}},
        .hdFiles = {"Readme.txt;frFR"},
        .remaining = {"Readme.txt|frFR"},
    },
    {
        .name = "NothingOnTheDisk",
        .locales = {"enUS"},
        .patches = {{k_login, "Patch\\enUS\\Login.xml.ptc", "enUS", 1500}},
        .backups = {{"enUS", {{"Readme.txt", 120}}}},
        .remaining = {std::string(k_login) + "|enUS"},
    },
    {
        // The unreadable backup is left as it is; deDE, without a backup,
        // is rebuilt from the disk line.
        .name = "AnUnreadableBackupIsNotRebuilt",
        .locales = {"enUS", "deDE"},
        .patches = {ZyrholdPatch()},
        .hdFiles = {std::string(k_zyrhold) + ";base", std::string(k_zyrhold) + ";enUS"},
        .unreadableBackups = {"enUS"},
    },
};

class DiskPatchesTest : public VarnholtTest::GeneratorTest, public ::testing::WithParamInterface<Scenario>
{
protected:
    static VarnholtTest::GameFolderOptions Options(const Scenario& scenario)
    {
        VarnholtTest::GameFolderOptions options;
        options.locales = scenario.locales;
        return options;
    }

    void WriteArchives(const Scenario& scenario)
    {
        for (const auto& [locale, members] : scenario.backups)
        {
            VarnholtTest::PatchArchiveBuilder backup;
            for (const auto& [name, size] : members)
                backup.AddMember(name, size);
            ASSERT_TRUE(game.WriteDataArchive("Data/" + locale + "/backup-" + locale + ".KRV", backup));
        }
        for (const std::string& locale : scenario.unreadableBackups)
        {
            ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(game.DataParent() + "/Data/" + locale + "/backup-" +
                                                             locale + ".KRV",
                                                         std::vector<std::uint8_t>(300, 'x')));
        }
        for (const std::string& locale : scenario.baseArchives)
        {
            VarnholtTest::PatchArchiveBuilder base;
            base.AddMember("Versions\\B5678\\x", 11);
            ASSERT_TRUE(game.WriteDataArchive("Data/" + locale + "/base-" + locale + ".KRV", base));
        }

        VarnholtTest::PatchArchiveBuilder patch;
        Lines patchList;
        for (const ListedPatch& listed : scenario.patches)
        {
            patchList.push_back(listed.key + ";" + listed.member + ";" + listed.prefix);
            patch.AddMember(listed.member, listed.size);
        }
        patch.AddList("patch.lst", patchList)
            .AddList("hdfiles.lst", scenario.hdFiles)
            .AddList("revert.lst", scenario.revert)
            .AddList("optional.lst", scenario.optional);
        ASSERT_TRUE(patch.Write(game.Folder() + "/zyr-patch.KRV"));
    }

    // The generator's steps before the writers: the lists of the patch, the
    // installed locales and the per-locale backup step.
    void ReadPatch(const Scenario& scenario)
    {
        engine.SetBootstrapPath(game.InstallPath());
        engine.SetPatchList({"zyr-patch.KRV"});
        ASSERT_EQ(Patcher::OpenPatchArchives(tables.patchArchives).GetLevel(), SUCCESS);
        const InstallerStatus read = Patcher::ReadPatchArchiveLists(0, 0, tables);
        Patcher::ClosePatchArchives(tables.patchArchives);
        ASSERT_EQ(read.GetLevel(), SUCCESS) << read.GetText();
        ASSERT_EQ(Patcher::DetectInstalledLocales(game.InstallPath(), installedLocales).GetLevel(), SUCCESS);

        Patcher::GeneratorState& state = Patcher::Generator();
        state.ignoreBackupKrv = scenario.ignoreBackupKrv;
        if (scenario.uninstallFolder)
            state.uninstallFolder = k_uninstallFolder;
        for (std::int32_t slot = 0; slot < installedLocales.Count() && !state.ignoreBackupKrv; ++slot)
        {
            const char* code = installedLocales.slots[slot];
            if (std::string(code) == "base")
                continue;
            Patcher::MarkBackupHdFiles(game.InstallPath() + Patcher::BackupArchiveName(code), code,
                                       state.localeBackupFlags[slot], tables.hdFiles);
        }
    }

    static constexpr const char* k_uninstallFolder = "\\Games\\Zyrhold Uninstall\\";

    VarnholtTest::GameFolder game{Options(GetParam())};
    Patcher::PatchCandidateTables tables;
    Patcher::LocaleList installedLocales;
    Patcher::PatchSettings settings;
};

TEST_P(DiskPatchesTest, WritesTheGoldenTextAndLeavesOnlyArchivedFiles)
{
    const Scenario& scenario = GetParam();
    WriteArchives(scenario);
    ReadPatch(scenario);
    settings.universal = scenario.universal;
    settings.installBuild = "5678";

    LineWriter writer;
    Patcher::RepackEntryList repackEntries;
    Patcher::BackupLines lines;
    const Patcher::GeneratorState& state = Patcher::Generator();
    InstallerStatus status =
        Patcher::WriteDiskPatches(writer, game.InstallPath(), installedLocales, state.localeBackupFlags,
                                  tables.candidates, tables.hdFiles, repackEntries, lines, settings);
    EXPECT_EQ(status.GetLevel(), scenario.level) << status.GetText();
    EXPECT_EQ(status.GetMessage(), scenario.message);
    if (!status.IsFatal())
    {
        status = Patcher::WriteBackupArchiveRebuild(writer, installedLocales, game.InstallPath(),
                                                    state.localeBackupFlags, lines);
        EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
    }
    EXPECT_EQ(writer.GetPendingText(),
              VarnholtTest::GoldenText(std::string("DiskPatches/") + scenario.name + ".txt",
                                       {{"@GAME@", game.InstallPath()}, {"@UNINSTALL@", k_uninstallFolder}}));
    EXPECT_EQ(Describe(tables.candidates), scenario.remaining);
    EXPECT_TRUE(repackEntries.empty());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, DiskPatchesTest, ::testing::ValuesIn(k_scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

} // namespace
