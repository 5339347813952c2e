// The conflict manager's model: the state machine of one pass, the edge
// cases of registration, path normalisation and containment, symbolic links.
#include "ConflictManager.h"

#include "Support/FileFaults.h"
#include "Support/ConflictTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ConflictTest::EndsWith;
using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::InUseAnswer;
using Varnholt::Test::ScopedFileFaults;

// The registrations tried on the path "obj". addFileBelow registers "obj\child" instead, so "obj"
// is touched only as the parent folder the child needs.
enum class Op { addFile, addFolder, addFileBelow, deleteFile, deleteFolder };

// Registers in pass 1, the pass whose state StateOf reads by default. The add calls go through the
// OrWarn variants because these take the optional flag; the two deletions have no such flag and
// ignore it. Files are added with the replace rule and folders with the warn rule, so a folder
// already on disk gives the WARNING row of k_machine rather than having its contents erased.
InstallerStatus Apply(Op op, const Tree& tree, bool optional = false)
{
    const std::string key = tree.Key("obj");
    switch (op) {
    case Op::addFile:
        return g_conflictManager.AddFileOrWarn(1, key, g_normalUninstallInfo, g_replaceConflictResolution, optional);
    case Op::addFolder:
        return g_conflictManager.AddFolderOrWarn(1, key, g_normalUninstallInfo, g_warnConflictResolution, optional);
    case Op::addFileBelow:
        return g_conflictManager.AddFileOrWarn(1, key + "\\child", g_normalUninstallInfo, g_replaceConflictResolution,
                                               optional);
    case Op::deleteFile:
        return g_conflictManager.DeleteFile(1, key);
    case Op::deleteFolder:
        return g_conflictManager.DeleteFolder(1, key);
    }
    // Reached only for a value outside the enumerators, since each case above returns.
    return InstallerStatus();
}

// Sets "obj" up in the state of pass 1: what is on disk, then the
// registrations of the same pass that lead there.
void Prepare(ObjectState state, const Tree& tree)
{
    // The disk must hold what the object was before the pass: 'f' a file, 'd' a folder, 'n'
    // nothing. fileWillBeReplacedByFolder therefore starts from a file and
    // folderWillBeReplacedByFile from a folder, while nothingIsHere and the two "WillBeCreated"
    // states start from an empty tree.
    const char disk = (state == fileWillBeRemoved || state == fileWillBeReplacedByFile ||
                       state == fileWillBeReplacedByFolder || state == fileIsHere)
                          ? 'f'
                      : (state == folderWillBeRemoved || state == folderWillBeReplacedByFile || state == folderIsHere)
                          ? 'd'
                          : 'n';
    if (disk == 'f')
        tree.Write("obj", "old");
    if (disk == 'd')
        tree.Mkdir("obj");
    std::vector<Op> ops;
    // A change of type takes two registrations in this order: adding a folder on fileIsHere, or a
    // file on folderIsHere, is refused, so the deletion has to come first. The default covers
    // nothingIsHere, fileIsHere and folderIsHere, which the disk alone produces without a
    // registration.
    switch (state) {
    case fileWillBeRemoved: ops = {Op::deleteFile}; break;
    case fileWillBeCreated: ops = {Op::addFile}; break;
    case fileWillBeReplacedByFile: ops = {Op::addFile}; break;
    case fileWillBeReplacedByFolder: ops = {Op::deleteFile, Op::addFolder}; break;
    case folderWillBeRemoved: ops = {Op::deleteFolder}; break;
    case folderWillBeCreated: ops = {Op::addFolder}; break;
    case folderWillBeReplacedByFile: ops = {Op::deleteFolder, Op::addFile}; break;
    default: break;
    }
    // A failed ASSERT leaves only this helper, not the calling test, so a caller that depends on
    // the state has to check it with StateOf afterwards.
    for (Op op : ops)
        ASSERT_FALSE(Apply(op, tree).IsFatal());
}

// The working path is asked for its side effect: the query makes the object known and carries its
// entries forward up to the given pass. Without it FindObject could return null for an object
// nobody has registered yet, or the vector, which is indexed by pass number, could be too short.
ObjectState StateOf(const Tree& tree, int pass = 1)
{
    g_conflictManager.GetWorkingPath(pass, tree.Key("obj"));
    return g_conflictManager.FindObject(tree.Key("obj"))->pass[size_t(pass)].state;
}

