// create_uninstall_data and update_uninstall_data over a temporary tree with
// the real conflict manager: the file as written, byte for byte; the merge
// of a later run into an old file; and the old file kept whole when the new
// one cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "Conditions.h"
#include "ConflictManager.h"
#include "FileOperations/FileOperation.h"
#include "FileOperations/RegistryOperations.h"
#include "FileOperations/UninstallData.h"
#include "InstallerState.h"
#include "StringUtilities.h"
#include "Support/ConflictTree.h"
#include "Support/FileFaults.h"
#include "Support/FileListRun.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "SymbolTable.h"
#include "XMLParser.h"

namespace {

using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedUIBridge;

using PhaseFunction = InstallerStatus (FileOperation::*)();

// Replaces every "@ROOT@" of the golden text with the tree's root.
std::string WithRoot(std::string text, const std::string& root)
{
    // The search goes on behind the inserted root, so a root that itself held the marker would not
    // be expanded again. The 6 is the marker's length.
    for (size_t at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@", at + root.size()))
        text.replace(at, 6, root);
    return text;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    // Splits at CR LF only; a lone line feed stays inside its line. Text that ends in a line break
    // yields a last, empty entry, so a missing final break shows up as a different line count.
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Counts the elements of a document and keeps its first error.
class ElementCounter : public XMLParser {
public:
    size_t elements = 0;
    // The values of the path attributes, in document order and with their entities already decoded
    // by the parser.
    std::vector<std::string> paths;

protected:
    InstallerStatus BeginDocument() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char*, const char** attributes) override
    {
        ++elements;
        // The attributes come as alternating names and values, closed by a null name, so the loop
        // moves two at a time.
        for (; attributes[0] != nullptr; attributes += 2) {
            if (std::string(attributes[0]) == "path")
                paths.push_back(attributes[1]);
        }
        return InstallerStatus();
    }
    InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char*) override { return InstallerStatus(); }
    InstallerStatus EndDocument() override { return InstallerStatus(); }
};

InstallerStatus PlatformRefuses()
{
    // Takes the place of the platform check in one test, which then looks for this very message in
    // the status of the loaded list.
    return InstallerStatus(ERROR, "no uninstall data here");
}

class UninstallDataTest : public ::testing::Test {
protected:
    // Members are initialized in the order of their declaration, not of this list, so the tree is
    // ready when its key is handed to the session.
    UninstallDataTest() : session(tree.Key("") + "\\"), useBridge(bridge) {}

    void SetUp() override
    {
        ASSERT_TRUE(tree.Valid());
        // The symbol tables are global. Both are emptied before and after each test, because every
        // localization symbol left behind would become another line in the file.
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        // The product name holds an ampersand and quotes, so the golden text shows whether it is
        // escaped.
        InstallerProductData.DefineSymbol("ProductName", "A & \"B\"");
    }
    void TearDown() override
    {
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        // The check is static and would otherwise stay in force for later tests.
        UpdateUninstallData::SetPlatformCheckForTesting(nullptr);
    }

    std::string Root() const { return tree.Key("") + "\\"; }

    // One phase of the operation in the pass, with the tree's root as the
    // target folder.
    InstallerStatus Phase(FileOperation& operation, int32_t pass, PhaseFunction phase)
    {
        // The target root and the pass index are set before the phase runs, because operations
        // read them from the global state and not from arguments. A test that needs a run without
        // a target folder calls the operation directly instead.
        g_installerState.SetString(k_targetRoot, Root());
        g_installerState.SetPassIndex(pass);
        // The status is kept until EndPhase has closed the phase, so each call here leaves the
        // global state ready for the next one.
        const InstallerStatus status = (operation.*phase)();
        g_installerState.EndPhase();
        return status;
    }

    template <typename T>
    T* Parse(const std::string& element)
    {
        // The loaded list is kept in the fixture because the pointer returned refers to an
        // operation inside it. The result can be null when the element gives no such operation, so
        // callers check it before use.
        lists.push_back(LoadFileListText(element));
        EXPECT_EQ(lists.back().status.GetLevel(), SUCCESS) << element << ": " << lists.back().status.GetMessage();
        T* operation = FindOperation<T>(*lists.back().list);
        EXPECT_NE(operation, nullptr) << element;
        return operation;
    }

