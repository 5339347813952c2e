// The file-list parser: the tag dispatch, the skip rules, `replace`, the
// deprecated forms, the end of `install`, `reuse_archive` and the limits on
// the document. Tags whose operation classes live elsewhere are recording
// stand-ins (Support/FileListStandins.h).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Conditions.h"
#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "InstallerState.h"
#include "Packages/IOUnit/IOUnit.h"
#include "StringUtilities.h"
#include "Support/ArchiveBuilder.h"
#include "Support/FileListStandins.h"
#include "Support/TestSupport.h"
#include "Support/TestUnit.h"
#include "SymbolTable.h"

namespace {

using Varnholt::Test::DescribeOperations;
using Varnholt::Test::StandinTags;
using Varnholt::Test::TestUnit;
using Strings = std::vector<std::string>;

// Result of one parse. The operations are kept as text beside the status, since a failed parse can
// still have recorded some.
struct Parsed {
    InstallerStatus status;
    Strings operations;
};

// Runs a document through the loader from memory. The descriptions are taken before the list goes
// out of scope, and the unit remains this function's to release after loading.
Parsed ParseText(const std::string& text)
{
    OperationList list;
    TestUnit* unit = TestUnit::Create(std::vector<uint8_t>(text.begin(), text.end()));
    const InstallerStatus status = LoadFileListFromUnit(unit, "InstallerFileList.xml", list);
    Varnholt::IOUnit::Release(unit);
    return {status, DescribeOperations(list)};
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Run conditions, installer state and symbols are global and outlive a parse, so the fixture
// cleans them up between tests. A and B are set to true here; a name that was not set counts as
// false.
class FileListParserTest : public ::testing::Test {
protected:
    FileListParserTest()
    {
        Conditions::ClearRunConditions();
        Conditions::SetRunCondition("A", true);
        Conditions::SetRunCondition("B", true);
    }
    ~FileListParserTest() override
    {
        Conditions::ClearRunConditions();
        g_installerState.Reset();
        Symbols.ResetToDefaults();
    }
    StandinTags tags;
};

struct Case {
    const char* name;
    const char* document;
    Strings operations;
    int32_t level;
    const char* message;  // part of the status text; "" for any
};

// Parses each document into its own list but against the same global conditions and symbols, so a
// case can show what an earlier one left behind. The checks do not stop at a wrong case, so later
// ones still run. The documents are plain pointers: a string built by a test must live until this
// returns.
void CheckCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed parsed = ParseText(c.document);
        EXPECT_EQ(parsed.operations, c.operations);
        EXPECT_EQ(parsed.status.GetLevel(), c.level) << parsed.status.GetMessage();
        EXPECT_TRUE(Contains(parsed.status.GetMessage(), c.message)) << parsed.status.GetMessage();
    }
}

TEST_F(FileListParserTest, TagsDispatchToTheirOperations)
{
    CheckCases({
        {"install", "<install></install>", {"BeginInstall", "OpenPass", "FinishInstall"}, SUCCESS, ""},
        {"three passes", "<multipass_install><pass/><pass></pass><pass/></multipass_install>",
         {"BeginInstall", "OpenPass", "OpenPass", "OpenPass", "FinishInstall"}, SUCCESS, ""},
        {"install with an attribute", "<install a=\"1\"></install>", {"FinishInstall"}, ERROR,
         "Unrecognized attribute. <ContactTechSupport> (OpenPass::Create)"},
        {"pass with an attribute", "<multipass_install><pass x=\"\"/></multipass_install>",
         {"BeginInstall", "FinishInstall"}, ERROR, "(OpenPass::Create)"},
        {"operation with an error", "<install><bad_op/></install>",
         {"BeginInstall", "OpenPass", "bad_op()", "FinishInstall"}, ERROR, "bad attribute"},
        {"no operation and success", "<install>\n\n<no_op/></install>", {"BeginInstall", "OpenPass", "FinishInstall"},
         ERROR, "Unknown XML parse error on line 3. <ContactTechSupport> (FileListParser::CreateOp)"},
        {"unknown root", "<installer/>", {}, ERROR, "Unrecognized attribute \"installer\". (AttributeParser::Parse)"},
        {"miscased pass", "<multipass_install><Pass/></multipass_install>", {"BeginInstall", "FinishInstall"}, ERROR,
         "\"Pass\""},
        {"miscased repack", "<then><Repack/><repack to=\"x\"/></then>", {"repack(to=x)"}, ERROR, "\"Repack\""},
        {"nonfatal with an attribute", "<then><nonfatal a=\"1\"><probe/></nonfatal></then>", {"probe()"}, ERROR,
         "(BeginNonfatal::Create)"},
        {"nonfatal", "<then><nonfatal><probe/></nonfatal></then>", {"BeginNonfatal", "probe()", "EndNonfatal"},
         SUCCESS, ""},
        {"text is ignored", "<then>some text<probe/>more</then>", {"probe()"}, SUCCESS, ""},
    });
}

