// The conflict manager on disk: multi-pass runs checked by snapshots before,
// after the commit and after a rollback; faults during resolution; creation
// and un-creation; withdrawal of failed outputs; the order of syncs; modes.
#include "ConflictManager.h"

#include "Support/ConflictTree.h"
#include "Support/FileFaults.h"
#include "Support/RecordingBridge.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace File = Varnholt::File;
using ConflictTest::EndsWith;
using ConflictTest::Session;
using ConflictTest::WriteOutput;
using ConflictTest::Tree;
using Varnholt::Test::FileFault;
using Varnholt::Test::MoveFault;
using Varnholt::Test::RecordedCall;
using Varnholt::Test::ScopedCallRecord;
using Varnholt::Test::ScopedFileFaults;

// Moves an errno value into the range the file layer uses for host errors, so that an injected
// fault looks like a real refusal by the system.
int32_t Host(int error) { return Varnholt::Error::kHostErrorBase + error; }

// Registers one file under the tree's root with the uninstall information and conflict resolution
// these tests share. It returns the status unchecked, because some callers expect something other
// than the defaults and each asserts on the level itself.
InstallerStatus AddFile(const Tree& tree, int32_t pass, const std::string& relative, bool optional = false)
{
    return g_conflictManager.AddFileOrWarn(pass, tree.Key(relative), g_normalUninstallInfo,
                                           g_replaceConflictResolution, optional);
}


// Joins the statuses one to a line, to be streamed into a failed assertion. Without it a failure
// would show just a count or a false result.
std::string Texts(const std::vector<InstallerStatus>& statuses)
{
    std::string text;
    for (const InstallerStatus& status : statuses)
        text += std::string(status.GetLevelName()) + " " + status.GetMessage() + "\n";
    return text;
}

// Cuts the root and the slash after it from each path, so expectations can be written relative to
// the tree. With the root "/t/x" (4 characters), "/t/x/g/a" is cut at 5 and gives "g/a". Each
// entry must lie below the root: for a shorter path, or the root itself, substr throws. The list's
// own order is kept.
std::vector<std::string> Keys(const NetChangeList& list, const Tree& tree)
{
    std::vector<std::string> keys;
    for (const auto& entry : list)
        keys.push_back(ToSlashPath(entry.first).substr(tree.Root().size() + 1));
    return keys;
}

// The order of the fields is the order of the six NetChanges arguments. The scenario tables fill
// them by position, so {{}, {"f"}, {}, {}, {}, {}} means one replaced file; changing the order
// here would silently change what the tables expect.
struct Net {
    std::vector<std::string> installedFiles, replacedFiles, deletedFiles, installedFolders, replacedFolders,
        deletedFolders;
    // Compares the vectors element by element, so the order within a list counts as well as its
    // contents.
    bool operator==(const Net& other) const = default;
};

// Reads the changes as worked out by the manager from its registrations, and strips the root so
// that results from different temporary trees can be compared.
Net NetOf(const Tree& tree)
{
    NetChangeList lists[6];
    g_conflictManager.NetChanges(lists[0], lists[1], lists[2], lists[3], lists[4], lists[5]);
    return {Keys(lists[0], tree), Keys(lists[1], tree), Keys(lists[2], tree),
            Keys(lists[3], tree), Keys(lists[4], tree), Keys(lists[5], tree)};
}

// Lets the test library print both sides when two Net values differ. The six brackets come in
// field order, and an empty list prints as "[] ".
std::ostream& operator<<(std::ostream& out, const Net& net)
{
    const std::vector<std::string>* lists[] = {&net.installedFiles,   &net.replacedFiles,   &net.deletedFiles,
                                               &net.installedFolders, &net.replacedFolders, &net.deletedFolders};
    for (const auto* list : lists) {
        out << "[";
        for (const std::string& path : *list)
            out << path << " ";
        out << "] ";
    }
    return out;
}

// One multi-pass scenario: the disk, the registrations, the outputs the
// operations write, and the tree and net changes after the commit.
struct Scenario {
    const char* name;
    // Runs before the session starts and before the first snapshot, so what it writes counts as
    // the user's existing files.
    std::function<void(const Tree&)> disk;
    // Runs inside the session and may only register: the test compares the tree with the first
    // snapshot straight afterwards.
    std::function<void(const Tree&)> registrations;
    std::vector<std::tuple<int32_t, std::string, std::string>> outputs;  // pass, path, bytes
    // Describes the committed case. The rollback case needs no table entry, since it must give
    // back the snapshot taken before the run.
    Tree::Snapshot after;
    Net net;
};

// A file as the tests write it (0644), which a replacement keeps.
Tree::Entry FileEntry(const std::string& bytes, mode_t mode = 0644) { return {'f', bytes, mode}; }
// A file the run made.
Tree::Entry NewFileEntry(const std::string& bytes) { return {'f', bytes, ConflictTest::NewFileMode()}; }
Tree::Entry FolderEntry() { return {'d', "", 0755}; }