    // Makes the objects recorded so far. It belongs after the ConflictCheck phase, which records
    // the uninstall file, and before Execute, which fills it. Resolve then commits the run, or
    // RollBack undoes it. The collected statuses are dropped; only the overall result counts here.
    bool Create()
    {
        std::vector<InstallerStatus> statuses;
        return g_conflictManager.CreateAllObjects(statuses);
    }
    bool Resolve()
    {
        std::vector<InstallerStatus> statuses;
        return g_conflictManager.ResolveConflicts(statuses);
    }
    void RollBack()
    {
        std::vector<InstallerStatus> statuses;
        g_conflictManager.UncreateAllObjects(statuses);
    }

    void AddFile(int32_t pass, const std::string& relative, int32_t type)
    {
        // Records a file with the conflict manager directly, with no operation behind it. A
        // warning is accepted. A failed ASSERT leaves only this helper, not the test that called
        // it.
        ASSERT_LE(g_conflictManager
                      .AddFile(pass, tree.Key(relative), UninstallInfo(type), g_replaceConflictResolution, false)
                      .GetLevel(),
                  WARNING);
    }
    void AddFolder(int32_t pass, const std::string& relative, const UninstallInfo& uninstall)
    {
        ASSERT_LE(
            g_conflictManager.AddFolder(pass, tree.Key(relative), uninstall, g_replaceConflictResolution, false)
                .GetLevel(),
            WARNING);
    }

    // An update of "Uninstall.xml" in pass 1, committed; its status.
    InstallerStatus UpdateAndCommit()
    {
        // Runs the phases in the order of a real run. The helper returns a value, so it uses
        // EXPECT and goes on after a failure, except when there is no operation to run.
        UpdateUninstallData* update = Parse<UpdateUninstallData>(R"(<update_uninstall_data path="Uninstall.xml"/>)");
        if (update == nullptr)
            return InstallerStatus(ERROR, "not parsed");
        EXPECT_EQ(Phase(*update, 1, &FileOperation::Validate).GetLevel(), SUCCESS);
        EXPECT_EQ(Phase(*update, 1, &FileOperation::ConflictCheck).GetLevel(), SUCCESS);
        EXPECT_TRUE(Create());
        // The status is handed back unchecked, since some callers expect success and others a
        // warning.
        const InstallerStatus status = Phase(*update, 1, &FileOperation::Execute);
        // The commit must succeed even when Execute has only warned, because an old file that
        // cannot be merged must not stop the run.
        EXPECT_TRUE(Resolve());
        return status;
    }

