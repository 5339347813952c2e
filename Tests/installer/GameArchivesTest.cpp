// The locale selection and the game's archives: which installed locales the
// patch covers, which archive of the installed game holds each file today,
// what the installed patch archives carry over, and the font members FixFonts
// clears, over game folders whose archives the archive library wrote.
#include "Patcher/GameArchives.h"
#include "Patcher/GeneratorState.h"
#include "Patcher/ZyrPatcherProduct.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "archive/Support/ArchiveBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace
{

using Patcher::CandidateMap;
using Patcher::LocaleList;
using Patcher::PatchCandidate;
using Patcher::PatchSettings;
using VarnholtTest::GameFolder;
using VarnholtTest::GameFolderOptions;
using VarnholtTest::PatchArchiveBuilder;

using Lines = std::vector<std::string>;

// Keeps the slot order, which the tests compare too, because other generator state is indexed by
// slot.
Lines Codes(const LocaleList& list)
{
    Lines codes;
    for (std::int32_t i = 0; i < list.Count(); ++i)
        codes.push_back(list.slots[i]);
    return codes;
}

// A candidate of the patch for the key, as patch.lst gives it.
PatchCandidate Listed(const std::string& prefix, std::uint32_t size = 0)
{
    // The member path is never empty here, which is how CarriedOver tells listed candidates from
    // the ones the generator adds. The prefix is a locale code, optionally followed by the path of
    // an archive, as in "enUS\Data\enUS\locale-enUS.KRV".
    return PatchCandidate("Patch\\Member.ptc", nullptr, false, false, size, false, 0, prefix);
}

// key|locale|container|size, with D for a deletion and E for a file carried
// over from an installed patch archive.
std::string Describe(const std::string& key, const PatchCandidate& candidate)
{
    // A candidate without a container has a null pointer there, which must become an empty field
    // before it is joined to a string. A deletion therefore reads like "Art\Gone.blp|base||0|D".
    std::string text = key + "|" + candidate.locale + "|" +
                       (candidate.sourceContainer ? candidate.sourceContainer : "") + "|" +
                       std::to_string(candidate.size);
    if (candidate.isDeletion)
        text += "|D";
    if (candidate.fromPatchArchive)
        text += "|E";
    return text;
}

// The candidates the patch did not list: those carried over.
Lines CarriedOver(const CandidateMap& candidates)
{
    Lines out;
    // An empty patch member marks a candidate that came from an installed patch archive, deletions
    // included.
    for (const auto& [key, candidate] : candidates)
        if (candidate.patchMember.empty())
            out.push_back(Describe(key, candidate));
    return out;
}

// The names of every archive open in the library, in registry order.
Lines OpenArchives()
{
    Lines names;
    // Walks the library's own list from null to null, so it also shows archives that the code
    // under test opened and did not close. The tests expect it to be empty after a run, whether
    // the run succeeded or failed.
    for (QFileArchive a = QFileGetNextArchive(nullptr); a != nullptr; a = QFileGetNextArchive(a))
    {
        char name[1024];
        QFileGetArchiveName(a, name, sizeof name);
        names.push_back(name);
    }
    return names;
}

// The locale list is passed as a parameter because an empty one is meaningful: the generation 1
// tests use it for a game without locale folders.
GameFolderOptions Generation(int generation, Lines locales = {"enUS"}, int expansionLevel = 0)
{
    GameFolderOptions options;
    options.generation = generation;
    options.locales = std::move(locales);
    options.expansionLevel = expansionLevel;
    return options;
}

// Holds the candidates that a run reads and changes. Tests that run more than once have to call
// FreshRun in between, since the generator keeps state outside this class.
class GameArchivesTest : public VarnholtTest::GeneratorTest
{
protected:
    // A fresh run over the game: the state of the last one forgotten.
    void FreshRun()
    {
        // The locale selection is remembered from its first call, so without the reset a second
        // game folder in the same test would be judged by the locales of the first. Generator
        // flags have to be set after this call, not before.
        Patcher::ResetGeneratorStateForTesting();
        candidates.clear();
    }

    InstallerStatus Open(const GameFolder& game, const PatchSettings& settings = PatchSettings())
    {
        // The candidates go in as listed by the patch and come back with containers, sizes and any
        // carried-over entries filled in.
        return Patcher::OpenGameArchives(game.InstallPath(), candidates, settings);
    }

    CandidateMap candidates;
};

// ---------------------------------------------------------------------------
// The locale selection

TEST_F(GameArchivesTest, SelectionKeepsEveryInstalledLocaleOrNamesTheOneMissing)
{
    // The expected list is checked for failing cases as well, because the selection fills it even
    // when it returns an ERROR.
    struct Case
    {
        const char* name;
        Lines candidateCodes;
        bool closedBetaHack;
        bool componentPatch;
        Lines expected;
        const char* missing; // the code the ERROR names, or null for SUCCESS
    };
    // The installed game has enUS and deDE. With "base" alone the patch holds shared data and
    // passes, but once it covers enUS it has to cover deDE too, or deDE is named. ClosedBetaHack
    // drops the uncovered locale instead and closes the gap in the slots, yet base keeps slot 0
    // even without candidates. Candidates for frFR, which is not installed, add no slot.
    const Case cases[] = {
        {"a patch of shared data only", {"base"}, false, false, {"base", "enUS", "deDE"}, nullptr},
        {"every locale covered", {"base", "enUS", "deDE"}, false, false, {"base", "enUS", "deDE"}, nullptr},
        {"an installed locale without candidates", {"base", "enUS"}, false, false, {"base", "enUS", "deDE"}, "deDE"},
        {"ClosedBetaHack drops it", {"base", "enUS"}, true, false, {"base", "enUS"}, nullptr},
        {"ClosedBetaHack drops a locale between others", {"base", "deDE"}, true, false, {"base", "deDE"}, nullptr},
        {"ClosedBetaHack keeps base in slot 0", {"enUS"}, true, false, {"base", "enUS"}, nullptr},
        {"without it a missing base is named", {"enUS", "deDE"}, false, false, {"base", "enUS", "deDE"}, "base"},
        {"a component patch needs no locale", {"enUS"}, false, true, {"base", "enUS", "deDE"}, nullptr},
        {"candidates of a locale that is not installed", {"base", "enUS", "deDE", "frFR"}, false, false,
         {"base", "enUS", "deDE"}, nullptr},
    };
    GameFolderOptions options = Generation(2, {"enUS", "deDE"});
    // Only the locale selection is called here, not the opening of the archives.
    options.realArchives = false;
    const GameFolder game(options);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshRun();
        // Set after FreshRun, which would otherwise clear both flags again.
        Patcher::Generator().closedBetaHack = c.closedBetaHack;
        Patcher::Generator().componentPatch = c.componentPatch;
        // Putting the code into the key gives each candidate a key of its own, while the prefix is
        // what assigns it to a locale.
        for (const std::string& code : c.candidateCodes)
            candidates.emplace("Interface\\" + code + ".xml", Listed(code));

        LocaleList list;
        const InstallerStatus status = Patcher::GetLanguageSelection(list, game.InstallPath(), candidates);
        EXPECT_EQ(Codes(list), c.expected);
        if (c.missing == nullptr)
        {
            EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
            // The remaining checks concern the ERROR text and would build a string from a null
            // code.
            continue;
        }
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(), std::string("This patch holds no data for the language \"") + c.missing +
                                           "\". Please contact Varnholt Technical Support. (SetLanguage)");
    }
}

