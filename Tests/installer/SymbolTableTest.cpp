// Symbol tables: substitution, each class's answer for a missing name,
// definitions and defaults, the documents that fill them and the lines
// WriteTable writes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LineIO.h"
#include "Support/TestUnit.h"
#include "SymbolTable.h"

namespace
{

using Varnholt::Test::TestUnit;

// Fills symbol tables through DefineSymbol, SetSymbol or a parsed document, then compares exact
// results from Substitute, Find, Contains and WriteTable. Many checks run over arrays of rows,
// whose label, key or input text is printed when an expectation fails. Documents are parsed from
// memory and written lines are read back from the writer's pending text, so no test needs a file
// on disk. The product title test works on the global InstallerProductData and clears it before
// and after; the other tests build tables of their own.
struct SubstituteCase
{
    const char* text;
    const char* expected;
};

TEST(SymbolTable, SubstitutionIsOnePassLeftToRight)
{
    // This class answers a missing name as <name>, which makes a failed lookup visible: "{}" gives
    // "<>", so an empty name is looked up like any other and is not left as plain text.
    LocalizationTable table;
    // The value is itself a reference. A second pass over the result would turn "{A}{B}" into "xx"
    // instead of "{B}x".
    table.DefineSymbol("A", "{B}");
    table.DefineSymbol("B", "x");
    // A name runs from its opening brace to the next closing brace, so "{a{b}" asks for "a{b" and
    // not for "b".
    table.DefineSymbol("a{b", "inner");
    // Scanning has to resume behind the inserted text. If it resumed inside the value, {Games}
    // would be taken for a missing symbol and come out as <Games>.
    table.DefineSymbol("Path", "C:\\{Games}");
    const SubstituteCase cases[] = {
        {"{A}{B}", "{B}x"},          // an inserted value is never scanned again
        {"{a{b}", "inner"},          // an inner brace belongs to the name
        {"x{A", "x{A"},              // no closing brace: the rest stays
        {"{B}{", "x{"},
        {"}{B}", "}x"},
        {"{Path}/{B}", "C:\\{Games}/x"},
        {"{}", "<>"},
        {"", ""},
        {"no references", "no references"},
    };
    for (const SubstituteCase& c : cases)
        EXPECT_EQ(table.Substitute(c.text), c.expected) << c.text;
}

TEST(SymbolTable, EachClassAnswersMissingNamesItsOwnWay)
{
    struct MissingCase
    {
        const char* what;
        // Each row builds a fresh table of its own class, but the test holds it as a SymbolTable.
        // The answer of the derived class must therefore come through when Substitute is called on
        // the base type.
        std::function<std::unique_ptr<SymbolTable>()> make;
        const char* text;
        const char* expected;
        bool printsLine;
    };
    const MissingCase cases[] = {
        {"base", [] { return std::make_unique<SymbolTable>(); }, "{X}", "{X}", true},
        {"Symbols", [] { return std::make_unique<SymbolTableType::Symbols>(); }, "{X}", "{X}",
         true},
        {"product definitions",
         [] { return std::make_unique<SymbolTableType::InstallerProductDefs>(); }, "{X}", "{X}",
         true},
        {"product data", [] { return std::make_unique<SymbolTableType::InstallerProductData>(); },
         "a{X}b", "ab", false},
        {"product name",
         [] { return std::make_unique<SymbolTableType::InstallerProductData>(); },
         "{DisplayProductName}", "Varnholt Updater", false},
        {"localisation", [] { return std::make_unique<LocalizationTable>(); }, "{X}", "<X>", false},
        {"installer localisation",
         [] { return std::make_unique<SymbolTableType::InstallerLocalization>(); }, "{X}", "<X>",
         false},
        {"page texts", [] { return std::make_unique<SymbolTableType::PageLocalization>(); },
         "{X}", "<X>", false},
        {"page visuals", [] { return std::make_unique<SymbolTableType::PageVisuals>(); }, "{X}",
         "<X>", false},
        {"start-up paths", [] { return std::make_unique<InstallerTomeSymbolTable>(); }, "{X}", "?",
         false},
    };
    for (const MissingCase& c : cases)
    {
        // Built before the capture starts, so the captured output covers the substitution alone.
        const std::unique_ptr<SymbolTable> table = c.make();
        ::testing::internal::CaptureStdout();
        const std::string substituted = table->Substitute(c.text);
        // Ends the capture before the expectations run; otherwise their failure messages would be
        // swallowed with the output.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(substituted, c.expected) << c.what;
        // The expected line names {X} because the rows that print all ask for X; a printing row
        // with another name would need its own text. Rows marked false must print nothing at all.
        EXPECT_EQ(printed, c.printsLine ? "Missing symbol {X}! "
                                          "(SymbolTable::UnmappedSymbolSubstitution)\n"
                                        : "")
            << c.what;
    }
}

TEST(SymbolTable, DefinitionsSurviveTheResetAndSetValuesDoNot)
{
    LocalizationTable table;
    table.DefineSymbol("Defined", "d");
    table.SetSymbol("Set", "s");
    // This name gets both a default and a current value. The current one hides the default until
    // the reset, so the three references give "d", "s" and "current".
    table.DefineSymbol("Both", "default");
    table.SetSymbol("Both", "current");
    EXPECT_EQ(table.Substitute("{Defined}{Set}{Both}"), "dscurrent");

    table.ResetToDefaults();
    EXPECT_TRUE(table.Contains("Defined"));
    EXPECT_FALSE(table.Contains("Set"));
    // After the reset, Set has no value left and is answered as missing, while Both falls back to
    // its default instead of disappearing.
    EXPECT_EQ(table.Substitute("{Defined}{Set}{Both}"), "d<Set>default");

    // Clear removes the defaults as well. The reset that follows proves it: had Clear emptied only
    // the current values, Defined would come back.
    table.Clear();
    EXPECT_FALSE(table.Contains("Defined"));
    table.ResetToDefaults();
    EXPECT_FALSE(table.Contains("Defined"));
    EXPECT_EQ(table.Find("Defined"), nullptr);
}

TEST(SymbolTable, ProductTitle)
{
    // The table is global, so entries from code that ran earlier in the process could otherwise
    // change the fallback title checked next.
    InstallerProductData.Clear();
    EXPECT_EQ(GetProductTitle(), "Varnholt Updater");
    InstallerProductData.DefineSymbol("DisplayProductName", "Zyrhold");
    EXPECT_EQ(GetProductTitle(), "Zyrhold");
    // DisplayProductName stays defined here, so the next check shows that the override takes
    // precedence over it.
    InstallerProductData.DefineSymbol("OverrideTitle", "Zyrhold Beta");
    EXPECT_EQ(GetProductTitle(), "Zyrhold Beta");
    // An empty override still wins: the table defines it.
    InstallerProductData.SetSymbol("OverrideTitle", "");
    EXPECT_EQ(GetProductTitle(), "");
    InstallerProductData.Clear();
}

// Loads a document from memory with SymbolTableParser.
InstallerStatus LoadDocument(SymbolTable& table, const std::string& document,
                             const char* element = "localization", bool clearFirst = true)
{
    SymbolTableParser parser(table, element, clearFirst);
    // The unit gets its own byte vector made from the document. It is handed back through
    // IOUnit::Release once loading is over, and the status is kept in a local so that this happens
    // before returning.
    TestUnit* unit =
        TestUnit::Create(std::vector<std::uint8_t>(document.begin(), document.end()));
    const InstallerStatus status = parser.InternalLoad(unit, "Localization.xml");
    Varnholt::IOUnit::Release(unit);
    return status;
}

TEST(SymbolTableDocuments, ElementTextsGiveTheirTables)
{
    using Entries = std::map<std::string, std::string>;
    // Each entry must be found with exactly its value and each absent key must not be found; a key
    // in neither list goes unnoticed. An empty status stands for a default InstallerStatus, a load
    // without complaints.
    struct DocumentCase
    {
        const char* what;
        std::string text;
        Entries entries;
        std::vector<std::string> absent;
        InstallerStatus status;
    };
    // A line that starts with a space or tab gives no entry. The whole run of blanks after a key
    // is skipped, but blanks inside and after the value are kept. XML turns a literal CR or CRLF
    // into LF, so "\n\r" before E leaves a blank line, which must do no harm. For a repeated key
    // the first value stays, a warning is returned and the lines after it are still read, as L
    // shows.
    const DocumentCase cases[] = {
        {"comment", "# Key comment\nKey Value\n", {{"Key", "Value"}}, {"#", "# Key"}, {}},
        {"indented", "  Indented x\n\tTabbed y\nKey v", {{"Key", "v"}}, {"Indented", "Tabbed"},
         {}},
        {"key alone", "Alone\nAlso\r\n", {{"Alone", ""}, {"Also", ""}}, {}, {}},
        {"tab", "Key\tValue", {{"Key", "Value"}}, {}, {}},
        {"blanks", "Key \t  Value with  spaces  ", {{"Key", "Value with  spaces  "}}, {}, {}},
        {"line ends", "A 1\r\nB 2\rC 3\nD 4\n\rE 5",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}, {}, {}},
        {"entities", "K a &amp; b &lt;c&gt; &#x41;", {{"K", "a & b <c> A"}}, {}, {}},
        {"directives", "CouldntCreateFile%s Could not create %s.",
         {{"CouldntCreateFile%s", "Could not create %s."}}, {}, {}},
        {"repeated key", "K first\nK second\nL x",
         {{"K", "first"}, {"L", "x"}},
         {},
         {WARNING, "A symbol table contains multiple entries with the key \"K\". "
                   "(SymbolTable::ReadTable)"}},
    };
    for (const DocumentCase& c : cases)
    {
        LocalizationTable table;
        const InstallerStatus status =
            LoadDocument(table, "<localization>" + c.text + "</localization>");
        EXPECT_EQ(status, c.status) << c.what;
        for (const auto& [key, value] : c.entries)
        {
            const std::string* found = table.Find(key.c_str());
            // Asserts because the pointer is dereferenced next. A failure leaves the whole test,
            // so later rows are not run.
            ASSERT_NE(found, nullptr) << c.what << ": " << key;
            EXPECT_EQ(*found, value) << c.what << ": " << key;
        }
        for (const std::string& key : c.absent)
            EXPECT_FALSE(table.Contains(key.c_str())) << c.what << ": " << key;
    }
}

