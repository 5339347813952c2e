// The `archive` element through the real parser and phase runners: a probe
// element records the archive stack wherever it stands (each archive is
// named by the text of its member "id.txt").
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileOperations/ArchiveOperations.h"
#include "InstallerState.h"
#include "KRVWrappers.h"
#include "Packages/IOUnit/IOUnit.h"
#include "Packages/Karvo/Authenticate.h"
#include "Platform/Bundle.h"
#include "StringUtilities.h"
#include "Support/OperationProbe.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "SymbolTable.h"
#include "System/File/StreamingSeam.h"
#include "archive/AuthenticateTestKey.h"
#include "archive/Support/ArchiveBuilder.h"

// Shown by level and text in failures.
void PrintTo(const InstallerStatus& status, std::ostream* out)
{
    *out << status.GetLevelName() << " \"" << status.GetMessage() << "\"";
}

namespace {

using Varnholt::Memory::ByteBuffer;
using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::ProbeTags;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One entry: the text of its "id.txt" and its order number; "-" for an
// empty entry.
std::string DescribeEntry(const ArchiveStackEntry& entry)
{
    if (!entry.archive)
        return "-@" + std::to_string(entry.order);
    ByteBuffer id;
    // The "?" keeps an archive that is open but gives no readable "id.txt" apart from the "-" of
    // an entry that holds no archive, so the two failures cannot be mistaken for each other in an
    // expected string.
    if (KRVFile::ReadWhole("id.txt", entry.archive, id).IsFatal())
        return "?@" + std::to_string(entry.order);
    return std::string(reinterpret_cast<const char*>(id.Data()), id.Length()) + "@" + std::to_string(entry.order);
}

// Every channel that holds entries, in push order, and the order counter.
std::string Stack()
{
    // With "a" on channel 0 and two archives on channel 3 the text is "c0=a@6001
    // c3=c-view@6004,d@6005 n=6005", and with nothing open it is "n=6000". Channels without
    // entries are left out, so an expected string also proves that the other channels are empty.
    std::string text;
    for (std::int32_t channel = 0; channel < k_archiveChannels; ++channel) {
        const ArchiveSearchList& list = g_installerState.GetArchiveSearchList(channel);
        if (list.empty())
            continue;
        // Appended piece by piece, which GCC 12 does not misread.
        text.append("c").append(std::to_string(channel)).append("=");
        for (std::size_t i = 0; i < list.size(); ++i)
            text.append(i ? "," : "").append(DescribeEntry(list[i]));
        text.append(" ");
    }
    return text + "n=" + std::to_string(g_installerState.GetArchiveOrder());
}

// An archive whose member "id.txt" holds the id, and "View\id.txt" the id
// followed by "-view".
Bytes ArchiveBytes(const std::string& id, Varnholt::Test::BuildLayout* layout = nullptr)
{
    ArchiveBuilder builder;
    builder.Add("id.txt", BytesOf(id));
    // An archive opened through the view "View" finds this member under the plain name "id.txt".
    // DescribeEntry therefore reads "c-view" instead of "c" when the view is in effect, without
    // knowing about views itself.
    builder.Add("View\\id.txt", BytesOf(id + "-view"));
    // Stored plainly, where a changed byte damages no table.
    builder.Add("pad.bin", Bytes(1000, 'P'));
    return builder.Build(layout);
}

// Builds the text that the signature attribute takes: modulus and exponent in hex and the usage
// tag, parted by slashes. The key's bytes are copied into strings first because they are passed to
// HexEncode as text.
std::string KeyText(const Varnholt::Test::TestKey& key, const char* tag)
{
    const std::string modulus(key.modulus.begin(), key.modulus.end());
    const std::string exponent(key.exponent.begin(), key.exponent.end());
    return HexEncode(modulus) + "/" + HexEncode(exponent) + "/" + tag;
}

// Counts the signature checks, then checks as the library does.
int s_checks = 0;
bool CountedCheck(QFileArchive archive, std::int32_t* result, const std::uint8_t* modulus, std::int32_t modulusLength,
                  const std::uint8_t* exponent, std::int32_t exponentLength, const char* usageTag)
{
    // The counter is static because the library table takes a plain function pointer, which can
    // carry no state of its own. It outlives a test, so a test sets it to 0 before it counts.
    ++s_checks;
    return QFileAuthenticateArchiveEx(archive, result, modulus, modulusLength, exponent, exponentLength, usageTag);
}

// An open of "inner.krv" that fails without the library giving a code.
bool OpenWithoutCode(Varnholt::IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t flags,
                     QFileArchive* out)
{
    // Other names go on to the real library, so the outer archive of the same document opens
    // normally and only the inner open fails.
    if (std::strstr(name, "inner.krv") == nullptr)
        return QFileOpenArchiveFromIOUnit(unit, name, priority, flags, out);
    *out = nullptr;
    // Clearing the last error matters, as a code left by an earlier call would otherwise turn up
    // in the message. With 0 the expected text begins "<Error0Opening".
    QFileSetLastError(0);
    return false;
}

// An open of "inner.krv" that fails as a read error of the medium does.
bool OpenWithMediaError(Varnholt::IOUnit* unit, const char* name, std::int32_t priority, std::uint32_t flags,
                        QFileArchive* out)
{
    if (std::strstr(name, "inner.krv") == nullptr)
        return QFileOpenArchiveFromIOUnit(unit, name, priority, flags, out);
    *out = nullptr;
    QFileSetLastError(0x10000 | 131);  // only the low 16 bits choose the text
    return false;
}

std::uint32_t QueueFiveBusy(std::uint32_t queue) { return queue == 5 ? 1 : 0; }

// The fixture runs documents against the process-wide installer state, with a temporary folder as
// install folder and scripted engine and bridge in place of the real ones. Tests write archives
// with Put, read a document with Parse and then run phases over the same operation list, while the
// probes journal what Stack reports.
class ArchiveOperationsTest : public ::testing::Test {
protected:
    ArchiveOperationsTest()
    {
        g_installerState.Reset();
        g_conflictManager.Reset();
        // The trailing backslash makes this a folder prefix to which relative archive paths can be
        // joined. The bootstrap folder below is a separate one, so an archive found there cannot
        // be taken for one of the install folder.
        install = ToBackslashPath(folder.Path()) + "\\";
        g_installerState.SetString(k_installPath, install);
        ::mkdir(folder.File("Boot").c_str(), 0755);
        engine.SetBootstrapPath(folder.File("Boot") + "/");
    }
    ~ArchiveOperationsTest() override
    {
        // This runs even when an assertion has left the test body early, so a replaced library,
        // streaming service or bundle path does not reach the next test. The list is cleared here,
        // while the engine, the bridge and the probes that the operations may use still exist;
        // members go only after this body.
        SetArchiveOperationLibraryForTesting(nullptr);
        InstallStreamingServices(nullptr);
        Varnholt::Platform::SetMainBundlePathOverride(nullptr);
        list.Clear();
        g_installerState.Reset();
        g_conflictManager.Reset();
        Symbols.ResetToDefaults();
    }

