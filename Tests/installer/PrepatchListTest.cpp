/*
 * Runs the download and prepatch steps of an installer against scripted network answers, injected
 * write failures and archives built in a temporary folder. A fetcher takes a URL and an event,
 * RunFetch drives it, and the test then reads back its status, completion code and text or path.
 * The PrepatchList tests write an archive holding a prepatch.lst, pass it to RunPrepatchList and
 * compare the result code, the item it names and the files left beside the archive. The key path
 * used for the signature check is shared state, so it has to be set before an archive is run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "Shared/Pellam/Fetchers.h"
#include "Shared/Pellam/Prepatch.h"
#include "Support/FileFaults.h"
#include "gamebuilder/PatchArchiveBuilder.h"
#include "Support/ScriptedTransport.h"
#include "Support/TestSupport.h"
#include "System/Assert/Assert.h"

namespace
{

using Varnholt::Test::TempFolder;
using VarnholtTest::PatchArchiveBuilder;
using VarnholtTest::ScriptedResponse;
using VarnholtTest::ScriptedTransport;

// Archives built with signing on and the ARCHIVE tag pass under this key; the refusal cases swap
// in another path.
const std::string k_testKey = std::string(VARNHOLT_TEST_DATA) + "/Keys/TestSigningKey.public.txt";

// Binary mode keeps \r\n as it is on disk. A file that cannot be opened reads as an empty string,
// so use Exists where absence matters.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path)
{
    // lstat looks at the entry itself, so a symbolic link counts as present even when its target
    // is gone.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// An existing file is truncated first. The temporary stream closes at the end of the statement, so
// the text can be read back by the next one.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// --- Fetchers

struct FetchOutcome
{
    // What RunFetch returned: still true for a 404 or a body cut short, false for a request that
    // cannot be built.
    bool completed;
    std::string text;
    int32_t status;
    // Says how the transfer ended, apart from completed: a not found or refused transfer shows
    // here while RunFetch still returns true.
    int32_t completion;
};

// Text, status and completion are read after RunFetch returns and copied out, because the fetcher
// ends with this function.
FetchOutcome FetchText(const std::string& url)
{
    Varnholt::Thread::REvent done;
    // EXPECT rather than ASSERT, since the fatal macro returns no value and cannot be used in a
    // function that has a result.
    EXPECT_TRUE(Varnholt::Thread::CreateEvent(&done));
    Pellam::TextFetcher fetcher(url.c_str(), &done, 10000);
    const bool completed = Pellam::RunFetch(fetcher, &done);
    FetchOutcome outcome{completed, fetcher.Text(), fetcher.Status(), fetcher.Completion()};
    Varnholt::Thread::CloseEvent(&done);
    return outcome;
}

// Body blocks are joined with nothing between them, so the line break in the /two row comes from
// its first block. The 204 row gives empty text although a body is scripted, and /cut keeps the
// part that arrived along with its status 200. An unbuildable request leaves the status at 0.
TEST(TextFetcher, AnswersAsTheTransportPlaysThem)
{
    ScriptedTransport transport;
    struct Case
    {
        const char* url;
        ScriptedResponse response;
        bool completed;
        const char* text;
        int32_t status;
    } cases[] = {
        {"http://h/204", {204, {"ignored body"}, 0}, true, "", 204},
        {"http://h/empty", {200, {}, 0}, true, "", 200},
        {"http://h/two", {200, {"http://a/b\r\n", "second"}, 0}, true, "http://a/b\r\nsecond", 200},
        {"http://h/404", {404, {}, 0}, true, "", 404},
        {"http://h/cut", {200, {"part"}, 1}, true, "part", 200},
        {"http://h/unbuildable", {200, {}, 0, true}, false, "", 0},
    };
    // All answers are registered before the first fetch, so the second loop also shows that they
    // are matched by URL.
    for (const Case& c : cases)
        transport.Script(c.url, c.response);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.url);
        const FetchOutcome outcome = FetchText(c.url);
        EXPECT_EQ(outcome.completed, c.completed);
        EXPECT_EQ(outcome.text, c.text);
        EXPECT_EQ(outcome.status, c.status);
    }
}

TEST(TextFetcher, RefusesAnAnswerBeyondItsCap)
{
    ScriptedTransport transport;
    // The first block fills the cap exactly and is kept; the single byte after it tips the answer
    // over and is refused without shortening the text already held.
    transport.Script("http://h/big", {200, {std::string(Pellam::TextFetcher::k_maximumText, 'a'), "b"}, 0});
    const FetchOutcome outcome = FetchText("http://h/big");
    EXPECT_EQ(outcome.completion, Varnholt::URL::k_completeRefused);
    EXPECT_EQ(outcome.text.size(), Pellam::TextFetcher::k_maximumText);
}

TEST(FileFetcher, NotFoundOpensNoFile)
{
    TempFolder folder;
    ScriptedTransport transport;
    transport.Script("http://h/missing", {404, {}, 0});
    Varnholt::Thread::REvent done;
    ASSERT_TRUE(Varnholt::Thread::CreateEvent(&done));
    {
        // This inner block ends the fetcher before its event is closed and before the disk is
        // checked.
        Pellam::FileFetcher fetcher("http://h/missing", (folder / "out.bin").c_str(), &done, 300000);
        EXPECT_TRUE(Pellam::RunFetch(fetcher, &done));
        EXPECT_EQ(fetcher.Status(), 404);
        EXPECT_EQ(fetcher.Completion(), Varnholt::URL::k_completeNotFound);
        // An empty path is how the fetcher says there is no complete file to use.
        EXPECT_TRUE(fetcher.Path().empty());
    }
    Varnholt::Thread::CloseEvent(&done);
    EXPECT_FALSE(Exists(folder / "out.bin"));
}

TEST(FileFetcher, WritesTheBodyAndEmptiesThePathWhenAWriteFails)
{
    TempFolder folder;
    ScriptedTransport transport;
    transport.Script("http://h/file", {200, {"first-", "second"}, 0});
    Varnholt::Thread::REvent done;
    ASSERT_TRUE(Varnholt::Thread::CreateEvent(&done));
    {
        Pellam::FileFetcher fetcher("http://h/file", (folder / "whole.bin").c_str(), &done, 300000);
        EXPECT_TRUE(Pellam::RunFetch(fetcher, &done));
        // After a whole download the path is the one given to the constructor, and both blocks are
        // in the file in order.
        EXPECT_EQ(fetcher.Path(), folder / "whole.bin");
    }
    EXPECT_EQ(ReadText(folder / "whole.bin"), "first-second");
    {
        // The second block's write fails: the first stays on disk, the path
        // says the file is incomplete.
        Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpWrite, "partial.bin", 0, 5, 1},
                                                 {Varnholt::File::OpWriteAt, "partial.bin", 0, 5, 1}});
        // The faults let one write through and fail the next. Both write operations are listed so
        // the test holds whichever of them the fetcher uses. RunFetch still returns true, so a
        // caller has to look at the completion code or the path to notice the loss.
        Pellam::FileFetcher fetcher("http://h/file", (folder / "partial.bin").c_str(), &done, 300000);
        EXPECT_TRUE(Pellam::RunFetch(fetcher, &done));
        EXPECT_EQ(fetcher.Completion(), Varnholt::URL::k_completeRefused);
        EXPECT_TRUE(fetcher.Path().empty());
    }
    EXPECT_EQ(ReadText(folder / "partial.bin"), "first-");
    Varnholt::Thread::CloseEvent(&done);
}

TEST(FileFetcher, RefusesABodyBeyondItsCap)
{
    TempFolder folder;
    // The writes are answered by the fault layer: nothing reaches the disk.
    Varnholt::Test::ScopedFileFaults faults({{Varnholt::File::OpWrite, "big.bin", 0, 0, 0, -1, false, true},
                                             {Varnholt::File::OpWriteAt, "big.bin", 0, 0, 0, -1, false, true}});
    // No event and no transport are needed here, because the test calls OnData and OnComplete
    // itself.
    Pellam::FileFetcher fetcher("http://h/x", (folder / "big.bin").c_str(), nullptr, 1000);
    std::string block(1 << 20, 'x');
    // Blocks of 1 MiB have to land exactly on the cap: were k_maximumFile not a multiple of that
    // size, the last block would overshoot and the assertion would fail. The one byte after the
    // loop is then the first beyond the cap.
    for (uint64_t written = 0; written < Pellam::FileFetcher::k_maximumFile; written += block.size())
        ASSERT_TRUE(fetcher.OnData(block.data(), static_cast<int32_t>(block.size())));
    EXPECT_FALSE(fetcher.OnData("y", 1));
    fetcher.OnComplete(Varnholt::URL::k_completeRefused);
    EXPECT_TRUE(fetcher.Path().empty());
}

// --- RunPrepatchList

class PrepatchList : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Pellam::SetReplacementKeyPath(k_testKey.c_str());
        // Lets a test go on to check the returned code when the code under test raises an
        // assertion on bad input.
        Varnholt::Error::SetContinueAfterAssert(true);
    }
    void TearDown() override { Pellam::SetReplacementKeyPath(nullptr); }

    // The builder is taken by value, so a caller can write the same contents again with another
    // signature. The file name is fixed: a second call in one test overwrites the first archive.
    std::string Archive(PatchArchiveBuilder builder, bool sign = true, const std::string& tag = "ARCHIVE")
    {
        const std::string path = m_folder / "download.KRV";
        EXPECT_TRUE(builder.Write(path, sign, tag));
        return path;
    }

    TempFolder m_folder;
};

// The four rows break the signature in different ways, and each must be refused with the archive
// itself as the item. The absent a.txt shows that the list was not acted on.
TEST_F(PrepatchList, RefusesArchivesWithoutTheDownloadSignature)
{
    PatchArchiveBuilder builder;
    builder.AddText("prepatch.lst", "extract a.txt\r\n").AddText("a.txt", "A");
    struct Case
    {
        const char* what;
        bool sign;
        const char* tag;
        // A string, not a pointer, because the paths are built as temporaries while the table is
        // initialised.
        std::string key;
    } cases[] = {
        {"unsigned", false, "ARCHIVE", k_testKey},
        {"another tail", true, "PATCH", k_testKey},
        {"another key", true, "ARCHIVE", std::string(VARNHOLT_TEST_DATA) + "/../../Data/Settings/DefaultSignatureKey.txt"},
        {"no key file", true, "ARCHIVE", m_folder / "missing-key.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pellam::SetReplacementKeyPath(c.key.c_str());
        const std::string path = Archive(builder, c.sign, c.tag);
        const Pellam::PrepatchResult result = Pellam::RunPrepatchList(path.c_str(), Pellam::k_skipExecute);
        EXPECT_EQ(result.code, Pellam::k_prepatchNotSigned);
        EXPECT_EQ(result.item, path);
        EXPECT_FALSE(Exists(m_folder / "a.txt"));
    }
}

TEST_F(PrepatchList, NotAnArchiveAndNoList)
{
    WriteText(m_folder / "junk.KRV", "not an archive at all");
    // Junk is reported as a failure to open, not as a missing signature; the signed archive below
    // gets past both and fails for want of prepatch.lst.
    EXPECT_EQ(Pellam::RunPrepatchList((m_folder / "junk.KRV").c_str(), 0).code, Pellam::k_prepatchOpenFailed);
    PatchArchiveBuilder builder;
    builder.AddText("a.txt", "A");
    EXPECT_EQ(Pellam::RunPrepatchList(Archive(builder).c_str(), 0).code, Pellam::k_prepatchNoList);
}

TEST_F(PrepatchList, CarriesOutLinesEndedByCrLfOnly)
{
    WriteText(m_folder / "b.txt", "old");
    PatchArchiveBuilder builder;
    // Backslashes in names become folders on disk, and the unknown line is passed over without
    // stopping the run. The last line has no \r\n, so it is not carried out and c.txt must stay
    // absent.
    builder.AddText("prepatch.lst", "extract dir\\a.txt\r\nbogus line\r\ndelete b.txt\r\nextract c.txt")
        .AddText("dir\\a.txt", "AAA")
        .AddText("c.txt", "C");
    const std::string path = Archive(builder);
    const Pellam::PrepatchResult result = Pellam::RunPrepatchList(path.c_str(), Pellam::k_skipExecute);
    EXPECT_EQ(result.code, Pellam::k_prepatchDone);
    EXPECT_EQ(result.item, "");
    // The folder is the one holding the archive, with a closing slash.
    EXPECT_EQ(result.folder, m_folder.Path() + "/");
    EXPECT_EQ(ReadText(m_folder / "dir/a.txt"), "AAA");
    EXPECT_FALSE(Exists(m_folder / "b.txt"));
    EXPECT_FALSE(Exists(m_folder / "c.txt"));
    // A missing file to delete counts as deleted.
    EXPECT_EQ(Pellam::RunPrepatchList(path.c_str(), Pellam::k_skipExecute).code, Pellam::k_prepatchDone);
}

TEST_F(PrepatchList, StopsAtTheFirstFailingLine)
{
    // Makes the row that extracts into blocker/ fail on disk: a folder cannot be made where a
    // plain file stands.
    WriteText(m_folder / "blocker", "a plain file where a folder must go");
    struct Case
    {
        const char* list;
        uint32_t flags;
        int32_t code;
        std::string item; // "@" stands for the archive's path
        // Null where no file is checked for absence, as in the execute row, where the extract
        // after the skipped line may go ahead.
        const char* notWritten;
    } cases[] = {
        {"extract missing.txt\r\nextract a.txt\r\n", 4, 8, "@", "a.txt"},
        {"execute tool\r\nextract a.txt\r\n", 4, 1, "", nullptr},
        {"extract ../escape.txt\r\nextract a.txt\r\n", 4, 8, "../escape.txt", "a.txt"},
        {"extract sub\\..\\a.txt\r\n", 4, 8, "sub\\..\\a.txt", nullptr},
        {"extract ./a.txt\r\n", 4, 8, "./a.txt", nullptr},
        {"extract /etc/passwd\r\n", 4, 8, "/etc/passwd", nullptr},
        {"delete ../b\r\n", 4, 9, "../b", nullptr},
        {"delete \\b\r\n", 4, 9, "\\b", nullptr},
        {"execute ../x\r\n", 0, 7, "../x", nullptr},
        {"extract \r\n", 4, 8, "", nullptr},
        {"\0extract a.txt\r\n", 4, 1, "", "a.txt"},
        {"extract blocker/a.txt\r\n", 4, 8, "blocker/a.txt", nullptr},
        {"extract a.txt\r\n", 4 | 1, 1, "", "a.txt"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.list);
        // An earlier row may have extracted a.txt, which would make the absence check of a later
        // row fail.
        Varnholt::Test::RemoveTree(m_folder / "a.txt");
        PatchArchiveBuilder builder;
        // strlen would give 0 for the list that starts with a zero byte, so its length is given by
        // hand: 1 for the zero, 13 for "extract a.txt" and 2 for \r\n make 16.
        std::string list(c.list, c.list[0] == '\0' ? 16 : std::strlen(c.list));
        // blocker\a.txt is in the archive every time, so its row fails because of the disk and not
        // because of a missing entry.
        builder.AddText("prepatch.lst", list).AddText("a.txt", "A").AddText("blocker\\a.txt", "B");
        const std::string path = Archive(builder);
        const Pellam::PrepatchResult result = Pellam::RunPrepatchList(path.c_str(), c.flags);
        EXPECT_EQ(result.code, c.code);
        const std::string item = c.item == "@" ? path
                                 : c.item == "blocker/a.txt" ? m_folder / "blocker/a.txt"
                                                             : c.item;
        EXPECT_EQ(result.item, item);
        if (c.notWritten)
        {
            EXPECT_FALSE(Exists(m_folder / c.notWritten));
        }
        EXPECT_FALSE(Exists(m_folder.Path() + "/../escape.txt"));
    }
}

// An extracted file replaces the one at its path only once it is whole: a
// write that fails part way leaves the old file and no working copy.
TEST_F(PrepatchList, ExtractReplacesTheFileOnlyWhenComplete)
{
    const std::string big((1u << 20) + 4096, 'n'); // two pieces of the copy
    PatchArchiveBuilder builder;
    builder.AddText("prepatch.lst", "extract a.txt\r\n").AddText("a.txt", big);
    const std::string path = Archive(builder);
    struct Case
    {
        const char* what;
        bool writesFail;
        int32_t code;
        bool replaced;
    } cases[] = {
        {"the second write fails", true, Pellam::k_prepatchExtractFailed, false},
        {"all writes go through", false, Pellam::k_prepatchDone, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteText(m_folder / "a.txt", "old");
        Pellam::PrepatchResult result;
        {
            // Left empty in the second row, so the same archive then goes through with no write
            // failing.
            std::vector<Varnholt::Test::FileFault> faults;
            if (c.writesFail)
                faults = {{Varnholt::File::OpWrite, "a.txt", 0, Varnholt::Error::kOpenRefused, 1},
                          {Varnholt::File::OpWriteAt, "a.txt", 0, Varnholt::Error::kOpenRefused, 1}};
            Varnholt::Test::ScopedFileFaults scoped(faults);
            result = Pellam::RunPrepatchList(path.c_str(), Pellam::k_skipExecute);
        }
        EXPECT_EQ(result.code, c.code);
        const std::string text = ReadText(m_folder / "a.txt");
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not a megabyte of
        // text.
        EXPECT_TRUE(text == (c.replaced ? big : std::string("old"))) << text.size() << " bytes";
        int entries = 0;
        // Counts names that begin with a.txt, so a working copy named after the target with a
        // suffix would raise the count to 2.
        for (const auto& entry : std::filesystem::directory_iterator(m_folder.Path()))
            entries += entry.path().filename().string().rfind("a.txt", 0) == 0 ? 1 : 0;
        EXPECT_EQ(entries, 1) << "a working copy was left behind";
    }
}

TEST_F(PrepatchList, NameSafety)
{
    // Dots are refused only as a whole component: "a..b" and "...x" pass, while "a/../b" and
    // "a/./b" do not.
    for (const char* name : {"a", "a/b", "a\\b.txt", "a..b", "...x"})
        EXPECT_TRUE(Pellam::IsSafePrepatchName(name)) << name;
    // Both slashes separate components, and an empty component is refused too, which rules out a
    // leading, doubled or trailing slash. A colon and a control character are refused anywhere
    // they appear here.
    for (const char* name : {"", "/a", "\\a", "a/../b", "..", ".", "a/./b", "a//b", "a/", "c:x", "a\x01"})
        EXPECT_FALSE(Pellam::IsSafePrepatchName(name)) << name;
}

} // namespace
