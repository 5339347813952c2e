/*
 * Checks the answers the front end gets about its surroundings: standard folders, the language,
 * whether a path may be installed to, button titles without accelerator marks, and when quitting
 * is allowed. Tests that depend on the environment or on files point them at a temporary folder,
 * so the user's own settings do not decide the result. ScopedVariable puts each changed variable
 * back, because the environment is shared by the whole process.
 */
#include "FrontEnd/PlatformQueries.h"
#include "FrontEnd/SheetTexts.h"

#include "Support/TestSupport.h"

#include "Platform/Bundle.h"
#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

using Varnholt::Test::TempFolder;

namespace {

// Sets or unsets an environment variable for the test's life.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        // The old value is copied because the pointer from getenv may not survive the next setenv.
        // m_had keeps a variable that was unset apart from one that was empty.
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* m_name;
    bool m_had = false;
    std::string m_old;
};

TEST(PlatformQueriesTest, MyDocumentsIsTheXdgDataHomeInSlashFormWithoutTrailingSeparator)
{
    TempFolder home;
    const std::string data = home / "data";
    struct Case {
        bool set;
        std::string dataHome;
        std::string expected;
    } cases[] = {
        {true, data, data},
        {true, data + "/", data},
        {true, "relative/data", home.Path() + "/.local/share"},  // not absolute: ignored
        {false, "", home.Path() + "/.local/share"},
    };
    ScopedVariable homeVariable("HOME", home.Path().c_str());
    for (const Case& c : cases) {
        // Made anew on each pass, so one row's value is gone before the next. With set false the
        // variable is removed, and the folder under HOME is expected.
        ScopedVariable variable("XDG_DATA_HOME", c.set ? c.dataHome.c_str() : nullptr);
        EXPECT_EQ(FrontEnd::GetMyDocumentsFolder("\\Games\\Zyrhold\\"), c.expected) << c.dataHome;
    }
}

TEST(PlatformQueriesTest, DesktopIsInInternalFormWithATrailingSeparator)
{
    TempFolder home;
    ScopedVariable homeVariable("HOME", home.Path().c_str());
    // Points at a folder that was never made, so no desktop setting is found there and the Desktop
    // folder under HOME is the answer.
    ScopedVariable config("XDG_CONFIG_HOME", (home / "config").c_str());
    std::string expected = home.Path() + "/Desktop/";
    for (char& c : expected)
        if (c == '/')
            c = '\\';
    EXPECT_EQ(FrontEnd::GetDesktopFolder(), expected);
    EXPECT_EQ(FrontEnd::GetSystemFolder(), "\\System\\");
}

TEST(PlatformQueriesTest, LanguageComesFromLocalizableStringsElseEnglish)
{
    TempFolder folder;
    const std::string strings = folder / "Localizable.strings";
    EXPECT_EQ(FrontEnd::GetLanguageFrom(strings), "English") << "no file";
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. Opening it again for the next case empties the file.
    std::ofstream(strings) << "<plist><dict><key>Language</key><string>German</string></dict></plist>";
    EXPECT_EQ(FrontEnd::GetLanguageFrom(strings), "German");
    std::ofstream(strings) << "<plist><dict><key>Other</key><string>x</string></dict></plist>";
    EXPECT_EQ(FrontEnd::GetLanguageFrom(strings), "English") << "no Language key";
    std::ofstream(strings) << "not a property list";
    EXPECT_EQ(FrontEnd::GetLanguageFrom(strings), "English") << "damaged";
}

TEST(PlatformQueriesTest, CanInstallToPath)
{
    InstallerLocalization.Clear();
    InstallerLocalization.DefineSymbol("CannotInstallInSystemDirectory", "Not in the system folder.");
    TempFolder folder;
    std::string existing = folder.Path() + "/";
    for (char& c : existing)
        if (c == '/')
            c = '\\';
    // The system folder is refused in small letters too, so that comparison ignores case. An empty
    // path succeeds without a message.
    struct Case {
        std::string path;
        std::int32_t level;
        std::string message;
    } cases[] = {
        {"", SUCCESS, ""},
        {"\\System\\Library\\Game\\", ERROR, "Not in the system folder."},
        {"\\system\\x\\", ERROR, "Not in the system folder."},
        {existing, SUCCESS, ""},
        // Folders that do not exist yet: the nearest existing one is checked.
        {existing + "new\\deeper\\", SUCCESS, ""},
    };
    for (const Case& c : cases) {
        const InstallerStatus status = FrontEnd::CanInstallToPath(c.path);
        EXPECT_EQ(status.GetLevel(), c.level) << c.path;
        EXPECT_EQ(status.GetMessage(), c.message) << c.path;
    }
    InstallerLocalization.Clear();
}

TEST(PlatformQueriesTest, StripAccelerator)
{
    // A single & is dropped and a doubled one stays doubled. A letter in parentheses goes as a
    // whole, leaving the blank before it, but (&) has no letter and loses only the mark.
    struct Case {
        const char* title;
        const char* expected;
    } cases[] = {
        {"OK", "OK"},         {"&OK", "OK"},           {"Install (&I)", "Install "},
        {"&A && B", "A && B"}, {"Dis&agree", "Disagree"}, {"Odd (&)", "Odd ()"},
        {"(&I)", ""},      {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrontEnd::StripAccelerator(c.title), c.expected) << c.title;
}

TEST(PlatformQueriesTest, QuitIsAllowedOnlyWhenIdleWithoutSheets)
{
    // Both conditions have to hold: not busy, and a sheet count of 0.
    EXPECT_TRUE(FrontEnd::IsQuitAllowed(false, 0));
    EXPECT_FALSE(FrontEnd::IsQuitAllowed(true, 0));
    EXPECT_FALSE(FrontEnd::IsQuitAllowed(false, 1));
}

}  // namespace