// The scenarios are functions over a tree, not finished trees, because each one is run twice on a
// fresh disk, once to commit and once to roll back.
std::vector<Scenario> Scenarios()
{
    return {
        {"created in pass 1 and deleted in pass 2",
         [](const Tree& tree) { tree.Write("keep", "k"); },
         [](const Tree& tree) {
             // The file exists only between the two passes, so it must show neither in the final
             // tree nor in the net changes. Its pass 1 output is still written, as a later
             // operation could read it before pass 2 deletes it.
             ASSERT_EQ(AddFile(tree, 1, "f").GetLevel(), SUCCESS);
             ASSERT_EQ(g_conflictManager.DeleteFile(2, tree.Key("f")).GetLevel(), SUCCESS);
         },
         {{1, "f", "temporary"}},
         {{"keep", FileEntry("k")}},
         {}},
        {"replaced in pass 1 and again in pass 2",
         [](const Tree& tree) { tree.Write("f", "old"); },
         [](const Tree& tree) {
             // Two replacements of one path count as one net change. The second pass's bytes win,
             // and the mode is that of the file on disk before the run, not of the first pass's
             // output.
             ASSERT_EQ(AddFile(tree, 1, "f").GetLevel(), SUCCESS);
             ASSERT_EQ(AddFile(tree, 2, "f").GetLevel(), SUCCESS);
         },
         {{1, "f", "one"}, {2, "f", "two"}},
         {{"f", FileEntry("two")}},
         {{}, {"f"}, {}, {}, {}, {}}},
        {"a folder replaced by a file",
         [](const Tree& tree) {
             tree.Mkdir("d");
             tree.Write("d/x", "x");
         },
         [](const Tree& tree) {
             // The deletion must be registered before the file, because both use the same path.
             // The path then shows up twice in the net changes, as an installed file and as a
             // deleted folder, with the folder's content listed as a deleted file.
             ASSERT_EQ(g_conflictManager.DeleteFolder(1, tree.Key("d")).GetLevel(), SUCCESS);
             ASSERT_EQ(AddFile(tree, 1, "d").GetLevel(), SUCCESS);
         },
         {{1, "d", "file now"}},
         {{"d", NewFileEntry("file now")}},
         {{"d"}, {}, {"d/x"}, {}, {}, {"d"}}},
        {"a file replaced by a folder",
         [](const Tree& tree) { tree.Write("e", "file"); },
         [](const Tree& tree) {
             // Only "e/in" is added; the folder "e" is made because the file needs a parent. It is
             // listed as an installed folder while the old file "e" is listed as deleted.
             ASSERT_EQ(g_conflictManager.DeleteFile(1, tree.Key("e")).GetLevel(), SUCCESS);
             ASSERT_EQ(AddFile(tree, 1, "e/in").GetLevel(), SUCCESS);
         },
         {{1, "e/in", "inside"}},
         {{"e", FolderEntry()}, {"e/in", NewFileEntry("inside")}},
         {{"e/in"}, {}, {"e"}, {"e"}, {}, {}}},
        {"a folder deleted and some of its files added again",
         [](const Tree& tree) {
             tree.Mkdir("g");
             tree.Write("g/a", "old a");
             tree.Write("g/b", "old b");
             tree.Mkdir("g/sub");
             tree.Write("g/sub/c", "old c");
         },
         [](const Tree& tree) {
             // Adding files back revives the folder, so "g" is neither installed nor deleted.
             // "g/a" was there before and counts as replaced, with its old mode; "g/new" is
             // installed; "g/b" and "g/sub/c" are deleted, as is the folder "g/sub" that nothing
             // revived.
             ASSERT_EQ(g_conflictManager.DeleteFolder(1, tree.Key("g")).GetLevel(), SUCCESS);
             ASSERT_EQ(AddFile(tree, 1, "g/a").GetLevel(), SUCCESS);
             ASSERT_EQ(AddFile(tree, 1, "g/new").GetLevel(), SUCCESS);
         },
         {{1, "g/a", "new a"}, {1, "g/new", "new"}},
         {{"g", FolderEntry()}, {"g/a", FileEntry("new a")}, {"g/new", NewFileEntry("new")}},
         {{"g/new"}, {"g/a"}, {"g/b", "g/sub/c"}, {}, {}, {"g/sub"}}},
    };
}

// The engine's order: create, write the working objects, then resolve (or
// un-create).
void CreateAndWrite(const Tree& tree, const Scenario& scenario)
{
    // The helper returns void because fatal assertions need that. They leave just this function,
    // so after a failure here the calling test goes on and reports further errors of its own.
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses)) << Texts(statuses);
    ASSERT_TRUE(statuses.empty()) << Texts(statuses);
    for (const auto& [pass, path, bytes] : scenario.outputs)
        WriteOutput(tree, pass, path, bytes);
}