// Later steps rely on slot numbers, so the selection must not change within a run, even if the
// candidates do.
TEST_F(GameArchivesTest, SelectionIsKeptFromTheFirstCall)
{
    GameFolderOptions options = Generation(2, {"enUS", "deDE"});
    options.realArchives = false;
    const GameFolder game(options);
    candidates.emplace("Interface\\A.xml", Listed("base"));
    candidates.emplace("Interface\\B.xml", Listed("enUS"));
    LocaleList first;
    // enUS is covered and deDE is not, which makes this first answer an ERROR naming deDE.
    EXPECT_EQ(Patcher::GetLanguageSelection(first, game.InstallPath(), candidates).GetLevel(), ERROR);

    // Candidates for every locale, and another path: the first answer stays.
    candidates.emplace("Interface\\C.xml", Listed("deDE"));
    LocaleList second;
    // A fresh look would find no game at this path and no gap in the candidates, so the repeated
    // ERROR about deDE can only be the stored answer.
    const InstallerStatus status = Patcher::GetLanguageSelection(second, "\\nowhere\\", candidates);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_NE(status.GetMessage().find("\"deDE\""), std::string::npos);
    EXPECT_EQ(Codes(second), Codes(first));
}

// ---------------------------------------------------------------------------
// Opening the data archives

// One base candidate for the own member of each default archive of the
// folder, so that each archive that opened gives its candidate a container.
void ListDefaultMembers(const GameFolder& game, const char* locale, CandidateMap& candidates)
{
    // Takes the file name behind the last slash: "Data/common.KRV" gives the key "common.KRV.txt".
    // Without a slash, find_last_of returns npos, and adding 1 wraps to 0, which keeps the whole
    // name.
    for (const std::string& file : game.DataFiles())
        candidates.emplace(file.substr(file.find_last_of('/') + 1) + ".txt", Listed(locale));
}