// One transition: in state before, op must answer with exactly this level and a text ending in
// tail, and leave the object in state after.
struct MachineRow {
    ObjectState before;
    Op op;
    ObjectState after;
    int32_t level;
    const char* tail;  // the end of the text ("" for SUCCESS)
};

// The transitions of one pass: every state × every registration.
const MachineRow k_machine[] = {
    {nothingIsHere, Op::addFile, fileWillBeCreated, SUCCESS, ""},
    {fileWillBeRemoved, Op::addFile, fileWillBeReplacedByFile, SUCCESS, ""},
    {fileWillBeCreated, Op::addFile, fileWillBeCreated, SUCCESS, ""},
    {fileWillBeReplacedByFile, Op::addFile, fileWillBeReplacedByFile, SUCCESS, ""},
    {folderWillBeReplacedByFile, Op::addFile, folderWillBeReplacedByFile, SUCCESS, ""},
    {fileWillBeReplacedByFolder, Op::addFile, fileWillBeReplacedByFolder, ERROR, "(ConflictManager::AddFile)"},
    {folderWillBeCreated, Op::addFile, folderWillBeCreated, ERROR, "(ConflictManager::AddFile)"},
    {folderIsHere, Op::addFile, folderIsHere, ERROR, "(ConflictManager::AddFile)"},
    {fileIsHere, Op::addFile, fileWillBeReplacedByFile, SUCCESS, ""},
    {folderWillBeRemoved, Op::addFile, folderWillBeReplacedByFile, SUCCESS, ""},

    {nothingIsHere, Op::addFolder, folderWillBeCreated, SUCCESS, ""},
    {fileWillBeRemoved, Op::addFolder, fileWillBeReplacedByFolder, SUCCESS, ""},
    {fileWillBeCreated, Op::addFolder, fileWillBeCreated, ERROR, "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {fileWillBeReplacedByFile, Op::addFolder, fileWillBeReplacedByFile, ERROR,
     "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {folderWillBeReplacedByFile, Op::addFolder, folderWillBeReplacedByFile, ERROR,
     "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {fileWillBeReplacedByFolder, Op::addFolder, fileWillBeReplacedByFolder, SUCCESS, ""},
    {folderWillBeCreated, Op::addFolder, folderWillBeCreated, SUCCESS, ""},
    {folderIsHere, Op::addFolder, folderIsHere, WARNING, "AlreadyExists>"},
    {fileIsHere, Op::addFolder, fileIsHere, ERROR, "(ConflictManager::CreateFoldersForPath)"},
    {folderWillBeRemoved, Op::addFolder, folderIsHere, SUCCESS, ""},

    {nothingIsHere, Op::addFileBelow, folderWillBeCreated, SUCCESS, ""},
    {fileWillBeRemoved, Op::addFileBelow, fileWillBeReplacedByFolder, SUCCESS, ""},
    {fileWillBeCreated, Op::addFileBelow, fileWillBeCreated, ERROR,
     "(ConflictManager::CreateFoldersForPath/overlapping)"},
    {fileIsHere, Op::addFileBelow, fileIsHere, ERROR, "(ConflictManager::CreateFoldersForPath)"},
    {folderWillBeRemoved, Op::addFileBelow, folderIsHere, SUCCESS, ""},
    {folderIsHere, Op::addFileBelow, folderIsHere, SUCCESS, ""},

    {nothingIsHere, Op::deleteFile, nothingIsHere, WARNING, "(ConflictManager::DeleteFile/missing)"},
    {fileWillBeRemoved, Op::deleteFile, fileWillBeRemoved, SUCCESS, ""},
    {fileWillBeCreated, Op::deleteFile, fileWillBeCreated, ERROR, "(ConflictManager::DeleteFile)"},
    {fileWillBeReplacedByFile, Op::deleteFile, fileWillBeReplacedByFile, ERROR, "(ConflictManager::DeleteFile)"},
    {folderWillBeReplacedByFile, Op::deleteFile, folderWillBeReplacedByFile, ERROR, "(ConflictManager::DeleteFile)"},
    {fileWillBeReplacedByFolder, Op::deleteFile, fileWillBeReplacedByFolder, ERROR,
     "(ConflictManager::DeleteFile/folder)"},
    {folderWillBeCreated, Op::deleteFile, folderWillBeCreated, ERROR, "(ConflictManager::DeleteFile/folder)"},
    {folderIsHere, Op::deleteFile, folderIsHere, ERROR, "(ConflictManager::DeleteFile/folder)"},
    {fileIsHere, Op::deleteFile, fileWillBeRemoved, SUCCESS, ""},
    {folderWillBeRemoved, Op::deleteFile, folderWillBeRemoved, WARNING, "(ConflictManager::DeleteFile/missing)"},

    {nothingIsHere, Op::deleteFolder, nothingIsHere, WARNING, "(ConflictManager::DeleteFolder/missing)"},
    {fileWillBeRemoved, Op::deleteFolder, fileWillBeRemoved, WARNING, "(ConflictManager::DeleteFolder/missing)"},
    {fileWillBeCreated, Op::deleteFolder, fileWillBeCreated, ERROR, "(ConflictManager::DeleteFolder/file)"},
    {fileWillBeReplacedByFile, Op::deleteFolder, fileWillBeReplacedByFile, ERROR,
     "(ConflictManager::DeleteFolder/file)"},
    {folderWillBeReplacedByFile, Op::deleteFolder, folderWillBeReplacedByFile, ERROR,
     "(ConflictManager::DeleteFolder/file)"},
    {fileIsHere, Op::deleteFolder, fileIsHere, ERROR, "(ConflictManager::DeleteFolder/file)"},
    {fileWillBeReplacedByFolder, Op::deleteFolder, fileWillBeReplacedByFolder, ERROR,
     "(ConflictManager::DeleteFolder)"},
    {folderWillBeCreated, Op::deleteFolder, folderWillBeCreated, ERROR, "(ConflictManager::DeleteFolder)"},
    {folderIsHere, Op::deleteFolder, folderWillBeRemoved, SUCCESS, ""},
    {folderWillBeRemoved, Op::deleteFolder, folderWillBeRemoved, SUCCESS, ""},
};

// Traced for fileIsHere with addFile: Prepare writes "obj" and registers nothing, StateOf confirms
// fileIsHere, Apply answers SUCCESS, the state becomes fileWillBeReplacedByFile, and the disk
// still lists just "obj".
TEST(ConflictManagerModel, EveryStateTimesEveryRegistration)
{
    int index = 0;
    for (const MachineRow& row : k_machine) {
        SCOPED_TRACE("row " + std::to_string(index++));
        // A new tree and session for each row, so that neither files nor registrations of one row
        // reach the next.
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        Prepare(row.before, tree);
        // Proves that Prepare got where the row starts; otherwise the result below would belong to
        // another transition.
        ASSERT_EQ(StateOf(tree), row.before);
        const InstallerStatus status = Apply(row.op, tree);
        EXPECT_EQ(status.GetLevel(), row.level) << status.GetMessage();
        EXPECT_TRUE(EndsWith(status.GetMessage(), row.tail)) << status.GetMessage();
        // The rows with ERROR or WARNING name the same state before and after, so this also checks
        // that a refused or pointless registration leaves the object as it was.
        EXPECT_EQ(StateOf(tree), row.after);
        // A registration never writes.
        EXPECT_EQ(tree.List(""), (row.before == fileIsHere || row.before == folderIsHere ||
                                  row.before == fileWillBeRemoved || row.before == folderWillBeRemoved ||
                                  row.before == fileWillBeReplacedByFile || row.before == fileWillBeReplacedByFolder ||
                                  row.before == folderWillBeReplacedByFile)
                                     ? std::vector<std::string>{"obj"}
                                     : std::vector<std::string>{});
    }
}

// Covers what k_machine leaves out: a file system that reports the object as in use, and optional
// registrations, where the same conflict with the same text end is lowered from ERROR to WARNING.
TEST(ConflictManagerModel, ReadOnlyAndOptionalVariants)
{
    struct Row {
        const char* name;
        ObjectState before;
        Op op;
        bool inUse;
        bool optional;
        int32_t level;
        const char* tail;
    };
    const Row rows[] = {
        {"replace in use", fileIsHere, Op::addFile, true, false, ERROR, "IsReadOnly>"},
        {"replace in use, optional", fileIsHere, Op::addFile, true, true, WARNING, "IsReadOnly>"},
        {"delete in use", fileIsHere, Op::deleteFile, true, false, ERROR, "(ConflictManager::DeleteFile)"},
        {"delete folder in use", folderIsHere, Op::deleteFolder, true, false, ERROR,
         "(ConflictManager::DeleteFolder)"},
        {"file on folder, optional", folderIsHere, Op::addFile, false, true, WARNING, "(ConflictManager::AddFile)"},
        {"folder on file, optional", fileIsHere, Op::addFolder, false, true, WARNING,
         "(ConflictManager::CreateFoldersForPath)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        // The fault is installed for every row to keep the rows alike; a row that is not in use
        // gives it a name other than "obj".
        ScopedFileFaults faults({InUseAnswer(row.inUse ? "obj" : "never-matches")});
        // The rows start from fileIsHere or folderIsHere, so Prepare only writes to the disk and
        // registers nothing that the in-use answer could disturb.
        Prepare(row.before, tree);
        const InstallerStatus status = Apply(row.op, tree, row.optional);
        EXPECT_EQ(status.GetLevel(), row.level) << status.GetMessage();
        EXPECT_TRUE(EndsWith(status.GetMessage(), row.tail)) << status.GetMessage();
    }
}

// Two rounds on one tree, each in its own session: first with "file.temp" free, then with it
// taken. The order matters because the blocking file stays on disk once written.
TEST(ConflictManagerModel, SameFileAddedTwiceKeepsItsStateAndWorkingName)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    for (bool taken : {false, true}) {
        Session session(tree.Root());
        if (taken)
            tree.Write("file.temp", "in the way");
        const std::string key = tree.Key("file");
        ASSERT_FALSE(g_conflictManager.AddFile(1, key, g_normalUninstallInfo, g_replaceConflictResolution, false).IsFatal());
        const std::string first = g_conflictManager.GetWorkingPath(1, key);
        // The second registration must not pick a new working name. Whoever asked for the path
        // after the first one may already be writing there.
        ASSERT_FALSE(g_conflictManager.AddFile(1, key, g_normalUninstallInfo, g_replaceConflictResolution, false).IsFatal());
        EXPECT_EQ(g_conflictManager.GetWorkingPath(1, key), first);
        EXPECT_EQ(g_conflictManager.FindObject(key)->pass[1].state, fileWillBeCreated);
        if (taken) {
            // "name.%08x.temp" when "name.temp" is taken beside the path.
            const std::string name = first.substr(first.rfind('\\') + 1);
            // The eight hex digits are not compared, only the length, 4 + 1 + 8 + 5 = 18
            // characters, and the "file." start. That is enough to tell the name from the plain
            // "file.temp" with its 9.
            EXPECT_EQ(name.size(), std::string("file.12345678.temp").size()) << name;
            EXPECT_EQ(name.substr(0, 5), "file.");
        } else {
            EXPECT_EQ(first, key + ".temp");
        }
    }
}

// Each block opens its own session, so registrations do not carry over, but all of them share the
// tree; a block therefore uses its own names or removes what it wrote.
TEST(ConflictManagerModel, EdgeCasesOfRegistration)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    {
        SCOPED_TRACE("deleting a file a previous pass created");
        Session session(tree.Root());
        const std::string key = tree.Key("made");
        ASSERT_EQ(g_conflictManager.AddFile(1, key, g_normalUninstallInfo, g_replaceConflictResolution, false).GetLevel(),
                  SUCCESS);
        // Nothing is on disk at this path, yet the deletion is no "missing" warning: pass 2 starts
        // from the outcome of pass 1, which is a file.
        EXPECT_EQ(g_conflictManager.DeleteFile(2, key).GetLevel(), SUCCESS);
        EXPECT_EQ(g_conflictManager.FindObject(key)->pass[2].state, fileWillBeRemoved);
        // Before pass 2 the file is still where pass 1 put it, at its working name, so a reader in
        // pass 2 must be sent to "made.temp" and not to "made".
        EXPECT_EQ(g_conflictManager.GetWorkingPathBeforePass(2, key), key + ".temp");
    }
    {
        SCOPED_TRACE("a file added below a folder the same pass deletes");
        tree.Mkdir("folder");
        tree.Write("folder/old", "old");
        Session session(tree.Root());
        ASSERT_EQ(g_conflictManager.DeleteFolder(1, tree.Key("folder")).GetLevel(), SUCCESS);
        // Deleting a folder also registers the deletion of what the disk holds below it.
        EXPECT_EQ(g_conflictManager.FindObject(tree.Key("folder/old"))->pass[1].state, fileWillBeRemoved);
        ASSERT_EQ(g_conflictManager.AddFile(1, tree.Key("folder/new"), g_normalUninstallInfo,
                                            g_replaceConflictResolution, false)
                      .GetLevel(),
                  SUCCESS);
        // The new child needs its parent, so the folder's own removal is withdrawn. The removal of
        // its old contents stands, as the next check shows: the result is the old folder holding
        // only "new".
        EXPECT_EQ(g_conflictManager.FindObject(tree.Key("folder"))->pass[1].state, folderIsHere);
        EXPECT_EQ(g_conflictManager.FindObject(tree.Key("folder/old"))->pass[1].state, fileWillBeRemoved);
        Tree::RemoveAll(tree.Path("folder"));
    }
    {
        SCOPED_TRACE("a file where the pass created a folder: the two-part text");
        Session session(tree.Root());
        ASSERT_EQ(g_conflictManager.AddFolder(1, tree.Key("dir"), g_normalUninstallInfo, g_warnConflictResolution, false)
                      .GetLevel(),
                  SUCCESS);
        const InstallerStatus status =
            g_conflictManager.AddFile(1, tree.Key("dir"), g_normalUninstallInfo, g_replaceConflictResolution, false);
        EXPECT_EQ(status.GetLevel(), ERROR);
        // The text has two parts, what could not be done and why. The first is looked for
        // anywhere, the second at the end, where the folder's name "dir" stands inside the
        // message.
        EXPECT_NE(status.GetMessage().find("CouldntCreateFile"), std::string::npos) << status.GetMessage();
        EXPECT_TRUE(EndsWith(status.GetMessage(), "<FolderdirAlreadyExists> (ConflictManager::AddFile)"))
            << status.GetMessage();
    }
    {
        SCOPED_TRACE("pass 0");
        Session session(tree.Root());
        // The four calls run while the list is built, before the first check, and the list lives
        // until the loop ends, so the references stay valid.
        for (const InstallerStatus& status :
             {g_conflictManager.AddFile(0, tree.Key("x"), g_normalUninstallInfo, g_replaceConflictResolution, false),
              g_conflictManager.AddFolder(0, tree.Key("x"), g_normalUninstallInfo, g_replaceConflictResolution, false),
              g_conflictManager.DeleteFile(0, tree.Key("x")), g_conflictManager.DeleteFolder(0, tree.Key("x"))}) {
            EXPECT_EQ(status.GetLevel(), ERROR);
            // rfind with position 0 can match only at the start, so this is a test for the
            // beginning of the text; the method's name after "::" differs between the four.
            EXPECT_EQ(status.GetMessage().rfind("File operations must be wrapped inside a <pass> block. "
                                                "(ConflictManager::",
                                                0),
                      0u)
                << status.GetMessage();
        }
        // Pass 0 is refused before an object is made for the path.
        EXPECT_TRUE(g_conflictManager.Objects().empty());
    }
}

