/*
 * Checks how the command line becomes option values, a patch list and a status, and then how the
 * rest of the start-up state is set and read. That state belongs to the process, so the fixture
 * clears it before and after each test. Parse feeds in a command line with a fixed start folder,
 * and the results are read back through the Engine accessors. Some tests also install the
 * program's own services and use the unqualified functions, to show that both routes reach the
 * same state.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Engine/EngineTexts.h"
#include "Engine/ProgramServices.h"
#include "Engine/StartupState.h"
#include "Engine/TemporaryData.h"
#include "Seams/EngineServices.h"
#include "Support/ScopedSeam.h"
#include "System/Services/Services.h"
#include "archive/Support/ArchiveBuilder.h"

using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::TempFolder;

namespace {

// Relative paths are resolved against this folder. The expected values in the table spell it out
// and one length test counts its characters, so a change here has to be made there too.
constexpr const char* k_start = "/home/player/Downloads";

// Puts an executable path in front, since a command line starts with the program's own name, and
// parses the rest. The vector is taken by value, so that insertion does not alter the caller's
// table row.
InstallerStatus Parse(std::vector<const char*> arguments, const std::string& start = k_start)
{
    arguments.insert(arguments.begin(), "/Applications/Installer.app/Contents/MacOS/installer");
    const Varnholt::System::CommandLine line(static_cast<int>(arguments.size()), arguments.data());
    return Engine::ParseCommandLine(line, start);
}

class StartupStateTest : public ::testing::Test {
protected:
    void SetUp() override { Engine::ResetStartupState(); }
    void TearDown() override { Engine::ResetStartupState(); }
};

// ---------------------------------------------------------------------------
// The option table over whole command lines.

struct OptionCase {
    const char* what;
    std::vector<const char*> arguments;
    // "" for a parse that succeeds.
    std::string failure;
    // Pairs of option index and expected value. Options left out of the list are not checked.
    std::vector<std::pair<int32_t, std::string>> values;
    // Compared for each row, so leaving it empty asserts that no patch was listed.
    std::vector<std::string> patchList;
};

// Each row is one whole command line. A failure does not stop the parse: with "--foo=1" in front,
// --errors still gets its value, which is what lets the failure be written to that log. The first
// failure is the one returned. Relative values of path options gain the start folder, so "log.txt"
// becomes "/home/player/Downloads/log.txt", while patch lists and conditions stay as typed. Ports
// must be plain digits from 1 to 65535.
const std::vector<OptionCase> k_optionCases = {
    {"a value as the next argument", {"--destination", "/Games/Example"}, "",
     {{InstallerOptions::destination, "/Games/Example"}}, {}},
    {"a value after an equals sign", {"--destination=/Games/Example"}, "",
     {{InstallerOptions::destination, "/Games/Example"}}, {}},
    {"two patch lists: the list in order, the slot the last one",
     {"--patchlist=a.KRV", "--patchlist", "b.KRV"}, "",
     {{InstallerOptions::patchlist, "b.KRV"}}, {"a.KRV", "b.KRV"}},
    {"an empty patch list after a value empties the slot and stays listed",
     {"--patchlist=a.KRV", "--patchlist="}, "",
     {{InstallerOptions::patchlist, ""}}, {"a.KRV", ""}},
    {"every option of the table",
     {"--conditions=A,B", "--nondestructive=1", "--forceincremental=1", "--weaksignaturecheck=1",
      "--skippostlaunch=1", "--nopatchnotes=1", "--hiddenProcessing=1", "--hiddenPort=9000",
      "--toolsPatching=1", "--externalpatchcmd=/p/patch.cmd", "--externallocalizationxml=/p/L.xml",
      "--externalproductdataxml=/p/P.xml", "--path=/p/Installer.app", "--errors=/p/log.txt"},
     "",
     {{InstallerOptions::conditions, "A,B"},
      {InstallerOptions::nondestructive, "1"},
      {InstallerOptions::forceincremental, "1"},
      {InstallerOptions::weaksignaturecheck, "1"},
      {InstallerOptions::skippostlaunch, "1"},
      {InstallerOptions::nopatchnotes, "1"},
      {InstallerOptions::hiddenProcessing, "1"},
      {InstallerOptions::hiddenPort, "9000"},
      {InstallerOptions::toolsPatching, "1"},
      {InstallerOptions::externalpatchcmd, "/p/patch.cmd"},
      {InstallerOptions::externallocalizationxml, "/p/L.xml"},
      {InstallerOptions::externalproductdataxml, "/p/P.xml"},
      {InstallerOptions::path, "/p/Installer.app"},
      {InstallerOptions::errors, "/p/log.txt"}},
     {}},
    {"an unknown option fails, and the options after it still count",
     {"--foo=1", "--destination", "/Games/Example", "--errors=/tmp/log.txt"},
     "Unknown command-line option \"--foo\".",
     {{InstallerOptions::destination, "/Games/Example"}, {InstallerOptions::errors, "/tmp/log.txt"}}, {}},
    {"option names are case-sensitive", {"--Destination=/G"}, "Unknown command-line option \"--Destination\".",
     {{InstallerOptions::destination, ""}}, {}},
    {"a single-dash option is unknown", {"-destination=/G"}, "Unknown command-line option \"-destination\".",
     {}, {}},
    {"the first failure is the one reported", {"--one", "--two"}, "Unknown command-line option \"--one\".", {},
     {}},
    {"an option without its value", {"--errors=/tmp/log.txt", "--destination"},
     "The command-line option \"--destination\" needs a value.", {{InstallerOptions::errors, "/tmp/log.txt"}},
     {}},
    {"a stray argument", {"extra", "--nondestructive=1"}, "Unexpected command-line argument \"extra\".",
     {{InstallerOptions::nondestructive, "1"}}, {}},
    {"arguments after -- are stray", {"--", "--errors=x"}, "Unexpected command-line argument \"--errors=x\".",
     {{InstallerOptions::errors, ""}}, {}},
    {"a port above 65535", {"--hiddenPort=70000"}, "Invalid port \"70000\" for --hiddenPort.", {}, {}},
    {"a port that is no number", {"--hiddenPort=x"}, "Invalid port \"x\" for --hiddenPort.", {}, {}},
    {"port 0", {"--hiddenPort=0"}, "Invalid port \"0\" for --hiddenPort.", {}, {}},
    {"a port with a sign", {"--hiddenPort=+80"}, "Invalid port \"+80\" for --hiddenPort.", {}, {}},
    {"the highest port", {"--hiddenPort=65535"}, "", {{InstallerOptions::hiddenPort, "65535"}}, {}},
    {"relative files are made absolute against the start folder",
     {"--errors=log.txt", "--path=Installer.app", "--destination=Games/Example", "--externalpatchcmd=p.cmd",
      "--externallocalizationxml=a/L.xml", "--externalproductdataxml=P.xml", "--patchlist=a.KRV",
      "--conditions=x/y"},
     "",
     {{InstallerOptions::errors, "/home/player/Downloads/log.txt"},
      {InstallerOptions::path, "/home/player/Downloads/Installer.app"},
      {InstallerOptions::destination, "/home/player/Downloads/Games/Example"},
      {InstallerOptions::externalpatchcmd, "/home/player/Downloads/p.cmd"},
      {InstallerOptions::externallocalizationxml, "/home/player/Downloads/a/L.xml"},
      {InstallerOptions::externalproductdataxml, "/home/player/Downloads/P.xml"},
      {InstallerOptions::patchlist, "a.KRV"},
      {InstallerOptions::conditions, "x/y"}},
     {"a.KRV"}},
    {"a rooted internal-form destination stays as given", {"--destination=\\Games\\X"}, "",
     {{InstallerOptions::destination, "\\Games\\X"}}, {}},
    {"a Process Manager argument is dropped before the parse", {"-psn_0_1234567", "--nopatchnotes=1"}, "",
     {{InstallerOptions::nopatchnotes, "1"}}, {}},
};

TEST_F(StartupStateTest, CommandLinesGiveTheirOptionValuesPatchListAndFailure)
{
    for (const OptionCase& test : k_optionCases) {
        SCOPED_TRACE(test.what);
        // The fixture resets only around the whole test, so each row clears the state itself and
        // cannot pass on values from the row before.
        Engine::ResetStartupState();
        const InstallerStatus status = Parse(test.arguments);
        if (test.failure.empty()) {
            EXPECT_EQ(status, InstallerStatus(SUCCESS));
        } else {
            // Compares the full text, so a changed wording of a message has to be changed in the
            // table too.
            EXPECT_EQ(status, InstallerStatus(ERROR, test.failure));
        }
        // Checked after failures as well, because the values read despite an error are part of the
        // contract.
        for (const auto& [index, value] : test.values) {
            EXPECT_EQ(Engine::InstallerOption(index), value) << "option " << index;
        }
        EXPECT_EQ(Engine::InstallerGetPatchList(), test.patchList);
    }
}

TEST_F(StartupStateTest, OptionsNeverGivenAndIndexesOfNoOptionAreEmpty)
{
    ASSERT_EQ(Parse({}), InstallerStatus(SUCCESS));
    // Starts below zero and goes up to 21 to take in indexes that belong to no option. They answer
    // with an empty string, like an option that was not given.
    for (int32_t index = -1; index <= 21; ++index) {
        EXPECT_EQ(Engine::InstallerOption(index), "") << index;
    }
    EXPECT_TRUE(Engine::InstallerGetPatchList().empty());
    // The option's text is empty, yet the port accessor falls back to the default, so callers need
    // not handle a missing port.
    EXPECT_EQ(Engine::InstallerGetHiddenPort(), Engine::k_defaultHiddenPort);
}

TEST_F(StartupStateTest, ANewParseReplacesTheOptionsAndThePatchList)
{
    ASSERT_EQ(Parse({"--patchlist=a.KRV", "--destination=/G"}), InstallerStatus(SUCCESS));
    ASSERT_EQ(Parse({"--patchlist=b.KRV"}), InstallerStatus(SUCCESS));
    // The second line does not mention the destination, so its old value must be gone; the patch
    // list likewise starts afresh and is not appended to.
    EXPECT_EQ(Engine::InstallerOption(InstallerOptions::destination), "");
    EXPECT_EQ(Engine::InstallerGetPatchList(), std::vector<std::string>{"b.KRV"});
}

TEST_F(StartupStateTest, ThePortOfHiddenProcessing)
{
    ASSERT_EQ(Parse({"--hiddenPort=1"}), InstallerStatus(SUCCESS));
    EXPECT_EQ(Engine::InstallerGetHiddenPort(), 1);
    // Leading zeros are allowed and the number is read as decimal: "00443" is 443.
    ASSERT_EQ(Parse({"--hiddenPort=00443"}), InstallerStatus(SUCCESS));
    EXPECT_EQ(Engine::InstallerGetHiddenPort(), 443);
    // An empty value is accepted, unlike port 0, and leaves the port at 9111.
    ASSERT_EQ(Parse({"--hiddenPort="}), InstallerStatus(SUCCESS));
    EXPECT_EQ(Engine::InstallerGetHiddenPort(), 9111);
}

TEST_F(StartupStateTest, APathOptionTooLongIsRefusedNotCut)
{
    // The slash and 1022 letters make 1023 characters, the longest path accepted.
    const std::string fits = "/" + std::string(1022, 'a');
    // Kept in a named string because Parse receives only the pointer, which has to stay valid
    // during the call.
    const std::string fitsOption = "--path=" + fits;
    ASSERT_EQ(Parse({fitsOption.c_str()}), InstallerStatus(SUCCESS));
    EXPECT_EQ(Engine::InstallerOption(InstallerOptions::path), fits);

    // One slash and 1023 letters make 1024 characters, one too many. The option name in front is
    // not counted.
    const std::string tooLong = "--path=/" + std::string(1023, 'a');
    EXPECT_EQ(Parse({tooLong.c_str()}),
              InstallerStatus(ERROR, "The path given with --path is longer than 1023 characters."));
    // A relative path that only the start folder makes too long.
    const std::string relative = "--path=" + std::string(1001, 'a');
    // The start folder has 22 characters; with a slash and 1001 letters that makes 1024. The limit
    // therefore applies to the absolute path, not to the text as typed.
    EXPECT_EQ(Parse({relative.c_str()}).GetLevel(), ERROR);
}

TEST_F(StartupStateTest, AParseFailureReachesTheMessageLogNamedAnywhereOnTheLine)
{
    TempFolder folder;
    // The log is named after the bad option, so the message can reach it only if the parse goes on
    // past the failure.
    const std::string errors = "--errors=" + folder.File("log.txt");
    const InstallerStatus status = Parse({"--foo", errors.c_str()});
    ASSERT_EQ(status.GetLevel(), ERROR);

    // The program's own services are used here instead of a scripted double, so the message really
    // is written to the file.
    Engine::ProgramServices services;
    ScopedEngineServices use(services);
    EXPECT_EQ(ShowStatusMessage(status, "Varnholt Updater was unable to start up.", "&OK", nullptr, 1), 1);
    // Binary mode keeps the \r\n line ends that the expected text contains.
    std::ifstream in(folder.File("log.txt"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Searches for the passage instead of comparing the whole file, so other lines around it do
    // not matter. The button is logged with its & as passed.
    EXPECT_NE(text.str().find("  ERROR: Unknown command-line option \"--foo\".\r\nCLICKED: &OK\r\n"),
              std::string::npos)
        << text.str();
}

// ---------------------------------------------------------------------------
// The rest of the start-up state.

TEST_F(StartupStateTest, TheBootstrapFolderIsTheExecutablesFolderInInternalForm)
{
    // The executable is kept as given, while its folder is derived: everything up to the last
    // slash, then converted to backslashes, with the final separator kept.
    Engine::InstallerSetBootstrapExecutable("/Games/Zyrhold/Installer.app");
    EXPECT_EQ(Engine::InstallerGetBootstrapExecutable(), "/Games/Zyrhold/Installer.app");
    EXPECT_EQ(Engine::InstallerGetBootstrapPath(), "\\Games\\Zyrhold\\");
    // A bare name has no folder part, so the result is empty and not the working directory.
    Engine::InstallerSetBootstrapExecutable("installer");
    EXPECT_EQ(Engine::InstallerGetBootstrapPath(), "");
}

TEST_F(StartupStateTest, SettersAndTheirAccessors)
{
    Engine::InstallerSetPathOption("/x/Installer.app");
    EXPECT_EQ(Engine::InstallerOption(InstallerOptions::path), "/x/Installer.app");
    Engine::InstallerSetApplicationDirectory("/Applications/");
    EXPECT_EQ(Engine::InstallerGetApplicationDirectory(), "/Applications/");
    Engine::InstallerSetInstallPath("\\Games\\Example\\");
    EXPECT_EQ(Engine::InstallerGetInstallPath(), "\\Games\\Example\\");
    EXPECT_FALSE(Engine::InstallerIsAutostartInstall());
    Engine::InstallerSetAutostartInstall(true);
    EXPECT_TRUE(Engine::InstallerIsAutostartInstall());

    // Set twice to show that the later program replaces the earlier one. It is stored in slash
    // form, whereas the install path above keeps its backslashes.
    Engine::InstallerSetPostLaunchProgram("\\Games\\Example\\Zyrhold.app");
    Engine::InstallerSetPostLaunchProgram("\\Games\\Example\\Launcher.app");
    EXPECT_EQ(Engine::InstallerGetPostLaunchProgram(), "/Games/Example/Launcher.app");

    // From here on the unqualified functions go through the installed services, and their effect
    // is read from the engine's state.
    Engine::ProgramServices services;
    ScopedEngineServices use(services);
    EXPECT_EQ(InstallerGetBootstrapPath(), Engine::InstallerGetBootstrapPath());
    InstallerSetPostLaunchProgram("\\a\\b");
    EXPECT_EQ(Engine::InstallerGetPostLaunchProgram(), "/a/b");
    EXPECT_FALSE(InstallerEngine::IsCancelRequested());
    InstallerEngine::Cancel();
    // A second cancel leaves the request set; it does not toggle it.
    InstallerEngine::Cancel();
    EXPECT_TRUE(InstallerEngine::IsCancelRequested());
}

// The generator reaches the start-up state only through the seam: with the
// program's services current, its calls read and set the engine's own state.
TEST_F(StartupStateTest, TheGeneratorsSeamCallsReachTheStartupState)
{
    Engine::ProgramServices services;
    ScopedEngineServices use(services);
    // Written through the seam and read from the engine, then the other way round, so that a copy
    // kept on either side would be noticed.
    InstallerSetInstallPath("\\Games\\Example\\");
    EXPECT_EQ(Engine::InstallerGetInstallPath(), "\\Games\\Example\\");
    Engine::InstallerSetInstallPath("\\Games\\Other\\");
    EXPECT_EQ(InstallerGetInstallPath(), "\\Games\\Other\\");
    EXPECT_EQ(InstallerGetPatchList(), Engine::InstallerGetPatchList());
    EXPECT_EQ(GetTemporaryDataFolder(), Engine::GetTemporaryDataFolder());

    TempFolder folder;
    const std::string manifest = folder.File("Zyr.mfil");
    // The manifest has to exist before the call below, since streaming does not start for a
    // missing file. The temporary stream closes at the end of the statement.
    std::ofstream(manifest) << "manifest\n";
    InstallerInitializeGameStreaming(manifest.c_str());
    EXPECT_TRUE(InstallerIsGameStreaming());
    EXPECT_TRUE(Engine::InstallerIsGameStreaming());
    // A null manifest switches streaming off again.
    InstallerInitializeGameStreaming(nullptr);
    EXPECT_FALSE(InstallerIsGameStreaming());
}

TEST_F(StartupStateTest, GameStreamingStartsOnlyForAManifestFile)
{
    TempFolder folder;
    const std::string manifest = folder.File("Zyr.mfil");
    // The name is valid but the file has not been written yet, so streaming stays off.
    Engine::InstallerInitializeGameStreaming(manifest.c_str());
    EXPECT_FALSE(Engine::InstallerIsGameStreaming());
    std::ofstream(manifest) << "manifest\n";
    Engine::InstallerInitializeGameStreaming(manifest.c_str());
    EXPECT_TRUE(Engine::InstallerIsGameStreaming());
    // A folder exists but is not a file. Streaming was on before this call, so a refused manifest
    // also ends the earlier streaming instead of leaving it running.
    Engine::InstallerInitializeGameStreaming(folder.Path().c_str());
    EXPECT_FALSE(Engine::InstallerIsGameStreaming());
    Engine::InstallerInitializeGameStreaming(nullptr);
    EXPECT_FALSE(Engine::InstallerIsGameStreaming());
}

TEST_F(StartupStateTest, TheStartFolderIsTheWorkingDirectoryAtTheFirstCall)
{
    char buffer[4096] = {};
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    // The comparison holds as long as the process has not changed its working directory since the
    // first call. A test in the same process that changes it would make the two differ.
    EXPECT_EQ(Engine::GetStartDirectory(), buffer);
}

}  // namespace