// The keys that got a container, with it.
Lines Containers(const CandidateMap& candidates)
{
    Lines out;
    // hasContainer is tested first because sourceContainer is null without it.
    for (const auto& [key, candidate] : candidates)
        if (candidate.hasContainer)
            out.push_back(key + "|" + candidate.locale + "|" + candidate.sourceContainer);
    return out;
}

TEST_F(GameArchivesTest, GenerationOneOpensItsSharedRowsOnly)
{
    // Expansion level 1 also writes "Data/expansion.KRV", which belongs to
    // later generations; a locale archive found on disk makes enUS installed,
    // yet generation 1 has no per-locale rows to open for it.
    GameFolder game(Generation(1, {}, 1));
    // Written by hand because the folder was built without locales.
    ASSERT_TRUE(game.WriteDataArchive("Data/enUS/locale-enUS.KRV",
                                      GameFolder::DefaultArchiveMembers("Data/enUS/locale-enUS.KRV")));
    ListDefaultMembers(game, "base", candidates);
    // This candidate gets no container, so it must be absent from the expected list below.
    candidates.emplace("Interface\\enUS.xml", Listed("enUS"));

    const InstallerStatus status = Open(game);
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // The strings follow the order of the candidate map. Neither expansion.KRV nor locale-enUS.KRV
    // appears, although both files are on disk.
    const Lines expected = {
        "expansionloc.KRV.txt|base|Data\\expansionloc.KRV", "fonts.KRV.txt|base|Data\\fonts.KRV",
        "interface.KRV.txt|base|Data\\interface.KRV",       "misc.KRV.txt|base|Data\\misc.KRV",
        "model.KRV.txt|base|Data\\model.KRV",               "sound.KRV.txt|base|Data\\sound.KRV",
        "speech.KRV.txt|base|Data\\speech.KRV",             "structure.KRV.txt|base|Data\\structure.KRV",
        "tables.KRV.txt|base|Data\\tables.KRV",             "terrain.KRV.txt|base|Data\\terrain.KRV",
        "texture.KRV.txt|base|Data\\texture.KRV",
    };
    EXPECT_EQ(Containers(candidates), expected);
    // The archives are closed again before the call returns; only the container names stay in the
    // candidates.
    EXPECT_EQ(OpenArchives(), Lines());
}

// Each candidate is filed under the locale whose pass should open its archive, so a row opened in
// the wrong pass would leave its candidate without a container.
TEST_F(GameArchivesTest, EveryLocalePassOpensItsOwnRows)
{
    GameFolder game(Generation(3, {"enUS", "deDE"}, 2));
    // Two locales with six kinds each give twelve keys, such as "expansion-speech-deDE.KRV.txt".
    for (const char* locale : {"enUS", "deDE"})
        for (const char* kind : {"locale", "speech", "expansion-locale", "norvakel-locale", "expansion-speech",
                                 "norvakel-speech"})
            candidates.emplace(std::string(kind) + "-" + locale + ".KRV.txt", Listed(locale));
    for (const char* name : {"common", "common-2", "expansion", "norvakel"})
        candidates.emplace(std::string(name) + ".KRV.txt", Listed("base"));
    // "Data/alternate.KRV" belongs to every locale's pass.
    candidates.emplace("alternate.KRV.txt", Listed("deDE"));

    const InstallerStatus status = Open(game);
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    for (const auto& [key, candidate] : candidates)
    {
        SCOPED_TRACE(key);
        // Stops before the next line would build a string from a null container.
        ASSERT_TRUE(candidate.hasContainer);
        // Dropping the four characters of ".txt" leaves the archive name: "common-2.KRV.txt" has
        // to be found in a container path that holds "common-2.KRV".
        EXPECT_NE(std::string(candidate.sourceContainer).find(key.substr(0, key.size() - 4)), std::string::npos);
    }
    EXPECT_EQ(OpenArchives(), Lines());
}

