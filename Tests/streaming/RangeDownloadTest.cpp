// Range downloads against the loopback server serving transport files and
// their split files made at run time, and against local mirror files: the
// bytes that reach the caller, the requests the servers see, and the errors
// that explain a failure.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Streaming/Downloads/DownloadStop.h"
#include "Streaming/Downloads/RangeDownload.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/TemporaryFolder.h"
#include "Support/TransportFiles.h"
#include "System/Error/Error.h"

using namespace Varnholt;
using namespace Varnholt::File::Transport;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::TemporaryFolder;
using TransportItem = Varnholt::File::Manifests::TransportItem;
namespace Support = Varnholt::Test;

namespace
{

constexpr uint64_t k_size = 5000000;
constexpr int32_t k_md5size = 16384;
// The split size counts file bytes without the MD5 texts. One split file covers 64 chunks of 16384
// bytes, and 5000000 bytes need five of them, /f.0 to /f.4.
constexpr int32_t k_splitsize = 1048576;

class RangeDownload : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        // An earlier test on this thread may have left a record, which the checks for an empty
        // chain would take for a new failure.
        Error::SetErrorChain(nullptr);
        transport.md5size = k_md5size;
        transport.splitsize = k_splitsize;
        Support::ServeTransportFile(server, "/f", data, k_md5size, k_splitsize);
    }
    void TearDown() override { Error::SetErrorChain(nullptr); }

    // Without an item the source is a plain file, whose offsets are used as they are. Attempts
    // count the requests allowed for each piece.
    TransportSource Source(const std::string& path, uint32_t attempts = 3,
                           const TransportItem* item = nullptr) const
    {
        return {item, server.Url(path), attempts};
    }
    TransportSource TransportedSource(uint32_t attempts = 3) const { return Source("/f", attempts, &transport); }

    // The range fetched into a buffer of exactly its length.
    bool Fetch(const TransportSource& source, uint64_t offset, uint32_t length, uint64_t fileSize = k_size)
    {
        // Zeroing the buffer keeps the bytes of an earlier fetch from passing as the result of
        // this one.
        received.assign(length, '\0');
        return FetchRange(source, received.data(), fileSize, offset, length);
    }

    // The list covers the requests since the server started, so a test that fetches several times
    // has to look at its tail. A request without a Range header shows as "-".
    std::vector<std::string> RangeLines() const
    {
        std::vector<std::string> lines;
        for (const LoopbackHttpServer::Request& request : server.Requests()) {
            const std::string* range = request.Header("Range");
            lines.push_back(request.path + " " + (range ? *range : "-"));
        }
        return lines;
    }

    // Returns void because ASSERT_NE can leave the function early. It looks at the head of the
    // chain only.
    static void ExpectRecord(const std::string& message, int32_t code)
    {
        Error::ErrorRecord* record = Error::GetErrorChain();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(std::string(record->message), message);
        EXPECT_EQ(record->code, code);
        EXPECT_EQ(record->source, Error::kSourceDownload);
    }

    const std::string data = Support::TransportTestData(k_size);
    TransportItem transport;
    LoopbackHttpServer server;
    std::string received;
};