// Order is judged by changes, not by the highest pass seen: entries that a query carried forward
// may still be overtaken, an entry that a registration changed may not.
TEST(ConflictManagerModel, RegistrationsOutOfPassOrderAreRefused)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    const std::string key = tree.Key("x");
    // A query of a later pass only carries the outcome forward: no refusal.
    g_conflictManager.GetWorkingPath(3, key);
    EXPECT_EQ(g_conflictManager.AddFile(2, key, g_normalUninstallInfo, g_replaceConflictResolution, false).GetLevel(),
              SUCCESS);
    // Type 1 is a file. The entry of pass 3 was made by the query while nothing was there, so the
    // registration in pass 2 must have renewed it.
    EXPECT_EQ(g_conflictManager.GetObjectTypeAfterPass(3, key), 1);
    ASSERT_EQ(g_conflictManager.DeleteFile(3, key).GetLevel(), SUCCESS);
    // An earlier pass after a later one changed the object.
    const InstallerStatus status =
        g_conflictManager.AddFile(1, key, g_normalUninstallInfo, g_replaceConflictResolution, false);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(), "Passes must be registered in order. (ConflictManager::AddFile)");
    // The refused call must not disturb the later pass either.
    EXPECT_EQ(g_conflictManager.FindObject(key)->pass[3].state, fileWillBeRemoved);
}

