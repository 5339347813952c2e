// registry_key, remove_registry_key and add_remove_programs through the
// file-list parser, with the in-memory registry and the recording bridge:
// what each stores or removes, the uninstall lines they leave, and their
// refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FileOperations/RegistryOperations.h"
#include "InstallerState.h"
#include "Platform/AliasRecord.h"
#include "Support/ConflictTree.h"
#include "Support/FileListRun.h"
#include "Support/MemoryRegistry.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"

namespace {

using ConflictTest::Session;
using ConflictTest::Tree;
using Varnholt::Test::FindOperation;
using Varnholt::Test::LoadFileListText;
using Varnholt::Test::MemoryRegistry;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedRegistry;
using Varnholt::Test::ScopedUIBridge;

// An empty part is found in any text, so a table row needs a real message for this check to mean
// something.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The in-memory registry, refusing every store and removal while refusing
// is set.
class RefusingRegistry : public MemoryRegistry {
public:
    // Off at the start, so a test can store values first and turn refusal on later. Lookups are
    // not affected by it.
    bool refusing = false;

    bool QRegSaveDword(const char* key, const char* value, uint32_t flags, uint32_t number) override
    {
        // The flag is tested first, so a refused call never reaches the store and leaves its
        // contents as they were.
        return !refusing && MemoryRegistry::QRegSaveDword(key, value, flags, number);
    }
    bool QRegSaveString(const char* key, const char* value, uint32_t flags, const char* text) override
    {
        return !refusing && MemoryRegistry::QRegSaveString(key, value, flags, text);
    }
    bool QRegSaveData(const char* key, const char* value, uint32_t flags, const void* bytes,
                      uint32_t length) override
    {
        return !refusing && MemoryRegistry::QRegSaveData(key, value, flags, bytes, length);
    }
    bool QRegDeleteValue(const char* key, const char* value, uint32_t flags) override
    {
        return !refusing && MemoryRegistry::QRegDeleteValue(key, value, flags);
    }
};

class RegistryOperationsTest : public ::testing::Test {
protected:
    // The scoped members put the bridge and registry in place for the installer code. Both targets
    // are declared above them, so they are built earlier and destroyed later than the scopes that
    // refer to them.
    RegistryOperationsTest() : useBridge(bridge), useRegistry(registry) {}

    // A fatal failure here keeps the test body from running on a tree that could not be set up.
    void SetUp() override { ASSERT_TRUE(tree.Valid()); }

    // Parses the element; its operation of class T (null when there is none).
    template <typename T>
    T* Parse(const std::string& element)
    {
        // The operation is looked up in the list held by loaded, so a pointer from an earlier
        // Parse must not be used after this assignment. The list is read even when parsing failed,
        // which lets a test look at the operation and the error status together.
        loaded = LoadFileListText(element);
        return FindOperation<T>(*loaded.list);
    }

    // Runs one phase with the target folder set.
    template <typename Phase>
    InstallerStatus Run(Phase phase, const std::string& targetRoot = "\\Applications\\X\\")
    {
        // Set anew for each phase, so a test that needs another root has to pass it to every Run;
        // otherwise the default comes back.
        g_installerState.SetString(k_targetRoot, targetRoot);
        const InstallerStatus status = phase();
        // Closes the phase after its status is taken. Extra uninstall lines survive this, as the
        // tests read them after Run returns.
        g_installerState.EndPhase();
        return status;
    }