    // Writes the archive at the path below the folder (its folders made).
    std::string Put(const std::string& relative, const Bytes& bytes)
    {
        std::string path = folder.Path();
        std::size_t start = 0;
        // For "Boot/Data/boot.krv" the loop makes "Boot" and then "Boot/Data", and leaves start at
        // the file name, which is appended afterwards. The result of mkdir is ignored because a
        // folder may exist already; a real failure shows when the file is written.
        for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
            path.append("/").append(relative, start, slash - start);
            ::mkdir(path.c_str(), 0755);
        }
        path.append("/").append(relative, start, std::string::npos);
        EXPECT_TRUE(Varnholt::Test::WriteBytesToFile(path, bytes));
        return path;
    }

    InstallerStatus Parse(const std::string& document)
    {
        // Operations and journal of the previous document go first, so one test can parse many
        // documents in a loop and still compare the whole journal.
        list.Clear();
        probes.Journal().clear();
        return Varnholt::Test::ParseDocument(document, list);
    }

    // The document inside a `source` element of the install folder.
    static std::string InSource(const std::string& body)
    {
        return "<then><source location=\"user\">" + body + "</source></then>";
    }

    TempFolder folder;
    std::string install;
    ScriptedEngine engine;
    Varnholt::Test::ScopedEngineServices useEngine{engine};
    Varnholt::Test::RecordingBridge bridge;
    Varnholt::Test::ScopedUIBridge useBridge{bridge};
    ProbeTags probes{&Stack};
    // Declared last and so destroyed first: the operations go before the probes, the bridge and
    // the engine declared above.
    OperationList list;
};

