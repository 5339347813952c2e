// The patch candidates: opening the patch archives and reading their list
// files into candidates and hard-disk files, over archives written by the
// archive library.
#include "Patcher/GeneratorState.h"
#include "Patcher/PatchCandidates.h"
#include "Seams/EngineServices.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

using Patcher::CandidateMap;
using Patcher::PatchCandidateTables;
using VarnholtTest::PatchArchiveBuilder;

using Lines = std::vector<std::string>;

// One candidate as "key|locale|targetArchive|patchMember|size|flags|slot";
// the flags are letters: C hasContainer, D isDeletion, R isRunOnce, V
// isRevertPatch, H isHdFile, U inUninstallFolder, O isOptional.
std::string Describe(const std::string& key, const Patcher::PatchCandidate& c)
{
    // Letters are appended in the fixed order C, D, R, V, H, U, O, so expected strings must use
    // that order: a deletion reads "CD" and an optional hard-disk file "HO". A flag that is not
    // set adds nothing, which leaves the field empty for a plain candidate.
    std::string flags;
    flags += c.hasContainer ? "C" : "";
    flags += c.isDeletion ? "D" : "";
    flags += c.isRunOnce ? "R" : "";
    flags += c.isRevertPatch ? "V" : "";
    flags += c.isHdFile ? "H" : "";
    flags += c.inUninstallFolder ? "U" : "";
    flags += c.isOptional ? "O" : "";
    // An empty field stays visible as two bars in a row, as in
    // "Interface\\Login.xml|enUS||Patch\\Login.ptc|1500||0", which has no target archive and no
    // flags. The last field is -1 for a candidate tied to no patch archive, such as a deletion.
    return key + "|" + c.locale + "|" + c.targetArchive + "|" + c.patchMember + "|" + std::to_string(c.size) + "|" +
           flags + "|" + std::to_string(c.patchArchive);
}

// Keeps the map's own iteration order, so comparing the result with an expected list also checks
// the sorting and the order of equal keys.
Lines Describe(const CandidateMap& candidates)
{
    Lines out;
    for (const auto& [key, candidate] : candidates)
        out.push_back(Describe(key, candidate));
    return out;
}

// Gives "name|locale|inBackup|backupSize". The locale is shown as the list file spelled it, so
// "ENUS" stays "ENUS".
Lines Describe(const Patcher::HdFileMap& hdFiles)
{
    Lines out;
    for (const auto& [name, entry] : hdFiles)
        out.push_back(name + "|" + entry.locale + "|" + std::to_string(entry.inBackup) + "|" +
                      std::to_string(entry.backupSize));
    return out;
}

// Owns the game folder and the tables that a reading fills. A test that compares several readings
// closes the archives and takes fresh tables before each one, so that the expected list describes
// a single reading.
class PatchListsTest : public VarnholtTest::GeneratorTest
{
protected:
    PatchListsTest() { engine.SetBootstrapPath(game.InstallPath()); }
    // Closing in the destructor body happens while the tables and the game folder still exist,
    // since members are destroyed only after the body has run.
    ~PatchListsTest() override { Patcher::ClosePatchArchives(tables.patchArchives); }

    // Writes the archive into the game folder; the required lists that the
    // test does not give are added empty unless complete is false.
    void WriteArchive(const std::string& name, PatchArchiveBuilder builder, bool complete = true)
    {
        // The builder is taken by value, so the lists added here do not show up in the caller's
        // builder.
        if (complete)
            builder.AddMissingRequiredLists();
        // A fatal assertion needs a function that returns void, so a failed write is recorded as a
        // test failure and not handed back as a result.
        ASSERT_TRUE(builder.Write(game.Folder() + "/" + name)) << name;
    }