    Tree tree;
    Session session;
    RecordingBridge bridge;
    RefusingRegistry registry;
    ScopedUIBridge useBridge;
    ScopedRegistry useRegistry;
    // Declared last and so destroyed first, while the registry and bridge are still in place.
    Varnholt::Test::LoadedList loaded;
};

// ---------------------------------------------------------------------------
// registry_key

struct StoreCase {
    const char* attributes;  // after "<registry_key key_name="K" value_name="V" "
    // When this is not SUCCESS the row ends after the parse, and the validate level and stored
    // value are not looked at.
    int32_t parseLevel;
    int32_t validateLevel;
    const char* text;        // part of the failing status's text ("" for none)
    // Compared with the root worked out from the operation's own destination flags, and only for
    // rows that get as far as storing.
    MemoryRegistry::Root root;
    MemoryRegistry::Type type;
    uint32_t number;         // for numbers
    const char* stored;      // for texts
};

// Takes each row through parsing, Validate, Execute and Postflight, stopping at the first expected
// refusal. A misspelt destination or an out of range number fails in the parser, while missing
// attributes and paths that climb out of the target pass it and fail in Validate.
TEST_F(RegistryOperationsTest, RegistryKeyStoresWhatItsAttributesSayOrRefusesThem)
{
    using Root = MemoryRegistry::Root;
    using Type = MemoryRegistry::Type;
    // When two value attributes are given the later one wins: string then dword stores the number
    // 7, dword then string stores "t". The destination is case-sensitive, so "User" is unknown.
    // With neither destination nor type, the missing destination is reported. A target_path is
    // joined to the target folder and stored with forward slashes, so Game\Data becomes
    // /Applications/X/Game/Data.
    const std::vector<StoreCase> cases = {
        {R"(where="User" string="v")", ERROR, ERROR, "Unknown registry key destination \"User\"!", Root::CurrentUser,
         Type::String, 0, ""},
        {R"(where="machine" string="v")", SUCCESS, SUCCESS, "", Root::LocalMachine, Type::String, 0, "v"},
        {R"(where="vostrel" string="v")", SUCCESS, SUCCESS, "", Root::OnlineService, Type::String, 0, "v"},
        {R"(where="user" string="t" dword="7")", SUCCESS, SUCCESS, "", Root::CurrentUser, Type::Number, 7, ""},
        {R"(where="user" dword="7" string="t")", SUCCESS, SUCCESS, "", Root::CurrentUser, Type::String, 0, "t"},
        {R"(where="user")", SUCCESS, ERROR, "Registry key type left unspecified.", Root::CurrentUser, Type::String, 0,
         ""},
        {R"()", SUCCESS, ERROR, "Registry key flags left unspecified.", Root::CurrentUser, Type::String, 0, ""},
        {R"(where="user" dword="12abc")", SUCCESS, SUCCESS, "", Root::CurrentUser, Type::Number, 12, ""},
        {R"(where="user" dword="abc")", SUCCESS, SUCCESS, "", Root::CurrentUser, Type::Number, 0, ""},
        {R"(where="user" dword=" -2147483648")", SUCCESS, SUCCESS, "", Root::CurrentUser, Type::Number, 0x80000000u,
         ""},
        {R"(where="user" dword="99999999999")", ERROR, ERROR,
         "Registry value \"99999999999\" is out of range. <ContactTechSupport> (CreateRegistryKey::SetDword)",
         Root::CurrentUser, Type::Number, 0, ""},
        {R"(where="user" dword="2147483648")", ERROR, ERROR, "out of range", Root::CurrentUser, Type::Number, 0, ""},
        {R"(where="user" target_path="Game\Data")", SUCCESS, SUCCESS, "", Root::CurrentUser, Type::String, 0,
         "/Applications/X/Game/Data"},
        {R"(where="user" target_path="..\..\etc")", SUCCESS, ERROR, "Invalid path \"../../etc\"", Root::CurrentUser,
         Type::String, 0, ""},
        {R"(where="user" target_alias="Game/../../x")", SUCCESS, ERROR, "(CreateRegistryKey::Validate)",
         Root::CurrentUser, Type::String, 0, ""},
    };
    for (const StoreCase& row : cases) {
        const std::string element = std::string(R"(<registry_key key_name="K" value_name="V" )") + row.attributes + "/>";
        SCOPED_TRACE(element);
        // Drops the uninstall lines of earlier rows, so the check for none after a refusal speaks
        // for this row alone.
        g_installerState.Reset();
        CreateRegistryKey* operation = Parse<CreateRegistryKey>(element);
        ASSERT_NE(operation, nullptr);
        EXPECT_EQ(loaded.status.GetLevel(), row.parseLevel) << loaded.status.GetMessage();
        if (row.parseLevel != SUCCESS) {
            EXPECT_TRUE(Contains(loaded.status.GetMessage(), row.text)) << loaded.status.GetMessage();
            continue;
        }
        const InstallerStatus validated = Run([&] { return operation->Validate(); });
        EXPECT_EQ(validated.GetLevel(), row.validateLevel) << validated.GetMessage();
        if (validated.IsFatal()) {
            EXPECT_TRUE(Contains(validated.GetMessage(), row.text)) << validated.GetMessage();
            // A refused operation must not leave a line that would later remove a value it never
            // stored.
            EXPECT_TRUE(g_installerState.GetExtraUninstallLines().empty());
            continue;
        }
        // Execute has to succeed without touching the registry; the value appears in Postflight.
        EXPECT_EQ(Run([&] { return operation->Execute(); }).GetLevel(), SUCCESS);
        EXPECT_EQ(registry.Count(), 0u) << "nothing is stored before the postflight phase";
        const InstallerStatus stored = Run([&] { return operation->Postflight(); });
        EXPECT_EQ(stored.GetLevel(), SUCCESS) << stored.GetMessage();
        const uint32_t flags = operation->GetDestination();
        const MemoryRegistry::Value* value = registry.Find("K", "V", flags);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(MemoryRegistry::RootOf(flags), row.root);
        EXPECT_EQ(value->type, row.type);
        // Numbers and texts are held in different members. The text is read as a C string, so the
        // stored bytes have to include the closing zero. A negative number is compared by its bit
        // pattern: -2147483648 is stored as 0x80000000.
        if (row.type == Type::Number)
            EXPECT_EQ(value->number, row.number);
        else
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(value->bytes.data())), row.stored);
        // Empties the registry again, because the next row expects a count of zero before its own
        // Postflight.
        registry.QRegDeleteValue("K", "V", flags);
    }
}

