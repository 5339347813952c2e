// Component locators and descriptions: the decode table by locator type, the
// description reader over pieces of text, and the three places a
// description is read from (a bundle, an archive, a file with it appended).

#include "Shared/Version/ComponentLocator.h"

#include "Platform/Bundle.h"
#include "System/Assert/Assert.h"
#include "System/Error/Error.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "platform/Support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

using Version::ComponentList;
using Version::ComponentLocator;
using Version::FourCharCode;
using VarnholtTest::TempFolder;

// The codes are chosen to cover the four-byte limit: "Zyr" and "G6" are shorter and get padded,
// "Game" fits exactly, and "Launcher" is cut to "Laun".
const char k_twoComponents[] = "<?xml version=\"1.0\"?>\n"
                               "<components>\n"
                               "  <component><product>Zyr</product><name>Game</name>"
                               "<version>2.0.1.6200</version></component>\n"
                               "  <component><product>G6</product><name>Launcher</name>"
                               "<version>1.4</version></component>\n"
                               "</components>";

// Always reads four bytes, so a shorter code needs its NULs written out, as in "G6\0\0".
FourCharCode Code(const char* bytes) { return FourCharCode::FromText(bytes, 4); }

// Creates missing parent folders and replaces any earlier content. Binary mode keeps line breaks
// and NULs as given, which the appended-data offsets depend on.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A file that does not exist reads as an empty string, so an assertion log that was never written
// compares equal to "".
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file whose first 4 bytes give the description's position.
std::string AppendedFile(std::uint32_t position, const std::string& filler, const std::string& rest)
{
    // The position is stored low byte first: 20 becomes 14 00 00 00 in hexadecimal. It is passed
    // separately from the filler, so a case can make it point somewhere other than the start of
    // rest.
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(position >> (8 * i));
    return bytes + filler + rest;
}

// A locator of a kind that knows its place.
class PreparedLocator : public ComponentLocator
{
public:
    // Takes any type together with a path that is always available, so Decode gets past the path
    // lookup and the outcome depends on the type.
    PreparedLocator(std::int32_t type, std::string path) : ComponentLocator(type), m_path(std::move(path)) {}
    bool GetPath(std::string& path) const override
    {
        path = m_path;
        return true;
    }

private:
    std::string m_path;
};

// Assertion reports go to a log in a temporary application folder, and the
// program goes on after them.
class ComponentLocatorTest : public ::testing::Test
{
protected:
    ComponentLocatorTest()
    {
        // The log is read back from app/Errors, beside the "bin" folder named here; the override's
        // last part is not part of the application folder.
        Varnholt::Platform::SetMainBundlePathOverride((folder.Path() + "/app/bin").c_str());
        Varnholt::Error::SetContinueAfterAssert(true);
    }
    ~ComponentLocatorTest() override
    {
        // Both settings are global to the process and would otherwise leak into later tests. This
        // body runs before the folder member is destroyed, so the override is gone by the time its
        // directory is.
        Varnholt::Error::SetContinueAfterAssert(false);
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
    }
    std::string AssertLog() const { return ReadText(folder.Path() + "/app/Errors/Assert.log"); }

    // A bundle, an archive and an appended-data file, each holding the two
    // components.
    std::string MakeBundle() const
    {
        const std::string bundle = folder.Path() + "/Part.app";
        WriteBytes(bundle + "/Contents/Resources/VarnholtComponent.xml", k_twoComponents);
        return bundle;
    }
    // The text can be replaced, and a second member makes sure the description is picked by name
    // and not as the sole content.
    std::string MakeArchive(const std::string& text = k_twoComponents) const
    {
        const std::string path = folder.Path() + "/Part.KRV";
        VarnholtTest::PatchArchiveBuilder builder;
        builder.AddText("VarnholtComponent.xml", text).AddText("Other.txt", "other");
        EXPECT_TRUE(builder.Write(path));
        return path;
    }
    std::string MakeAppended() const
    {
        const std::string path = folder.Path() + "/Part.bin";
        // The 4 header bytes and 16 filler bytes put the description at offset 20. The NUL ends
        // it, so "tail" must not reach the XML reader.
        WriteBytes(path, AppendedFile(20, std::string(16, 'x'), std::string(k_twoComponents) + '\0' + "tail"));
        return path;
    }

