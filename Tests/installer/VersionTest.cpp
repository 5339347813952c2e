/*
 * Checks that a dotted text becomes a four-part version or the invalid one, that versions compare
 * part by part, and that a version can be read from the property list inside a bundle folder. The
 * value tests need no files. The bundle tests write an Info.plist into a temporary folder, hand
 * the bundle's path to the readers and check both the answer and what the output holds afterwards,
 * since the readers differ in what they leave behind on failure. The last test covers the scope
 * guards, which release a resource at the end of a block unless dismissed.
 */
#include "Shared/Version/Version.h"

#include "platform/Support/TempFolder.h"
#include "Platform/Bundle.h"
#include "System/Memory/Memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Version::k_invalidVersion;
using Version::VersionNumber;
using VarnholtTest::MakeFolders;
using VarnholtTest::TempFolder;
using VarnholtTest::WriteFile;

namespace {

TEST(VersionTest, ParseTexts)
{
    struct Case {
        const char* text;
        VersionNumber expected;
    };
    // One bad part rejects the whole text: "1.2.3.-4" must come out as k_invalidVersion, with -1
    // in all four parts, and not as 1.2.3 followed by a bad last part.
    const Case cases[] = {
        {"1.2.3.4", {1, 2, 3, 4}},
        {"1.2.3", k_invalidVersion},              // three numbers
        {"1.2.3.-4", k_invalidVersion},           // a negative part
        {"1.2.3.4x", {1, 2, 3, 4}},               // text after the fourth number is ignored
        {"1.2.3.4.5", {1, 2, 3, 4}},
        {"1.2.3.99999999999", k_invalidVersion},  // outside the signed 32-bit range
        {"99999999999.2.3.4", k_invalidVersion},
        {"2147483647.0.0.0", {2147483647, 0, 0, 0}},
        {"2147483648.0.0.0", k_invalidVersion},
        {"-2147483648.0.0.0", k_invalidVersion},  // in range, but negative
        {"  1.\t2. 3.\n4", {1, 2, 3, 4}},         // blanks before a number are skipped
        {"+1.2.3.4", {1, 2, 3, 4}},
        {"1 .2.3.4", k_invalidVersion},           // a dot must follow its number at once
        {"1..2.3", k_invalidVersion},
        {"v1.2.3.4", k_invalidVersion},
        {"", k_invalidVersion},
        {nullptr, k_invalidVersion},
    };
    for (const Case& c : cases) {
        VersionNumber parsed = VersionNumber::Parse(c.text);
        EXPECT_TRUE(parsed.IsEqual(c.expected)) << (c.text ? c.text : "(null)") << " gave " << parsed.ToString();
    }
}

TEST(VersionTest, CompareAndFormat)
{
    struct Case {
        VersionNumber a;
        VersionNumber b;
        // Exactly -1, 0 or 1, not just a sign: the loop negates it for the swapped operands and
        // compares it with 1 for IsGreater.
        int compare;
    };
    const Case cases[] = {
        {{1, 10, 0, 0}, {1, 9, 9, 9}, 1},     // numeric, not textual
        {k_invalidVersion, {0, 0, 0, 0}, -1}, // the invalid value orders first
        {{1, 2, 3, 4}, {1, 2, 3, 4}, 0},
        {{1, 2, 3, 4}, {1, 2, 3, 5}, -1},
        {{2, 0, 0, 0}, {1, 99, 99, 99}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.ToString() + " against " + c.b.ToString());
        EXPECT_EQ(c.a.Compare(c.b), c.compare);
        EXPECT_EQ(c.b.Compare(c.a), -c.compare);
        EXPECT_EQ(c.a.IsLessOrEqual(c.b), c.compare <= 0);
        EXPECT_EQ(c.a.IsGreater(c.b), c.compare == 1);
        EXPECT_EQ(c.a.IsEqual(c.b), c.compare == 0);
    }

    EXPECT_EQ(k_invalidVersion.ToString(), "-1.-1.-1.-1");
    EXPECT_EQ(VersionNumber(2, 0, 0, 6120).ToString(), "2.0.0.6120");
    // One negative part is enough to make a version invalid, but all zeros is a valid version.
    EXPECT_FALSE(k_invalidVersion.IsValid());
    EXPECT_FALSE(VersionNumber(1, 2, -3, 4).IsValid());
    EXPECT_TRUE(VersionNumber(0, 0, 0, 0).IsValid());

    VersionNumber value(5, 6, 7, 8);
    // Taken before value is invalidated and cleared; the last check, that part 3 is still 8, shows
    // that the copy has parts of its own.
    VersionNumber copy(value);
    EXPECT_TRUE(copy.IsEqual(value));
    value.Invalidate();
    EXPECT_TRUE(value.IsEqual(k_invalidVersion));
    value.Clear(0);
    EXPECT_EQ(value.ToString(), "0.0.0.0");
    EXPECT_EQ(copy.At(3), 8);
}

TEST(VersionTest, InvariantsAreAssertions)
{
    TempFolder folder;
    // In this style each death test runs the test program again and repeats this test up to the
    // dying statement, so the folder and the path override must be set before the first
    // EXPECT_DEATH.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The assertion log goes to the application folder; keep it in the test's.
    Varnholt::Platform::SetMainBundlePathOverride(folder.Path().c_str());
    VersionNumber value(1, 2, 3, 4);
    // The index runs from 0 to 3, so 4 is the first one past the end. The expected text is a
    // regular expression, hence the escaped brackets.
    EXPECT_DEATH(value.At(4), "index < Size\\(\\)");
    EXPECT_DEATH(value.At(-1), "index >= 0");
    // k_invalidValue is the one negative number Clear accepts; -2 is neither that nor zero or
    // more.
    EXPECT_DEATH(value.Clear(-2), "clearTo >= 0 \\|\\| clearTo == k_invalidValue");
    // Dropped while folder still exists, so that later tests don't run with the path of a folder
    // that belonged to this one.
    Varnholt::Platform::SetMainBundlePathOverride(nullptr);
}

// Bundle folders with hand-written property lists.
class BundleVersionTest : public ::testing::Test {
protected:
    // The entries are pasted in as they are, which lets a case add an integer value or a nested
    // dictionary. Text with '<' or '&' would have to be escaped by the caller.
    static std::string Plist(const std::string& entries)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n<dict>\n" +
               entries + "</dict>\n</plist>\n";
    }
    static std::string Entry(const char* key, const char* value)
    {
        return std::string("  <key>") + key + "</key>\n  <string>" + value + "</string>\n";
    }