// The link points to a folder outside the tree. Treating it as a folder would let registrations,
// and later the resolution, reach files outside the install folder.
TEST(ConflictManagerModel, ALinkInsideTheInstallFolderIsAFileObject)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Tree outside;
    ASSERT_TRUE(outside.Valid());
    outside.Mkdir("folder");
    outside.Write("folder/precious", "keep");
    tree.Symlink(outside.Path("folder"), "link");
    Session session(tree.Root());
    EXPECT_EQ(g_conflictManager.GetObjectTypeBeforePass(1, tree.Key("link")), 1);
    // Nothing can be registered through it.
    EXPECT_EQ(g_conflictManager.AddFile(1, tree.Key("link/precious"), g_normalUninstallInfo,
                                        g_replaceConflictResolution, false)
                  .GetLevel(),
              ERROR);
    ASSERT_EQ(g_conflictManager.AddFile(2, tree.Key("link"), g_normalUninstallInfo, g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    std::vector<InstallerStatus> statuses;
    // Objects are created at their working names first, then the resolution moves them to their
    // final paths; the calls need this order.
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses));
    // Following the link would still report a folder here. The link itself has been replaced by
    // the new file, its target is untouched, and no working or trash name is left beside it.
    EXPECT_FALSE(tree.IsFolder("link"));
    EXPECT_EQ(outside.Read("folder/precious"), "keep");
    EXPECT_EQ(tree.List(""), std::vector<std::string>{"link"});
}