    // Opens the archives of the patch list and reads each one's lists, as
    // the generator does.
    InstallerStatus ReadAll(std::int32_t expansionLevel = 0)
    {
        // All archives are opened before the first list is read, because a list may name a patch
        // member that lies in a later archive.
        InstallerStatus status = Patcher::OpenPatchArchives(tables.patchArchives);
        // The slot is the archive's index in patchArchives and ends up in each candidate's
        // patchArchive. A fatal status, from opening or from one archive's lists, ends the loop,
        // so the lists of later archives are then not read.
        for (std::size_t slot = 0; !status.IsFatal() && slot < tables.patchArchives.size(); ++slot)
            status.Combine(Patcher::ReadPatchArchiveLists(static_cast<std::int32_t>(slot), expansionLevel, tables));
        return status;
    }

    // One archive "zyr-patch.KRV" holding the lists, read.
    InstallerStatus ReadOne(PatchArchiveBuilder builder, std::int32_t expansionLevel = 0)
    {
        WriteArchive("zyr-patch.KRV", std::move(builder));
        // With a single name in the patch list the archive gets slot 0, which is why the
        // candidates read through this helper end in "|0" unless they are deletions.
        engine.SetPatchList({"zyr-patch.KRV"});
        return ReadAll(expansionLevel);
    }

    VarnholtTest::GameFolder game;
    PatchCandidateTables tables;
};