    TempFolder folder;
};

void ExpectTwoComponents(const ComponentList& list, const std::string& path)
{
    // Stops this helper before it indexes a list of the wrong size. A fatal assertion returns from
    // the helper only, so the calling test carries on.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].productCode, Code("Zyr\0"));
    EXPECT_EQ(list[0].nameCode, Code("Game"));
    EXPECT_EQ(list[0].version, "2.0.1.6200");
    EXPECT_EQ(list[0].path, path);
    EXPECT_EQ(list[1].productCode, Code("G6\0\0"));
    EXPECT_EQ(list[1].nameCode, Code("Laun"));
    EXPECT_EQ(list[1].version, "1.4");
}

// Runs each locator type from 0 to 8 through Decode and checks the result, the records and what
// was logged.
TEST_F(ComponentLocatorTest, DecodeChoosesTheDecoderByType)
{
    const std::string bundle = MakeBundle();
    const std::string archive = MakeArchive();
    const std::string appended = MakeAppended();
    struct Case
    {
        std::int32_t type;
        std::string path;
        bool decoded;
        const char* assertion; // a text the assertion log gains, or null
    };
    // Types 1, 2 and 5 are refused silently even though their path leads to a good bundle, while 0
    // and 8 are refused with a report. The bundle reader serves both 3 and 6.
    const Case cases[] = {
        {0, bundle, false, "Attempting to decode invalid locator"},
        {1, bundle, false, nullptr},
        {2, bundle, false, nullptr},
        {3, bundle, true, nullptr},
        {4, archive, true, nullptr},
        {5, bundle, false, nullptr},
        {6, bundle, true, nullptr},
        {7, appended, true, nullptr},
        {8, bundle, false, "Unrecognized decode type '8' for '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The log keeps growing across cases, so its earlier length is cut off below and only the
        // text added by this case is examined.
        const std::string logBefore = AssertLog();
        // Three blank records go in first: a decode that merely appended would give 5 instead of
        // 2, and a refused one would leave 3 instead of none.
        ComponentList list(3); // cleared by every decode
        EXPECT_EQ(PreparedLocator(c.type, c.path).Decode(list), c.decoded);
        const std::string logged = AssertLog().substr(logBefore.size());
        if (c.assertion)
            EXPECT_NE(logged.find(c.assertion), std::string::npos) << logged;
        else
            EXPECT_EQ(logged, "");
        // The recorded path depends on the source: a bundle reports the XML file inside it,
        // whereas an archive or an appended-data file reports the path that was asked for.
        if (c.decoded)
            ExpectTwoComponents(list, c.type == 3 || c.type == 6
                                          ? bundle + "/Contents/Resources/VarnholtComponent.xml"
                                          : c.path);
        else
            EXPECT_TRUE(list.empty());
    }
}

TEST_F(ComponentLocatorTest, TheProcessLocatorKnowsNoPlace)
{
    const ComponentLocator& locator = Version::ProcessComponentLocator();
    EXPECT_EQ(locator.Type(), 0);
    EXPECT_EQ(locator.Data(), 0);
    // Type 0 counts as valid here although it cannot be decoded, while type 1 below does not.
    // IsValid therefore does not predict whether Decode succeeds.
    EXPECT_TRUE(locator.IsValid());
    ComponentList list(1);
    // The path is asked for first; the base kind has none to give.
    EXPECT_FALSE(locator.Decode(list));
    EXPECT_TRUE(list.empty());
    // This report differs from the "invalid locator" one that type 0 gives when it has a path,
    // which shows that Decode stopped earlier.
    EXPECT_NE(AssertLog().find("Assertion failed: false"), std::string::npos);

    EXPECT_FALSE(ComponentLocator(1).IsValid());
    EXPECT_TRUE(ComponentLocator(7).IsValid());
    // The copy must carry both the type and the data value; 99 is there to be told apart from the
    // default of 0.
    std::unique_ptr<ComponentLocator> copy = ComponentLocator(4, 99).Clone();
    EXPECT_EQ(copy->Type(), 4);
    EXPECT_EQ(copy->Data(), 99);
}

TEST_F(ComponentLocatorTest, FourCharCodeAcceptsIndexesZeroToThree)
{
    FourCharCode code = Code("abcd");
    EXPECT_EQ(code[0], 'a');
    EXPECT_EQ(code[3], 'd');
    code[3] = 'x';
    EXPECT_EQ(code.ToString(), "abcx");
    // The log has to be empty at this point, so that the report found below can only come from
    // index 4.
    EXPECT_EQ(AssertLog(), "");
    code[4] = 'y'; // one past the end: reported, and nothing is written
    EXPECT_NE(AssertLog().find("i < k_size"), std::string::npos);
    EXPECT_EQ(code.ToString(), "abcx");
    // Two characters leave two NULs at the end of the code, and ToString leaves them out.
    EXPECT_EQ(FourCharCode::FromText("ab", 2).ToString(), "ab");
}

// Feeds whole documents to the reader and compares the last record, since the faults and resets of
// interest show up there.
TEST(ComponentXmlTest, ReadsTheRecordsOfADescription)
{
    struct Case
    {
        const char* what;
        std::string text;
        bool parsed;
        std::size_t records;
        FourCharCode product; // of the last record
        FourCharCode name;
        std::string version;
    };
    // A record is added when its component closes. In the truncated case the first component is
    // complete and the second is still open when the text ends, so parsing fails with one record
    // of version "1". The self-closing component must come out blank, not with the AAAA and "1" of
    // the one before it. References such as &#121; must join the text around them: Z, y and r
    // together give "Zyr".
    const Case cases[] = {
        {"two characters leave two NUL bytes", "<component><product>Zy</product><name>ab</name></component>", true,
         1, Code("Zy\0\0"), Code("ab\0\0"), ""},
        {"codes keep their first four characters",
         "<component><product>Zyrhold</product><name>Launcher</name><version>1</version></component>", true, 1,
         Code("Zyrh"), Code("Laun"), "1"},
        {"a version over several lines is joined",
         "<component>\n<version>\n  2.0.1\n  .6200\n</version>\n</component>", true, 1, Code("\0\0\0\0"),
         Code("\0\0\0\0"), "\n  2.0.1\n  .6200\n"},
        {"an entity reference inside a version", "<component><version>2.0 &amp; 2.1</version></component>", true, 1,
         Code("\0\0\0\0"), Code("\0\0\0\0"), "2.0 & 2.1"},
        {"a code over a character reference", "<component><product>Z&#121;r</product></component>", true, 1,
         Code("Zyr\0"), Code("\0\0\0\0"), ""},
        {"other elements are ignored",
         "<root><note>x</note><component><extra>zz</extra><version>3</version></component></root>", true, 1,
         Code("\0\0\0\0"), Code("\0\0\0\0"), "3"},
        {"each component starts afresh",
         "<r><component><product>AAAA</product><version>1</version></component><component/></r>", true, 2,
         Code("\0\0\0\0"), Code("\0\0\0\0"), ""},
        {"a truncated document keeps the records before the fault",
         "<r><component><version>1</version></component><component><version>2", false, 1, Code("\0\0\0\0"),
         Code("\0\0\0\0"), "1"},
        {"an empty text", "", false, 0, {}, {}, ""},
        {"no XML at all", "VarnholtComponent", false, 0, {}, {}, ""},
        {"an external entity", "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><component><version>&e;"
                               "</version></component></r>", false, 0, {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComponentList list;
        EXPECT_EQ(Version::ParseComponentXml(list, "here", c.text.data(), c.text.size()), c.parsed);
        // Fatal, because a wrong count would make the comparisons with the last record
        // meaningless.
        ASSERT_EQ(list.size(), c.records);
        // back() on an empty vector is undefined, so cases without records end here and their
        // expected codes go unused.
        if (list.empty()) continue;
        EXPECT_EQ(list.back().productCode, c.product);
        EXPECT_EQ(list.back().nameCode, c.name);
        EXPECT_EQ(list.back().version, c.version);
        EXPECT_EQ(list.back().path, "here");
    }

    ComponentList list;
    // The size includes the literal's closing NUL, which is not part of the document and must be
    // left out of the length.
    ASSERT_TRUE(Version::ParseComponentXml(list, "doc", k_twoComponents, sizeof k_twoComponents - 1));
    ExpectTwoComponents(list, "doc");
}

TEST(ComponentXmlTest, EntityExpansionCannotGrowTheDocument)
{
    // Each of the seven entities b to h refers ten times to the one before it, so the single &h;
    // stands for 10^7 copies of a. The reader has to fail without producing a record.
    std::string text = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    const char* previous = "a";
    const char* names[] = {"b", "c", "d", "e", "f", "g", "h"};
    for (const char* name : names) {
        text += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i) text += std::string("&") + previous + ";";
        text += "\">";
        // The next entity refers to this one, which is what multiplies the size by ten at every
        // step.
        previous = name;
    }
    text += "]><component><version>&h;</version></component>";
    ComponentList list;
    EXPECT_FALSE(Version::ParseComponentXml(list, "bomb", text.data(), text.size()));
    EXPECT_TRUE(list.empty());
}

// Every open element costs the reader and the parser memory; a description
// of nothing but start tags must not cost a hundred times its size.
TEST(ComponentXmlTest, NestingBeyondTheLimitFailsAndKeepsTheRecordsBefore)
{
    const std::string record = "<component><version>1</version></component>";
    // Builds a document whose deepest element sits at the given depth. The root counts as 1, so
    // the loops start at 1 and add depth - 1 elements: depth 3 gives r, a, a. The record comes
    // first and is closed before the nesting starts.
    const auto nested = [&](std::size_t depth) {
        std::string text = "<r>" + record;
        for (std::size_t i = 1; i < depth; ++i) text += "<a>";
        for (std::size_t i = 1; i < depth; ++i) text += "</a>";
        return text + "</r>";
    };
    {
        SCOPED_TRACE("at the limit");
        const std::string text = nested(Version::k_maximumComponentNesting);
        ComponentList list;
        EXPECT_TRUE(Version::ParseComponentXml(list, "deep", text.data(), text.size()));
        EXPECT_EQ(list.size(), 1u);
    }
    {
        SCOPED_TRACE("one past it");
        // One more level makes the parse fail, yet the record completed before that point stays in
        // the list.
        const std::string text = nested(Version::k_maximumComponentNesting + 1);
        ComponentList list;
        EXPECT_FALSE(Version::ParseComponentXml(list, "deep", text.data(), text.size()));
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].version, "1");
    }
    {
        SCOPED_TRACE("an empty component one past it");
        std::string text = nested(Version::k_maximumComponentNesting);
        // Counting back 4 characters for "</r>" and 4 for each of the limit - 1 "</a>" tags lands
        // just inside the innermost element. The inserted component is thus one level too deep,
        // and must not be added although it opens and closes in a single tag.
        text.insert(text.size() - 4 - 4 * (Version::k_maximumComponentNesting - 1), "<component/>");
        ComponentList list;
        EXPECT_FALSE(Version::ParseComponentXml(list, "deep", text.data(), text.size()));
        EXPECT_EQ(list.size(), 1u);
    }
}

