/*
 * Checks what the patch generator concludes from a game folder, namely its generation, expansion
 * level and installed locales, and the tables and archive names it works with. Folder tests build
 * an installation with GameFolder and pass its InstallPath to the detection functions. Those keep
 * their first result whatever path comes later, so the state is reset around each test, and a loop
 * over several folders must reset it before each one. The remaining tests pin table rows, name
 * building, the addresses of pooled names and the text of a status message.
 */
#include "Patcher/ZyrPatcherProduct.h"

#include "Patcher/ArchiveNamePool.h"
#include "SymbolTable.h"
#include "Platform/Bundle.h"
#include "gamebuilder/GameFolderBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace Patcher;
using Version::VersionNumber;
using VarnholtTest::GameFolder;
using VarnholtTest::GameFolderOptions;

namespace {

// Each test is a fresh run of the generator.
class ZyrPatcherProductTest : public ::testing::Test {
protected:
    // Reset before as well as after, so the order of tests doesn't matter: nothing detected
    // earlier leaks in, and nothing detected here leaks out.
    void SetUp() override { ResetGeneratorStateForTesting(); }
    void TearDown() override { ResetGeneratorStateForTesting(); }

    // Each slot is a fixed character array that is read up to its terminator, so the list must
    // have been filled by the detection first.
    static std::vector<std::string> Codes(const LocaleList& list)
    {
        std::vector<std::string> codes;
        for (int i = 0; i < list.Count(); ++i) codes.push_back(list.slots[i]);
        return codes;
    }
};

TEST_F(ZyrPatcherProductTest, GenerationAndExpansionLevel)
{
    struct Case {
        const char* name;
        // In order: the generation, the locale codes, the expansion level, and whether the data
        // lies one level up.
        GameFolderOptions options;
        std::vector<std::string> extraFiles; // relative to the folder holding Data/
        int generation;
        int expansionLevel;
    };
    // A generation 1 folder gains one generation for common and another for common-2, so the last
    // case reaches 3, with level 1 from its expansion archive. The path "Data/common.KRV/x" makes
    // common.KRV a folder, which must not count.
    const Case cases[] = {
        {"generation 1", {1, {}, 0, false}, {}, 1, 0},
        {"generation 1 with the expansion", {1, {}, 1, false}, {}, 1, 1},
        {"generation 2", {2, {"enUS"}, 0, false}, {}, 2, 0},
        {"generation 2 with the expansion", {2, {"enUS"}, 1, false}, {}, 2, 1},
        {"generation 3", {3, {"enUS", "deDE"}, 2, false}, {}, 3, 2},
        {"generation 3 one level up", {3, {"enUS"}, 2, true}, {}, 3, 2},
        {"generation 2 one level up", {2, {"enUS"}, 1, true}, {}, 2, 1},
        // The second file is looked at only when the first is there.
        {"common-2 without common", {1, {}, 0, false}, {"Data/common-2.KRV"}, 1, 0},
        {"norvakel without expansion", {2, {"enUS"}, 0, false}, {"Data/norvakel.KRV"}, 2, 0},
        // Only plain files count.
        {"common as a folder", {1, {}, 0, false}, {"Data/common.KRV/x"}, 1, 0},
        // The installer's names match files stored in other letter case.
        {"other letter case", {1, {}, 0, false}, {"Data/COMMON.krv", "Data/Common-2.KRV", "Data/EXPANSION.krv"}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without it every case after the first would get the first case's answers, generation 1
        // and level 0.
        ResetGeneratorStateForTesting();
        GameFolder game(c.options);
        for (const std::string& file : c.extraFiles) game.AddDataFile(file);
        EXPECT_EQ(CountGameDataArchives(game.InstallPath()), c.generation);
        EXPECT_EQ(GetExpansionLevel(game.InstallPath()), c.expansionLevel);
    }
}

TEST_F(ZyrPatcherProductTest, DetectionsKeepTheirFirstResult)
{
    // Chosen to differ from the second folder in generation and level, so an answer for the wrong
    // folder can't pass unnoticed.
    GameFolder first({3, {"enUS", "deDE"}, 2, false});
    GameFolder second({1, {}, 0, false});

    LocaleList locales;
    EXPECT_EQ(CountGameDataArchives(first.InstallPath()), 3);
    EXPECT_EQ(GetExpansionLevel(first.InstallPath()), 2);
    EXPECT_EQ(DetectInstalledLocales(first.InstallPath(), locales).GetLevel(), SUCCESS);
    EXPECT_EQ(Codes(locales), (std::vector<std::string>{"base", "enUS", "deDE"}));

    // Another path, even one that exists no more, gives the first answers.
    EXPECT_EQ(CountGameDataArchives(second.InstallPath()), 3);
    EXPECT_EQ(GetExpansionLevel(second.InstallPath()), 2);
    LocaleList again;
    EXPECT_EQ(DetectInstalledLocales("\\nowhere\\", again).GetLevel(), SUCCESS);
    // Compares the unused slots too. That works because the detection sets every byte after the
    // last code to zero.
    EXPECT_EQ(std::memcmp(&again, &locales, sizeof locales), 0);

    ResetGeneratorStateForTesting();
    EXPECT_EQ(CountGameDataArchives(second.InstallPath()), 1);
    EXPECT_EQ(GetExpansionLevel(second.InstallPath()), 0);
}

TEST_F(ZyrPatcherProductTest, InstalledLocales)
{
    struct Case {
        const char* name;
        GameFolderOptions options;
        std::vector<std::string> extraFiles;
        std::vector<std::string> codes;
    };
    std::vector<std::string> everyLocale;
    // Starts at 1 because entry 0 of the table is "base", which the result holds even when no
    // locale archive exists.
    for (int i = 1; i < LocaleCount; ++i) everyLocale.push_back(LocaleTable[i]);
    // "base" stands here twice: once as the fixed first entry and once because its own locale
    // archive is found. That takes one slot from the codes, so the loop below stops before the
    // last one, esMX.
    std::vector<std::string> thirteen = {"base", "base"};
    for (int i = 1; i < LocaleCount - 1; ++i) thirteen.push_back(LocaleTable[i]);

    const Case cases[] = {
        {"generation 1 has no locale archives", {1, {}, 0, false}, {}, {"base"}},
        {"enUS", {2, {"enUS"}, 0, false}, {}, {"base", "enUS"}},
        // Table order, not the order on disk.
        {"table order", {2, {"esMX", "deDE", "enUS"}, 0, false}, {}, {"base", "enUS", "deDE", "esMX"}},
        {"one level up", {3, {"frFR"}, 0, true}, {}, {"base", "frFR"}},
        {"other letter case", {2, {}, 0, false}, {"Data/ENUS/Locale-enus.krv", "Data/kokr/LOCALE-KOKR.KRV"},
         {"base", "enUS", "koKR"}},
        {"a speech archive alone", {2, {}, 0, false}, {"Data/enGB/speech-enGB.KRV"}, {"base"}},
        {"an unknown code", {2, {"xxXX"}, 0, false}, {}, {"base"}},
        // "base" is a table entry too; the list never grows past its 13 slots.
        {"every code and base", {2, everyLocale, 0, false}, {"Data/base/locale-base.KRV"}, thirteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGeneratorStateForTesting();
        GameFolder game(c.options);
        for (const std::string& file : c.extraFiles) game.AddDataFile(file);
        LocaleList list;
        // Filled with rubbish first, so the zeros checked below must have been written by the
        // detection and not left from construction.
        for (auto& slot : list.slots) std::fill(std::begin(slot), std::end(slot), 'x');
        InstallerStatus status = DetectInstalledLocales(game.InstallPath(), list);
        EXPECT_EQ(status.GetLevel(), SUCCESS);
        EXPECT_EQ(status.GetMessage(), "");
        EXPECT_EQ(Codes(list), c.codes);
        // Each code is terminated and every byte after the last code is zero.
        const char* bytes = &list.slots[0][0];
        for (size_t i = 0; i < sizeof list; ++i) {
            size_t slot = i / LocaleList::k_slotSize;
            // Codes, "base" included, have 4 characters, so positions 0 to 3 of a used slot may be
            // set; position 4 is already the terminator.
            bool inCode = slot < c.codes.size() && i % LocaleList::k_slotSize < 4;
            if (!inCode) {
                EXPECT_EQ(bytes[i], 0) << "byte " << i;
            }
        }
    }
}

// The builder's folders hold what the archive table calls required for their
// generation, so later tests can open them.
TEST_F(ZyrPatcherProductTest, BuiltFoldersHoldTheRequiredArchives)
{
    for (int generation = 1; generation <= 3; ++generation) {
        SCOPED_TRACE(generation);
        GameFolder game({generation, {"enUS"}, 0, false});
        std::set<std::string> files(game.DataFiles().begin(), game.DataFiles().end());
        for (const GameDataArchive& row : ZyrPatcherArchiveTable) {
            // Both ends of the generation range are included. Archives that aren't required may be
            // absent from the built folder, so they are passed over.
            if (!row.required || generation < row.firstGeneration || generation > row.lastGeneration) continue;
            // A name without "****" comes back unchanged, so rows that are the same for all
            // locales need no case of their own. The table writes '\' while the builder lists its
            // files with '/', hence the conversion below.
            std::string name = SubstituteLocaleCode(row.nameTemplate, "enUS");
            for (char& c : name)
                if (c == '\\') c = '/';
            EXPECT_TRUE(files.count(name)) << name;
        }
    }
}

TEST_F(ZyrPatcherProductTest, TablesAsTheGameHasThem)
{
    EXPECT_STREQ(GameBundleName, "Zyrhold.app");
    EXPECT_STREQ(GameStreamingManifestName, "Zyr.mfil");
    EXPECT_STREQ(TrialProductName, "Zyrhold Trial");
    EXPECT_STREQ(LocaleTable[0], "base");
    EXPECT_STREQ(LocaleTable[LocaleCount - 1], "esMX");

    // Rows whose columns the generator's steps rely on.
    EXPECT_STREQ(ZyrPatcherArchiveTable[0].nameTemplate, "Data\\alternate.KRV");
    EXPECT_TRUE(ZyrPatcherArchiveTable[0].perLocale);
    // Rows are addressed by position, so inserting or reordering rows makes these checks fail and
    // shows which indices have to follow.
    EXPECT_TRUE(ZyrPatcherArchiveTable[7].fonts);
    EXPECT_STREQ(ZyrPatcherArchiveTable[16].nameTemplate, "Data\\****\\locale-****.KRV");
    EXPECT_TRUE(ZyrPatcherArchiveTable[16].fonts && ZyrPatcherArchiveTable[16].required);
    EXPECT_STREQ(ZyrPatcherArchiveTable[21].nameTemplate, "Data\\****\\norvakel-speech-****.KRV");
    int fonts = 0;
    // A bool adds 0 or 1. As rows 7 and 16 are already known to have the flag, a total of 2 means
    // that no other row has it.
    for (const GameDataArchive& row : ZyrPatcherArchiveTable) fonts += row.fonts;
    EXPECT_EQ(fonts, 2);
    // Two marks in one name: "****" takes the locale code and %d the patch number, each filled in
    // at a different step.
    EXPECT_STREQ(ZyrPatchArchiveTemplateTable[1].numberedName, "Data\\****\\patch-****-%d.KRV");
    EXPECT_EQ(ZyrPatchArchiveTemplateTable[1].firstGeneration, 2);

    const char* expansionLists[] = {"", "expansiononly.lst", "norvakelonly.lst", nullptr, nullptr};
    for (int level = -1; level <= 3; ++level) {
        // Level -1 is answered here because it can't be used as an index. Level 0 expects an empty
        // name and level 3 expects null, and callers have to tell these two apart.
        const char* expected = level < 0 ? nullptr : expansionLists[level];
        const char* name = ExpansionOnlyListName(level);
        if (expected) {
            EXPECT_STREQ(name, expected) << level;
        } else {
            EXPECT_EQ(name, nullptr) << level;
        }
    }
    // Indexed by the generation itself, not by generation minus one. These are the last parts of
    // the versions in the expected-generation message, such as 2.0.0.6120.
    EXPECT_EQ(ExpectedBuildForGeneration[2], 6120);
    EXPECT_EQ(ExpectedBuildForGeneration[3], 8810);
    EXPECT_STREQ(FontMemberTable[4], "Fonts\\CJKHEIL.ttf");
}

TEST_F(ZyrPatcherProductTest, KnownExecutables)
{
    // The first row whose name and concrete pattern match, as the product-code
    // lookup walks the table.
    auto codeOf = [](const char* name, const VersionNumber& version) -> std::string {
        for (const KnownExecutable& row : KnownExecutableTable) {
            // A row fits when applying its pattern leaves the version unchanged, which means that
            // no part fixed by the pattern differs. Names are compared without regard to letter
            // case, so "zyr.EXE" finds the rows of "Zyr.exe".
            if (Varnholt::String::EqualI(row.name, name) && ApplyVersionPattern(row.pattern, version).IsEqual(version))
                return row.productCode;
        }
        return "";
    };
    struct Case {
        const char* name;
        VersionNumber version;
        const char* code;
    };
    const Case cases[] = {
        {"Zyrhold.app", {0, 0, 2, 9040}, "ZyrT"},
        {"Zyrhold.app", {0, 0, 2, 9041}, ""},
        {"Zyrhold.app", {3, 0, 7, 1}, "Zyr"},
        {"zyr.EXE", {0, 0, 8, 12345}, "ZyrT"},
        {"Zyr.exe", {0, 1, 0, 0}, "ZyrT"},
        {"Zyr.exe", {0, 1, 1, 0}, ""},
        {"Zyr.exe", {3, 1, 0, 0}, ""},
        {"Other.app", {3, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(codeOf(c.name, c.version), c.code) << c.name << " " << c.version.ToString();
}

TEST_F(ZyrPatcherProductTest, ArchiveNames)
{
    // Both marks are replaced, but %d stays in place for the patch number.
    EXPECT_EQ(SubstituteLocaleCode("Data\\****\\patch-****-%d.KRV", "deDE"), "Data\\deDE\\patch-deDE-%d.KRV");
    EXPECT_EQ(SubstituteLocaleCode("Data\\common.KRV", "deDE"), "Data\\common.KRV");
    // The first four stars become enUS, and the two that remain are too few for another mark.
    EXPECT_EQ(SubstituteLocaleCode("******", "enUS"), "enUS**"); // searched again from the start
    EXPECT_EQ(PartialArchiveName(3), "zyr-partial-3.KRV");
    EXPECT_EQ(BackupArchiveName("frFR"), "Data\\frFR\\backup-frFR.KRV");
    EXPECT_EQ(BaseArchiveName("frFR"), "Data\\frFR\\base-frFR.KRV");

    struct Case {
        bool base;
        // Counts from 0, while the number in the name is one higher and is left out for the first:
        // 0 gives patch.KRV, 1 gives patch-2.KRV and 8 gives patch-9.KRV.
        int n;
        // Not used for base names, which is why one of them can pass null.
        const char* code;
        const char* name;
    };
    const Case cases[] = {
        {true, 0, "enUS", "Data\\patch.KRV"},
        {true, 1, "enUS", "Data\\patch-2.KRV"},
        {true, 8, nullptr, "Data\\patch-9.KRV"},
        {false, 0, "deDE", "Data\\deDE\\patch-deDE.KRV"},
        {false, 2, "deDE", "Data\\deDE\\patch-deDE-3.KRV"},
    };
    for (const Case& c : cases) {
        const char* name = PatchArchiveName(c.base, c.n, c.code);
        EXPECT_STREQ(name, c.name);
        // EXPECT_EQ on two character pointers compares addresses, not text, so this holds only if
        // both calls return the same pooled string.
        EXPECT_EQ(name, PatchArchiveName(c.base, c.n, c.code)) << "one pooled copy of " << c.name;
        EXPECT_EQ(name, PoolArchiveName(c.name));
    }
}

TEST_F(ZyrPatcherProductTest, PooledNamesKeepTheirAddress)
{
    const char* first = PoolArchiveName("Data\\enUS\\patch-enUS.KRV");
    const char* otherCase = PoolArchiveName("Data\\ENUS\\patch-ENUS.KRV");
    EXPECT_NE(first, otherCase); // compared with letter case
    std::string name = "Data\\enUS\\patch-enUS.KRV";
    // name has a buffer of its own with equal text, so the pool can find the entry only by
    // comparing characters.
    EXPECT_EQ(PoolArchiveName(name.c_str()), first); // by content, not by pointer
    // Far more names than a fixed pool would hold; the first stays where it is.
    for (int i = 0; i < 5000; ++i) PoolArchiveName(("Data\\name-" + std::to_string(i) + ".KRV").c_str());
    // Callers hold on to these pointers, so adding names must never move or free an earlier one.
    EXPECT_EQ(PoolArchiveName("Data\\enUS\\patch-enUS.KRV"), first);
    EXPECT_STREQ(first, "Data\\enUS\\patch-enUS.KRV");
    EXPECT_STREQ(PoolArchiveName(nullptr), "");
}

TEST_F(ZyrPatcherProductTest, ExpectedGenerationMessage)
{
    InstallerLocalization.Clear();
    // The key is the unfilled pattern, found in the table before any value goes in. The name and
    // the four numbers then fill whichever text was found: generation 2 with build 6120 gives
    // 2.0.0.6120.
    InstallerLocalization.SetSymbol("%sExpectedVersion%d.%d.%d.%d", "%s needs version %d.%d.%d.%d.");
    InstallerStatus status = ExpectedGenerationStatus(2);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(), "Zyrhold needs version 2.0.0.6120.");
    EXPECT_EQ(ExpectedGenerationStatus(3).GetMessage(), "Zyrhold needs version 3.0.0.8810.");
    EXPECT_EQ(ExpectedGenerationStatus(1).GetMessage(), "Zyrhold needs version 1.0.0.0.");
    // Also leaves the shared table empty for the tests that follow.
    InstallerLocalization.Clear();
    // Without the text the key itself is shown, still filled in.
    EXPECT_EQ(ExpectedGenerationStatus(2).GetMessage(), "<ZyrholdExpectedVersion2.0.0.6120>");
}

TEST_F(ZyrPatcherProductTest, TemporaryFileNames)
{
    struct Case {
        const char* name;
        bool temporary;
    };
    // Both separators end a folder name, letter case doesn't matter, and the extension must match
    // in full, so ".Trashy" is not taken for ".trash".
    const Case cases[] = {
        {"Data\\patch.KRV.Temporary", true},
        {"Data\\patch.KRV.trash", true},
        {"a/b.TRASH", true},
        {"Data\\patch.KRV", false},
        {"Trash", false},                 // no extension
        {"Data.Trash\\patch.KRV", false}, // the extension of the last component only
        {"x.Trashy", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsTemporaryFileName(c.name), c.temporary) << (c.name ? c.name : "(null)");
}

TEST_F(ZyrPatcherProductTest, LocaleCodesHaveFourCharacters)
{
    VarnholtTest::TempFolder folder;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Varnholt::Platform::SetMainBundlePathOverride(folder.Path().c_str());
    // "enU" has three characters, but the code takes the place of a four-character mark, so any
    // other length is a caller's mistake and stops the program.
    EXPECT_DEATH(SubstituteLocaleCode("Data\\****\\x.KRV", "enU"), "String::Length\\( localeCode \\) == 4");
    Varnholt::Platform::SetMainBundlePathOverride(nullptr);
}

} // namespace
