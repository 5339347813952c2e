// The XML reader: chunking, its failure texts, the worst-status rule, the
// loaders and the limits on what a document may make it read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Packages/Karvo/QFile.h"
#include "Support/ArchiveBuilder.h"
#include "Support/TestUnit.h"
#include "SymbolTable.h"
#include "XMLParser.h"
#include "core/FileTestTree.h"

namespace
{

using Varnholt::Test::TestUnit;

// Records every callback as a short text; can be told to answer one
// callback with a status.
class RecordingParser : public XMLParser
{
  public:
    std::vector<std::string> events;
    // Kept apart from events because the XML library may deliver one run of text in several calls;
    // joined together, the result doesn't depend on where it was split.
    std::string text;
    // The status the first callback answers.
    InstallerStatus firstAnswer;
    // A unit whose next read fails once the first element has started.
    TestUnit* failReadAfterStart = nullptr;

  protected:
    InstallerStatus BeginDocument() override { return Record("begin"); }
    InstallerStatus StartElement(const char* name, const char** attributes) override
    {
        std::string event = std::string("start ") + name;
        // The attributes come as names and values in turn, ended by a null pointer, so the loop
        // steps by two and must test for the end before it reads a pair.
        for (const char** a = attributes; a != nullptr && *a != nullptr; a += 2)
            event += std::string(" ") + a[0] + "=" + a[1];
        // Armed from inside the callback, so the piece holding the element has been read already
        // and it is the following read that fails.
        if (failReadAfterStart != nullptr)
            failReadAfterStart->FailNext(TestUnit::Op::Read);
        return Record(event);
    }
    InstallerStatus CharacterData(const char* data, int length) override
    {
        // The data is not null-terminated; only length tells where it ends.
        text.append(data, static_cast<std::size_t>(length));
        return Answer();
    }
    InstallerStatus EndElement(const char* name) override
    {
        return Record(std::string("end ") + name);
    }
    InstallerStatus EndDocument() override { return Record("finish"); }

