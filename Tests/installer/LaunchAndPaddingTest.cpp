// launch_on_shutdown and pad_install_size through the parser and the phase
// runners, with the engine double recording the program to launch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileOperations/LaunchOnShutdown.h"
#include "InstallerState.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"

namespace {

using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::RunFileList;
using Varnholt::Test::RunUntil;
using Varnholt::Test::ScopedUIBridge;
using Strings = std::vector<std::string>;

// Runs file list elements against a temporary tree and an engine double. Each test gives the XML
// elements and the phase to stop after, then looks at the run's result and at what the engine
// recorded.
class LaunchAndPaddingTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, so the tree exists before its key is
    // used for the session, and the bridge before it is put to use. The backslash closes the key
    // of the root folder.
    LaunchAndPaddingTest() : session(tree.Key("") + "\\"), useBridge(bridge) {}

    // Runs the elements inside a target folder of the install path.
    Varnholt::Test::RunResult Run(const std::string& elements, RunUntil until)
    {
        const auto loaded = LoadFileListText(R"(<install><target location="user">)" + elements +
                                             "</target></install>");
        // An EXPECT is used because gtest's ASSERT macros cannot leave a function that returns a
        // value.
        EXPECT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        return RunFileList(*loaded.list, until);
    }

    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
};

TEST_F(LaunchAndPaddingTest, TheProgramOfTheLastLaunchOnShutdownIsRegisteredInPostflight)
{
    struct Case {
        const char* name;
        std::string elements;
        RunUntil until;
        bool skip;
        bool completed;
        Strings programs;  // relative to the tree
    };
    // Written with backslashes; the expected program comes back with forward slashes. In the
    // second row a "." part and a doubled separator also vanish, so Tools\.\\launcher becomes
    // Tools/launcher.
    const std::string launch = R"(<launch_on_shutdown path="Game.app\Contents\MacOS\game"/>)";
    const std::vector<Case> cases = {
        {"one", launch, RunUntil::Committed, false, true, {"Game.app/Contents/MacOS/game"}},
        {"two", launch + R"(<launch_on_shutdown path="Tools\.\\launcher"/>)", RunUntil::Committed, false, true,
         {"Game.app/Contents/MacOS/game", "Tools/launcher"}},
        {"skippostlaunch", launch, RunUntil::Committed, true, true, {}},
        {"before postflight", launch, RunUntil::Executed, false, true, {}},
        {"failed conflict check", launch + R"(<delete type="folder" path="Full"/>)", RunUntil::Committed, false,
         false, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A new session for each row keeps programs recorded by one row out of the next. The
        // checks below ask this engine, not the fixture's.
        Session fresh(tree.Key("") + "\\");
        tree.Mkdir("Full");
        // Gives the folder some content. The delete in the last row names this folder, and that
        // row must stop before any program is registered.
        tree.Write("Full/file", "x");
        if (row.skip)
            fresh.engine.SetOption(InstallerOptions::skippostlaunch, "1");
        const auto run = Run(row.elements, row.until);
        EXPECT_EQ(run.completed, row.completed) << run.stoppedAt;
        // Programs are listed in the order of their elements, and two elements give two entries.
        // The list stays empty when the option is set or when the run ends after execution,
        // although both runs count as completed.
        Strings expected;
        for (const std::string& program : row.programs)
            expected.push_back(tree.Path(program));
        EXPECT_EQ(fresh.engine.PostLaunchPrograms(), expected);
    }
}

TEST_F(LaunchAndPaddingTest, LaunchOnShutdownNeedsAPathInsideItsFolder)
{
    // One element has no path and the other climbs out of its target folder. Both must be stopped
    // by validation, so no program reaches the engine.
    const struct {
        const char* element;
        const char* text;
    } cases[] = {
        {"<launch_on_shutdown/>", "Path not specified. <ContactTechSupport> (LaunchOnShutdown::Validate)"},
        {R"(<launch_on_shutdown path="..\..\bin\sh"/>)",
         "Invalid path \"../../bin/sh\" in the installer file list. <ContactTechSupport> "
         "(LaunchOnShutdown::Validate)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.element);
        const auto run = Run(row.element, RunUntil::Committed);
        EXPECT_EQ(run.stoppedAt, "validate");
        // Must hold before back() is called, which is undefined on an empty vector.
        ASSERT_FALSE(run.statuses.empty());
        EXPECT_EQ(run.statuses.back(), InstallerStatus(ERROR, row.text));
        EXPECT_TRUE(session.engine.PostLaunchPrograms().empty());
    }
    const auto unknown = LoadFileListText(R"(<launch_on_shutdown path="a" args="-x"/>)");
    EXPECT_EQ(unknown.status, InstallerStatus(ERROR, "Unrecognized attribute \"args\". (AttributeParser::Parse)"));
    // The unknown attribute makes loading fail, yet the operation is still in the list, so the
    // error does not discard what was parsed.
    ASSERT_NE(FindOperation<LaunchOnShutdown>(*unknown.list), nullptr);
}

TEST_F(LaunchAndPaddingTest, PaddingAddsToTheDiskSpaceTotalUpTo4000MiB)
{
    const char* const refused = "Amount of padding is unspecified or too large. <ContactTechSupport> "
                                "(PadInstallSize::Validate)";
    // A valid amount is shifted by 20 bits to give bytes: 4000 MiB is 4194304000. Numbers are read
    // leniently, so " +12MB" counts as 12 and "abc" as 0, but a missing attribute is refused.
    // 4294967296 is 2 to the power of 32 and must not wrap to 0, which would pass.
    const struct {
        const char* attributes;
        bool valid;
        uint64_t total;
    } cases[] = {
        {R"(megabytes="4000")", true, 4000ull << 20},
        {R"(megabytes="0")", true, 0},
        {R"(megabytes="abc")", true, 0},
        {R"(megabytes=" +12MB")", true, 12ull << 20},
        {R"(megabytes="{Pad}")", true, 250ull << 20},
        {R"(megabytes="4001")", false, 0},
        {"", false, 0},
        {R"(megabytes="-1")", false, 0},
        {R"(megabytes="99999999999")", false, 0},
        {R"(megabytes="4294967296")", false, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.attributes);
        // The symbol is defined for every row, though one row alone uses it: {Pad} turns into 250
        // before the number is read.
        const auto loaded = LoadFileListText(R"(<install><replace symbol="Pad" with="250"/>)"
                                             "<pad_install_size " +
                                             std::string(row.attributes) + "/></install>");
        ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        // Validation is far enough, since the disk space total is already known when that phase
        // ends.
        const auto run = RunFileList(*loaded.list, RunUntil::Validated);
        EXPECT_EQ(run.completed, row.valid);
        if (row.valid) {
            EXPECT_EQ(loaded.list->GetTotalDiskSpace(), row.total);
        } else {
            ASSERT_FALSE(run.statuses.empty());
            EXPECT_EQ(run.statuses.back(), InstallerStatus(ERROR, refused));
        }
    }
    const auto unknown = LoadFileListText(R"(<pad_install_size megabytes="1" gigabytes="1"/>)");
    EXPECT_EQ(unknown.status.GetLevel(), ERROR);
    ASSERT_NE(FindOperation<PadInstallSize>(*unknown.list), nullptr);
    // The known attribute keeps its value although its neighbour was rejected.
    EXPECT_EQ(FindOperation<PadInstallSize>(*unknown.list)->GetMegabytes(), 1u);
}

}  // namespace