TEST_F(RegistryOperationsTest, ATargetAliasStoresARecordThatResolvesToThePath)
{
    // The folder is really created, so the alias record can be resolved back to a path on disk.
    tree.Mkdir("Game Data");
    CreateRegistryKey* operation =
        Parse<CreateRegistryKey>(R"(<registry_key key_name="K" value_name="V" where="user" target_alias="Game Data"/>)");
    ASSERT_NE(operation, nullptr);
    // Validate and Postflight both get the tree as their root, with the closing backslash the
    // default root also has.
    const std::string root = tree.Key("") + "\\";
    ASSERT_EQ(Run([&] { return operation->Validate(); }, root).GetLevel(), SUCCESS);
    ASSERT_EQ(Run([&] { return operation->Postflight(); }, root).GetLevel(), SUCCESS);
    // where="user" gives the destination flags 1.
    const MemoryRegistry::Value* value = registry.Find("K", "V", 1);
    ASSERT_NE(value, nullptr);
    // An alias is stored as binary data, unlike a target_path, which is stored as text. The bytes
    // are therefore resolved and the resulting path is compared.
    EXPECT_EQ(value->type, MemoryRegistry::Type::Binary);
    std::string resolved;
    ASSERT_TRUE(Varnholt::Platform::ResolveAliasRecord(value->bytes.data(), uint32_t(value->bytes.size()), resolved));
    EXPECT_EQ(resolved, tree.Path("Game Data"));
}

TEST_F(RegistryOperationsTest, TheUninstallLineEscapesNamesAndEndsInTheDestination)
{
    // The parser turns the entities into plain characters, giving Soft & "Co" and a<b, and the
    // uninstall line has to escape them again to be readable as XML. The destination is written as
    // a number: "machine" becomes flags="4".
    CreateRegistryKey* operation = Parse<CreateRegistryKey>(
        R"(<registry_key key_name="Soft &amp; &quot;Co&quot;" value_name="a&lt;b" where="machine" dword="1"/>)");
    ASSERT_NE(operation, nullptr);
    // Validate alone leaves the line, before anything is stored.
    ASSERT_EQ(Run([&] { return operation->Validate(); }).GetLevel(), SUCCESS);
    EXPECT_EQ(g_installerState.GetExtraUninstallLines(),
              std::vector<std::string>{
                  "<remove_registry_key key=\"Soft &amp; &quot;Co&quot;\" value=\"a&lt;b\" flags=\"4\" />"});
}

