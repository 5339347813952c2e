#include "Installer/Source/FrontEnd/Shortcuts.h"

#include "platform/Support/TempFolder.h"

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

using Parts = std::vector<std::pair<std::string, std::string>>;

Parts TextOf(const ShortcutResult& result)
{
    Parts parts;
    for (const auto& [format, argument] : result.TextParts()) parts.emplace_back(format, argument);
    return parts;
}

std::string LinkTargetOf(const std::string& path)
{
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    return length < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(length));
}

bool IsLink(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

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
        ASSERT_FALSE(m_folder.Path().empty());
        ASSERT_TRUE(MakeFolders(m_folder / "Game/Data"));
        ASSERT_TRUE(MakeFolders(m_folder / "Desktop"));
        WriteFile(m_target, "game");
    }

    // The Desktop folder holds the shortcut alone: no temporary name left.
    void ExpectOnlyShortcut()
    {
        EXPECT_EQ(FolderEntries(m_folder / "Desktop"), std::vector<std::string>{"Game"});
    }

    TempFolder m_folder;
    std::string m_target = m_folder / "Game/Game.bin";
    std::string m_shortcut = m_folder / "Desktop/Game";
};

TEST_F(ShortcutsTest, CreatedAsALinkToTheAbsoluteTarget)
{
    // Internal paths, as the file list gives them.
    ShortcutResult result = InstallerCreateShortcut(Internal(m_target).c_str(), Internal(m_shortcut).c_str(), "tip");
    EXPECT_EQ(result.outcome, ShortcutOutcome::Created);
    EXPECT_EQ(result.Level(), 1);
    EXPECT_EQ(TextOf(result), (Parts{{"{CreatedShortcut%s}", m_shortcut}}));
    ASSERT_TRUE(IsLink(m_shortcut));
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, CreatedAgainReplacesTheLinkOrAFile)
{
    ASSERT_EQ(InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str()).outcome, ShortcutOutcome::Created);
    std::string other = m_folder / "Game/Other.bin";
    ShortcutResult again = InstallerCreateShortcut(other.c_str(), m_shortcut.c_str());
    EXPECT_EQ(again.outcome, ShortcutOutcome::Created);
    EXPECT_EQ(TextOf(again), (Parts{{"{CreatedShortcut%s}", m_shortcut}}));
    EXPECT_EQ(LinkTargetOf(m_shortcut), other);

    // A plain file (the file the conflict manager reserved) is replaced too.
    ASSERT_EQ(::unlink(m_shortcut.c_str()), 0);
    WriteFile(m_shortcut, "");
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str()).outcome, ShortcutOutcome::Created);
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, AnEarlierLinkToAFolderIsReplaced)
{
    ASSERT_EQ(::symlink((m_folder / "Game").c_str(), m_shortcut.c_str()), 0);
    ShortcutResult result = InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.outcome, ShortcutOutcome::Created);
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    // Nothing was made inside the folder the old link pointed at.
    EXPECT_EQ(FolderEntries(m_folder / "Game").size(), 2u);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, ARealFolderInTheWayIsLeftAlone)
{
    ASSERT_TRUE(MakeFolders(m_shortcut + "/Inside"));
    ShortcutResult result = InstallerCreateShortcut(Internal(m_target).c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.outcome, ShortcutOutcome::FolderInTheWay);
    EXPECT_EQ(result.Level(), 2);
    EXPECT_EQ(TextOf(result),
              (Parts{{"{CouldntCreateShortcut%s} ", "Game.bin"}, {"{Folder%sAlreadyExists}", m_shortcut}}));
    EXPECT_FALSE(IsLink(m_shortcut));
    EXPECT_EQ(FolderEntries(m_shortcut), std::vector<std::string>{"Inside"});
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, TheLongestNameTheFileSystemTakes)
{
    std::string shortcut = m_folder / ("Desktop/" + std::string(255, 'g'));
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), shortcut.c_str()).outcome, ShortcutOutcome::Created);
    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), shortcut.c_str()).outcome, ShortcutOutcome::Created);
    EXPECT_EQ(LinkTargetOf(shortcut), m_target);
    EXPECT_EQ(FolderEntries(m_folder / "Desktop").size(), 1u);
}