TEST_F(ArchiveOperationsTest, ArchivesNestOnTheirChannelsAndEndTagsPopTheNewest)
{
    Put("a.krv", ArchiveBytes("a"));
    Put("b.krv", ArchiveBytes("b"));
    Put("c.krv", ArchiveBytes("c"));
    Put("d.krv", ArchiveBytes("d"));
    ASSERT_EQ(Parse(InSource("<archive path=\"a.krv\"><look id=\"1\"/>"
                             "<archive path=\"b.krv\" channel=\"1\">"
                             "<archive path=\"c.krv\" input=\"3\" view=\"View\"><look id=\"2\"/>"
                             "<archive path=\"d.krv\" channel=\"3\"><look id=\"3\"/></archive>"
                             "</archive><look id=\"4\"/></archive><look id=\"5\"/></archive><look id=\"6\"/>"))
                  .GetLevel(),
              SUCCESS);
    // Numbers count up from 6000 with each open. The archive c takes two of them, 6003 for itself
    // and 6004 for its view, and the entry shows the second. Closing gives no number back, so n
    // stays 6005 while the stack empties. The "%" stands for the phase name, filled in below.
    const Strings seen = {
        "1:%:c0=a@6001 n=6001",
        "2:%:c0=a@6001 c1=b@6002 c3=c-view@6004 n=6004",
        "3:%:c0=a@6001 c1=b@6002 c3=c-view@6004,d@6005 n=6005",
        "4:%:c0=a@6001 c1=b@6002 n=6005",
        "5:%:c0=a@6001 n=6005",
        "6:%:n=6005",
    };
    // Both phases run over one parsed list and must give the same stacks, which shows that the
    // operations can be run again after an earlier phase has opened and closed their archives.
    for (const char* phase : {"Preload", "Execute"}) {
        SCOPED_TRACE(phase);
        probes.Journal().clear();
        const auto run = std::strcmp(phase, "Preload") == 0 ? Varnholt::Test::RunPreload(list)
                                                            : Varnholt::Test::RunExecute(list);
        ASSERT_TRUE(run.completed);
        EXPECT_TRUE(run.statuses.empty());
        Strings expected = seen;
        for (std::string& line : expected)
            line.replace(line.find('%'), 1, phase);
        EXPECT_EQ(probes.Journal(), expected);
        // The phase's end sets the counter back.
        EXPECT_EQ(g_installerState.GetArchiveOrder(), 6000);
    }
    // The other phases open nothing.
    probes.Journal().clear();
    ASSERT_TRUE(Varnholt::Test::RunConflictCheck(list).completed);
    EXPECT_EQ(probes.Journal(), (Strings{"1:ConflictCheck:n=6000", "2:ConflictCheck:n=6000", "3:ConflictCheck:n=6000",
                                         "4:ConflictCheck:n=6000", "5:ConflictCheck:n=6000", "6:ConflictCheck:n=6000"}));
}

