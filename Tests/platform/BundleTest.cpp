/*
 * Checks how an executable's path leads to its bundle, and the bundle to its resources, settings,
 * property list and program. The path functions are fed plain strings that need not exist on disk,
 * while the property list and executable lookups work on files written to a temporary folder. The
 * main bundle comes from the running test program unless an override is set; that override is
 * shared by the whole process, so a test that sets it also clears it.
 */
#include "Platform/Bundle.h"

#include "Support/TempFolder.h"

#include <gtest/gtest.h>

#include <string>

using namespace Varnholt::Platform;
using VarnholtTest::TempFolder;
using VarnholtTest::WriteFile;

namespace {

TEST(BundleTest, BundleOfAnExecutable)
{
    struct Case {
        const char* executable;
        const char* bundle;
    };
    // The ".app" suffix and the Contents/MacOS folders must both be there, otherwise the result is
    // the parent folder. For "/tool" that parent is "/", not an empty string.
    const Case cases[] = {
        {"/opt/Zyrhold Installer.app/Contents/MacOS/Installer", "/opt/Zyrhold Installer.app"},
        {"/a/Helper.app/Contents/MacOS/Helper", "/a/Helper.app"},
        // Not inside Contents/MacOS of a ".app": the executable's own folder.
        {"/build/bin/installer", "/build/bin"},
        {"/a/Helper/Contents/MacOS/Helper", "/a/Helper/Contents/MacOS"},
        {"/a/Helper.app/Contents/Resources/tool", "/a/Helper.app/Contents/Resources"},
        {"/tool", "/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BundlePathForExecutable(c.executable), c.bundle) << c.executable;
}

TEST(BundleTest, EnclosingBundleIsTheInnermostApp)
{
    struct Case {
        const char* path;
        const char* bundle;
    };
    // The last path component that ends in ".app" wins, and the path itself may be that component.
    // A longer suffix such as ".appx" does not count, nor does ".app" with no name before it;
    // without a match the result is empty.
    const Case cases[] = {
        {"/a/Helper.app/Contents/MacOS/Helper", "/a/Helper.app"},
        {"/a/Outer.app/Contents/Resources/Inner.app/Contents/MacOS/x", "/a/Outer.app/Contents/Resources/Inner.app"},
        {"/a/Helper.app", "/a/Helper.app"},
        {"/a/Helper.appx/bin", ""},
        {"/a/.app/x", ""},
        {"/usr/bin/bash", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EnclosingBundle(c.path), c.bundle) << c.path;
}

TEST(BundleTest, ResourcesFolderOfABundle)
{
    struct Case {
        const char* bundle;
        const char* resources;
    };
    // The result ends in exactly one slash, so a file name can be appended directly. The root
    // stays "/" and does not become "//". A bare ".app" is treated as a plain folder.
    const Case cases[] = {
        {"/opt/Zyrhold Installer.app", "/opt/Zyrhold Installer.app/Contents/Resources/"},
        // A development build: the executable's own folder.
        {"/build/bin", "/build/bin/"},
        {"/", "/"},
        {"/a/.app", "/a/.app/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BundleResourcesFolder(c.bundle), c.resources) << c.bundle;

    std::string resources;
    // The test program does not sit in a bundle, so its own folder takes that role and no
    // Contents/Resources is added.
    ASSERT_TRUE(GetMainBundleResourcesFolder(resources));
    EXPECT_EQ(resources, VarnholtTest::BinFolder() + "/");
}

TEST(BundleTest, OwnExecutableAndOverride)
{
    std::string executable;
    ASSERT_TRUE(GetExecutablePath(executable));
    // Ties the test to the name of the built program; renaming the build target means changing
    // this string.
    EXPECT_EQ(executable, VarnholtTest::BinFolder() + "/platform_BundleTest");
    std::string bundle;
    ASSERT_TRUE(GetMainBundlePath(bundle));
    EXPECT_EQ(bundle, VarnholtTest::BinFolder());

    // The trailing slashes are trimmed, so paths built from the bundle contain no double slash.
    // Passing nullptr below brings back the bundle derived from the executable.
    SetMainBundlePathOverride("/somewhere/Test.app//");
    ASSERT_TRUE(GetMainBundlePath(bundle));
    EXPECT_EQ(bundle, "/somewhere/Test.app");
    SetMainBundlePathOverride(nullptr);
    ASSERT_TRUE(GetMainBundlePath(bundle));
    EXPECT_EQ(bundle, VarnholtTest::BinFolder());
}

TEST(BundleTest, SettingsFolderFollowsTheBundleOnly)
{
    struct Case {
        const char* bundle;
        const char* settings;
    };
    // A real bundle keeps its settings inside itself. For any other folder they sit beside it,
    // under the parent: "/work/build/bin" drops "bin" and gives "/work/build/Data/Settings/", and
    // "/bin" leaves just the root in front of "Data".
    const Case cases[] = {
        {"/Games/Zyrhold/Installer.app", "/Games/Zyrhold/Installer.app/Contents/Resources/Data/Settings/"},
        // A development build: the executable's folder counts as the bundle.
        {"/work/build/bin", "/work/build/Data/Settings/"},
        {"/bin", "/Data/Settings/"},
        // Not a bundle: ".app" alone is no name.
        {"/x/.app", "/x/Data/Settings/"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SettingsFolderForBundle(c.bundle), c.settings) << c.bundle;

    std::string folder;
    // The same rule applied through the main bundle, which shows that GetSettingsFolder honours
    // the override.
    SetMainBundlePathOverride("/Games/Zyrhold/Installer.app");
    ASSERT_TRUE(GetSettingsFolder(folder));
    EXPECT_EQ(folder, "/Games/Zyrhold/Installer.app/Contents/Resources/Data/Settings/");
    SetMainBundlePathOverride(nullptr);
}

TEST(BundleTest, InfoPlistStrings)
{
    TempFolder folder;
    std::string plist = folder / "Info.plist";
    // The nested CFBundleVersion comes before the top-level one on purpose: a search for the first
    // matching key at any depth would return "inner".
    WriteFile(plist, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist SYSTEM \"plist.dtd\">\n"
                     "<plist version=\"1.0\">\n<dict>\n"
                     "  <key>CFBundleExecutable</key>\n  <string>Zyrhold &amp; Co</string>\n"
                     "  <key>Nested</key>\n  <dict><key>CFBundleVersion</key><string>inner</string></dict>\n"
                     "  <key>Count</key>\n  <integer>3</integer>\n"
                     "  <key>CFBundleVersion</key>\n  <string>1.2.3</string>\n"
                     "  <key>Empty</key>\n  <string/>\n"
                     "</dict>\n</plist>\n");
    struct Case {
        const char* key;
        bool found;
        const char* value;
    };
    const Case cases[] = {
        {"CFBundleExecutable", true, "Zyrhold & Co"},
        {"CFBundleVersion", true, "1.2.3"},  // the top-level one, not the nested one
        {"Empty", true, ""},
        {"Count", false, ""},  // not a string
        {"Missing", false, ""},
    };
    for (const Case& c : cases) {
        std::string value = "unchanged";
        // An empty string element counts as found, so the return value, not an empty result, tells
        // a missing key from an empty one.
        EXPECT_EQ(ReadInfoPlistString(plist, c.key, value), c.found) << c.key;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }

    std::string value;
    EXPECT_FALSE(ReadInfoPlistString(folder / "missing.plist", "CFBundleExecutable", value));
    // The string element is never closed. The wanted key stands before the error, yet the read
    // must fail as a whole and not hand back a partial result.
    WriteFile(folder / "broken.plist", "<plist><dict><key>CFBundleExecutable</key><string>x</dict>");
    EXPECT_FALSE(ReadInfoPlistString(folder / "broken.plist", "CFBundleExecutable", value));
}

// The whole top-level dictionary of strings, from memory and from a file.
TEST(BundleTest, InfoPlistStringValues)
{
    // Three entries survive. The first CFBundleVersion wins over the later "second"; the array and
    // the integer are skipped; "Lonely" has no value and must not take the one of the following
    // key; the string without a key is dropped. Spaces around " 2.4 " are kept, and "&#x41;"
    // becomes "A".
    const std::string good = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<!DOCTYPE plist SYSTEM \"plist.dtd\">\n"
                             "<plist version=\"1.0\"><dict>\n"
                             "  <key>CFBundleVersion</key><string>3</string>\n"
                             "  <key>VarnholtFileVersion</key><string> 2.4 </string>\n"
                             "  <key>Numbers</key><array><string>1</string></array>\n"
                             "  <key>Size</key><integer>7</integer>\n"
                             "  <key>Lonely</key>\n"
                             "  <key>CFBundleVersion</key><string>second</string>\n"
                             "  <string>no key</string>\n"
                             "  <key>Amp</key><string>a&amp;b&#x41;</string>\n"
                             "</dict></plist>\n";
    const PlistStrings expected = {{"CFBundleVersion", "3"}, {"VarnholtFileVersion", " 2.4 "}, {"Amp", "a&bA"}};

    // Entities that would grow the text past the limit, from a small document.
    std::string laughs = "<!DOCTYPE plist [<!ENTITY a \"" + std::string(1000, 'x') + "\">";
    // Each new entity refers to the previous one 40 times. From the 1000 bytes of "a", "b" expands
    // to 40,000, "c" to 1,600,000 and "d" to 64,000,000, although the document itself stays below
    // 2000 bytes. A check of the input size alone would let it through.
    const char* previous = "a";
    const char* names[] = {"b", "c", "d"};
    for (const char* name : names) {
        laughs += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 40; ++i)
            laughs += std::string("&") + previous + ";";
        laughs += "\">";
        previous = name;
    }
    laughs += "]><plist><dict><key>K</key><string>&d;</string></dict></plist>";

    // The start of a binary property list: one dictionary of one string.
    const char binary[] = "bplist00\xd1\x01\x02QKQv\x08\x0b\x0d";
    // XML allows white space after the root element, so padding with spaces keeps the document
    // well formed. The two padded versions differ by one byte, which leaves the size limit as the
    // sole reason for the second to fail.
    std::string padded = "<plist><dict><key>K</key><string>v</string></dict></plist>";
    std::string atLimit = padded + std::string(k_maximumPlistSize - padded.size(), ' ');
    std::string overLimit = atLimit + " ";

    struct Case {
        const char* name;
        std::string document;
        bool ok;
        PlistStrings values;
    };
    // Well-formed XML without strings is a success with an empty result, whereas an empty document
    // is a failure. A small entity is still expanded, so entities as such are not refused. The
    // binary case subtracts 1 to leave out the literal's terminating NUL.
    const Case cases[] = {
        {"good", good, true, expected},
        {"no dictionary", "<plist><array/></plist>", true, {}},
        {"empty dictionary", "<plist><dict/></plist>", true, {}},
        {"malformed", "<plist><dict><key>K</key><string>v</dict></plist>", false, {}},
        {"empty", "", false, {}},
        {"binary", std::string(binary, sizeof binary - 1), false, {}},
        {"small entity",
         "<!DOCTYPE plist [<!ENTITY v \"1.2\">]><plist><dict><key>K</key><string>&v;</string></dict></plist>",
         true,
         {{"K", "1.2"}}},
        {"entity growth", laughs, false, {}},
        {"at the limit", atLimit, true, {{"K", "v"}}},
        {"over the limit", overLimit, false, {}},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        // The stale entry shows that the output is replaced and not added to; on failure it must
        // come back empty.
        PlistStrings values = {{"stale", "x"}};
        EXPECT_EQ(ParseInfoPlistStrings(c.document.data(), c.document.size(), values), c.ok) << c.name;
        EXPECT_EQ(values, c.values) << c.name;

        std::string path = folder / "Info.plist";
        WriteFile(path, c.document);
        // Filled again, since the parse from memory has already overwritten it and the file reader
        // has to clear it by itself.
        values = {{"stale", "x"}};
        EXPECT_EQ(ReadInfoPlistStrings(path, values), c.ok) << c.name << " (file)";
        EXPECT_EQ(values, c.values) << c.name << " (file)";
    }

    // The output is cleared even when the file cannot be opened at all.
    PlistStrings values = {{"stale", "x"}};
    EXPECT_FALSE(ReadInfoPlistStrings(folder / "missing.plist", values));
    EXPECT_TRUE(values.empty());
    EXPECT_FALSE(ReadInfoPlistStrings(folder.Path(), values));  // a folder is not a document
}

TEST(BundleTest, ExecutableOfABundle)
{
    TempFolder folder;
    std::string bundle = VarnholtTest::MakeHelperBundle(folder.Path());
    ASSERT_FALSE(bundle.empty());
    // The bundle may be given plainly, with a trailing slash, or as the path of the executable
    // inside it; the answer is the same.
    EXPECT_EQ(BundleExecutable(bundle), bundle + "/Contents/MacOS/Helper");
    EXPECT_EQ(BundleExecutable(bundle + "/"), bundle + "/Contents/MacOS/Helper");
    EXPECT_EQ(BundleExecutable(bundle + "/Contents/MacOS/Helper"), bundle + "/Contents/MacOS/Helper");

    // The property list names the executable; names that leave the folder are ignored.
    for (const char* name : {"Helper", "../MacOS/Helper", "..", "Missing"}) {
        // The fallback is the bundle's own name without ".app". While the folder is called
        // Helper.app, an unusable name in the list therefore still ends at Contents/MacOS/Helper.
        WriteFile(bundle + "/Contents/Info.plist", std::string("<plist><dict><key>CFBundleExecutable</key><string>") +
                                                       name + "</string></dict></plist>");
        EXPECT_EQ(BundleExecutable(bundle), bundle + "/Contents/MacOS/Helper") << name;  // by name or fallback
    }
    WriteFile(bundle + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>Missing</string></dict></plist>");
    // Renaming the folder takes the fallback away: it now looks for "Renamed", while the file
    // inside is still called "Helper". With "Missing" in the property list, both attempts fail and
    // the result is empty.
    std::string renamed = folder / "Renamed.app";
    ASSERT_EQ(::rename(bundle.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(BundleExecutable(renamed), "");  // neither the named one nor "Renamed"

    EXPECT_EQ(BundleExecutable(folder.Path()), "");  // a plain folder
    EXPECT_EQ(BundleExecutable(folder / "none"), "");
}

}  // namespace
