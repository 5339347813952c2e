// install_directx and the games-explorer elements: parsed and checked, and
// then without effect, except that install_directx looks for its folder and
// may ask a disc or the user for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FileOperations/NoEffectOperations.h"
#include "InstallerState.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "SymbolTable.h"
#include "System/File/StreamingSeam.h"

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

// Parses elements that change nothing on disk and checks what remains of them: the stored
// attributes, the search for a DirectX folder and the statuses. ParseDirectX and the tests keep
// the parsed list in loaded and fetch their operations from it. The streaming table below answers
// true to its first question and leaves the other entries null. Streaming services, product data
// and the games-explorer id are process-wide, so the fixture puts them back after each test. The
// bootstrap path must be set before an install_directx is validated, since the folder is looked
// for beside it.
const StreamingServices k_streaming = {[] { return true; }, nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr};

class NoEffectOperationsTest : public ::testing::Test {
protected:
    NoEffectOperationsTest() : session(tree.Key("") + "\\"), useBridge(bridge)
    {
        // The bootstrap executable's folder, in internal form with its
        // separator.
        session.engine.SetBootstrapPath(tree.Key("Installer") + "\\");
        tree.Mkdir("Installer");
        g_installerState.SetGamesExplorerId("");
    }
    // Tests change these three globals, and an ASSERT can leave a test early, so they are restored
    // here, where it happens in either case.
    ~NoEffectOperationsTest() override
    {
        InstallStreamingServices(nullptr);
        InstallerProductData.ResetToDefaults();
        g_installerState.SetGamesExplorerId("");
    }

    // The pointer comes from the list held in loaded, so it should not be used after the next
    // parse. It is null when the list has no such operation, which callers check first.
    InstallDirectX* ParseDirectX(const std::string& element)
    {
        loaded = LoadFileListText(element);
        EXPECT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        return FindOperation<InstallDirectX>(*loaded.list);
    }

    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
    Varnholt::Test::LoadedList loaded;
};