TEST_F(ShortcutsTest, AMissingTargetStillGetsItsLink)
{
    std::string missing = m_folder / "Game/Missing.bin";
    ShortcutResult result = InstallerCreateShortcut(missing.c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.outcome, ShortcutOutcome::Created);
    EXPECT_EQ(LinkTargetOf(m_shortcut), missing);
}

TEST_F(ShortcutsTest, TheFolderIsFoundIgnoringLetterCase)
{
    std::string shortcut = m_folder / "DESKTOP/Game";
    ShortcutResult result = InstallerCreateShortcut(m_target.c_str(), shortcut.c_str());
    EXPECT_EQ(result.outcome, ShortcutOutcome::Created);
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    // The target's case as it is on disk, so that the link resolves.
    std::string target = m_folder / "GAME/game.BIN";
    ASSERT_EQ(InstallerCreateShortcut(target.c_str(), shortcut.c_str()).outcome, ShortcutOutcome::Created);
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

TEST_F(ShortcutsTest, ALinkThatCannotBeMadeIsTheSecondWarning)
{
    const Parts notCreated = {{"{CouldntCreateShortcut%s} (InstallerCreateShortcut)", "Game.bin"}};

    // The shortcut's folder is a file: nothing is made, no temporary link.
    WriteFile(m_folder / "Desktop/File", "x");
    ShortcutResult result = InstallerCreateShortcut(m_target.c_str(), (m_folder / "Desktop/File/Game").c_str());
    EXPECT_EQ(result.outcome, ShortcutOutcome::NotCreated);
    EXPECT_EQ(result.Level(), 2);
    EXPECT_EQ(TextOf(result), notCreated);
    EXPECT_EQ(FolderEntries(m_folder / "Desktop"), std::vector<std::string>{"File"});

    // No such folder.
    result = InstallerCreateShortcut(m_target.c_str(), (m_folder / "Nowhere/Game").c_str());
    EXPECT_EQ(TextOf(result), notCreated);

    // A ".." component, with either separator, is refused before anything
    // is looked at, even where the path would resolve.
    for (const std::string& shortcut : {m_folder / "Desktop/../Desktop/Game", Internal(m_folder / "Desktop/..\\Game"),
                                        m_folder / "Desktop/.."}) {
        result = InstallerCreateShortcut(m_target.c_str(), shortcut.c_str());
        EXPECT_EQ(TextOf(result), notCreated) << shortcut;
    }
    EXPECT_EQ(FolderEntries(m_folder / "Desktop"), std::vector<std::string>{"File"});
    EXPECT_EQ(FolderEntries(m_folder.Path()).size(), 2u);

    EXPECT_EQ(InstallerCreateShortcut(m_target.c_str(), "").outcome, ShortcutOutcome::NotCreated);
    EXPECT_EQ(InstallerCreateShortcut(nullptr, m_shortcut.c_str()).outcome, ShortcutOutcome::NotCreated);
}

TEST_F(ShortcutsTest, AnExistingShortcutSurvivesAFailedReplacement)
{
    ASSERT_EQ(InstallerCreateShortcut(m_target.c_str(), m_shortcut.c_str()).outcome, ShortcutOutcome::Created);
    // A target longer than a link may hold: the old shortcut could have been
    // deleted, but the new link cannot be made.
    std::string target = m_folder / "Game";
    while (target.size() < 5000) target += "/" + std::string(200, 'x');
    ShortcutResult result = InstallerCreateShortcut(target.c_str(), m_shortcut.c_str());
    EXPECT_EQ(result.outcome, ShortcutOutcome::NotCreated);
    EXPECT_EQ(TextOf(result),
              (Parts{{"{CouldntCreateShortcut%s} (InstallerCreateShortcut)", std::string(200, 'x')}}));
    EXPECT_EQ(LinkTargetOf(m_shortcut), m_target);
    ExpectOnlyShortcut();
}

} // namespace
