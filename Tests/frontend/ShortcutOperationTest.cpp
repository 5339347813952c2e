// create_shortcut through file lists over a temporary tree, with the real
// conflict manager and, behind a test bridge that forwards to it, the
// front end's real link function: the link after the commit, its
// replacement, rollback, the refusals of validation and the conflict check,
// and the postflight cases that make no shortcut and leave no empty file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "FileOperations/Shortcuts.h"
#include "FrontEnd/Shortcuts.h"
#include "InstallerState.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "StringUtilities.h"
#include "Support/ScopedSeam.h"

namespace {

using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RunFileList;
using Varnholt::Test::RunResult;
using Varnholt::Test::RunUntil;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::StatusesOfLevel;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The recording bridge, whose shortcuts are the front end's real links
// unless a result is scripted.
class LinkingBridge : public Varnholt::Test::RecordingBridge {
public:
    // While true, a scripted result has no effect: the front end's own status is returned. Set it
    // to false to have the scripted status come back and no link made.
    bool forward = true;
    // When set (and not forwarding), written to the shortcut's file before
    // the scripted answer, as a front end that failed halfway would leave it.
    std::string leftBehind;

    InstallerStatus InstallerCreateShortcut(const char* origin, const char* shortcut, const char* tooltip) override
    {
        // Called in both modes, so CallsOf also sees the calls that the real link function goes on
        // to answer.
        const InstallerStatus recorded = RecordingBridge::InstallerCreateShortcut(origin, shortcut, tooltip);
        if (forward)
            return FrontEnd::InstallerCreateShortcut(origin, shortcut, tooltip);
        if (!leftBehind.empty()) {
            // The operation passes the shortcut in internal form, so it is turned into a slash
            // path for fopen. Mode "wb" truncates the reserved file and leaves the new text in its
            // place.
            FILE* file = std::fopen(ToSlashPath(shortcut).c_str(), "wb");
            if (file != nullptr) {
                std::fputs(leftBehind.c_str(), file);
                std::fclose(file);
            }
        }
        return recorded;
    }
};

class ShortcutOperationTest : public ::testing::Test {
protected:
    ShortcutOperationTest() : session(tree.Key("") + "\\"), useBridge(bridge) {}

    void SetUp() override
    {
        // Stops the test before anything is written when the temporary tree could not be made.
        // game.bin and Data are the file and the folder the tests link to.
        ASSERT_TRUE(tree.Valid());
        tree.Write("game.bin", "game");
        tree.Mkdir("Data");
    }

    // A new run over the same tree.
    void FreshRun()
    {
        // Clears what an earlier run in the same test left in these two globals. The tree and the
        // bridge are not touched, so files on disk carry over into the next run.
        g_conflictManager.Reset();
        g_installerState.Reset();
        // Set after the reset, which could otherwise wipe it. The target location "user" in the
        // lists is this folder.
        g_installerState.SetString(k_installPath, tree.Key("") + "\\");
    }

    // The elements inside a target element on the install folder, in one
    // pass, run up to the step.
    RunResult Run(const std::string& elements, RunUntil until = RunUntil::Committed)
    {
        FreshRun();
        // Kept in a member, so the list outlives this call and stays until the next load replaces
        // it.
        loaded = LoadFileListText("<multipass_install><pass><target location=\"user\">" + elements +
                                  "</target></pass></multipass_install>");
        // An EXPECT, because gtest's ASSERT macros return nothing and cannot be used in a function
        // with a result. The null check below keeps a failed load from being dereferenced.
        EXPECT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        if (loaded.list == nullptr)
            return RunResult();
        return RunFileList(*loaded.list, until);
    }

    // Where the link at the tree's path points; "" for anything but a link.
    std::string LinkTarget(const std::string& relative) const
    {
        char buffer[PATH_MAX];
        // readlink adds no terminating zero, so the string is built from the returned length. It
        // returns -1 for a missing path and for a plain file, and both give "".
        const ssize_t length = ::readlink(tree.Path(relative).c_str(), buffer, sizeof buffer);
        return length < 0 ? std::string() : std::string(buffer, size_t(length));
    }
    bool Missing(const std::string& relative) const
    {
        // lstat does not follow links, so a link whose target is gone still counts as present.
        // With stat, a dangling "Play" would pass for missing.
        struct stat info;
        return ::lstat(tree.Path(relative).c_str(), &info) != 0;
    }