  private:
    InstallerStatus Record(const std::string& event)
    {
        // Recorded before the answer is given, so a callback that answers with an error still
        // appears in the list.
        events.push_back(event);
        return Answer();
    }
    InstallerStatus Answer()
    {
        // Only the very first callback, normally "begin", gets firstAnswer; later ones answer the
        // default status. The flag is never reset, so a second load with the same parser can't
        // produce that error again.
        const InstallerStatus answer = m_answered ? InstallerStatus() : firstAnswer;
        m_answered = true;
        return answer;
    }
    bool m_answered = false;
};

// Keeps values above 0x7F such as \xFF intact, which the invalid UTF-8 case needs.
std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A well-formed document of exactly `size` bytes (size 7 or more).
std::string DocumentOfSize(std::size_t size)
{
    // The tags take 3 + 4 = 7 bytes, so size 8 gives "<a>x</a>". Below 7 the unsigned subtraction
    // would wrap to a huge length.
    return "<a>" + std::string(size - 7, 'x') + "</a>";
}

struct Loaded
{
    InstallerStatus status;
    // The unit's log with one entry per read: offset, then byte count, and a trailing "!" when the
    // read failed.
    std::vector<std::string> reads;
};

// displayPath opens nothing, as the bytes come from the unit. It only supplies the name for the
// messages, where "\Games\doc.xml" appears with forward slashes.
Loaded LoadThroughUnit(RecordingParser& parser, const std::string& document,
                       const char* displayPath = "\\Games\\doc.xml")
{
    TestUnit* unit = TestUnit::Create(Bytes(document));
    Loaded loaded;
    loaded.status = parser.InternalLoad(unit, displayPath);
    // Copied before the release below, after which the unit may no longer be used.
    loaded.reads = unit->Log();
    Varnholt::IOUnit::Release(unit);
    return loaded;
}

TEST(XMLParser, DocumentsAreReadInPiecesOf128KiB)
{
    struct SizeCase
    {
        std::size_t size;
        std::vector<std::string> reads;
    };
    // The sizes lie around the border of 131072 bytes. A document of exactly that size takes one
    // read, with no empty read after it, and one byte more takes a second read of length 1. For
    // 300000 bytes the rest is 300000 - 2 * 131072 = 37856.
    const SizeCase cases[] = {
        {131071, {"read+ 0 131071"}},
        {131072, {"read+ 0 131072"}},
        {131073, {"read+ 0 131072", "read+ 131072 1"}},
        {300000, {"read+ 0 131072", "read+ 131072 131072", "read+ 262144 37856"}},
    };
    for (const SizeCase& c : cases)
    {
        RecordingParser parser;
        const Loaded loaded = LoadThroughUnit(parser, DocumentOfSize(c.size));
        EXPECT_EQ(loaded.status, InstallerStatus()) << c.size;
        EXPECT_EQ(loaded.reads, c.reads) << c.size;
        EXPECT_EQ(parser.events,
                  (std::vector<std::string>{"begin", "start a", "end a", "finish"}));
        // Every byte that isn't one of the 7 tag bytes must arrive, so nothing is lost or doubled
        // where two pieces meet.
        EXPECT_EQ(parser.text.size(), c.size - 7);
    }
}

TEST(XMLParser, FailuresNameTheDocument)
{
    // The line of an error in the second piece is counted from the start.
    std::string second = "<a>\n";
    // Goes on past the first piece by at least 100 bytes, so the wrong end tag added below falls
    // into the second one.
    while (second.size() < 131072 + 100)
        second += "<b>line</b>\n";
    const std::size_t lines = 1 + static_cast<std::size_t>(
                                      std::count(second.begin(), second.end(), '\n'));
    second += "</x>\n</a>";

    struct FailureCase
    {
        const char* what;
        std::string document;
        std::string message;
    };
    const FailureCase cases[] = {
        {"empty", "",
         "Expat: no element found at line 1 of \"/Games/doc.xml\". <ContactTechSupport> "
         "(XMLParser::InternalLoad)"},
        {"malformed in the second piece", second,
         "Expat: mismatched tag at line " + std::to_string(lines) +
             " of \"/Games/doc.xml\". <ContactTechSupport> (XMLParser::InternalLoad)"},
        {"cut short", "<a><b>",
         "Expat: no element found at line 1 of \"/Games/doc.xml\". <ContactTechSupport> "
         "(XMLParser::InternalLoad)"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-unknown\"?><a/>",
         "Expat: unknown encoding at line 1 of \"/Games/doc.xml\". <ContactTechSupport> "
         "(XMLParser::InternalLoad)"},
        {"invalid UTF-8", "<a>\xFF</a>",
         "Expat: not well-formed (invalid token) at line 1 of \"/Games/doc.xml\". "
         "<ContactTechSupport> (XMLParser::InternalLoad)"},
    };
    for (const FailureCase& c : cases)
    {
        RecordingParser parser;
        const Loaded loaded = LoadThroughUnit(parser, c.document);
        EXPECT_EQ(loaded.status, InstallerStatus(ERROR, c.message)) << c.what;
        // The empty document reaches the XML library without a read.
        if (c.document.empty())
        {
            // front() is evaluated only when the check fails, and then the list has at least one
            // entry.
            EXPECT_TRUE(loaded.reads.empty()) << loaded.reads.front();
        }
        // The early return leaves the kept status alone and skips the end.
        EXPECT_EQ(parser.GetStatus(), InstallerStatus()) << c.what;
        // The empty test must come first, because back() must not be called on an empty vector.
        EXPECT_TRUE(parser.events.empty() || parser.events.back() != "finish") << c.what;
    }
}

TEST(XMLParser, UnitFailures)
{
    {
        RecordingParser parser;
        TestUnit* unit = TestUnit::Create(Bytes("<a/>"));
        // With no size there is nothing to plan the reads by: the load ends before any read and
        // before BeginDocument.
        unit->FailNext(TestUnit::Op::GetSize);
        EXPECT_EQ(parser.InternalLoad(unit, "\\Games\\doc.xml"),
                  InstallerStatus(ERROR, "<Error0GettingSizeOf/Games/doc.xml> "
                                         "(XMLParser::InternalLoad)"));
        EXPECT_TRUE(unit->Log().empty());
        EXPECT_TRUE(parser.events.empty());
        Varnholt::IOUnit::Release(unit);
    }
    {
        RecordingParser parser;
        TestUnit* unit = TestUnit::Create(Bytes(DocumentOfSize(131073)));
        // The first read brings "<a>" and 131069 letters, StartElement then arms the failure, and
        // the read of the one remaining byte fails. The log shows the two reads, the second marked
        // "!".
        parser.failReadAfterStart = unit;
        EXPECT_EQ(parser.InternalLoad(unit, "\\Games\\doc.xml"),
                  InstallerStatus(ERROR, "<MediaError0Reading/Games/doc.xmlonDisk/> "
                                         "<ContactTechSupport> (XMLParser::InternalLoad)"));
        EXPECT_EQ(unit->Log(),
                  (std::vector<std::string>{"read+ 0 131072", "read+ 131072 1 !"}));
        Varnholt::IOUnit::Release(unit);
    }
    {
        // Relative display paths have no known volume.
        RecordingParser parser;
        TestUnit* unit = TestUnit::Create(Bytes("<a/>"));
        unit->FailNext(TestUnit::Op::Read);
        EXPECT_EQ(parser.InternalLoad(unit, "Data\\doc.xml").GetMessage(),
                  "<MediaError0ReadingData/doc.xmlonDisk<unknown>> <ContactTechSupport> "
                  "(XMLParser::InternalLoad)");
        Varnholt::IOUnit::Release(unit);
    }
}

TEST(XMLParser, AnErrorFromACallbackDoesNotStopTheDocument)
{
    RecordingParser parser;
    // "begin" answers this error and all later callbacks answer the default status. The document
    // still runs to "finish", and the load returns the error because a better status doesn't
    // replace a worse one.
    parser.firstAnswer = InstallerStatus(ERROR, "first");
    const Loaded loaded = LoadThroughUnit(parser, "<a><b>t</b></a>");
    EXPECT_EQ(parser.events, (std::vector<std::string>{"begin", "start a", "start b", "end b",
                                                       "end a", "finish"}));
    EXPECT_EQ(parser.text, "t");
    EXPECT_EQ(loaded.status, InstallerStatus(ERROR, "first"));
}

TEST(XMLParser, AttributesReachTheSubclass)
{
    RecordingParser parser;
    LoadThroughUnit(parser, "<a x=\"1\" y=\"&amp;\"/>");
    // Entry 0 is "begin", so the element is entry 1. The value arrives decoded, "&amp;" as "&".
    EXPECT_EQ(parser.events[1], "start a x=1 y=&");
}

TEST(XMLParser, DocumentsOverTheLimitAreRefusedUnread)
{
    RecordingParser parser;
    // The document has 3 + 4 + 4 = 11 bytes, one over the limit. The size alone decides, so
    // neither a read nor a callback takes place.
    parser.SetSizeLimit(10);
    const Loaded loaded = LoadThroughUnit(parser, "<a>xxxx</a>");
    EXPECT_EQ(loaded.status, InstallerStatus(ERROR, "<File/Games/doc.xmlIsCorrupt> "
                                                    "<ContactTechSupport> "
                                                    "(XMLParser::InternalLoad/too large)"));
    EXPECT_TRUE(loaded.reads.empty());
    EXPECT_TRUE(parser.events.empty());
    EXPECT_EQ(RecordingParser().GetSizeLimit(), 16u << 20);
}

class XMLParserHostsEntities : public ::testing::Test
{
  protected:
    FileTest::TempTree tree;
};

TEST_F(XMLParserHostsEntities, NothingOutsideTheDocumentIsRead)
{
    // The file really exists and can be read, so if the parser followed the reference, its content
    // would turn up in the text.
    tree.WriteFile("secret.txt", "SECRET");
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e SYSTEM \"" +
                                 tree.Path("secret.txt") + "\">]><a>x&e;y</a>";
    const std::string parameter = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY % p SYSTEM \"" +
                                  tree.Path("secret.txt") + "\"> %p;]><a>x</a>";
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"lollollollol\">";
    // Each entity is ten times the one before: l0 has 12 characters, l1 has 120, and l11 would
    // have 12 * 10^11. The document itself stays small, so the size limit doesn't catch it.
    for (int i = 1; i < 12; ++i)
    {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><a>&l11;</a>";

    struct EntityCase
    {
        std::string document;
        const char* expatText;
    };
    const EntityCase cases[] = {
        {external, "error in processing external entity reference"},
        {laughs, "amplification"},
    };
    for (const EntityCase& c : cases)
    {
        RecordingParser parser;
        const Loaded loaded = LoadThroughUnit(parser, c.document);
        EXPECT_EQ(loaded.status.GetLevel(), ERROR);
        // rfind with position 0 can match only at the very start, so this tests that the message
        // begins with "Expat: ".
        EXPECT_EQ(loaded.status.GetMessage().rfind("Expat: ", 0), 0u) << loaded.status.GetText();
        EXPECT_NE(loaded.status.GetMessage().find(c.expatText), std::string::npos)
            << loaded.status.GetText();
        EXPECT_EQ(parser.text.find("SECRET"), std::string::npos);
        // The XML library stops an expansion once it passes 8 MiB at a high
        // factor; what reached the callbacks stays below that.
        EXPECT_LT(parser.text.size(), 8u << 20);
    }
    // A parameter entity is not read at all: the document is just its body.
    RecordingParser parser;
    // Unlike the general entity above, this one causes no error, so the check is only that the
    // status stays below ERROR.
    const Loaded loaded = LoadThroughUnit(parser, parameter);
    EXPECT_EQ(parser.text.find("SECRET"), std::string::npos);
    EXPECT_LT(loaded.status.GetLevel(), ERROR) << loaded.status.GetText();
}

class XMLParserLoaders : public ::testing::Test
{
  protected:
    // Runs before the members are destroyed, so the archive is closed before tree, whose folder
    // holds its file, goes away.
    void TearDown() override
    {
        if (m_archive != nullptr)
            QFileCloseArchive(m_archive);
    }
    // The fixture keeps the handle and closes it, so callers must not. Call it once per test: a
    // second call would overwrite m_archive and the first archive would stay open. The checks are
    // EXPECT because ASSERT can't be used in a function that returns a value.
    QFileArchive OpenArchiveWith(const std::string& member, const std::string& document)
    {
        Varnholt::Test::ArchiveBuilder builder;
        builder.Add(member, Bytes(document));
        const std::string path = tree.Path("data.krv");
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, builder.Build()));
        EXPECT_TRUE(QFileOpenArchive(path.c_str(), 0, 0, &m_archive));
        return m_archive;
    }