TEST_F(NoEffectOperationsTest, MinimumVersionIsTwoHexadecimalNumbersReadWithoutOverflow)
{
    // Numbers are hexadecimal, and one that is too large stops at 0xFFFFFFFF. A missing second
    // number is 0, but without a readable first number both are 0: ",5" gives 0 and 0, while "0,5"
    // gives 0 and 5. A blank before the first number is skipped, yet " a , b" loses its second
    // number. A minus sign wraps, so -1 becomes 0xFFFFFFFF.
    const struct {
        const char* text;
        uint32_t high, low;
    } cases[] = {
        {"9,0", 9, 0},           {"9", 9, 0},
        {"1c,0x1F", 0x1c, 0x1f}, {"1FFFFFFFFF,1", 0xFFFFFFFFu, 1},
        {"1,FFFFFFFFFFFFFFFFFFFFFFFF", 1, 0xFFFFFFFFu},
        {",5", 0, 0},            {"0,5", 0, 5},
        {" a , b", 0xa, 0},      {"-1,2", 0xFFFFFFFFu, 2},
        {"zz,1", 0, 0},          {"", 0, 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        uint32_t high = 0, low = 0;
        ParseHexPair(row.text, &high, &low);
        EXPECT_EQ(high, row.high);
        EXPECT_EQ(low, row.low);
    }
}

// The defaults describe a silent success: no folder, no disc, no question and no bridge call. A
// row names just what differs, and designated initializers must follow the order of these members.
struct DirectXCase {
    const char* name = "";
    std::string element{};
    bool streaming = false;
    const char* folder = nullptr;  // made beside the bootstrap executable
    std::string foundDisc{};       // what InstallerFindDisc answers for "Disc 1", "dx.cab"
    // An empty string stands for a request the user cancelled.
    Strings discAnswers{};         // RequestDisc's answers
    Strings buttons{};             // the question's answers ("1" Install, "2" Cancel)
    int32_t validateLevel = SUCCESS;
    std::string validateText{};
    InstallerStatus executed{};    // what Execute reports afterwards
    Strings calls{};               // the bridge's calls, by name
    size_t questions = 0;
};

TEST_F(NoEffectOperationsTest, InstallDirectXFindsItsFolderOrAsksWhetherToGoOnWithout)
{
    // The c is a hexadecimal digit here, so the low number is 12. Without disc attributes a
    // missing folder leads straight to the question.
    const std::string plain = R"(<install_directx minimum_version="9,0c" version_string="9.0c"/>)";
    const std::string withDisc = R"(<install_directx minimum_version="9,0c" using_cd_title="Disc 1")"
                                 R"( cd_file="dx.cab" cd_name="Game Disc 1"/>)";
    const char* const noMinimum = "No minimum version specified. <ContactTechSupport> (InstallDirectX::Validate)";
    // Choosing Install without a folder is no error: Execute later reports this MESSAGE, and the
    // install carries on without DirectX.
    const InstallerStatus goingOn(MESSAGE, "<ErrorInstallingDirectX> <FolderDirectXNotFound>");
    const Strings step{"InstallerInstallDirectX"};
    // The rows follow the order of the checks. The minimum version comes first, even when
    // streaming, and a first number of 0 counts as none, so "0,5" is refused. Streaming then ends
    // the search without a question. Otherwise the folder beside the installer is tried, in any
    // letter case, then InstallerFindDisc, and RequestDisc when that finds nothing. If no folder
    // turns up, the question follows. A disc needs its title: with cd_file alone neither disc call
    // is made.
    const std::vector<DirectXCase> cases = {
        {.name = "no minimum version", .element = "<install_directx/>", .validateLevel = ERROR,
         .validateText = noMinimum},
        {.name = "a first number of 0", .element = R"(<install_directx minimum_version="0,5"/>)",
         .validateLevel = ERROR, .validateText = noMinimum},
        {.name = "streaming", .element = plain, .streaming = true},
        {.name = "streaming without a minimum version", .element = "<install_directx/>", .streaming = true,
         .validateLevel = ERROR, .validateText = noMinimum},
        {.name = "the folder beside the installer", .element = plain, .folder = "DirectX", .calls = step},
        {.name = "the folder in another letter case", .element = plain, .folder = "directx", .calls = step},
        {.name = "no folder, Install", .element = plain, .buttons = {"1"}, .executed = goingOn, .questions = 1},
        {.name = "no folder, Cancel", .element = plain, .buttons = {"2"}, .validateLevel = CANCEL,
         .questions = 1},
        {.name = "a disc found", .element = withDisc, .foundDisc = "/media/cdrom/",
         .calls = {"InstallerFindDisc", "InstallerInstallDirectX"}},
        {.name = "a disc given", .element = withDisc, .discAnswers = {"/media/cdrom/"},
         .calls = {"InstallerFindDisc", "RequestDisc", "InstallerInstallDirectX"}},
        {.name = "a disc request cancelled", .element = withDisc, .discAnswers = {""}, .buttons = {"1"},
         .executed = goingOn, .calls = {"InstallerFindDisc", "RequestDisc"}, .questions = 1},
        {.name = "a disc without its name", .element = R"(<install_directx minimum_version="9" cd_file="dx.cab"/>)",
         .buttons = {"1"}, .executed = goingOn, .questions = 1},
    };

    for (const DirectXCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row gets its own session and bridge, so dialogs and calls are counted from zero.
        // The bootstrap path belongs to the session's engine and has to be set again for the new
        // one.
        Session fresh(tree.Key("") + "\\");
        fresh.engine.SetBootstrapPath(tree.Key("Installer") + "\\");
        RecordingBridge rowBridge;
        ScopedUIBridge useRowBridge(rowBridge);
        InstallStreamingServices(row.streaming ? &k_streaming : nullptr);
        // The folder exists for this row alone and is removed at the end of the loop; left behind,
        // it would be found by the later rows that expect a question or a disc.
        if (row.folder != nullptr)
            tree.Mkdir(std::string("Installer/") + row.folder);
        if (!row.foundDisc.empty())
            rowBridge.SetDisc("Disc 1", "dx.cab", row.foundDisc);
        rowBridge.ScriptDiscAnswers(row.discAnswers);
        std::vector<int32_t> buttons;
        for (const std::string& button : row.buttons)
            buttons.push_back(std::stoi(button));
        fresh.engine.ScriptButtons(buttons);

        InstallDirectX* operation = ParseDirectX(row.element);
        ASSERT_NE(operation, nullptr);
        // Validate does the searching, asks the question and calls the platform step. Execute adds
        // no call of its own, which is why the calls are compared after both.
        const InstallerStatus validated = operation->Validate();
        EXPECT_EQ(validated, InstallerStatus(row.validateLevel, row.validateText));
        if (!validated.IsFatal()) {
            EXPECT_EQ(operation->Execute(), row.executed);
        }

        Strings calls;
        for (const RecordingBridge::Call& call : rowBridge.Calls())
            calls.push_back(call.function);
        EXPECT_EQ(calls, row.calls);
        const auto dialogs = fresh.engine.Dialogs();
        // This must stop the test on a mismatch, because the checks below look at the first dialog
        // as the sole one.
        ASSERT_EQ(dialogs.size(), row.questions);
        if (!dialogs.empty()) {
            EXPECT_EQ(dialogs[0].statuses,
                      std::vector<InstallerStatus>{InstallerStatus(WARNING, "<FolderDirectXNotFound>")});
            EXPECT_EQ(dialogs[0].title, "<ConflictWarning>");
            EXPECT_EQ(dialogs[0].firstButton, "<Install>");
            EXPECT_EQ(dialogs[0].secondButton, "<Cancel>");
            EXPECT_EQ(dialogs[0].defaultButton, 1);
        }
        if (row.folder != nullptr)
            Tree::RemoveAll(tree.Path(std::string("Installer/") + row.folder));
        // An ASSERT that leaves the loop early skips this line; the fixture's destructor then
        // removes the table.
        InstallStreamingServices(nullptr);
    }

    // The platform step gets the version as read.
    tree.Mkdir("Installer/DirectX");
    // The first number is too large and stops at 0xFFFFFFFF, which reaches the platform step as
    // the unsigned decimal 4294967295. The row bridges are gone by now, so the call lands in the
    // fixture's bridge.
    InstallDirectX* operation = ParseDirectX(R"(<install_directx minimum_version="1FFFFFFFFF,1" version_string="v"/>)");
    ASSERT_NE(operation, nullptr);
    EXPECT_EQ(operation->Validate().GetLevel(), SUCCESS);
    ASSERT_EQ(bridge.CallsOf("InstallerInstallDirectX").size(), 1u);
    EXPECT_EQ(bridge.CallsOf("InstallerInstallDirectX")[0].arguments, (Strings{"4294967295", "1", "v"}));
}

TEST_F(NoEffectOperationsTest, CancellingTheDirectXQuestionEndsTheInstallBeforeItStarts)
{
    tree.Write("keep.txt", "kept");
    const Tree::Snapshot before = tree.Take();
    session.engine.ScriptButtons({2});
    // The delete stands before install_directx, so keep.txt survives only because validation of
    // the whole list comes before any change. No DirectX folder exists here, and button 2 answers
    // the question with Cancel.
    loaded = LoadFileListText(R"(<install><target location="user"><delete path="keep.txt"/>)"
                              R"(<install_directx minimum_version="9"/></target></install>)");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    const auto run = RunFileList(*loaded.list, RunUntil::Committed);
    EXPECT_EQ(run.stoppedAt, "validate");
    ASSERT_FALSE(run.statuses.empty());
    EXPECT_EQ(run.statuses.back(), InstallerStatus(CANCEL, ""));
    EXPECT_EQ(tree.Take(), before);
}

TEST_F(NoEffectOperationsTest, GamesExplorerTasksTakeTheIdRegisteredBeforeThemAndDoNothing)
{
    InstallerProductData.SetSymbol("PlayName", "Play the game");
    // Order matters in this list: Early precedes the registration and gets an empty id, while the
    // two later tasks get the registered one. The guid is expanded through Symbols to {0A1B}, and
    // that result is not expanded again despite its braces. Local is defined in Symbols but not in
    // the product data, so the support task's name becomes empty.
    loaded = LoadFileListText(R"(<install>)"
                              R"(<replace symbol="Guid" with="{0A1B}"/><replace symbol="Local" with="symbols"/>)"
                              R"(<play_task name="Early" file="game"/>)"
                              R"(<register_games_explorer guid="{Guid}" executable="game"/>)"
                              R"(<play_task name="{PlayName}" file="game" args="-w" working_dir="." all_users="0"/>)"
                              R"(<support_task name="{Local}" file="help.html" all_users="00000000000000000009"/>)"
                              R"(</install>)");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    const OperationList& list = *loaded.list;
    // The index counts operations of the requested type from 0, so play is the second play_task
    // although a registration stands between them.
    const auto* early = FindOperation<GamesExplorerPlayTask>(list, 0);
    const auto* play = FindOperation<GamesExplorerPlayTask>(list, 1);
    const auto* support = FindOperation<GamesExplorerSupportTask>(list);
    const auto* reg = FindOperation<RegisterInGamesExplorer>(list);
    ASSERT_TRUE(early && play && support && reg);
    EXPECT_EQ(early->GetGameId(), "");
    EXPECT_EQ(play->GetGameId(), "{0A1B}");
    EXPECT_EQ(support->GetGameId(), "{0A1B}");
    EXPECT_EQ(g_installerState.GetGamesExplorerId(), "{0A1B}");
    EXPECT_EQ(reg->GetExecutable(), "game");
    // name goes through the product data, not Symbols.
    EXPECT_EQ(play->GetName(), "Play the game");
    EXPECT_EQ(support->GetName(), "");
    EXPECT_EQ(play->GetArgs(), "-w");
    EXPECT_EQ(play->GetWorkingDir(), ".");
    // A missing all_users means all users, 0 means the current one, and the long row of zeros
    // ending in 9 still counts as nonzero.
    EXPECT_TRUE(early->IsForAllUsers());
    EXPECT_FALSE(play->IsForAllUsers());
    EXPECT_TRUE(support->IsForAllUsers());

    const auto run = RunFileList(*loaded.list, RunUntil::Committed);
    EXPECT_TRUE(run.completed) << run.stoppedAt;
    EXPECT_TRUE(run.statuses.empty());
    // Nothing but the progress bar reached the front end.
    for (const RecordingBridge::Call& call : bridge.Calls())
        EXPECT_EQ(call.function, "ProgressSheetUpdateBar");
}

TEST_F(NoEffectOperationsTest, ATaskNameExpandsThroughTheProductDataWithinTheParsersLimit)
{
    InstallerProductData.SetSymbol("Big", std::string(40 * 1024, 'b').c_str());
    // One copy makes 40 KiB and is accepted; two make 80 KiB and are refused. The refused name is
    // left empty and not cut to fit, and both tasks stay in the list although the parse reports an
    // error.
    loaded = LoadFileListText(R"(<install><play_task name="{Big}"/><play_task name="{Big}{Big}"/></install>)");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);
    EXPECT_NE(loaded.status.GetMessage().find("(FileListParser::ExpandAttribute)"), std::string::npos);
    const auto* first = FindOperation<GamesExplorerPlayTask>(*loaded.list, 0);
    const auto* second = FindOperation<GamesExplorerPlayTask>(*loaded.list, 1);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->GetName().size(), 40u * 1024);
    EXPECT_EQ(second->GetName(), "");
}

