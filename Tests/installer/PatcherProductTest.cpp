/*
 * Checks how the patcher finds an installed game, reads its product and version, and words its
 * messages, using temporary game folders in place of a real installation. The folder search takes
 * its input from a scripted engine and an in-memory registry, and the tests then look at what was
 * read from and reported to them. Product codes and versions come from bundle files the tests
 * write. Generator(), InstallerProductData and InstallerLocalization are shared state, so a test
 * sets what it depends on before the call and clears it between table rows where a stale value
 * could mislead.
 */
#include "Patcher/PatcherProduct.h"

#include "FileUtilities.h"
#include "Patcher/GeneratorState.h"
#include "Seams/EngineServices.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "gamebuilder/GameFolderBuilder.h"
#include "Support/GeneratorFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Patcher;
using Version::VersionNumber;
using VarnholtTest::BundleInfo;
using VarnholtTest::GameFolder;
using VarnholtTest::GeneratorTest;
using VarnholtTest::TempFolder;

namespace {

// Messages are compared in full, so this must match the text in the product data word for word. It
// has no trailing space; expectations that go on with " (CompareVersion)" bring their own.
constexpr const char* k_contact = "Please contact Varnholt Technical Support.";

// Bootstrap folders are handed to the engine in this form. Callers append the '/' first, so that
// the converted path ends in one '\'.
std::string Internal(const std::string& path) { return ToBackslashPath(path); }

using PatcherProductTest = GeneratorTest;

// ---------------------------------------------------------------------------
// FindGameFolder

TEST_F(PatcherProductTest, FindGameFolder)
{
    // What the registry holds before the search. productKeyAsBundle stores the path of the bundle
    // itself, and the search must still answer with the folder around it.
    enum class Stored { nothing, trial, productKey, productKeyAsBundle, productKeyMissingFolder };
    struct Case {
        const char* name;
        bool startedInside;       // the bootstrap folder is the game folder
        bool streaming;
        const char* flagsText;    // null: the product data lacks it
        Stored stored;
        // Flags the value is saved under. They match flagsRead in the rows where a stored path
        // leads to the game.
        uint32_t storedFlags;
        bool manifest;
        bool uninstall;
        bool found;
        // Compared only for rows that start elsewhere; the 0 in the startedInside rows is a
        // filler, because those expect no read at all.
        uint32_t flagsRead;       // of the stored install path
    };
    // The flags of the read follow the product data: empty text gives 4 and "1" gives 1. The
    // streamed row reads the trial's key with 1 instead. Not streaming, a path stored under the
    // trial's key does not help: the product key is read, nothing is there, and the search fails.
    const Case cases[] = {
        {"started from inside the game folder", true, false, nullptr, Stored::productKey, 4, false, false, true, 0},
        {"the streamed trial's path", false, true, nullptr, Stored::trial, 1, false, false, true, 1},
        {"the product key with empty flags", false, false, "", Stored::productKey, 4, false, false, true, 4},
        {"the product key with flags 1", false, false, "1", Stored::productKey, 1, false, false, true, 1},
        {"the product key naming the bundle", false, false, "", Stored::productKeyAsBundle, 4, false, false, true, 4},
        {"nothing stored", false, false, "", Stored::nothing, 4, false, false, false, 4},
        {"a stored path that names nothing", false, false, "", Stored::productKeyMissingFolder, 4, false, false,
         false, 4},
        {"the trial's path while not streaming", false, false, "", Stored::trial, 1, false, false, false, 4},
        {"with the streaming manifest", true, false, nullptr, Stored::nothing, 4, true, false, true, 0},
        {"with the uninstall key", false, false, "", Stored::productKey, 4, false, true, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is set up once for the whole table, so each row needs its own clean state.
        // With a shared engine or registry, the paths and reads recorded by one row would be
        // counted in the next.
        ResetGeneratorStateForTesting();
        Varnholt::Test::ScriptedEngine freshEngine;
        Varnholt::Test::MemoryRegistry freshRegistry;
        // The two guards are declared after the objects they refer to, so they are destroyed first
        // and do not outlive them.
        Varnholt::Test::ScopedEngineServices useEngine(freshEngine);
        Varnholt::Test::ScopedRegistry useRegistry(freshRegistry);
        GameFolder game;
        TempFolder elsewhere;

        freshEngine.SetGameStreaming(c.streaming);
        // Started from inside: the option path names the patcher in the game
        // folder, and start-up takes its folder as the bootstrap folder.
        if (c.startedInside) {
            const std::string patcher = game.AddPatcherFile();
            freshEngine.SetOption(InstallerOptions::path, patcher);
            freshEngine.SetBootstrapPath(GetFolderPart(patcher));
        } else {
            // An empty folder: no bundle lies beside the patcher, which forces the search on to
            // the registry.
            freshEngine.SetBootstrapPath(Internal(elsewhere.Path() + "/"));
        }
        if (c.flagsText)
            InstallerProductData.SetSymbol("BaseInstallRegistryFlags", c.flagsText);
        else
            InstallerProductData.SetSymbol("BaseInstallRegistryFlags", "");
        switch (c.stored) {
        case Stored::nothing: break;
        case Stored::trial:
            freshRegistry.QRegSaveString("Zyrhold Trial", "InstallPath", c.storedFlags, game.Folder().c_str());
            break;
        case Stored::productKey:
            freshRegistry.QRegSaveString(VarnholtTest::k_installKey, VarnholtTest::k_installValue, c.storedFlags,
                                         game.Folder().c_str());
            break;
        case Stored::productKeyAsBundle:
            freshRegistry.QRegSaveString(VarnholtTest::k_installKey, VarnholtTest::k_installValue, c.storedFlags,
                                         game.BundlePath().c_str());
            break;
        case Stored::productKeyMissingFolder:
            // "/Gone" is not created, so the value is present and readable but leads nowhere. This
            // must end like a missing value, not as a success with a dead path.
            freshRegistry.QRegSaveString(VarnholtTest::k_installKey, VarnholtTest::k_installValue, c.storedFlags,
                                         (game.Folder() + "/Gone").c_str());
            break;
        }
        if (c.manifest) game.AddStreamingManifest();
        // The file has to exist as well as the key. The key names the file, while the search is
        // expected to return the folder that holds it.
        if (c.uninstall) {
            VarnholtTest::MakeFolders(game.Folder() + "/Uninstaller");
            VarnholtTest::WriteFile(game.Folder() + "/Uninstaller/Uninstall", "");
            freshRegistry.QRegSaveString(VarnholtTest::k_uninstallKey, VarnholtTest::k_uninstallValue, 4,
                                         (game.Folder() + "/Uninstaller/Uninstall").c_str());
        }

        // Preset text tells an output left alone from one that was emptied: a failed search must
        // leave both as they are, while a successful one without an uninstall key must set the
        // folder to "".
        std::string installPath = "unchanged";
        std::string uninstallFolder = "unchanged";
        InstallerStatus status = FindGameFolder(installPath, uninstallFolder);

        // Lookups of the uninstall key and of an empty key are dropped, so that front() is the
        // first read made for the install path.
        std::vector<Varnholt::Test::MemoryRegistry::Read> reads;
        for (const auto& read : freshRegistry.Reads())
            if (read.key != VarnholtTest::k_uninstallKey && !read.key.empty()) reads.push_back(read);
        if (c.startedInside) {
            // A bundle in the bootstrap folder settles the search, so the registry is not asked
            // for an install path, even in the row that has one stored.
            EXPECT_TRUE(reads.empty());
        } else {
            // front() on an empty vector is undefined, so this has to stop the test rather than go
            // on.
            ASSERT_FALSE(reads.empty());
            EXPECT_EQ(reads.front().flags, c.flagsRead);
            EXPECT_EQ(reads.front().key, c.streaming ? "Zyrhold Trial" : VarnholtTest::k_installKey);
        }

        // Failure must have no side effects: neither output is written, and the engine hears of no
        // install path and no manifest.
        if (!c.found) {
            EXPECT_EQ(status.GetLevel(), ERROR);
            EXPECT_EQ(status.GetMessage(), std::string("The file \"Zyrhold.app\" could not be found. ") + k_contact);
            EXPECT_EQ(installPath, "unchanged");
            EXPECT_EQ(uninstallFolder, "unchanged");
            EXPECT_TRUE(freshEngine.InstallPathsSet().empty());
            EXPECT_TRUE(freshEngine.StreamingManifests().empty());
            continue;
        }
        EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
        // '/' on disk becomes the internal form, with one trailing '\'.
        EXPECT_EQ(installPath, game.InstallPath());
        // A vector of one element also checks that the path was reported exactly once, and in the
        // same form as the caller got it.
        EXPECT_EQ(freshEngine.InstallPathsSet(), std::vector<std::string>{game.InstallPath()});
        EXPECT_EQ(uninstallFolder, c.uninstall ? game.InstallPath() + "Uninstaller\\" : "");
        if (c.manifest) {
            EXPECT_EQ(freshEngine.StreamingManifests(), std::vector<std::string>{game.InstallPath() + "Zyr.mfil"});
            // The manifest row begins with streaming switched off, so a true answer here was
            // brought about by the search itself.
            EXPECT_TRUE(freshEngine.InstallerIsGameStreaming());
        } else {
            EXPECT_TRUE(freshEngine.StreamingManifests().empty());
        }
    }
}

TEST_F(PatcherProductTest, FindGameFolderTakesAnyBundleEntryInTheBootstrapFolder)
{
    // A plain file counts, and so does a name in other letter case.
    for (const char* entry : {"Zyrhold.app", "zyrHOLD.APP"}) {
        SCOPED_TRACE(entry);
        TempFolder folder;
        VarnholtTest::WriteFile(folder / entry, "");
        // Both passes share the fixture's engine, and no registry value is stored, so this path is
        // what leads the second search to the new folder.
        engine.SetBootstrapPath(Internal(folder.Path() + "/"));
        std::string installPath;
        std::string uninstallFolder;
        EXPECT_EQ(FindGameFolder(installPath, uninstallFolder).GetLevel(), SUCCESS);
        EXPECT_EQ(installPath, Internal(folder.Path() + "/"));
    }
}

// A folder that does contain the bundle is still refused when its path has a byte the list cannot
// hold. The message must stay printable, so the byte is shown as \x and two hexadecimal digits:
// the tab, 9, becomes \x09.
TEST_F(PatcherProductTest, FindGameFolderRefusesNamesTheListCannotCarry)
{
    struct Case {
        const char* name;
        std::string folderName;
        std::string shown;
    };
    // In the first name the escape \xFF ends at 'h' because that is no hexadecimal digit. A
    // following letter from a to f would be taken into the escape and change the byte.
    const Case cases[] = {
        {"not UTF-8", "Zyr\xFFhold", "Zyr\\xFFhold"},
        {"a control character", "Zyr\thold", "Zyr\\x09hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder root;
        const std::string folder = root / c.folderName;
        // The bundle really exists here, so the ERROR below comes from the name and not from a
        // failed search. The assertion stops the test on a disk that does not accept such names.
        ASSERT_TRUE(VarnholtTest::MakeFolders(folder + "/Zyrhold.app"));
        engine.SetBootstrapPath(Internal(folder + "/"));
        std::string installPath;
        std::string uninstallFolder;
        InstallerStatus status = FindGameFolder(installPath, uninstallFolder);
        EXPECT_EQ(status.GetLevel(), ERROR);
        // Looks for the path alone, with '/' and a closing '/', and leaves the wording around it
        // open.
        EXPECT_NE(status.GetMessage().find(root.Path() + "/" + c.shown + "/"), std::string::npos)
            << status.GetMessage();
        EXPECT_TRUE(engine.InstallPathsSet().empty());
        EXPECT_TRUE(installPath.empty());
    }
}

// The value comes from Generator().uninstallFolder, not from the folder FindGameFolder returns as
// installPath, and is handed out unchanged with its trailing '\'. Before anything is set it is
// empty.
TEST_F(PatcherProductTest, GetInstallPathIsTheUninstallFolder)
{
    EXPECT_EQ(GetInstallPath(), "");
    Generator().uninstallFolder = "\\Games\\Zyrhold\\Uninstaller\\";
    EXPECT_EQ(GetInstallPath(), "\\Games\\Zyrhold\\Uninstaller\\");
    UpdateSpecificConditions();
}

// ---------------------------------------------------------------------------
// Product codes

TEST_F(PatcherProductTest, InstalledProductCode)
{
    struct Case {
        const char* name;
        BundleInfo info;
        // Also decides which source can answer: with a '\' path the version table is out of play.
        bool internalPath; // the ProductCode statement's '\' path
        bool found;
        const char* code;
    };
    const Case cases[] = {
        {"known trial build", {"0.0.2.9040", "", ""}, false, true, "ZyrT"},
        {"unknown build", {"0.0.2.9041", "", ""}, false, false, ""},
        {"full game, any minor parts", {"3.0.7.1", "", ""}, false, true, "Zyr"},
        {"full game read from CFBundleVersion", {"", "3.0.2.8870", ""}, false, true, "Zyr"},
        {"info string code", {"9.9.9.9", "", "Zyrhold (ZyrT)"}, false, true, "ZyrT"},
        {"info string version", {"9.9.9.9", "", "Zyrhold (3.0)"}, false, false, ""},
        {"info string without ')'", {"9.9.9.9", "", "Zyrhold (Zyr"}, false, false, ""},
        {"info string with '(' after ')'", {"9.9.9.9", "", "Zyrhold ) (Zyr)"}, false, true, "Zyr"},
        {"empty parentheses", {"9.9.9.9", "", "Zyrhold ()"}, false, false, ""},
        // The internal path is one name, so the table never matches it and
        // the bundle information decides.
        {"internal path, known build", {"0.0.2.9040", "", "Zyrhold (Zyr)"}, true, true, "Zyr"},
        {"internal path, no info string", {"0.0.2.9040", "", ""}, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameFolder game;
        game.WriteBundleInfo(c.info);
        const std::string path = c.internalPath ? game.InstallPath() + "Zyrhold.app" : game.BundlePath();
        // Not empty, so that the rows expecting "" show that a miss on a readable bundle clears
        // the old code.
        std::string code = "old";
        EXPECT_EQ(GetInstalledProductCode(path, code), c.found);
        EXPECT_EQ(code, c.code);
    }

    // When there is no bundle at the path, the code keeps its old value, unlike the misses in the
    // table above. A caller can therefore not take an empty code as the sign of failure; the
    // return value decides.
    std::string code = "old";
    EXPECT_FALSE(GetInstalledProductCode("/nonexistent/Zyrhold.app", code));
    EXPECT_EQ(code, "old");
}

TEST_F(PatcherProductTest, KnownExecutableNameComesAfterTheLastSlash)
{
    GameFolder game;
    game.WriteBundleInfo({"0.0.1.8810", "", ""});
    std::string code;
    EXPECT_TRUE(ProductCodeFromKnownExecutable(game.BundlePath(), code));
    EXPECT_EQ(code, "ZyrT");
    // A trailing '/' makes the whole path the name.
    EXPECT_FALSE(ProductCodeFromKnownExecutable(game.BundlePath() + "/", code));
    // The code still held "ZyrT" from the first call, so the empty string proves that a miss
    // clears it.
    EXPECT_EQ(code, "");
    EXPECT_FALSE(ProductCodeFromKnownExecutable("", code));
}

// ---------------------------------------------------------------------------
// CompareVersion

TEST_F(PatcherProductTest, CompareVersionFileAndProductForms)
{
    // Stands for the check functions in the table; the loop below maps each value to its function.
    enum Check { lessThan, equalTo, notEqualTo };
    struct Case {
        const char* name;
        BundleInfo info;
        std::string parameters;
        bool product;
        Check check;
        int level;
        std::string message;       // "" for SUCCESS
        // The installed version after masking, which is what the messages quote too.
        // FormatPatchTitle later shows this same text.
        std::string fromVersion;   // after the call
    };
    // The placeholder and the quotes belong to the parameter syntax. The messages below show the
    // bare file name without them.
    const std::string prefixed = "\"$(InstallPath)\\Zyrhold.app\" ";
    const Case cases[] = {
        {"quoted name with the install-path prefix", {"2.0.0.6120", "", ""},
         prefixed + "2.0.0.6120 255.255.255.65535", false, equalTo, SUCCESS, "", "2.0.0.6120"},
        {"unquoted name", {"2.0.0.6120", "", ""}, "Zyrhold.app 2.0.0.6120 255.255.255.65535", false, equalTo,
         SUCCESS, "", "2.0.0.6120"},
        {"mask keeps the low bits of the installed version", {"258.513.770.70000", "", ""},
         prefixed + "2.1.2.4464 255.255.255.65535", false, equalTo, SUCCESS, "", "2.1.2.4464"},
        {"hexadecimal mask", {"258.513.770.70000", "", ""}, prefixed + "2.1.2.4464 0xFF.0XFF.0xff.0xFFFF", false,
         equalTo, SUCCESS, "", "2.1.2.4464"},
        {"the expected version is not masked", {"258.1.1.1", "", ""}, prefixed + "258.1.1.1 255.255.255.255",
         false, equalTo, ERROR,
         "Zyrhold.app must be version 258.1.1.1, but you have the older 2.1.1.1.", "2.1.1.1"},
        {"a leading zero is decimal", {"2.10.8.0", "", ""}, prefixed + "2.010.08.0 0xFFFFFFFF.255.255.255", false,
         equalTo, SUCCESS, "", "2.10.8.0"},
        {"less than with equal versions", {"2.0.0.0", "", ""}, prefixed + "2.0.0.0 255.255.255.65535", false,
         lessThan, ERROR, "Zyrhold.app must be older than version 2.0.0.0, but you have 2.0.0.0.", "2.0.0.0"},
        {"less than with an older version", {"1.9.9.9", "", ""}, prefixed + "2.0.0.0 255.255.255.65535", false,
         lessThan, SUCCESS, "", "1.9.9.9"},
        {"equal to, older installed", {"2.0.0.6000", "", ""}, prefixed + "2.0.0.6120 255.255.255.65535", false,
         equalTo, ERROR, "Zyrhold.app must be version 2.0.0.6120, but you have the older 2.0.0.6000.", "2.0.0.6000"},
        {"equal to, newer installed", {"2.0.1.6200", "", ""}, prefixed + "2.0.0.6120 255.255.255.65535", false,
         equalTo, ERROR, "Zyrhold.app must be version 2.0.0.6120, but you have the newer 2.0.1.6200.", "2.0.1.6200"},
        {"not equal to, equal", {"2.0.0.6120", "", ""}, prefixed + "2.0.0.6120 255.255.255.65535", false,
         notEqualTo, ERROR, "This patch cannot be applied to Zyrhold.app version 2.0.0.6120.", "2.0.0.6120"},
        {"not equal to, different", {"2.0.0.6121", "", ""}, prefixed + "2.0.0.6120 255.255.255.65535", false,
         notEqualTo, SUCCESS, "", "2.0.0.6121"},
        {"product version reader", {"", "3.0.2.8870", ""}, prefixed + "3.0.2.8870 255.255.255.65535", true,
         equalTo, SUCCESS, "", "3.0.2.8870"},
        {"text after the mask is ignored", {"2.0.0.0", "", ""}, prefixed + "2.0.0.0 255.255.255.255 and more",
         false, equalTo, SUCCESS, "", "2.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared between rows; without this, a call that stored nothing could pass on the version
        // left by the row before.
        Generator().fromVersionText.clear();
        GameFolder game;
        game.WriteBundleInfo(c.info);
        const VersionCheck check = c.check == lessThan  ? CheckVersionLessThan
                                   : c.check == equalTo ? CheckVersionEqualTo
                                                        : CheckVersionNotEqualTo;
        InstallerStatus status = CompareVersion(
            game.InstallPath(), c.parameters, c.product ? ReadRequirementProductVersion : ReadRequirementFileVersion,
            check);
        EXPECT_EQ(status.GetLevel(), c.level) << status.GetMessage();
        EXPECT_EQ(status.GetMessage(), c.message);
        // The version is stored even when the check fails: an installed 2.0.0.6000 against a
        // required 2.0.0.6120 is an ERROR and still leaves 2.0.0.6000 here.
        EXPECT_EQ(Generator().fromVersionText, c.fromVersion);
    }
}

TEST_F(PatcherProductTest, CompareVersionRefusesParametersItCannotRead)
{
    // One character over the limit of 255 that is accepted at the end of this test.
    const std::string longName(256, 'a');
    // 32 characters whose value is just 1, so the refusal must come from the length of the field
    // and not from its size as a number.
    const std::string longField = std::string(31, '0') + "1";
    // A complete text has nine fields: the name, four version numbers and four mask numbers.
    // 4294967296 and 0x100000000 are both 2 to the power of 32, one more than a field can hold.
    // "0x" without digits, a sign and an empty field are refused as well.
    const std::string parameters[] = {
        "Zyrhold.app 2.0.0.0 255.255.255",              // fewer than 9 fields
        "Zyrhold.app 2.0.0.0",                          // no mask
        "Zyrhold.app",                                  // no versions
        "",                                             // nothing
        "\"Zyrhold.app 2.0.0.0 255.255.255.255",        // no closing quote
        longName + " 2.0.0.0 255.255.255.255",          // name of 256 characters
        "\"" + longName + "\" 2.0.0.0 255.255.255.255", // quoted, too
        "Zyrhold.app 2." + longField + ".0.0 255.255.255.255", // field of 32 characters
        "Zyrhold.app 2.0.0.4294967296 255.255.255.255", // beyond 32 bits
        "Zyrhold.app 2.0.0.0 255.255.255.0x100000000",
        "Zyrhold.app 2.0.0.1x 255.255.255.255",         // not a number
        "Zyrhold.app 2.-1.0.0 255.255.255.255",
        "Zyrhold.app 2.0x.0.0 255.255.255.255",
        "Zyrhold.app 2..0.0 255.255.255.255",
    };
    GameFolder game;
    // The bundle is readable, so an ERROR in the loop is about the parameters and not about the
    // file.
    game.WriteBundleInfo({"2.0.0.0", "", ""});
    for (const std::string& text : parameters) {
        SCOPED_TRACE(text);
        // Parsing comes before the version is stored, so a refused text must leave the earlier
        // version in place.
        Generator().fromVersionText = "before";
        InstallerStatus status =
            CompareVersion(game.InstallPath(), text, ReadRequirementFileVersion, CheckVersionEqualTo);
        EXPECT_EQ(status.GetLevel(), ERROR);
        // The text is quoted back unchanged, its own quotes included. Unlike the read error, this
        // message carries no " (CompareVersion)" at the end.
        EXPECT_EQ(status.GetMessage(), "Unrecognized version parameters: \"" + text + "\". " + k_contact);
        EXPECT_EQ(Generator().fromVersionText, "before");
    }

    // The limits themselves are accepted: a 255-character name (then not
    // found) and fields of 31 characters and of 32 bits.
    const std::string name255(255, 'a');
    InstallerStatus status = CompareVersion(game.InstallPath(), name255 + " 2.0.0.0 255.255.255.255",
                                            ReadRequirementFileVersion, CheckVersionEqualTo);
    // A read error instead of "Unrecognized version parameters" shows that the name passed the
    // parser and failed only at the disk. The path is shown with '/', although the install path
    // was given with '\'.
    EXPECT_EQ(status.GetMessage(), "There was an error reading \"" + game.Folder() + "/" + name255 + "\". " +
                                       k_contact + " (CompareVersion)");
    status = CompareVersion(game.InstallPath(),
                            "Zyrhold.app 2." + std::string(30, '0') + "0.0.0 255.255.255.4294967295",
                            ReadRequirementFileVersion, CheckVersionEqualTo);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
}

TEST_F(PatcherProductTest, CompareVersionOfAnUnreadableBundle)
{
    GameFolder game;
    // The file is there but cannot be parsed. That must give the same read error as a missing
    // file, and no version may be stored.
    game.WriteBundleDocument("this is not a property list");
    Generator().fromVersionText = "before";
    InstallerStatus status = CompareVersion(game.InstallPath(), "\"$(InstallPath)\\Zyrhold.app\" 2.0.0.0 255.255.255.255",
                                            ReadRequirementFileVersion, CheckVersionEqualTo);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage(), "There was an error reading \"" + game.Folder() + "/Zyrhold.app\". " +
                                       k_contact + " (CompareVersion)");
    EXPECT_EQ(Generator().fromVersionText, "before");
}

// This form takes a component name in place of a version reader, and its parameters have no file
// name: eight numbers are expected, so a leading "Zyrhold.app" is refused. Well-formed numbers
// still end in a read error.
TEST_F(PatcherProductTest, CompareVersionComponentFormAlwaysFails)
{
    GameFolder game;
    // No file name follows the folder, hence the '/' right before the closing quote.
    const std::string readError =
        "There was an error reading \"" + game.Folder() + "/\". " + k_contact + " (CompareVersion)";
    struct Case {
        const char* parameters;
        bool parses;
    };
    const Case cases[] = {
        {"1.0.0.0 255.255.255.255", true},
        {"0.0.0.0 0.0.0.0", true},
        {"1.0.0.0", false},
        {"1.0.0 255.255.255.255", false},
        {"Zyrhold.app 1.0.0.0 255.255.255.255", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        // "Not equal" is the check a missing version would pass most easily, so the ERROR shows
        // that no comparison decides the result. The component's name does not appear in the
        // message.
        InstallerStatus status = CompareVersion(game.InstallPath(), c.parameters, std::string("Tools"),
                                                CheckVersionNotEqualTo);
        EXPECT_EQ(status.GetLevel(), ERROR);
        EXPECT_EQ(status.GetMessage(), c.parses ? readError
                                                : std::string("Unrecognized version parameters: \"") + c.parameters +
                                                      "\". " + k_contact);
    }
}

// ---------------------------------------------------------------------------
// Texts

TEST_F(PatcherProductTest, PatchTitleEscapesTheVersionsAndKeepsTheName)
{
    // The conversion signs would be replaced or would crash if the name were ever used as a format
    // string; they have to come out as they went in.
    InstallerProductData.SetSymbol("ProductName", "Zyrhold %s%n");
    Generator().fromVersionText = "2.0.0.6120";
    // The title is markup with its own span tags, so a version containing '<', '"' or '&' would
    // break it unless escaped before it is inserted.
    Generator().targetVersionText = "<b>3.0\"&</b>";
    EXPECT_EQ(FormatPatchTitle(), "Zyrhold %s%n (<span class=\"ver\">2.0.0.6120</span> - "
                                  "<span class=\"ver\">&lt;b&gt;3.0&quot;&amp;&lt;/b&gt;</span>)");
}

TEST_F(PatcherProductTest, DescribeInstallStep)
{
    // Matches no extension, so the first call is sure to produce a text. The function itself then
    // stores the extension here for comparison with the next call.
    std::string remembered = "<none>";
    std::string text = "unchanged";
    // Only the last part of the path is shown; the folders in front of it are dropped.
    EXPECT_TRUE(DescribeInstallStep("KRV", remembered, "Data\\enUS\\patch-enUS.KRV", text));
    EXPECT_EQ(text, "Installing game data into patch-enUS.KRV");
    EXPECT_EQ(remembered, "KRV");

    // The same extension in other letter case gives no new text.
    text = "unchanged";
    // The file is a different one, yet the extension alone decides. The text on display therefore
    // goes on naming the first file of a run with the same extension.
    EXPECT_FALSE(DescribeInstallStep("krv", remembered, "Data\\patch.KRV", text));
    EXPECT_EQ(text, "unchanged");
    EXPECT_EQ(remembered, "KRV");

    // An extension without its own text; the meaning is plain text, so a
    // '%' in it stays; the result is XML-escaped.
    EXPECT_TRUE(DescribeInstallStep("xml", remembered, "Interface\\Login & Logout.xml", text));
    EXPECT_EQ(text, "Installing files into Login &amp; Logout.xml");
    // The text is found for "txt" under a symbol name ending in TXT.
    InstallerLocalization.SetSymbol("MeaningOfExtensionTXT", "100%s <notes>");
    EXPECT_TRUE(DescribeInstallStep("txt", remembered, "Notes.txt", text));
    EXPECT_EQ(text, "Installing 100%s &lt;notes&gt; into Notes.txt");

    // Without even the unknown-extension text, the missing symbol shows.
    InstallerLocalization.Clear();
    // The meaning is looked up first and its missing-symbol form, <UnknownExtension>, is then
    // inserted into the sentence, which is missing too. Escaping comes last and once, so '<'
    // appears as &lt; and not as &amp;lt;.
    EXPECT_TRUE(DescribeInstallStep("bin", remembered, "a.bin", text));
    EXPECT_EQ(text, "&lt;Installing&lt;UnknownExtension&gt;Intoa.bin&gt;");
}

TEST_F(PatcherProductTest, ReadDecimalNumber)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Reads a leading number and ignores what follows, so "7abc" is 7, and text without a number
    // is 0 and still succeeds. Failure means out of range: 2147483648 is one too many, while
    // -2147483648 still fits. A leading zero does not select octal.
    const Case cases[] = {
        {"5", true, 5},           {" 12 ", true, 12},         {"7abc", true, 7},
        {"abc", true, 0},         {"", true, 0},              {"-3", true, -3},
        {"+4", true, 4},          {"010", true, 10},          {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"-2147483648", true, INT32_MIN}, {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t value = 0;
        EXPECT_EQ(ReadDecimalNumber(c.text, value), c.ok);
        // What the output holds after a failure is left open, so callers must look at the return
        // value first.
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
}

} // namespace
