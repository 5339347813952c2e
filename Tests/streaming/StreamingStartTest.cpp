// Streaming's start: where the manifests' names resolve, the working
// directory, the messages of a start that cannot be made, what a failed start
// leaves, the attribute switch, a start after a stop, and the repair journal.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Streaming/Layer/FileKey.h"
#include "Streaming/Layer/FileStackStreaming.h"
#include "Streaming/Manifests/Manifests.h"
#include "Streaming/Storage/StorageRecord.h"
#include "Streaming/Storage/StorageWriter.h"
#include "Streaming/Streaming.h"
#include "Support/StreamingServerFolder.h"
#include "System/Error/Error.h"
#include "System/File/StreamingSeam.h"

namespace
{

namespace File = Varnholt::File;
using namespace FileStack_Streaming;

// A failed getcwd gives an empty string, which then fails the comparison with the folder instead
// of crashing on a null pointer.
std::string WorkingDirectory()
{
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// Walks the whole error chain, because other errors may have been recorded around the wanted one.
// The null check has to come before the comparison, since a std::string cannot be compared with a
// null pointer. The text must match exactly.
bool HasMessage(const std::string& message)
{
    for (const Varnholt::Error::ErrorRecord* record = Varnholt::Error::GetErrorChain(); record != nullptr;
         record = record->next)
        if (record->source == Varnholt::Error::kSourceStreaming && record->message != nullptr &&
            message == record->message)
            return true;
    return false;
}

// The tests start and stop streaming within one process, so each has to consider what an earlier
// start left in the registry, the key cache and the working directory.
class StreamingStart : public Varnholt::Test::StreamingServerFolder
{
protected:
    // True when the registry holds a file item for the path.
    static bool Knows(const std::string& path) { return Manifests::FindFile(GetFileKey(path.c_str())) != nullptr; }

    // The pieces are joined as they are, so extra has to consist of whole lines that end in a
    // newline. The one file item is always 100 bytes long.
    std::string Manifest(const std::string& fileName, const std::string& extra = "") const
    {
        return ServerLines() + extra + FileLines(fileName, 100);
    }
};

// One way to start streaming, with the folder the item must then resolve to. The message is
// checked only when one is given.
struct StartCase
{
    const char* name;
    const char* subfolder;     // where the manifest lies ("" the folder itself)
    bool asUrl;                // fetched from the server instead
    const char* dataFolder;    // null, or a name in the folder
    bool makeDataFolder;
    const char* itemFolder;    // where the item "data.bin" then lies, relative to the folder
    const char* message;       // recorded with source 20, or null
};

// A data folder that does not exist does not stop the start: the names fall back to the manifest's
// own folder and only a message is recorded.
const StartCase k_startCases[] = {
    {"beside the manifest", "game", false, nullptr, false, "game", nullptr},
    {"URL: the working directory", "", true, nullptr, false, "", nullptr},
    {"data folder replaces it", "game", false, "data", true, "data", nullptr},
    {"missing data folder", "game", false, "absent", false, "game",
     "InitializeStreaming - Invalid data path specified"},
};

TEST_F(StreamingStart, ManifestNamesResolveAgainstTheRightFolder)
{
    for (const StartCase& c : k_startCases)
    {
        SCOPED_TRACE(c.name);
        // Emptying the chain keeps a message from an earlier case from satisfying the check of
        // this one.
        Varnholt::Error::SetErrorChain(nullptr);
        std::string manifest;
        if (c.asUrl)
        {
            m_server.AddResource("/game.mfil", Manifest("data.bin"));
            manifest = m_server.Url("/game.mfil");
        }
        else
        {
            ::mkdir(InFolder(c.subfolder).c_str(), 0700);
            manifest = WriteText(std::string(c.subfolder) + "/game.mfil", Manifest("data.bin"));
        }
        // The string is kept in a variable because the call below receives a pointer into it.
        std::string dataFolder = c.dataFolder != nullptr ? InFolder(c.dataFolder) : "";
        if (c.makeDataFolder)
            ::mkdir(dataFolder.c_str(), 0700);
        // Without a data folder the argument is null, not the empty string held in dataFolder.
        ASSERT_TRUE(InitializeStreaming(manifest.c_str(), nullptr, nullptr,
                                        c.dataFolder != nullptr ? dataFolder.c_str() : nullptr, false));
        EXPECT_TRUE(IsStreamingActive());
        // Resolving the names must not move the process: the working directory is the test's
        // folder again after the start.
        EXPECT_EQ(WorkingDirectory(), Folder());
        // An empty item folder stands for the test folder itself, taken directly so that a single
        // slash comes before data.bin.
        const std::string itemFolder = c.itemFolder[0] != '\0' ? InFolder(c.itemFolder) : Folder();
        EXPECT_TRUE(Knows(itemFolder + "/data.bin"));
        if (c.message != nullptr) {
            EXPECT_TRUE(HasMessage(c.message));
        }
        // Both calls are needed before the next case, because a start while streaming is active
        // loads no manifest and the case would then look at the old registry.
        ShutdownStreaming();
        Testing::ResetStreamingGlobals();
    }
}

TEST_F(StreamingStart, SecondStartWhileActiveLoadsNothing)
{
    ASSERT_TRUE(StartStreaming(Manifest("first.bin")));
    const std::string second = WriteText("second.mfil", Manifest("second.bin"));
    // The second start answers true although it ignores its manifest, so the result does not say
    // whose manifest is in use.
    EXPECT_TRUE(InitializeStreaming(second.c_str(), nullptr, nullptr, nullptr, false));
    EXPECT_TRUE(Knows(InFolder("first.bin")));
    EXPECT_FALSE(Knows(InFolder("second.bin")));
}

TEST_F(StreamingStart, ManifestThatDoesNotLoadLeavesNothingBehind)
{
    ::mkdir(InFolder("game").c_str(), 0700);
    // One manifest does not exist, and the other names an item but cannot be loaded. The empty
    // registry checked below shows that the item is not kept.
    const std::vector<std::string> manifests = {InFolder("game/missing.mfil"),
                                                WriteText("game/bad.mfil", "file=x.bin\nsize=12")};
    for (const std::string& manifest : manifests)
    {
        SCOPED_TRACE(manifest);
        Varnholt::Error::SetErrorChain(nullptr);
        EXPECT_FALSE(InitializeStreaming(manifest.c_str(), nullptr, nullptr, nullptr, false));
        EXPECT_TRUE(HasMessage("InitializeStreaming - Could not load manifest"));
        EXPECT_EQ(WorkingDirectory(), Folder());
        EXPECT_FALSE(IsStreamingActive());
        EXPECT_FALSE(StorageStarted());
        EXPECT_TRUE(Manifests::Instance()->files.empty());
        // An empty key here means that the failed start took its key cache down again.
        EXPECT_EQ(GetFileKey(InFolder("x.bin").c_str()), ""); // no key cache
    }
    // A later start begins clean.
    ASSERT_TRUE(StartStreaming(Manifest("good.bin")));
    EXPECT_TRUE(Knows(InFolder("good.bin")));
    EXPECT_FALSE(Knows(InFolder("game/x.bin")));
}

TEST_F(StreamingStart, StorageThatCannotBeKeptFailsTheStart)
{
    const std::string manifest = WriteText("game.mfil", Manifest("data.bin"));
    const std::string storage = InFolder("absent.storage");
    Varnholt::Error::SetErrorChain(nullptr);
    // The last argument asks to keep existing storage. The storage file is absent, so there is
    // nothing to keep and the start fails, after the manifest had already been found good.
    EXPECT_FALSE(InitializeStreaming(manifest.c_str(), storage.c_str(), nullptr, nullptr, true));
    EXPECT_TRUE(HasMessage("InitializeStreaming - Could not initialize storage"));
    EXPECT_EQ(WorkingDirectory(), Folder());
    EXPECT_FALSE(IsStreamingActive());
    EXPECT_FALSE(StorageStarted());
    // The manifest itself loads, as the second start below shows, so its items have to be removed
    // again when the storage fails.
    EXPECT_TRUE(Manifests::Instance()->files.empty());
    // Without keepExisting the start goes on in part-file mode.
    EXPECT_TRUE(InitializeStreaming(manifest.c_str(), storage.c_str(), nullptr, nullptr, false));
    EXPECT_TRUE(IsStreamingActive());
}

TEST_F(StreamingStart, InstanceSuffixNamesThePartFiles)
{
    const std::string manifest = WriteText("game.mfil", Manifest("data.bin"));
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), nullptr, "7", nullptr, false));
    // The part file is looked for only after an open. With the suffix "7", data.bin becomes
    // data.bin.7.part.
    File::FileHandle* handle = OpenRead(InFolder("data.bin"));
    ASSERT_NE(handle, nullptr);
    struct stat status;
    EXPECT_EQ(::stat(InFolder("data.bin.7.part").c_str(), &status), 0);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(StreamingStart, AttributeSwitchFollowsTheTrialSetting)
{
    struct Case
    {
        const char* extra;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"parameter=istrial\nvalue=1\n", 1},
        {"parameter=istrial\nvalue=0\n", 0},
        {"", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.extra);
        // The value 7 is neither of the expected ones, so the start has to write the switch even
        // when the result is 0. Without it, a 0 left from before would pass for a working start.
        SkipArchiveAttributes.store(7);
        ASSERT_TRUE(StartStreaming(Manifest("data.bin", c.extra)));
        EXPECT_EQ(StreamingTrialFlag.load(), c.expected);
        EXPECT_EQ(SkipArchiveAttributes.load(), c.expected);
        ShutdownStreaming();
        Testing::ResetStreamingGlobals();
    }
}

