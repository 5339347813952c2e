// create_folder, delete and must_exist over a temporary tree with the real
// conflict manager: what each registers or checks, and the tree after the
// commit and after a rollback, compared by snapshots.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ConflictManager.h"
#include "FileOperations/FolderOperations.h"
#include "InstallerState.h"
#include "Packages/Karvo/QFile.h"
#include "StringUtilities.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "gamebuilder/PatchArchiveBuilder.h"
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

// An empty part is found in any text, so rows without an expected text pass this check whatever
// the message says.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The snapshot without the paths and everything below them.
Tree::Snapshot Without(Tree::Snapshot snapshot, std::initializer_list<std::string> removed)
{
    for (const std::string& path : removed) {
        for (auto at = snapshot.begin(); at != snapshot.end();) {
            // The slash added to the path keeps neighbours apart: "full" also takes out
            // "full/x.txt" but would leave "fuller" alone.
            const bool below = at->first == path || at->first.rfind(path + "/", 0) == 0;
            // erase returns the next entry, so the iterator stays valid and moves on exactly once
            // per round.
            at = below ? snapshot.erase(at) : std::next(at);
        }
    }
    return snapshot;
}

// A tree with a file, an empty folder, a folder holding files and a source
// folder; the install path and the target folder are its root.
class FolderOperationsTest : public ::testing::Test {
protected:
    FolderOperationsTest() : session(tree.Key("") + "\\"), useBridge(bridge)
    {
        // The tree must be complete before the snapshot, as the tests compare the disk with
        // "before" after a rollback or a refusal.
        BuildTree();
        before = tree.Take();
    }

    // Writes what is missing of the tree.
    void BuildTree() const
    {
        // Called again after a commit to put back what the deletion took, so the contents must
        // stay the same as in the first snapshot.
        tree.Write("a.txt", "alpha");
        tree.Mkdir("empty");
        tree.Mkdir("full");
        tree.Write("full/x.txt", "x");
        tree.Mkdir("full/sub");
        tree.Write("full/sub/y.txt", "y");
        tree.Mkdir("src");
        tree.Write("src/s.txt", "source");
    }

    // A new run over the same tree: the model and the state start afresh.
    void FreshRun() const
    {
        // The install path is set after the reset; set before it, the path would be lost.
        g_conflictManager.Reset();
        g_installerState.Reset();
        g_installerState.SetString(k_installPath, tree.Key("") + "\\");
    }

    // The check stands here because ASSERT returns from its function, which a constructor does not
    // allow.
    void SetUp() override { ASSERT_TRUE(tree.Valid()); }

    // Parses one element; the operation of class T it made.
    template <typename T>
    T* Parse(const std::string& element, int32_t parseLevel = SUCCESS)
    {
        // The list stays in the fixture because the returned operation belongs to it. Use the
        // pointer before the next load replaces that list.
        loaded = LoadFileListText(element);
        EXPECT_EQ(loaded.status.GetLevel(), parseLevel) << element << ": " << loaded.status.GetMessage();
        T* operation = FindOperation<T>(*loaded.list);
        // ASSERT cannot be used in a function that returns a value, so callers check the pointer
        // themselves before they use it.
        EXPECT_NE(operation, nullptr) << element;
        return operation;
    }

    // The conflict check of the operation in pass 1, below the tree's root
    // (and its folder "src" as the source folder).
    InstallerStatus Check(FileOperation& operation)
    {
        // The folders are set for each phase, and EndPhase closes it before the status is
        // returned, so a test can run Validate and Check one after the other on the same
        // operation.
        SetFolders();
        // What the check registers lands in pass 1; the test of the withdrawn copy uses the same
        // number for its output.
        g_installerState.SetPassIndex(1);
        const InstallerStatus status = operation.ConflictCheck();
        g_installerState.EndPhase();
        return status;
    }
    InstallerStatus Validate(FileOperation& operation)
    {
        SetFolders();
        const InstallerStatus status = operation.Validate();
        g_installerState.EndPhase();
        return status;
    }
    // Relative paths are joined to the tree's root, or to "src" when an operation asks for the
    // source path.
    void SetFolders() const
    {
        g_installerState.SetString(k_targetRoot, tree.Key("") + "\\");
        g_installerState.SetString(k_sourceRoot, tree.Key("src") + "\\");
    }

