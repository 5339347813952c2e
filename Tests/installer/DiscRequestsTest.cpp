// The disc element through the file-list parser with the recording bridge
// and the scripted engine: where the source folder points after the start
// tag, what is asked of the user, and what the end tag clears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileOperations/DiscRequests.h"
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
using Varnholt::Test::ScopedUIBridge;

// An empty part is found at position 0, so a row that expects no text passes whatever the message
// is.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The two roots differ so that the source folder shows which path supplied it: k_discRoot from the
// disc finder, k_dialogRoot from the user's answer to the dialog.
constexpr char k_discRoot[] = "\\media\\user\\GAME1\\";
constexpr char k_dialogRoot[] = "\\media\\user\\Inserted\\";

// Runs one disc element at a time against a scripted engine and bridge. SetUp lays out an
// installer folder on disk, and Parse turns attributes into the start and end operations that the
// tests then call directly.
class DiscRequestsTest : public ::testing::Test {
protected:
    DiscRequestsTest() : useBridge(bridge) {}

    void SetUp() override
    {
        ASSERT_TRUE(tree.Valid());
        tree.Mkdir("Installer");
        tree.Mkdir("Installer/Setup");
        // The one check file that lies in the installer folder itself. The "beside the installer"
        // row names it; the other rows name Setup\check.dat, which is not written here.
        tree.Write("Installer/Setup/Beside.dat", "copy of the disc");
        // The trailing backslash belongs to the expected value: the source folder is compared with
        // this string exactly.
        installerFolder = tree.Key("Installer") + "\\";
        session.engine.SetBootstrapPath(installerFolder);
        session.engine.SetDataFile("Audio\\DiscSwap.wav", "/data/Audio/DiscSwap.wav");
    }

    // Parses a disc block; its start and end operations.
    bool Parse(const std::string& attributes)
    {
        loaded = LoadFileListText("<disc " + attributes + "></disc>");
        EXPECT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        // Both pointers are looked up in the list that loaded holds, and each call replaces that
        // list, so pointers from an earlier Parse must not be kept.
        request = FindOperation<RequestCD>(*loaded.list);
        close = FindOperation<CloseCD>(*loaded.list);
        return request != nullptr && close != nullptr;
    }

    Tree tree;
    Session session;
    RecordingBridge bridge;
    // Declared after bridge, so it is constructed later and destroyed earlier than the bridge it
    // refers to. Keep this order.
    ScopedUIBridge useBridge;
    std::string installerFolder;
    Varnholt::Test::LoadedList loaded;
    RequestCD* request = nullptr;
    CloseCD* close = nullptr;
};