    FileTest::TempTree tree;
    QFileArchive m_archive = nullptr;
};

TEST_F(XMLParserLoaders, DiskAndArchiveGiveTheSameCallbacks)
{
    const std::string document = "<?xml version=\"1.0\"?>\n<list a=\"1\">\n<item>one</item>\n"
                                 "<item>two &amp; three</item>\n</list>\n";
    tree.WriteFile("doc.xml", document);
    RecordingParser fromDisk;
    EXPECT_EQ(fromDisk.LoadFromFile(tree.Path("doc.xml").c_str()), InstallerStatus());

    const QFileArchive archive = OpenArchiveWith("Data\\doc.xml", document);
    RecordingParser fromArchive;
    EXPECT_EQ(fromArchive.LoadFromArchive(archive, "Data\\doc.xml"), InstallerStatus());
    EXPECT_EQ(fromArchive.events, fromDisk.events);
    EXPECT_EQ(fromArchive.text, fromDisk.text);
    // begin, the list's start and end, two starts and two ends of items, and finish make 8.
    // Without this count two empty recordings would also compare equal.
    EXPECT_EQ(fromDisk.events.size(), 8u);
}

TEST_F(XMLParserLoaders, AParserHoldingAnErrorReadsNothingMore)
{
    tree.WriteFile("doc.xml", "<a/>");
    RecordingParser parser;
    parser.firstAnswer = InstallerStatus(ERROR, "kept");
    EXPECT_EQ(parser.LoadFromFile(tree.Path("doc.xml").c_str()), InstallerStatus(ERROR, "kept"));
    // The first load has used up firstAnswer, so the error the next loads return can only be the
    // one the parser kept. With the list emptied, any new callback would show.
    parser.events.clear();
    EXPECT_EQ(parser.LoadFromFile(tree.Path("doc.xml").c_str()), InstallerStatus(ERROR, "kept"));
    const QFileArchive archive = OpenArchiveWith("doc.xml", "<a/>");
    EXPECT_EQ(parser.LoadFromArchive(archive, "doc.xml"), InstallerStatus(ERROR, "kept"));
    EXPECT_TRUE(parser.events.empty());
}