// Both outcomes start from the same disk, registrations and written outputs, and part only at the
// last step: ResolveConflicts for the commit, UncreateAllObjects for the rollback.
TEST(ConflictManagerCommit, MultiPassRunsCommitAndRollBack)
{
    for (const Scenario& scenario : Scenarios()) {
        SCOPED_TRACE(scenario.name);
        for (bool commit : {true, false}) {
            Tree tree;
            ASSERT_TRUE(tree.Valid());
            scenario.disk(tree);
            // Taken before the session and the registrations, since it serves two checks: that
            // registering writes nothing, and that a rollback restores the tree in full.
            const Tree::Snapshot before = tree.Take();
            Session session(tree.Root());
            scenario.registrations(tree);
            EXPECT_EQ(tree.Take(), before) << "registration wrote";
            CreateAndWrite(tree, scenario);
            std::vector<InstallerStatus> statuses;
            if (!commit) {
                // Nothing has been renamed yet, so un-creation has just the working objects to
                // remove. The user's files must be untouched, down to their modes.
                g_conflictManager.UncreateAllObjects(statuses);
                EXPECT_TRUE(statuses.empty()) << Texts(statuses);
                EXPECT_EQ(tree.Take(), before);
                continue;
            }
            ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
            EXPECT_TRUE(statuses.empty()) << Texts(statuses);
            EXPECT_TRUE(g_conflictManager.IsCommitted());
            EXPECT_EQ(tree.Take(), scenario.after);
            EXPECT_EQ(NetOf(tree), scenario.net);
            // Committed: un-creation changes nothing and appends nothing.
            g_conflictManager.UncreateAllObjects(statuses);
            EXPECT_TRUE(statuses.empty()) << Texts(statuses);
            EXPECT_EQ(tree.Take(), scenario.after);
        }
    }
}

// Needs no CreateAllObjects call: Summary works from the registrations, so the files need not be
// written for the lines to be checked.
TEST(ConflictManagerCommit, SummaryWritesTheNetChangesInItsOrder)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    tree.Write("old", "o");
    tree.Write("gone", "g");
    tree.Mkdir("emptied");
    Session session(tree.Root());
    ASSERT_EQ(AddFile(tree, 1, "old").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "New/b").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "a").GetLevel(), SUCCESS);
    ASSERT_EQ(g_conflictManager.DeleteFile(1, tree.Key("gone")).GetLevel(), SUCCESS);
    ASSERT_EQ(g_conflictManager.DeleteFolder(1, tree.Key("emptied")).GetLevel(), SUCCESS);
    g_conflictManager.Summary();
    const std::string root = tree.Root();
    // Folders to be made come first, then files, then deleted files and deleted folders. The
    // replaced file "old" is logged as installed too. "a" stands before "New/b" although a plain
    // byte order would put the capital first, so case is ignored in the sorting.
    const std::vector<std::string> expected = {
        "<InstalledFolder" + root + "/New>", "<InstalledFile" + root + "/a>", "<InstalledFile" + root + "/New/b>",
        "<InstalledFile" + root + "/old>",   "<DeletedFile" + root + "/gone>", "<DeletedFolder" + root + "/emptied>",
    };
    EXPECT_EQ(session.engine.LogLines(), expected);
}

// Three files replaced and one new, in one folder.
void FourObjects(const Tree& tree)
{
    // Writes the old files as well as registering them. A test that needs a snapshot of the tree
    // before the run must write the same bytes itself first; writing them again here changes
    // nothing.
    for (const char* name : {"f1", "f2", "f3"})
        tree.Write(name, std::string("old ") + name);
    ASSERT_EQ(AddFile(tree, 1, "f1").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "f2").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "f3").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "f4").GetLevel(), SUCCESS);
}

void WriteFour(const Tree& tree)
{
    std::vector<InstallerStatus> statuses;
    // Creates the working objects for all registrations, not just these four. A test that
    // registers more paths can write their outputs afterwards or leave the working files as
    // created.
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses)) << Texts(statuses);
    for (const char* name : {"f1", "f2", "f3", "f4"})
        WriteOutput(tree, 1, name, std::string("new ") + name);
}

// Failing at each file in turn means the undo has to take back a different number of finished
// renames each time, from none up to all the others.
TEST(ConflictManagerCommit, AFailedRenameRollsBackToTheTreeBefore)
{
    for (const char* failing : {"f1", "f2", "f3", "f4"}) {
        SCOPED_TRACE(failing);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        for (const char* name : {"f1", "f2", "f3"})
            tree.Write(name, std::string("old ") + name);
        const Tree::Snapshot before = tree.Take();
        FourObjects(tree);
        WriteFour(tree);
        std::vector<InstallerStatus> statuses;
        {
            // The same fault is given with both separators, so it matches whichever form the path
            // has when it reaches the move. The separator in front also ties the match to the
            // start of the file name. The faults end with this block, so the later un-creation
            // runs undisturbed.
            ScopedFileFaults faults({{File::OpMove, std::string("/") + failing + ".temp", 0, Host(EACCES)},
                                     {File::OpMove, std::string("\\") + failing + ".temp", 0, Host(EACCES)}});
            EXPECT_FALSE(g_conflictManager.ResolveConflicts(statuses));
        }
        // A rollback that works adds no status of its own; the one error is the rename that
        // failed.
        ASSERT_EQ(statuses.size(), 1u) << Texts(statuses);
        EXPECT_EQ(statuses[0].GetLevel(), ERROR);
        EXPECT_NE(statuses[0].GetMessage().find(tree.Root() + "/" + failing + ".temp"), std::string::npos)
            << statuses[0].GetMessage();
        EXPECT_NE(statuses[0].GetMessage().find(tree.Root() + "/" + failing), std::string::npos);
        EXPECT_FALSE(g_conflictManager.IsCommitted());
        // ResolveConflicts puts the old files back, but the working objects are the caller's to
        // remove. Only after this call can the tree equal the first snapshot.
        g_conflictManager.UncreateAllObjects(statuses);
        EXPECT_EQ(statuses.size(), 1u) << Texts(statuses);
        EXPECT_EQ(tree.Take(), before);
    }
}