TEST_F(FileListParserTest, BadXmlFailsWithTheReadersError)
{
    CheckCases({
        {"empty", "", {}, ERROR, "Expat: no element found at line 1"},
        {"cut short", "<then>\n<probe/>\n<probe", {"probe()"}, ERROR, "at line 3 of \"InstallerFileList.xml\""},
        {"mismatched", "<then><if></then>", {}, ERROR, "Expat: mismatched tag"},
    });
}

TEST_F(FileListParserTest, SkipRulesFollowConditionsAndDataSets)
{
    // One false level and 31 true ones make 32. The next if is the 33rd and is refused with an
    // error, yet its end tag must not close another level: the probe named skipped would then show
    // up in the result, which holds just the one after the outer if.
    std::string deep = "<then><if>";
    for (int i = 0; i < 31; ++i)
        deep += "<if true_condition=\"A\">";
    deep += "<if true_condition=\"A\"><probe id=\"refused\"/></if>";
    for (int i = 0; i < 31; ++i)
        deep += "</if>";
    deep += "<probe id=\"skipped\"/></if><probe id=\"after\"/></then>";
    // Forty levels that are all true pass without the error, unlike the 33 levels above, whose
    // outermost one is false.
    std::string trueNest = "<then>";
    for (int i = 0; i < 40; ++i)
        trueNest += "<if true_condition=\"A\">";
    trueNest += "<probe id=\"deep\"/>";
    for (int i = 0; i < 40; ++i)
        trueNest += "</if>";
    trueNest += "<probe id=\"after\"/></then>";

    // An if starts out false and its attributes are applied in written order. With A and B true, A
    // and then not B gives false, so the else part runs; with not B first the value stays false
    // until A makes it true. A refused attribute pushes no level, so the content and what follows
    // are both read. A named data set hides its whole content, true branches and nameless sets
    // included. EndNonfatal depends on whether its own start was recorded, not on the condition at
    // the end tag.
    CheckCases({
        {"if without attributes",
         "<then><if><then><probe id=\"t\"/></then><else><probe id=\"e\"/></else></if></then>", {"probe(id=e)"},
         SUCCESS, ""},
        {"A and not B",
         "<then><if true_condition=\"A\" and_false_condition1=\"B\"><probe id=\"t\"/><else><probe id=\"e\"/></else>"
         "</if></then>",
         {"probe(id=e)"}, SUCCESS, ""},
        {"(false and not B) or A",
         "<then><if and_false_condition1=\"B\" true_condition=\"A\"><probe id=\"t\"/><else><probe id=\"e\"/></else>"
         "</if></then>",
         {"probe(id=t)"}, SUCCESS, ""},
        {"names compared exactly", "<then><if true_condition=\"a\"><probe id=\"t\"/></if></then>", {}, SUCCESS, ""},
        {"unknown if attribute pushes nothing",
         "<then><if true_condition=\"A\" when=\"B\"><probe id=\"in\"/></if><probe id=\"after\"/></then>",
         {"probe(id=in)", "probe(id=after)"}, ERROR, "\"when\""},
        {"40 true levels", trueNest.c_str(), {"probe(id=deep)", "probe(id=after)"}, SUCCESS, ""},
        {"skipping level at bit 31", deep.c_str(), {"probe(id=after)"}, ERROR,
         "Conditions are nested too deeply in the installer file list. <ContactTechSupport> "
         "(ComparisonParser::StartIf)"},
        {"else outside if", "<then><else><probe id=\"x\"/></else><probe id=\"y\"/></then>", {"probe(id=y)"}, SUCCESS,
         ""},
        {"named data set around ifs",
         "<then><dataset name=\"D\"><if true_condition=\"A\"><probe id=\"a\"/><else><probe id=\"b\"/></else></if>"
         "</dataset><probe id=\"c\"/></then>",
         {"probe(id=c)"}, SUCCESS, ""},
        {"nameless data set inside a named one",
         "<then><dataset name=\"D\"><dataset><probe id=\"a\"/></dataset><probe id=\"b\"/></dataset>"
         "<probe id=\"c\"/></then>",
         {"probe(id=c)"}, SUCCESS, ""},
        {"nameless data set", "<then><dataset><probe id=\"a\"/></dataset></then>", {"probe(id=a)"}, SUCCESS, ""},
        {"nonfatal opened in a false branch",
         "<then><if true_condition=\"A\"><nonfatal><else/></nonfatal></if><probe/></then>",
         {"BeginNonfatal", "EndNonfatal", "probe()"}, SUCCESS, ""},
        {"nonfatal closed after its start was skipped",
         "<then><if><nonfatal><else/></nonfatal></if><probe/></then>", {"probe()"}, SUCCESS, ""},
    });
}

