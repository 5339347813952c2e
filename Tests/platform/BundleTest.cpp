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
    const Case cases[] = {
        {"/opt/Zyrhold Installer.app/Contents/MacOS/Installer", "/opt/Zyrhold Installer.app"},
        {"/a/Helper.app/Contents/MacOS/Helper", "/a/Helper.app"},
        // Not inside Contents/MacOS of a ".app": the executable's own folder.
        {"/build/bin/installer", "/build/bin"},
        {"/a/Helper/Contents/MacOS/Helper", "/a/Helper/Contents/MacOS"},
        {"/a/Helper.app/Contents/Resources/tool", "/a/Helper.app/Contents/Resources"},
        {"/tool", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(BundlePathForExecutable(c.executable), c.bundle) << c.executable;
}

TEST(BundleTest, EnclosingBundleIsTheInnermostApp)
{
    struct Case {
        const char* path;
        const char* bundle;
    };
    const Case cases[] = {
        {"/a/Helper.app/Contents/MacOS/Helper", "/a/Helper.app"},
        {"/a/Outer.app/Contents/Resources/Inner.app/Contents/MacOS/x", "/a/Outer.app/Contents/Resources/Inner.app"},
        {"/a/Helper.app", "/a/Helper.app"},
        {"/a/Helper.appx/bin", ""},
        {"/a/.app/x", ""},
        {"/usr/bin/bash", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EnclosingBundle(c.path), c.bundle) << c.path;
}

TEST(BundleTest, ResourcesFolderOfABundle)
{
    struct Case {
        const char* bundle;
        const char* resources;
    };
    const Case cases[] = {
        {"/opt/Zyrhold Installer.app", "/opt/Zyrhold Installer.app/Contents/Resources/"},
        // A development build: the executable's own folder.
        {"/build/bin", "/build/bin/"},
        {"/", "/"},
        {"/a/.app", "/a/.app/"},
    };
    for (const Case& c : cases) EXPECT_EQ(BundleResourcesFolder(c.bundle), c.resources) << c.bundle;

    std::string resources;
    ASSERT_TRUE(GetMainBundleResourcesFolder(resources));
    EXPECT_EQ(resources, VarnholtTest::BinFolder() + "/");
}

TEST(BundleTest, OwnExecutableAndOverride)
{
    std::string executable;
    ASSERT_TRUE(GetExecutablePath(executable));
    EXPECT_EQ(executable, VarnholtTest::BinFolder() + "/platform_BundleTest");
    std::string bundle;
    ASSERT_TRUE(GetMainBundlePath(bundle));
    EXPECT_EQ(bundle, VarnholtTest::BinFolder());

    SetMainBundlePathOverride("/somewhere/Test.app//");
    ASSERT_TRUE(GetMainBundlePath(bundle));
    EXPECT_EQ(bundle, "/somewhere/Test.app");
    SetMainBundlePathOverride(nullptr);
    ASSERT_TRUE(GetMainBundlePath(bundle));
    EXPECT_EQ(bundle, VarnholtTest::BinFolder());
}

TEST(BundleTest, InfoPlistStrings)
{
    TempFolder folder;
    std::string plist = folder / "Info.plist";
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
        {"CFBundleVersion", true, "1.2.3"}, // the top-level one, not the nested one
        {"Empty", true, ""},
        {"Count", false, ""},               // not a string
        {"Missing", false, ""},
    };
    for (const Case& c : cases) {
        std::string value = "unchanged";
        EXPECT_EQ(ReadInfoPlistString(plist, c.key, value), c.found) << c.key;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }

    std::string value;
    EXPECT_FALSE(ReadInfoPlistString(folder / "missing.plist", "CFBundleExecutable", value));
    WriteFile(folder / "broken.plist", "<plist><dict><key>CFBundleExecutable</key><string>x</dict>");
    EXPECT_FALSE(ReadInfoPlistString(folder / "broken.plist", "CFBundleExecutable", value));
}

TEST(BundleTest, ExecutableOfABundle)
{
    TempFolder folder;
    std::string bundle = VarnholtTest::MakeHelperBundle(folder.Path());
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(BundleExecutable(bundle), bundle + "/Contents/MacOS/Helper");
    EXPECT_EQ(BundleExecutable(bundle + "/"), bundle + "/Contents/MacOS/Helper");
    EXPECT_EQ(BundleExecutable(bundle + "/Contents/MacOS/Helper"), bundle + "/Contents/MacOS/Helper");

    // The property list names the executable; names that leave the folder are ignored.
    for (const char* name : {"Helper", "../MacOS/Helper", "..", "Missing"}) {
        WriteFile(bundle + "/Contents/Info.plist", std::string("<plist><dict><key>CFBundleExecutable</key><string>") +
                                                       name + "</string></dict></plist>");
        EXPECT_EQ(BundleExecutable(bundle), bundle + "/Contents/MacOS/Helper") << name; // by name or fallback
    }
    WriteFile(bundle + "/Contents/Info.plist",
              "<plist><dict><key>CFBundleExecutable</key><string>Missing</string></dict></plist>");
    std::string renamed = folder / "Renamed.app";
    ASSERT_EQ(::rename(bundle.c_str(), renamed.c_str()), 0);
    EXPECT_EQ(BundleExecutable(renamed), ""); // neither the named one nor "Renamed"

    EXPECT_EQ(BundleExecutable(folder.Path()), ""); // a plain folder
    EXPECT_EQ(BundleExecutable(folder / "none"), "");
}

} // namespace
