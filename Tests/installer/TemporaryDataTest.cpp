/*
 * Exercises the folder a run gets for its temporary data, the search for data files on disk and
 * the same kind of search inside an archive. On disk four places are tried in a fixed order and a
 * name found nowhere comes back as given, while the archive search answers with an empty string.
 * The fixtures swap in scripted engine services or a UI bridge, so dialogs, button answers and the
 * language come from the test. Startup state, product definitions and the silenced case warnings
 * outlive a single call, so the tests reset them around their own work.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "Packages/Karvo/QFile.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "Support/EngineTestBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "SymbolTable.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::EngineTestBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;

namespace {

// The per-user temporary root of this test process, in a folder of its own;
// set before anything asks for the temporary data folder.
TempFolder& CacheHome()
{
    // A function-local static is built on the first call, so the folder already exists when the
    // initializer below runs, before main.
    static TempFolder s_folder;
    return s_folder;
}
// Runs during static initialization and replaces any value inherited from the environment. The
// result is kept so that a test can assert it; a failed setenv would send the temporary data to
// the real user's cache.
const bool s_cacheHomeSet = [] { return ::setenv("XDG_CACHE_HOME", CacheHome().Path().c_str(), 1) == 0; }();

void WriteFile(const std::string& path, const std::string& text = "data")
{
    // An ofstream does not make missing folders, so the parents come first; parents that already
    // exist are no error.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// ---------------------------------------------------------------------------
// The temporary data folder.

TEST(TemporaryDataFolder, IsMadeOncePrivateAndNamedFromTheClock)
{
    ASSERT_TRUE(s_cacheHomeSet);
    const std::string first = Engine::GetTemporaryDataFolder();
    EXPECT_EQ(Engine::GetTemporaryDataFolder(), first);
    // The answer is in backslash form with a closing separator, so the expected prefix is
    // converted before the comparison.
    const std::string root = ToBackslashPath(CacheHome().Path() + "/Varnholt/Temporary/");
    ASSERT_EQ(first.compare(0, root.size(), root), 0) << first;
    // The name ends in exactly eight lowercase hex digits, followed by one backslash that closes
    // the path.
    EXPECT_TRUE(std::regex_match(first.substr(root.size()),
                                 std::regex(R"(Varnholt Installer Temporary Data - [0-9a-f]{8}\\)")))
        << first;
    struct stat info {};
    // lstat does not follow a link at the end of a path, but a closing separator would make it do
    // so; hence it is stripped first.
    ASSERT_EQ(::lstat(StripTrailingSeparators(ToSlashPath(first)).c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be exactly
    // 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

std::vector<uint64_t> s_ticks;
size_t s_tick = 0;
// Hands out s_ticks one by one, then 0. A test sets both s_ticks and s_tick before use, since they
// live on between tests. The index stops at the list's size, so it counts the scripted values
// used, not the calls.
uint64_t ScriptedClock() { return s_tick < s_ticks.size() ? s_ticks[s_tick++] : 0; }

TEST(TemporaryDataFolder, AFolderAlreadyThereIsNeverReused)
{
    TempFolder root;
    const std::string planted = root.File("Varnholt Installer Temporary Data - 0000abcd");
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    // A link planted under the second name, to a folder of someone else.
    ASSERT_EQ(::symlink(root.Path().c_str(), root.File("Varnholt Installer Temporary Data - 12345678").c_str()), 0);

    // Only the low 32 bits of the clock name the folder.
    s_ticks = {0x70000abcdull, 0x12345678ull, 0xfeedbeefull};
    // The first tick 0x70000abcd loses its high part and gives 0000abcd, which is the planted
    // folder. The second gives 12345678, which is the planted link. Only the third, feedbeef, is
    // free.
    s_tick = 0;
    EXPECT_EQ(Engine::CreateTemporaryDataFolder(root.Path(), ScriptedClock),
              ToBackslashPath(root.Path()) + "\\Varnholt Installer Temporary Data - feedbeef\\");
    EXPECT_TRUE(std::filesystem::is_directory(root.File("Varnholt Installer Temporary Data - feedbeef")));

    // Three names taken: no folder.
    s_ticks = {0xabcd, 0xabcd, 0x12345678};
    // Both expectations are needed to pin three attempts: s_tick shows that all three values were
    // read, and a fourth attempt would have read 0, found the name 00000000 free and returned a
    // folder.
    s_tick = 0;
    EXPECT_EQ(Engine::CreateTemporaryDataFolder(root.Path(), ScriptedClock), "");
    EXPECT_EQ(s_tick, 3u);
    // No root: no folder.
    EXPECT_EQ(Engine::CreateTemporaryDataFolder("", ScriptedClock), "");
    // The clock now answers 0, a name that is not taken, so the empty result comes from the root,
    // which is not made when it is missing.
    EXPECT_EQ(Engine::CreateTemporaryDataFolder(root.File("missing"), ScriptedClock), "");
}

// ---------------------------------------------------------------------------
// Data files on disk.

class DataFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Silenced warnings last beyond a single call, so they are reset before and after each
        // test; otherwise a skipped warning in one test would hide a dialog expected in another.
        Engine::ResetFilenameCaseCheck();
        folders.application = application.Path() + "/";
        // The two roots use different separators on purpose, both with a closing one; the paths
        // found are expected with forward slashes in either case.
        folders.temporary = ToBackslashPath(temporary.Path()) + "\\";
        folders.language = "enUS";
    }
    void TearDown() override { Engine::ResetFilenameCaseCheck(); }

    std::string InTemporary(const std::string& name) { return temporary.Path() + "/" + name; }
    std::string InApplication(const std::string& name) { return application.Path() + "/" + name; }

    TempFolder application;
    TempFolder temporary;
    Engine::DataFolders folders;
    ScriptedEngine engine;
    // Declared after the engine it refers to, so it is destroyed first and the engine outlives its
    // use.
    ScopedEngineServices use{engine};
};

TEST_F(DataFileTest, TheFirstOfTheFourPlacesWins)
{
    // This name exists in all four places: the language folder and the plain folder, under both
    // the application and the temporary root.
    for (const char* place : {"enUS/both.txt", "both.txt"}) {
        WriteFile(InApplication(place));
        WriteFile(InTemporary(place));
    }
    // Each of these names is missing from one more leading place than the one before. app.txt lies
    // in the second and third places, so the application's plain folder must beat the temporary
    // language folder.
    WriteFile(InApplication("app.txt"));
    WriteFile(InTemporary("enUS/app.txt"));
    WriteFile(InTemporary("enUS/temp.txt"));
    WriteFile(InTemporary("temp.txt"));
    WriteFile(InTemporary("plain.txt"));
    // A folder with the wanted name in an earlier place does not count as the file, so the search
    // must go on to the temporary root.
    std::filesystem::create_directories(InApplication("folder.txt"));
    WriteFile(InTemporary("folder.txt"));
    WriteFile(InApplication("Sub/nested.txt"));

    struct Case {
        const char* name;
        std::string expected;
    };
    // A found name comes back as a full path with forward slashes. A name found nowhere is
    // returned untouched, separators included, so a caller cannot take a non-empty result as proof
    // that the file exists.
    const std::vector<Case> cases = {
        {"both.txt", InApplication("enUS/both.txt")},
        {"app.txt", InApplication("app.txt")},
        {"temp.txt", InTemporary("enUS/temp.txt")},
        {"plain.txt", InTemporary("plain.txt")},
        {"folder.txt", InTemporary("folder.txt")},
        {"Sub\\nested.txt", InApplication("Sub/nested.txt")},
        {"Sub\\missing.txt", "Sub\\missing.txt"},
        {"Sub/missing.txt", "Sub/missing.txt"},
        {"", ""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(Engine::FindDataFileIn(folders, test.name), test.expected);
    }
    // Separators alone never warn.
    EXPECT_TRUE(engine.Dialogs().empty());
}

TEST_F(DataFileTest, WithoutATemporaryFolderOnlyTheApplicationsPlacesAndTheBareNameAreLeft)
{
    // An empty temporary root takes its two places out of the search.
    folders.temporary.clear();
    WriteFile(InApplication("app.txt"));
    EXPECT_EQ(Engine::FindDataFileIn(folders, "app.txt"), InApplication("app.txt"));
    EXPECT_EQ(Engine::FindDataFileIn(folders, "none.txt"), "none.txt");
}

TEST_F(DataFileTest, ANameSpelledOtherwiseOnDiskIsFoundAndWarnedAbout)
{
    WriteFile(InApplication("audio/installfailed.wav"));
    // The first dialog is answered with button 1, the second with button 2.
    engine.ScriptButtons({1, 2});

    // The path returned keeps the spelling that was asked for; the spelling on disk appears only
    // in the warning.
    EXPECT_EQ(Engine::FindDataFileIn(folders, "Audio\\InstallFailed.wav"), InApplication("Audio/InstallFailed.wav"));
    ASSERT_EQ(engine.Dialogs().size(), 1u);
    const ScriptedEngine::Dialog dialog = engine.Dialogs()[0];
    EXPECT_EQ(dialog.statuses,
              std::vector<InstallerStatus>{InstallerStatus(
                  WARNING, "A problem with filename case has been detected. The data references a file named "
                           "\"Audio\\InstallFailed.wav\", but the actual filename is \"audio\\installfailed.wav\".")});
    EXPECT_EQ(dialog.title, "<UnableToLoadData>");
    EXPECT_EQ(dialog.firstButton, "<OK>");
    EXPECT_EQ(dialog.secondButton, "Skip Warnings");
    EXPECT_EQ(dialog.defaultButton, 1);

    // OK silenced only that warning; "Skip Warnings" silences the rest of the run.
    Engine::FindDataFileIn(folders, "Audio\\InstallFailed.wav");
    // The same name warns again after OK, and this second dialog gets the answer 2.
    EXPECT_EQ(engine.Dialogs().size(), 2u);
    Engine::FindDataFileIn(folders, "Audio\\InstallFailed.wav");
    Engine::FindDataFileIn(folders, "AUDIO/installfailed.wav");
    EXPECT_EQ(engine.Dialogs().size(), 2u);
}

TEST_F(DataFileTest, TheCaseCheckComparesOnlyTheNamesOwnCharacters)
{
    // The folders above the name may be spelled any way.
    WriteFile(InApplication("Pages/EULA.html"));
    Engine::CheckFilenameCase("Pages\\EULA.html", InApplication("Pages/EULA.html"));
    // The name has nine characters, so only the final "EULA.html" is compared and the lowercase
    // "pages" before it raises no warning.
    Engine::CheckFilenameCase("EULA.html", InApplication("pages/EULA.html"));
    // A file that cannot be resolved, and a resolved path shorter than the name.
    Engine::CheckFilenameCase("missing.txt", InApplication("missing.txt"));
    // The name has 201 characters while the path "/" resolves to one, so a comparison counted back
    // from the end must not run past the start.
    Engine::CheckFilenameCase(("/" + std::string(200, 'x')).c_str(), "/");
    EXPECT_TRUE(engine.Dialogs().empty());
}

TEST_F(DataFileTest, TheProgramsLookupUsesTheApplicationFolderTheRunsFolderAndTheLanguage)
{
    EngineTestBridge bridge;
    ScopedUIBridge useBridge(bridge);
    bridge.SetLanguage("deDE");
    // The application folder is set on a fresh state, and the state is reset again at the end so
    // that later tests do not see this one's folder.
    Engine::ResetStartupState();
    Engine::InstallerSetApplicationDirectory(folders.application.c_str());
    const std::string runFolder = ToSlashPath(Engine::GetTemporaryDataFolder());
    ASSERT_FALSE(runFolder.empty());
    // The run's folder already ends in a separator, so the name is appended directly.
    WriteFile(runFolder + "deDE/Audio/DiscSwap.wav");
    EXPECT_EQ(Engine::FindDataFile("Audio\\DiscSwap.wav"), runFolder + "deDE/Audio/DiscSwap.wav");
    // The application's plain folder comes before the run's language folder, and the earlier
    // answer is not remembered: the new file wins at once.
    WriteFile(InApplication("Audio/DiscSwap.wav"));
    EXPECT_EQ(Engine::FindDataFile("Audio\\DiscSwap.wav"), InApplication("Audio/DiscSwap.wav"));
    Engine::ResetStartupState();
}

// ---------------------------------------------------------------------------
// Data files inside archives.

class DataFileInArchiveTest : public ::testing::Test {
protected:
    // The product definitions are global, and the next test may count on there being none.
    void TearDown() override { InstallerProductDefs.Clear(); }

    // An archive holding the members; the caller closes it.
    static QFileArchive ArchiveWith(const std::vector<std::string>& members)
    {
        ArchiveBuilder builder;
        for (const std::string& member : members) builder.Add(member, {'x'});
        QFileArchive archive = nullptr;
        // EXPECT is used because an ASSERT macro can only return from a void function.
        EXPECT_TRUE(Varnholt::Test::OpenArchiveBytes(builder.Build(), 0, &archive));
        return archive;
    }

    EngineTestBridge bridge;
    ScopedUIBridge useBridge{bridge};
};

TEST_F(DataFileInArchiveTest, TheCandidatesAreTriedInOrderForEachProductDefinition)
{
    struct Case {
        const char* what;
        const char* productCode;  // null: not defined
        const char* locCode;
        std::vector<std::string> candidates;
    };
    // ProductCode becomes a folder above all five candidates. LocCode stands only in the first
    // two, so the Global candidates and the last one are the same with or without it.
    const std::vector<Case> cases = {
        {"no product definitions", nullptr, nullptr,
         {"InstallCD\\Unpack\\enUS\\x.xml", "InstallCD\\Unpack\\x.xml", "InstallCD\\Global\\Unpack\\enUS\\x.xml",
          "InstallCD\\Global\\Unpack\\x.xml", "InstallCD\\x.xml"}},
        {"ProductCode and LocCode", "Z", "deDE",
         {"InstallCD\\Z\\deDE\\Unpack\\enUS\\x.xml", "InstallCD\\Z\\deDE\\Unpack\\x.xml",
          "InstallCD\\Z\\Global\\Unpack\\enUS\\x.xml", "InstallCD\\Z\\Global\\Unpack\\x.xml", "InstallCD\\Z\\x.xml"}},
        {"LocCode only", nullptr, "deDE",
         {"InstallCD\\deDE\\Unpack\\enUS\\x.xml", "InstallCD\\deDE\\Unpack\\x.xml",
          "InstallCD\\Global\\Unpack\\enUS\\x.xml", "InstallCD\\Global\\Unpack\\x.xml", "InstallCD\\x.xml"}},
        {"ProductCode only", "Z", nullptr,
         {"InstallCD\\Z\\Unpack\\enUS\\x.xml", "InstallCD\\Z\\Unpack\\x.xml",
          "InstallCD\\Z\\Global\\Unpack\\enUS\\x.xml", "InstallCD\\Z\\Global\\Unpack\\x.xml", "InstallCD\\Z\\x.xml"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // Definitions left from the previous row would change this row's folders.
        InstallerProductDefs.Clear();
        if (test.productCode) InstallerProductDefs.DefineSymbol("ProductCode", test.productCode);
        if (test.locCode) InstallerProductDefs.DefineSymbol("LocCode", test.locCode);
        // Members at every candidate from k on: candidate k is the answer.
        for (size_t k = 0; k < test.candidates.size(); ++k) {
            SCOPED_TRACE(k);
            // With k = 2 the archive holds the third, fourth and fifth candidates and the third
            // must be found, so each step also proves that the later ones do not win early.
            QFileArchive archive =
                ArchiveWith(std::vector<std::string>(test.candidates.begin() + k, test.candidates.end()));
            EXPECT_EQ(Engine::FindDataFileInArchive(archive, "x.xml"), test.candidates[k]);
            QFileCloseArchive(archive);
        }
        // A member at the archive's root or in an unlisted folder is no candidate, and the answer
        // is then empty rather than the bare name.
        QFileArchive none = ArchiveWith({"x.xml", "InstallCD\\Other\\x.xml"});
        EXPECT_EQ(Engine::FindDataFileInArchive(none, "x.xml"), "");
        QFileCloseArchive(none);
    }
}

TEST_F(DataFileInArchiveTest, TheWorkedExampleFindsLocalizationInTheGlobalFolder)
{
    // With no product definitions these are the fourth and fifth candidates, so the one under
    // Unpack wins.
    QFileArchive archive = ArchiveWith({"InstallCD\\Global\\Unpack\\Localization.xml", "InstallCD\\Localization.xml"});
    EXPECT_EQ(Engine::FindDataFileInArchive(archive, "Localization.xml"), "InstallCD\\Global\\Unpack\\Localization.xml");
    QFileCloseArchive(archive);
}

}  // namespace