TEST_F(FileListParserTest, ReplaceAffectsOnlyLaterElementsOfTheSameParse)
{
    // The cases run in order, so the second shows that the first one's symbol did not survive its
    // parse. An unresolved name stays in the text with its braces. In the last case X1 expands to
    // {X2}, which is not expanded again although X2 is b by then.
    CheckCases({
        {"before and after",
         "<then><probe id=\"{XSym}\"/><replace symbol=\"XSym\" with=\"a\"/><probe id=\"{XSym}\"/></then>",
         {"probe(id={XSym})", "probe(id=a)"}, SUCCESS, ""},
        {"a later parse", "<then><probe id=\"{XSym}\"/></then>", {"probe(id={XSym})"}, SUCCESS, ""},
        {"replace without symbol", "<then><replace with=\"a\"/><probe id=\"{XSym}\"/></then>", {"probe(id={XSym})"},
         ERROR, "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol)\n"},
        {"replace values are taken as written",
         "<then><replace symbol=\"X1\" with=\"{X2}\"/><replace symbol=\"X2\" with=\"b\"/><probe id=\"{X1}\"/>"
         "</then>",
         {"probe(id={X2})"}, SUCCESS, ""},
    });
    // Values from replace stay out of the global table, which outlives the parse.
    EXPECT_EQ(Symbols.Find("XSym"), nullptr);
}