TEST_F(ArchiveOperationsTest, EveryOriginHasItsFolder)
{
    // The three archives lie under different roots and carry different ids, so the id read back
    // tells which root an origin was resolved against. Origin "target" finds the same file as
    // "source" because the documents below set both locations to the install folder.
    Put("Data/src.krv", ArchiveBytes("source"));
    Put("Boot/Data/boot.krv", ArchiveBytes("installer"));
    Put("Game.app/Contents/Resources/Data/res.krv", ArchiveBytes("bundle"));
    Varnholt::Platform::SetMainBundlePathOverride(folder.File("Game.app").c_str());
    const std::string full = ToBackslashPath(folder.File("Data/src.krv"));
    const struct {
        std::string attributes;
        const char* id;
    } cases[] = {
        {"path=\"Data\\src.krv\"", "source"},
        {"origin=\"source\" path=\"Data\\src.krv\"", "source"},
        {"origin=\"disc\" path=\"Data/src.krv\"", "source"},
        {"origin=\"target\" path=\"Data\\src.krv\"", "source"},
        {"origin=\"installer\" path=\"Data\\boot.krv\"", "installer"},
        {"origin=\"bundle\" path=\"Data\\res.krv\"", "bundle"},
        {"origin=\"root\" path=\"" + full + "\"", "source"},
        {"origin=\"root\" path=\"" + folder.File("Data/src.krv") + "\"", "source"},
        {"path=\"Data\\.\\src.krv\"", "source"},
        {"path=\"Data\\\\src.krv\"", "source"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        ASSERT_EQ(Parse("<then><source location=\"user\"><target location=\"user\"><archive " + c.attributes +
                        "><look/></archive></target></source></then>")
                      .GetLevel(),
                  SUCCESS);
        ASSERT_TRUE(Varnholt::Test::RunValidate(list).completed);
        const auto run = Varnholt::Test::RunExecute(list);
        EXPECT_TRUE(run.completed);
        // The streamed message is evaluated only when the expectation fails, so statuses[0] is not
        // reached while the vector is empty.
        EXPECT_TRUE(run.statuses.empty()) << run.statuses[0].GetMessage();
        // The last journal entry is compared instead of the whole journal, because Validate has
        // run over the same list before and the journal is not cleared between the two.
        EXPECT_EQ(probes.Journal().back(), std::string(":Execute:c0=") + c.id + "@6001 n=6001");
    }
}

TEST_F(ArchiveOperationsTest, InALaterPassAnArchiveOutsideTheWriteFoldersIsReadWhereItLies)
{
    // A patch archive of origin root in another folder than the install
    // folder, as the generated file lists name them.
    TempFolder elsewhere;
    const std::string path = elsewhere.File("patch.krv");
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, ArchiveBytes("patch")));
    // The empty first pass puts the archive into the second one, where the rules for later passes
    // apply. The folder named "elsewhere" is neither the install nor the bootstrap folder, so the
    // archive can be found only through its full path.
    ASSERT_EQ(Parse("<multipass_install><pass/><pass><archive origin=\"root\" path=\"" + path +
                    "\"><look/></archive></pass></multipass_install>")
                  .GetLevel(),
              SUCCESS);
    ASSERT_TRUE(Varnholt::Test::RunValidate(list).completed);
    probes.Journal().clear();
    const auto run = Varnholt::Test::RunExecute(list);
    EXPECT_TRUE(run.completed);
    EXPECT_TRUE(run.statuses.empty());
    EXPECT_EQ(probes.Journal(), Strings{":Execute:c0=patch@6001 n=6001"});
}

TEST_F(ArchiveOperationsTest, BadAttributesStopTheRunBeforeItStarts)
{
    const struct {
        const char* element;
        const char* message;
    } atParse[] = {
        {"<archive origin=\"Source\" path=\"x\"/>", "Unrecognized origin \"Source\". <ContactTechSupport> "
                                                    "(OpenArchive::SetOrigin)"},
        {"<archive origin=\"{Where}\" path=\"x\"/>", "Unrecognized origin \"{Where}\"."},
        {"<archive origin=\"\" path=\"x\"/>", "Unrecognized origin \"\"."},
        {"<archive path=\"x\" where=\"1\"/>", "Unrecognized attribute \"where\"."},
    };
    // Origins are matched by exact case, and a reference in braces is not expanded for them:
    // "{Where}" is reported as written. The expected text is searched for within the message, so
    // most rows give only its beginning.
    for (const auto& c : atParse) {
        SCOPED_TRACE(c.element);
        const InstallerStatus status = Parse(std::string("<then>") + c.element + "</then>");
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_NE(status.GetMessage().find(c.message), std::string::npos) << status.GetMessage();
    }

    const struct {
        const char* element;
        const char* message;  // "" accepted
    } inValidate[] = {
        {"<archive path=\"x.krv\" channel=\"8\"/>", "Invalid channel 8. <ContactTechSupport> (OpenArchive::Validate)"},
        {"<archive path=\"x.krv\" channel=\"-1\"/>", "Invalid channel -1. <ContactTechSupport> (OpenArchive::Validate)"},
        {"<archive path=\"x.krv\" channel=\"7\"/>", ""},
        {"<archive/>", "Path left unspecified. <ContactTechSupport> (OpenArchive::Validate)"},
        {"<archive path=\"\"/>", "Path left unspecified. <ContactTechSupport> (OpenArchive::Validate)"},
        {"<archive path=\"..\\x.KRV\"/>", "Invalid path \"../x.KRV\" in the installer file list. "
                                          "<ContactTechSupport> (OpenArchive::Validate)"},
        {"<archive origin=\"root\" path=\"\\abs\\..\\x.KRV\"/>", "Invalid path \"/abs/../x.KRV\""},
        {"<archive origin=\"installer\" path=\"Data/../../x.KRV\"/>", "Invalid path \"Data/../../x.KRV\""},
        {"<archive origin=\"target\" path=\"\\x.KRV\"/>", "Invalid path \"/x.KRV\" in the installer file list. "
                                                          "<ContactTechSupport> (OpenArchive::Validate)"},
        {"<archive origin=\"bundle\" path=\"/x.KRV\"/>", "Invalid path \"/x.KRV\""},
        {"<archive origin=\"root\" path=\"\\abs\\x.KRV\"/>", ""},
    };
    // These elements parse without error and are judged only in the Validate phase. Channel 7
    // passes and 8 does not, which fixes the upper bound. A leading slash is accepted for origin
    // root alone among the origins tried here, while ".." is refused there too. Messages show the
    // path with forward slashes, so "..\x.KRV" appears as "../x.KRV".
    for (const auto& c : inValidate) {
        SCOPED_TRACE(c.element);
        ASSERT_EQ(Parse(std::string("<then>") + c.element + "</then>").GetLevel(), SUCCESS);
        const auto run = Varnholt::Test::RunValidate(list);
        if (*c.message == '\0') {
            EXPECT_TRUE(run.completed);
            continue;
        }
        EXPECT_FALSE(run.completed);
        ASSERT_EQ(run.statuses.size(), 1u);
        EXPECT_EQ(run.statuses[0].GetLevel(), ERROR);
        EXPECT_NE(run.statuses[0].GetMessage().find(c.message), std::string::npos) << run.statuses[0].GetMessage();
    }
}