    // The order of these members matters: the session is built from the tree and the scoped bridge
    // from the bridge, and destruction runs the other way round.
    Tree tree;
    Session session;
    RecordingBridge bridge;
    ScopedUIBridge useBridge;
    // Owns every list parsed in a test, so the operations stay valid until the fixture goes.
    std::vector<Varnholt::Test::LoadedList> lists;
};

// ---------------------------------------------------------------------------
// create_uninstall_data

TEST_F(UninstallDataTest, TheNewFileListsTheRunsObjectsTextsAndExtraLinesByteForByte)
{
    // This file is there before the run. It is still listed, because the run adds it again in pass
    // 2.
    tree.Write("old.txt", "before");
    InstallerLocalization.DefineSymbol("Uninstall", "Remove & go");
    InstallerLocalization.DefineSymbol("Title", "The \"Game\"");

    // The names are added out of order and in mixed case on purpose. The file lists them sorted
    // without regard to case: alpha, Beta, old, Uninstall, Zeta.
    AddFile(1, "Zeta.txt", UninstallInfo::k_normal);
    AddFile(1, "alpha.txt", UninstallInfo::k_defer);
    AddFile(1, "Beta &\"q\".txt", UninstallInfo::k_normal);
    // An object marked k_skip, here and in the folder "quiet" below, must not appear in the file
    // at all.
    AddFile(1, "hidden.txt", UninstallInfo::k_skip);
    UninstallInfo recursive(UninstallInfo::k_recursive);
    // The option message holds angle brackets, an ampersand and quotes, which all have to be
    // escaped inside an attribute.
    recursive.SetOptionMessage("Keep <saves> & \"more\"?");
    AddFolder(1, "Dir", recursive);
    AddFolder(1, "Later", UninstallInfo(UninstallInfo::k_defer));
    AddFolder(1, "quiet", UninstallInfo(UninstallInfo::k_skip));
    AddFile(2, "old.txt", UninstallInfo::k_normal);

    CreateRegistryKey* registry = Parse<CreateRegistryKey>(
        R"(<registry_key key_name="Soft &amp; Co" value_name="Path &quot;x&quot;" where="machine" string="v"/>)");
    CreateAddRemoveProgramsEntry* programs = Parse<CreateAddRemoveProgramsEntry>(
        R"(<add_remove_programs product="A &amp; &quot;B&quot;" icon_path="i.png" uninstaller_path="u"/>)");
    CreateUninstallData* create = Parse<CreateUninstallData>(R"(<create_uninstall_data path="Uninstall.xml"/>)");
    ASSERT_TRUE(registry && programs && create);
    // Only Validate is run on these two operations. That is enough to add their extra lines, which
    // come after the files and folders in the order of the calls.
    ASSERT_EQ(Phase(*registry, 0, &FileOperation::Validate).GetLevel(), SUCCESS);
    ASSERT_EQ(Phase(*programs, 0, &FileOperation::Validate).GetLevel(), SUCCESS);
    ASSERT_EQ(Phase(*create, 2, &FileOperation::Validate).GetLevel(), SUCCESS);
    // ConflictCheck records Uninstall.xml itself as an object of the run, which is why the file
    // holds an entry for itself with the type "defer".
    ASSERT_EQ(Phase(*create, 2, &FileOperation::ConflictCheck).GetLevel(), SUCCESS);
    ASSERT_TRUE(Create());
    const InstallerStatus written = Phase(*create, 2, &FileOperation::Execute);
    ASSERT_EQ(written.GetLevel(), SUCCESS) << written.GetMessage();
    ASSERT_TRUE(Resolve());

    const std::string text = tree.Read("Uninstall.xml");
    const std::vector<std::string> lines = SplitLines(text);
    // The two localization lines are placeholders, as their order is not fixed. An entry of the
    // normal type has nothing between its path and the closing slash, which leaves two spaces
    // there. Folders are told from files by a closing slash in the path.
    const std::vector<std::string> expected = SplitLines(WithRoot(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<uninstall product=\"A &amp; &quot;B&quot;\">\r\n"
        "<localization>\r\n"
        "(two lines)\r\n"
        "(two lines)\r\n"
        "</localization>\r\n"
        "<uninstall_file path=\"@ROOT@/alpha.txt\" type=\"defer\" />\r\n"
        "<uninstall_file path=\"@ROOT@/Beta &amp;&quot;q&quot;.txt\"  />\r\n"
        "<uninstall_file path=\"@ROOT@/old.txt\"  />\r\n"
        "<uninstall_file path=\"@ROOT@/Uninstall.xml\" type=\"defer\" />\r\n"
        "<uninstall_file path=\"@ROOT@/Zeta.txt\"  />\r\n"
        "<uninstall_folder path=\"@ROOT@/Dir/\" type=\"recursive\" "
        "option_message=\"Keep &lt;saves&gt; &amp; &quot;more&quot;?\" />\r\n"
        "<uninstall_folder path=\"@ROOT@/Later/\" type=\"defer\" />\r\n"
        "<remove_registry_key key=\"Soft &amp; Co\" value=\"Path &quot;x&quot;\" flags=\"4\" />\r\n"
        "<uninstall_add_remove_programs product=\"A &amp; &quot;B&quot;\" />\r\n"
        "</uninstall>\r\n",
        tree.Root()));
    // The count is asserted first, since the loop and the iterator ranges below index both vectors
    // without a check of their own.
    ASSERT_EQ(lines.size(), expected.size()) << text;
    // The text must not start with the UTF-8 byte order mark.
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 3 || i == 4)
            continue;
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
    const std::set<std::string> localization(lines.begin() + 3, lines.begin() + 5);
    // The key is padded with spaces to 49 characters and one more space follows. "Uninstall" has 9
    // characters and gets 40 spaces of padding, "Title" has 5 and gets 44. The texts are escaped
    // like attribute values.
    const std::set<std::string> expectedLocalization = {
        std::string("Uninstall") + std::string(49 - 9, ' ') + " Remove &amp; go",
        std::string("Title") + std::string(49 - 5, ' ') + " The &quot;Game&quot;",
    };
    EXPECT_EQ(localization, expectedLocalization);
}

