/*
 * Runs the engine's shutdown against a real temporary folder with the engine services, bridge and
 * registry replaced by doubles. Shutdown registers the temporary data for deletion through the
 * bridge, flushes the registry and starts the post-launch program, reporting a failed start in a
 * dialog. The fixture points the scripted engine at the folder before each test, and the tests
 * then read the recorded calls and the disk. The start-up state outlives a single test, so it is
 * reset on both sides.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Engine/InstallerEngine.h"
#include "Engine/Shutdown.h"
#include "Engine/StartupState.h"
#include "InstallerState.h"
#include "StringUtilities.h"
#include "Support/EngineTestBridge.h"
#include "Support/GoldenText.h"
#include "Support/MemoryRegistry.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/Error/Error.h"

using Varnholt::Test::TempFolder;

namespace
{

// A registry whose flush is counted.
class FlushCountingRegistry : public Varnholt::Test::MemoryRegistry
{
  public:
    // Only counts, so a test can tell that shutdown flushed exactly once.
    void Flush() override { ++flushes; }
    int flushes = 0;
};

// Creates the parent folders first, because opening a stream does not. The stream is a temporary
// that closes at the end of the statement, so the file is complete on return.
void WriteText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ShutdownTest : public ::testing::Test
{
  protected:
    ShutdownTest() : m_engineSeam(m_engine), m_bridgeSeam(m_bridge), m_registrySeam(m_registry) {}

    void SetUp() override
    {
        // With an empty path the folder below would be created at the root of the file system.
        ASSERT_FALSE(m_folder.Path().empty());
        Engine::ResetStartupState();
        m_temporary = m_folder.Path() + "/Temporary Data";
        std::filesystem::create_directories(m_temporary);
        // The engine is given the internal form: backslashes and a separator at the end.
        m_engine.SetTemporaryDataFolder(ToBackslashPath(m_temporary + "/"));
    }

    void TearDown() override
    {
        Engine::ResetStartupState();
        // This setting is not part of the start-up state, so the reset above does not cover it; it
        // is switched on again for the tests that follow.
        Varnholt::Error::SetReporting(true);
    }

    // The registered paths in '/' form.
    std::vector<std::string> Registered() const
    {
        std::vector<std::string> paths;
        // Keeps the order of the calls, which the test of the deletion order depends on.
        for (const auto& call : m_bridge.CallsOf("InstallerDeleteAtExit"))
            paths.push_back(ToSlashPath(call.arguments[0]));
        return paths;
    }

    TempFolder m_folder;
    std::string m_temporary;
    Varnholt::Test::ScriptedEngine m_engine;
    Varnholt::Test::EngineTestBridge m_bridge;
    FlushCountingRegistry m_registry;
    // Declared after the doubles so that members are built doubles first and destroyed seams
    // first; the doubles are still alive when the previous implementations are put back.
    Varnholt::Test::ScopedEngineServices m_engineSeam;
    Varnholt::Test::ScopedUIBridge m_bridgeSeam;
    Varnholt::Test::ScopedRegistry m_registrySeam;
};

// Deletion goes through the list from front to back and a folder can be removed only when empty,
// so contents have to come before their folder. The pairwise loop checks this with rfind at
// position 0, which matches only a prefix: no later path may start with an earlier path plus a
// slash.
TEST_F(ShutdownTest, RegistersTheTemporaryDataInsideOut)
{
    WriteText(m_temporary + "/a.txt", "a");
    WriteText(m_temporary + "/Sub/b.txt", "b");
    WriteText(m_temporary + "/Sub/Deeper/c.txt", "c");
    WriteText(m_folder.Path() + "/outside/kept.txt", "kept");
    // The link leads out of the temporary data. Following it would put the outside file on the
    // list to be deleted.
    std::filesystem::create_directory_symlink(m_folder.Path() + "/outside", m_temporary + "/Sub/link");

    Engine::InstallerShutdown();

    const std::vector<std::string> paths = Registered();
    ASSERT_FALSE(paths.empty());
    // The root keeps its trailing slash, so the prefix test below, which adds another, could not
    // match it. Its place at the end is checked here instead.
    EXPECT_EQ(paths.back(), m_temporary + "/");
    const std::vector<std::string> expected = {m_temporary + "/a.txt", m_temporary + "/Sub/b.txt",
                                               m_temporary + "/Sub/Deeper/c.txt", m_temporary + "/Sub/Deeper",
                                               m_temporary + "/Sub/link", m_temporary + "/Sub"};
    // The one extra entry is the root. Siblings may come in any order, so the list is compared by
    // size and membership.
    EXPECT_EQ(paths.size(), expected.size() + 1);
    for (const std::string& path : expected)
        EXPECT_NE(std::find(paths.begin(), paths.end(), path), paths.end()) << path;
    // Each folder comes after everything inside it.
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (std::size_t j = i + 1; j < paths.size(); ++j)
            EXPECT_NE(paths[j].rfind(paths[i] + "/", 0), 0u) << paths[i] << " before " << paths[j];
    // The link is one entry and is never entered.
    for (const std::string& path : paths)
        EXPECT_EQ(path.find("/link/"), std::string::npos) << path;

    m_bridge.DeleteRegisteredPaths();
    EXPECT_FALSE(std::filesystem::exists(m_temporary));
    EXPECT_EQ(VarnholtTest::ReadFileBytes(m_folder.Path() + "/outside/kept.txt"), "kept");
    EXPECT_EQ(m_registry.flushes, 1);
}

TEST_F(ShutdownTest, NoWalkWithoutAFolder)
{
    // An empty folder text would walk the working directory.
    m_engine.SetTemporaryDataFolder("");
    Engine::InstallerShutdown();
    EXPECT_TRUE(Registered().empty());

    // A path that names a plain file is not walked or registered, and the file survives.
    const std::string file = m_folder.Path() + "/plain";
    WriteText(file, "x");
    m_engine.SetTemporaryDataFolder(ToBackslashPath(file));
    Engine::InstallerShutdown();
    EXPECT_TRUE(Registered().empty());
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(ShutdownTest, LaunchesThePostLaunchProgram)
{
    const std::string program = m_folder.Path() + "/helper";
    // A copy in the test's own folder gives the program a path that can be recognised in its
    // output.
    std::filesystem::copy_file(VARNHOLT_BIN_DIR "/helperapp", program);
    const std::string output = m_folder.Path() + "/launched.txt";
    // Set before the shutdown because the started program inherits the environment at its launch.
    setenv("VARNHOLT_HELPER_OUTPUT", output.c_str(), 1);
    Engine::InstallerSetPostLaunchProgram(ToBackslashPath(program).c_str());

    Engine::InstallerShutdown();
    unsetenv("VARNHOLT_HELPER_OUTPUT");

    // The helper writes its file whole under another name; wait for it
    // without a time limit of our own (ctest's stops a hang).
    while (!std::filesystem::exists(output))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = VarnholtTest::ReadFileBytes(output);
    // The program was set with backslashes but is found here in slash form, so the path was
    // converted before the launch.
    EXPECT_NE(text.find(program), std::string::npos) << text;
    EXPECT_TRUE(m_engine.Dialogs().empty());
}

TEST_F(ShutdownTest, FailedLaunchIsShownAndNoProgramLaunchesNothing)
{
    // No program has been set at this point, which is not an error and shows no dialog.
    Engine::InstallerShutdown();
    EXPECT_TRUE(m_engine.Dialogs().empty());

    const std::string missing = m_folder.Path() + "/missing";
    Engine::InstallerSetPostLaunchProgram(missing.c_str());
    Engine::InstallerShutdown();
    const auto sheets = m_engine.Dialogs();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].title, "{UnableToLoadData}");
    ASSERT_EQ(sheets[0].statuses.size(), 1u);
    EXPECT_EQ(sheets[0].statuses[0].GetLevel(), ERROR);
    // Looks for the text key alone, so the details filled in around it may change.
    EXPECT_NE(sheets[0].statuses[0].GetMessage().find("CouldntOpenFile"), std::string::npos)
        << sheets[0].statuses[0].GetMessage();
}

} // namespace