    bool Commit()
    {
        std::vector<InstallerStatus> statuses;
        // Conflicts are resolved only if all objects could be created; && skips the second step
        // after a failure.
        return g_conflictManager.CreateAllObjects(statuses) && g_conflictManager.ResolveConflicts(statuses);
    }
    void RollBack()
    {
        std::vector<InstallerStatus> statuses;
        // The objects are created first so that there is something real to undo. The results are
        // dropped, because callers judge the rollback by the snapshot.
        g_conflictManager.CreateAllObjects(statuses);
        g_conflictManager.UncreateAllObjects(statuses);
    }

    // The order matters: the session is built from the tree's path, and useBridge needs the bridge
    // before it.
    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
    Tree::Snapshot before;
    Varnholt::Test::LoadedList loaded;
};

// ---------------------------------------------------------------------------
// delete

struct DeleteCase {
    const char* element;
    int32_t level;           // of the conflict check
    // Compared as a part of the message, unlike the texts of must_exist below, which must match
    // whole.
    const char* text;        // part of its text ("" for none)
    std::vector<std::string> gone;  // after the commit
};

// Every row runs twice over the same tree, once to the commit and once to a rollback. After the
// commit exactly the paths in "gone" are missing; after the rollback nothing is.
TEST_F(FolderOperationsTest, DeleteRegistersWhatThePassRemovesAndRollbackRestoresIt)
{
    // "A.TXT" finds a.txt, so letter case does not matter. "optional" silences a missing item even
    // when a warning text is given, and makes a folder that is not empty stay without an error.
    // The last path would lead back to a.txt, but it is refused all the same.
    const std::vector<DeleteCase> cases = {
        {R"(<delete path="a.txt"/>)", SUCCESS, "", {"a.txt"}},
        {R"(<delete type="file" path="A.TXT"/>)", SUCCESS, "", {"a.txt"}},
        {R"(<delete path="missing.txt"/>)", WARNING, "missing.txt", {}},
        {R"(<delete path="missing.txt" optional="1" warning="careful"/>)", SUCCESS, "", {}},
        {R"(<delete type="folder" path="empty"/>)", SUCCESS, "", {"empty"}},
        {R"(<delete type="folder" path="full"/>)", ERROR, "full> <ContactTechSupport> (DeleteFile::ConflictCheck/not empty)",
         {}},
        {R"(<delete type="folder" path="full" optional="1"/>)", SUCCESS, "", {}},
        {R"(<delete type="folder" path="gone" optional="1"/>)", SUCCESS, "", {}},
        {R"(<delete type="recursive_folder" path="full"/>)", SUCCESS, "", {"full"}},
        {R"(<delete type="recursive_folder" path="gone"/>)", WARNING, "gone", {}},
        {R"(<delete type="recursive_folder" path="a.txt" optional="1"/>)", SUCCESS, "", {}},
        {R"(<delete path="a.txt" warning="careful"/>)", WARNING, "careful", {"a.txt"}},
        {R"(<delete type="folder" path="empty" warning="careful"/>)", WARNING, "careful", {"empty"}},
        {R"(<delete path="s.txt" __use_source_path__="1"/>)", SUCCESS, "", {"src/s.txt"}},
        {R"(<delete path="s.txt" __use_source_path__="00000000000000000000001"/>)", SUCCESS, "", {"src/s.txt"}},
        {R"(<delete path="a\.\\b\..\..\a.txt"/>)", ERROR, "Invalid path", {}},
    };
    for (const DeleteCase& row : cases) {
        for (const bool commit : {true, false}) {
            SCOPED_TRACE(std::string(row.element) + (commit ? " committed" : " rolled back"));
            FreshRun();
            DeleteFile* operation = Parse<DeleteFile>(row.element);
            ASSERT_NE(operation, nullptr);
            const InstallerStatus status = Check(*operation);
            EXPECT_EQ(status.GetLevel(), row.level) << status.GetMessage();
            EXPECT_TRUE(Contains(status.GetMessage(), row.text)) << status.GetMessage();
            // After a fatal check there is nothing to commit or roll back; the tree must be
            // untouched already.
            if (status.IsFatal()) {
                EXPECT_EQ(tree.Take(), before);
                continue;
            }
            if (commit) {
                ASSERT_TRUE(Commit());
                Tree::Snapshot expected = before;
                for (const std::string& path : row.gone)
                    expected = Without(expected, {path});
                EXPECT_EQ(tree.Take(), expected);
                BuildTree();
                // Makes sure the rebuilt tree equals the first one, or the next row would be
                // compared against a wrong start.
                ASSERT_EQ(tree.Take(), before);
            } else {
                RollBack();
                EXPECT_EQ(tree.Take(), before);
            }
        }
    }
}