TEST_F(UninstallDataTest, LongPathsAndTextsAreWrittenWholeAndTheFileParsesAgain)
{
    // Long enough to show that a line is not cut at some fixed buffer size.
    const std::string longValue(3000, 'v');
    InstallerLocalization.DefineSymbol("Long", longValue.c_str());
    CreateUninstallData* create = Parse<CreateUninstallData>(R"(<create_uninstall_data path="Uninstall.xml"/>)");
    ASSERT_NE(create, nullptr);
    ASSERT_EQ(Phase(*create, 1, &FileOperation::ConflictCheck).GetLevel(), SUCCESS);
    ASSERT_TRUE(Create());
    ASSERT_EQ(Phase(*create, 1, &FileOperation::Execute).GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
    const std::string text = tree.Read("Uninstall.xml");
    // "Long" has 4 characters, so 45 spaces fill the column of 49 before the separating space. The
    // line break right after the value proves that nothing was cut off.
    EXPECT_NE(text.find(std::string("Long") + std::string(45, ' ') + " " + longValue + "\r\n"), std::string::npos);
    ElementCounter counter;
    // Loading the file again proves that it is still well-formed XML.
    ASSERT_EQ(counter.LoadFromFile(tree.Path("Uninstall.xml").c_str()).GetLevel(), SUCCESS);

    // The conflict manager holds no path this long; the entries are written
    // from a list of their own.
    std::string longPath = "\\games";
    // Each turn adds 101 characters: a separator, 99 letters and an ampersand. Starting from the 6
    // of "\games", 20 turns give 2026. The ampersands make the escaped path longer still.
    while (longPath.size() < 2000)
        longPath += "\\" + std::string(99, 'p') + "&";
    // The file and the folder share one path, so the two entries differ only in their element,
    // their type and the folder's closing slash.
    const NetChangeList files = {{longPath, UninstallInfo()}};
    const NetChangeList folders = {{longPath, UninstallInfo(UninstallInfo::k_defer)}};
    LineWriter writer;
    tree.Write("entries.xml", "");
    ASSERT_EQ(writer.OpenAppend(tree.Path("entries.xml").c_str()).GetLevel(), SUCCESS);
    // WriteUninstallEntries writes only the entries, so the test puts a root element around them
    // to get a document that parses.
    ASSERT_EQ(writer.WriteLine("<uninstall>").GetLevel(), SUCCESS);
    ASSERT_EQ(WriteUninstallEntries(writer, files, folders).GetLevel(), SUCCESS);
    ASSERT_EQ(writer.Write("</uninstall>").GetLevel(), SUCCESS);
    // The writer is closed before the file is read back, and Close has a status of its own that
    // must be checked.
    ASSERT_EQ(writer.Close().GetLevel(), SUCCESS);
    ElementCounter entries;
    ASSERT_EQ(entries.LoadFromFile(tree.Path("entries.xml").c_str()).GetLevel(), SUCCESS);
    // Files come before folders, and the parser gives the ampersands back, so the paths must equal
    // the originals apart from the slashes.
    EXPECT_EQ(entries.paths, (std::vector<std::string>{ToSlashPath(longPath), ToSlashPath(longPath) + "/"}));
}

TEST_F(UninstallDataTest, AFailedWriteInsideNonfatalKeepsTheOldFileAndARollbackRestoresIt)
{
    const std::string old = "<?xml version=\"1.0\"?><uninstall product=\"Old\"></uninstall>";
    for (const bool failWrite : {true, false}) {
        SCOPED_TRACE(failWrite ? "write fails" : "run rolled back");
        // The manager still holds the records of the previous turn, which would mix with this
        // one's.
        g_conflictManager.Reset();
        tree.Write("Uninstall.xml", old);
        // Taken before the run touches anything; at the end of either turn the whole tree must
        // match it, so leftover temporary files fail the test too.
        const Tree::Snapshot before = tree.Take();
        CreateUninstallData* create = Parse<CreateUninstallData>(R"(<create_uninstall_data path="Uninstall.xml"/>)");
        ASSERT_NE(create, nullptr);
        ASSERT_EQ(Phase(*create, 1, &FileOperation::ConflictCheck).GetLevel(), SUCCESS);
        ASSERT_TRUE(Create());
        if (failWrite) {
            InstallerStatus status;
            {
                // The faults cover only Execute. The scope ends before Resolve, so the commit
                // itself works on a healthy file system.
                Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpWriteAt, ""}});
                status = Phase(*create, 1, &FileOperation::Execute);
            }
            // The error reaches the caller, who decides whether it ends the run; here the run goes
            // on to the commit.
            EXPECT_EQ(status.GetLevel(), ERROR);
            // Inside nonfatal the ERROR is lowered and the run commits.
            ASSERT_TRUE(Resolve());
        } else {
            ASSERT_EQ(Phase(*create, 1, &FileOperation::Execute).GetLevel(), SUCCESS);
            // Execute has succeeded here, so the new text was written in full, and undoing the run
            // must still bring back the old one.
            RollBack();
        }
        EXPECT_EQ(tree.Take(), before);
    }
}

