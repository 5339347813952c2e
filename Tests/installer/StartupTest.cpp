/*
 * Runs Engine::InstallerStartup inside the test process against bundles and game folders built in
 * temporary directories, then judges each run by its return value, the message log, the symbol
 * table and the files on disk. StartBundle turns a list of options into a command line for both
 * fixtures: StartupTest covers runs that are expected to fail, while StartupGameTest builds a game
 * complete enough for the generator to write its file list. Start-up works on process-wide state,
 * so the fixtures reset it around each test, and a test that starts more than once must clear
 * whatever its next run depends on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Engine/ProgramServices.h"
#include "Engine/Startup.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "Streaming/Progress/StreamingProgress.h"
#include "Streaming/Streaming.h"
#include "System/File/StreamingSeam.h"
#include "Packages/Karvo/AuthenticateKey.h"
#include "Packages/Karvo/QFile.h"
#include "Platform/Bundle.h"
#include "Patcher/GeneratePatchFileList.h"
#include "Patcher/FileListFrame.h"
#include "Patcher/GeneratorState.h"
#include "Support/FileFaults.h"
#include "Support/EngineTestBridge.h"
#include "Support/GoldenText.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"
#include "Support/MemoryRegistry.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/ScopedSeam.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "Conditions.h"
#include "System/Memory/Memory.h"
#include "System/Services/Services.h"
#include "Support/TestSupport.h"

using Varnholt::Test::TempFolder;

namespace
{

// Each line between the tags is a key, one space and the text, so the first space ends the key and
// later ones belong to the text.
constexpr const char* k_localization = "<localization>\nUnableToStartUp Unable to start up.\nOK OK\n</localization>";
constexpr const char* k_productData = "<product_data>\nProductName Zyrhold\n</product_data>";

// Creates the parent folders first, so a test can name a deep path in one call. An existing file
// is replaced, and binary mode keeps archive bytes unchanged.
void WriteText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Start-up of the bundle's program with the arguments after its path; the
// messages go to the log.
bool StartBundle(const std::string& bundle, const std::string& log, const std::vector<std::string>& arguments)
{
    // The program's own path takes the place of argv[0]. The log option comes before the caller's
    // arguments, so messages have a destination in every test.
    std::vector<std::string> all = {bundle + "/Contents/MacOS/installer", "--errors=" + log};
    all.insert(all.end(), arguments.begin(), arguments.end());
    // The pointers borrow the characters of the strings in "all", so that list must be complete
    // before this loop: adding a string later could move the others and leave the pointers
    // dangling.
    std::vector<const char*> pointers;
    for (const std::string& argument : all)
        pointers.push_back(argument.c_str());
    const Varnholt::System::CommandLine line(int(pointers.size()), pointers.data());
    return Engine::InstallerStartup(line);
}

// Returns the builder rather than a file; nothing reaches the disk until the caller's Write, so
// one recipe serves any archive name. Without the localisation the result is an archive that
// start-up passes over as a candidate.
VarnholtTest::PatchArchiveBuilder InternalArchive(bool withLocalization = true)
{
    VarnholtTest::PatchArchiveBuilder members;
    if (withLocalization)
        members.AddText("InstallCD\\Localization.xml", k_localization);
    members.AddText("InstallCD\\ProductData.xml", k_productData);
    return members;
}

// The per-user folders of the whole test program, in its own temporary
// folder, set before the first use makes the run's temporary data folder.
void UseTestUserFolders()
{
    // Static, so the folder stays until the program exits and outlives the temporary folder of any
    // single fixture.
    static TempFolder s_home;
    // The initialiser of a static local runs once, so later calls change nothing. The last
    // argument of setenv replaces values already in the environment, which keeps the tests out of
    // the real user's folders.
    static const bool s_set = [] {
        setenv("XDG_CACHE_HOME", (s_home.Path() + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_home.Path() + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (s_home.Path() + "/data").c_str(), 1);
        return true;
    }();
    (void)s_set;
}

// A bundle "Installer.app" in a game folder, placed with the bundle
// override; the start-up's messages go to a message log.
class StartupTest : public ::testing::Test
{
  protected:
    StartupTest() : m_services(Engine::GetProgramServices()), m_bridgeSeam(m_bridge) {}

    void SetUp() override
    {
        // With an empty path the writes below would land at the root of the file system, so the
        // test stops here.
        ASSERT_FALSE(m_folder.Path().empty());
        // Has to come before anything asks for the temporary data folder, because that folder is
        // made once from these variables.
        UseTestUserFolders();
        Engine::ResetStartupState();
        m_game = m_folder.Path();
        m_bundle = m_game + "/Installer.app";
        // Only the file's presence at the program's path matters: the tests call start-up directly
        // and do not run this script.
        WriteText(m_bundle + "/Contents/MacOS/installer", "#!/bin/sh\n");
        WriteText(m_bundle + "/Contents/Info.plist", "<plist><dict></dict></plist>");
        std::filesystem::create_directories(m_bundle + "/Contents/Resources");
        // The override points into m_bundle, a member that lives until after TearDown has removed
        // the override.
        Varnholt::Platform::SetMainBundlePathOverride(m_bundle.c_str());
        ::Symbols.Clear();
    }

    void TearDown() override
    {
        // The override, the start-up state and the base path are global and would otherwise lead
        // the next test to a folder that is deleted with this fixture.
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
        Engine::ResetStartupState();
        QFileSetBasePath("");
    }

    // Start-up with the arguments after the program's path and the message
    // log.
    // The run's temporary data folder lives for the whole test program; the
    // file list of an earlier test would stand in the generator's way.
    static void ClearTemporaryData()
    {
        const std::string folder = ToSlashPath(::GetTemporaryDataFolder());
        ASSERT_FALSE(folder.empty());
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            std::filesystem::remove_all(entry.path());
    }

    bool Start(const std::vector<std::string>& arguments) { return StartBundle(m_bundle, Log(), arguments); }

    std::string Log() const { return m_folder.Path() + "/messages.log"; }
    std::string LogText() const { return VarnholtTest::ReadFileBytes(Log()); }
    // The definition in '/' form: paths below the bootstrap folder keep its
    // internal '\\' form.
    std::string Defined(const char* name) const
    {
        // An undefined name gives "(none)" instead of a null pointer, so callers can compare
        // either outcome as plain text and tell it from an empty definition.
        const std::string* value = ::Symbols.Find(name);
        if (value == nullptr)
            return "(none)";
        // The slashes are changed in a copy, which leaves the table's own value in internal form.
        // A value ending in "\\zyr-patch.KRV" then equals the path the test built with '/'.
        std::string path = *value;
        for (char& c : path)
            if (c == '\\')
                c = '/';
        return path;
    }

    TempFolder m_folder;
    std::string m_game;
    std::string m_bundle;
    Varnholt::Test::ScopedEngineServices m_services;
    // Declared before m_bridgeSeam, because members are built in this order and destroyed in
    // reverse: the bridge exists when the seam takes it and is still there when the seam lets go.
    Varnholt::Test::EngineTestBridge m_bridge;
    Varnholt::Test::ScopedUIBridge m_bridgeSeam;
};

// An archive appended to the launcher at a multiple of 512 bytes.
void WriteAppended(const std::string& launcher, const std::string& archive)
{
    const std::string bytes = VarnholtTest::ReadFileBytes(archive);
    // 1024 filler bytes are two blocks of 512, so the archive begins at offset 1024.
    WriteText(launcher, std::string(1024, 'x') + bytes);
}

// The fixture's game folder and bundle hold no archive at all, so every place start-up looks in
// comes up empty.
TEST_F(StartupTest, NoArchiveEndsStartUpWithItsReason)
{
    EXPECT_FALSE(Start({}));
    const std::string log = LogText();
    // The two leading spaces belong to the level name, which is padded to seven characters.
    EXPECT_NE(log.find("  ERROR: There is no patch file to apply."), std::string::npos) << log;
    // The log also records which button answered the message, which shows that the message was put
    // to the user and not just written down.
    EXPECT_NE(log.find("CLICKED: &OK"), std::string::npos) << log;
}

TEST_F(StartupTest, CandidatesAreTriedInOrder)
{
    const std::string launcher = m_bundle + "/Contents/MacOSClassic/InstallerLauncher";
    const std::string standalone = m_bundle + "/Contents/Resources/standalone.KRV";
    const std::string patch = m_game + "/zyr-patch.KRV";
    const std::string final = m_game + "/zyr-final.KRV";
    const std::string scratch = m_folder.Path() + "/scratch.KRV";
    // The archive is built under a name that is not a candidate, because WriteAppended needs
    // finished bytes to put behind the launcher's filler.
    ASSERT_TRUE(InternalArchive().Write(scratch));
    std::filesystem::create_directories(m_bundle + "/Contents/MacOSClassic");
    WriteAppended(launcher, scratch);
    ASSERT_TRUE(InternalArchive().Write(standalone));
    ASSERT_TRUE(InternalArchive().Write(patch));
    // Kept under a name start-up does not look for until the last part of the test renames it to
    // the final candidate.
    ASSERT_TRUE(InternalArchive(false).Write(m_game + "/zyr-final-without.KRV"));
    ASSERT_TRUE(InternalArchive().Write(final));

    // Each candidate is found once the ones before it are gone; the
    // generator then fails for want of a game, after the definitions.
    const std::vector<std::string> order = {launcher, standalone, patch, final};
    // All four candidates exist at first, so the launcher must win. Each pass deletes the one just
    // found: the second pass can only give the standalone archive, the third the patch and the
    // fourth the final one.
    for (const std::string& expected : order)
    {
        SCOPED_TRACE(expected);
        ::Symbols.Clear();
        // Failure is expected in every pass, so the defined symbol, not the return value, tells
        // which archive was opened.
        EXPECT_FALSE(Start({}));
        EXPECT_EQ(Defined("InternalArchive"), expected);
        std::filesystem::remove(expected);
    }
    // A candidate without the localisation is skipped.
    std::filesystem::rename(m_game + "/zyr-final-without.KRV", final);
    // Removing the log makes sure that the text found below was written by this run and not by an
    // earlier pass.
    std::filesystem::remove(Log());
    EXPECT_FALSE(Start({}));
    EXPECT_NE(LogText().find("There is no patch file to apply."), std::string::npos);
}

TEST_F(StartupTest, PatchListNamesTheArchive)
{
    // A usable candidate lies in the game folder throughout, so an outcome without it shows that
    // the option took precedence.
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    ASSERT_TRUE(InternalArchive().Write(m_game + "/a.KRV"));

    // The first value is opened; the candidates are not tried when it fails.
    EXPECT_FALSE(Start({"--patchlist=missing.KRV", "--patchlist=a.KRV"}));
    // Neither a.KRV, the second value, nor the valid candidate rescues the run once the first
    // value cannot be opened.
    EXPECT_NE(LogText().find("There is no patch file to apply."), std::string::npos);
    ::Symbols.Clear();
    // b.KRV does not exist, yet this run gets as far as defining the archive, because only the
    // first value counts. The bare name is resolved against the game folder.
    EXPECT_FALSE(Start({"--patchlist=a.KRV", "--patchlist=b.KRV"}));
    EXPECT_EQ(Defined("InternalArchive"), m_game + "/a.KRV");
    // An empty last value leaves the option unset: the candidates are tried.
    ::Symbols.Clear();
    EXPECT_FALSE(Start({"--patchlist=a.KRV", "--patchlist="}));
    EXPECT_EQ(Defined("InternalArchive"), m_game + "/zyr-patch.KRV");
}

TEST_F(StartupTest, BadCommandLinesEndStartUp)
{
    // With a valid archive in place, a failure in this test can only come from the command line.
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    // The second option is a known one, so the message must name the first.
    EXPECT_FALSE(Start({"--unknown=1", "--destination=/Games/Example"}));
    EXPECT_NE(LogText().find("  ERROR: Unknown command-line option \"--unknown\"."), std::string::npos)
        << LogText();
    // No definition means that start-up ended before it recorded an internal archive.
    EXPECT_EQ(Defined("InternalArchive"), "(none)");

    std::filesystem::remove(Log());
    // Only named, not created, so that --path refers to something that does not exist.
    const std::string nothing = m_folder.Path() + "/nothing";
    EXPECT_FALSE(Start({"--path=" + nothing}));
    EXPECT_NE(LogText().find("The file \"" + nothing + "\" given with --path does not exist."), std::string::npos)
        << LogText();
}

TEST_F(StartupTest, MissingLocalizationAndUnreadableProductData)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    // The element is opened but not closed, so the file exists and still cannot be read as a
    // document.
    WriteText(m_folder.Path() + "/broken.xml", "<product_data>");
    // The archive holds a good Localization.xml, so this failure shows that the external file is
    // used in its place with no fallback to the archive's copy.
    EXPECT_FALSE(Start({"--externallocalizationxml=" + m_folder.Path() + "/none.xml"}));
    EXPECT_NE(LogText().find("The file \"Localization.xml\" could not be loaded."), std::string::npos) << LogText();

    std::filesystem::remove(Log());
    // The product data option works the same way, here with a file that is present but malformed.
    EXPECT_FALSE(Start({"--externalproductdataxml=" + m_folder.Path() + "/broken.xml"}));
    EXPECT_NE(LogText().find("ProductData.xml"), std::string::npos) << LogText();
}

// Start-up deletes a whole folder tree here, so the test checks both what must go and what must
// survive: the neighbouring archive in Data and a folder reached only through a link.
TEST_F(StartupTest, ExpansionRepairRemovesOnlyTheLocaleFolder)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    WriteText(m_game + "/Data/expansion.KRV", "x");
    WriteText(m_game + "/Data/ruRU/locale-ruRU.KRV", "x");
    WriteText(m_folder.Path() + "/outside/kept.txt", "kept");
    // The link sits inside the folder to be deleted and leads out of it. Removal has to delete the
    // link itself; following it would destroy kept.txt.
    std::filesystem::create_directory_symlink(m_folder.Path() + "/outside", m_game + "/Data/ruRU/link");

    EXPECT_FALSE(Start({})); // the generator finds no game afterwards
    EXPECT_FALSE(std::filesystem::exists(m_game + "/Data/ruRU"));
    EXPECT_TRUE(std::filesystem::exists(m_game + "/Data/expansion.KRV"));
    EXPECT_EQ(VarnholtTest::ReadFileBytes(m_folder.Path() + "/outside/kept.txt"), "kept");
    // The fixture's localisation has no entry for this key, so the test looks for the key itself
    // in the log.
    EXPECT_NE(LogText().find("ruRUExpansionCorrupted"), std::string::npos) << LogText();
}

TEST_F(StartupTest, AnotherInstanceEndsStartUpQuietly)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    // Makes the bridge answer that an installer is already running, so no second process is
    // needed.
    m_bridge.SetAlreadyRunning(true);
    EXPECT_FALSE(Start({}));
    // Exactly one call: start-up must ask, and must not ask again after the answer.
    EXPECT_EQ(m_bridge.CallsOf("InstallerIsAlreadyRunning").size(), 1u);
    // Quiet means that no log file was even created. The archive is valid, so nothing else would
    // explain the missing definition below.
    EXPECT_FALSE(std::filesystem::exists(Log())) << LogText();
    EXPECT_EQ(Defined("InternalArchive"), "(none)");
}

// The program's services with a temporary data folder that could not be
// made.
class NoTemporaryFolder final : public EngineServices
{
  public:
    std::string InstallerOption(std::int32_t index) override { return m_real.InstallerOption(index); }
    bool IsCancelRequested() override { return m_real.IsCancelRequested(); }
    void Cancel() override { m_real.Cancel(); }
    std::string InstallerGetBootstrapPath() override { return m_real.InstallerGetBootstrapPath(); }
    std::string FindDataFile(const char* path) override { return m_real.FindDataFile(path); }
    std::string FindDataFileInArchive(QFileArchive archive, const char* name) override
    {
        return m_real.FindDataFileInArchive(archive, name);
    }
    std::string GetInstallLogPath() override { return m_real.GetInstallLogPath(); }
    void InstallLogAddLine(const char* text) override { m_real.InstallLogAddLine(text); }
    void InstallLogAddStatus(const InstallerStatus& status) override { m_real.InstallLogAddStatus(status); }
    void InstallerSetPostLaunchProgram(const char* path) override { m_real.InstallerSetPostLaunchProgram(path); }
    std::int32_t ShowMessages(const std::vector<InstallerStatus>& statuses, const char* title, const char* first,
                              const char* second, std::int32_t answer) override
    {
        return m_real.ShowMessages(statuses, title, first, second, answer);
    }
    std::string GetTemporaryDataFolder() override { return std::string(); }

  private:
    // A reference to the program's shared services, not owned; it is bound when the object is
    // built.
    Engine::ProgramServices& m_real = Engine::GetProgramServices();
};

TEST_F(StartupTest, NoTemporaryDataFolderEndsStartUp)
{
    ASSERT_TRUE(InternalArchive().Write(m_game + "/zyr-patch.KRV"));
    NoTemporaryFolder services;
    // Replaces the services the fixture installed, for this test body only. It is declared after
    // "services", so it is undone before that object is destroyed.
    Varnholt::Test::ScopedEngineServices use(services);
    EXPECT_FALSE(Start({}));
    EXPECT_NE(LogText().find("  ERROR: "), std::string::npos) << LogText();
    // An empty folder leaves no path to name in the message, so the bracketed text is what the
    // test looks for.
    EXPECT_NE(LogText().find("<temporary data>"), std::string::npos) << LogText();
    EXPECT_EQ(Defined("InternalArchive"), "(none)");
}

// What the streaming layer reported through the registered callback.
std::vector<std::uint64_t> g_reportedCompleted;
// The time the streaming layer sees through FakeClock. It moves only when a test adds to it, so a
// waiting period can be passed without waiting.
std::uint32_t g_fakeMilliseconds = 1;

// A free function, because the callback is registered as a plain pointer; that is also why the
// results go to a global. Only the completed count is kept.
void RecordDownloadLine(std::uint64_t, std::uint64_t completed, std::uint64_t, std::int32_t)
{
    g_reportedCompleted.push_back(completed);
}

std::uint32_t FakeClock() { return g_fakeMilliseconds; }

// "Installer.mfil" in the bootstrap folder starts streaming before the
// internal archive is looked for, and the front end's download line becomes
// the streaming layer's progress callback.
TEST_F(StartupTest, InstallerManifestStartsStreamingWithTheDownloadLine)
{
    // The location is a local port at which no server is expected and only one retry is allowed,
    // so the test needs no network and does not wait for a download.
    WriteText(m_game + "/Installer.mfil", "server=down\nlocation=http://127.0.0.1:1/\nmaxretry=1\n"
                                          "file=other.bin\nname=other.bin\nsize=100\nfileversion=v1\nflags=0\n");
    // Registered before start-up, which is what hands the callback on to the streaming layer.
    Engine::InstallerSetStreamingProgressText(&RecordDownloadLine);
    EXPECT_FALSE(Start({}));
    EXPECT_NE(LogText().find("There is no patch file to apply."), std::string::npos) << LogText();
    // There is no archive, so start-up fails, but streaming began earlier and is still running
    // afterwards.
    EXPECT_TRUE(IsStreamingActive());

    // The fake clock goes in before Enable, so the quiet period is measured on it from the
    // beginning.
    StreamingProgress::Testing::SetClock(&FakeClock);
    StreamingProgress::Enable();
    // One millisecond more than the quiet period, after which progress may be reported.
    g_fakeMilliseconds += StreamingProgress::k_quietStart + 1;
    StreamingProgress::AddCompleted(16384);
    // One addition must give exactly one report carrying the total so far, 16384.
    EXPECT_EQ(g_reportedCompleted, std::vector<std::uint64_t>{16384});

    // Streaming and its callback outlive the failed start-up, so the test ends them itself;
    // otherwise later tests would inherit the fake clock and the recording function.
    FileStack_Streaming::ShutdownStreaming();
    StreamingProgress::Testing::ResetAll();
    Engine::InstallerSetStreamingProgressText(nullptr);
}

// ---------------------------------------------------------------------------
// Start-up over a fixture game: the bundle sits in the game folder, the
// patch archive beside it is the internal archive, and the generator writes
// the file list.

std::string GeneratorLocalization()
{
    std::string text = VarnholtTest::ReadFileBytes(VARNHOLT_TEST_DATA "/PatchGenerator/Localization.xml");
    // The extra lines must go in before the closing tag to count as entries. If the tag were
    // missing, find would return npos and insert would throw, so a changed data file cannot go
    // unnoticed.
    const std::size_t end = text.find("</localization>");
    text.insert(end, "UnableToStartUp Unable to start up.\nOK OK\nDiskIsTooFullFor%s The disk is too full for %s.\n"
                     "CouldntCreateFolder%s The folder %s could not be created.\n");
    return text;
}

// In internal '\\' form, as the lists in the patch archive name it; SetUp writes the same file
// using '/'.
constexpr const char* k_zyrhold = "Zyrhold.app\\Contents\\MacOS\\Zyrhold";

class StartupGameTest : public ::testing::Test
{
  protected:
    StartupGameTest() : m_services(Engine::GetProgramServices()), m_bridgeSeam(m_bridge), m_registrySeam(m_registry) {}

    void SetUp() override
    {
        // Must stay ahead of ClearTemporaryData, which is the first call here that asks for the
        // temporary data folder.
        UseTestUserFolders();
        Engine::ResetStartupState();
        Patcher::ResetGeneratorStateForTesting();
        // Start-up runs once per process; the tables it adds to start empty.
        ::Symbols.Clear();
        PageLocalization.Clear();
        ClearTemporaryData();
        m_bundle = m_game.Folder() + "/Installer.app";
        WriteText(m_bundle + "/Contents/MacOS/installer", "#!/bin/sh\n");
        WriteText(m_bundle + "/Contents/Resources/Data/Settings/DefaultSignatureKey.txt",
                  VarnholtTest::ReadFileBytes(VARNHOLT_TEST_DATA "/Keys/TestSigningKey.public.txt"));
        Varnholt::Platform::SetMainBundlePathOverride(m_bundle.c_str());

        // The game's version lies below the TargetVersion 2.0.1.6200 that WritePatch puts in
        // patch.cmd, so there is something to patch.
        m_game.WriteBundleInfo({"2.0.0.6120", "", "Zyrhold (Zyr)"});
        WriteText(m_game.Folder() + "/Zyrhold.app/Contents/MacOS/Zyrhold", "binary");
        ASSERT_TRUE(m_game.WriteDataArchive("Data/enUS/locale-enUS.KRV",
                                            VarnholtTest::GameFolder::DefaultArchiveMembers("Data/enUS/locale-enUS.KRV")));
    }

    void TearDown() override
    {
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
        Engine::ResetStartupState();
        Patcher::ResetGeneratorStateForTesting();
        QFileSetBasePath("");
    }

    // The patch archive with the start-up's documents and extra product data
    // lines.
    void WritePatch(const std::string& productLines = "")
    {
        // The extra product lines are placed directly before the closing tag, so each must end
        // with a line break. Calling this again replaces the archive, which lets one test try
        // several product documents.
        VarnholtTest::PatchArchiveBuilder patch;
        patch.AddText("InstallCD\\Localization.xml", GeneratorLocalization())
            .AddText("InstallCD\\ProductData.xml",
                     "<product_data>\nProductName Zyrhold\nStartMenuShortcutName Zyrhold Shortcut\n"
                     "BaseInstallRegistryKey " + std::string(VarnholtTest::k_installKey) + "/" +
                         VarnholtTest::k_installValue + "\n" + productLines + "</product_data>")
            .AddList("patch.lst", {std::string(k_zyrhold) + ";Patch\\Zyrhold.ptc;base"})
            .AddList("hdfiles.lst", {std::string(k_zyrhold) + ";base"})
            .AddList("revert.lst", {})
            .AddList("delete.lst", {})
            .AddMember("Patch\\Zyrhold.ptc", 5000)
            .AddList("patch.cmd", {"TargetVersion 2.0.1.6200", "PatchVersion Patch 2.0.1"});
        ASSERT_TRUE(patch.Write(m_game.Folder() + "/zyr-patch.KRV", true));
    }

    // The run's temporary data folder lives for the whole test program; the
    // file list of an earlier test would stand in the generator's way.
    static void ClearTemporaryData()
    {
        // The folder may come in internal form, so it is converted before the file system library
        // sees it. An empty name is ruled out first, because iterating over it would throw.
        const std::string folder = ToSlashPath(::GetTemporaryDataFolder());
        ASSERT_FALSE(folder.empty());
        // Removes the contents and leaves the folder, which is made only once and must be there
        // for the next run.
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            std::filesystem::remove_all(entry.path());
    }

    bool Start(const std::vector<std::string>& arguments) { return StartBundle(m_bundle, Log(), arguments); }

    // The log has a folder of its own, so it does not become one more file in the game folder that
    // the generator works on.
    std::string Log() const { return m_logFolder.Path() + "/messages.log"; }
    std::string LogText() const { return VarnholtTest::ReadFileBytes(Log()); }

    TempFolder m_logFolder;
    VarnholtTest::GameFolder m_game;
    std::string m_bundle;
    Varnholt::Test::ScopedEngineServices m_services;
    Varnholt::Test::EngineTestBridge m_bridge;
    Varnholt::Test::ScopedUIBridge m_bridgeSeam;
    // An in-memory registry, so the tests neither read nor change the machine's. It precedes its
    // seam for the same reason as the bridge above.
    Varnholt::Test::MemoryRegistry m_registry;
    Varnholt::Test::ScopedRegistry m_registrySeam;
};

TEST_F(StartupGameTest, GeneratesTheFileListForTheGame)
{
    WritePatch("AutostartInstall\nProductLocaleCode enUS\n");
    ASSERT_TRUE(Start({})) << LogText();
    // No destination was given, so the install path must come from the game that was found.
    EXPECT_EQ(Engine::InstallerGetInstallPath(), m_game.InstallPath());
    // Joined without a separator: the temporary data folder's path has to end with one.
    const std::string list = ToSlashPath(::GetTemporaryDataFolder()) + Patcher::k_fileListName;
    EXPECT_TRUE(std::filesystem::is_regular_file(list)) << list;
    EXPECT_TRUE(Engine::InstallerIsAutostartInstall());
    // The single ProductLocaleCode line has two effects: it sets a condition named after its value
    // and defines a symbol holding that value.
    EXPECT_TRUE(Conditions::IsSet("enUS"));
    const std::string* locale = ::Symbols.Find("ProductLocaleCode");
    ASSERT_NE(locale, nullptr);
    EXPECT_EQ(*locale, "enUS");
}

TEST_F(StartupGameTest, DestinationPresetInInternalForm)
{
    WritePatch();
    ASSERT_TRUE(Start({"--destination=/Games/Example"})) << LogText();
    // Slashes are turned and a closing separator is added: /Games/Example becomes
    // \\Games\\Example\\.
    EXPECT_EQ(Engine::InstallerGetInstallPath(), "\\Games\\Example\\");
    EXPECT_FALSE(Engine::InstallerIsAutostartInstall());
}

TEST_F(StartupGameTest, FailingGeneratorEndsStartUp)
{
    WritePatch();
    // Only the application goes; the patch archive and the locale archive stay, so the failure is
    // the generator's and not the archive search's.
    std::filesystem::remove_all(m_game.Folder() + "/Zyrhold.app");
    EXPECT_FALSE(Start({}));
    EXPECT_NE(LogText().find("Zyrhold.app"), std::string::npos) << LogText();
}

TEST_F(StartupGameTest, RequiredInterfaceSpaceMustBeBelowTheFreeSpace)
{
    WritePatch("UIRequiredSpace 0x100000\n");
    struct SpaceCase
    {
        std::uint64_t free;
        bool starts;
    };
    // The requirement 0x100000 is 1048576 bytes. Exactly that much free space is refused and one
    // byte more is accepted, so the comparison is strict.
    for (const SpaceCase& c : {SpaceCase{0x100000, false}, SpaceCase{0x100001, true}})
    {
        SCOPED_TRACE(c.free);
        // Each pass has to look like a first start: state, file list and log left by the pass
        // before would affect the result or the text searched.
        Engine::ResetStartupState();
        Patcher::ResetGeneratorStateForTesting();
        ClearTemporaryData();
        std::filesystem::remove(Log());
        // Lives for one pass, so the next pass installs its own answer for the free space.
        Varnholt::Test::ScopedFileFaults faults({Varnholt::Test::FreeSpaceAnswer(c.free)});
        EXPECT_EQ(Start({}), c.starts) << LogText();
        // The message must appear exactly when start-up is refused. Its product name fills the %s
        // of the entry added in GeneratorLocalization.
        EXPECT_EQ(LogText().find("The disk is too full for Zyrhold.") != std::string::npos, !c.starts) << LogText();
    }
}

TEST_F(StartupGameTest, HiddenProcessingAndSecondInstance)
{
    WritePatch();
    // The value 0 leaves start-up in its ordinary mode, so the game is processed as if the option
    // were absent.
    EXPECT_TRUE(Start({"--hiddenProcessing=0"})) << LogText();

    // Nothing listens: the connect fails and start-up ends without a word.
    Engine::ResetStartupState();
    Patcher::ResetGeneratorStateForTesting();
    // The first run may have written a log, and the check below relies on the file not existing.
    std::filesystem::remove(Log());
    EXPECT_FALSE(Start({"--hiddenProcessing=1", "--hiddenPort=1"}));
    EXPECT_FALSE(std::filesystem::exists(Log())) << LogText();
}

TEST_F(StartupGameTest, OriginalInstallPathOnlyWhenAbsolute)
{
    // The key is in internal form; in the product data line a '/' separates it from the name of
    // the value.
    const std::string key = "Varnholt\\Zyrhold Original";
    // The absolute folder runs first, so the second pass also shows that its definition does not
    // survive the clearing at the top of the loop.
    for (const std::string& stored : {m_game.Folder(), std::string("relative/folder")})
    {
        SCOPED_TRACE(stored);
        ::Symbols.Clear();
        Engine::ResetStartupState();
        Patcher::ResetGeneratorStateForTesting();
        ClearTemporaryData();
        m_registry.QRegSaveString(key.c_str(), "InstallPath", 4, stored.c_str());
        WritePatch("OriginalInstallPathRegistryKey " + key + "/InstallPath\n");
        // The result is ignored because only the symbol matters here.
        Start({});
        const std::string* value = ::Symbols.Find("OriginalInstallPath");
        if (stored[0] == '/')
        {
            ASSERT_NE(value, nullptr);
            // The stored folder gains a closing separator when it becomes a definition.
            EXPECT_EQ(ToSlashPath(*value), stored + "/");
        }
        else
        {
            // A relative folder is dropped without a definition, rather than being completed
            // against some current folder.
            EXPECT_EQ(value, nullptr);
        }
    }
}

} // namespace