// A chain of folders depth deep below "deep", the innermost empty.
void MakeChain(const Tree& tree, int depth)
{
    // Depth 2 makes "deep", "deep/d1" and "deep/d1/d2": "deep" itself is not counted. Each folder
    // is made before the one inside it.
    std::string path = "deep";
    tree.Mkdir(path);
    for (int level = 1; level <= depth; ++level) {
        path += "/d" + std::to_string(level);
        tree.Mkdir(path);
    }
}

// Tests both sides of the limit: with 14 levels below "deep" the deletion is accepted, with 15 it
// is refused as an error instead of being registered for only part of the contents.
TEST(ConflictManagerModel, ReplacedFolderIsExaminedFourteenLevelsDeep)
{
    for (int depth : {14, 15}) {
        SCOPED_TRACE(depth);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        MakeChain(tree, depth);
        Session session(tree.Root());
        const InstallerStatus status = g_conflictManager.DeleteFolder(1, tree.Key("deep"));
        if (depth == 14) {
            EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        } else {
            EXPECT_EQ(status.GetLevel(), ERROR);
            EXPECT_TRUE(EndsWith(status.GetMessage(), "(ConflictManager::FindObjectsRecursive/too deep)"));
        }
    }
}

TEST(ConflictManagerModel, ReplaceRuleCoversUnnamedFilesAndRemovesLinksAsLinks)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Tree outside;
    ASSERT_TRUE(outside.Valid());
    outside.Write("precious", "keep");
    tree.Mkdir("game");
    tree.Write("game/unnamed", "x");
    tree.Mkdir("game/sub");
    tree.Write("game/sub/deeper", "y");
    tree.Symlink(outside.Root(), "game/away");
    Session session(tree.Root());
    const InstallerStatus status =
        g_conflictManager.AddFolder(1, tree.Key("game"), g_normalUninstallInfo, g_replaceConflictResolution, false);
    // A warning, not a refusal: the registration holds, and the states below show that everything
    // found in the folder is now marked for removal.
    EXPECT_EQ(status.GetLevel(), WARNING);
    EXPECT_TRUE(EndsWith(status.GetMessage(), "<FolderContentsWillBeErased>")) << status.GetMessage();
    EXPECT_EQ(g_conflictManager.FindObject(tree.Key("game/unnamed"))->pass[1].state, fileWillBeRemoved);
    EXPECT_EQ(g_conflictManager.FindObject(tree.Key("game/sub"))->pass[1].state, folderWillBeRemoved);
    EXPECT_EQ(g_conflictManager.FindObject(tree.Key("game/away"))->pass[1].state, fileWillBeRemoved);
    // The walk did not go through the link.
    EXPECT_EQ(g_conflictManager.FindObject(tree.Key("game/away/precious")), nullptr);

    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << (statuses.empty() ? "" : statuses[0].GetMessage());
    // The streamed message is evaluated only when the check fails, that is when statuses has an
    // element, so the index is never used on an empty vector.
    EXPECT_TRUE(statuses.empty()) << statuses[0].GetMessage();
    // The folder itself stays and only its contents go, the link among them; the file behind the
    // link is checked next.
    EXPECT_EQ(tree.List("game"), std::vector<std::string>{});
    EXPECT_EQ(outside.Read("precious"), "keep");
}

