// The same download, range, conditional-request and redirect cases against
// the loopback server and against Debian's lighttpd, so that the client is
// proven against a server that players' downloads really meet.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Streaming/URL/DownloadURL.h"
#include "Support/LighttpdServer.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/RecordingCallback.h"
#include "Support/TemporaryFolder.h"

using namespace Varnholt;
using Varnholt::Test::LighttpdServer;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::RecordingCallback;
using Varnholt::Test::TemporaryFolder;

namespace
{

// Each test here runs once per Server value. SetUp starts the server that the parameter names and
// gives it one generated string of 300000 bytes. Url builds an address on whichever server is
// running, and Download fetches it through DownloadURL into a RecordingCallback. The tests compare
// the code, statuses and body recorded there with the fixture's own copy of the bytes, so their
// bodies need no branch on the server.
enum class Server { Loopback, Lighttpd };

std::string Content()
{
    std::string bytes(300000, '\0');
    // The i / 509 term keeps the pattern from repeating every 256 bytes. Offset 0 gives 0, while
    // offset 512 gives (67072 + 1) & 0xFF = 1, so a body taken 512 bytes off would not match.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 509) & 0xFF);
    return bytes;
}

// One of the two servers, serving "/data.bin" and redirecting
// "/redirect/data.bin" to it.
class DownloadUrlServers : public ::testing::TestWithParam<Server>
{
protected:
    void SetUp() override
    {
        if (GetParam() == Server::Lighttpd) {
            // GTEST_SKIP returns from SetUp and the test body is not run, so Url is not reached
            // while both server pointers are null.
            if (!LighttpdServer::IsInstalled()) GTEST_SKIP() << "lighttpd is not installed";
            lighttpd = std::make_unique<LighttpdServer>(folder.Path());
            ASSERT_TRUE(lighttpd->AddFile("data.bin", content));
            ASSERT_TRUE(lighttpd->Start());
        } else {
            loopback = std::make_unique<LoopbackHttpServer>();
            ASSERT_TRUE(loopback->Start());
            loopback->AddResource("/data.bin", content);
            LoopbackHttpServer::Behaviour redirect;
            redirect.status = 301;
            redirect.location = "/data.bin";
            loopback->SetBehaviour("/redirect/data.bin", redirect);
        }
    }

    std::string Url(const std::string& path) const
    {
        return lighttpd ? lighttpd->Url(path) : loopback->Url(path);
    }

    // Downloads and checks that exactly one completion came.
    void Download(const std::string& path, RecordingCallback* callback)
    {
        DownloadURL(Url(path).c_str(), callback);
        // The count is read straight after the call, so the download must be over when DownloadURL
        // returns. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(callback->completions.size(), 1u);
    }

    const std::string content = Content();
    TemporaryFolder folder;
    // Declared after folder and so destroyed before it: the server goes while the folder it was
    // given still exists.
    std::unique_ptr<LighttpdServer> lighttpd;
    std::unique_ptr<LoopbackHttpServer> loopback;
};

TEST_P(DownloadUrlServers, WholeFile)
{
    RecordingCallback callback;
    Download("/data.bin", &callback);
    EXPECT_EQ(callback.Code(), 0);
    EXPECT_EQ(callback.statuses, std::vector<int32_t>{200});
    EXPECT_EQ(callback.contentLengths, std::vector<int64_t>{static_cast<int64_t>(content.size())});
    EXPECT_EQ(callback.lastModified.size(), 1u);
    EXPECT_TRUE(callback.body == content);
}

TEST_P(DownloadUrlServers, Ranges)
{
    struct Case
    {
        // Both ends are inclusive, so the length is last - first + 1: 165535 - 100000 + 1 = 65536.
        // The last case ends on the final byte, 299999.
        URL::ByteRange range;
        size_t offset;
        size_t length;
    } cases[] = {{{0, 1023}, 0, 1024}, {{100000, 165535}, 100000, 65536}, {{299990, 299999}, 299990, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        RecordingCallback callback;
        callback.range = c.range;
        Download("/data.bin", &callback);
        EXPECT_EQ(callback.Code(), 0);
        EXPECT_EQ(callback.statuses, std::vector<int32_t>{206});
        EXPECT_TRUE(callback.body == content.substr(c.offset, c.length));
    }
}

TEST_P(DownloadUrlServers, ConditionalRequests)
{
    RecordingCallback first;
    Download("/data.bin", &first);
    ASSERT_EQ(first.lastModified.size(), 1u);

    RecordingCallback unchanged;
    // The server's own date goes back to it unaltered, so the test needs no knowledge of when
    // either server dates the file.
    unchanged.ifModifiedSince = first.lastModified[0].c_str();
    Download("/data.bin", &unchanged);
    EXPECT_EQ(unchanged.Code(), 4);
    EXPECT_EQ(unchanged.statuses, std::vector<int32_t>{304});
    EXPECT_EQ(unchanged.responseOKCalls, 0);
    EXPECT_EQ(unchanged.Count("OnData"), 0);

    RecordingCallback changed;
    changed.ifModifiedSince = "Mon, 01 Jan 1990 00:00:00 GMT";
    Download("/data.bin", &changed);
    EXPECT_EQ(changed.Code(), 0);
    EXPECT_TRUE(changed.body == content);
}

TEST_P(DownloadUrlServers, RedirectAndMissingFile)
{
    RecordingCallback redirected;
    Download("/redirect/data.bin", &redirected);
    EXPECT_EQ(redirected.Code(), 0);
    // One entry only: the 301 in between is followed without being reported to the callback.
    EXPECT_EQ(redirected.statuses, std::vector<int32_t>{200});
    EXPECT_TRUE(redirected.body == content);

    RecordingCallback missing;
    Download("/nothing-here.bin", &missing);
    EXPECT_EQ(missing.Code(), 3);
    EXPECT_EQ(missing.statuses, std::vector<int32_t>{404});
}

INSTANTIATE_TEST_SUITE_P(Servers, DownloadUrlServers, ::testing::Values(Server::Loopback, Server::Lighttpd),
                         [](const ::testing::TestParamInfo<Server>& info) {
                             // The returned text ends the test's name, as in
                             // Servers/DownloadUrlServers.Ranges/Loopback, so it must be unique
                             // and free of spaces.
                             return info.param == Server::Loopback ? "Loopback" : "Lighttpd";
                         });

} // namespace