TEST(ConflictManagerCommit, AFailedUndoNamesTheTrashPathAndNothingDeletesIt)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    FourObjects(tree);
    WriteFour(tree);
    std::vector<InstallerStatus> statuses;
    {
        // Contents go in reverse order: f4, f3, f2, then f1, which cannot be
        // put in place; f3 cannot be taken back from its trash name.
        ScopedFileFaults faults({{File::OpMove, "f1.temp", 0, Host(EACCES)},
                                 {File::OpMove, "f3.Trash", 0, Host(EACCES), /*skip=*/1}});
        EXPECT_FALSE(g_conflictManager.ResolveConflicts(statuses));
    }
    // At least two errors are due: the rename that started the rollback and the move that failed
    // within it. The order is left open, so the second is looked up by the trash name.
    ASSERT_GE(statuses.size(), 2u) << Texts(statuses);
    InstallerStatus undo;
    for (const InstallerStatus& status : statuses)
        if (status.GetMessage().find("f3.Trash") != std::string::npos)
            undo = status;
    EXPECT_EQ(undo.GetLevel(), ERROR);
    EXPECT_TRUE(EndsWith(undo.GetMessage(), "(ConflictManager::ResolveConflicts/rollback)")) << undo.GetMessage();
    EXPECT_NE(undo.GetMessage().find(tree.Root() + "/f3.Trash"), std::string::npos) << undo.GetMessage();
    EXPECT_EQ(tree.Read("f3.Trash"), "old f3");
    // The trash file now holds the last copy of the old content, as the target has the new bytes.
    // Deleting it as a leftover would lose the user's file, so un-creation must leave it in place.
    g_conflictManager.UncreateAllObjects(statuses);
    EXPECT_EQ(tree.Read("f3.Trash"), "old f3");
    EXPECT_EQ(tree.Read("f1"), "old f1");
    EXPECT_EQ(tree.Read("f2"), "old f2");
    EXPECT_FALSE(tree.Has("f4"));
    EXPECT_EQ(tree.Read("f3"), "new f3") << "the undo stopped; the new file stays at the target";
}

// Once the last rename is done the new files are in place, so a trash copy that can't be deleted
// is reported as an error but doesn't turn the result into a failure or start a rollback.
TEST(ConflictManagerCommit, AFailedDeletionAfterTheCommitIsReportedAndTheRunStaysCommitted)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    FourObjects(tree);
    WriteFour(tree);
    std::vector<InstallerStatus> statuses;
    {
        ScopedFileFaults faults({{File::OpDelete, "f2.Trash", 0, Host(EACCES)}});
        EXPECT_TRUE(g_conflictManager.ResolveConflicts(statuses));
    }
    ASSERT_EQ(statuses.size(), 1u) << Texts(statuses);
    EXPECT_EQ(statuses[0].GetLevel(), ERROR);
    EXPECT_TRUE(EndsWith(statuses[0].GetMessage(), "(ConflictManager::RemoveObjects)"));
    EXPECT_TRUE(g_conflictManager.IsCommitted());
    // The leftover trash copy is part of this snapshot, so the comparison after un-creation also
    // shows that un-creation doesn't try to delete it again.
    const Tree::Snapshot committed = tree.Take();
    EXPECT_EQ(committed.at("f2").bytes, "new f2");
    EXPECT_EQ(committed.at("f2.Trash").bytes, "old f2");
    g_conflictManager.UncreateAllObjects(statuses);
    EXPECT_EQ(statuses.size(), 1u);
    EXPECT_EQ(tree.Take(), committed);
}