// Needs a file system that tells "A" from "a". The manager's keys ignore case, so the file and the
// folder fall on one object that cannot be both. Which of them is reported depends on the order in
// which the folder is listed, hence the two accepted endings.
TEST(ConflictManagerModel, CaseCollisionOnDiskIsAPhantom)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    tree.Mkdir("game");
    tree.Write("game/A", "file");
    tree.Mkdir("game/a");
    Session session(tree.Root());
    const InstallerStatus status = g_conflictManager.DeleteFolder(1, tree.Key("game"));
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_TRUE(EndsWith(status.GetMessage(), "/phantom folder)") || EndsWith(status.GetMessage(), "/phantom file)"))
        << status.GetMessage();
}

TEST(ConflictManagerModel, PathsAreNormalisedAndContained)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    {
        Session session(tree.Root());
        const std::string expected = tree.Key("a") + "\\b";
        // Each spelling must reduce to "\a\b" below the root: a "." part, an empty part, a part
        // undone by "..", forward slashes and trailing separators. In "\a\x\..\b" the ".." takes
        // away "x" and leaves "a" and "b".
        for (const char* tail : {"\\a\\.\\b", "\\a\\\\b", "\\a\\x\\..\\b", "/a/b/", "\\a\\b\\\\"}) {
            SCOPED_TRACE(tail);
            const std::string path = ToBackslashPath(tree.Root()) + tail;
            // Before pass 0 nothing has been moved to a working name, so the answer is the
            // normalised path itself.
            EXPECT_EQ(g_conflictManager.GetWorkingPathBeforePass(0, path), expected);
        }
        ASSERT_EQ(g_conflictManager.AddFile(1, ToBackslashPath(tree.Root()) + "\\a\\.\\b", g_normalUninstallInfo,
                                            g_replaceConflictResolution, false)
                      .GetLevel(),
                  SUCCESS);
        EXPECT_EQ(g_conflictManager.FindObject(expected)->pass[1].state, fileWillBeCreated);
        // The folder "a" is made in the same pass, so the file lies in its
        // working folder.
        EXPECT_EQ(g_conflictManager.GetWorkingPath(1, ToBackslashPath(tree.Root()) + "/a/x/../b"),
                  tree.Key("a.temp") + "\\b.temp");
    }
    struct Row {
        const char* name;
        std::string path;
    };
    // The first path climbs with ".." where no part is left to remove, so it is bad by its
    // spelling alone. The second is well formed but leaves the install folder. The third begins
    // with the same characters as the root and would pass a plain prefix comparison that did not
    // look for a separator.
    const Row refused[] = {
        {"above the root", "\\..\\..\\" + ToBackslashPath(tree.Root()).substr(1) + "\\x"},
        {"outside", ToBackslashPath(tree.Root()) + "\\..\\elsewhere"},
        {"a sibling with the same start", ToBackslashPath(tree.Root()) + "-other\\x"},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        // Without an install path there is no folder to stay inside, so only the path that climbs
        // above the root is still refused.
        for (bool installPath : {true, false}) {
            Session session(installPath ? tree.Root() : "");
            // The calls run in the order written and in rising passes, 1 to 4. Where the path is
            // accepted they form a valid history of one object, file added, file deleted, folder
            // added, folder deleted, and none is refused for its order.
            const InstallerStatus statuses[] = {
                g_conflictManager.AddFile(1, row.path, g_normalUninstallInfo, g_replaceConflictResolution, false),
                g_conflictManager.DeleteFile(2, row.path),
                g_conflictManager.AddFolder(3, row.path, g_normalUninstallInfo, g_replaceConflictResolution, false),
                g_conflictManager.DeleteFolder(4, row.path),
            };
            const char* tails[] = {"(ConflictManager::AddFile/outside)", "(ConflictManager::DeleteFile/outside)",
                                   "(ConflictManager::AddFolder/outside)", "(ConflictManager::DeleteFolder/outside)"};
            const bool lexicallyBad = std::string(row.name) == "above the root";
            for (int i = 0; i < 4; ++i) {
                if (installPath || lexicallyBad) {
                    EXPECT_EQ(statuses[i].GetLevel(), ERROR) << i;
                    EXPECT_TRUE(EndsWith(statuses[i].GetMessage(), tails[i])) << statuses[i].GetMessage();
                } else {
                    EXPECT_LE(statuses[i].GetLevel(), WARNING) << statuses[i].GetMessage();
                }
            }
            // A refused path may leave an object behind, but with the entry for pass 0 alone: no
            // pass was registered on it.
            if (installPath || lexicallyBad) {
                for (const auto& [key, object] : g_conflictManager.Objects())
                    EXPECT_EQ(object.pass.size(), 1u) << key;
            }
        }
    }
    {
        SCOPED_TRACE("relative paths");
        Session session(tree.Root());
        const InstallerStatus status =
            g_conflictManager.AddFile(1, "relative\\x", g_normalUninstallInfo, g_replaceConflictResolution, false);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_TRUE(EndsWith(status.GetMessage(), "(IsAbsolutePath/path is not absolute)"));
        // Queries are more lenient than registrations with a relative path: it comes back
        // unchanged, has type 0 and counts as neither created nor changed. IsFolderEmpty, which
        // returns a status, reports an error.
        EXPECT_EQ(g_conflictManager.GetWorkingPath(1, "relative\\x"), "relative\\x");
        EXPECT_EQ(g_conflictManager.GetWorkingPathBeforePass(2, "x"), "x");
        EXPECT_EQ(g_conflictManager.GetObjectTypeAfterPass(1, "x"), 0);
        EXPECT_FALSE(g_conflictManager.IsCreatedFileInPass(1, "x"));
        EXPECT_FALSE(g_conflictManager.IsChangedInLaterPass(1, "x"));
        bool empty = false;
        EXPECT_EQ(g_conflictManager.IsFolderEmpty(1, "x", &empty).GetLevel(), ERROR);
        // Neither the refused registration nor the queries may enter a relative path among the
        // objects.
        EXPECT_TRUE(g_conflictManager.Objects().empty());
    }
    {
        SCOPED_TRACE("1024 characters");
        Session session(tree.Root());
        // The name alone has 1024 characters; Key puts the root in front, so the whole path is
        // longer still.
        const std::string name(1024, 'n');
        const InstallerStatus status =
            g_conflictManager.AddFile(1, tree.Key(name), g_normalUninstallInfo, g_replaceConflictResolution, false);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(status.GetMessage().find("PathTooLong"), std::string::npos);
    }
}