TEST_F(FileListParserTest, DeprecatedFormsBecomeRepackElements)
{
    // One deprecated tag becomes several operations that share out its attributes: uninstall and
    // type_and_creator go to repack_into, size goes to repack, and both from and input0 arrive as
    // input0. A move lists the delete ahead of the repack. An optional of 1 also wraps the repack
    // in a nonfatal pair, while 0 is passed to the delete without the pair. Skipped tags still
    // warn although they record nothing, and a stray attribute drops the whole group and gives an
    // error.
    CheckCases({
        {"copy", "<then>\n<copy from=\"a\" to=\"b\" type_and_creator=\"TEXTttxt\" conflict=\"\"/></then>",
         {"repack_into(type=file,options=type_and_creator/TEXTttxt)", "repack(input0=a,to=b)", "repack_into_end()"},
         WARNING, "The <copy> and <extract> tags are deprecated. (Used on line 2 of the installer file list.)"},
        {"extract with input0 and symbols",
         "<then><replace symbol=\"Src\" with=\"s\"/><extract input0=\"{Src}\" to=\"b\" size=\"5\" uninstall=\"skip\"/>"
         "</then>",
         {"repack_into(type=file,uninstall=skip)", "repack(input0=s,to=b,size=5)", "repack_into_end()"}, WARNING,
         "(FileListParser::SynthesizeCopyOp)"},
        {"move optional", "<then><move from=\"a\" to=\"b\" optional=\"1\"/></then>",
         {"delete(type=file,path=a,optional=1,__use_source_path__=1)", "repack_into(type=file)", "BeginNonfatal",
          "repack(input0=a,to=b,size=1?)", "EndNonfatal", "repack_into_end()"},
         WARNING, "The <move> tag is deprecated. (Used on line 1 of the installer file list.)"},
        {"move optional 0", "<then><move from=\"a\" to=\"b\" optional=\"0\"/></then>",
         {"delete(type=file,path=a,optional=0,__use_source_path__=1)", "repack_into(type=file)",
          "repack(input0=a,to=b,size=1?)", "repack_into_end()"},
         WARNING, "(FileListParser::SynthesizeMoveOp)"},
        {"move", "<then><move from=\"a\" to=\"b\"/></then>",
         {"delete(type=file,path=a,__use_source_path__=1)", "repack_into(type=file)", "repack(input0=a,to=b,size=1?)",
          "repack_into_end()"},
         WARNING, ""},
        {"skipped copy", "<then><if><copy from=\"a\" to=\"b\"/></if></then>", {}, WARNING, "<copy>"},
        {"skipped move", "<then><if><move from=\"a\" to=\"b\"/></if></then>", {}, WARNING, "<move>"},
        {"move with a stray attribute", "<then><move from=\"a\" to=\"b\" size=\"3\"/></then>", {}, ERROR,
         "Unrecognized attribute \"size\". <ContactTechSupport> (FileListParser::SynthesizeMoveOp)"},
        {"copy with a stray attribute", "<then><copy from=\"a\" bogus=\"b\"/></then>", {}, ERROR,
         "Unrecognized attribute \"bogus\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
    });
}

TEST_F(FileListParserTest, InstallEndWritesUninstallDataOnWin32)
{
    // With this condition set, the end of install puts three uninstall operations ahead of
    // FinishInstall.
    Conditions::SetRunCondition("Win32", true);
    CheckCases({
        {"create", "<install></install>",
         {"BeginInstall", "OpenPass", "target(location=uninstall)", "create_uninstall_data(path=Uninstall.xml)",
          "target_end()", "FinishInstall"},
         SUCCESS, ""},
    });
    // A defined base key changes the middle operation from create to update; the target pair
    // around it stays the same.
    InstallerProductData.SetSymbol("BaseUninstallRegistryKey", "Software\\Game");
    CheckCases({
        {"update", "<install></install>",
         {"BeginInstall", "OpenPass", "target(location=uninstall)", "update_uninstall_data(path=Uninstall.xml)",
          "target_end()", "FinishInstall"},
         SUCCESS, ""},
    });
    // The fixture's destructor does not reset the product data, so the test has to do it or the
    // key would reach later tests.
    InstallerProductData.ResetToDefaults();
    Conditions::SetRunCondition("Win32", false);
    CheckCases({{"not Win32", "<install></install>", {"BeginInstall", "OpenPass", "FinishInstall"}, SUCCESS, ""}});
}

// --- reuse_archive -------------------------------------------------------

class ReuseArchiveTest : public FileListParserTest {
protected:
    // Puts a real archive at Data/Reuse.krv in the folder that OriginalInstallPath names. The
    // documents give backslash paths relative to that symbol, so both it and the file must be
    // there for an archive to open.
    ReuseArchiveTest()
    {
        Varnholt::Test::ArchiveBuilder builder;
        builder.Add("member.txt", {'x'});
        EXPECT_EQ(mkdir(folder.File("Data").c_str(), 0700), 0);
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(folder.File("Data/Reuse.krv"), builder.Build()));
        Symbols.DefineSymbol("OriginalInstallPath", ToBackslashPath(folder.Path()).c_str());
    }
    ~ReuseArchiveTest() override { Symbols.Clear(); }

    // Counts list 0, the search list in which the parser places reused archives.
    size_t ReusedArchives() { return g_installerState.GetArchiveSearchList(0).size(); }

    Varnholt::Test::TempFolder folder;
};