// This order protects the files if the machine stops midway. Flushing contents before the renames
// keeps a final name from pointing at data not yet on disk; syncing the folders afterwards makes
// the renames last; and the old copies are deleted only after that, while they are no longer
// needed.
TEST(ConflictManagerCommit, WorkingFilesAreSyncedBeforeTheFirstRenameAndFoldersAfterTheLast)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    tree.Mkdir("sub");
    tree.Write("sub/s", "old");
    FourObjects(tree);
    ASSERT_EQ(AddFile(tree, 1, "sub/s").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "made/m").GetLevel(), SUCCESS);
    WriteFour(tree);
    std::vector<InstallerStatus> statuses;
    std::vector<RecordedCall> calls;
    {
        ScopedCallRecord record;
        ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
        calls = record.Calls();
    }
    // The two "first" positions start one past the end, so std::min picks the first real call. If
    // no such call is made they stay there, which the last check of this test relies on.
    size_t firstMove = calls.size(), lastMove = 0, firstDelete = calls.size();
    size_t fileFlushes = 0, folderSyncs = 0;
    std::vector<size_t> fileFlushAt, folderSyncAt;
    for (size_t i = 0; i < calls.size(); ++i) {
        const RecordedCall& call = calls[i];
        if (call.operation == File::OpMove) {
            firstMove = std::min(firstMove, i);
            lastMove = i;
        } else if (call.operation == File::OpDelete || call.operation == File::OpRemoveDirectory) {
            // Removing a folder counts as a deletion too, so neither kind may come before the
            // folder syncs.
            firstDelete = std::min(firstDelete, i);
        } else if (call.operation == File::OpFlush && call.onFile) {
            ++fileFlushes;
            fileFlushAt.push_back(i);
        } else if (call.operation == File::OpFlush) {
            ++folderSyncs;
            folderSyncAt.push_back(i);
        }
    }
    EXPECT_EQ(fileFlushes, 6u);  // f1 to f4, sub/s, made/m
    // The install folder, "sub" and "made" (its working name and its final name
    // lie in the install folder).
    EXPECT_EQ(folderSyncs, 3u);
    for (size_t at : fileFlushAt)
        EXPECT_LT(at, firstMove);
    for (size_t at : folderSyncAt) {
        EXPECT_GT(at, lastMove);
        EXPECT_LT(at, firstDelete);
    }
    // Shows that a deletion took place. Without one, firstDelete would still be the number of
    // calls and the comparison with the folder syncs would hold for no reason.
    EXPECT_LT(firstDelete, calls.size());
}

TEST(ConflictManagerCommit, ReplacedFilesKeepTheirModes)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    tree.Write("tool", "old", 0755);
    tree.Write("secret", "old", 0600);
    // Only root may give a file to another user, so the ownership half of this test depends on who
    // runs it. The modes are checked either way.
    const bool root = ::geteuid() == 0;
    if (root)
        [[maybe_unused]] int changed = ::chown(tree.Path("secret").c_str(), 1234, 2345);
    Session session(tree.Root());
    ASSERT_EQ(AddFile(tree, 1, "tool").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "secret").GetLevel(), SUCCESS);
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    WriteOutput(tree, 1, "tool", "new");
    WriteOutput(tree, 1, "secret", "new");
    ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
    EXPECT_TRUE(statuses.empty()) << Texts(statuses);
    EXPECT_EQ(tree.Mode("tool"), 0755u);
    EXPECT_EQ(tree.Mode("secret"), 0600u);
    EXPECT_EQ(tree.Read("secret"), "new");
    // Placed after the mode and content checks so that these still run for an ordinary user. A
    // failure recorded before the skip still fails the test.
    if (!root)
        GTEST_SKIP() << "owner and group are kept only when running as root";
    struct stat status;
    ASSERT_EQ(::stat(tree.Path("secret").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 2345u);
}

// Refuses the atomic swap, then hard links as well, so that the commit has to use its other ways
// of replacing a file. The result must be the same tree in both rows, with no trash or working
// names left over.
TEST(ConflictManagerCommit, FallbacksWhenTheFileSystemCannotSwapOrLink)
{
    struct Row {
        const char* name;
        bool refuseSwap;
        bool refuseLink;
    };
    for (const Row& row : {Row{"no swaps", true, false}, Row{"no swaps, no links", true, true}}) {
        SCOPED_TRACE(row.name);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        // Adds the case where a file gives way to a folder at the same path, beside the plain
        // replacements and the new file.
        tree.Write("folderly", "a file to become a folder");
        FourObjects(tree);
        ASSERT_EQ(g_conflictManager.DeleteFile(1, tree.Key("folderly")).GetLevel(), SUCCESS);
        ASSERT_EQ(AddFile(tree, 1, "folderly/in").GetLevel(), SUCCESS);
        WriteFour(tree);
        WriteOutput(tree, 1, "folderly/in", "in");
        std::vector<FileFault> faults;
        if (row.refuseSwap)
            faults.push_back(MoveFault(File::MoveExchange, Varnholt::Error::kNotSupported));
        if (row.refuseLink)
            faults.push_back(MoveFault(File::MoveLink, Varnholt::Error::kNotSupported));
        // Installed after the working objects are made, so that the refusals apply to the commit
        // and not to the creation.
        ScopedFileFaults scoped(faults);
        std::vector<InstallerStatus> statuses;
        ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
        EXPECT_TRUE(statuses.empty()) << Texts(statuses);
        const Tree::Snapshot expected = {
            {"f1", FileEntry("new f1")}, {"f2", FileEntry("new f2")},       {"f3", FileEntry("new f3")},
            {"f4", NewFileEntry("new f4")}, {"folderly", FolderEntry()}, {"folderly/in", NewFileEntry("in")},
        };
        EXPECT_EQ(tree.Take(), expected);
    }
}