// The message shows the name from the archive table, in which four asterisks stand in the place of
// the locale code, and not the name on disk.
TEST_F(GameArchivesTest, RequiredArchiveThatDoesNotOpenIsNamedByItsTemplate)
{
    struct Case
    {
        const char* name;
        GameFolderOptions options;
        // An empty path leaves the folder untouched, for the case that fails through its layout
        // alone.
        std::string archive; // removed, or damaged, relative to the data folder's parent
        bool damage;
        const char* expected; // the file the ERROR names; null for SUCCESS
    };
    GameFolderOptions oneLevelUp = Generation(2);
    oneLevelUp.dataOneLevelUp = true;
    // A missing and a damaged required archive fail alike. The damaged expansion.KRV is optional,
    // so the run goes on without it and succeeds.
    const Case cases[] = {
        {"a missing locale archive", Generation(2), "Data/enUS/speech-enUS.KRV", false, "speech-****.KRV"},
        {"a damaged locale archive", Generation(2), "Data/enUS/locale-enUS.KRV", true, "locale-****.KRV"},
        {"a damaged shared archive", Generation(3), "Data/common-2.KRV", true, "common-2.KRV"},
        {"a missing archive of generation 1", Generation(1, {}), "Data/tables.KRV", false, "tables.KRV"},
        {"an optional archive is left out", Generation(2, {"enUS"}, 1), "Data/expansion.KRV", true, nullptr},
        // The generation is found one level up, the archives only beside.
        {"a data folder one level up", oneLevelUp, "", false, "common.KRV"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FreshRun();
        // Built anew for each case, so that damage done to one folder does not reach the next.
        const GameFolder game(c.options);
        if (!c.archive.empty())
        {
            const std::string path = game.DataParent() + "/" + c.archive;
            // 4096 equal bytes make a file that exists but is no archive, unlike the removed one.
            if (c.damage)
                VarnholtTest::WriteFile(path, std::string(4096, 'x'));
            else
                std::filesystem::remove(path);
        }
        candidates.emplace("Interface\\A.xml", Listed("base"));

        const InstallerStatus status = Open(game);
        if (c.expected == nullptr)
            EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        else
            EXPECT_EQ(status, InstallerStatus(ERROR, std::string("The file \"") + c.expected +
                                                         "\" could not be opened. Please contact Varnholt "
                                                         "Technical Support."));
        // Archives opened before the failing one have to be closed on the error path as well.
        EXPECT_EQ(OpenArchives(), Lines());
    }
}

TEST_F(GameArchivesTest, NamesOnDiskInOtherLetterCaseOpen)
{
    GameFolder game(Generation(2));
    namespace fs = std::filesystem;
    const fs::path data = fs::path(game.DataParent()) / "Data";
    // The renames go from the inside out. Once a folder has its new name, the paths built from the
    // old one no longer lead to its files on a file system that tells letter case apart.
    fs::rename(data / "enUS" / "locale-enUS.KRV", data / "enUS" / "LOCALE-enus.krv");
    fs::rename(data / "enUS" / "speech-enUS.KRV", data / "enUS" / "speech-enus.krv");
    fs::rename(data / "enUS", data / "ENUS");
    fs::rename(data / "common.KRV", data / "Common.krv");
    fs::rename(data, fs::path(game.DataParent()) / "data");
    candidates.emplace("common.KRV.txt", Listed("base"));
    candidates.emplace("locale-enUS.KRV.txt", Listed("enUS"));

    const InstallerStatus status = Open(game);
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // Containers carry the spelling of the archive table, "Data\common.KRV", although the file is
    // now "data/Common.krv".
    EXPECT_EQ(Containers(candidates),
              Lines({"common.KRV.txt|base|Data\\common.KRV", "locale-enUS.KRV.txt|enUS|Data\\enUS\\locale-enUS.KRV"}));
}

// ---------------------------------------------------------------------------
// Containers and what the installed patch archives carry over

// Generation 2 with enUS: files in the data archives, in the installed
// patch archives of both chains, and in a patch-3 that the game has but the
// generator never looks at.
class ContainersTest : public GameArchivesTest
{
protected:
    // The same member is given a different size in each archive that holds it, so the size in a
    // result shows which copy was used. Login.xml, for instance, has 200 in the locale archive,
    // 250 in the speech archive and 220 in patch-enUS.
    ContainersTest() : game(Generation(2))
    {
        PatchArchiveBuilder common = GameFolder::DefaultArchiveMembers("Data/common.KRV");
        common.AddMember("Interface\\Shared.xml", 100).AddMember("Art\\Both.blp", 50);
        PatchArchiveBuilder locale = GameFolder::DefaultArchiveMembers("Data/enUS/locale-enUS.KRV");
        locale.AddMember("Interface\\Login.xml", 200).AddMember("Sound\\Revert.wav", 300);
        PatchArchiveBuilder speech;
        speech.AddMember("Interface\\Login.xml", 250);
        Write("Data/common.KRV", common);
        Write("Data/enUS/locale-enUS.KRV", locale);
        Write("Data/enUS/speech-enUS.KRV", speech);

        // Gone.blp is a deletion marker, not a file: it has to be carried over as a deletion
        // without a container.
        Write("Data/patch.KRV", PatchArchiveBuilder()
                                    .AddMember("Art\\Both.blp", 70)
                                    .AddMember("Art\\OnlyPatch1.blp", 11)
                                    .AddDeletionMarker("Art\\Gone.blp"));
        Write("Data/patch-2.KRV",
              PatchArchiveBuilder().AddMember("Art\\Both.blp", 80).AddMember("Art\\OnlyPatch2.blp", 22));
        // Nothing from this archive may turn up in a result, which is why its member exists
        // nowhere else.
        Write("Data/patch-3.KRV", PatchArchiveBuilder().AddMember("Art\\OnlyPatch3.blp", 33));
        Write("Data/enUS/patch-enUS.KRV", PatchArchiveBuilder()
                                              .AddMember("Sound\\Revert.wav", 310)
                                              .AddMember("Interface\\Login.xml", 220));
        // The second archive of the locale chain holds only a marker, which shows that this chain
        // is read past its first archive.
        Write("Data/enUS/patch-enUS-2.KRV", PatchArchiveBuilder().AddDeletionMarker("Sound\\Old.wav"));
    }

    void Write(const std::string& relative, const PatchArchiveBuilder& members)
    {
        // ASSERT_TRUE returns from the function it stands in and needs one of type void, so it
        // sits in this helper and not in the constructor.
        ASSERT_TRUE(game.WriteDataArchive(relative, members)) << relative;
    }

    // A fresh run with candidates of both locales besides the given ones.
    void Fill(const std::vector<std::pair<std::string, PatchCandidate>>& listed)
    {
        // Has to come first, because it also empties the candidates.
        FreshRun();
        // With both fillers, base and enUS are covered whatever a case lists. A case with an enUS
        // file alone would otherwise end in the ERROR about missing data for base.
        candidates.emplace("Filler\\base.txt", Listed("base"));
        candidates.emplace("Filler\\enUS.txt", Listed("enUS"));
        for (const auto& [key, candidate] : listed)
            candidates.emplace(key, candidate);
    }

    static PatchSettings Settings(std::int32_t patchIndex, bool universal = false)
    {
        PatchSettings settings;
        settings.patchIndex = patchIndex;
        settings.universal = universal;
        return settings;
    }

    GameFolder game;
};

// Covers the choice of container for a listed file: an archive named in the prefix, then the
// installed patch archives, then the data archives, with the exceptions for reverts, hard-disk
// files and universal patches.
TEST_F(ContainersTest, EachFileTakesTheArchiveThatHoldsItToday)
{
    // The size of the patch member matters because the larger of it and the installed file's size
    // is kept.
    struct Case
    {
        const char* name;
        const char* key;
        const char* prefix;
        bool revert;
        bool hdFile;
        std::uint32_t size; // of the patch member
        bool universal;
        const char* expected; // key|locale|container|size
    };
    // If the named archive is open, it alone decides: OnlyPatch2.blp is not in common.KRV and gets
    // nothing, although patch-2 has it. If it is not open, all are searched and patch-enUS wins
    // with 220 over 200 and 250. Both.blp is 50, 70 and 80 in common, patch and patch-2, and the
    // latest patch gives 80. Revert.wav gives 310 normally and 300 as a revert, which passes over
    // the patch archives. For Shared.xml, 4000 against the installed 100 stays 4000.
    const Case cases[] = {
        {"a named archive is the only one looked in", "Interface\\Login.xml", "enUS\\Data\\enUS\\locale-enUS.KRV",
         false, false, 0, false, "Interface\\Login.xml|enUS|Data\\enUS\\locale-enUS.KRV|200"},
        {"a named archive with '/' separators", "Interface\\Login.xml", "enUS/Data/enUS/speech-enUS.KRV", false,
         false, 0, false, "Interface\\Login.xml|enUS|Data\\enUS\\speech-enUS.KRV|250"},
        {"a named archive that is not open: every archive", "Interface\\Login.xml",
         "enUS\\Data\\enUS\\missing-enUS.KRV", false, false, 0, false,
         "Interface\\Login.xml|enUS|Data\\enUS\\patch-enUS.KRV|220"},
        {"a named archive without the file gives none", "Art\\OnlyPatch2.blp", "base\\Data\\common.KRV", false,
         false, 0, false, "Art\\OnlyPatch2.blp|base||0"},
        {"a revert candidate takes the data archive", "Sound\\Revert.wav", "enUS", true, false, 0, false,
         "Sound\\Revert.wav|enUS|Data\\enUS\\locale-enUS.KRV|300"},
        {"another takes the installed patch archive", "Sound\\Revert.wav", "enUS", false, false, 0, false,
         "Sound\\Revert.wav|enUS|Data\\enUS\\patch-enUS.KRV|310"},
        {"of two installed patch archives the later one", "Art\\Both.blp", "base", false, false, 0, false,
         "Art\\Both.blp|base|Data\\patch-2.KRV|80"},
        {"a universal patch opens no installed patch archive", "Art\\Both.blp", "base", false, false, 0, true,
         "Art\\Both.blp|base|Data\\common.KRV|50"},
        {"a file in the data archives only", "Interface\\Shared.xml", "base", false, false, 0, false,
         "Interface\\Shared.xml|base|Data\\common.KRV|100"},
        {"the larger size stays", "Interface\\Shared.xml", "base", false, false, 4000, false,
         "Interface\\Shared.xml|base|Data\\common.KRV|4000"},
        {"a hard-disk file has none", "Interface\\Shared.xml", "base", false, true, 0, false,
         "Interface\\Shared.xml|base||0"},
        {"the locale must match", "Interface\\Shared.xml", "enUS", false, false, 0, false,
         "Interface\\Shared.xml|enUS||0"},
        {"a locale that is not installed stays as it is", "Interface\\Login.xml", "deDE", false, false, 0, false,
         "Interface\\Login.xml|deDE||0"},
        {"patch-3 is never looked at", "Art\\OnlyPatch3.blp", "base", false, false, 0, false,
         "Art\\OnlyPatch3.blp|base||0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PatchCandidate candidate = Listed(c.prefix, c.size);
        candidate.isRevertPatch = c.revert;
        candidate.isHdFile = c.hdFile;
        // The flags are set on the candidate beforehand, as Fill stores a copy in the map.
        Fill({{c.key, candidate}});

        // Patch index 2 still searches patch.KRV and patch-2 for containers but carries nothing
        // over from them.
        const InstallerStatus status = Open(game, Settings(2, c.universal));
        ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        Lines found;
        // Looks at every candidate under the key and keeps the ones the patch listed, so that a
        // duplicate would show as a second line.
        const auto range = candidates.equal_range(c.key);
        for (auto it = range.first; it != range.second; ++it)
            if (!it->second.patchMember.empty())
                found.push_back(Describe(it->first, it->second));
        EXPECT_EQ(found, Lines({c.expected}));
        EXPECT_EQ(OpenArchives(), Lines());
    }
}

TEST_F(ContainersTest, FileFoundOnlyInThePatchsOwnArchivesGetsNoContainer)
{
    // The patch's own archives carry no name: a file found only there has
    // no place in the installed game.
    Varnholt::Test::TempFolder folder;
    const std::string path = folder.File("zyr-patch.KRV");
    ASSERT_TRUE(PatchArchiveBuilder().AddMember("Interface\\PatchOnly.xml", 9).Write(path));
    QFileArchive patch = nullptr;
    // Opened by the test in the same library as the game's archives, so a search through all open
    // archives does find the file there.
    ASSERT_TRUE(QFileOpenArchive(path.c_str(), Patcher::k_patchListArchivePriority, 0, &patch));
    Fill({{"Interface\\PatchOnly.xml", Listed("base")}});

    // The file being found in no installed archive is no error.
    EXPECT_EQ(Open(game, Settings(0)).GetLevel(), SUCCESS);
    const auto found = candidates.find("Interface\\PatchOnly.xml");
    ASSERT_NE(found, candidates.end());
    EXPECT_FALSE(found->second.hasContainer);
    EXPECT_EQ(found->second.sourceContainer, nullptr);
    // The run closes the archives it opened itself and leaves this one, which belongs to its
    // caller.
    EXPECT_EQ(OpenArchives(), Lines({path}));
    // Without this the archive would stay in the library's list, which OpenArchives reads.
    QFileCloseArchive(patch);
}

// A new patch archive takes the place of installed ones, and the files they held would be lost
// unless they became candidates of the new patch.
TEST_F(ContainersTest, InstalledPatchArchivesTheNewOneReplacesAreCarriedOver)
{
    struct Case
    {
        const char* name;
        std::int32_t patchIndex;
        bool universal;
        Lines expected;
    };
    // The patch index decides how much is replaced. Index 0 takes patch and patch-2 of both
    // chains, and Both.blp, held by both with 70 and 80, is listed once with the later 80. Index 1
    // leaves the unnumbered archives in place, so only patch-2 and the marker from patch-enUS-2
    // remain. Entries for deletions end in D and have neither container nor size.
    const Case cases[] = {
        {"patch index 0 lists the unnumbered archives and patch-2",
         0,
         false,
         {"Art\\Both.blp|base|Data\\patch-2.KRV|80|E", "Art\\Gone.blp|base||0|D",
          "Art\\OnlyPatch2.blp|base|Data\\patch-2.KRV|22|E", "Interface\\Login.xml|enUS|Data\\enUS\\patch-enUS.KRV|220|E",
          "Sound\\Old.wav|enUS||0|D", "Sound\\Revert.wav|enUS|Data\\enUS\\patch-enUS.KRV|310|E"}},
        {"patch index 1 lists patch-2 only",
         1,
         false,
         {"Art\\Both.blp|base|Data\\patch-2.KRV|80|E", "Art\\OnlyPatch2.blp|base|Data\\patch-2.KRV|22|E",
          "Sound\\Old.wav|enUS||0|D"}},
        {"patch index 2 lists none", 2, false, {}},
        {"a universal patch lists none", 0, true, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The patch's own file keeps the key: the installed one is not
        // carried over beside it.
        Fill({{"Art\\OnlyPatch1.blp", Listed("base")}});

        const InstallerStatus status = Open(game, Settings(c.patchIndex, c.universal));
        ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        Lines expected = c.expected;
        // Both lists are sorted so that the comparison does not depend on the order of the
        // candidate map.
        std::sort(expected.begin(), expected.end());
        Lines carried = CarriedOver(candidates);
        std::sort(carried.begin(), carried.end());
        EXPECT_EQ(carried, expected);
        // OnlyPatch1.blp is in patch.KRV and also listed by the patch; a count of 2 would mean the
        // installed copy was added beside it.
        EXPECT_EQ(candidates.count("Art\\OnlyPatch1.blp"), 1u);
        EXPECT_EQ(candidates.count("Art\\OnlyPatch3.blp"), 0u);
        EXPECT_EQ(OpenArchives(), Lines());
    }
}

// Separates a file that is no archive, which is passed over, from an archive that opens but cannot
// be carried over completely, which ends the run.
TEST_F(ContainersTest, DamagedInstalledPatchArchivesAreSkippedOrFail)
{
    using Varnholt::Test::ArchiveBuilder;
    using Varnholt::Test::BuilderMember;
    const std::string patchPath = game.DataParent() + "/Data/patch.KRV";

    // A plain file that is no archive is left out, like a missing one.
    VarnholtTest::WriteFile(patchPath, std::string(4096, 'x'));
    Fill({});
    EXPECT_EQ(Open(game, Settings(0)).GetLevel(), SUCCESS);
    // The marker for Gone.blp was in the overwritten patch.KRV, so its absence shows that nothing
    // was read from there.
    EXPECT_EQ(candidates.count("Art\\Gone.blp"), 0u);

    struct Case
    {
        const char* name;
        ArchiveBuilder archive;
        const char* expected;
    };
    ArchiveBuilder unnamed;
    // The member itself is intact; only the braces in its name are in the way of carrying it over.
    unnamed.Add("Interface\\{Account}.xml", Varnholt::Test::TextBytes(10));
    ArchiveBuilder damagedMember;
    BuilderMember member;
    member.name = "Interface\\Damaged.xml";
    member.data = Varnholt::Test::TextBytes(100);
    // The archive records 60 stored bytes for a member of 100, so the archive opens but this
    // member does not.
    member.overrideStoredSize = true;
    member.storedSize = 60;
    damagedMember.Add(member);
    ArchiveBuilder incompleteList;
    incompleteList.Add("Interface\\Listed.xml", Varnholt::Test::TextBytes(10));
    incompleteList.Add("Interface\\Unlisted.xml", Varnholt::Test::TextBytes(10));
    // The list file names one of the two members. Going by it alone would silently drop the other,
    // so the run has to fail.
    incompleteList.overrideListFile = true;
    incompleteList.listFileText = "Interface\\Listed.xml\r\n";
    const Case cases[] = {
        {"a name the file list cannot carry", unnamed,
         "holds a member whose name cannot be carried over. Please contact Varnholt Technical Support. "
         "(OpenGameArchives)"},
        {"a member that does not open", damagedMember, "(KRVFile::OpenFromArchive)"},
        {"a listing that misses members", incompleteList, "(KRVEnumerator::Enumerate)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Replaces the file left by the previous case; the other archives of the folder stay good.
        ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(patchPath, c.archive.Build()));
        Fill({});
        const InstallerStatus status = Open(game, Settings(0));
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(status.GetMessage().find(c.expected), std::string::npos) << status.GetMessage();
        // The text also has to say which archive is at fault, since several are read in one run.
        EXPECT_NE(status.GetMessage().find("patch.KRV"), std::string::npos) << status.GetMessage();
        EXPECT_EQ(OpenArchives(), Lines());
    }
}

// ---------------------------------------------------------------------------
// FixFonts

// The bytes of every file below the folder, by path.
std::map<std::string, std::string> Contents(const std::string& folder)
{
    // Keeps full contents, so that even a change that leaves the size of a file alone is noticed.
    std::map<std::string, std::string> contents;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            contents[entry.path().string()] = VarnholtTest::ReadFile(entry.path().string());
    return contents;
}

// The run only notes which font members are to be cleared, one list per locale slot, and must
// leave the installed archives as they were.
TEST_F(GameArchivesTest, FixFontsRecordsTheFontMembersAndWritesNothing)
{
    GameFolder game(Generation(2, {"enUS", "deDE", "frFR"}));
    // deDE lacks the third font, frFR holds the second one empty: the
    // clearing stops there, where the game's own clearing stopped.
    PatchArchiveBuilder german = GameFolder::DefaultArchiveMembers("Data/deDE/speech-deDE.KRV");
    PatchArchiveBuilder french = GameFolder::DefaultArchiveMembers("Data/frFR/speech-frFR.KRV");
    // Index 2 is left out for deDE, and index 1 has size 0 for frFR. Recording goes through the
    // table in order and ends at the first member that is missing or empty, so deDE yields two
    // names and frFR one, although frFR also holds later fonts.
    for (std::int32_t i = 0; i < Patcher::FontMemberCount; ++i)
    {
        if (i != 2)
            german.AddMember(Patcher::FontMemberTable[i], 64);
        french.AddMember(Patcher::FontMemberTable[i], i == 1 ? 0 : 64);
    }
    ASSERT_TRUE(game.WriteDataArchive("Data/deDE/locale-deDE.KRV", german));
    ASSERT_TRUE(game.WriteDataArchive("Data/frFR/locale-frFR.KRV", french));
    // Every installed locale needs a candidate, or the selection would fail before any font is
    // looked at.
    for (const char* code : {"base", "enUS", "deDE", "frFR"})
        candidates.emplace(std::string("Interface\\") + code + ".xml", Listed(code));
    Patcher::Generator().fixFonts = true;
    const auto before = Contents(game.DataParent());

    const InstallerStatus status = Open(game);
    ASSERT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print the bytes of whole archives on a
    // mismatch.
    EXPECT_TRUE(Contents(game.DataParent()) == before);
    LocaleList list;
    // Returns the selection kept from the run above, which tells the slot that belongs to each
    // locale.
    Patcher::GetLanguageSelection(list, game.InstallPath(), candidates);
    // The slots do not follow the order in which the folder was given its locales: frFR is 2 and
    // deDE is 3. The indexes below depend on this, hence the ASSERT.
    ASSERT_EQ(Codes(list), Lines({"base", "enUS", "frFR", "deDE"}));
    const auto& recorded = Patcher::Generator().fontMembersToClear;
    const Lines all(Patcher::FontMemberTable, Patcher::FontMemberTable + Patcher::FontMemberCount);
    // In generation 2 the fonts belong to the locale slots, so the base slot stays empty.
    EXPECT_EQ(recorded[0], Lines());
    EXPECT_EQ(recorded[1], all);
    EXPECT_EQ(recorded[2], Lines({"Fonts\\CJKSONG.TTF"}));
    EXPECT_EQ(recorded[3], Lines({"Fonts\\CJKSONG.TTF", "Fonts\\CJKKAI.TTF"}));
    EXPECT_EQ(OpenArchives(), Lines());
}

// Generation 1 has no locale archives to search, so all its font members are recorded in slot 0.
TEST_F(GameArchivesTest, FixFontsOfGenerationOneIsTheBaseSlotsAndNothingWithoutIt)
{
    GameFolder game(Generation(1, {}));
    candidates.emplace("Interface\\A.xml", Listed("base"));
    for (bool fixFonts : {true, false})
    {
        SCOPED_TRACE(fixFonts);
        // Clears the lists recorded by the previous round, without which the round with fixFonts
        // off would still see them. The candidates are kept, unlike in FreshRun.
        Patcher::ResetGeneratorStateForTesting();
        Patcher::Generator().fixFonts = fixFonts;
        ASSERT_EQ(Open(game).GetLevel(), SUCCESS);
        EXPECT_EQ(Patcher::Generator().fontMembersToClear[0].size(),
                  fixFonts ? static_cast<std::size_t>(Patcher::FontMemberCount) : 0u);
    }
}

} // namespace