    // "<folder>/<bundle>/<contents>/<plist>" holding the document.
    std::string MakeBundle(const std::string& document, const std::string& bundle = "Zyrhold.app",
                           const std::string& contents = "Contents", const std::string& plist = "Info.plist")
    {
        std::string path = m_folder / bundle;
        MakeFolders(path + "/" + contents);
        WriteFile(path + "/" + contents + "/" + plist, document);
        return path;
    }

    TempFolder m_folder;
};

TEST_F(BundleVersionTest, ReadsTheBundleKeys)
{
    const VersionNumber k_zero(0, 0, 0, 0);
    const VersionNumber k_before(9, 9, 9, 9);
    struct Case {
        const char* name;
        // The literal of the binary case is split after \x0f because the C that follows is a hex
        // digit and would be taken into the escape. It holds no zero byte, which would end the
        // string early.
        std::string document;
        bool ok;
        // Checked for failing reads as well: "2.4" alone answers false and still leaves 2.4.0.0.
        VersionNumber version; // out after ReadBundleVersion
    };
    const Case cases[] = {
        {"both keys", Plist(Entry("CFBundleVersion", "1.0") + Entry("VarnholtFileVersion", "2.0.0.6120")), true,
         {2, 0, 0, 6120}},
        // The second read overlays the parts the first one reached.
        {"partial file version", Plist(Entry("VarnholtFileVersion", "2.4") + Entry("CFBundleVersion", "3")), true,
         {3, 4, 0, 0}},
        {"bundle version only", Plist(Entry("CFBundleVersion", "7")), true, {7, 0, 0, 0}},
        {"file version of another type",
         Plist("  <key>VarnholtFileVersion</key><integer>2</integer>\n" + Entry("CFBundleVersion", "5.1")), true,
         {5, 1, 0, 0}},
        {"neither key", Plist(Entry("CFBundleName", "Zyrhold")), false, k_zero},
        {"bundle version without a number", Plist(Entry("CFBundleVersion", "abc")), false, k_zero},
        // Without the second key the first read's parts stay, and the read fails.
        {"partial file version alone", Plist(Entry("VarnholtFileVersion", "2.4")), false, {2, 4, 0, 0}},
        {"file version out of range",
         Plist(Entry("VarnholtFileVersion", "2.0.0.99999999999") + Entry("CFBundleVersion", "3")), false,
         k_invalidVersion},
        {"bundle version out of range", Plist(Entry("CFBundleVersion", "3.99999999999")), false, k_invalidVersion},
        {"nested keys only",
         Plist("  <key>Inner</key><dict>" + Entry("CFBundleVersion", "4") + "</dict>\n"), false, k_zero},
        {"malformed", "<plist><dict><key>CFBundleVersion</key><string>7</dict></plist>", false, k_zero},
        {"binary", std::string("bplist00\xd1\x01\x02_\x10\x0f" "CFBundleVersionQ7\x08"), false, k_zero},
        {"empty", "", false, k_zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no property list from an earlier case can be found.
        TempFolder folder;
        std::string bundle = folder / "Zyrhold.app";
        MakeFolders(bundle + "/Contents");
        WriteFile(bundle + "/Contents/Info.plist", c.document);

        VersionNumber out = k_before;
        EXPECT_EQ(Version::ReadBundleVersion(bundle.c_str(), out), c.ok);
        EXPECT_EQ(out.ToString(), c.version.ToString());

        VersionNumber value = k_before;
        EXPECT_EQ(VersionNumber::ReadFromFile(bundle.c_str(), &value), c.ok);
        EXPECT_EQ(value.ToString(), (c.ok ? c.version : k_before).ToString());

        VersionNumber product = k_before;
        EXPECT_EQ(Version::ReadProductVersion(bundle.c_str(), product), c.ok);
        EXPECT_EQ(product.ToString(), c.version.ToString());

        // A null output is allowed here and must not change the answer; the caller then just
        // learns whether there is a version.
        EXPECT_EQ(Version::ReadFileVersion(bundle.c_str(), nullptr), c.ok);
        VersionNumber fileVersion = k_before;
        EXPECT_EQ(Version::ReadFileVersion(bundle.c_str(), &fileVersion), c.ok);
        EXPECT_EQ(fileVersion.ToString(), (c.ok ? c.version : k_before).ToString());
    }
}

TEST_F(BundleVersionTest, FindsTheBundleAndRefusesWhatIsNone)
{
    const std::string document = Plist(Entry("VarnholtFileVersion", "2.0.0.6120"));
    // Stored in other letter case, asked for as the game names it.
    MakeBundle(document, "zyrhold.APP", "contents", "INFO.plist");
    std::string asked = m_folder / "Zyrhold.app";
    // Every '/' is turned, those of the temporary folder's own path included, so the reader has to
    // map the entire path back and not just the part below the bundle.
    std::string internal = asked;
    for (char& c : internal)
        if (c == '/') c = '\\';
    WriteFile(m_folder / "Plain.app", document);
    MakeFolders(m_folder / "Empty.app/Contents");
    MakeFolders(m_folder / "Folder.app/Contents/Info.plist");
    // A valid document, padded past the size limit of a property list.
    MakeBundle(document + std::string(Varnholt::Platform::k_maximumPlistSize + 1 - document.size(), ' '), "Large.app");
    // The padding brings the document to exactly k_maximumPlistSize bytes, while Large.app gets
    // one more. Blanks after the root element are legal XML, so size is the only difference
    // between the two.
    MakeBundle(document + std::string(Varnholt::Platform::k_maximumPlistSize - document.size(), ' '), "Limit.app");

    struct Case {
        std::string path;
        bool ok;
    };
    const Case cases[] = {
        {asked, true},
        {asked + "/", true},
        {internal, true},            // the installer's own '\' form
        {m_folder / "Plain.app", false}, // a plain file has no information dictionary
        {m_folder / "Empty.app", false}, // no property list
        {m_folder / "Folder.app", false},
        {m_folder / "Large.app", false},
        {m_folder / "Limit.app", true},
        {m_folder / "Missing.app", false},
        {"", false},
    };
    for (const Case& c : cases) {
        VersionNumber out;
        EXPECT_EQ(Version::ReadBundleVersion(c.path.c_str(), out), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(out.ToString(), "2.0.0.6120") << c.path;
        }
    }
    // The whole dictionary, for the keys other readers want.
    Varnholt::Platform::PlistStrings info;
    EXPECT_TRUE(Version::ReadBundleInfoDictionary(internal.c_str(), info));
    EXPECT_EQ(info, (Varnholt::Platform::PlistStrings{{"VarnholtFileVersion", "2.0.0.6120"}}));
    // info still holds the entry of the successful read above, so finding it empty afterwards
    // proves that a failed read clears it.
    EXPECT_FALSE(Version::ReadBundleInfoDictionary((m_folder / "Plain.app").c_str(), info));
    EXPECT_TRUE(info.empty());

    VersionNumber out(1, 1, 1, 1);
    EXPECT_FALSE(Version::ReadBundleVersion(nullptr, out));
    EXPECT_FALSE(Version::ReadProductVersion("", out));
    // ReadFromFile needs an output and refuses null even for a good bundle, unlike
    // ReadFileVersion.
    EXPECT_FALSE(VersionNumber::ReadFromFile(asked.c_str(), nullptr));
    EXPECT_FALSE(VersionNumber::ReadFromFile("", &out));
}

TEST_F(BundleVersionTest, PathsLongerThanTheLimitAreRefused)
{
    const std::string document = Plist(Entry("CFBundleVersion", "1.2.3.4"));
    // A real bundle whose path is exactly the limit, and one a character longer.
    for (size_t length : {Version::k_maximumBundlePath, Version::k_maximumBundlePath + 1}) {
        std::string path = m_folder.Path();
        while (path.size() + 1 + 200 + 4 < length) path += "/" + std::string(200, 'd');
        std::string name = std::string(length - path.size() - 1 - 4, 'b') + ".app";
        path += "/" + name;
        ASSERT_EQ(path.size(), length);
        // The longer bundle must really exist too, or its refusal could come from a missing file
        // and would say nothing about the limit.
        ASSERT_TRUE(MakeFolders(path + "/Contents"));
        WriteFile(path + "/Contents/Info.plist", document);
        VersionNumber out;
        EXPECT_EQ(Version::ReadBundleVersion(path.c_str(), out), length <= Version::k_maximumBundlePath) << length;
    }
}

TEST(ScopeGuardTest, RunsUnlessDismissedAndSwallowsExceptions)
{
    int calls = 0;
    // Captures nothing and reaches the counter through the argument that the guard hands back.
    auto count = [](void* argument) { ++*static_cast<int*>(argument); };
    {
        Version::ScopeGuard guard(count, &calls);
    }
    EXPECT_EQ(calls, 1);
    {
        Version::ScopeGuard guard(count, &calls);
        guard.Dismiss();
    }
    EXPECT_EQ(calls, 1);
    // A destructor is noexcept by default, so an exception that left the guard's would end the
    // whole program; the guard has to catch it itself.
    EXPECT_NO_THROW({
        Version::ScopeGuard guard([](void*) { throw std::runtime_error("release failed"); }, nullptr);
    });

    // The three kinds: the buffer is freed (the leak checker would see it
    // otherwise), null handles are skipped.
    {
        auto buffer = Version::FreeBufferGuard(Varnholt::Memory::Allocate(64));
        auto file = Version::CloseFileGuard(nullptr);
        auto archive = Version::CloseArchiveGuard(nullptr);
    }
    TempFolder folder;
    WriteFile(folder / "file", "x");
    Varnholt::File::FileHandle* handle = nullptr;
    ASSERT_TRUE(Varnholt::File::Open((folder / "file").c_str(), Varnholt::File::OpenRead, &handle));
    {
        // The guard is the only one to close this handle. folder was declared earlier and so
        // outlives it.
        auto guard = Version::CloseFileGuard(handle);
    }
}

} // namespace