// Repeats the failed rename for the replacement methods that need more than one step, where a
// rollback has more to undo than a single swap.
TEST(ConflictManagerCommit, FallbackRollbackRestoresTheTree)
{
    for (bool refuseLink : {false, true}) {
        SCOPED_TRACE(refuseLink);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        for (const char* name : {"f1", "f2", "f3"})
            tree.Write(name, std::string("old ") + name);
        const Tree::Snapshot before = tree.Take();
        FourObjects(tree);
        WriteFour(tree);
        // f1 fails for a reason other than a missing feature, so there is no other method to try
        // and the commit must be undone. The refused link, where used, is added as a third fault.
        std::vector<FileFault> faults = {MoveFault(File::MoveExchange, Varnholt::Error::kNotSupported),
                                         {File::OpMove, "f1.temp", 0, Host(EACCES)}};
        if (refuseLink)
            faults.push_back(MoveFault(File::MoveLink, Varnholt::Error::kNotSupported));
        std::vector<InstallerStatus> statuses;
        {
            ScopedFileFaults scoped(faults);
            EXPECT_FALSE(g_conflictManager.ResolveConflicts(statuses));
        }
        g_conflictManager.UncreateAllObjects(statuses);
        EXPECT_EQ(tree.Take(), before) << Texts(statuses);
    }
}

TEST(ConflictManagerCommit, ObjectsPlantedAtWorkingNamesAreLeftAloneAndGetNewNames)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Tree outside;
    ASSERT_TRUE(outside.Valid());
    outside.Write("target", "outside");
    Session session(tree.Root());
    ASSERT_EQ(AddFile(tree, 1, "p").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "q").GetLevel(), SUCCESS);
    ASSERT_EQ(g_conflictManager.AddFolder(1, tree.Key("r"), g_normalUninstallInfo, g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    // Planted after the registration and before the creation, so the manager meets them when it
    // makes its working objects. They are a file, a link and a folder with content, to cover each
    // kind of object at a name it would have used.
    tree.Write("p.temp", "planted");
    // Opening this name for writing would follow the link and overwrite a file in another tree,
    // which is why the target's content is checked after the creation and again after the commit.
    tree.Symlink(outside.Path("target"), "q.temp");
    tree.Mkdir("r.temp");
    tree.Write("r.temp/inside", "planted");
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses)) << Texts(statuses);
    for (const char* name : {"p", "q", "r"}) {
        // The working path has to be asked for, since it can't be worked out from the name once
        // "p.temp" is taken. The replacement still starts with the object's own name and a dot.
        const std::string working = g_conflictManager.GetWorkingPath(1, tree.Key(name));
        EXPECT_NE(working, tree.Key(std::string(name) + ".temp"));
        EXPECT_TRUE(working.find(std::string("\\") + name + ".") != std::string::npos) << working;
    }
    EXPECT_EQ(tree.Read("p.temp"), "planted");
    EXPECT_EQ(outside.Read("target"), "outside");
    EXPECT_EQ(tree.Read("r.temp/inside"), "planted");
    WriteOutput(tree, 1, "p", "new p");
    WriteOutput(tree, 1, "q", "new q");
    ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
    EXPECT_EQ(tree.Read("p"), "new p");
    EXPECT_EQ(tree.Read("q"), "new q");
    EXPECT_TRUE(tree.IsFolder("r"));
    EXPECT_EQ(outside.Read("target"), "outside");
    EXPECT_EQ(tree.Read("p.temp"), "planted");
}

// The failing object moves from the first to the last, so un-creation has from none to three
// finished files to remove. The third lies in a new folder, which has to go as well, and the
// fourth belongs to the second pass.
TEST(ConflictManagerCommit, CreationFailingAtTheKthObjectStopsAndUncreationRemovesWhatWasMade)
{
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        tree.Write("f1", "old");
        const Tree::Snapshot before = tree.Take();
        Session session(tree.Root());
        ASSERT_EQ(AddFile(tree, 1, "f1").GetLevel(), SUCCESS);
        ASSERT_EQ(AddFile(tree, 1, "f2").GetLevel(), SUCCESS);
        ASSERT_EQ(AddFile(tree, 1, "sub/f3").GetLevel(), SUCCESS);
        ASSERT_EQ(AddFile(tree, 2, "f4").GetLevel(), SUCCESS);
        const char* names[] = {"f1.temp", "f2.temp", "f3.temp", "f4.temp"};
        std::vector<InstallerStatus> statuses;
        {
            // Refuses just the opening for writing of one working name. The block ends before
            // un-creation, so that the clean-up isn't refused too.
            ScopedFileFaults faults({{File::OpOpen, names[k - 1], File::OpenWrite}});
            EXPECT_FALSE(g_conflictManager.CreateAllObjects(statuses));
        }
        // One status shows that creation stopped at the first failure and didn't go on to collect
        // more. Un-creation then adds none.
        ASSERT_EQ(statuses.size(), 1u) << Texts(statuses);
        EXPECT_EQ(statuses[0].GetLevel(), ERROR);
        g_conflictManager.UncreateAllObjects(statuses);
        EXPECT_EQ(statuses.size(), 1u) << Texts(statuses);
        EXPECT_EQ(tree.Take(), before);
    }
}

TEST(ConflictManagerCommit, AnOptionalObjectsFailureIsAWarningAndCreationGoesOn)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    // The last argument marks the file as optional. The same refusal that stops the run in the
    // test above must here give a warning and leave the result true.
    ASSERT_EQ(AddFile(tree, 1, "extra", true).GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 1, "main").GetLevel(), SUCCESS);
    std::vector<InstallerStatus> statuses;
    {
        ScopedFileFaults faults({{File::OpOpen, "extra.temp", File::OpenWrite}});
        EXPECT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    }
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].GetLevel(), WARNING);
    EXPECT_TRUE(tree.Has("main.temp"));
    // The failed file no longer counts as created in its pass, so an operation that asks can tell
    // it has no working file to write to. The required one is not affected.
    EXPECT_FALSE(g_conflictManager.IsCreatedFileInPass(1, tree.Key("extra")));
    EXPECT_TRUE(g_conflictManager.IsCreatedFileInPass(1, tree.Key("main")));
}