TEST_F(ArchiveOperationsTest, AnOriginWithoutAFolderIsNotOpenedFromTheWorkingFolder)
{
    // No `source` element: the source root is empty and the path relative.
    Put("x.krv", ArchiveBytes("x"));
    // The working folder is moved to where x.krv lies, so that opening the bare relative path
    // would succeed. Without this step the run would fail for want of the file and prove nothing
    // about the missing root.
    ASSERT_EQ(::chdir(folder.Path().c_str()), 0);
    ASSERT_EQ(Parse("<then><archive path=\"x.krv\"><look/></archive></then>").GetLevel(), SUCCESS);
    ASSERT_TRUE(Varnholt::Test::RunValidate(list).completed);
    const auto run = Varnholt::Test::RunExecute(list);
    EXPECT_FALSE(run.completed);
    ASSERT_EQ(run.statuses.size(), 1u);
    EXPECT_EQ(run.statuses[0], InstallerStatus(ERROR, "<Filex.krvNotFound> <ContactTechSupport> "
                                                      "(IsAbsolutePath/path is not absolute)"));
    // The working folder belongs to the whole process and would otherwise carry over into later
    // tests.
    ASSERT_EQ(::chdir("/"), 0);
}

// What an inner archive's failure leaves: the outer archive, on a channel
// above the inner one's, is on the stack again after the inner end tag.
TEST_F(ArchiveOperationsTest, EveryOpenPushesOneEntryForItsEndTag)
{
    Put("outer.krv", ArchiveBytes("outer"));
    Put("inner.krv", ArchiveBytes("inner"));
    const std::string inner = folder.File("inner.krv");
    const std::string missing = folder.File("missing.krv");
    const ArchiveOperationLibrary withoutCode{&OpenWithoutCode, nullptr};
    const ArchiveOperationLibrary mediaError{&OpenWithMediaError, nullptr};
    // A failed open still pushes an empty entry and uses up a number, hence "-@6002" after the
    // outer archive's 6001. The failed view shows 6003, because the archive itself had opened as
    // 6002 before its view took the next number. The signature "/" is a well-formed key with empty
    // parts, so that row gets past parsing and fails at the check.
    const struct {
        const char* what;
        std::string attributes;
        const ArchiveOperationLibrary* library;
        const char* innerSees;  // the inner channel's entry
        std::string error;      // "" for none
    } cases[] = {
        {"found", "path=\"inner.krv\"", nullptr, "inner@6002", ""},
        {"optional and missing", "path=\"missing.krv\" optional=\"1\"", nullptr, "-@6002", ""},
        {"optional and found", "path=\"inner.krv\" optional=\"1\"", nullptr, "inner@6002", ""},
        {"missing", "path=\"missing.krv\"", nullptr, "-@6002",
         "<File" + missing + "NotFound> <ContactTechSupport> (OpenArchive::Execute)"},
        {"failed signature", "path=\"inner.krv\" signature=\"/\"", nullptr, "-@6002",
         "<File" + inner + "IsCorrupt> <TryDownloadingAgain>"},
        {"failed view", "path=\"inner.krv\" view=\"" + std::string(400, 'v') + "\"", nullptr, "-@6003",
         "<Error161Opening" + inner + "> <ContactTechSupport> (OpenArchive::Execute/QFileOpenArchiveView)"},
        {"failure without a code", "path=\"inner.krv\"", &withoutCode, "-@6002",
         "<Error0Opening" + inner + "> <ContactTechSupport> (OpenArchive::Execute)"},
        {"a read error", "path=\"inner.krv\"", &mediaError, "-@6002",
         "<MediaError131Reading" + inner + "onDisk/> <ContactTechSupport> (OpenArchive::Execute)"},
        {"an invalid path", "path=\"..\\inner.krv\"", nullptr, "-@6002",
         "Invalid path \"../inner.krv\" in the installer file list. <ContactTechSupport> (OpenArchive::Execute)"},
    };
    for (const auto& c : cases) {
        // Every case runs twice. Inside nonfatal the run goes on and the journal shows the stack
        // that the failure left; outside it the same failure ends the run, and its message can be
        // compared.
        for (const bool nonfatal : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (nonfatal ? ", inside nonfatal" : ""));
            const std::string open = nonfatal ? "<nonfatal>" : "";
            const std::string close = nonfatal ? "</nonfatal>" : "";
            ASSERT_EQ(Parse(InSource("<archive path=\"outer.krv\" channel=\"2\">" + open + "<archive " +
                                     c.attributes + "><look id=\"in\"/></archive>" + close +
                                     "<look id=\"after\"/></archive><look id=\"end\"/>"))
                          .GetLevel(),
                      SUCCESS);
            // The replacement is in force for this one run only. It also receives the outer
            // archive's open, which it passes on to the real library.
            SetArchiveOperationLibraryForTesting(c.library);
            const auto run = Varnholt::Test::RunExecute(list);
            SetArchiveOperationLibraryForTesting(nullptr);
            if (c.error.empty() || nonfatal) {
                EXPECT_TRUE(run.completed);
                EXPECT_TRUE(run.statuses.empty());
                // The inner open is the last to take a number, so the counter equals the number
                // after the "@": "-@6003" gives "6003". It keeps that value after both end tags,
                // which is why all three expected lines end in it.
                const std::string n = std::string(c.innerSees).substr(std::string(c.innerSees).find('@') + 1);
                EXPECT_EQ(probes.Journal(),
                          (Strings{"in:Execute:c0=" + std::string(c.innerSees) + " c2=outer@6001 n=" + n,
                                   "after:Execute:c2=outer@6001 n=" + n, "end:Execute:n=" + n}));
            } else {
                EXPECT_FALSE(run.completed);
                ASSERT_EQ(run.statuses.size(), 1u);
                EXPECT_EQ(run.statuses[0], InstallerStatus(ERROR, c.error));
                // Not even the probe inside the inner element has run, so the run stopped at the
                // failed open and not at its end tag.
                EXPECT_TRUE(probes.Journal().empty());
            }
        }
    }
}

