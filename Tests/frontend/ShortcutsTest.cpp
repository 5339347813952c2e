/*
 * Checks the front end's link function directly, on real files in a temporary folder. Each test
 * calls it with a target and a shortcut path, then compares the returned level and text with what
 * is on disk: the link, where it points, and what else lies in the folder. The fixture defines the
 * message texts in the global localisation table before each test and clears them afterwards, so
 * the expected messages are known exactly. MESSAGE stands for a link that was made, WARNING for
 * one that was not.
 */
#include "Installer/Source/FrontEnd/Shortcuts.h"

#include "platform/Support/TempFolder.h"

#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace FrontEnd;
using VarnholtTest::FolderEntries;
using VarnholtTest::MakeFolders;
using VarnholtTest::TempFolder;
using VarnholtTest::WriteFile;

namespace {

// The texts of the three outcomes as a localisation gives them.
std::string Created(const std::string& shortcut) { return "Created " + shortcut + "."; }
// Two localised texts joined by a space: the first takes the target's last component, the second
// the shortcut's full path.
std::string FolderInTheWay(const std::string& name, const std::string& shortcut)
{
    return "No shortcut to " + name + ". " + shortcut + " is a folder.";
}
// The text for the other failures: the same first sentence, followed by the function's name in
// parentheses.
std::string NotMade(const std::string& name) { return "No shortcut to " + name + ". (InstallerCreateShortcut)"; }

std::string LinkTargetOf(const std::string& path)
{
    char buffer[PATH_MAX];
    // The result is not zero-terminated, so the length bounds the string. A failure, as for a
    // plain file, gives "".
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

bool IsLink(const std::string& path)
{
    struct stat info;
    // lstat looks at the link itself; stat would follow it and report the target's type.
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Works on its own copy: "/a/Game" becomes "\a\Game".
std::string Internal(std::string path)
{
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

class ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The table is global, so symbols left by other tests are dropped before these are
        // defined.
        InstallerLocalization.Clear();
        InstallerLocalization.DefineSymbol("CreatedShortcut%s", "Created %s.");
        InstallerLocalization.DefineSymbol("CouldntCreateShortcut%s", "No shortcut to %s.");
        InstallerLocalization.DefineSymbol("Folder%sAlreadyExists", "%s is a folder.");
        ASSERT_FALSE(m_folder.Path().empty());
        ASSERT_TRUE(MakeFolders(m_folder / "Game/Data"));
        ASSERT_TRUE(MakeFolders(m_folder / "Desktop"));
        WriteFile(m_target, "game");
    }
    void TearDown() override { InstallerLocalization.Clear(); }

    // The Desktop folder holds the shortcut alone: no temporary name left.
    void ExpectOnlyShortcut()
    {
        // "Game" here is the shortcut inside Desktop, not the game folder beside it. Comparing the
        // whole list also catches leftovers.
        EXPECT_EQ(FolderEntries(m_folder / "Desktop"), std::vector<std::string>{"Game"});
    }

    // Must stay the first member: the two paths below are initialised from it.
    TempFolder m_folder;
    std::string m_target = m_folder / "Game/Game.bin";
    std::string m_shortcut = m_folder / "Desktop/Game";
};

TEST_F(ShortcutsTest, CreatedAsALinkToTheAbsoluteTarget)
{
    // Internal paths, as the file list gives them.
    InstallerStatus result = InstallerCreateShortcut(Internal(m_target).c_str(), Internal(m_shortcut).c_str(), "tip");
    EXPECT_EQ(result.GetLevel(), MESSAGE);
    // Backslashes went in, but the message and the link both hold slash paths.
    EXPECT_EQ(result.GetMessage(), Created(m_shortcut));
    ASSERT_TRUE(IsLink(m_shortcut));
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, CreatedAgainReplacesTheLinkOrAFile)
{
    ASSERT_EQ(InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str()).GetLevel(), MESSAGE);
    std::string other = m_folder / "Game/Other.bin";
    // Other.bin was never written. The link is replaced all the same, as the target need not
    // exist.
    InstallerStatus again = InstallerCreateShortcut(other.c_str(), m_shortcut.c_str());
    EXPECT_EQ(again.GetLevel(), MESSAGE);
    EXPECT_EQ(again.GetMessage(), Created(m_shortcut));
    EXPECT_EQ(LinkTargetOf(m_shortcut), other);

    // A plain file (the file the conflict manager reserved) is replaced too.
    ASSERT_EQ(::unlink(m_shortcut.c_str()), 0);
    WriteFile(m_shortcut, "");
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str()).GetLevel(), MESSAGE);
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, AnEarlierLinkToAFolderIsReplaced)
{
    // The old link leads to a folder. Code that followed it would put the new link inside Game
    // instead of replacing the old one.
    ASSERT_EQ(::symlink((m_folder / "Game").c_str(), m_shortcut.c_str()), 0);
    InstallerStatus result = InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.GetLevel(), MESSAGE);
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    // Nothing was made inside the folder the old link pointed at.
    EXPECT_EQ(FolderEntries(m_folder / "Game").size(), 2u);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, ARealFolderInTheWayIsLeftAlone)
{
    // Makes the shortcut's own path a real folder with something in it, which must not be removed
    // or replaced.
    ASSERT_TRUE(MakeFolders(m_shortcut + "/Inside"));
    InstallerStatus result = InstallerCreateShortcut(Internal(m_target).c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.GetLevel(), WARNING);
    // The target was given with backslashes, and its last component is still found.
    EXPECT_EQ(result.GetMessage(), FolderInTheWay("Game.bin", m_shortcut));
    EXPECT_FALSE(IsLink(m_shortcut));
    EXPECT_EQ(FolderEntries(m_shortcut), std::vector<std::string>{"Inside"});
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, TheLongestNameTheFileSystemTakes)
{
    // 255 bytes is the usual limit for one name, so a temporary name made by lengthening the
    // shortcut's would not fit.
    std::string shortcut = m_folder / ("Desktop/" + std::string(255, 'g'));
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), shortcut.c_str()).GetLevel(), MESSAGE);
    // The second call takes the replacement path, with a link of that name already there.
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), shortcut.c_str()).GetLevel(), MESSAGE);
    EXPECT_EQ(LinkTargetOf(shortcut), m_target);
    EXPECT_EQ(FolderEntries(m_folder / "Desktop").size(), 1u);
}