// Covers a run that ends between registration and creation: there are no working objects, and
// their absence must not be reported as an error.
TEST(ConflictManagerCommit, UncreationWithNothingCreatedAppendsNothing)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Session session(tree.Root());
    ASSERT_EQ(AddFile(tree, 1, "f").GetLevel(), SUCCESS);
    std::vector<InstallerStatus> statuses;
    g_conflictManager.UncreateAllObjects(statuses);
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(tree.Take(), Tree::Snapshot{});
}

TEST(ConflictManagerCommit, WithdrawnOutputsLeaveTheEarlierState)
{
    struct Row {
        const char* name;
        bool original;        // "out" exists before
        bool deleteSource;    // the pass deletes "src" (a move)
        bool withdraw;
        // A path whose deletion is given up together with the output. It is empty when the output
        // stands alone.
        const char* dependent;
        Tree::Snapshot after;
        Net net;
    };
    // For a move, the source may go only if the output stays. Withdrawn with "src" named, the run
    // leaves "src" and no "out"; not withdrawn, it leaves "out" and deletes "src". In the last row
    // "src" was not going to be deleted, and naming it must change nothing.
    const Row rows[] = {
        {"a replaced file withdrawn", true, false, true, "", {{"out", FileEntry("old")}, {"src", FileEntry("source")}},
         {}},
        {"a created file withdrawn", false, false, true, "", {{"src", FileEntry("source")}}, {}},
        {"a move's source kept when the output is withdrawn", false, true, true, "src",
         {{"src", FileEntry("source")}}, {}},
        {"a move's source deleted when it is not", false, true, false, "src", {{"out", NewFileEntry("new")}},
         {{"out"}, {}, {"src"}, {}, {}, {}}},
        {"a dependent path the pass does not delete", true, false, true, "src",
         {{"out", FileEntry("old")}, {"src", FileEntry("source")}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        if (row.original)
            tree.Write("out", "old");
        tree.Write("src", "source");
        Session session(tree.Root());
        ASSERT_EQ(AddFile(tree, 1, "out").GetLevel(), SUCCESS);
        if (row.deleteSource) {
            ASSERT_EQ(g_conflictManager.DeleteFile(1, tree.Key("src")).GetLevel(), SUCCESS);
        }
        std::vector<InstallerStatus> statuses;
        ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
        WriteOutput(tree, 1, "out", "new");
        // Withdrawal comes after the output has been written and before the commit. It removes the
        // working file at once and drops the registration's effect, so the commit that follows has
        // nothing to do for "out".
        if (row.withdraw) {
            const std::string dependent = row.dependent[0] != '\0' ? tree.Key(row.dependent) : "";
            EXPECT_EQ(g_conflictManager.WithdrawOutput(1, tree.Key("out"), dependent).GetLevel(), SUCCESS);
            EXPECT_FALSE(tree.Has("out.temp"));
        }
        ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
        EXPECT_TRUE(statuses.empty()) << Texts(statuses);
        EXPECT_EQ(tree.Take(), row.after);
        EXPECT_EQ(NetOf(tree), row.net);
        session.engine.LogLines();
        g_conflictManager.Summary();
        // A withdrawn output must not be logged as installed, or the summary would claim a file
        // the run didn't deliver. The row that keeps its output may mention it.
        for (const std::string& line : session.engine.LogLines())
            EXPECT_TRUE(!row.withdraw || line.find("/out") == std::string::npos) << line;
    }
}

// Pass 2 replaces what pass 1 made, so taking back pass 1 would leave pass 2 resting on something
// that doesn't exist. The withdrawal is refused, and the refusal also blocks the commit.
TEST(ConflictManagerCommit, AWithdrawnOutputThatALaterPassBuiltOnStopsTheCommit)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    tree.Write("out", "old");
    const Tree::Snapshot before = tree.Take();
    Session session(tree.Root());
    ASSERT_EQ(AddFile(tree, 1, "out").GetLevel(), SUCCESS);
    ASSERT_EQ(AddFile(tree, 2, "out").GetLevel(), SUCCESS);
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    WriteOutput(tree, 2, "out", "two");
    const InstallerStatus withdrawn = g_conflictManager.WithdrawOutput(1, tree.Key("out"), "");
    EXPECT_EQ(withdrawn.GetLevel(), ERROR);
    std::vector<RecordedCall> calls;
    {
        ScopedCallRecord record;
        EXPECT_FALSE(g_conflictManager.ResolveConflicts(statuses));
        calls = record.Calls();
    }
    // The refusal must come before the first rename, not through a rollback, so not a single move
    // may have been tried.
    for (const RecordedCall& call : calls)
        EXPECT_NE(call.operation, uint32_t(File::OpMove)) << call.path;
    // The withdrawal's own status was not put in this list by the test. ResolveConflicts reports
    // it again, so a caller that ignored the first result still learns why the commit stopped.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_TRUE(EndsWith(statuses[0].GetMessage(), "(ConflictManager::WithdrawOutput/later pass)"));
    EXPECT_NE(statuses[0].GetMessage().find(tree.Root() + "/out"), std::string::npos);
    g_conflictManager.UncreateAllObjects(statuses);
    EXPECT_EQ(tree.Take(), before);
}

}  // namespace