TEST_F(RangeDownload, TransportRangesGiveExactlyTheFilesBytes)
{
    struct Case
    {
        const char* name;
        uint64_t offset;
        uint32_t length;
        // Each chunk is followed by 32 bytes of MD5 text, so chunk n of a split file starts at n *
        // 16416, and requests are widened to whole chunks so that they can be checked. Offset
        // 20000 lies in chunk 1, hence 16416-32831. Offset 1998848 is 950272 into split file 1,
        // which is chunk 58, and 58 * 16416 = 952128. The last chunk has just 2880 bytes, so its
        // request is 2912 bytes long.
        std::vector<std::string> ranges;
    } cases[] = {
        {"the start", 0, 16384, {"/f.0 bytes=0-16415"}},
        {"inside a chunk", 20000, 5000, {"/f.0 bytes=16416-32831"}},
        {"the middle", 1998848, 32768, {"/f.1 bytes=952128-984959"}},
        {"across one split boundary", 1032192, 32768, {"/f.0 bytes=1034208-1050623", "/f.1 bytes=0-16415"}},
        {"over three split files",
         1032192,
         1081344,
         {"/f.0 bytes=1034208-1050623", "/f.1 bytes=0-1050623", "/f.2 bytes=0-16415"}},
        {"the file's end", 4997120, 2880, {"/f.4 bytes=804384-807295"}},
    };
    size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(Fetch(TransportedSource(), c.offset, c.length));
        EXPECT_TRUE(received == data.substr(c.offset, c.length));
        const std::vector<std::string> lines = RangeLines();
        // Has to stop the test on a mismatch, as the slice below is taken from the position
        // reached by the earlier cases.
        ASSERT_EQ(lines.size(), seen + c.ranges.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + seen, lines.end()), c.ranges);
        seen = lines.size();
    }
    for (const LoopbackHttpServer::Request& request : server.Requests()) {
        const std::string* cookie = request.Header("Cookie");
        ASSERT_NE(cookie, nullptr);
        // An empty name and an empty value leave just the equals sign in the header.
        EXPECT_EQ(*cookie, "=");
    }
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
}

TEST_F(RangeDownload, PlainFilesAndTheOtherTransportShapes)
{
    server.AddResource("/plain", data);
    ASSERT_TRUE(Fetch(Source("/plain"), 16384, 16384));
    EXPECT_TRUE(received == data.substr(16384, 16384));
    EXPECT_EQ(RangeLines().back(), "/plain bytes=16384-32767");

    TransportItem whole; // MD5 texts, one transport file
    whole.md5size = k_md5size;
    Support::ServeTransportFile(server, "/whole", data, k_md5size, 0);
    // The range runs from 1032292 to 1072291 and touches chunks 63 to 65. It is one request of 3 *
    // 16416 = 49248 bytes from 1034208, because a split size of 0 puts no boundary at 1048576 and
    // no number after the path.
    ASSERT_TRUE(Fetch(Source("/whole", 3, &whole), 1032192 + 100, 40000));
    EXPECT_TRUE(received == data.substr(1032192 + 100, 40000));
    EXPECT_EQ(RangeLines().back(), "/whole bytes=1034208-1083455");

    TransportItem bare; // split files without MD5 texts
    bare.splitsize = 65536;
    Support::ServeTransportFile(server, "/bare", data, 0, 65536);
    // Without MD5 texts nothing is widened: 5536 bytes come from the end of the first split file
    // and 4464 from the start of the second.
    ASSERT_TRUE(Fetch(Source("/bare", 3, &bare), 60000, 10000));
    EXPECT_TRUE(received == data.substr(60000, 10000));
    const std::vector<std::string> lines = RangeLines();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"/bare.0 bytes=60000-65535", "/bare.1 bytes=0-4463"}));
}

TEST_F(RangeDownload, ACorruptedChunkFailsEveryAttemptAndIsRecorded)
{
    std::string transportFile = Support::MakeTransportFile(data, k_md5size);
    // 16416 is where chunk 1 starts in the transport file. One bit of its data is flipped while
    // its MD5 text stays as it was, so the two no longer agree.
    transportFile[16416 + 100] ^= 0x01; // chunk 1
    server.AddResource("/bad", transportFile);
    TransportItem whole;
    whole.md5size = k_md5size;
    received.assign(16384, 'x');
    EXPECT_FALSE(FetchRange(Source("/bad", 3, &whole), received.data(), k_size, 16384, 16384));
    // A failed MD5 check uses up an attempt like a failed request does, and the chunk is asked for
    // again.
    EXPECT_EQ(server.RequestCount("/bad"), 3);
    ExpectRecord("MD5 check failed - " + server.Url("/bad"), 0);
}