TEST_F(DiscRequestsTest, ValidationNeedsANameAndATitleOrFileThatStaysOnTheDisc)
{
    struct Case {
        const char* attributes;
        const char* text;  // "" when valid
    };
    // The last two rows show that a title or a check file alone is enough beside the name. The
    // path rows cover climbing out with ".." and a rooted path; the message shows "..\x" with its
    // backslash turned into a slash.
    const Case cases[] = {
        {R"(with_title="GAME1")", "CD name left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
        {R"(name="Disc 1")", "CD title and check file left unspecified. <ContactTechSupport> (RequestCD::Validate)"},
        {R"(name="Disc 1" with_file="..\x")", "Invalid path \"../x\" in the installer file list."},
        {R"(name="Disc 1" with_file="/etc/passwd")", "(RequestCD::Validate)"},
        {R"(name="Disc 1" with_title="GAME1")", ""},
        {R"(name="Disc 1" with_file="Setup\check.dat")", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.attributes);
        ASSERT_TRUE(Parse(row.attributes));
        const InstallerStatus status = request->Validate();
        // An empty text makes *row.text the null character, so the row expects SUCCESS; any other
        // text expects ERROR.
        EXPECT_EQ(status.GetLevel(), *row.text ? ERROR : SUCCESS) << status.GetMessage();
        EXPECT_TRUE(Contains(status.GetMessage(), row.text)) << status.GetMessage();
        // The end operation validates even when its start tag was refused.
        EXPECT_EQ(close->Validate().GetLevel(), SUCCESS);
    }
}

// The rows are filled by position, so a new or moved field means changing every row in step.
struct ExecuteCase {
    const char* name;
    const char* attributes;
    // The disc the finder knows: its title, check file and root ("" none).
    const char* discTitle;
    const char* discFile;
    const char* discRoot;
    // An empty answer stands for the user cancelling the dialog.
    std::vector<std::string> dialogAnswers;
    int32_t level;
    bool sourceIsInstaller;  // else the source is `source`
    const char* source;
    // Whether a disc is recorded after Execute. Success does not imply it: files beside the
    // installer give a source folder but no disc.
    bool discInfo;
    size_t dialogs;
};

TEST_F(DiscRequestsTest, TheSourceFolderIsTheDiscTheInstallerFolderOrWhatTheUserInserted)
{
    // In the "inserted" row no disc is set and Setup\check.dat is not in the installer folder, so
    // the dialog is asked once and its answer, k_dialogRoot, becomes the source. "cancelled" takes
    // the same path with an empty answer and leaves the source unset.
    const std::vector<ExecuteCase> cases = {
        {"mounted disc", R"(name="Disc 1" with_title="GAME1" with_file="Setup\check.dat")", "GAME1",
         "Setup\\check.dat", k_discRoot, {}, SUCCESS, false, k_discRoot, true, 0},
        {"title only", R"(name="Disc 1" with_title="GAME1")", "GAME1", "", k_discRoot, {}, SUCCESS, false, k_discRoot,
         true, 0},
        {"file only", R"(name="Disc 1" with_file="Setup\check.dat")", "", "Setup\\check.dat", k_discRoot, {}, SUCCESS,
         false, k_discRoot, true, 0},
        {"beside the installer", R"(name="Disc 1" with_title="GAME1" with_file="Setup/Beside.dat")", "", "", "", {},
         SUCCESS, true, "", false, 0},
        {"inserted", R"(name="Disc 1" with_title="GAME1" with_file="Setup\check.dat")", "", "", "", {k_dialogRoot},
         SUCCESS, false, k_dialogRoot, true, 1},
        {"cancelled", R"(name="Disc 1" with_title="GAME1" with_file="Setup\check.dat")", "", "", "", {""}, CANCEL,
         false, "", false, 1},
    };
    for (const ExecuteCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new bridge for each row, so the calls counted below belong to this row alone.
        RecordingBridge local;
        ScopedUIBridge useLocal(local);
        if (*row.discRoot)
            local.SetDisc(row.discTitle, row.discFile, row.discRoot);
        local.ScriptDiscAnswers(row.dialogAnswers);
        // The engine session is shared by all rows, so the cancel request is cleared and cancel
        // calls are compared with a count taken here, not with zero.
        session.engine.SetCancelRequested(false);
        const uint32_t cancelsBefore = session.engine.CancelCalls();
        // Each row ends by setting the source to "\elsewhere\". Without this reset the next
        // Execute would be refused, because a disc block cannot start while a source folder is
        // set.
        g_installerState.Reset();
        ASSERT_TRUE(Parse(row.attributes));

        const InstallerStatus status = request->Execute();
        EXPECT_EQ(status.GetLevel(), row.level) << status.GetMessage();
        EXPECT_EQ(g_installerState.GetString(k_sourceRoot), row.sourceIsInstaller ? installerFolder : row.source);
        EXPECT_EQ(!g_installerState.GetDiscInfo().name.empty(), row.discInfo);
        const auto dialogs = local.CallsOf("RequestDisc");
        // Must stop the test on a mismatch, since dialogs[0] is read next.
        ASSERT_EQ(dialogs.size(), row.dialogs);
        if (row.dialogs) {
            // Fixed values suffice because both rows that reach the dialog have the same
            // attributes.
            EXPECT_EQ(dialogs[0].arguments, (std::vector<std::string>{"GAME1", "Setup\\check.dat", "Disc 1"}));
        }
        if (row.level == CANCEL) {
            EXPECT_TRUE(Contains(status.GetMessage(), "InstallCanceled")) << status.GetMessage();
            EXPECT_EQ(session.engine.CancelCalls(), cancelsBefore + 1);
        } else
            EXPECT_EQ(session.engine.CancelCalls(), cancelsBefore);
        if (row.discInfo) {
            // Read before the end tag runs, which empties the disc's name.
            const DiscInfo& disc = g_installerState.GetDiscInfo();
            EXPECT_EQ(disc.name, "Disc 1");
            // An attribute the row leaves out must be stored empty: "title only" expects no check
            // file, "file only" no title.
            EXPECT_EQ(disc.title, Contains(row.attributes, "with_title") ? "GAME1" : "");
            EXPECT_EQ(disc.checkFile, Contains(row.attributes, "with_file") ? "Setup\\check.dat" : "");
        }

        // The end tag forgets the disc, so a following source may set the
        // folder again.
        EXPECT_EQ(close->Execute().GetLevel(), SUCCESS);
        EXPECT_EQ(g_installerState.GetString(k_sourceRoot), "");
        EXPECT_TRUE(g_installerState.GetDiscInfo().name.empty());
        EXPECT_TRUE(g_installerState.SetString(k_sourceRoot, "\\elsewhere\\"));
    }
}

// No disc is set on the bridge, yet Preload succeeds: it neither searches for a disc nor asks the
// user, as the empty call records show.
TEST_F(DiscRequestsTest, ThePreloadPhaseTakesTheInstallerFolderWithoutLooking)
{
    ASSERT_TRUE(Parse(R"(name="Disc 1" with_title="GAME1")"));
    EXPECT_EQ(request->Preload().GetLevel(), SUCCESS);
    EXPECT_EQ(g_installerState.GetString(k_sourceRoot), installerFolder);
    EXPECT_TRUE(bridge.CallsOf("InstallerFindDisc").empty());
    EXPECT_TRUE(bridge.CallsOf("RequestDisc").empty());
    EXPECT_EQ(close->Preload().GetLevel(), SUCCESS);
    EXPECT_EQ(g_installerState.GetString(k_sourceRoot), "");
}

TEST_F(DiscRequestsTest, ADiscBlockInsideASourceBlockIsRefusedAndChangesNothing)
{
    ASSERT_TRUE(Parse(R"(name="Disc 1" with_title="GAME1")"));
    // The disc could be found, so the refusal can only come from the source folder already set.
    bridge.SetDisc("GAME1", "", k_discRoot);
    ASSERT_TRUE(g_installerState.SetString(k_sourceRoot, "\\source\\"));
    const InstallerStatus executed = request->Execute();
    EXPECT_EQ(executed.GetLevel(), ERROR);
    EXPECT_EQ(executed.GetMessage(), "A <disc> block cannot start while a source folder is set. "
                                     "<ContactTechSupport> (RequestCD::Execute)");
    const InstallerStatus preloaded = request->Preload();
    EXPECT_EQ(preloaded.GetLevel(), ERROR);
    // Preload refuses in the same way but names itself in the message.
    EXPECT_TRUE(Contains(preloaded.GetMessage(), "(RequestCD::Preload)")) << preloaded.GetMessage();
    EXPECT_EQ(g_installerState.GetString(k_sourceRoot), "\\source\\");
    EXPECT_TRUE(g_installerState.GetDiscInfo().name.empty());
    // The refusal comes before the disc finder is called.
    EXPECT_TRUE(bridge.CallsOf("InstallerFindDisc").empty());
}

}  // namespace