// The names count against the parse's budget for all expanded text: 2,049
// names of 64 KiB are more than it allows.
TEST_F(NoEffectOperationsTest, TaskNamesCountAgainstTheParsesExpansionBudget)
{
    InstallerProductData.SetSymbol("Big", std::string(64 * 1024, 'b').c_str());
    std::string list = "<install>";
    // 2,048 names of 64 KiB make exactly 128 MiB, and one more goes beyond that. The list itself
    // stays short, because it holds just the symbol's name.
    for (int i = 0; i < 2049; ++i)
        list += R"(<play_task name="{Big}"/>)";
    loaded = LoadFileListText(list + "</install>");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);
    EXPECT_NE(loaded.status.GetMessage().find("(FileListParser::ExpandAttribute)"), std::string::npos)
        << loaded.status.GetMessage();
    // Index 2048 is the last of the 2,049 tasks. By then the budget is spent, so its name must be
    // empty.
    const auto* last = FindOperation<GamesExplorerPlayTask>(*loaded.list, 2048);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->GetName().empty()) << last->GetName().size();
}

// Each task copies the registered id, so the copies count too.
TEST_F(NoEffectOperationsTest, CopiesOfTheGamesExplorerIdCountAgainstTheExpansionBudget)
{
    g_installerState.SetGamesExplorerId(std::string(64 * 1024, 'g'));
    std::string list = "<install>";
    // Even numbers give a play_task and odd ones a support_task, so both kinds draw on one budget.
    // They carry no attributes, which leaves the copied ids as the expanded text that uses it up.
    for (int i = 0; i < 2049; ++i)
        list += i % 2 ? "<support_task/>" : "<play_task/>";
    loaded = LoadFileListText(list + "</install>");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);
    EXPECT_NE(loaded.status.GetMessage().find("(FileListParser::ExpandAttribute)"), std::string::npos)
        << loaded.status.GetMessage();
}

TEST_F(NoEffectOperationsTest, UnknownAttributesAreRefusedOnEveryTag)
{
    const char* const elements[] = {
        R"(<install_directx minimum_version="9" reboot="1"/>)",
        R"(<register_games_explorer guid="x" icon="y"/>)",
        R"(<play_task name="x" icon="y"/>)",
        R"(<support_task name="x" args="-w"/>)",
    };
    for (const char* element : elements) {
        SCOPED_TRACE(element);
        loaded = LoadFileListText(element);
        EXPECT_EQ(loaded.status.GetLevel(), ERROR);
        EXPECT_NE(loaded.status.GetMessage().find("Unrecognized attribute"), std::string::npos);
        // The refusal is reported through the status; the operation itself is still added to the
        // list.
        EXPECT_EQ(loaded.list->GetCount(), 1u);
    }
}

}  // namespace