class SignedArchiveTest : public ArchiveOperationsTest {
protected:
    // Sixteen bytes of the padding that ArchiveBytes stores as "pad.bin", used to find that
    // member's data in the finished file.
    const Bytes kPad = Bytes(16, 'P');

    // The archive signed with the test key for the usage tag "ARCHIVE".
    std::string PutSigned(const std::string& name, bool tamper = false)
    {
        Varnholt::Test::BuildLayout layout;
        Bytes file = ArchiveBytes(name, &layout);
        // The signed message is the archive from its start to its end, followed by the usage tag.
        // The tag takes part in the signature but is not written to the file; only the signature
        // block is appended. A check with another tag therefore fails even with the right key.
        Bytes message(file.begin() + std::ptrdiff_t(layout.archiveStart), file.begin() + std::ptrdiff_t(layout.end));
        const std::string tag = "ARCHIVE";
        message.insert(message.end(), tag.begin(), tag.end());
        const Bytes block = Varnholt::Test::SignatureBlockFor(message);
        file.insert(file.end(), block.begin(), block.end());
        // The change comes after signing, so the block no longer fits the data. Flipping the
        // lowest bit turns one "P" into "Q" inside plain padding, which leaves the archive
        // readable: only the signature check can notice it.
        if (tamper)
            file[std::size_t(std::search(file.begin(), file.end(), kPad.begin(), kPad.end()) - file.begin())] ^= 0x01;
        return Put(name + ".krv", file);
    }
};