// Covers the spellings of a bundle path that must work, then the bundles that must be refused.
TEST_F(ComponentLocatorTest, BundleDescriptions)
{
    const std::string bundle = MakeBundle();
    ComponentList list;
    // '\' separators, a trailing separator and another letter case all name
    // the same file.
    std::string backslashed = bundle + "\\";
    for (char& c : backslashed)
        if (c == '/') c = '\\';
    for (const std::string& path : {bundle, backslashed}) {
        ASSERT_TRUE(Version::DecodeFromBundle(path.c_str(), list)) << path;
        EXPECT_EQ(list.size(), 2u);
        // Emptied between the passes so that each spelling has to deliver its own two records.
        list.clear();
    }
    const std::string other = folder.Path() + "/Other.app";
    WriteBytes(other + "/contents/RESOURCES/varnholtcomponent.XML", k_twoComponents);
    EXPECT_TRUE(Version::DecodeFromBundle(other.c_str(), list));
    EXPECT_EQ(list.size(), 2u);

    // No description, a folder in its place, and one past the size limit.
    list.clear();
    const std::string empty = folder.Path() + "/Empty.app";
    // Creates a directory under the description's name, so something exists at that path but
    // cannot be read as a file.
    std::filesystem::create_directories(empty + "/Contents/Resources/VarnholtComponent.xml");
    EXPECT_FALSE(Version::DecodeFromBundle((folder.Path() + "/Missing.app").c_str(), list));
    EXPECT_FALSE(Version::DecodeFromBundle(empty.c_str(), list));
    const std::string large = folder.Path() + "/Large.app";
    WriteBytes(large + "/Contents/Resources/VarnholtComponent.xml", k_twoComponents);
    // Growing the file pads it with zero bytes, which gives a size exactly one byte over the limit
    // without writing that much text.
    std::filesystem::resize_file(large + "/Contents/Resources/VarnholtComponent.xml",
                                 Version::k_maximumComponentDescription + 1);
    EXPECT_FALSE(Version::DecodeFromBundle(large.c_str(), list));
    // A null path is refused like a missing bundle, and none of the refusals may leave a record
    // behind.
    EXPECT_FALSE(Version::DecodeFromBundle(nullptr, list));
    EXPECT_TRUE(list.empty());
}