TEST_F(ReuseArchiveTest, OpensTheArchiveOnceAtParseTime)
{
    // Taken before the parse, because the checks are relative to it: a counter of 10 would become
    // 11, and the archive's priority 16. The entry itself carries the fixed reuse order instead of
    // the counter.
    const int32_t order = g_installerState.GetArchiveOrder();
    const Parsed parsed = ParseText("<then><reuse_archive path=\"Data\\Reuse.krv\"/></then>");
    EXPECT_EQ(parsed.status.GetLevel(), SUCCESS) << parsed.status.GetMessage();
    // The archive is opened while parsing, so no operation is left to do it later.
    EXPECT_TRUE(parsed.operations.empty());
    EXPECT_EQ(g_installerState.GetArchiveOrder(), order + 1);
    ASSERT_EQ(ReusedArchives(), 1u);
    const ArchiveStackEntry entry = g_installerState.GetArchiveSearchList(0)[0];
    EXPECT_EQ(entry.order, k_reusedArchiveOrder);
    int32_t priority = 0;
    ASSERT_TRUE(QFileGetArchivePriority(entry.archive, &priority));
    EXPECT_EQ(priority, order + 6);
}

TEST_F(ReuseArchiveTest, MissingArchiveIsSilent)
{
    // The folder and the symbol are valid here, so the absent file is the one reason nothing
    // opens, and it gives neither an error nor an entry.
    const Parsed parsed = ParseText("<then><reuse_archive path=\"Data\\Missing.krv\"/></then>");
    EXPECT_EQ(parsed.status.GetLevel(), SUCCESS);
    EXPECT_EQ(ReusedArchives(), 0u);
}

TEST_F(ReuseArchiveTest, UnsafePathsAreRefused)
{
    // A single dot in the middle of a path is refused just like a leading parent step or a leading
    // backslash. Character reference 9 is a tab, which the XML reader turns into a real control
    // byte before the path is checked.
    CheckCases({
        {"parent", "<then><reuse_archive path=\"..\\x\"/></then>", {}, ERROR,
         "Unsafe reuse archive path \"..\\x\". <ContactTechSupport> (FileListParser::ReuseArchive)"},
        {"rooted", "<then><reuse_archive path=\"\\x\"/></then>", {}, ERROR, "Unsafe reuse archive path"},
        {"dot", "<then><reuse_archive path=\"a\\.\\b\"/></then>", {}, ERROR, "Unsafe reuse archive path"},
        {"control byte", "<then><reuse_archive path=\"a&#9;b\"/></then>", {}, ERROR, "Unsafe reuse archive path"},
        {"empty", "<then><reuse_archive path=\"\"/></then>", {}, ERROR,
         "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive)\n"},
        {"unknown attribute", "<then><reuse_archive file=\"x\"/></then>", {}, ERROR, "\"file\""},
    });
    EXPECT_EQ(ReusedArchives(), 0u);
}

TEST_F(ReuseArchiveTest, NothingIsOpenedWithoutAnAbsoluteOriginalInstallPath)
{
    // The archive file is still on disk. Without the symbol, or with a relative value, there is no
    // absolute base to find it from, and the tag is passed over without an error.
    Symbols.Clear();
    EXPECT_EQ(ParseText("<then><reuse_archive path=\"Data\\Reuse.krv\"/></then>").status.GetLevel(), SUCCESS);
    Symbols.DefineSymbol("OriginalInstallPath", "relative");
    EXPECT_EQ(ParseText("<then><reuse_archive path=\"Data\\Reuse.krv\"/></then>").status.GetLevel(), SUCCESS);
    EXPECT_EQ(ReusedArchives(), 0u);
}

// --- Loading and limits --------------------------------------------------

TEST_F(FileListParserTest, DiskAndArchiveGiveTheSameOperations)
{
    const std::string document = "<install><probe id=\"1\"/><nonfatal><repack to=\"x\"/></nonfatal></install>";
    Varnholt::Test::TempFolder folder;
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(folder.File("InstallerFileList.xml"),
                                                 std::vector<uint8_t>(document.begin(), document.end())));
    Varnholt::Test::ArchiveBuilder builder;
    builder.Add("InstallerFileList.xml", std::vector<uint8_t>(document.begin(), document.end()));
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(folder.File("data.krv"), builder.Build()));
    QFileArchive archive = nullptr;
    ASSERT_TRUE(QFileOpenArchive(folder.File("data.krv").c_str(), 0, 0, &archive));

    OperationList fromDisk;
    EXPECT_EQ(LoadFileListFromFile(folder.File("InstallerFileList.xml").c_str(), fromDisk).GetLevel(), SUCCESS);
    OperationList fromArchive;
    EXPECT_EQ(LoadFileListFromArchive(archive, "InstallerFileList.xml", fromArchive).GetLevel(), SUCCESS);
    EXPECT_EQ(DescribeOperations(fromDisk), DescribeOperations(fromArchive));
    // BeginInstall, OpenPass, probe, BeginNonfatal, repack, EndNonfatal and FinishInstall make the
    // seven. The count also rules out two lists that are equal because both are empty.
    EXPECT_EQ(DescribeOperations(fromDisk).size(), 7u);

    OperationList missing;
    const InstallerStatus status = LoadFileListFromArchive(archive, "Missing.xml", missing);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(missing.GetCount(), 0u);
    QFileCloseArchive(archive);
}