TEST_F(SignedArchiveTest, OnlyAnArchiveWhoseSignatureChecksOutIsUsed)
{
    const std::string key = KeyText(Varnholt::Test::GetTestKey(), "ARCHIVE");
    PutSigned("good");
    const std::string tampered = PutSigned("tampered", true);
    const std::string good = folder.File("good.krv");
    const struct {
        const char* what;
        std::string attributes;
        bool weak;
        const char* seen;
        InstallerStatus status;
    } cases[] = {
        {"valid", "path=\"good.krv\" signature=\"" + key + "\"", false, "good@6001", InstallerStatus()},
        {"a reference to the key", "path=\"good.krv\" signature=\"{Key}\"", false, "good@6001", InstallerStatus()},
        {"tampered", "path=\"tampered.krv\" signature=\"" + key + "\"", false, "-@6001",
         InstallerStatus(MESSAGE, "<File" + tampered + "IsCorrupt> <TryDownloadingAgain>")},
        {"another key", "path=\"good.krv\" signature=\"/\"", false, "-@6001",
         InstallerStatus(MESSAGE, "<File" + good + "IsCorrupt> <TryDownloadingAgain>")},
        {"another usage tag", "path=\"good.krv\" signature=\"" + KeyText(Varnholt::Test::GetTestKey(), "OTHER") + "\"",
         false, "-@6001", InstallerStatus(MESSAGE, "<File" + good + "IsCorrupt> <TryDownloadingAgain>")},
        {"another key, weak check", "path=\"good.krv\" signature=\"/\"", true, "good@6001",
         InstallerStatus(WARNING, "<File" + good + "IsCorrupt> <TryDownloadingAgain>")},
        {"tampered, weak check", "path=\"tampered.krv\" signature=\"" + key + "\"", true, "tampered@6001",
         InstallerStatus(WARNING, "<File" + tampered + "IsCorrupt> <TryDownloadingAgain>")},
        {"no signature asked for", "path=\"tampered.krv\"", false, "tampered@6001", InstallerStatus()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The engine is shared by all rows, so the option is set in each round, and the empty
        // value takes back what a weak row has set.
        engine.SetOption(InstallerOptions::weaksignaturecheck, c.weak ? "1" : "");
        // The replace element stands before the archive, so "{Key}" has a value when the signature
        // attribute is read. A reference without a value would be refused there as an unusable
        // key.
        ASSERT_EQ(Parse(InSource("<replace symbol=\"Key\" with=\"" + key + "\"/><nonfatal><archive " + c.attributes +
                                 "><look/></archive></nonfatal>"))
                      .GetLevel(),
                  SUCCESS);
        const auto run = Varnholt::Test::RunExecute(list);
        EXPECT_TRUE(run.completed);
        EXPECT_EQ(probes.Journal(), Strings{std::string(":Execute:c0=") + c.seen + " n=6001"});
        // With the weak check a failed signature gives a warning that reaches the run's statuses,
        // and the archive is used. With the full check the entry stays empty, and the enclosing
        // nonfatal keeps the error out of the statuses, so the rows of level MESSAGE expect none.
        if (c.status.GetLevel() == WARNING) {
            ASSERT_EQ(run.statuses.size(), 1u);
            EXPECT_EQ(run.statuses[0], c.status);
        } else {
            EXPECT_TRUE(run.statuses.empty());
        }
    }
}

TEST_F(SignedArchiveTest, KeyTextsThatCannotBeUsedAreRefusedWhenTheElementIsRead)
{
    // A usable key is two slash-separated hex numbers with an optional tag, and the tag may hold
    // slashes itself, as in "0a/03/a/b/c". Both numbers may be empty, but not just one of them.
    // Digits come in pairs and in either case, so "0a1" is refused, and so are a space and an "0x"
    // prefix.
    const struct {
        const char* value;
        bool usable;
    } cases[] = {
        {"0a1B/03", true},          {"0a1B/03/ARCHIVE", true}, {"0a/03/a/b/c", true}, {"/", true},
        {"//ARCHIVE", true},        {"", false},               {"{PublicKey}", false}, {"0a1b", false},
        {"0a1b/", false},           {"/03", false},            {"0a1b//ARCHIVE", false}, {"0g/03", false},
        {"0a1/03", false},          {"0a 1b/03", false},       {"0x0a/03", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const char* attributes[] = {"path", "x.krv", "signature", c.value, nullptr};
        FileOperationPointer operation;
        const InstallerStatus status = OpenArchive::Create(operation, attributes);
        ASSERT_NE(operation, nullptr);
        auto* open = static_cast<OpenArchive*>(operation.get());
        // This holds for refused keys as well: an unusable text must not turn the element into one
        // that asks for no signature.
        EXPECT_TRUE(open->IsSignatureRequired());
        if (c.usable)
            EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        else
            EXPECT_EQ(status, InstallerStatus(ERROR, std::string("Unusable archive signature key \"") + c.value +
                                                         "\". <ContactTechSupport> (OpenArchive::SetSignature)"));
    }
}

TEST_F(SignedArchiveTest, ACheckThatPassedInPreloadIsNotRunAgain)
{
    PutSigned("good");
    // The null entry leaves the real open function in place; only the check is replaced by the
    // counting one.
    const ArchiveOperationLibrary counted{nullptr, &CountedCheck};
    SetArchiveOperationLibraryForTesting(&counted);
    s_checks = 0;
    ASSERT_EQ(Parse(InSource("<archive path=\"good.krv\" signature=\"" + KeyText(Varnholt::Test::GetTestKey(), "ARCHIVE") +
                             "\"><look/></archive>"))
                  .GetLevel(),
              SUCCESS);
    ASSERT_TRUE(Varnholt::Test::RunPreload(list).completed);
    EXPECT_EQ(s_checks, 1);
    ASSERT_TRUE(Varnholt::Test::RunExecute(list).completed);
    // Still 1 after Execute: the operation remembers the passed check from Preload, although the
    // archive is closed and opened again between the phases, as the journal shows.
    EXPECT_EQ(s_checks, 1);
    EXPECT_EQ(probes.Journal(), (Strings{":Preload:c0=good@6001 n=6001", ":Execute:c0=good@6001 n=6001"}));

    // A failed check is run again in the next phase.
    PutSigned("tampered", true);
    ASSERT_EQ(Parse(InSource("<nonfatal><archive path=\"tampered.krv\" signature=\"" +
                             KeyText(Varnholt::Test::GetTestKey(), "ARCHIVE") + "\"/></nonfatal>"))
                  .GetLevel(),
              SUCCESS);
    s_checks = 0;
    EXPECT_FALSE(Varnholt::Test::RunPreload(list).completed);  // no non-fatal depth outside execute
    Varnholt::Test::RunExecute(list);
    // One check for each of the two phases, since a failure is not remembered as a result.
    EXPECT_EQ(s_checks, 2);
}

TEST_F(ArchiveOperationsTest, PendingStreamingReadsKeepTheArchivesUnitUntilTheOperationGoes)
{
    Put("a.krv", ArchiveBytes("a"));
    // The braces set all other services to null, so the queue length is the only one installed.
    // QueueFiveBusy reports one pending request on queue 5 and none elsewhere, which is enough for
    // the end tag to keep the unit.
    StreamingServices services{};
    services.streamingQueueLength = &QueueFiveBusy;
    ASSERT_EQ(Parse(InSource("<archive path=\"a.krv\"><look/></archive>")).GetLevel(), SUCCESS);

    // Without pending requests nothing is held.
    ASSERT_TRUE(Varnholt::Test::RunPreload(list).completed);
    CloseArchive* close = nullptr;
    // The end tag's operation is found by its type, as the list also holds those of the other
    // elements. The document has one archive, so there is one match.
    for (std::size_t i = 0; i < list.GetCount(); ++i)
        if (auto* found = dynamic_cast<CloseArchive*>(list.GetOperation(i)))
            close = found;
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->GetHeldUnit(), nullptr);

    // The services are a local object known to the program by its address, so they are installed
    // just for this run and taken out again at once.
    InstallStreamingServices(&services);
    ASSERT_TRUE(Varnholt::Test::RunPreload(list).completed);
    InstallStreamingServices(nullptr);
    Varnholt::IOUnit* unit = close->GetHeldUnit();
    ASSERT_NE(unit, nullptr);
    // The archive is closed; its unit still reads.
    EXPECT_EQ(g_installerState.TopChannel(), -1);
    std::uint64_t size = 0;
    ASSERT_TRUE(unit->GetSize(&size));
    Bytes start(4);
    EXPECT_TRUE(unit->Read(start.data(), 0, 4, nullptr));
    // The end tag's operation is the only owner left. Clearing the list drops that last reference,
    // so the unit pointer must not be used afterwards.
    EXPECT_EQ(unit->GetReferenceCount(), 1);
    list.Clear();  // releases it
}

}  // namespace