// Goes through text, number, path and alias, so that each kind of value is shown to turn a refusal
// into a warning and not an error that would stop the install.
TEST_F(RegistryOperationsTest, AStoreTheRegistryRefusesIsAWarningNamingKeyAndValue)
{
    const char* const elements[] = {
        R"(<registry_key key_name="Key1" value_name="Val1" where="user" string="t"/>)",
        R"(<registry_key key_name="Key1" value_name="Val1" where="user" dword="3"/>)",
        R"(<registry_key key_name="Key1" value_name="Val1" where="user" target_path="p"/>)",
        R"(<registry_key key_name="Key1" value_name="Val1" where="user" target_alias="p"/>)",
    };
    // Set before Validate, which still succeeds: the refusal first shows in Postflight.
    registry.refusing = true;
    for (const char* element : elements) {
        SCOPED_TRACE(element);
        CreateRegistryKey* operation = Parse<CreateRegistryKey>(element);
        ASSERT_NE(operation, nullptr);
        ASSERT_EQ(Run([&] { return operation->Validate(); }).GetLevel(), SUCCESS);
        const InstallerStatus status = Run([&] { return operation->Postflight(); });
        EXPECT_EQ(status.GetLevel(), WARNING);
        EXPECT_TRUE(Contains(status.GetMessage(), "Key1") && Contains(status.GetMessage(), "Val1"))
            << status.GetMessage();
        // The closing bracket is left out so that a longer name starting with Postflight matches
        // as well.
        EXPECT_TRUE(Contains(status.GetMessage(), "(CreateRegistryKey::Postflight")) << status.GetMessage();
    }
}

// ---------------------------------------------------------------------------
// remove_registry_key

TEST_F(RegistryOperationsTest, RemoveRegistryKeyRemovesTheValueAndWarnsOnlyWhenNotOptional)
{
    // Stored directly with flags 4, the same number the element names, so that the removal finds
    // this value.
    ASSERT_TRUE(registry.QRegSaveString("K", "V", 4, "x"));
    RemoveRegistryKey* remove = Parse<RemoveRegistryKey>(R"(<remove_registry_key key="K" value="V" flags="4"/>)");
    ASSERT_NE(remove, nullptr);
    ASSERT_EQ(Run([&] { return remove->Validate(); }).GetLevel(), SUCCESS);
    EXPECT_EQ(Run([&] { return remove->Postflight(); }).GetLevel(), SUCCESS);
    EXPECT_EQ(registry.Find("K", "V", 4), nullptr);

    // The same operation is run again, now with a registry that refuses. The failed removal is a
    // warning, and optional="1" in the element below turns the same failure into success.
    registry.refusing = true;
    const InstallerStatus warned = Run([&] { return remove->Postflight(); });
    EXPECT_EQ(warned.GetLevel(), WARNING);
    EXPECT_TRUE(Contains(warned.GetMessage(), "K") && Contains(warned.GetMessage(), "V")) << warned.GetMessage();
    RemoveRegistryKey* optional =
        Parse<RemoveRegistryKey>(R"(<remove_registry_key key="K" value="V" flags="4" optional="1"/>)");
    ASSERT_NE(optional, nullptr);
    EXPECT_EQ(Run([&] { return optional->Postflight(); }).GetLevel(), SUCCESS);
}

// Missing attributes pass the parser and are refused by Validate, each with its own message. Flags
// that do not fit are refused while parsing.
TEST_F(RegistryOperationsTest, RemoveRegistryKeyRefusesMissingAttributesAndHugeFlags)
{
    struct Case {
        const char* element;
        const char* text;
    };
    const Case cases[] = {
        {R"(<remove_registry_key key="K" value="V"/>)", "Registry key flags left unspecified."},
        {R"(<remove_registry_key value="V" flags="1"/>)", "Registry key name left unspecified."},
        {R"(<remove_registry_key key="K" flags="1"/>)", "Registry value name left unspecified."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.element);
        RemoveRegistryKey* remove = Parse<RemoveRegistryKey>(row.element);
        // The operation exists although an attribute is missing, so the refusal can come from
        // Validate.
        ASSERT_NE(remove, nullptr);
        const InstallerStatus status = Run([&] { return remove->Validate(); });
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_TRUE(Contains(status.GetMessage(), row.text)) << status.GetMessage();
        EXPECT_TRUE(Contains(status.GetMessage(), "(RemoveRegistryKey::Validate)")) << status.GetMessage();
    }
    // 4294967296 is 2 to the 32nd, one more than 32 bits can hold; cut down to 32 bits it would
    // read as 0.
    loaded = LoadFileListText(R"(<remove_registry_key key="K" value="V" flags="4294967296"/>)");
    EXPECT_EQ(loaded.status.GetLevel(), ERROR);
    EXPECT_TRUE(Contains(loaded.status.GetMessage(), "(RemoveRegistryKey::SetFlags)")) << loaded.status.GetMessage();
}

