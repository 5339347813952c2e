// flunk, warn, log and progress: the status each reports, texts kept as
// written, and what a run does with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "FileOperations/Flunk.h"
#include "InstallerState.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "SymbolTable.h"

namespace {

using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::RunFileList;
using Varnholt::Test::RunUntil;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::StatusesOfLevel;

// Feeds small file lists to the parser and checks the operations that come out, first singly and
// then within a run. The table test puts a replace before its element, parses both, and calls
// Validate and Execute on the Message it finds. The fixture tests pass a list to RunFileList and
// then look at the returned statuses, the log of the session's engine and the calls on the
// recording bridge. They share the process-wide g_conflictManager, whose CreateAllObjects comes
// before preflight and execute.
struct MessageCase {
    std::string document;
    int32_t parseLevel;
    int32_t validateLevel;
    std::string text;
};

TEST(MessageOperationsTest, EachTagReportsItsTextAtItsLevelWhenValidated)
{
    // Known is defined by a replace before the element; Unknown nowhere.
    const std::string replace = R"(<replace symbol="Known" with="the value"/>)";
    // Presence of the attribute decides, not its length: a flunk without message validates as
    // SUCCESS, one with an empty message as ERROR. Attribute names are case-sensitive, so Message
    // is refused and the operation stays without a text. An undefined symbol, a lone brace and
    // printf sequences come through unchanged.
    const std::vector<MessageCase> cases = {
        {"<flunk/>", SUCCESS, SUCCESS, ""},
        {R"(<flunk message=""/>)", SUCCESS, ERROR, ""},
        {R"(<flunk message="Not for this game"/>)", SUCCESS, ERROR, "Not for this game"},
        {R"(<warn message="Careful"/>)", SUCCESS, WARNING, "Careful"},
        {R"(<log message="Noted"/>)", SUCCESS, MESSAGE, "Noted"},
        {"<warn/>", SUCCESS, SUCCESS, ""},
        {R"(<log message="{Known}"/>)", SUCCESS, MESSAGE, "the value"},
        {R"(<flunk message="a {Known} b {Unknown} c"/>)", SUCCESS, ERROR, "a the value b {Unknown} c"},
        {R"(<warn message="100% %s%n {"/>)", SUCCESS, WARNING, "100% %s%n {"},
        {R"(<log message="x" bogus="y"/>)", ERROR, MESSAGE, "x"},
        {R"(<flunk Message="x"/>)", ERROR, SUCCESS, ""},
    };
    for (const MessageCase& row : cases) {
        SCOPED_TRACE(row.document);
        // The replace has to come before the element, because symbols are expanded during parsing;
        // placed after it, {Known} would stay as written.
        const auto loaded = LoadFileListText("<install>" + replace + row.document + "</install>");
        EXPECT_EQ(loaded.status.GetLevel(), row.parseLevel) << loaded.status.GetMessage();
        Message* message = FindOperation<Message>(*loaded.list);
        ASSERT_NE(message, nullptr);
        const InstallerStatus status = message->Validate();
        EXPECT_EQ(status.GetLevel(), row.validateLevel);
        EXPECT_EQ(status.GetMessage(), row.text);
        // Validate alone reports the text. Execute answers with a default status even for a flunk,
        // whose run would already have ended.
        EXPECT_EQ(message->Execute(), InstallerStatus());
    }

    const auto unknown = LoadFileListText(R"(<progress message="x" bogus="y"/>)");
    EXPECT_EQ(unknown.status, InstallerStatus(ERROR, "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"));
    EXPECT_NE(FindOperation<ProgressMessage>(*unknown.list), nullptr);

    // A long text of any content is stored whole.
    const std::string longText(20000, '%');
    // A fixed-size buffer would cut these 20,000 percent signs, and a pass through a format string
    // would alter them.
    const auto loaded = LoadFileListText("<warn message=\"" + longText + "\"/>");
    ASSERT_NE(FindOperation<Message>(*loaded.list), nullptr);
    EXPECT_EQ(FindOperation<Message>(*loaded.list)->Validate().GetMessage(), longText);
}

class MessageRunTest : public ::testing::Test {
protected:
    MessageRunTest() : session(tree.Key("") + "\\"), useBridge(bridge) {}

    // Filtered by name, because a run also sends progress bar updates over the bridge.
    std::vector<RecordingBridge::Call> ProgressPosts() const { return bridge.CallsOf("ProgressSheetSetMessage"); }

    // Keep this order: the constructor builds session from tree and useBridge from bridge, and
    // members are initialised in the order of declaration.
    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
};

TEST_F(MessageRunTest, AFlunkStopsTheRunBeforeAnythingIsTouched)
{
    tree.Write("keep.txt", "kept");
    const Tree::Snapshot before = tree.Take();
    // Both file operations stand before the flunk, so an untouched tree shows that the whole list
    // is validated before its first operation takes effect.
    const auto loaded = LoadFileListText(R"(<install><target location="user">)"
                                         R"(<create_folder path="New"/><delete path="keep.txt"/>)"
                                         R"(<flunk message="This patch is not for this version."/>)"
                                         R"(</target></install>)");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    const auto run = RunFileList(*loaded.list, RunUntil::Committed);
    EXPECT_FALSE(run.completed);
    EXPECT_EQ(run.stoppedAt, "validate");
    ASSERT_EQ(StatusesOfLevel(run.statuses, ERROR).size(), 1u);
    EXPECT_EQ(StatusesOfLevel(run.statuses, ERROR)[0].GetMessage(), "This patch is not for this version.");
    EXPECT_TRUE(g_conflictManager.Objects().empty());
    EXPECT_EQ(tree.Take(), before);
}

TEST_F(MessageRunTest, WarningsAndLogMessagesAreReportedAndTheRunGoesOn)
{
    const auto loaded = LoadFileListText(R"(<install><target location="user">)"
                                         R"(<warn message="Old drivers"/><log message="Patching"/>)"
                                         R"(<create_folder path="New"/>)"
                                         R"(</target></install>)");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    const auto run = RunFileList(*loaded.list, RunUntil::Committed);
    EXPECT_TRUE(run.completed) << run.stoppedAt;
    EXPECT_TRUE(tree.IsFolder("New"));
    const auto warnings = StatusesOfLevel(run.statuses, WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].GetMessage(), "Old drivers");
    // A MESSAGE is not shown, only written to the install log.
    const auto logged = StatusesOfLevel(session.engine.LogStatuses(), MESSAGE);
    // The log may hold other messages too, so the entry is searched for and not expected at a
    // fixed position.
    EXPECT_NE(std::find(logged.begin(), logged.end(), InstallerStatus(MESSAGE, "Patching")), logged.end());
}

TEST_F(MessageRunTest, ProgressPostsItsTextWhenTheExecutePhaseReachesIt)
{
    // Three posts come from this list: the first keeps {Known} because its replace follows later,
    // the second has no message and posts an empty text, and the third expands to maps.
    const auto loaded = LoadFileListText(R"(<install><progress message="Copying {Known}"/><progress/>)"
                                         R"(<replace symbol="Known" with="maps"/><progress message="{Known}"/>)"
                                         R"(</install>)");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    // The run halts after the conflict check, and the remaining phases are called by hand so that
    // the posts can be examined between them.
    auto run = RunFileList(*loaded.list, RunUntil::ConflictChecked);
    ASSERT_TRUE(run.completed);
    EXPECT_TRUE(ProgressPosts().empty());

    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    ASSERT_TRUE(loaded.list->RunPreflight(statuses));
    EXPECT_TRUE(ProgressPosts().empty());
    ASSERT_TRUE(loaded.list->RunExecute(statuses));
    const auto posts = ProgressPosts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].arguments, (std::vector<std::string>{"Copying {Known}", "", "1"}));
    EXPECT_EQ(posts[1].arguments, (std::vector<std::string>{"", "", "1"}));
    EXPECT_EQ(posts[2].arguments, (std::vector<std::string>{"maps", "", "1"}));
    EXPECT_TRUE(statuses.empty());
}

}  // namespace