TEST_F(FileListParserTest, DocumentOver64MiBIsRefusedBeforeParsing)
{
    Varnholt::Test::TempFolder folder;
    const std::string path = folder.File("InstallerFileList.xml");
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Extends the file to 67108865 bytes, one over the limit, without writing any content. Zero
    // bytes are not XML, so a message about the size instead of an Expat error shows that the
    // check comes before the reader.
    ASSERT_EQ(ftruncate(fd, 64ll * 1024 * 1024 + 1), 0);
    close(fd);
    OperationList list;
    const InstallerStatus status = LoadFileListFromFile(path.c_str(), list);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(status.GetMessage(), "is larger than 64 MiB. <ContactTechSupport> (FileListParser::Load)"))
        << status.GetMessage();
}

TEST_F(FileListParserTest, OperationsStopAtTheCap)
{
    std::string document = "<multipass_install>";
    // 1048576 passes of seven characters take 7340032 bytes, so the reserve of 8388608 avoids
    // regrowth and the document stays well below the 64 MiB limit.
    document.reserve(8u * 1024 * 1024);
    for (uint32_t i = 0; i < FileListParser::k_maximumOperations; ++i)
        document += "<pass/>";
    document += "</multipass_install>";
    OperationList list;
    TestUnit* unit = TestUnit::Create(std::vector<uint8_t>(document.begin(), document.end()));
    const InstallerStatus status = LoadFileListFromUnit(unit, "InstallerFileList.xml", list);
    Varnholt::IOUnit::Release(unit);
    // BeginInstall takes the first place, so the last pass no longer fits: the list stops exactly
    // at the cap and the parse reports it.
    EXPECT_EQ(list.GetCount(), FileListParser::k_maximumOperations);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(status.GetMessage(), "The installer file list holds more than 1048576 operations."))
        << status.GetMessage();
}

TEST_F(FileListParserTest, ExpansionBeyondItsLimitsIsRefused)
{
    // 65537 bytes are one more than a single expansion may yield. The probe is still recorded, but
    // without the refused attribute.
    const std::string over(64 * 1024 + 1, 'x');
    const Parsed once = ParseText("<then><replace symbol=\"Big\" with=\"" + over + "\"/><probe id=\"{Big}\"/></then>");
    EXPECT_EQ(once.operations, Strings{"probe()"});
    EXPECT_EQ(once.status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(once.status.GetMessage(), "expands beyond its limit. <ContactTechSupport> "
                                                   "(FileListParser::ExpandAttribute)"));

    const std::string full(64 * 1024, 'x');
    std::string document = "<then><replace symbol=\"Big\" with=\"" + full + "\"/>";
    // At 65536 bytes each, 2048 expansions come to 134217728 bytes and still fit; the 2049th goes
    // over the total for one parse. Its probe is recorded all the same.
    for (int i = 0; i < 2049; ++i)
        document += "<probe ignored=\"{Big}\"/>";
    document += "</then>";
    const Parsed many = ParseText(document);
    EXPECT_EQ(many.operations.size(), 2049u);
    EXPECT_EQ(many.status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(many.status.GetMessage(), "(FileListParser::ExpandAttribute)"));

    // A new parse has its whole budget again.
    document.resize(document.size() - std::string("<probe ignored=\"{Big}\"/></then>").size());
    // The resize cut off one probe and the end tag, so this leaves 2048 expansions, the largest
    // number of this size that passes.
    document += "</then>";
    EXPECT_EQ(ParseText(document).status.GetLevel(), SUCCESS);
}

}  // namespace