    // The order of these members matters: session is built from tree, and useBridge from bridge.
    // Destruction runs in reverse, so the bridge is still alive when useBridge ends.
    Tree tree;
    Session session;
    LinkingBridge bridge;
    ScopedUIBridge useBridge;
    Varnholt::Test::LoadedList loaded;
};

TEST_F(ShortcutOperationTest, TheLinkAppearsAfterTheCommitAndASecondRunReplacesIt)
{
    const RunResult first = Run(R"(<create_shortcut origin="user" path="game.bin" shortcut_name="Play"/>)");
    ASSERT_TRUE(first.completed) << first.stoppedAt;
    // The link holds the slash path, although the bridge is handed the internal form checked
    // below.
    EXPECT_EQ(LinkTarget("Play"), tree.Path("game.bin"));
    EXPECT_TRUE(StatusesOfLevel(first.statuses, WARNING).empty());
    const auto calls = bridge.CallsOf("InstallerCreateShortcut");
    // An ASSERT, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments[0], tree.Key("game.bin"));
    EXPECT_EQ(calls[0].arguments[1], tree.Key("Play"));

    // "Play" is still on disk from the first run, and conflict="replace" lets this run take its
    // place. The new origin is a folder, so folders can be linked to as well.
    const RunResult second =
        Run(R"(<create_shortcut origin="user" path="Data" shortcut_name="Play" conflict="replace"/>)");
    ASSERT_TRUE(second.completed) << second.stoppedAt;
    EXPECT_EQ(LinkTarget("Play"), tree.Path("Data"));
    // The whole listing is compared, so a temporary or backup file left by the replacement would
    // fail here. Capitals sort before small letters.
    EXPECT_EQ(tree.List(""), (std::vector<std::string>{"Data", "Play", "game.bin"}));
}

TEST_F(ShortcutOperationTest, ARolledBackRunRemovesTheReservedFile)
{
    // Run ends after execution and before the commit. By then the name has been reserved, but the
    // link is made only in the postflight, so the rollback has to remove the file and the bridge
    // must see no call.
    const RunResult run =
        Run(R"(<create_shortcut origin="user" path="game.bin" shortcut_name="Play"/>)", RunUntil::Executed);
    ASSERT_TRUE(run.completed) << run.stoppedAt;
    EXPECT_TRUE(Missing("Play"));
    EXPECT_TRUE(bridge.CallsOf("InstallerCreateShortcut").empty());
}

TEST_F(ShortcutOperationTest, ValidationAndTheParserRefuseIncompleteShortcuts)
{
    // The text is a part of the expected message. parseFails tells where the refusal comes from:
    // loading the list, or the validation step of a list that loaded.
    struct Case {
        const char* element;
        bool parseFails;
        const char* text;
    };
    // Messages show paths with slashes: "Sub\game.bin" in the element becomes "Sub/game.bin" in
    // the text. The first row has no path and is reported by its shortcut name; the second has no
    // shortcut name and is reported by its path.
    const Case cases[] = {
        {R"(<create_shortcut shortcut_name="Dir/Play"/>)", false,
         "Shortcut source path for \"Dir/Play\" not specified."},
        {R"(<create_shortcut path="Sub\game.bin"/>)", false, "Shortcut path for \"Sub/game.bin\" not specified."},
        {R"(<create_shortcut path="game.bin" shortcut_name="Play" uninstall="recursive"/>)", false,
         "(UninstallInfo::ValidateForFile)"},
        {R"(<create_shortcut path="..\x" shortcut_name="Play"/>)", false, "Invalid path \"../x\""},
        {R"(<create_shortcut path="game.bin" shortcut_name="..\..\Play"/>)", false, "Invalid path \"../../Play\""},
        {R"(<create_shortcut origin="{Where}" path="game.bin" shortcut_name="Play"/>)", true,
         "Unrecognized shortcut origin \"{Where}\". <ContactTechSupport> (CreateShortcut::SetOrigin)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.element);
        // Each row starts from reset globals, so one refusal cannot influence the next.
        FreshRun();
        loaded = LoadFileListText(row.element);
        if (row.parseFails) {
            EXPECT_EQ(loaded.status.GetLevel(), ERROR);
            EXPECT_TRUE(Contains(loaded.status.GetMessage(), row.text)) << loaded.status.GetMessage();
            // The list was refused while loading, so there is nothing to run.
            continue;
        }
        ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        const RunResult run = RunFileList(*loaded.list, RunUntil::Validated);
        EXPECT_EQ(run.stoppedAt, "validate");
        const auto errors = StatusesOfLevel(run.statuses, ERROR);
        ASSERT_FALSE(errors.empty());
        // Only the first error is compared; further ones would not fail the test.
        EXPECT_TRUE(Contains(errors[0].GetMessage(), row.text)) << errors[0].GetMessage();
    }
}

TEST_F(ShortcutOperationTest, AMissingOriginFailsTheConflictCheckUnlessOptional)
{
    // The origin has a folder and a trailing slash on purpose. The message must name just the last
    // component, so "none.bin" is expected and "Sub" must not appear.
    const RunResult failed = Run(R"(<create_shortcut origin="user" path="Sub/none.bin/" shortcut_name="Play"/>)");
    EXPECT_EQ(failed.stoppedAt, "conflict check");
    const auto errors = StatusesOfLevel(failed.statuses, ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(Contains(errors[0].GetMessage(), "CouldntCreateShortcut") &&
                Contains(errors[0].GetMessage(), tree.Path("Play")) &&
                Contains(errors[0].GetMessage(), "File") && Contains(errors[0].GetMessage(), "none.bin") &&
                !Contains(errors[0].GetMessage(), "Sub"))
        << errors[0].GetMessage();

    // The same missing origin with optional="1" no longer stops the run: it completes with one
    // warning, and neither a link nor a reserved file remains.
    const RunResult optional =
        Run(R"(<create_shortcut origin="user" path="none.bin" shortcut_name="Play" optional="1"/>)");
    ASSERT_TRUE(optional.completed) << optional.stoppedAt;
    EXPECT_EQ(StatusesOfLevel(optional.statuses, WARNING).size(), 1u);
    EXPECT_TRUE(bridge.CallsOf("InstallerCreateShortcut").empty());
    EXPECT_TRUE(Missing("Play"));
}

TEST_F(ShortcutOperationTest, AShortcutALaterPassChangesIsNotMade)
{
    FreshRun();
    // Written out in full because Run builds a single pass. The second pass deletes the path the
    // first one reserved, so the shortcut is dropped without a call to the front end, although the
    // run commits.
    loaded = LoadFileListText("<multipass_install><pass><target location=\"user\">"
                              "<create_shortcut origin=\"user\" path=\"game.bin\" shortcut_name=\"Play\"/>"
                              "</target></pass><pass><target location=\"user\"><delete path=\"Play\"/></target>"
                              "</pass></multipass_install>");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    const RunResult run = RunFileList(*loaded.list, RunUntil::Committed);
    ASSERT_TRUE(run.completed) << run.stoppedAt;
    EXPECT_TRUE(bridge.CallsOf("InstallerCreateShortcut").empty());
    EXPECT_TRUE(Missing("Play"));
}

TEST_F(ShortcutOperationTest, AShortcutNotMadeInThePostflightLeavesNoEmptyFile)
{
    // The origin is gone by the postflight phase: a later pass deletes it.
    FreshRun();
    // Here the second pass deletes the origin, not the shortcut. game.bin still exists when the
    // conflict check looks for it, so the problem shows only in the postflight, as a warning that
    // does not fail the run.
    loaded = LoadFileListText("<multipass_install><pass><target location=\"user\">"
                              "<create_shortcut origin=\"user\" path=\"game.bin\" shortcut_name=\"Play\"/>"
                              "</target></pass><pass><target location=\"user\"><delete path=\"game.bin\"/></target>"
                              "</pass></multipass_install>");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    RunResult run = RunFileList(*loaded.list, RunUntil::Committed);
    ASSERT_TRUE(run.completed) << run.stoppedAt;
    auto warnings = StatusesOfLevel(run.statuses, WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(Contains(warnings[0].GetMessage(), "(CreateShortcut::Postflight)")) << warnings[0].GetMessage();
    EXPECT_TRUE(Missing("Play"));
    EXPECT_TRUE(Missing("game.bin"));

    // The front end cannot make it, optional or not.
    tree.Write("game.bin", "game");
    // From here the bridge answers with the scripted error and writes nothing, so the reserved
    // file stays empty until the operation removes it.
    bridge.forward = false;
    bridge.SetShortcutResult(InstallerStatus(ERROR, "no links here"));
    for (const char* optional : {"0", "1"}) {
        SCOPED_TRACE(optional);
        run = Run(std::string(R"(<create_shortcut origin="user" path="game.bin" shortcut_name="Play" optional=")") +
                  optional + "\"/>");
        ASSERT_TRUE(run.completed) << run.stoppedAt;
        warnings = StatusesOfLevel(run.statuses, WARNING);
        // The front end's ERROR arrives as a WARNING with its text unchanged: the files are
        // already committed, and a shortcut that fails does not undo them.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].GetMessage(), "no links here");
        EXPECT_TRUE(Missing("Play"));
    }
}

TEST_F(ShortcutOperationTest, AFileWrittenOverTheReservedOneIsLeftAlone)
{
    bridge.forward = false;
    // Non-empty text makes the file differ from the empty one that was reserved. The test above
    // shows the empty file being removed; this one must survive, even though the front end's
    // answer is a warning.
    bridge.leftBehind = "half a shortcut";
    bridge.SetShortcutResult(InstallerStatus(WARNING, "made half"));
    ASSERT_TRUE(Run(R"(<create_shortcut origin="user" path="game.bin" shortcut_name="Play"/>)").completed);
    EXPECT_EQ(tree.Read("Play"), "half a shortcut");
}

TEST(ShortcutFileNameTest, TheNameIsTheLinksNameUnchanged)
{
    // The ".app" ending stays, and nothing is added to the name.
    EXPECT_EQ(FrontEnd::InstallerGetShortcutFileName("Play the Game.app"), "Play the Game.app");
    // A null name gives an empty string.
    EXPECT_EQ(FrontEnd::InstallerGetShortcutFileName(nullptr), "");
}

}  // namespace