TEST_F(StreamingStart, StartAfterAStopReusesTheLayerAndServesAgain)
{
    Serve("data.bin", 100);
    ASSERT_TRUE(StartStreaming(Manifest("data.bin")));
    // Stopping the downloads already makes streaming inactive, but the shutdown still has to
    // follow before the next start.
    StopStreamingDownloads();
    EXPECT_FALSE(IsStreamingActive());
    ShutdownStreaming();
    ASSERT_TRUE(StartStreaming(Manifest("data.bin")));
    // One streaming layer in the chain: the one below it is not streaming's.
    File::FileStack* layer = File::FindLayer(&FileStack_Streaming::Table);
    ASSERT_NE(layer, nullptr);
    // The next pointer is checked first because the line after it reads through it. A second start
    // that added another layer would show streaming's own table there.
    ASSERT_NE(layer->next, nullptr);
    EXPECT_NE(layer->next->prototype, &FileStack_Streaming::Table);
    File::FileHandle* handle = OpenRead(InFolder("data.bin"));
    ASSERT_NE(handle, nullptr);
    std::vector<std::uint8_t> bytes;
    std::uint32_t got = 0;
    // No block is stored by hand in this test, so the read succeeds only if the restarted
    // streaming fetches the bytes from the server.
    EXPECT_TRUE(ReadAt(handle, 0, 100, &bytes, &got));
    EXPECT_TRUE(MatchesContent(bytes, 0));
    EXPECT_TRUE(File::Close(handle));
}