TEST_F(ShortcutsTest, AMissingTargetStillGetsItsLink)
{
    std::string missing = m_folder / "Game/Missing.bin";
    InstallerStatus result = InstallerCreateShortcut(missing.c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.GetLevel(), MESSAGE);
    EXPECT_EQ(LinkTargetOf(m_shortcut), missing);
}

TEST_F(ShortcutsTest, TheFolderIsFoundIgnoringLetterCase)
{
    std::string shortcut = m_folder / "DESKTOP/Game";
    InstallerStatus result = InstallerCreateShortcut(m_target.c_str(), shortcut.c_str());
    EXPECT_EQ(result.GetLevel(), MESSAGE);
    // Read through the real spelling: the link went into the existing "Desktop", and no second
    // folder "DESKTOP" was made.
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    // The target's case as it is on disk, so that the link resolves.
    std::string target = m_folder / "GAME/game.BIN";
    ASSERT_EQ(InstallerCreateShortcut(target.c_str(), shortcut.c_str()).GetLevel(), MESSAGE);
    // "GAME/game.BIN" was looked up on disk and stored as "Game/Game.bin".
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, ALinkThatCannotBeMadeIsTheSecondWarning)
{
    const std::string notCreated = NotMade("Game.bin");

    // The shortcut's folder is a file: nothing is made, no temporary link.
    WriteFile(m_folder / "Desktop/File", "x");
    InstallerStatus result = InstallerCreateShortcut(m_target.c_str(), (m_folder / "Desktop/File/Game").c_str());
    EXPECT_EQ(result.GetLevel(), WARNING);
    EXPECT_EQ(result.GetMessage(), notCreated);
    // Also shows that no link was put beside the file instead.
    EXPECT_EQ(FolderEntries(m_folder / "Desktop"), std::vector<std::string>{"File"});

    // No such folder.
    result = InstallerCreateShortcut(m_target.c_str(), (m_folder / "Nowhere/Game").c_str());
    // A missing folder is not created for the shortcut; the count of two below confirms it.
    EXPECT_EQ(result.GetMessage(), notCreated);

    // A ".." component, with either separator, is refused before anything
    // is looked at, even where the path would resolve.
    for (const std::string& shortcut : {m_folder / "Desktop/../Desktop/Game", Internal(m_folder / "Desktop/..\\Game"),
                                        m_folder / "Desktop/.."}) {
        result = InstallerCreateShortcut(m_target.c_str(), shortcut.c_str());
        EXPECT_EQ(result.GetMessage(), notCreated) << shortcut;
    }
    EXPECT_EQ(FolderEntries(m_folder / "Desktop"), std::vector<std::string>{"File"});
    // Still just Game and Desktop. "Desktop/..\Game" would have led to the Game folder here.
    EXPECT_EQ(FolderEntries(m_folder.Path()).size(), 2u);

    // An empty shortcut and a null target each give a warning rather than a crash.
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), "").GetLevel(), WARNING);
    EXPECT_EQ(InstallerCreateShortcut(nullptr, m_shortcut.c_str()).GetLevel(), WARNING);
}

TEST_F(ShortcutsTest, AnExistingShortcutSurvivesAFailedReplacement)
{
    ASSERT_EQ(InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str()).GetLevel(), MESSAGE);
    // A target longer than a link may hold: the old shortcut could have been
    // deleted, but the new link cannot be made.
    std::string target = m_folder / "Game";
    while (target.size() < 5000) target += "/" + std::string(200, 'x');
    // The loop adds 201 characters at a time until the target has at least 5000, above the 4096
    // that Linux allows for a path, so symlink refuses it.
    InstallerStatus result = InstallerCreateShortcut(target.c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.GetLevel(), WARNING);
    // The message names only the last component, one run of 200 letters.
    EXPECT_EQ(result.GetMessage(), NotMade(std::string(200, 'x')));
    // The old link may be given up only once the new one exists, so here it still points at the
    // first target.
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

} // namespace