TEST(SymbolTableDocuments, OtherAndNestedElements)
{
    {
        LocalizationTable table;
        // The parser was told to expect "localization", so a different root element is an error
        // and its text must not reach the table.
        EXPECT_EQ(LoadDocument(table, "<other>K v</other>"),
                  InstallerStatus(ERROR,
                                  "Unknown element \"other\"! (SymbolTableParser::EndElement)"));
        EXPECT_FALSE(table.Contains("K"));
    }
    {
        // Another element inside the block: both texts name it; the block's
        // text is still read at its own end tag.
        LocalizationTable table;
        SymbolTableParser parser(table, "localization", true);
        // The empty element splits the text into "A 1\n" and "B 2\n". Finding both symbols shows
        // that the pieces are collected together and that the error does not end the parse.
        const std::string document = "<localization>A 1\n<b/>B 2\n</localization>";
        TestUnit* unit =
            TestUnit::Create(std::vector<std::uint8_t>(document.begin(), document.end()));
        EXPECT_EQ(parser.InternalLoad(unit, "Localization.xml"),
                  InstallerStatus(ERROR, "Unknown element \"b\"! (SymbolTableParser::EndElement)"));
        Varnholt::IOUnit::Release(unit);
        EXPECT_EQ(table.Substitute("{A}{B}"), "12");
    }
    {
        LocalizationTable table;
        EXPECT_EQ(LoadDocument(table, "<localization>A 1\n<localization>B 2\n</localization>"
                                      "C 3\n</localization>"),
                  InstallerStatus(ERROR, "Element \"localization\" is nested in itself! "
                                         "(SymbolTableParser::StartElement)"));
        // The first end tag read what was collected; the text after it was
        // outside any block and the second end tag added nothing.
        EXPECT_EQ(table.Substitute("{A}{B}{C}"), "12<C>");
    }
}