// ---------------------------------------------------------------------------
// update_uninstall_data

TEST_F(UninstallDataTest, AnUpdateDropsDeletedEntriesKeepsTheRestAndAppendsNewObjects)
{
    // The old list names these objects and they exist on disk, so deleting them below is a real
    // change of the run.
    tree.Write("gone.txt", "g");
    tree.Write("again.txt", "a");
    tree.Mkdir("GoneDir");
    tree.Mkdir("Stay");
    // The old file covers several cases at once: an encoding other than UTF-8, a dropped element
    // with a child and text, an empty element with a separate end tag, and entities in both text
    // and attributes.
    tree.Write("Uninstall.xml",
               WithRoot("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
                        "<uninstall product=\"P &amp; Q\">\r\n"
                        "<localization>\r\n"
                        "Key  A &amp; B &lt;c&gt;\r\n"
                        "</localization>\r\n"
                        "<uninstall_file path=\"@ROOT@/gone.txt\"  />\r\n"
                        "<uninstall_file path=\"@ROOT@/again.txt\" type=\"defer\" />\r\n"
                        "<uninstall_folder path=\"@ROOT@/GoneDir/\" type=\"recursive\"><child a=\"1\"/>text"
                        "</uninstall_folder>\r\n"
                        "<uninstall_folder path=\"@ROOT@/Stay/\"></uninstall_folder>\r\n"
                        "<remove_registry_key key=\"K\" value=\"V &quot;1&quot;\" flags=\"1\" />\r\n"
                        "</uninstall>\r\n",
                        tree.Root()));
    // The deletions are recorded in pass 1, the same pass in which the update runs.
    ASSERT_LE(g_conflictManager.DeleteFile(1, tree.Key("gone.txt")).GetLevel(), WARNING);
    ASSERT_LE(g_conflictManager.DeleteFolder(1, tree.Key("GoneDir")).GetLevel(), WARNING);
    // The old file already lists again.txt with the type "defer". That entry is kept as it is, and
    // the file added here as normal gets no second one.
    AddFile(1, "again.txt", UninstallInfo::k_normal);
    AddFile(1, "new.txt", UninstallInfo::k_normal);
    AddFolder(1, "NewDir", UninstallInfo(UninstallInfo::k_defer));
    // This run's extra lines are not added to an old file.
    g_installerState.AddExtraUninstallLine("<remove_registry_key key=\"New\" value=\"N\" flags=\"1\" />");

    const InstallerStatus status = UpdateAndCommit();
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // The XML parser turns CR LF inside the document into a line feed, so kept lines end in a bare
    // line feed and the appended ones in CR LF. The blank lines are the breaks that stood behind
    // the dropped entries. The break after the root is not carried over, and the update adds no
    // entry for Uninstall.xml itself.
    EXPECT_EQ(tree.Read("Uninstall.xml"),
              WithRoot("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                       "<uninstall product=\"P &amp; Q\">\n"
                       "<localization>\n"
                       "Key  A &amp; B &lt;c&gt;\n"
                       "</localization>\n"
                       "\n"
                       "<uninstall_file path=\"@ROOT@/again.txt\" type=\"defer\" />\n"
                       "\n"
                       "<uninstall_folder path=\"@ROOT@/Stay/\" />\n"
                       "<remove_registry_key key=\"K\" value=\"V &quot;1&quot;\" flags=\"1\" />\n"
                       "<uninstall_file path=\"@ROOT@/new.txt\"  />\r\n"
                       "<uninstall_folder path=\"@ROOT@/NewDir/\" type=\"defer\" />\r\n"
                       "</uninstall>",
                       tree.Root()));
    // The committed tree agrees with the list: gone.txt and GoneDir are removed and the new
    // objects are there.
    EXPECT_EQ(tree.List(""), (std::vector<std::string>{"NewDir", "Stay", "Uninstall.xml", "again.txt", "new.txt"}));
}