TEST_F(FolderOperationsTest, DeleteWithoutAUsablePathIsRefusedBeforeAnythingIsRegistered)
{
    // A missing path, an empty one and one that expands to nothing are all refused with the same
    // message, for each delete type. This matters most for recursive_folder, where an empty path
    // joined to the target would name the whole target folder.
    const char* const refused[] = {
        R"(<delete/>)",
        R"(<delete path=""/>)",
        R"(<delete type="folder"/>)",
        R"(<delete type="recursive_folder" path=""/>)",
        R"(<delete type="recursive_folder" path="{Nothing}"/>)",
    };
    for (const char* element : refused) {
        SCOPED_TRACE(element);
        FreshRun();
        // {Nothing} expands to the empty text.
        loaded = LoadFileListText(std::string(R"(<install><replace symbol="Nothing" with=""/>)") + element +
                                  "</install>");
        // The operation is looked up directly and not through Parse, which would also check the
        // status of the load.
        DeleteFile* operation = FindOperation<DeleteFile>(*loaded.list);
        ASSERT_NE(operation, nullptr);
        const InstallerStatus status = Validate(*operation);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(), "Path not specified. <ContactTechSupport> (DeleteFile::Validate)");
    }

    // Paths that leave their folder, and the root of the disk.
    struct Escape {
        const char* element;
        // Such a row skips SetFolders, so the target folder stays empty after FreshRun.
        bool underRoot;  // target location "root": an empty target folder
    };
    // A path is refused for climbing out with "..", for being absolute while a target folder is
    // set, or for naming the root or the target folder itself.
    const Escape escapes[] = {
        {R"(<delete path="a\..\..\x"/>)", false},
        {R"(<delete type="recursive_folder" path="..\.."/>)", false},
        {R"(<delete path="/etc/passwd"/>)", false},
        {R"(<delete type="recursive_folder" path="/"/>)", true},
        {R"(<delete type="recursive_folder" path="\\.\"/>)", true},
        // "." names the folder itself once joined, as an empty path would.
        {R"(<delete type="recursive_folder" path="."/>)", false},
        {R"(<delete type="folder" path=".\.\"/>)", false},
    };
    for (const Escape& row : escapes) {
        SCOPED_TRACE(row.element);
        FreshRun();
        DeleteFile* operation = Parse<DeleteFile>(row.element);
        ASSERT_NE(operation, nullptr);
        InstallerStatus status;
        if (row.underRoot) {
            status = operation->Validate();
            EXPECT_EQ(status.GetLevel(), ERROR);
            // Set by hand, as this branch does not go through Check.
            g_installerState.SetPassIndex(1);
            EXPECT_EQ(operation->ConflictCheck().GetLevel(), ERROR);
        } else {
            status = Validate(*operation);
            EXPECT_EQ(status.GetLevel(), ERROR);
            // The conflict check refuses the path by its own test too, so the outcome does not
            // depend on Validate having been called.
            EXPECT_EQ(Check(*operation).GetLevel(), ERROR);
        }
        EXPECT_TRUE(Contains(status.GetMessage(), "Invalid path \"")) << status.GetMessage();
        EXPECT_TRUE(Contains(status.GetMessage(), "(DeleteFile::Validate)")) << status.GetMessage();
        // An object registered for a refused path would be carried out at the commit, so the list
        // must be empty and not just the disk unchanged.
        EXPECT_TRUE(g_conflictManager.Objects().empty());
        EXPECT_EQ(tree.Take(), before);
    }
}