TEST_F(RangeDownload, FailedAttemptsNameTheirReason)
{
    server.AddResource("/plain", data);
    // A request from 16384 finds 3616 bytes here instead of 16384.
    server.AddResource("/short", data.substr(0, 20000));
    LoopbackHttpServer::Behaviour ignore;
    ignore.ignoreRange = true;
    server.AddResource("/ignoring", data);
    server.SetBehaviour("/ignoring", ignore);
    LoopbackHttpServer::Behaviour forbidden;
    forbidden.status = 403;
    server.SetBehaviour("/forbidden", forbidden);
    struct Case
    {
        const char* name;
        std::string path;
        uint64_t offset;
        uint32_t length;
        uint32_t attempts;
        std::string error;
        int32_t code;
        // With 0 attempts no request is sent, yet the failure still has to be recorded.
        int requests;
    } cases[] = {
        {"404", "/missing", 0, 16384, 3, "DownloadURL failed - File not found", 3, 3},
        {"other failure status", "/forbidden", 0, 16384, 2, "DownloadURL failed", 6, 2},
        {"a body shorter than the range", "/short", 16384, 16384, 2, "Downloaded smaller than expected", 0, 2},
        {"a server that ignores Range", "/ignoring", 16384, 16384, 1, "DownloadURL failed", 1, 1},
        {"no attempt allowed", "/plain", 0, 16384, 0, "DownloadURL failed with no error", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case so that the head of the chain is this case's own record.
        Error::SetErrorChain(nullptr);
        EXPECT_FALSE(Fetch(Source(c.path, c.attempts), c.offset, c.length));
        // Each case has a path of its own, so the server's count for that path starts at zero.
        EXPECT_EQ(server.RequestCount(c.path), c.requests);
        ExpectRecord(c.error + " - " + server.Url(c.path), c.code);
    }
}

TEST_F(RangeDownload, AServerThatIgnoresRangeStillServesARangeAtZero)
{
    LoopbackHttpServer::Behaviour ignore;
    ignore.ignoreRange = true;
    server.AddResource("/ignoring", data.substr(0, 100000));
    server.SetBehaviour("/ignoring", ignore);
    // The reply is the whole 100000-byte file, whose first 16384 bytes are the ones wanted. The
    // same behaviour fails a range at 16384, where the reply would start with the wrong bytes.
    ASSERT_TRUE(Fetch(Source("/ignoring"), 0, 16384));
    EXPECT_TRUE(received == data.substr(0, 16384));
}

TEST_F(RangeDownload, AServerThatFailsTwiceThenServesSucceedsOnTheThirdRequest)
{
    LoopbackHttpServer::Behaviour flaky;
    flaky.failFirst = 2;
    server.SetBehaviour("/f.2", flaky);
    // Offset 2200000 lies past 2 * 1048576, so the piece comes from /f.2. Three attempts are just
    // enough for two failures and one success.
    ASSERT_TRUE(Fetch(TransportedSource(3), 2200000, 16384));
    EXPECT_TRUE(received == data.substr(2200000, 16384));
    EXPECT_EQ(server.RequestCount("/f.2"), 3);
    // Failed attempts leave no record once a later one succeeds.
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
}

TEST_F(RangeDownload, AFailedPieceFailsTheRangeWhileTheOthersAreStillAsked)
{
    LoopbackHttpServer::Behaviour broken;
    broken.status = 500;
    server.SetBehaviour("/f.0", broken);
    // The range has one chunk in /f.0 and one in /f.1. The first piece spends both of its
    // attempts, and the second is still fetched once.
    EXPECT_FALSE(Fetch(TransportedSource(2), 1032192, 32768));
    EXPECT_EQ(server.RequestCount("/f.0"), 2);
    EXPECT_EQ(server.RequestCount("/f.1"), 1);
    // The record at the head is about the whole range, so it names the source's URL without a
    // split number.
    ExpectRecord("Copied smaller than expected - " + server.Url("/f"), 0);
}

TEST_F(RangeDownload, AStopEndsTheFetchBeforeTheNextRequest)
{
    SetDownloadStop(true);
    EXPECT_FALSE(Fetch(TransportedSource(), 0, 16384));
    // The stop outlives the fetch and would end those of later tests. The check before it is an
    // EXPECT, so this line is reached even when that fails.
    SetDownloadStop(false);
    EXPECT_EQ(server.Requests().size(), 0u);
    // A stop makes the fetch return false but is not recorded as an error.
    EXPECT_EQ(Error::GetErrorChain(), nullptr);
}

TEST_F(RangeDownload, LocalMirrorsAndURLsWithoutAServer)
{
    TemporaryFolder folder;
    const std::string mirror = folder.Path() + "/mirror.bin";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the first fetch.
    std::ofstream(mirror, std::ios::binary) << data.substr(0, 100000);

    ASSERT_TRUE(Fetch({&transport, "file://" + mirror, 3}, 20000, 30000)); // read as the plain file
    EXPECT_TRUE(received == data.substr(20000, 30000));
    // The scheme is recognised in capitals as well.
    ASSERT_TRUE(Fetch({nullptr, "FILE://" + mirror, 3}, 0, 100));
    EXPECT_TRUE(received == data.substr(0, 100));
    // 90000 + 16384 = 106384 lies past the mirror's 100000 bytes, and a partial read counts as
    // failure.
    EXPECT_FALSE(Fetch({nullptr, "file://" + mirror, 3}, 90000, 16384)); // the mirror ends first
    EXPECT_FALSE(Fetch({nullptr, "file://" + folder.Path() + "/missing", 3}, 0, 100));
    std::vector<Error::ErrorRecord*> downloads;
    // Searches by source because other parts may have added records to the chain. It must come
    // before the next fetch, which does add a download record.
    EXPECT_FALSE(Error::FindBySource(Error::GetErrorChain(), Error::kSourceDownload, downloads));

    // A path without a scheme fails before any request, but unlike a failed mirror read it leaves
    // a download record.
    EXPECT_FALSE(Fetch({nullptr, "Data/Game/file.bin", 3}, 0, 100));
    ExpectRecord("No server available - Data/Game/file.bin", 0);
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(TransportHttpCallback, KeepsAtMostTheRangeAndJudgesTheCompletion)
{
    TransportHttpCallback callback(10);
    // The constructor takes seconds, the getter gives milliseconds.
    EXPECT_EQ(callback.GetTimeoutMs(), 10000u);
    EXPECT_TRUE(callback.IsSynchronous());
    const URL::Cookie cookie = callback.GetCookie();
    ASSERT_NE(cookie.name, nullptr);
    ASSERT_NE(cookie.value, nullptr);

    // Both ends are included, so 100 to 109 is ten bytes.
    callback.SetRange(100, 109);
    EXPECT_EQ(callback.GetRange().first, 100);
    EXPECT_EQ(callback.GetRange().last, 109);
    EXPECT_TRUE(callback.OnData("abcdef", 6));
    EXPECT_FALSE(callback.IsCancelled());
    // Of the twelve bytes handed over, the last two do not fit. OnData still returns true; that
    // the range is full shows through IsCancelled, and received counts the ten bytes kept.
    EXPECT_TRUE(callback.OnData("ghijkl", 6));
    EXPECT_EQ(callback.data, "abcdefghij");
    EXPECT_EQ(callback.received, 10u);
    EXPECT_TRUE(callback.IsCancelled());

    // Of these codes 0 and 9 count as success and the others as failure.
    const struct
    {
        int32_t code;
        uint8_t success;
    } codes[] = {{0, 1}, {9, 1}, {1, 0}, {3, 0}, {5, 0}, {8, 0}, {10, 0}, {11, 0}};
    for (const auto& c : codes) {
        SCOPED_TRACE(c.code);
        callback.Reset();
        // Starts from the opposite value, so the check passes only if OnComplete sets the field
        // itself.
        callback.success = 1 - c.success;
        callback.OnComplete(c.code);
        EXPECT_EQ(callback.success, c.success);
        EXPECT_EQ(callback.code, static_cast<uint32_t>(c.code));
        EXPECT_TRUE(callback.Completed());
        // The completion has already happened, so this has to return at once; otherwise the test
        // would hang here.
        callback.WaitDone();
    }
}

} // namespace