namespace {

// Before the commit a stop request should end the waiting, since the run can still be rolled back.
// After it there is nothing to go back to, so a busy trash copy is retried until it is gone.
TEST(ConflictManagerCommit, TheStopRequestEndsRetriesBeforeTheCommitAndNotAfter)
{
    for (bool busyDelete : {false, true}) {
        SCOPED_TRACE(busyDelete ? "a busy trash copy after the commit" : "a busy rename before it");
        Tree tree;
        ASSERT_TRUE(tree.Valid());
        Session session(tree.Root());
        for (const char* name : {"f1", "f2", "f3"})
            tree.Write(name, std::string("old ") + name);
        const Tree::Snapshot before = tree.Take();
        FourObjects(tree);
        WriteFour(tree);
        session.engine.SetCancelRequested(true);
        std::vector<InstallerStatus> statuses;
        if (busyDelete) {
            // The first three deletions are refused and the fourth goes through. Three refusals
            // counted and no trash file left show that retrying went on although a stop was
            // requested.
            ScopedFileFaults faults({{File::OpDelete, "f2.Trash", 0, Host(EBUSY), 0, 3}});
            EXPECT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
            EXPECT_EQ(faults.Refusals(0), 3u);
            EXPECT_TRUE(statuses.empty()) << Texts(statuses);
            EXPECT_FALSE(tree.Has("f2.Trash"));
            continue;
        }
        {
            // f4 is new, so it goes into place with the move that refuses to overwrite. One
            // refusal counted means the stop request prevented a second try.
            ScopedFileFaults faults({MoveFault(File::MoveNoReplace, Host(EBUSY), -1, 0, "f4.temp")});
            EXPECT_FALSE(g_conflictManager.ResolveConflicts(statuses));
            EXPECT_EQ(faults.Refusals(0), 1u);
        }
        // The log line gives the number of attempts and the time spent, which shows that no wait
        // took place before giving up.
        const std::vector<std::string> lines = session.engine.LogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(EndsWith(lines[0], "(1 attempt(s) in 0ms)")) << lines[0];
        g_conflictManager.UncreateAllObjects(statuses);
        EXPECT_EQ(tree.Take(), before);
    }
}

// Four separate trees stand for the install folder, the desktop, the documents folder and a place
// that is none of them. The first three accept files; the fourth must be refused.
TEST(ConflictManagerCommit, TheDesktopAndMyDocumentsAreWriteFolders)
{
    Tree tree;
    ASSERT_TRUE(tree.Valid());
    Tree desktop;
    ASSERT_TRUE(desktop.Valid());
    Tree documents;
    ASSERT_TRUE(documents.Valid());
    Tree elsewhere;
    ASSERT_TRUE(elsewhere.Valid());
    Varnholt::Test::RecordingBridge bridge;
    // One folder is given with a slash at the end and the other without, so both forms must be
    // accepted as the start of a path.
    bridge.SetDesktopFolder(desktop.Root() + "/");
    bridge.SetMyDocumentsFolder(documents.Root());
    Varnholt::Test::ScopedUIBridge use(bridge);
    Session session(tree.Root());
    EXPECT_EQ(AddFile(tree, 1, "in-game").GetLevel(), SUCCESS);
    EXPECT_EQ(g_conflictManager.AddFileOrWarn(1, desktop.Key("Game.desktop"), g_normalUninstallInfo,
                                              g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    // "Saves" doesn't exist yet, so this also covers making a folder inside the documents folder.
    EXPECT_EQ(g_conflictManager.AddFileOrWarn(1, documents.Key("Saves/slot1"), g_normalUninstallInfo,
                                              g_replaceConflictResolution, false)
                  .GetLevel(),
              SUCCESS);
    // The refusal comes at registration, before anything is created. It leaves no entry behind, so
    // the commit of the other files still succeeds and this tree stays empty.
    const InstallerStatus refused = g_conflictManager.AddFileOrWarn(1, elsewhere.Key("x"), g_normalUninstallInfo,
                                                                    g_replaceConflictResolution, false);
    EXPECT_EQ(refused.GetLevel(), ERROR);
    EXPECT_TRUE(EndsWith(refused.GetMessage(), "(ConflictManager::AddFile/outside)"));
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(g_conflictManager.CreateAllObjects(statuses));
    ASSERT_TRUE(g_conflictManager.ResolveConflicts(statuses)) << Texts(statuses);
    EXPECT_TRUE(desktop.Has("Game.desktop"));
    EXPECT_TRUE(documents.Has("Saves/slot1"));
    EXPECT_EQ(elsewhere.Take(), Tree::Snapshot{});
}

}  // namespace