// The generated clean-up lists name files by full paths under the location
// "root", whose folder is empty.
TEST_F(FolderOperationsTest, FullPathsStayAllowedUnderTheRootLocation)
{
    // The same kind of absolute path is refused when a target folder is set; with the empty folder
    // of "root" there is nothing for it to leave.
    loaded = LoadFileListText(R"(<install><target location="root"><delete path=")" + tree.Path("full/x.txt") +
                              R"("/></target></install>)");
    ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
    const auto run = RunFileList(*loaded.list, RunUntil::Committed);
    EXPECT_TRUE(run.completed) << run.stoppedAt;
    // The run goes through to the commit, and the one named file is all that is missing
    // afterwards.
    EXPECT_EQ(tree.Take(), Without(before, {"full/x.txt"}));
}

TEST_F(FolderOperationsTest, DeleteAttributesAreReadAsTheFileListWritesThem)
{
    DeleteFile* plain = Parse<DeleteFile>(R"(<delete path="a.txt"/>)");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->GetType(), DeleteFile::k_file);
    EXPECT_FALSE(plain->IsOptional());
    EXPECT_FALSE(plain->UsesSourcePath());
    plain->CalculateDiskSpaceAndInstallDuration();
    // A deletion claims no disk space but still counts towards the installation's duration.
    EXPECT_EQ(plain->diskSpace, 0u);
    EXPECT_FLOAT_EQ(plain->installDuration, 1024.0f);

    // The type is a keyword taken as written: a symbol reference is no type.
    DeleteFile* symbolic = Parse<DeleteFile>(
        R"(<delete type="{Kind}" path="a.txt" optional="7" bogus="1"/>)", ERROR);
    ASSERT_NE(symbolic, nullptr);
    // The unknown keyword leaves the default type in place, and the attributes after it are still
    // read: any number other than zero, here 7, turns "optional" on.
    EXPECT_EQ(symbolic->GetType(), DeleteFile::k_file);
    EXPECT_TRUE(symbolic->IsOptional());
    EXPECT_TRUE(Contains(loaded.status.GetMessage(), "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"));
    loaded = LoadFileListText(R"(<delete type="{Kind}" path="a.txt"/>)");
    EXPECT_EQ(loaded.status.GetMessage(), "Unrecognized delete type \"{Kind}\". (DeleteFile::SetType)");
    // The keyword is compared with its letter case, so "Folder" is no type, although paths ignore
    // case.
    loaded = LoadFileListText(R"(<delete type="Folder" path="a.txt"/>)");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);

    // "x1" does not begin with a digit and counts as zero, so the source path is not used.
    DeleteFile* zero = Parse<DeleteFile>(R"(<delete path="a.txt" optional="0" __use_source_path__="x1"/>)");
    ASSERT_NE(zero, nullptr);
    EXPECT_FALSE(zero->IsOptional());
    EXPECT_FALSE(zero->UsesSourcePath());
}