TEST(SymbolTableDocuments, ClearingAgainstMerging)
{
    LocalizationTable table;
    // A default, not just a set value, so the load below has to clear both kinds to remove it.
    table.DefineSymbol("Old", "o");
    EXPECT_EQ(LoadDocument(table, "<localization>Page p</localization>"), InstallerStatus());
    EXPECT_FALSE(table.Contains("Old"));
    // Passing false keeps the entries of the first document. The element name differs as well, and
    // has to match the one the parser is given.
    EXPECT_EQ(LoadDocument(table, "<product_data>DisplayProductName Zyrhold</product_data>",
                           "product_data", false),
              InstallerStatus());
    EXPECT_EQ(table.Substitute("{Page} {DisplayProductName}"), "p Zyrhold");
}

TEST(SymbolTableDocuments, ExpandedTextIsCapped)
{
    // Entities expand 300 KiB of document into more than the cap at a factor
    // the XML library allows.
    std::string document = "<?xml version=\"1.0\"?><!DOCTYPE localization [<!ENTITY e0 \"" +
                           std::string(1000, 'x') + "\">";
    // Each level repeats the one below ten times: e0 is 1,000 characters, e1 10,000, e2 100,000
    // and e3 1,000,000.
    for (int i = 1; i <= 3; ++i)
    {
        document += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k)
            document += "&e" + std::to_string(i - 1) + ";";
        document += "\">";
    }
    // This filler keeps the growth moderate: about 308,000 bytes of document become some 17.3
    // million, a factor near 56. A much shorter filler would raise the factor, and the XML library
    // might then refuse the document before the cap is reached.
    document += "]><localization>Key " + std::string(300 * 1024, 'v');
    // Seventeen references are the fewest that work: 17,000,000 characters plus the filler exceed
    // 16,777,216, while sixteen would give about 16.3 million and stay below the cap.
    for (int k = 0; k < 17; ++k)
        document += "&e3;";
    document += "\n</localization>";

    LocalizationTable table;
    EXPECT_EQ(LoadDocument(table, document),
              InstallerStatus(ERROR, "The text of element \"localization\" is larger than "
                                     "16777216 bytes. (SymbolTableParser::CharacterData)"));
    // Text over the cap must leave nothing behind, not even an entry with a shortened value.
    EXPECT_FALSE(table.Contains("Key"));
}