// Covers the line forms "key;patch member;prefix" and "D:key;prefix". The first four characters of
// the prefix are the locale, and what follows a separator is the target archive.
TEST_F(PatchListsTest, PatchListLinesBecomeCandidates)
{
    struct Case
    {
        const char* name;
        Lines patchList;
        Lines expected;
    };
    // The prefix "enUS\\Data\\enUS\\locale-enUS.KRV" gives locale "enUS" and target
    // "Data\\enUS\\locale-enUS.KRV\\": a backslash is appended, even when the path itself uses
    // '/'. In "enUS " the trailing space is no separator, so it is dropped without naming an
    // archive, while a space at the end of a key stays part of the key.
    const Case cases[] = {
        {"a file with its patch member",
         {"Interface\\Login.xml;Patch\\Login.ptc;enUS"},
         {"Interface\\Login.xml|enUS||Patch\\Login.ptc|1500||0"}},
        {"a deletion",
         {"D:Interface\\Old.xml;enUS"},
         {"Interface\\Old.xml|enUS|||0|CD|-1"}},
        {"a prefix naming an archive",
         {"Sound\\Intro.wav;Patch\\Intro.ptc;enUS\\Data\\enUS\\locale-enUS.KRV"},
         {"Sound\\Intro.wav|enUS|Data\\enUS\\locale-enUS.KRV\\|Patch\\Intro.ptc|0||0"}},
        {"a prefix naming an archive with '/'",
         {"Sound\\Intro.wav;Patch\\Intro.ptc;enUS/Data/enUS/speech-enUS.KRV"},
         {"Sound\\Intro.wav|enUS|Data/enUS/speech-enUS.KRV\\|Patch\\Intro.ptc|0||0"}},
        {"a patch member no archive holds has size 0",
         {"Interface\\A.xml;Patch\\Missing.ptc;base"},
         {"Interface\\A.xml|base||Patch\\Missing.ptc|0||0"}},
        {"the run-once file in other letter case",
         {"ztf\\runonce.ZTF;Patch\\Login.ptc;base"},
         {"ztf\\runonce.ZTF|base||Patch\\Login.ptc|1500|R|0"}},
        {"other letters before ':' and short lines are ignored",
         {"X:Interface\\Old.xml;enUS", "a", "", "Interface\\B.xml;Patch\\Login.ptc;deDE"},
         {"Interface\\B.xml|deDE||Patch\\Login.ptc|1500||0"}},
        {"lines are not trimmed",
         {"Interface\\B.xml ;Patch\\Login.ptc;enUS "},
         {"Interface\\B.xml |enUS||Patch\\Login.ptc|1500||0"}},
        {"keys sort by extension, then path, ignoring case",
         {"Interface\\c.xml;;base", "data\\b.krv;;base", "Data\\a.KRV;;base"},
         {"Data\\a.KRV|base|||0||0", "data\\b.krv|base|||0||0", "Interface\\c.xml|base|||0||0"}},
        {"equal keys keep their order",
         {"Interface\\A.xml;;frFR", "interface\\a.XML;;deDE", "Interface\\A.xml;;enUS"},
         {"Interface\\A.xml|frFR|||0||0", "interface\\a.XML|deDE|||0||0", "Interface\\A.xml|enUS|||0||0"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Must come before the tables are replaced, since the new tables no longer know the
        // archives that were opened. The next ReadOne also writes the same archive name again.
        Patcher::ClosePatchArchives(tables.patchArchives);
        tables = PatchCandidateTables();
        PatchArchiveBuilder builder;
        // The 1500 is the size expected for candidates whose patch member is this one; a member
        // name that is not in the archive gives 0.
        builder.AddList("patch.lst", c.patchList).AddMember("Patch\\Login.ptc", 1500);
        const InstallerStatus status = ReadOne(builder);
        EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
        EXPECT_EQ(Describe(tables.candidates), c.expected);
    }
}

TEST_F(PatchListsTest, EveryLineEndGivesTheSameCandidates)
{
    // The third key has no extension, so it sorts before the ".xml" keys although it is listed
    // last.
    const Lines patchList = {"Interface\\Login.xml;Patch\\Login.ptc;enUS", "D:Interface\\Old.xml;enUS",
                             "Zyrhold.app\\Contents\\MacOS\\Zyrhold;Patch\\Zyrhold.ptc;base"};
    // Keeps the result of the first round as the measure for the later ones. The check after the
    // loop compares it with literal strings, so a mistake shared by all line ends would still
    // show.
    Lines first;
    for (const char* end : {"\r\n", "\n", "\r"})
    {
        // Both characters are tested for CRLF first, because "\r" alone also starts with '\r'. For
        // the one-character strings, end[1] is the terminating zero, so the access stays in
        // bounds.
        SCOPED_TRACE(end[0] == '\r' && end[1] == '\n' ? "CRLF" : end[0] == '\n' ? "LF" : "CR");
        Patcher::ClosePatchArchives(tables.patchArchives);
        tables = PatchCandidateTables();
        PatchArchiveBuilder builder;
        builder.AddList("patch.lst", patchList, end)
            .AddList("hdfiles.lst", {"Zyrhold.app\\Contents\\MacOS\\Zyrhold;base"}, end)
            .AddList("revert.lst", {"Interface\\Login.xml;enUS"}, end)
            .AddList("optional.lst", {"Zyrhold.app\\Contents\\MacOS\\Zyrhold"}, end)
            .AddMember("Patch\\Zyrhold.ptc", 5000);
        ASSERT_EQ(ReadOne(builder).GetLevel(), SUCCESS);
        const Lines described = Describe(tables.candidates);
        EXPECT_EQ(described.size(), 3u);
        if (first.empty())
            first = described;
        EXPECT_EQ(described, first);
    }
    // Login.xml has size 0 here because Patch\\Login.ptc is not added to this archive. The V comes
    // from revert.lst, and H and O from hdfiles.lst and optional.lst.
    EXPECT_EQ(first, (Lines{"Zyrhold.app\\Contents\\MacOS\\Zyrhold|base||Patch\\Zyrhold.ptc|5000|HO|0",
                            "Interface\\Login.xml|enUS||Patch\\Login.ptc|0|V|0",
                            "Interface\\Old.xml|enUS|||0|CD|-1"}));
}

// Equal keys from different archives are not merged, even when locale and patch member are the
// same too; only the slot tells them apart.
TEST_F(PatchListsTest, TwoArchivesListingOneFileGiveTwoCandidates)
{
    // The first archive's patch member lives only in the second archive.
    PatchArchiveBuilder first;
    first.AddList("patch.lst", {"Interface\\Login.xml;Patch\\Second.ptc;enUS"});
    PatchArchiveBuilder second;
    second.AddList("patch.lst", {"Interface\\Login.xml;Patch\\Second.ptc;enUS"}).AddMember("Patch\\Second.ptc", 700);
    WriteArchive("first.KRV", first);
    WriteArchive("second.KRV", second);
    // The order of the names decides the slots: first.KRV becomes 0 and second.KRV becomes 1.
    engine.SetPatchList({"first.KRV", "second.KRV"});
    ASSERT_EQ(ReadAll().GetLevel(), SUCCESS);
    EXPECT_EQ(tables.patchArchives.size(), 2u);
    // The candidate of slot 0 also reports 700 bytes, so the size is looked up across the open
    // archives. The slot names the archive whose list had the line, not the one that holds the
    // member.
    EXPECT_EQ(Describe(tables.candidates), (Lines{"Interface\\Login.xml|enUS||Patch\\Second.ptc|700||0",
                                                  "Interface\\Login.xml|enUS||Patch\\Second.ptc|700||1"}));
}

// The keys in expansiononly.lst are dropped below level 1 and those in norvakelonly.lst below
// level 2. The match ignores letter case and locale: at level 1 the one Norvakel line removes both
// the "base" and the "enUS" candidate, leaving three of five.
TEST_F(PatchListsTest, ExpansionListsRemoveKeysForEveryLocale)
{
    const Lines patchList = {"Interface\\Base.xml;;enUS", "Interface\\Exp.xml;;enUS", "Interface\\Exp.xml;;deDE",
                             "Interface\\Norvakel.xml;;base", "interface\\NORVAKEL.xml;;enUS"};
    struct Case
    {
        const char* name;
        std::int32_t level;
        // When false, expansiononly.lst is left out of the archive, and its keys then stay even at
        // level 0. The other list is added in every case.
        bool withExpansionList;
        Lines keys;
    };
    const Case cases[] = {
        {"level 1 drops only the second expansion's files", 1, true,
         {"Interface\\Base.xml", "Interface\\Exp.xml", "Interface\\Exp.xml"}},
        {"level 0 drops both", 0, true, {"Interface\\Base.xml"}},
        {"level 0 without the first list drops the second's", 0, false,
         {"Interface\\Base.xml", "Interface\\Exp.xml", "Interface\\Exp.xml"}},
        {"level 2 drops nothing", 2, true,
         {"Interface\\Base.xml", "Interface\\Exp.xml", "Interface\\Exp.xml", "Interface\\Norvakel.xml",
          "interface\\NORVAKEL.xml"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Patcher::ClosePatchArchives(tables.patchArchives);
        tables = PatchCandidateTables();
        PatchArchiveBuilder builder;
        builder.AddList("patch.lst", patchList).AddList("norvakelonly.lst", {"Interface\\Norvakel.xml"});
        if (c.withExpansionList)
            builder.AddList("expansiononly.lst", {"Interface\\Exp.xml"});
        ASSERT_EQ(ReadOne(builder, c.level).GetLevel(), SUCCESS);
        Lines keys;
        for (const auto& entry : tables.candidates)
            keys.push_back(entry.first);
        // Sorting by plain character values makes the comparison independent of the map's order.
        // Capitals come before small letters, so "interface\\NORVAKEL.xml" lands last.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, c.keys);
    }
}

// Checks how the three lists set flags on candidates that patch.lst has already created, and that
// lines matching no candidate, such as "Nothing\\Here.xml;enUS", are no error.
TEST_F(PatchListsTest, RevertHdFilesAndOptionalListsMarkCandidates)
{
    PatchArchiveBuilder builder;
    builder
        .AddList("patch.lst",
                 {"Sound\\Intro.wav;;enUS\\Data\\enUS\\speech-enUS.KRV", "Sound\\Intro.wav;;enUS/Data/enUS/other.KRV",
                  "Sound\\Outro.wav;;enUS/Data/enUS/speech-enUS.KRV", "Interface\\Login.xml;;enUS",
                  "Interface\\Login.xml;;deDE", "Uninstall.exe;;base", "UninstallLocalization.xml;;enUS",
                  "Readme.txt;;base", "Manual.pdf;;enUS"})
        .AddList("revert.lst",
                 {// The archive path spelled with '/' in another case.
                  "Sound\\Intro.wav;ENUS/data/enus/SPEECH-enUS.KRV",
                  // A locale path with '\' is not the '/' form: no match.
                  "Sound\\Outro.wav;enUS\\Data\\enUS\\speech-enUS.KRV",
                  // The code alone matches a candidate without an archive.
                  "Interface\\Login.xml;deDE", "Nothing\\Here.xml;enUS"})
        .AddList("hdfiles.lst", {"Readme.txt;base", "Manual.pdf;ENUS", "Uninstall.exe;base",
                                 "UninstallLocalization.xml;enUS", "Only\\On\\Disk.txt;frFR"})
        .AddList("optional.lst", {"Readme.txt", "Interface\\Login.xml", "Manual.pdf"});
    ASSERT_EQ(ReadOne(builder).GetLevel(), SUCCESS);
    // Only the first Intro.wav gets V, as the revert line names its archive and not other.KRV.
    // "ENUS" in hdfiles.lst does not mark the enUS Manual.pdf, as that match is case-sensitive.
    // Manual.pdf and Login.xml are in optional.lst but lack H, and get no O either, unlike
    // Readme.txt.
    EXPECT_EQ(Describe(tables.candidates),
              (Lines{"Uninstall.exe|base|||0|HU|0", "Manual.pdf|enUS|||0||0", "Readme.txt|base|||0|HO|0",
                     "Sound\\Intro.wav|enUS|Data\\enUS\\speech-enUS.KRV\\||0|V|0",
                     "Sound\\Intro.wav|enUS|Data/enUS/other.KRV\\||0||0",
                     "Sound\\Outro.wav|enUS|Data/enUS/speech-enUS.KRV\\||0||0",
                     "Interface\\Login.xml|enUS|||0||0",
                     "Interface\\Login.xml|deDE|||0|V|0", "UninstallLocalization.xml|enUS|||0|HU|0"}));
    // The hard-disk map takes the lines of hdfiles.lst whether or not a candidate matches:
    // Only\\On\\Disk.txt is in no patch.lst line and still has an entry.
    EXPECT_EQ(Describe(tables.hdFiles),
              (Lines{"Manual.pdf|ENUS|0|0", "Only\\On\\Disk.txt|frFR|0|0", "Readme.txt|base|0|0",
                     "Uninstall.exe|base|0|0", "UninstallLocalization.xml|enUS|0|0"}));

    // The hard-disk lookup ignores the case that marking the candidate did
    // not.
    EXPECT_NE(Patcher::FindHdFileEntry(tables.hdFiles, "Manual.pdf", "enus"), tables.hdFiles.end());
    // Ignoring case does not loosen the locale itself: "base" does not find the "ENUS" entry. The
    // file name, by contrast, is compared exactly, so "manual.pdf" misses "Manual.pdf".
    EXPECT_EQ(Patcher::FindHdFileEntry(tables.hdFiles, "Manual.pdf", "base"), tables.hdFiles.end());
    EXPECT_EQ(Patcher::FindHdFileEntry(tables.hdFiles, "manual.pdf", "ENUS"), tables.hdFiles.end());
}

// Each round leaves out a different one of the three required lists and expects an error that
// names it.
TEST_F(PatchListsTest, AMissingRequiredListStopsTheArchive)
{
    for (const char* missing : {"patch.lst", "revert.lst", "hdfiles.lst"})
    {
        SCOPED_TRACE(missing);
        Patcher::ClosePatchArchives(tables.patchArchives);
        tables = PatchCandidateTables();
        PatchArchiveBuilder builder;
        for (const char* name : {"patch.lst", "revert.lst", "hdfiles.lst"})
            if (std::string(name) != missing)
                builder.AddList(name, {"Readme.txt;base"});
        // Passing false keeps WriteArchive from adding the missing list back. ReadOne always
        // completes the archive, so this test writes and registers it by itself.
        WriteArchive("zyr-patch.KRV", builder, false);
        engine.SetPatchList({"zyr-patch.KRV"});
        const InstallerStatus status = ReadAll();
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(std::string(status.GetText()).find("opening \"" + std::string(missing) + "\" in the archive"),
                  std::string::npos)
            << status.GetText();
        EXPECT_NE(std::string(status.GetText()).find("Please contact Varnholt Technical Support. "
                                                     "(KRVFile::OpenFromArchive)"),
                  std::string::npos)
            << status.GetText();
    }
}

// ReadOne still adds an empty revert.lst, so only the expansion lists and optional.lst are absent.
// Level 0 is used because both expansion lists would apply there.
TEST_F(PatchListsTest, MissingOptionalListsAreNoError)
{
    PatchArchiveBuilder builder;
    builder.AddList("patch.lst", {"Readme.txt;;base"}).AddList("hdfiles.lst", {"Readme.txt;base"});
    ASSERT_EQ(ReadOne(builder, 0).GetLevel(), SUCCESS);
    // Readme.txt has H from hdfiles.lst but no O, since there is no optional.lst to set it.
    EXPECT_EQ(Describe(tables.candidates), (Lines{"Readme.txt|base|||0|H|0"}));
}

TEST_F(PatchListsTest, PatchArchivesOpenFromTheListOrTheInternalArchive)
{
    PatchArchiveBuilder builder;
    builder.AddList("patch.lst", {"Readme.txt;;base"});
    WriteArchive("zyr-patch.KRV", builder);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before anything tries to open it.
    std::ofstream(game.Folder() + "/garbage.KRV") << "this is not an archive";

    // A name that does not exist is skipped without a word.
    engine.SetPatchList({"zyr-patch.KRV", "missing.KRV"});
    EXPECT_EQ(ReadAll().GetLevel(), SUCCESS);
    EXPECT_EQ(tables.patchArchives.size(), 1u);
    Patcher::ClosePatchArchives(tables.patchArchives);

    // A file that is there but is no archive stops the generation.
    engine.SetPatchList({"zyr-patch.KRV", "garbage.KRV"});
    const InstallerStatus damaged = ReadAll();
    EXPECT_EQ(damaged.GetLevel(), ERROR);
    const std::string text = damaged.GetText();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with "Error ". What stands between that word and " opening" is left
    // unchecked.
    EXPECT_EQ(text.rfind("Error ", 0), 0u) << text;
    EXPECT_NE(text.find(" opening \"" + game.Folder() + "/garbage.KRV\". Please contact Varnholt Technical "
                        "Support."),
              std::string::npos)
        << text;
    Patcher::ClosePatchArchives(tables.patchArchives);

    // Without a patch list: the internal archive, named relative to the
    // bootstrap folder when it lies inside it.
    engine.SetPatchList({});
    Symbols.SetSymbol("InternalArchive", (game.Folder() + "/zyr-patch.KRV").c_str());
    tables = PatchCandidateTables();
    EXPECT_EQ(ReadAll().GetLevel(), SUCCESS);
    EXPECT_EQ(tables.patchArchives.size(), 1u);
    EXPECT_EQ(Describe(tables.candidates), (Lines{"Readme.txt|base|||0||0"}));
    Patcher::ClosePatchArchives(tables.patchArchives);

    // A component patch without a patch list opens nothing.
    Patcher::Generator().componentPatch = true;
    tables = PatchCandidateTables();
    EXPECT_EQ(ReadAll().GetLevel(), SUCCESS);
    EXPECT_TRUE(tables.patchArchives.empty());
    EXPECT_TRUE(tables.candidates.empty());
    Symbols.Clear();
}

// Every entry that becomes a path stays inside the game folder; the patch
// member's name is plain text.
TEST_F(PatchListsTest, ListEntriesFollowThePathRule)
{
    // Covers parent steps, absolute and drive paths, empty parts, a lone dot, a control character,
    // a byte that is not valid UTF-8, braces and a trailing separator. The literal "a\xff" "b" is
    // split because 'b' is a hex digit and would otherwise be read as part of the escape.
    const std::string bad[] = {"..\\x", "a\\..\\b", "\\abs", "/abs", "C:x", "a\\\\b", ".", "a\tb", "a\xff" "b",
                               "{PublicKey}", "a\\"};
    // Spaces, '&', an apostrophe and '/' as separator must stay allowed, so that the rule does not
    // turn away ordinary file names.
    const std::string good[] = {"My Files\\a b.txt", "R&D\\x.txt", "Player's\\x.txt", "Sound/Intro.wav"};
    struct Place
    {
        const char* name;
        const char* list;
        // Builds a complete list line with the entry at the place under test. A plain function
        // pointer is enough because the lambdas capture nothing.
        std::string (*line)(const std::string&);
    };
    const Place places[] = {
        {"patch.lst key", "patch.lst", [](const std::string& p) { return p + ";Patch\\x.ptc;enUS"; }},
        {"deletion key", "patch.lst", [](const std::string& p) { return "D:" + p + ";enUS"; }},
        {"prefix archive", "patch.lst", [](const std::string& p) { return "Readme.txt;;enUS\\" + p; }},
        {"deletion prefix archive", "patch.lst", [](const std::string& p) { return "D:Readme.txt;enUS/" + p; }},
        {"hdfiles.lst name", "hdfiles.lst", [](const std::string& p) { return p + ";base"; }},
    };
    for (const Place& place : places)
        {
            for (const std::string& entry : bad)
            {
                // "C:x" as a patch.lst key reads as a command line, not a key.
                if (std::string(place.name) == "patch.lst key" && entry == "C:x")
                    continue;
                SCOPED_TRACE(std::string(place.name) + ": " + entry);
                Patcher::ClosePatchArchives(tables.patchArchives);
                tables = PatchCandidateTables();
                PatchArchiveBuilder builder;
                builder.AddList(place.list, {"Good.txt;;base", place.line(entry)});
                const InstallerStatus status = ReadOne(builder);
                EXPECT_EQ(status.GetLevel(), ERROR);
                EXPECT_NE(std::string(status.GetText())
                              .find("Invalid path on line 2 of " + std::string(place.list) +
                                    ". Please contact Varnholt Technical Support. ("),
                          std::string::npos)
                    << status.GetText();
            }
            for (const std::string& entry : good)
            {
                SCOPED_TRACE(std::string(place.name) + ": " + entry);
                Patcher::ClosePatchArchives(tables.patchArchives);
                tables = PatchCandidateTables();
                PatchArchiveBuilder builder;
                builder.AddList(place.list, {"Good.txt;;base", place.line(entry)});
                const InstallerStatus status = ReadOne(builder);
                EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetText();
            }
        }

    // Patch member names are not paths, but are written into the file list.
    for (const std::string& member : {std::string("a\tb"), std::string("{PublicKey}"), std::string("a\xc3")})
    {
        SCOPED_TRACE(member);
        tables = PatchCandidateTables();
        // The text goes straight to the list parser, without an archive. The three members hold a
        // tab, braces, and a UTF-8 lead byte with no byte after it.
        const std::string text = "Good.txt;" + member + ";base\n";
        EXPECT_EQ(Patcher::ReadPatchListText(text.data(), std::uint32_t(text.size()), 0, tables).GetLevel(), ERROR);
    }
    tables = PatchCandidateTables();
    // The "..\\" that is refused in a key is accepted in the middle field, because that field only
    // names a member inside an archive.
    const std::string relative = "Good.txt;..\\Patch\\x.ptc;base\n";
    EXPECT_EQ(Patcher::ReadPatchListText(relative.data(), std::uint32_t(relative.size()), 0, tables).GetLevel(),
              SUCCESS);
}

TEST_F(PatchListsTest, AnOversizedListIsRefusedBeforeItIsRead)
{
    PatchArchiveBuilder builder;
    // One byte more than 64 MiB, that is 67108865 bytes. It is added as a plain member under the
    // list's name, as the content does not matter for a check on the size.
    builder.AddMember("patch.lst", 64u * 1024 * 1024 + 1);
    const InstallerStatus status = ReadOne(builder);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_NE(std::string(status.GetText()).find("\"patch.lst\" in \"" + game.Folder() + "/zyr-patch.KRV\""),
              std::string::npos)
        << status.GetText();
    EXPECT_TRUE(tables.candidates.empty());
}

// Runs on a map built by hand, without archives or fixture. An archive in the locale path must
// match the candidate's target, while a candidate without a target matches on its locale alone.
TEST(FindCandidate, MatchesTheCodeAndTheTargetArchive)
{
    CandidateMap candidates;
    const std::string key = "Sound\\Intro.wav";
    // Deletion candidates serve here because they need nothing but a prefix. The returned
    // iterators remain valid while more entries are added, so they can be kept as expected
    // results.
    auto add = [&](const char* prefix) { return candidates.emplace(key, Patcher::MakeDeletionCandidate(prefix)); };
    // Added before the speech archive under the same key and locale, so a lookup that stopped at
    // the first matching locale would return the wrong entry.
    const auto other = add("enUS\\Data\\enUS\\other-enUS.KRV");
    const auto backslash = add("enUS\\Data\\enUS\\speech-enUS.KRV");
    const auto mixed = add("FrFr");
    const auto slash = add("deDE/Data/deDE/speech-deDE.KRV//");
    const auto end = candidates.end();
    struct Case
    {
        const char* localePath;
        CandidateMap::iterator expected;
    };
    // Separators are evened out on the stored side only: the target kept with '\\' is found
    // through '/', and the one ending in "//" without them, but a lookup that uses '\\' or ends in
    // '/' fails. "enUS" alone finds nothing as both enUS candidates have a target, while
    // "frfr/any/archive.KRV" finds "FrFr", which has none.
    const Case cases[] = {
        {"enUS/Data/enUS/speech-enUS.KRV", backslash},
        {"ENUS/DATA/ENUS/SPEECH-ENUS.KRV", backslash},
        {"enUS/Data/enUS/other-enUS.KRV", other},
        {"enUS/Data/enUS/speech-enUS.KRV/", end},
        {"enUS\\Data\\enUS\\speech-enUS.KRV", end},
        {"enUS", end},
        {"deDE/Data/deDE/speech-deDE.KRV", slash},
        {"FRFR", mixed},
        {"frfr/any/archive.KRV", mixed},
        {"itIT", end},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.localePath);
        EXPECT_TRUE(Patcher::FindCandidate(candidates, key, c.localePath) == c.expected);
    }
    // The key ignores letter case here, unlike the file name in FindHdFileEntry.
    EXPECT_TRUE(Patcher::FindCandidate(candidates, "sound\\INTRO.WAV", "frFR") == mixed);
    EXPECT_TRUE(Patcher::FindCandidate(candidates, "Sound\\Other.wav", "frFR") == end);
}

TEST(PatchCandidate, CreationRules)
{
    // A prefix shorter than four characters is taken whole as the locale and leaves no target
    // archive.
    const Patcher::PatchCandidate shortPrefix = Patcher::MakeDeletionCandidate("enU");
    EXPECT_STREQ(shortPrefix.locale, "enU");
    EXPECT_TRUE(shortPrefix.targetArchive.empty());
    // The fifth character is 'x' and not a separator, so "xData" is dropped and does not become a
    // target archive.
    const Patcher::PatchCandidate noSeparator = Patcher::MakeDeletionCandidate("enUSxData");
    EXPECT_STREQ(noSeparator.locale, "enUS");
    EXPECT_TRUE(noSeparator.targetArchive.empty());
    // An enumerated candidate takes its size from the caller, here 42, and its container as
    // sourceContainer. It has no patch member and no slot, hence the -1.
    const Patcher::PatchCandidate enumerated = Patcher::MakeEnumeratedCandidate("Data\\patch.KRV", 42, "base");
    EXPECT_EQ(Describe("k", enumerated), "k|base|||42|C|-1");
    // Describe does not print sourceContainer or fromPatchArchive, so both are checked on their
    // own.
    EXPECT_STREQ(enumerated.sourceContainer, "Data\\patch.KRV");
    EXPECT_TRUE(enumerated.fromPatchArchive);
}

} // namespace