// ---------------------------------------------------------------------------
// The repair journal

void AppendRecord(std::string* out, std::uint8_t digestByte, std::uint64_t value, std::uint32_t first,
                  std::uint32_t last)
{
    // A record is 16 digest bytes, then the value in 8 bytes and first and last in 4 each, lowest
    // byte first. A last of 400 is written as 0x90, 0x01, 0, 0.
    std::uint8_t record[RepairJournal::k_recordSize] = {};
    std::memset(record, digestByte, 16);
    for (int i = 0; i < 8; ++i)
        record[16 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    for (int i = 0; i < 4; ++i)
    {
        record[24 + i] = static_cast<std::uint8_t>(first >> (8 * i));
        record[28 + i] = static_cast<std::uint8_t>(last >> (8 * i));
    }
    // The length is passed explicitly because the record contains zero bytes, at which a plain
    // string append would stop.
    out->append(reinterpret_cast<const char*>(record), sizeof record);
}

TEST_F(StreamingStart, RepairJournalLoadsRecordsUntilAShortReadAndSkipsDuplicates)
{
    std::string head;
    AppendRecord(&head, 1, 10, 1, 100);
    AppendRecord(&head, 2, 20, 2, 200);
    AppendRecord(&head, 1, 30, 3, 400); // its digest is present: skipped
    head += "short";                    // a partial record ends the load
    const std::string path = WriteText("Repair.head", head);
    RepairJournal journal;
    // The partial record at the end does not make the load fail; the records read before it are
    // kept.
    EXPECT_TRUE(journal.Load(path.c_str()));
    EXPECT_EQ(journal.Count(), 2u);
    // The total adds up the last fields of the records kept, 100 + 200. Counting the duplicate too
    // would give 700.
    EXPECT_EQ(journal.Total(), 300u);
    RepairJournal missing;
    // A file that cannot be opened answers false and leaves the journal empty, unlike one that
    // merely ends in the middle of a record.
    EXPECT_FALSE(missing.Load(InFolder("none.head").c_str()));
    EXPECT_EQ(missing.Count(), 0u);
}

TEST_F(StreamingStart, RepairJournalPathsLieBesideTheApplication)
{
    ASSERT_TRUE(StartStreaming(Manifest("data.bin")));
    const RepairJournal& journal = RepairJournal::Instance();
    // Only the end of the path is looked for, since the part before it depends on where the test
    // program lies.
    EXPECT_NE(journal.HeadPath().find("Data/Repair.head"), std::string::npos) << journal.HeadPath();
    EXPECT_NE(journal.DataPath().find("Data/Repair.data"), std::string::npos) << journal.DataPath();
}

} // namespace