// The lines WriteTable gives for a table of one entry, collected by a writer
// that was never opened.
std::string WrittenLine(const char* key, const std::string& value)
{
    SymbolTable table;
    table.DefineSymbol(key, value.c_str());
    LineWriter writer;
    EXPECT_EQ(table.WriteTable(writer), InstallerStatus());
    // Copied into a string because the writer is destroyed on return.
    return std::string(writer.GetPendingText());
}

TEST(SymbolTable, WrittenLines)
{
    // Exactly as long as the key column, so only the separating space follows it. The 60-character
    // key overruns the column and must be written whole, again with one space.
    const std::string key49(49, 'k');
    const std::string key60(60, 'k');
    // An entity straddles byte 1024 of the line.
    const std::string longValue = std::string(1020, 'v') + "&" + std::string(1979, 'w');
    struct LineCase
    {
        std::string key;
        std::string value;
        std::string line;
    };
    // Padding counts the escaped key: "A&B" is written as 7 characters and gets 42 spaces to reach
    // 49, and "Short" gets 44. An empty value still has the separating space before the line end.
    // The last row's value of 3,000 characters must come out uncut on one line.
    const LineCase cases[] = {
        {"A&B", "x<y\"z\"", "A&amp;B" + std::string(42, ' ') + " x&lt;y&quot;z&quot;\r\n"},
        {"Short", "", "Short" + std::string(44, ' ') + " \r\n"},
        {key49, "v", key49 + " v\r\n"},
        {key60, "v", key60 + " v\r\n"},
        {"Long", longValue,
         "Long" + std::string(45, ' ') + " " + std::string(1020, 'v') + "&amp;" +
             std::string(1979, 'w') + "\r\n"},
    };
    for (const LineCase& c : cases)
        EXPECT_EQ(WrittenLine(c.key.c_str(), c.value), c.line) << c.key;

    SymbolTable table;
    table.DefineSymbol("One", "1");
    table.DefineSymbol("Two", "2");
    LineWriter writer;
    EXPECT_EQ(table.WriteTable(writer), InstallerStatus());
    const std::string text(writer.GetPendingText());
    // Each line is searched for separately, so this test does not fix the order of the two
    // symbols.
    EXPECT_NE(text.find("One" + std::string(46, ' ') + " 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("Two" + std::string(46, ' ') + " 2\r\n"), std::string::npos);
    // A line is 49 columns of key, one space, one character of value and CRLF, 53 bytes in all.
    // The exact total rules out any extra header or blank line.
    EXPECT_EQ(text.size(), 2 * 53u);
}

TEST(SymbolTable, TablesDefinedAlikeAreWrittenAlike)
{
    // Uninstall data is compared byte for byte between runs, so the order
    // may depend only on the names, never on where the texts are held.
    auto written = [](int variant)
    {
        SymbolTable table;
        std::vector<std::string> names;
        // Variant 1 puts 16 spaces in front of every name. All strings are built before the first
        // is defined, because a growing vector could move strings whose pointers were already
        // handed out.
        for (int i = 0; i < 200; ++i)
            names.push_back(std::string(static_cast<std::size_t>(variant) * 16, ' ') + "Key" +
                            std::to_string(i));
        // The offset skips the spaces again, so both variants define the same names, Key0 to
        // Key199, in the same order. Only the addresses of the texts differ.
        for (const std::string& name : names)
            table.DefineSymbol(name.c_str() + variant * 16, "value");
        LineWriter writer;
        EXPECT_EQ(table.WriteTable(writer), InstallerStatus());
        return std::string(writer.GetPendingText());
    };
    // Compares the complete output, so one pair of swapped lines among the 200 is enough to fail.
    EXPECT_EQ(written(0), written(1));
}

} // namespace