TEST_F(UninstallDataTest, AnUpdateWithoutATargetFolderOrAnOldFileWritesNothing)
{
    UpdateUninstallData* update = Parse<UpdateUninstallData>(R"(<update_uninstall_data path="Uninstall.xml"/>)");
    ASSERT_NE(update, nullptr);
    AddFile(1, "new.txt", UninstallInfo::k_normal);

    // ConflictCheck is called directly here, because Phase would set the target folder whose
    // absence is being tested.
    g_installerState.SetPassIndex(1);
    EXPECT_EQ(update->ConflictCheck().GetLevel(), SUCCESS);
    g_installerState.EndPhase();
    EXPECT_TRUE(update->IsSkipped());

    // Now there is a target folder but no old file to merge into. That is no error either; the
    // operation marks itself as skipped.
    EXPECT_EQ(Phase(*update, 1, &FileOperation::ConflictCheck).GetLevel(), SUCCESS);
    EXPECT_TRUE(update->IsSkipped());
    ASSERT_TRUE(Create());
    // A skipped operation can still be executed: it reports success and makes no file.
    EXPECT_EQ(Phase(*update, 1, &FileOperation::Execute).GetLevel(), SUCCESS);
    ASSERT_TRUE(Resolve());
    EXPECT_EQ(tree.List(""), std::vector<std::string>{"new.txt"});
}

TEST_F(UninstallDataTest, APlatformThatCannotUpdateGetsNoOperation)
{
    // Set before the list is loaded, because the platform is asked while the element is parsed and
    // not when the operation runs.
    UpdateUninstallData::SetPlatformCheckForTesting(&PlatformRefuses);
    const Varnholt::Test::LoadedList loaded = LoadFileListText(R"(<update_uninstall_data path="Uninstall.xml"/>)");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);
    // The reason given by the platform check must survive into the status of the whole list.
    EXPECT_NE(loaded.status.GetMessage().find("no uninstall data here"), std::string::npos);
    EXPECT_EQ(FindOperation<UpdateUninstallData>(*loaded.list), nullptr);
}

TEST_F(UninstallDataTest, AnOldFileThatCannotBeReadIsKeptByteForByteWithAWarning)
{
    struct Case {
        const char* name;
        std::string content;  // "" for the sparse file over the reader's cap
        bool failRead;
        const char* text;     // part of the warning
    };
    // The malformed row closes its root while an inner element is still open. The content of the
    // read failure row is well-formed, so its warning can only come from the faults.
    const std::vector<Case> cases = {
        {"malformed", "<uninstall><uninstall_file path=\"/x\"></uninstall>", false, "Uninstall.xml"},
        {"read failure", "<uninstall></uninstall>", true, "Uninstall.xml"},
        {"over 64 MiB", "", false, "(XMLParser::InternalLoad/too large)"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row needs a manager without the records of the row before, as all of them use the
        // same path.
        g_conflictManager.Reset();
        tree.Write("Uninstall.xml", row.content);
        if (row.content.empty()) {
            // Growing an empty file by truncate writes no data. The size becomes 67108865 bytes,
            // one more than 64 MiB, so the row tests the limit at its edge.
            ASSERT_EQ(::truncate(tree.Path("Uninstall.xml").c_str(), 64ll * 1024 * 1024 + 1), 0);
        }
        // The large file is compared by its size and the folder's names:
        // reading it whole into a snapshot would take most of the test.
        const bool large = row.content.empty();
        const Tree::Snapshot before = large ? Tree::Snapshot() : tree.Take();
        InstallerStatus status;
        if (row.failRead) {
            // Both kinds of read are made to fail, so the row does not depend on which one the
            // loader uses. The faults stay in place through the commit as well.
            Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpReadAt, "Uninstall"}, {Varnholt::File::OpRead, "Uninstall"}});
            status = UpdateAndCommit();
        } else
            status = UpdateAndCommit();
        // An unreadable old file costs only a warning, and UpdateAndCommit itself expects the
        // commit to go through.
        EXPECT_EQ(status.GetLevel(), WARNING) << status.GetMessage();
        EXPECT_NE(status.GetMessage().find(row.text), std::string::npos) << status.GetMessage();
        if (large) {
            struct stat info;
            ASSERT_EQ(::stat(tree.Path("Uninstall.xml").c_str(), &info), 0);
            EXPECT_EQ(info.st_size, 64ll * 1024 * 1024 + 1);
            // The folder's names show that no half-made new file was left beside the old one.
            EXPECT_EQ(tree.List(""), std::vector<std::string>{"Uninstall.xml"});
        } else
            EXPECT_EQ(tree.Take(), before);
    }
}