// The optional move's deletion of its source depends on its copy: when the
// copy fails, the repack withdraws its output and, through the conflict
// manager, the deletion of the source in the same pass.
TEST_F(FolderOperationsTest, AMovesDeletionOfItsSourceIsWithdrawnWithItsFailedCopy)
{
    tree.Write("dest.txt", "old destination");
    // Taken again because dest.txt was added after the constructor's snapshot.
    before = tree.Take();
    DeleteFile* operation =
        Parse<DeleteFile>(R"(<delete type="file" path="s.txt" optional="1" __use_source_path__="1"/>)");
    ASSERT_NE(operation, nullptr);
    // Registers the deletion of src/s.txt in pass 1, the pass that the copy's output also gets
    // below.
    ASSERT_EQ(Check(*operation).GetLevel(), SUCCESS);
    ASSERT_EQ(g_conflictManager
                  .AddFileOrWarn(1, tree.Key("dest.txt"), g_normalUninstallInfo, g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    // Comes after the objects are created and before conflicts are resolved, while both the old
    // destination and the source can still be put back. A warning is acceptable here, an error is
    // not.
    EXPECT_LE(g_conflictManager.WithdrawOutput(1, tree.Key("dest.txt"), tree.Key("src/s.txt")).GetLevel(),
              WARNING);
    ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses));
    // The old destination has its contents again and the source is still there, so a failed move
    // loses neither.
    EXPECT_EQ(tree.Take(), before);
}

// ---------------------------------------------------------------------------
// create_folder

TEST_F(FolderOperationsTest, AFolderMadeInALaterPassIsThereAfterTheCommitAndGoneAfterRollback)
{
    // Neither New nor Sub exists, so the parent has to be made along with the folder. The empty
    // first pass puts the element into the second one.
    const std::string list = "<multipass_install><pass/><pass>"
                             "<create_folder path=\"" +
                             tree.Path("New/Sub") +
                             "\" uninstall=\"recursive\" option_message=\"{Why}\"/>"
                             "</pass></multipass_install>";
    // A run that goes to the commit keeps the folder; one that stops after execution must leave
    // the tree as it was.
    for (const RunUntil until : {RunUntil::Committed, RunUntil::Executed}) {
        FreshRun();
        loaded = LoadFileListText(list);
        ASSERT_EQ(loaded.status.GetLevel(), SUCCESS) << loaded.status.GetMessage();
        const Varnholt::Test::RunResult run = RunFileList(*loaded.list, until);
        ASSERT_TRUE(run.completed) << run.stoppedAt;
        if (until == RunUntil::Committed) {
            EXPECT_TRUE(tree.IsFolder("New/Sub"));
            EXPECT_EQ(tree.List("New"), std::vector<std::string>{"Sub"});
            EXPECT_EQ(g_conflictManager.FindObject(tree.Key("New/Sub"))->pass.size(), 3u);
            // The committed folder is removed by hand, so the comparison below holds for both
            // rounds and the second one starts without it.
            Tree::RemoveAll(tree.Path("New"));
        }
        EXPECT_EQ(tree.Take(), before);
    }
}