TEST_F(ComponentLocatorTest, ArchiveDescriptionsKeepTheirLastCharacter)
{
    ComponentList list;
    // A description without a line break after it ends in its last '>'.
    const std::string path = MakeArchive(std::string(k_twoComponents));
    // Losing the final '>' would leave the closing tag incomplete and make the parse fail.
    ASSERT_TRUE(Version::DecodeFromArchive(path.c_str(), list));
    ExpectTwoComponents(list, path);
    EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);

    // An archive without the member, an empty member and no archive at all.
    list.clear();
    VarnholtTest::PatchArchiveBuilder without;
    // A sound archive that simply lacks the description is an ordinary "no", so it must leave
    // nothing on the error chain either.
    without.AddText("Other.txt", "other");
    const std::string withoutPath = folder.Path() + "/Without.KRV";
    ASSERT_TRUE(without.Write(withoutPath));
    EXPECT_FALSE(Version::DecodeFromArchive(withoutPath.c_str(), list));
    EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);
    VarnholtTest::PatchArchiveBuilder empty;
    // Here the member is found but has no bytes, and an empty text is not a valid document.
    empty.AddText("VarnholtComponent.xml", "");
    const std::string emptyPath = folder.Path() + "/Empty.KRV";
    ASSERT_TRUE(empty.Write(emptyPath));
    EXPECT_FALSE(Version::DecodeFromArchive(emptyPath.c_str(), list));
    const std::string notAnArchive = folder.Path() + "/NotAnArchive.KRV";
    // The content is a valid description, but without the archive around it the file is still
    // refused.
    WriteBytes(notAnArchive, k_twoComponents);
    EXPECT_FALSE(Version::DecodeFromArchive(notAnArchive.c_str(), list));
    EXPECT_EQ(Varnholt::Error::GetErrorChain(), nullptr);
    EXPECT_TRUE(list.empty());
}