// ---------------------------------------------------------------------------
// Through file lists

TEST_F(UninstallDataTest, FileListsWriteTheFileMergeIntoItAndRollBackTheMerge)
{
    using Varnholt::Test::RunFileList;
    using Varnholt::Test::RunUntil;
    // Wraps the elements in a single pass with one target folder, so the whole path from the list
    // to the commit is used instead of separate phases.
    const auto list = [](const std::string& elements) {
        return "<multipass_install><pass><target location=\"user\">" + elements +
               "</target></pass></multipass_install>";
    };
    lists.push_back(LoadFileListText(
        list(R"(<create_folder path="New"/><create_uninstall_data path="Uninstall.xml"/>)")));
    ASSERT_EQ(lists.back().status.GetLevel(), SUCCESS) << lists.back().status.GetMessage();
    // This first run is committed and its file becomes the old file for both runs below.
    ASSERT_TRUE(RunFileList(*lists.back().list, RunUntil::Committed).completed);
    const std::string written = tree.Read("Uninstall.xml");
    EXPECT_NE(written.find(WithRoot("<uninstall_folder path=\"@ROOT@/New/\"  />\r\n", tree.Root())),
              std::string::npos)
        << written;

    const std::string patch = list(R"(<delete type="folder" path="New"/><create_folder path="Other"/>)"
                                   R"(<update_uninstall_data path="Uninstall.xml"/>)");
    // The order matters: the run that stops after Executed must find the file as first written,
    // while the committed one changes it.
    for (const RunUntil until : {RunUntil::Executed, RunUntil::Committed}) {
        // Both global objects still hold the previous run, so they are reset, and the install path
        // is set again before the list runs.
        g_conflictManager.Reset();
        g_installerState.Reset();
        g_installerState.SetString(k_installPath, Root());
        lists.push_back(LoadFileListText(patch));
        ASSERT_EQ(lists.back().status.GetLevel(), SUCCESS) << lists.back().status.GetMessage();
        ASSERT_TRUE(RunFileList(*lists.back().list, until).completed);
        const std::string merged = tree.Read("Uninstall.xml");
        // Until the commit the path must still show the old text, although the merge has already
        // been executed.
        if (until == RunUntil::Executed) {
            EXPECT_EQ(merged, written);
            continue;
        }
        EXPECT_EQ(merged.find("/New/"), std::string::npos) << merged;
        // The new entry stands directly before the closing tag of the root, after everything kept
        // from the old file.
        EXPECT_NE(merged.find(WithRoot("<uninstall_folder path=\"@ROOT@/Other/\"  />\r\n</uninstall>", tree.Root())),
                  std::string::npos)
            << merged;
        // The entry of the uninstall file for itself comes from the first run and must survive the
        // merge.
        EXPECT_NE(merged.find(WithRoot("<uninstall_file path=\"@ROOT@/Uninstall.xml\" type=\"defer\" />", tree.Root())),
                  std::string::npos)
            << merged;
    }
    EXPECT_EQ(tree.List(""), (std::vector<std::string>{"Other", "Uninstall.xml"}));
}

