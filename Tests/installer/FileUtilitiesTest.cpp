/*
 * Runs the installer's path, registry, folder and permission helpers against temporary folder
 * trees and checks both their results and what is left on disk. Trees are built with '/' paths,
 * and most calls get them through Internal in backslash form, so expected values differ in form
 * between arguments, results and messages. The registry, the user interface bridge and the file
 * system calls are replaced through scoped objects, which must be alive while the helper under
 * test runs. Stored path tests share one fixture with a memory registry, and folder move tests
 * share another with a prepared source and target.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "FileUtilities.h"
#include "Platform/AliasRecord.h"
#include "StringUtilities.h"
#include "Support/FileFaults.h"
#include "Support/MemoryRegistry.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "System/File/FileStack.h"
#include "core/FileTestTree.h"

using FileTest::TempTree;
using Varnholt::Test::FileFault;
using Varnholt::Test::MemoryRegistry;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedFileFaults;
using Varnholt::Test::ScopedRegistry;
using Varnholt::Test::ScopedUIBridge;
namespace File = Varnholt::File;

namespace {

// The localisation table is empty here, so every reference of a text shows
// as its key in angle brackets with the values filled in.

// The internal form of a path of the tree.
std::string Internal(const std::string& path) { return ToBackslashPath(path); }

// Makes a real record through the platform code. It also succeeds for a path that does not exist,
// which the "missing path" row below depends on.
std::vector<uint8_t> Record(const std::string& path)
{
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(Varnholt::Platform::MakeAliasRecord(path, bytes)) << path;
    return bytes;
}

// Builds a record by hand: four magic bytes, the version and the count as 32-bit values with the
// low byte first, then the path without a terminator. Version 1 becomes 01 00 00 00. The count is
// passed separately from the path so that a test can make the two disagree.
std::vector<uint8_t> RawRecord(const char magic[4], uint32_t version, uint32_t count, const std::string& path)
{
    std::vector<uint8_t> bytes(magic, magic + 4);
    for (uint32_t value : {version, count})
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(uint8_t(value >> shift));
    // Copying by iterators keeps a NUL inside the path, which a C string copy would cut off.
    bytes.insert(bytes.end(), path.begin(), path.end());
    return bytes;
}

// ---------------------------------------------------------------------------
// Paths

TEST(FileUtilitiesPaths, FolderPartsPrefixesAndContainment)
{
    TempTree tree;
    ASSERT_TRUE(tree.Valid());
    tree.MakeDirectory("a");
    const std::string root = tree.Root();

    // A name without any separator has no folder part. Otherwise the result keeps its last
    // separator and comes out in backslash form, whichever form went in.
    EXPECT_EQ(GetFolderPart("name.txt"), "");
    EXPECT_EQ(GetFolderPart("a/b\\"), "a\\b\\");
    EXPECT_EQ(GetFolderPart("/x/y/file"), "\\x\\y\\");

    // Only the root exists of the missing chain, and a relative path has no
    // root to fall back on.
    EXPECT_EQ(FindExistingPrefix("/no-such-folder-of-the-test/b/c"), "/");
    EXPECT_EQ(FindExistingPrefix("no-such-relative/b/c"), "");
    // When the path is cut back to an existing folder, the result keeps the slash after it; a path
    // that exists whole comes back as it was given.
    EXPECT_EQ(FindExistingPrefix(root + "/a/missing/deeper/file"), root + "/a/");
    EXPECT_EQ(FindExistingPrefix(root + "/a"), root + "/a");

    // With strict set, the folder itself does not count as being inside the folder; without it, it
    // does.
    struct Row {
        const char* path;
        const char* folder;
        bool strict;
        bool expected;
    };
    // Letter case is ignored, and a match must end at a separator, so "\Gamer\x" is not inside
    // "\Game". An empty folder name contains nothing.
    const Row rows[] = {
        {"\\Game\\", "\\Game", true, false},
        {"\\Game\\", "\\Game", false, true},
        {"\\game\\DATA\\x", "\\GAME\\data\\", true, true},
        {"\\Gamer\\x", "\\Game", false, false},
        {"\\Game\\x", "", false, false},
        {"/Game/x", "\\Game", false, false},  // both must be in '\' form
    };
    for (const Row& row : rows)
        EXPECT_EQ(IsPathInFolder(row.path, row.folder, row.strict), row.expected)
            << row.path << " in " << row.folder << " strict " << row.strict;

    // The system folder is asked of the bridge on each call, so the three checks below must leave
    // three recorded calls.
    RecordingBridge bridge;
    ScopedUIBridge useBridge(bridge);
    EXPECT_TRUE(IsPathInSystemFolder("\\System\\Library\\x"));
    EXPECT_TRUE(IsPathInSystemFolder("\\system\\"));
    // The folder must match from the start of the path; the same name further down does not count.
    EXPECT_FALSE(IsPathInSystemFolder("\\Games\\System\\"));
    EXPECT_EQ(bridge.CallsOf("InstallerGetSystemFolder").size(), 3u);
}

TEST(FileUtilitiesPaths, ExpansionLocaleDataIsNeededOnlyWhenAllThreeConditionsHold)
{
    struct Row {
        bool localeFolder;
        bool expansion;
        bool localeArchive;
        bool expected;
    };
    // The first row is the one case that needs the data: the locale folder and the expansion
    // archive are there and the locale archive is not. Each other row changes exactly one of the
    // three.
    const Row rows[] = {
        {true, true, false, true},
        {false, true, false, false},
        {true, false, false, false},
        {true, true, true, false},
    };
    for (const Row& row : rows) {
        // A new tree for each row, so files of an earlier row cannot decide a later one.
        TempTree tree;
        tree.MakeDirectory("Data");
        if (row.localeFolder) tree.MakeDirectory("Data/deDE");
        if (row.expansion) tree.WriteFile("Data/expansion.KRV", "x");
        if (row.localeArchive) tree.WriteFile("Data/deDE/expansion-locale-deDE.KRV", "x");
        EXPECT_EQ(NeedsExpansionLocaleData(Internal(tree.Root()) + "\\", "deDE"), row.expected)
            << row.localeFolder << row.expansion << row.localeArchive;
    }
}

// ---------------------------------------------------------------------------
// Stored paths

class StoredPathTest : public ::testing::Test {
protected:
    // Provides one plain folder, one folder named like an application bundle and one file, so
    // stored paths can name each kind.
    void SetUp() override
    {
        ASSERT_TRUE(tree.Valid());
        tree.MakeDirectory("Game");
        tree.MakeDirectory("Game/Zyrhold.app");
        tree.WriteFile("Game/readme.txt", "x");
    }

    std::string Read(const char* valueName = "Path") { return ReadStoredPath("Software\\Game", valueName, 0); }
    // Uses the same key and default value name as SaveText, so a test can give one value both a
    // record and a text.
    void SaveData(const std::vector<uint8_t>& bytes, const char* valueName = "Path")
    {
        ASSERT_TRUE(registry.QRegSaveData("Software\\Game", valueName, 0, bytes.data(), uint32_t(bytes.size())));
    }
    void SaveText(const std::string& text, const char* valueName = "Path")
    {
        ASSERT_TRUE(registry.QRegSaveString("Software\\Game", valueName, 0, text.c_str()));
    }

    TempTree tree;
    // Must be declared before useRegistry, which is built from it and is destroyed before it.
    MemoryRegistry registry;
    ScopedRegistry useRegistry{registry};
};

// A resolved folder comes back in backslash form with a separator at its end, though the record
// was made without one.
TEST_F(StoredPathTest, AnAliasRecordOfAnExistingFolderResolves)
{
    SaveData(Record(tree.Path("Game")));
    EXPECT_EQ(Read(), Internal(tree.Path("Game")) + "\\");
}

// Each row spoils the record in one way. The record points at the folder and the text at the file
// inside it, so the result shows which of the two was used.
TEST_F(StoredPathTest, ARecordThatDoesNotResolveFallsBackToTheText)
{
    const std::string game = tree.Path("Game");
    const std::string text = tree.Path("Game/readme.txt");
    std::string nul = game;
    // Overwrites one character and keeps the length, so the count still agrees with the bytes and
    // the NUL is the only thing wrong.
    nul[3] = '\0';
    // One slash and 1023 letters make 1024 bytes, one more than the longest path that the text
    // test below accepts.
    const std::string longPath = "/" + std::string(1023, 'a');
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The huge count is chosen for its overflow: 0xFFFFFFF8 plus the 12 header bytes wraps to 4 in
    // 32-bit arithmetic, so a careless length check would let it pass. The bytes C0 AF are an
    // overlong form of '/', which UTF-8 forbids.
    const std::vector<Row> rows = {
        {"missing path", Record(tree.Path("Gone"))},
        {"wrong magic", RawRecord("VALX", 1, uint32_t(game.size()), game)},
        {"wrong version", RawRecord("VALR", 2, uint32_t(game.size()), game)},
        {"count beyond its bytes", RawRecord("VALR", 1, uint32_t(game.size() + 1), game)},
        {"count short of its bytes", RawRecord("VALR", 1, uint32_t(game.size() - 1), game)},
        {"relative path", RawRecord("VALR", 1, 4, "Game")},
        {"NUL inside", RawRecord("VALR", 1, uint32_t(nul.size()), nul)},
        {"path of 1024 bytes", RawRecord("VALR", 1, 1024, longPath)},
        {"invalid UTF-8", RawRecord("VALR", 1, uint32_t(game.size() + 2), game + "\xC0\xAF")},
        {"huge count", RawRecord("VALR", 1, 0xFFFFFFF8u, game)},
        {"header only", RawRecord("VALR", 1, 0, "")},
    };
    for (const Row& row : rows) {
        SaveData(row.bytes);
        // Saved again for every row, because the end of the previous round left an empty text
        // behind.
        SaveText(text);
        EXPECT_EQ(Read(), Internal(text)) << row.what;
        // Without the text there is no path at all.
        SaveText("");
        // Shows that the earlier result came from the text and that nothing was taken from the bad
        // record.
        EXPECT_EQ(Read(), "") << row.what;
    }
}

TEST_F(StoredPathTest, TextsNameSomethingThatExistsAndFitWhole)
{
    // A file comes back without a trailing separator, unlike a folder.
    SaveText(tree.Path("Game/readme.txt"));
    EXPECT_EQ(Read(), Internal(tree.Path("Game/readme.txt")));
    SaveText(tree.Path("Game/none.txt"));
    EXPECT_EQ(Read(), "");
    SaveText("");
    EXPECT_EQ(Read(), "");

    // 1023 bytes fit; 1024 would have been cut, and a cut path could name
    // an existing shorter folder.
    std::string fits = tree.Path("Game") + "/";
    // Slashes fill the path up to its last two bytes, and ".." leads from Game to the root of the
    // tree. The path therefore exists, is exactly 1023 bytes long and gets the folder's trailing
    // separator.
    fits += std::string(1023 - fits.size() - 2, '/') + "..";
    ASSERT_EQ(fits.size(), 1023u);
    SaveText(fits);
    EXPECT_EQ(Read(), Internal(fits) + "\\");
    // Repeated slashes still name the existing folder Game, so the length of 1024 is the only
    // reason for the empty result.
    std::string tooLong = tree.Path("Game") + std::string(1024 - tree.Path("Game").size(), '/');
    ASSERT_EQ(tooLong.size(), 1024u);
    SaveText(tooLong);
    EXPECT_EQ(Read(), "");
}

TEST_F(StoredPathTest, AnInstallPathNamingTheBundleMeansItsFolder)
{
    const std::string expected = Internal(tree.Path("Game")) + "\\";
    // The bundle itself exists, yet the folder that holds it is returned.
    SaveText(tree.Path("Game/Zyrhold.app"), "InstallPath");
    EXPECT_EQ(Read("InstallPath"), expected);
    // Letter case of the extension and trailing separators do not matter.
    SaveText(tree.Path("Game/ZYRHOLD.APP/"), "InstallPath");
    EXPECT_EQ(Read("InstallPath"), expected);
    // The rule applies to a path from an alias record just as to one from a text.
    SaveData(Record(tree.Path("Game/Zyrhold.app")), "InstallPath");
    EXPECT_EQ(Read("InstallPath"), expected);
    // Only the value "InstallPath" has the rule.
    SaveText(tree.Path("Game/Zyrhold.app"), "Other");
    EXPECT_EQ(Read("Other"), Internal(tree.Path("Game/Zyrhold.app")) + "\\");
    // A folder that is no bundle is returned as it is, not replaced by its parent.
    SaveText(tree.Path("Game"), "InstallPath");
    EXPECT_EQ(Read("InstallPath"), expected);
}

TEST_F(StoredPathTest, AKeyAndValueNameAreSplitAtTheFirstSlash)
{
    SaveText(tree.Path("Game"));
    // The backslash belongs to the key, so this splits into the key "Software\Game" and the value
    // "Path".
    EXPECT_EQ(ReadStoredPathFromKeySpec("Software\\Game/Path", 0), Internal(tree.Path("Game")) + "\\");
    // The value name is the field after the first '/', up to a next one.
    EXPECT_EQ(ReadStoredPathFromKeySpec("Software\\Game/Path/Extra", 0), Internal(tree.Path("Game")) + "\\");
    // Splitting at the first slash gives the key "Software" and the value "Game", under which
    // nothing is stored.
    EXPECT_EQ(ReadStoredPathFromKeySpec("Software/Game/Path", 0), "");
    // No '/': an empty value name, which the registry refuses.
    EXPECT_EQ(ReadStoredPathFromKeySpec("Software\\Game", 0), "");
    // A null specification is allowed and gives an empty path.
    EXPECT_EQ(ReadStoredPathFromKeySpec(nullptr, 0), "");
}

// ---------------------------------------------------------------------------
// Folder trees

std::vector<std::string> Relative(const std::vector<std::string>& paths, const std::string& root)
{
    // Strips the root so lists can be compared with short names. A path outside the root is kept
    // whole behind a "!", which makes the comparison fail visibly instead of hiding the stray
    // path.
    const std::string prefix = Internal(root) + "\\";
    std::vector<std::string> out;
    for (const std::string& path : paths)
        out.push_back(path.compare(0, prefix.size(), prefix) == 0 ? path.substr(prefix.size()) : "!" + path);
    return out;
}

TEST(ListFolderTreeTest, ListsEveryFolderBeforeItsContentsWithinTheDepth)
{
    TempTree tree;
    tree.MakeDirectory("a");
    tree.MakeDirectory("a/b");
    tree.WriteFile("top.txt", "x");
    tree.WriteFile("a/in-a.txt", "x");
    tree.WriteFile("a/b/in-b.txt", "x");
    const std::string root = Internal(tree.Root());

    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Three levels are just enough: the entries of the root, those of "a" and those of "a\b".
    EXPECT_TRUE(ListFolderTree(root, files, folders, 3));
    EXPECT_EQ(Relative(folders, tree.Root()), (std::vector<std::string>{"a", "a\\b"}));
    // The order counts as well: the files of a folder come before those of its subfolders.
    EXPECT_EQ(Relative(files, tree.Root()), (std::vector<std::string>{"top.txt", "a\\in-a.txt", "a\\b\\in-b.txt"}));

    // Depth 1 with a subfolder: false, but the direct entries are listed.
    files.clear();
    // Both lists are emptied between calls, so entries from the call before cannot satisfy the
    // next comparison.
    folders.clear();
    EXPECT_FALSE(ListFolderTree(root, files, folders, 1));
    EXPECT_EQ(Relative(folders, tree.Root()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(Relative(files, tree.Root()), (std::vector<std::string>{"top.txt"}));
    // Depth 2: the empty-or-not folder at level 2 fails the call.
    files.clear();
    folders.clear();
    // "a\b" is reached at level 2 but may not be entered any more. A depth of 0 and a missing root
    // fail as well.
    EXPECT_FALSE(ListFolderTree(root, files, folders, 2));
    EXPECT_FALSE(ListFolderTree(root, files, folders, 0));
    EXPECT_FALSE(ListFolderTree(root + "\\missing", files, folders, 3));
}

TEST(ListFolderTreeTest, ALinkToAnOutsideFolderIsAFileAndNotEntered)
{
    TempTree outside;
    outside.WriteFile("secret.txt", "x");
    TempTree tree;
    tree.Link(outside.Root(), "link");
    std::vector<std::string> files;
    std::vector<std::string> folders;
    // Depth 2 would be enough to reach secret.txt if the link were entered, so its absence proves
    // that it was not.
    EXPECT_TRUE(ListFolderTree(Internal(tree.Root()), files, folders, 2));
    EXPECT_EQ(Relative(files, tree.Root()), (std::vector<std::string>{"link"}));
    EXPECT_TRUE(folders.empty());
}

// The source holds a file at the top and one in a subfolder, and the target folder exists and is
// empty. Tests add a clash, a fault or a link before they call Move.
class MoveFolderTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.Valid());
        tree.MakeDirectory("old");
        tree.MakeDirectory("old/Saves");
        tree.WriteFile("old/config.txt", "old config");
        tree.WriteFile("old/Saves/one.sav", "one");
        tree.MakeDirectory("new");
    }
    InstallerStatus Move(bool keepExisting)
    {
        return MoveFolderTree(Internal(tree.Path("old")), Internal(tree.Path("new")), keepExisting);
    }

    TempTree tree;
};

TEST_F(MoveFolderTreeTest, MovesATreeWholeAndRemovesTheSourceFolders)
{
    const InstallerStatus status = Move(false);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(tree.ReadFile("new/config.txt"), "old config");
    EXPECT_EQ(tree.ReadFile("new/Saves/one.sav"), "one");
    // The emptied source folders go too, the top one included.
    EXPECT_FALSE(tree.Has("old"));
}

// The file already in the target keeps its name and the arriving one gets ".old" added, so neither
// content is lost and the source can still be removed whole.
TEST_F(MoveFolderTreeTest, KeepExistingKeepsBothFilesOfAClash)
{
    tree.WriteFile("new/config.txt", "new config");
    InstallerStatus status = Move(true);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(tree.ReadFile("new/config.txt"), "new config");
    EXPECT_EQ(tree.ReadFile("new/config.txt.old"), "old config");
    EXPECT_EQ(tree.ReadFile("new/Saves/one.sav"), "one");
    EXPECT_FALSE(tree.Has("old"));

    // With ".old" taken as well, a random name beside it.
    tree.MakeDirectory("old");
    tree.WriteFile("old/config.txt", "older config");
    // Fixes the random state right before the move, which makes the eight hexadecimal digits in
    // the expected name below predictable.
    SetRandom32StateForTesting(0);
    status = Move(true);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(tree.ReadFile("new/config.txt"), "new config");
    EXPECT_EQ(tree.ReadFile("new/config.txt.old"), "old config");
    EXPECT_EQ(tree.ReadFile("new/config.txt.0000d3dc.old"), "older config");
    EXPECT_FALSE(tree.Has("old"));
}

// The clash costs one file and not the whole move: config.txt stays in the source with a warning
// while Saves still moves and its emptied folder is removed.
TEST_F(MoveFolderTreeTest, AClashWithoutKeepExistingWarnsAndLosesNothing)
{
    tree.WriteFile("new/config.txt", "new config");
    const InstallerStatus status = Move(false);
    EXPECT_EQ(status.GetLevel(), WARNING);
    // The message shows the target path with forward slashes, although the call was given
    // backslashes.
    EXPECT_EQ(status.GetMessage(), "<CouldntCreateFile" + tree.Path("new/config.txt") + ">");
    EXPECT_EQ(tree.ReadFile("new/config.txt"), "new config");
    EXPECT_EQ(tree.ReadFile("old/config.txt"), "old config");
    EXPECT_EQ(tree.ReadFile("new/Saves/one.sav"), "one");
    EXPECT_FALSE(tree.Has("old/Saves"));
}

TEST_F(MoveFolderTreeTest, AFailedMoveAsideKeepsTheSourceFile)
{
    tree.WriteFile("new/config.txt", "new config");
    // Refuses the move to the ".old" name, the step that keepExisting depends on. The warning then
    // names that path and not the original target.
    ScopedFileFaults faults({{File::OpMove, "config.txt.old"}});
    const InstallerStatus status = Move(true);
    EXPECT_EQ(status.GetLevel(), WARNING);
    EXPECT_EQ(status.GetMessage(), "<CouldntCreateFile" + tree.Path("new/config.txt.old") + ">");
    EXPECT_EQ(tree.ReadFile("old/config.txt"), "old config");
    EXPECT_EQ(tree.ReadFile("new/config.txt"), "new config");
}

TEST_F(MoveFolderTreeTest, AMoveThatFailsWarnsAndTheRestMoves)
{
    ScopedFileFaults faults({{File::OpMove, "one.sav"}});
    const InstallerStatus status = Move(false);
    EXPECT_EQ(status.GetLevel(), WARNING);
    EXPECT_EQ(status.GetMessage(), "<CouldntCreateFile" + tree.Path("new/Saves/one.sav") + ">");
    // One refusal means that the failed move was not tried a second time.
    EXPECT_EQ(faults.Refusals(0), 1u);
    EXPECT_EQ(tree.ReadFile("new/config.txt"), "old config");
    EXPECT_EQ(tree.ReadFile("old/Saves/one.sav"), "one");
    EXPECT_FALSE(tree.Has("new/Saves/one.sav"));
}

// Unlike a clash, too much depth is an error, and it is found before the first file moves: even
// config.txt at the top stays where it was.
TEST_F(MoveFolderTreeTest, ATreeTooDeepMovesNothing)
{
    std::string deep = "old";
    // Nests 16 folders below "old", creating each level before the next, since each new folder
    // needs its parent.
    for (int level = 0; level < 16; ++level) {
        deep += "/d";
        tree.MakeDirectory(deep);
    }
    const InstallerStatus status = Move(false);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(), "<CouldntCreateFolder" + tree.Path("new") + "/>");
    EXPECT_EQ(tree.ReadFile("old/config.txt"), "old config");
    EXPECT_TRUE(tree.List("new").empty());
}

TEST_F(MoveFolderTreeTest, ALinkIsMovedAsItselfAndItsTargetIsUntouched)
{
    TempTree outside;
    outside.WriteFile("keep.txt", "outside");
    tree.Link(outside.Root(), "old/link");
    const InstallerStatus status = Move(false);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // readlink writes no terminator, so the buffer starts zeroed and the call is given one byte
    // less than its size.
    char target[4096] = {};
    ASSERT_GT(::readlink(tree.Path("new/link").c_str(), target, sizeof(target) - 1), 0);
    // The link still holds the same target text, so it was moved as a link and not replaced by a
    // copy of the folder.
    EXPECT_EQ(std::string(target), outside.Root());
    EXPECT_EQ(outside.ReadFile("keep.txt"), "outside");
}

// The match takes letter case into account and needs a dot: "x.Trash" goes, while "y.trash" and a
// file named just "Trash" stay.
TEST(DeleteFilesByExtensionTest, DeletesExactExtensionsAndEmptiedFolders)
{
    TempTree tree;
    tree.MakeDirectory("a");
    tree.MakeDirectory("a/empty-after");
    tree.MakeDirectory("a/keeps");
    tree.MakeDirectory("a/keeps/deep");
    tree.WriteFile("x.Trash", "1");
    tree.WriteFile("y.trash", "2");
    tree.WriteFile("Trash", "3");
    tree.WriteFile("a/empty-after/z.Trash", "4");
    tree.WriteFile("a/keeps/save.sav", "5");
    tree.WriteFile("a/keeps/deep/beyond.Trash", "6");

    // Depth 3: the folder "deep" lies beyond it, so its file stays, and the
    // listing cut short is still used.
    EXPECT_EQ(DeleteFilesByExtension(Internal(tree.Root()), "Trash", 3).GetLevel(), SUCCESS);
    EXPECT_FALSE(tree.Has("x.Trash"));
    EXPECT_TRUE(tree.Has("y.trash"));
    EXPECT_TRUE(tree.Has("Trash"));
    // Its one file was a leftover, so the folder became empty and went with it; "a" stays because
    // "keeps" still has contents.
    EXPECT_FALSE(tree.Has("a/empty-after"));
    EXPECT_TRUE(tree.Has("a/keeps/save.sav"));
    EXPECT_TRUE(tree.Has("a/keeps/deep/beyond.Trash"));
    EXPECT_TRUE(tree.Has("a"));

    // Folders that were empty from the start are removed too, the inner one making its parent
    // empty in turn, but the root passed in stays.
    TempTree empty;
    empty.MakeDirectory("sub");
    empty.MakeDirectory("sub/inner");
    EXPECT_EQ(DeleteFilesByExtension(Internal(empty.Root()), "Trash", 6).GetLevel(), SUCCESS);
    EXPECT_TRUE(empty.List("").empty());
    EXPECT_TRUE(empty.Has(""));
}

TEST(DeleteFilesByExtensionTest, ALinkToAnOutsideFolderIsNeverFollowed)
{
    TempTree outside;
    outside.WriteFile("one.Trash", "1");
    outside.MakeDirectory("sub");
    outside.WriteFile("sub/two.Trash", "2");
    TempTree tree;
    tree.Link(outside.Root(), "link");
    // This name ends in the extension and the other link's does not, so one link should go and the
    // other stay.
    tree.Link(outside.Path("one.Trash"), "named.Trash");
    EXPECT_EQ(DeleteFilesByExtension(Internal(tree.Root()), "Trash", 6).GetLevel(), SUCCESS);
    // The link whose name looks like a leftover is removed itself.
    EXPECT_FALSE(tree.Has("named.Trash"));
    EXPECT_TRUE(tree.Has("link"));
    // Both outside files have the extension, so they would be gone if either link had been
    // followed.
    EXPECT_TRUE(outside.Has("one.Trash"));
    EXPECT_TRUE(outside.Has("sub/two.Trash"));
}

// ---------------------------------------------------------------------------
// Free space

TEST(CheckFreeSpaceTest, ComparesTheNearestExistingFolderWithTheNeed)
{
    TempTree tree;
    tree.MakeDirectory("Games");
    // 3 * 1048576 = 3145728 bytes, shown as 3.0MB in the messages below.
    const uint64_t needed = 3ull << 20;
    const char* format = "{Disk%sHas%sNeeds%s}";
    {
        // Answers with exactly the space needed: an equal amount is enough.
        ScopedFileFaults faults({Varnholt::Test::FreeSpaceAnswer(needed, tree.Root())});
        const InstallerStatus status =
            CheckFreeSpace(Internal(tree.Path("Games/Zyrhold/Data")), "game", format, needed);
        EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        // Neither Zyrhold nor Data exists, so the question goes to Games, the nearest folder that
        // does.
        EXPECT_EQ(faults.Paths(0), (std::vector<std::string>{tree.Path("Games/")}));
    }
    {
        // One byte too few is an error, although 3145727 bytes also round to 3.0MB and the message
        // shows the same figure twice.
        ScopedFileFaults faults({Varnholt::Test::FreeSpaceAnswer(needed - 1, tree.Root())});
        const InstallerStatus status = CheckFreeSpace(Internal(tree.Path("Games")), "game", format, needed);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(), "<DiskgameHas<3.0MB>Needs<3.0MB>>");
    }
    {
        // Each amount gets its own unit: 2^29 bytes are 512.0MB and 3 * 2^30 are 3.0GB.
        ScopedFileFaults faults({Varnholt::Test::FreeSpaceAnswer(1ull << 29, tree.Root())});
        const InstallerStatus status = CheckFreeSpace(Internal(tree.Path("Games")), "game", format, 3ull << 30);
        EXPECT_EQ(status.GetMessage(), "<DiskgameHas<512.0MB>Needs<3.0GB>>");
    }
}

// ---------------------------------------------------------------------------
// Permission bits

mode_t ModeOf(const std::string& path)
{
    // lstat looks at a link itself and not at its target. The mask keeps the set-ID and sticky
    // bits along with the nine permission bits.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The last mode carries a set-user-ID bit, which has to be copied as well. The working file starts
// at 0644, which is none of the three, so a call that did nothing would be noticed.
TEST(CopyFileModesTest, TheWorkingFileTakesTheExistingFilesBits)
{
    for (mode_t mode : {mode_t(0755), mode_t(0600), mode_t(04755)}) {
        TempTree tree;
        tree.WriteFile("game", "old");
        tree.WriteFile("game.temp", "new");
        ASSERT_EQ(::chmod(tree.Path("game").c_str(), mode), 0);
        ASSERT_EQ(::chmod(tree.Path("game.temp").c_str(), 0644), 0);
        EXPECT_TRUE(CopyFileModes(Internal(tree.Path("game")), Internal(tree.Path("game.temp"))));
        EXPECT_EQ(ModeOf(tree.Path("game.temp")), mode) << std::oct << mode;
    }
}

TEST(CopyFileModesTest, RootAlsoCopiesOwnerAndGroup)
{
    // Giving a file to another owner needs root, so the test is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempTree tree;
    tree.WriteFile("game", "old");
    tree.WriteFile("game.temp", "new");
    ASSERT_EQ(::chown(tree.Path("game").c_str(), 12345, 23456), 0);
    // The mode is set after the owner, since a change of owner can clear the set-ID bits of 06750.
    ASSERT_EQ(::chmod(tree.Path("game").c_str(), 06750), 0);
    EXPECT_TRUE(CopyFileModes(tree.Path("game"), tree.Path("game.temp")));
    struct stat st {};
    ASSERT_EQ(::stat(tree.Path("game.temp").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    // The set-ID bits, cleared by the change of owner, are set again.
    EXPECT_EQ(st.st_mode & 07777, mode_t(06750));
}

TEST(CopyFileModesTest, LinksAreNeitherReadNorWrittenThrough)
{
    TempTree tree;
    tree.WriteFile("target", "t");
    ASSERT_EQ(::chmod(tree.Path("target").c_str(), 0700), 0);
    tree.Link(tree.Path("target"), "link");
    tree.WriteFile("work", "w");
    ASSERT_EQ(::chmod(tree.Path("work").c_str(), 0640), 0);
    // An existing link: nothing copied, not even from its target.
    EXPECT_TRUE(CopyFileModes(tree.Path("link"), tree.Path("work")));
    // The link's target has 0700; seeing 0640 here shows that these bits were not taken over.
    EXPECT_EQ(ModeOf(tree.Path("work")), mode_t(0640));
    // A working path that is a link: refused, and its target untouched.
    tree.WriteFile("existing", "e");
    ASSERT_EQ(::chmod(tree.Path("existing").c_str(), 0600), 0);
    EXPECT_FALSE(CopyFileModes(tree.Path("existing"), tree.Path("link")));
    EXPECT_EQ(ModeOf(tree.Path("target")), mode_t(0700));
    // Nothing at either path.
    EXPECT_FALSE(CopyFileModes(tree.Path("none"), tree.Path("work")));
    // A missing working file fails as well, not just a missing source.
    EXPECT_FALSE(CopyFileModes(tree.Path("existing"), tree.Path("none")));
}

}  // namespace