TEST_F(ComponentLocatorTest, AppendedDescriptions)
{
    const std::string description = k_twoComponents;
    // The limit counts the description's bytes without its NUL, as the two cases built from it
    // show.
    const std::size_t limit = Version::k_maximumAppendedDescription;
    struct Case
    {
        const char* what;
        std::string bytes;
        bool decoded;
    };
    // Positions count from the start of the file, so 8 skips the 4 header bytes and "head". With
    // ten filler bytes the file is 14 long, and position 14 leaves nothing to read. Padding to
    // exactly the limit puts the NUL right after the last permitted byte and passes; limit extra
    // spaces on top of the description push it too far. In the last case the literal ends at its
    // NUL, so the file has one byte, fewer than the header needs.
    const Case cases[] = {
        {"a NUL after the description", AppendedFile(8, "head", description + '\0' + "more"), true},
        {"the description runs to the end", AppendedFile(4, "", description), true},
        {"the position is the header's own end", AppendedFile(4, "", description + '\0'), true},
        {"a position past the end", AppendedFile(5000, "", description), false},
        {"a position at the end", AppendedFile(4 + 10, std::string(10, ' '), ""), false},
        {"no terminator within the limit", AppendedFile(4, "", description + std::string(limit, ' ') + '\0'),
         false},
        {"a terminator just at the limit",
         AppendedFile(4, "", description + std::string(limit - description.size(), ' ') + '\0' + "x"), true},
        {"no header", "\x04\0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder.Path() + "/Appended.bin";
        // The same file is rewritten for each case; the old content is dropped, so a short case
        // does not inherit the end of a longer one.
        WriteBytes(path, c.bytes);
        ComponentList fromFile;
        ComponentList fromMemory;
        // The file reader and the memory reader get the same bytes and must agree on both the
        // result and the number of records.
        EXPECT_EQ(Version::DecodeFromAppendedData(path.c_str(), fromFile), c.decoded);
        EXPECT_EQ(Version::DecodeAppendedData(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size(),
                                              path.c_str(), fromMemory),
                  c.decoded);
        EXPECT_EQ(fromFile.size(), c.decoded ? 2u : 0u);
        EXPECT_EQ(fromMemory.size(), fromFile.size());
    }
    ComponentList list;
    EXPECT_FALSE(Version::DecodeFromAppendedData((folder.Path() + "/Missing.bin").c_str(), list));
}

TEST_F(ComponentLocatorTest, DefaultPatchServers)
{
    // Reused across the calls, so a value left over from an earlier success would be noticed.
    std::string url;
    // No setting in the application folder yet.
    EXPECT_FALSE(Version::DefaultPatchServerURL("Zyr", url));
    // The setting is looked up in the application folder, which the fixture's override places at
    // app. The calls before and after each change differ, so the file's current content has to be
    // used every time.
    const std::string settings = folder.Path() + "/app/Data/Settings/";
    std::filesystem::create_directories(settings);
    std::filesystem::copy_file(VARNHOLT_TEST_DATA "/../../Data/Settings/PatchServerHost.txt",
                               settings + Version::k_patchServerHostFile);
    EXPECT_TRUE(Version::DefaultPatchServerURL("Zyr", url));
    EXPECT_EQ(url, "http://localhost:1120/patch");
    // Both known products share one address; the host comes from the setting, while the scheme,
    // port and path are added to it.
    EXPECT_TRUE(Version::DefaultPatchServerURL("G6", url));
    EXPECT_EQ(url, "http://localhost:1120/patch");
    EXPECT_FALSE(Version::DefaultPatchServerURL("G5", url));
    // An unknown product also clears the output, which still held the G6 address.
    EXPECT_EQ(url, "");
    EXPECT_FALSE(Version::DefaultPatchServerURL(nullptr, url));

    // The comment and the blank line are skipped, and the spaces and carriage return around the
    // host are trimmed before the address is built.
    WriteBytes(settings + Version::k_patchServerHostFile, "# comment\r\n\r\n  patch.example.org \r\n");
    EXPECT_TRUE(Version::DefaultPatchServerURL("Zyr", url));
    EXPECT_EQ(url, "http://patch.example.org:1120/patch");
    // A host that would change the address's meaning is no host.
    WriteBytes(settings + Version::k_patchServerHostFile, "evil.org/x?\n");
    EXPECT_FALSE(Version::DefaultPatchServerURL("Zyr", url));
}

} // namespace