TEST_F(XMLParserLoaders, MissingDocuments)
{
    RecordingParser parser;
    const InstallerStatus missingFile = parser.LoadFromFile(tree.Path("none.xml").c_str());
    EXPECT_EQ(missingFile.GetLevel(), ERROR);
    EXPECT_NE(missingFile.GetMessage().find("none.xml"), std::string::npos);
    // A failed load must not leave an empty file behind under the name it tried to open.
    EXPECT_FALSE(tree.Has("none.xml"));
    EXPECT_TRUE(parser.events.empty());

    // Optional and found nowhere: nothing is parsed, not even the begin.
    RecordingParser optional;
    EXPECT_EQ(optional.LoadFromArchiveSearchPath(nullptr, "PageVisuals.xml", true),
              InstallerStatus());
    EXPECT_TRUE(optional.events.empty());

    // Not optional: the plain name is tried, and the member open fails.
    RecordingParser required;
    // A null archive appears as "<any>" in the message. The expected text takes its error number
    // from QFileGetLastError, so no other archive call may come between this load and the
    // comparison.
    const InstallerStatus status = required.LoadFromArchiveSearchPath(nullptr, "Nowhere.xml", false);
    EXPECT_EQ(status, InstallerStatus(ERROR, "<Error" + std::to_string(QFileGetLastError()) +
                                                 "OpeningNowhere.xmlInArchive<any>> "
                                                 "<ContactTechSupport> (KRVFile::OpenFromArchive)"));
    EXPECT_TRUE(required.events.empty());
}

TEST_F(XMLParserLoaders, TheSearchPathLoaderFindsThePlainName)
{
    // The archive holds nothing but the plain name, so any other names the search tries first must
    // miss without failing the load.
    const QFileArchive archive = OpenArchiveWith("Localization.xml", "<localization/>");
    RecordingParser parser;
    EXPECT_EQ(parser.LoadFromArchiveSearchPath(archive, "Localization.xml", false),
              InstallerStatus());
    EXPECT_EQ(parser.events, (std::vector<std::string>{"begin", "start localization",
                                                       "end localization", "finish"}));
}

} // namespace
