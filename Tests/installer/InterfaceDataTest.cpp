/*
 * Checks how Engine::Unpack copies the members below one archive folder into the temporary data
 * folder. A test builds an archive on disk, points a product-data symbol at it, calls Unpack, and
 * then compares the returned status, the files that landed and the calls the bridge recorded. The
 * symbol text has three fields split by colons: the disc's display name, its volume and the
 * archive's path on it. Product data, the symbol table and the engine's memory of folders already
 * unpacked outlive a single test, so the fixture resets them before each one.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Engine/InterfaceData.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "StringUtilities.h"
#include "Support/GoldenText.h"
#include "Support/OggMaker.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "archive/Support/ArchiveBuilder.h"

namespace File = Varnholt::File;
namespace Karvo = Varnholt::Karvo;
using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::BuilderMember;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;
using Varnholt::Test::TextBytes;
using VarnholtTest::ReadFileBytes;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper. The test
// is marked as failed, but its body runs on.
void WriteArchive(const std::string& path, const Members& members)
{
    ArchiveBuilder builder;
    builder.hashEntries = 64;
    for (const auto& [name, data] : members) builder.Add(name, Bytes(data), Karvo::KRV_FILE_COMPRESSED);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(path, builder.Build()));
}

// Every file below the folder, as paths relative to it ("a/b.txt").
std::set<std::string> FilesBelow(const std::string& folder, const std::string& prefix = "")
{
    std::set<std::string> files;
    DIR* dir = opendir((folder + "/" + prefix).c_str());
    // A folder that cannot be opened gives the same empty set as an empty one, so an empty result
    // does not prove that the folder exists.
    if (dir == nullptr) return files;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Following "." would send the recursion into the same folder again, and ".." would lead
        // out of it.
        if (name == "." || name == "..") continue;
        // The prefix is either empty or ends in a slash, so plain joining works: "img/" and
        // "a.png" give "img/a.png".
        const std::string relative = prefix + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a folder is listed as a plain name
        // and not descended into.
        if (lstat((folder + "/" + relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // Folders are listed too, with a slash at the end. An empty folder left behind
            // therefore shows, and it cannot be mistaken for a file of the same name.
            files.insert(relative + "/");
            for (const std::string& below : FilesBelow(folder, relative + "/")) files.insert(below);
        } else {
            files.insert(relative);
        }
    }
    closedir(dir);
    return files;
}

// The engine's folders and the bridge's disc folders are handed over in this form, with a
// backslash at the end.
std::string Internal(const std::string& folder) { return ToBackslashPath(folder) + "\\"; }

// A bootstrap folder, the run's temporary data folder inside a parent that
// shows whatever lands beside it, the scripted engine and the recording
// bridge, and empty product data.
class InterfaceDataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(File::CreateDirectory(temporary.c_str(), false));
        engine.SetBootstrapPath(Internal(boot.Path()));
        engine.SetTemporaryDataFolder(Internal(temporary));
        InstallerProductData.Clear();
        Symbols.ResetToDefaults();
        // Unpack remembers the installer data folders it has handled. Several tests use
        // "InstallCD\\Notes\\", and without this a later one would get SUCCESS with no file
        // written.
        Engine::ForgetUnpackedFolders();
    }
    void TearDown() override
    {
        InstallerProductData.Clear();
        // The one test that sets this symbol points it into its own temporary folder, so the path
        // must not live on in the table after the test.
        Symbols.SetSymbol("InternalArchive", "");
    }

    // The installer data beside the bootstrap executable.
    void UseInstallerData(const Members& members, const std::string& name = "Data/ui.KRV")
    {
        // The result is ignored because a test may call this helper more than once, and the folder
        // then exists already.
        File::CreateDirectory(boot.File("Data").c_str(), false);
        // With the default name a second call replaces the archive at the same path, which lets
        // one test go through several archives.
        WriteArchive(boot.File(name), members);
        InstallerProductData.SetSymbol("MacOS_InstallerData", ("Disc One:ZYR_DISC:" + ToBackslashPath(name)).c_str());
    }

    size_t CallsOf(const char* function) const { return bridge.CallsOf(function).size(); }

    // The order of these members matters, as they are built from top to bottom and destroyed in
    // reverse. The temporary path needs parent, and each Scoped object is given the object
    // declared just before it, so it goes away while that object still exists.
    TempFolder boot;
    TempFolder parent;
    const std::string temporary = parent.File("T");
    ScriptedEngine engine;
    ScopedEngineServices useEngine{engine};
    RecordingBridge bridge;
    ScopedUIBridge useBridge{bridge};
};

// The asked folder is cut from the front of each name: "InstallCD\\Notes\\img\\a.png" lands as
// "img/a.png", and the folders in between are made on the way.
TEST_F(InterfaceDataTest, FolderArrivesUnderItsRelativeNames)
{
    // Larger than one copy piece, to see the pieces join up.
    const std::vector<uint8_t> big = TextBytes(Engine::k_extractPieceSize + 1000, 3);
    ArchiveBuilder builder;
    builder.hashEntries = 64;
    builder.Add("InstallCD\\Notes\\Notes.html", Bytes("<p>notes</p>"), Karvo::KRV_FILE_COMPRESSED);
    builder.Add("InstallCD\\Notes\\img\\a.png", Bytes("PNG"), Karvo::KRV_FILE_COMPRESSED);
    // A member without data must still produce its file and the folder above it.
    builder.Add("InstallCD\\Notes\\img\\deep\\b.txt", Bytes(""), Karvo::KRV_FILE_COMPRESSED);
    builder.Add("InstallCD\\Notes\\big.bin", big, Karvo::KRV_FILE_COMPRESSED);
    builder.Add("InstallCD\\Other\\x.txt", Bytes("other"), Karvo::KRV_FILE_COMPRESSED);
    // This name begins with "InstallCD\\Notes" but lacks the backslash after it. It would be
    // unpacked if the folder were matched without its closing backslash.
    builder.Add("InstallCD\\NotesToo.txt", Bytes("beside"), Karvo::KRV_FILE_COMPRESSED);
    File::CreateDirectory(boot.File("Data").c_str(), false);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(boot.File("Data/ui.KRV"), builder.Build()));
    InstallerProductData.SetSymbol("MacOS_InstallerData", "Disc One:ZYR_DISC:Data\\ui.KRV");

    const InstallerStatus status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_installerData, 0);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    // The exact set is compared, so a member of a neighbouring folder that slipped in fails the
    // test just as a missing file does.
    EXPECT_EQ(FilesBelow(temporary),
              (std::set<std::string>{"Notes.html", "big.bin", "img/", "img/a.png", "img/deep/", "img/deep/b.txt"}));
    EXPECT_EQ(ReadFileBytes(temporary + "/Notes.html"), "<p>notes</p>");
    EXPECT_EQ(ReadFileBytes(temporary + "/img/deep/b.txt"), "");
    EXPECT_EQ(ReadFileBytes(temporary + "/big.bin"), std::string(big.begin(), big.end()));
    // Found beside the bootstrap executable: no disc was looked for.
    EXPECT_EQ(CallsOf("InstallerFindDisc") + CallsOf("RequestDisc"), 0u);
}

// Each char is turned into uint8_t first, because a signed char of 0x80 or more would spread its
// sign over the higher bytes. The bytes 80 3E 00 00 give 0x3E80, which is 16000. The caller makes
// sure that four bytes exist from the given position on.
uint32_t LittleEndian32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
}

TEST_F(InterfaceDataTest, OggSoundsArriveAsWavFiles)
{
    const std::vector<uint8_t> ogg = Varnholt::Test::OggMaker::MakeOgg(2, 22050, 4000);
    ASSERT_FALSE(ogg.empty());
    // The upper-case ending shows that sounds are recognised whatever the case of their extension.
    UseInstallerData({{"InstallCD\\Unpack\\Sounds\\Click.OGG", std::string(ogg.begin(), ogg.end())},
                      {"InstallCD\\Unpack\\Sounds\\Bad.ogg", "OggS but not really a stream"},
                      {"InstallCD\\Unpack\\Sounds\\Zap.ogg", std::string(ogg.begin(), ogg.end())}});

    // Bad.ogg comes first in name order and stops the unpacking.
    InstallerStatus status = Engine::Unpack("InstallCD\\Unpack\\", 1, Engine::k_mainInterfaceData, 0);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_EQ(status.GetMessage().rfind("Couldn't decompress Ogg data: ", 0), 0u) << status.GetMessage();
    // The folder was made before the decoding failed and stays. Neither a part of Bad.ogg nor the
    // two later sounds are there.
    EXPECT_EQ(FilesBelow(temporary), std::set<std::string>{"Sounds/"});

    UseInstallerData({{"InstallCD\\Unpack\\Sounds\\Click.OGG", std::string(ogg.begin(), ogg.end())}});
    // Unpack can be repeated for the same folder because main interface data is not remembered
    // between calls.
    status = Engine::Unpack("InstallCD\\Unpack\\", 1, Engine::k_mainInterfaceData, 0);
    EXPECT_EQ(status.GetLevel(), SUCCESS) << status.GetMessage();
    EXPECT_EQ(FilesBelow(temporary), (std::set<std::string>{"Sounds/", "Sounds/Click.wav"}));
    const std::string wav = ReadFileBytes(temporary + "/Sounds/Click.wav");
    // The checks below read up to byte 43, so a shorter file has to end the test here.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    // The size field at offset 4 does not count the "RIFF" tag or itself, which are 8 bytes
    // together. In a file of 16044 bytes it holds 16036.
    EXPECT_EQ(LittleEndian32(wav, 4), wav.size() - 8);
    EXPECT_EQ(LittleEndian32(wav, 40), 4000u * 2 * 2);  // every frame, 16-bit stereo

    // The existence test looks at the ".OGG" name: the sound is decoded
    // again, and the WAV file already there is kept.
    std::ofstream(temporary + "/Sounds/Click.wav", std::ios::trunc) << "kept";
    EXPECT_EQ(Engine::Unpack("InstallCD\\Unpack\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(temporary + "/Sounds/Click.wav"), "kept");
    EXPECT_EQ(FilesBelow(temporary), (std::set<std::string>{"Sounds/", "Sounds/Click.wav"}));
}

// A destination that exists is skipped whatever it is, file or folder, and the skip is no error:
// more.txt, which comes after both, still arrives.
TEST_F(InterfaceDataTest, AnythingAlreadyAtADestinationIsKept)
{
    UseInstallerData({{"InstallCD\\Notes\\Notes.html", "new"},
                      {"InstallCD\\Notes\\img", "a member where a folder stands"},
                      {"InstallCD\\Notes\\more.txt", "more"}});
    std::ofstream(temporary + "/Notes.html") << "mine";
    ASSERT_TRUE(File::CreateDirectory((temporary + "/img").c_str(), false));

    // Only the installer data symbol is set, so the preload kind reaches this archive through its
    // fallback.
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_preloadInterfaceData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(temporary + "/Notes.html"), "mine");
    EXPECT_TRUE(File::IsDirectory((temporary + "/img").c_str()));
    EXPECT_EQ(FilesBelow(temporary), (std::set<std::string>{"Notes.html", "img/", "more.txt"}));
}

TEST_F(InterfaceDataTest, InstallerDataFolderIsUnpackedOncePerProcess)
{
    UseInstallerData({{"InstallCD\\Notes\\a.txt", "a"}});
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_installerData, 0).GetLevel(), SUCCESS);
    // The bridge is asked this once for each archive found beside the bootstrap executable, so the
    // count serves as the number of openings throughout this test.
    ASSERT_EQ(CallsOf("InstallerIsPathOnDisc"), 1u);
    // With the file gone, a second unpacking would bring it back and show itself.
    File::Delete((temporary + "/a.txt").c_str());
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_installerData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(CallsOf("InstallerIsPathOnDisc"), 1u);  // not opened again
    EXPECT_FALSE(File::IsPlainFile((temporary + "/a.txt").c_str()));

    // The other kinds unpack every time.
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), SUCCESS);
    // One opening from the installer data above plus two from the main interface data.
    EXPECT_EQ(CallsOf("InstallerIsPathOnDisc"), 3u);

    // A folder whose unpacking failed after the archive opened is not tried
    // again either.
    UseInstallerData({{"InstallCD\\Bad\\..\\evil", "x"}}, "Data/bad.KRV");
    // The archive opens, but the member's name below the folder is "..\\evil", which is refused.
    // The folder already counts as handled by then, so the next call returns SUCCESS without
    // opening anything and the count rises only from 3 to 4.
    EXPECT_EQ(Engine::Unpack("InstallCD\\Bad\\", 1, Engine::k_installerData, 0).GetLevel(), ERROR);
    EXPECT_EQ(Engine::Unpack("InstallCD\\Bad\\", 1, Engine::k_installerData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(CallsOf("InstallerIsPathOnDisc"), 4u);

    // One that could not be opened is.
    InstallerProductData.SetSymbol("MacOS_InstallerData", "Disc One:ZYR_DISC:Data\\missing.KRV");
    // A remembered folder would give SUCCESS on the second call. CANCEL both times shows that the
    // opening was tried again.
    EXPECT_EQ(Engine::Unpack("InstallCD\\Gone\\", 1, Engine::k_installerData, 0).GetLevel(), CANCEL);
    EXPECT_EQ(Engine::Unpack("InstallCD\\Gone\\", 1, Engine::k_installerData, 0).GetLevel(), CANCEL);
}

TEST_F(InterfaceDataTest, EachKindFallsBackToTheInstallerDataThenTheInternalArchive)
{
    File::CreateDirectory(boot.File("Data").c_str(), false);
    // Each archive holds the same member, with the archive's own short name as its text, so the
    // unpacked file tells which archive was used.
    for (const char* which : {"preload", "main", "installer", "internal"})
        WriteArchive(boot.File(std::string("Data/") + which + ".KRV"), {{"InstallCD\\Which\\name.txt", which}});
    // This symbol lives in the general symbol table and holds a plain full path, without the disc
    // name and volume fields of the product data.
    Symbols.SetSymbol("InternalArchive", (boot.File("Data/internal.KRV")).c_str());

    // A row gives the kind, which of the three symbols are set, and the archive that must win.
    // Kind 1 tries the preload data, kind 2 the main data, and both then go to the installer data,
    // where kind 3 starts. With preload missing, the row {1, false, true, true} therefore expects
    // "installer" and not "main". The internal archive comes last.
    struct Case {
        int kind;
        bool preload, main, installer;
        const char* expected;
    } cases[] = {
        {1, true, true, true, "preload"},      {2, true, true, true, "main"},
        {3, true, true, true, "installer"},    {1, false, true, true, "installer"},
        {2, true, false, true, "installer"},   {1, false, false, false, "internal"},
        {2, false, false, false, "internal"},  {3, true, true, false, "internal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << c.preload << c.main << c.installer);
        InstallerProductData.Clear();
        if (c.preload) InstallerProductData.SetSymbol("MacOS_PreloadUIData", "P:V:Data\\preload.KRV");
        if (c.main) InstallerProductData.SetSymbol("MacOS_MainUIData", "M:V:Data\\main.KRV");
        if (c.installer) InstallerProductData.SetSymbol("MacOS_InstallerData", "I:V:Data\\installer.KRV");
        // An existing destination is kept, so the file of the case before would otherwise be read
        // as the result of this one.
        File::Delete((temporary + "/name.txt").c_str());
        // Kind 3 occurs in two rows with the same folder. Without this the second would return
        // SUCCESS with nothing unpacked.
        Engine::ForgetUnpackedFolders();
        EXPECT_EQ(Engine::Unpack("InstallCD\\Which\\", 1, c.kind, 0).GetLevel(), SUCCESS);
        EXPECT_EQ(ReadFileBytes(temporary + "/name.txt"), c.expected);
    }

    // A symbol that expands to nothing counts as missing.
    InstallerProductData.Clear();
    InstallerProductData.SetSymbol("MacOS_MainUIData", "");
    InstallerProductData.SetSymbol("MacOS_InstallerData", "I:V:Data\\installer.KRV");
    File::Delete((temporary + "/name.txt").c_str());
    EXPECT_EQ(Engine::Unpack("InstallCD\\Which\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(temporary + "/name.txt"), "installer");
}

TEST_F(InterfaceDataTest, ArchiveOnADiscIsLookedUpAmongTheMountedDiscsFirst)
{
    // The bootstrap folder is on a disc; the disc the data names is mounted
    // elsewhere.
    TempFolder disc;
    File::CreateDirectory(disc.File("Data").c_str(), false);
    WriteArchive(disc.File("Data/ui.KRV"), {{"InstallCD\\Notes\\a.txt", "from the disc"}});
    // Both archives exist and hold different texts, so the test shows which one is preferred and
    // not merely which one can be found.
    UseInstallerData({{"InstallCD\\Notes\\a.txt", "beside"}});
    // This makes the bridge regard the bootstrap folder as lying on a disc, which is what sends
    // Unpack to look for the named disc.
    bridge.SetDiscMount(boot.Path() + "/");
    bridge.SetDisc("ZYR_DISC", "Data\\ui.KRV", Internal(disc.Path()));

    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_installerData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(temporary + "/a.txt"), "from the disc");
    ASSERT_EQ(CallsOf("InstallerIsPathOnDisc"), 1u);
    // The question is asked about the archive's full path, with the symbol's backslashes turned
    // into slashes, and not about the bootstrap folder.
    EXPECT_EQ(bridge.CallsOf("InstallerIsPathOnDisc")[0].arguments[0], boot.File("Data/ui.KRV"));
    EXPECT_EQ(CallsOf("RequestDisc"), 0u);
}

// Nothing lies beside the bootstrap executable and no disc is mounted, so the search ends with
// asking the user.
TEST_F(InterfaceDataTest, MissingDiscIsRequested)
{
    TempFolder disc;
    File::CreateDirectory(disc.File("Data").c_str(), false);
    WriteArchive(disc.File("Data/ui.KRV"), {{"InstallCD\\Notes\\a.txt", "inserted"}});
    InstallerProductData.SetSymbol("MacOS_InstallerData", "Disc One:ZYR_DISC:Data\\ui.KRV");

    // Cancelled: CANCEL with an empty text, nothing opened.
    bridge.ScriptDiscAnswers({""});
    InstallerStatus status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0);
    // The whole status is compared, since a cancelled request must not carry an error text.
    EXPECT_EQ(status, InstallerStatus(CANCEL, ""));
    EXPECT_TRUE(FilesBelow(temporary).empty());
    ASSERT_EQ(CallsOf("InstallerFindDisc"), 1u);
    // The lookup gets the volume and the path. The request below also gets the display name, which
    // comes first in the symbol but last in the call.
    EXPECT_EQ(bridge.CallsOf("InstallerFindDisc")[0].arguments, (std::vector<std::string>{"ZYR_DISC", "Data\\ui.KRV"}));
    ASSERT_EQ(CallsOf("RequestDisc"), 1u);
    EXPECT_EQ(bridge.CallsOf("RequestDisc")[0].arguments,
              (std::vector<std::string>{"ZYR_DISC", "Data\\ui.KRV", "Disc One"}));

    // Inserted: the archive on it is opened.
    bridge.ScriptDiscAnswers({Internal(disc.Path())});
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), SUCCESS);
    EXPECT_EQ(ReadFileBytes(temporary + "/a.txt"), "inserted");

    // Fields that are missing are empty.
    InstallerProductData.SetSymbol("MacOS_InstallerData", "Only a name");
    bridge.ScriptDiscAnswers({""});
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), CANCEL);
    // Text without a colon is all display name, which leaves volume and path empty. The bridge has
    // recorded the earlier requests as well, hence the last entry.
    EXPECT_EQ(bridge.CallsOf("RequestDisc").back().arguments, (std::vector<std::string>{"", "", "Only a name"}));
}

TEST_F(InterfaceDataTest, UnsafeMemberNameEndsTheUnpackingAndWritesNothingForIt)
{
    // The names climb out directly, begin at the root, or climb out after entering a folder, with
    // either kind of slash. ".\\dot" would stay inside the folder but is refused all the same.
    for (const char* name : {"..\\evil", "\\abs", "a\\..\\..\\b", ".\\dot", "a/../../b"}) {
        SCOPED_TRACE(name);
        UseInstallerData({{std::string("InstallCD\\Notes\\") + name, "x"}});
        const InstallerStatus status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0);
        // The status carries the name as it stands in the archive after the asked folder, not the
        // full member name.
        EXPECT_EQ(status, Engine::UnsafeNameStatus(name));
        EXPECT_NE(status.GetMessage().find("(ExtractKRVFile)"), std::string::npos);
        // Looking at the parent reveals a file that landed beside the data folder. The data folder
        // itself is empty, so not even the folder "a" was made before the name was refused.
        EXPECT_EQ(FilesBelow(parent.Path()), std::set<std::string>{"T/"});
    }
}

TEST_F(InterfaceDataTest, EmptyFolderDamagedListingAndDamagedArchive)
{
    UseInstallerData({{"InstallCD\\Other\\a.txt", "a"}});
    // A folder without members is a success with no text, not an error.
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0), InstallerStatus(SUCCESS));
    EXPECT_TRUE(FilesBelow(temporary).empty());

    // A name list that leaves out a member of the archive.
    ArchiveBuilder builder;
    builder.Add("InstallCD\\Notes\\a.txt", Bytes("a"), Karvo::KRV_FILE_COMPRESSED);
    builder.Add("InstallCD\\Notes\\unnamed.txt", Bytes("u"), Karvo::KRV_FILE_COMPRESSED);
    builder.overrideListFile = true;
    builder.listFileText = "InstallCD\\Notes\\a.txt\r\n";
    // This overwrites the archive written above, and the product data still points at its path.
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(boot.File("Data/ui.KRV"), builder.Build()));
    InstallerStatus status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0);
    EXPECT_EQ(status.GetLevel(), ERROR);
    // Error texts end with the wrapper method that failed. Here the archive opened and the listing
    // broke, while the next case fails in KRVArchive::Open.
    EXPECT_NE(status.GetMessage().find("(KRVEnumerator::"), std::string::npos) << status.GetMessage();

    // Not an archive at all.
    std::ofstream(boot.File("Data/ui.KRV"), std::ios::trunc) << "not an archive";
    status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_NE(status.GetMessage().find("(KRVArchive::Open)"), std::string::npos) << status.GetMessage();
}

TEST_F(InterfaceDataTest, FailedMemberKeepsEarlierFilesAndLeavesNoPartialFile)
{
    ArchiveBuilder builder;
    builder.hashEntries = 64;
    builder.Add("InstallCD\\Notes\\a.txt", Bytes("a"), Karvo::KRV_FILE_COMPRESSED);
    BuilderMember damaged{"InstallCD\\Notes\\b.bin", TextBytes(5000, 2), Karvo::KRV_FILE_COMPRESSED};
    // The damage lies in one member's checksums, so the archive still opens and lists, and the
    // failure comes only when b.bin is read.
    damaged.checksums = BuilderMember::Checksums::Corrupt;
    builder.Add(damaged);
    builder.Add("InstallCD\\Notes\\c.txt", Bytes("c"), Karvo::KRV_FILE_COMPRESSED);
    File::CreateDirectory(boot.File("Data").c_str(), false);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(boot.File("Data/ui.KRV"), builder.Build()));
    InstallerProductData.SetSymbol("MacOS_InstallerData", "Disc One:ZYR_DISC:Data\\ui.KRV");

    const InstallerStatus status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0);
    EXPECT_EQ(status.GetLevel(), ERROR);
    // The listing runs in name order: a.txt came before the damaged member,
    // c.txt was never reached.
    EXPECT_EQ(FilesBelow(temporary), std::set<std::string>{"a.txt"});
}

// A file standing where a parent folder is needed is an error, unlike a file at the destination
// itself, which is simply kept.
TEST_F(InterfaceDataTest, FolderThatCannotBeMadeIsReported)
{
    UseInstallerData({{"InstallCD\\Notes\\sub\\a.txt", "a"}});
    std::ofstream(temporary + "/sub") << "a file in the way";
    const InstallerStatus status = Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0);
    EXPECT_EQ(status.GetLevel(), ERROR);
    EXPECT_NE(status.GetMessage().find("(ExtractKRVFile)"), std::string::npos);

    // Without a temporary data folder nothing is written anywhere.
    engine.SetTemporaryDataFolder("");
    EXPECT_EQ(Engine::Unpack("InstallCD\\Notes\\", 1, Engine::k_mainInterfaceData, 0).GetLevel(), ERROR);
}

}  // namespace