TEST(RegistryNumberTest, NumbersReadLikeAtoiWithinTheSigned32BitRange)
{
    struct Case {
        const char* text;
        bool accepted;
        int32_t number;
    };
    // Leading blanks and a sign are taken, reading stops at the first character that is not a
    // digit, and text without digits gives 0. The value decides, not the length: many leading
    // zeros before 42 are fine. The lowest number is written as a subtraction because 2147483648
    // does not fit an int.
    const Case cases[] = {
        {"", true, 0},          {"12abc", true, 12},    {"abc", true, 0},
        {" \t+5", true, 5},     {"-0", true, 0},        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},         {"2147483648", false, 0},
        {"-2147483649", false, 0},                      {"000000000000000000000042", true, 42},
        {"99999999999999999999999999", false, 0},
    };
    for (const Case& row : cases) {
        // Starts at -1, which no row expects, so the rows with 0 prove that the number is written
        // even on a refusal.
        int32_t number = -1;
        EXPECT_EQ(ParseRegistryNumber(row.text, &number), row.accepted) << row.text;
        EXPECT_EQ(number, row.number) << row.text;
    }
}

// ---------------------------------------------------------------------------
// add_remove_programs

TEST_F(RegistryOperationsTest, AddRemoveProgramsChecksProductIconAndUninstallerInThatOrder)
{
    struct Case {
        const char* attributes;
        const char* text;
    };
    // The row with only a product lacks both paths and reports the icon, which shows that the icon
    // is checked before the uninstaller.
    const Case cases[] = {
        {R"(icon_path="i" uninstaller_path="u")", "Product name left unspecified."},
        {R"(product="P")", "Path to icon file left unspecified."},
        {R"(product="P" uninstaller_path="u")", "Path to icon file left unspecified."},
        {R"(product="P" icon_path="i")", "Path to uninstaller left unspecified."},
    };
    for (const Case& row : cases) {
        const std::string element = std::string("<add_remove_programs ") + row.attributes + "/>";
        SCOPED_TRACE(element);
        CreateAddRemoveProgramsEntry* operation = Parse<CreateAddRemoveProgramsEntry>(element);
        ASSERT_NE(operation, nullptr);
        const InstallerStatus status = Run([&] { return operation->Validate(); });
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_TRUE(Contains(status.GetMessage(), row.text)) << status.GetMessage();
        // As with registry_key, a refused entry leaves nothing for the uninstaller to undo.
        EXPECT_TRUE(g_installerState.GetExtraUninstallLines().empty());
    }
}

TEST_F(RegistryOperationsTest, AddRemoveProgramsLeavesItsLineAndHandsTheEntryToTheFrontEnd)
{
    CreateAddRemoveProgramsEntry* operation = Parse<CreateAddRemoveProgramsEntry>(
        R"(<add_remove_programs product="The &quot;Game&quot;" icon_path="Icon.png" uninstaller_path="Remove"/>)");
    ASSERT_NE(operation, nullptr);
    ASSERT_EQ(Run([&] { return operation->Validate(); }).GetLevel(), SUCCESS);
    // The product name is escaped again for the uninstall line, while the bridge below receives it
    // with plain quotes.
    EXPECT_EQ(g_installerState.GetExtraUninstallLines(),
              std::vector<std::string>{"<uninstall_add_remove_programs product=\"The &quot;Game&quot;\" />"});

    // Set after Validate has run, so the location has to be read in Postflight. The uninstaller
    // path is joined to it, while the icon path is joined to the target folder.
    g_installerState.SetString(k_uninstallLocation, "\\Users\\me\\Remove\\");
    g_installerState.AddBytesWritten(1234);
    EXPECT_EQ(Run([&] { return operation->Postflight(); }).GetLevel(), SUCCESS);
    const auto calls = bridge.CallsOf("InstallerCreateAddRemoveProgramsEntry");
    // Fatal, because the next check reads the first call and would run past the end of an empty
    // list.
    ASSERT_EQ(calls.size(), 1u);
    // The arguments are the product, the icon, the uninstaller, the target folder and the bytes
    // written as decimal text. The 1234 added above comes out unchanged, so the count has to start
    // at zero.
    EXPECT_EQ(calls[0].arguments,
              (std::vector<std::string>{"The \"Game\"", "\\Applications\\X\\Icon.png", "\\Users\\me\\Remove\\Remove",
                                        "\\Applications\\X\\", "1234"}));
}

}  // namespace