// A second tree stands in for an uninstall location apart from the install folder. Without the
// setting below, a path in it would be refused as outside.
TEST(ConflictManagerModel, WriteFoldersIncludeTheUninstallLocation)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Tree other;
    ASSERT_TRUE(other.Valid());
    Session session(tree.Root());
    // The trailing slash is deliberate: the location has to match its files with a separator at
    // its end too.
    g_installerState.SetString(k_uninstallLocation, other.Root() + "/");
    EXPECT_EQ(g_conflictManager.AddFile(1, other.Key("Uninstall.xml"), g_normalUninstallInfo,
                                        g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    // Case is ignored in the comparison.
    EXPECT_EQ(g_conflictManager.AddFile(1, ToUpperCase(tree.Key("y")), g_normalUninstallInfo,
                                        g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
}

TEST(ConflictManagerModel, FolderEmptinessAndMapOrder)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    tree.Mkdir("f");
    tree.Write("f/only", "x");
    Session session(tree.Root());
    // Set to the opposite of the expected answer, so the check below passes only if the call
    // really writes its result. Before the second call it is false for the same reason.
    bool empty = true;
    EXPECT_EQ(g_conflictManager.IsFolderEmpty(1, tree.Key("f"), &empty).GetLevel(), SUCCESS);
    EXPECT_FALSE(empty);
    ASSERT_EQ(g_conflictManager.DeleteFile(1, tree.Key("f/only")).GetLevel(), SUCCESS);
    // The file is still on disk, as a registration does not delete it. Emptiness is judged by the
    // outcome of the pass.
    EXPECT_EQ(g_conflictManager.IsFolderEmpty(1, tree.Key("f"), &empty).GetLevel(), SUCCESS);
    EXPECT_TRUE(empty);
    // Ordered ignoring case, whatever the locale: a folder before its contents.
    LessIgnoringAsciiCase less;
    // A path sorts before any longer path that begins with it, so walking the map meets a folder
    // before its contents. The third check and its mirror image are both false when two spellings
    // differ only in case, which makes them one key.
    EXPECT_TRUE(less("\\A", "\\a\\b"));
    EXPECT_FALSE(less("\\B", "\\a"));
    EXPECT_FALSE(less("\\a", "\\A"));
    // 'Z' sorts as 'z', after '_', as strcasecmp has it.
    EXPECT_FALSE(less("\\Z", "\\_"));
    // The character '_' has code 95, between 'Z' with 90 and 'z' with 122. Folding to lower case
    // puts it before the letter, folding to upper case would put it after, so this pair shows
    // which way the comparison folds.
    EXPECT_TRUE(less("\\_", "\\Z"));
}

}  // namespace