TEST_F(FolderOperationsTest, CreateFolderChecksItsUninstallRuleAndWarnsAboutAnExistingFolder)
{
    // An option message goes together with recursive uninstalling; with "defer" the element is
    // refused, and the next one, with "recursive", passes.
    CreateFolder* messageWithoutRecursive =
        Parse<CreateFolder>(R"(<create_folder path="New" uninstall="defer" option_message="Keep?"/>)");
    ASSERT_NE(messageWithoutRecursive, nullptr);
    const InstallerStatus refused = Validate(*messageWithoutRecursive);
    EXPECT_EQ(refused.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(refused.GetMessage(), "(UninstallInfo::ValidateForFolder)")) << refused.GetMessage();

    CreateFolder* recursive =
        Parse<CreateFolder>(R"(<create_folder path="New" uninstall="recursive" option_message="Keep?"/>)");
    ASSERT_NE(recursive, nullptr);
    EXPECT_EQ(Validate(*recursive).GetLevel(), SUCCESS);

    // A folder that is already there gives a warning and not an error, and the commit then leaves
    // its contents alone.
    CreateFolder* existing = Parse<CreateFolder>(R"(<create_folder path="full"/>)");
    ASSERT_NE(existing, nullptr);
    const InstallerStatus warned = Check(*existing);
    EXPECT_EQ(warned.GetLevel(), WARNING);
    EXPECT_TRUE(Contains(warned.GetMessage(), "full") && Contains(warned.GetMessage(), "AlreadyExists>"))
        << warned.GetMessage();
    ASSERT_TRUE(Commit());
    EXPECT_EQ(tree.Take(), before);

    loaded = LoadFileListText(R"(<create_folder path="x" conflict="sometimes" uninstall="never"/>)");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(loaded.status.GetMessage(), "Unrecognized uninstall type \"never\"."));
    loaded = LoadFileListText(R"(<create_folder path="..\x"/>)");
    CreateFolder* escaping = FindOperation<CreateFolder>(*loaded.list);
    ASSERT_NE(escaping, nullptr);
    // The refused path is quoted with forward slashes, although the element was written with a
    // backslash.
    EXPECT_TRUE(Contains(Validate(*escaping).GetMessage(), "Invalid path \"../x\""));
    EXPECT_EQ(Check(*escaping).GetLevel(), ERROR);
    EXPECT_EQ(tree.Take(), before);
}

// ---------------------------------------------------------------------------
// must_exist

struct MustExistCase {
    const char* element;
    int32_t level;     // of the conflict check
    // Must equal the whole message; an empty text therefore means that there is no message at all.
    std::string text;  // its text
};

TEST_F(FolderOperationsTest, MustExistLooksAtTheDiskWhenNoArchiveIsOpen)
{
    // An item of the other kind counts as missing: a folder does not satisfy "file", nor a file
    // "folder". Of "warning" and "error" the one written last decides both level and text, so
    // warning then error gives "Stop" as an error, and the reverse order gives "w" as a warning.
    const std::vector<MustExistCase> cases = {
        {R"(<must_exist type="file" path="a.txt"/>)", SUCCESS, ""},
        {R"(<must_exist type="file" path="full\sub\y.txt"/>)", SUCCESS, ""},
        {R"(<must_exist type="folder" path="full\sub"/>)", SUCCESS, ""},
        {R"(<must_exist type="file" path="no\where.txt"/>)", ERROR, "<RequiredFileno/where.txtMissing>"},
        {R"(<must_exist type="file" path="empty"/>)", ERROR, "<RequiredFileemptyMissing>"},
        {R"(<must_exist type="folder" path="a.txt"/>)", ERROR, "<RequiredFoldera.txtMissing>"},
        {R"(<must_exist type="folder" path="gone" warning="Not there"/>)", WARNING, "Not there"},
        {R"(<must_exist type="file" path="gone" warning="w" error="Stop"/>)", ERROR, "Stop"},
        {R"(<must_exist type="file" path="gone" error="Stop" warning="w"/>)", WARNING, "w"},
        {R"(<must_exist type="file" path="a.txt" error="Stop"/>)", SUCCESS, ""},
    };
    for (const MustExistCase& row : cases) {
        SCOPED_TRACE(row.element);
        MustExist* operation = Parse<MustExist>(row.element);
        ASSERT_NE(operation, nullptr);
        // Existence is no matter for Validate: it passes even for the rows whose item is missing,
        // and the conflict check makes the decision.
        ASSERT_EQ(Validate(*operation).GetLevel(), SUCCESS);
        const InstallerStatus status = Check(*operation);
        EXPECT_EQ(status.GetLevel(), row.level);
        EXPECT_EQ(status.GetMessage(), row.text);
    }
    // The check only looks; no row may change the disk.
    EXPECT_EQ(tree.Take(), before);
}