TEST_F(UninstallDataTest, AWindowsInstallEndsWithItsUninstallData)
{
    // This condition is global, so it is set back to false at the end of the test.
    Conditions::Set("Win32", true);
    // The fresh install comes first, because the symbol that marks an earlier install stays
    // defined once it is set.
    for (const bool earlierInstall : {false, true}) {
        SCOPED_TRACE(earlierInstall ? "update" : "create");
        if (earlierInstall)
            InstallerProductData.DefineSymbol("BaseUninstallRegistryKey", "Game");
        // The list names no operation at all; the uninstall operation is added by the loader, and
        // which of the two it is depends on BaseUninstallRegistryKey.
        lists.push_back(LoadFileListText("<install></install>"));
        ASSERT_EQ(lists.back().status.GetLevel(), SUCCESS) << lists.back().status.GetMessage();
        // Exactly one of the two operations may be present: the create on a fresh install, the
        // update over an earlier one.
        EXPECT_EQ(FindOperation<CreateUninstallData>(*lists.back().list) != nullptr, !earlierInstall);
        EXPECT_EQ(FindOperation<UpdateUninstallData>(*lists.back().list) != nullptr, earlierInstall);
    }
    Conditions::Set("Win32", false);
}

// ---------------------------------------------------------------------------
// The updater alone, with changes given by the test

TEST_F(UninstallDataTest, AnEntryInsideADroppedElementDoesNotEndTheDrop)
{
    // The outer folder is dropped with everything inside it. The inner folder /h/ is on the list
    // of deleted folders too, so its end tag must not end the outer drop; otherwise "inner" would
    // leak into the result.
    const std::string old = "<uninstall><uninstall_folder path=\"/g/\"><uninstall_file path=\"/g/f\"/>"
                            "<uninstall_folder path=\"/h/\"/>inner</uninstall_folder><kept/></uninstall>";
    tree.Write("old.xml", old);
    // The keys use backslashes and have no closing separator, and must still match the paths "/g/"
    // and "/h/" in the file.
    NetChangeList deletedFolders = {{"\\g", UninstallInfo()}, {"\\h", UninstallInfo()}};
    // The fourth list holds the deleted folders; the first two, used in the next test, hold the
    // files to append and the deleted files.
    UninstallXMLUpdater updater({}, {}, {}, deletedFolders);
    ASSERT_EQ(updater.LoadFromFile(tree.Path("old.xml").c_str()).GetLevel(), SUCCESS);
    // The merged text is held by the updater, so it can be checked without writing a file. An
    // empty element comes out with a space before its slash.
    EXPECT_EQ(std::string(updater.GetPendingText()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall><kept /></uninstall>");
}

TEST_F(UninstallDataTest, TheRootIsNeverDroppedAndAttributeValuesKeepTheirLineEnds)
{
    tree.Write("root.xml", "<uninstall_file path=\"/g/f\"><x/></uninstall_file>");
    // The root itself names a deleted file here. Dropping it would leave no document, so it is
    // kept, and the new entry is placed just before its end tag.
    UninstallXMLUpdater dropRoot({{"\\g\\new", UninstallInfo()}}, {{"\\g\\f", UninstallInfo()}}, {}, {});
    ASSERT_EQ(dropRoot.LoadFromFile(tree.Path("root.xml").c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(std::string(dropRoot.GetPendingText()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall_file path=\"/g/f\"><x />"
              "<uninstall_file path=\"/g/new\"  />\r\n</uninstall_file>");

    // The references stand for a line feed, a tab and a carriage return. Written out raw, they
    // would be read as spaces the next time, since XML normalizes white space in attribute values,
    // so they must be written as references again.
    tree.Write("breaks.xml", "<uninstall><kept a=\"1&#10;2&#9;3&#13;\"/></uninstall>");
    UninstallXMLUpdater breaks({}, {}, {}, {});
    ASSERT_EQ(breaks.LoadFromFile(tree.Path("breaks.xml").c_str()).GetLevel(), SUCCESS);
    EXPECT_EQ(std::string(breaks.GetPendingText()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall><kept a=\"1&#10;2&#9;3&#13;\" /></uninstall>");
}

}  // namespace
