/*
 * Checks the folder functions of the platform layer against a throwaway home folder. The fixture
 * points HOME at that folder and removes the XDG variables, so expected paths can be built from
 * m_home. Each test then changes variables, folders or the user-dirs file and calls the functions
 * again, which works only if they look at the current state on each call.
 */
#include "Platform/Folders.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace Varnholt::Platform;
using VarnholtTest::ScopedEnvironment;
using VarnholtTest::TempFolder;

namespace {

class FoldersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_home.Path().empty());
        m_environment.Set("HOME", m_home.Path().c_str());
        // A variable left over from the session running the tests would take precedence over HOME
        // and lead to folders outside m_home.
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
            m_environment.Set(name, nullptr);
    }
    TempFolder m_home;
    // Declared after m_home, so it is destroyed first: HOME has its old value again before the
    // folder goes away.
    ScopedEnvironment m_environment;
};

TEST_F(FoldersTest, DefaultsAndVariables)
{
    std::string path;
    ASSERT_TRUE(GetSharedUserDataFolder(path));
    EXPECT_EQ(path, m_home / ".local/share/Varnholt");
    ASSERT_TRUE(GetPreferencesFolder(path));
    EXPECT_EQ(path, m_home / ".config/Varnholt");
    ASSERT_TRUE(GetTemporaryRootFolder(path));
    EXPECT_EQ(path, m_home / ".cache/Varnholt/Temporary");

    std::string cache = m_home / "c/";
    // The value ends in a slash, yet the expected path has only one: "c/" gives
    // "c/Varnholt/Temporary".
    m_environment.Set("XDG_CACHE_HOME", cache.c_str());
    // An empty variable counts as unset, so the preferences stay below .config.
    m_environment.Set("XDG_CONFIG_HOME", "");
    ASSERT_TRUE(GetTemporaryRootFolder(path));
    EXPECT_EQ(path, m_home / "c/Varnholt/Temporary");
    ASSERT_TRUE(GetPreferencesFolder(path));
    EXPECT_EQ(path, m_home / ".config/Varnholt");

    // HOME that is not absolute is not used.
    m_environment.Set("HOME", "not/absolute");
    EXPECT_NE(HomeDirectory(), "not/absolute");
}

TEST_F(FoldersTest, OwnComponentsMustBeRealFolders)
{
    std::string path;
    ASSERT_TRUE(EnsurePrivateDirectories(m_home / "a/b", {"Varnholt", "Sub"}, path));
    EXPECT_EQ(path, m_home / "a/b/Varnholt/Sub");
    // Existing folders are fine.
    ASSERT_TRUE(EnsurePrivateDirectories(m_home / "a/b", {"Varnholt", "Sub"}, path));

    TempFolder other;
    // The link leads to a real folder, so a check that merely followed it would succeed. As a
    // component to be ensured it is refused.
    ASSERT_EQ(::symlink(other.Path().c_str(), (m_home / "a/b/Link").c_str()), 0);
    EXPECT_FALSE(EnsurePrivateDirectories(m_home / "a/b", {"Link"}, path));
    VarnholtTest::WriteFile(m_home / "a/b/File", "x");
    EXPECT_FALSE(EnsurePrivateDirectories(m_home / "a/b", {"File"}, path));
    EXPECT_FALSE(EnsurePrivateDirectories(m_home / "a/b/File", {"Below"}, path));
    EXPECT_FALSE(EnsurePrivateDirectories("relative", {"Varnholt"}, path));
    // A base that is a link (an XDG folder elsewhere) is the user's choice.
    ASSERT_TRUE(EnsurePrivateDirectories(m_home / "a/b/Link", {"Varnholt"}, path));
    EXPECT_TRUE(VarnholtTest::FileExists(other / "Varnholt"));
}

TEST_F(FoldersTest, UniqueFoldersAreNeverReused)
{
    std::set<std::string> made;
    for (int i = 0; i < 20; ++i) {
        std::string path;
        ASSERT_TRUE(CreateUniqueDirectory(m_home.Path(), "Run", 3, path));
        // The set refuses a duplicate, so a path handed out twice fails here.
        EXPECT_TRUE(made.insert(path).second);
    }
    std::string path;
    // The parent must already exist; it is not created on the way.
    EXPECT_FALSE(CreateUniqueDirectory(m_home / "missing", "Run", 3, path));
    EXPECT_FALSE(CreateUniqueDirectory("", "Run", 3, path));
}

TEST_F(FoldersTest, DesktopFromUserDirs)
{
    std::string path;
    ASSERT_TRUE(GetDesktopFolder(path));
    EXPECT_EQ(path, m_home / "Desktop");

    ASSERT_TRUE(VarnholtTest::MakeFolders(m_home / ".config"));
    struct Case {
        std::string line;
        std::string desktop;
    };
    // The last two lines fall back to the default: a relative value is rejected, and "$HOMEX" must
    // not be read as "$HOME" followed by "X".
    const Case cases[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", m_home / "Schreibtisch"},
        {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
        {"XDG_DESKTOP_DIR=\"relative\"\n", m_home / "Desktop"},
        {"XDG_DESKTOP_DIR=\"$HOMEX/d\"\n", m_home / "Desktop"},
    };
    for (const Case& c : cases) {
        VarnholtTest::WriteFile(m_home / ".config/user-dirs.dirs", c.line);
        ASSERT_TRUE(GetDesktopFolder(path));
        EXPECT_EQ(path, c.desktop) << c.line;
    }
}

}  // namespace