TEST_F(FolderOperationsTest, MustExistNeedsAPathAndAType)
{
    // An unknown type leaves the type unset, so "{Kind}" ends with the same message as no type at
    // all. The level here is that of Validate.
    const std::vector<MustExistCase> cases = {
        {R"(<must_exist type="file"/>)", ERROR, "Path not specified. <ContactTechSupport> (MustExist::Validate)"},
        {R"(<must_exist path="a.txt"/>)", ERROR, "Type not specified. <ContactTechSupport> (MustExist::Validate)"},
        {R"(<must_exist path="a.txt" type="{Kind}"/>)", ERROR,
         "Type not specified. <ContactTechSupport> (MustExist::Validate)"},
    };
    for (const MustExistCase& row : cases) {
        SCOPED_TRACE(row.element);
        loaded = LoadFileListText(row.element);
        MustExist* operation = FindOperation<MustExist>(*loaded.list);
        ASSERT_NE(operation, nullptr);
        const InstallerStatus status = Validate(*operation);
        EXPECT_EQ(status.GetLevel(), row.level);
        EXPECT_EQ(status.GetMessage(), row.text);
    }
    loaded = LoadFileListText(R"(<must_exist path="a.txt" type="{Kind}"/>)");
    EXPECT_EQ(loaded.status.GetMessage(),
              "Unrecognized item type \"{Kind}\". <ContactTechSupport> (MustExist::SetItemType)");

    // A path that leaves the target folder is refused when the disk is asked.
    MustExist* escaping = Parse<MustExist>(R"(<must_exist type="file" path="..\..\etc\passwd"/>)");
    ASSERT_NE(escaping, nullptr);
    // Validate accepts this path, unlike the one of delete, which refuses it at that stage
    // already.
    ASSERT_EQ(Validate(*escaping).GetLevel(), SUCCESS);
    const InstallerStatus status = Check(*escaping);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(status.GetMessage(), "Invalid path \"../../etc/passwd\"")) << status.GetMessage();
}

TEST_F(FolderOperationsTest, MustExistLooksInTheOpenArchivesByTheUnjoinedName)
{
    VarnholtTest::PatchArchiveBuilder builder;
    builder.AddText("Data\\member.txt", "in the archive");
    const std::string path = tree.Path("game.krv");
    ASSERT_TRUE(builder.Write(path));
    // The archive file now lies in the tree, so the snapshot has to be taken again.
    before = tree.Take();

    // Members are found by the name as written, without the target folder in front and without
    // regard to letter case. An open archive takes the place of the disk: a.txt exists there and
    // still counts as missing. Folders cannot be asked for in an archive.
    const std::vector<MustExistCase> cases = {
        {R"(<must_exist type="file" path="Data\member.txt"/>)", SUCCESS, ""},
        {R"(<must_exist type="file" path="data\MEMBER.TXT"/>)", SUCCESS, ""},
        // On disk, not in the archive.
        {R"(<must_exist type="file" path="a.txt" warning="Not in the archive"/>)", WARNING, "Not in the archive"},
        {R"(<must_exist type="file" path="Data\other.txt"/>)", ERROR, "<RequiredFileData/other.txtMissing>"},
        {R"(<must_exist type="folder" path="Data"/>)", ERROR,
         "Only 'file' type is supported with an archive. <ContactTechSupport> (MustExist::ConflictCheck)"},
    };
    for (const MustExistCase& row : cases) {
        SCOPED_TRACE(row.element);
        MustExist* operation = Parse<MustExist>(row.element);
        ASSERT_NE(operation, nullptr);
        ASSERT_EQ(Validate(*operation).GetLevel(), SUCCESS);
        QFileArchive archive = nullptr;
        // Opened anew for each row, because the check closes the archive it was given. It is
        // pushed right before Check so that the lookup goes to the archive.
        ASSERT_TRUE(QFileOpenArchive(path.c_str(), 6001, 0, &archive));
        g_installerState.PushArchive(0, archive);
        const InstallerStatus status = Check(*operation);  // its end of phase closes the archive
        EXPECT_EQ(status.GetLevel(), row.level);
        EXPECT_EQ(status.GetMessage(), row.text);
    }
    EXPECT_EQ(tree.Take(), before);
}

}  // namespace
