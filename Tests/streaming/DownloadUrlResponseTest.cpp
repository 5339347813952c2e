// What the callback is told for each kind of server answer, in the
// synchronous mode and in the asynchronous mode without a main-thread poster.
// Every row ends in exactly one completion code.

#include <gtest/gtest.h>

#include <string>

#include "Streaming/URL/DownloadURL.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/RecordingCallback.h"

using namespace Varnholt;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::RecordingCallback;
using Behaviour = LoopbackHttpServer::Behaviour;

namespace
{

// Feeds the callback one kind of server answer after another and checks what it hears. Cases
// builds the table of answers for the current mode, and EachAnswerEndsInOneCode installs the
// behaviour of each row, downloads, waits for completion and removes the behaviour again. Two
// further tests look at requests without a body and at conditional ones. The suite parameter
// chooses the mode: true for blocking, false for asynchronous. This time is the one the served
// resources carry, so it is also what OnLastModified must report.
constexpr int64_t kModified = 1000000000;
// Earlier than kModified, which makes it both a wrong date to tell apart and an old date for the
// conditional request.
constexpr int64_t kOtherTime = 978307200; // 2001-01-01

std::string Bytes(size_t length)
{
    std::string bytes(length, '\0');
    // The quotient shifts each group of 26 letters by one, so position 0 holds 'a' and position 26
    // holds 'b'; without it the text would repeat every 26 bytes and hide more wrong offsets.
    for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return bytes;
}

struct ResponseCase
{
    const char* name;
    std::string path;
    Behaviour behaviour;
    URL::ByteRange range;
    int32_t code;
    std::vector<int32_t> statuses; // every OnStatusCode, in order
    int responseOK;
    std::string body;              // what OnData accepted
    int64_t contentLength;         // -1: no OnContentLength expected
    bool lastModified;             // OnLastModified with the resource's time
};

Behaviour Status(int status, std::string location = "")
{
    Behaviour behaviour;
    behaviour.status = status;
    behaviour.location = std::move(location);
    return behaviour;
}

class DownloadUrlResponse : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        server.AddResource("/file", resource, kModified);
        server.AddResource("/k", Bytes(1024), kModified);
    }

    // Built inside the fixture because two rows depend on the mode: a redirect to another scheme
    // ends in 8 when blocking and in 1 otherwise, with no status reported for the redirect.
    std::vector<ResponseCase> Cases()
    {
        const URL::ByteRange none{-1, -1};
        Behaviour lowerCase;
        lowerCase.lowerCaseLength = true;
        Behaviour redirect = Status(302, "/file");
        // Its own Last-Modified and Content-Length ("Found\n") must not reach the callback.
        redirect.extraHeaders = {"Last-Modified: " + LoopbackHttpServer::HttpDate(kOtherTime)};
        Behaviour ignoreRange;
        ignoreRange.ignoreRange = true;
        Behaviour wrongStart;
        wrongStart.rangeStartShift = 1;
        Behaviour chunked;
        chunked.chunked = true;
        Behaviour moreBytes;
        moreBytes.extraBytes = "surplus";
        // A field that begins like a status line is a field: only the first
        // line of a response is its status line.
        Behaviour statusAmongFields;
        statusAmongFields.extraHeaders = {"HTTP/1.1 200 OK: a field"};
        // Ranges are inclusive, so 1000 to 1999 is 1000 bytes, and 4990 to 99999 is cut to the
        // last 10 of 5000. A server that ignores the range is accepted from byte 0, where the
        // whole body begins at the right place, and refused from byte 1000. The surplus row
        // delivers 10 + 7 = 17 bytes, as the length is not held to the range asked for.
        return {
            {"200 with a body", "/file", {}, none, 0, {200}, 1, resource, 5000, true},
            {"204", "/file", Status(204), none, 0, {204}, 1, "", -1, false},
            {"304", "/file", Status(304), none, 4, {304}, 0, "", -1, false},
            {"400", "/file", Status(400), none, 10, {400}, 0, "", -1, false},
            {"403", "/file", Status(403), none, 6, {403}, 0, "", -1, false},
            {"404", "/missing", {}, none, 3, {404}, 0, "", -1, false},
            {"500", "/file", Status(500), none, 1, {500}, 0, "", -1, false},
            {"302 without a location", "/file", Status(302), none, 1, {302}, 0, "", -1, false},
            {"lower-case content-length", "/k", lowerCase, none, 0, {200}, 1, Bytes(1024), 1024, true},
            {"chunked body", "/file", chunked, none, 0, {200}, 1, resource, -1, true},
            {"302 to another path", "/old", redirect, none, 0, {200}, 1, resource, 5000, true},
            {"redirect to ftp", "/old", Status(302, "ftp://127.0.0.1/file"), none, GetParam() ? 8 : 1, {}, 0, "", -1, false},
            {"redirect to a file", "/old", Status(301, "file:///etc/passwd"), none, GetParam() ? 8 : 1, {}, 0, "", -1, false},
            {"range answered", "/file", {}, {1000, 1999}, 0, {206}, 1, resource.substr(1000, 1000), 1000, true},
            {"range to the end", "/file", {}, {4990, 99999}, 0, {206}, 1, resource.substr(4990), 10, true},
            {"range ignored from byte 1000", "/file", ignoreRange, {1000, 1999}, 1, {200}, 0, "", -1, false},
            {"range ignored from byte 0", "/file", ignoreRange, {0, 99}, 0, {200}, 1, resource, 5000, true},
            {"wrong Content-Range start", "/file", wrongStart, {1000, 1999}, 1, {206}, 0, "", -1, false},
            {"more bytes than asked", "/file", moreBytes, {0, 9}, 0, {206}, 1, resource.substr(0, 10) + "surplus", 17, true},
            {"a status line among the fields", "/missing", statusAmongFields, none, 3, {404}, 0, "", -1, false},
        };
    }

    std::string resource = Bytes(5000);
    LoopbackHttpServer server;
};

TEST_P(DownloadUrlResponse, EachAnswerEndsInOneCode)
{
    const bool synchronous = GetParam();
    for (const ResponseCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        server.SetBehaviour(c.path, c.behaviour);
        RecordingCallback callback;
        callback.synchronous = synchronous;
        callback.range = c.range;
        bool answer = DownloadURL(server.Url(c.path).c_str(), &callback);
        ASSERT_TRUE(callback.WaitForCompletion());
        // A blocking call answers whether the code is 0; the asynchronous one answers true even
        // for rows that fail.
        EXPECT_EQ(answer, synchronous ? c.code == 0 : true);
        EXPECT_EQ(callback.Count("OnComplete"), 1);
        EXPECT_EQ(callback.Code(), c.code);
        // Compared as a whole list, so a followed redirect must report only the final 200 and not
        // its own 302.
        EXPECT_EQ(callback.statuses, c.statuses);
        EXPECT_EQ(callback.responseOKCalls, c.responseOK);
        EXPECT_EQ(callback.body, c.body);
        if (c.contentLength >= 0) {
            EXPECT_EQ(callback.contentLengths, std::vector<int64_t>{c.contentLength});
        } else {
            EXPECT_TRUE(callback.contentLengths.empty());
        }
        if (c.lastModified) {
            EXPECT_EQ(callback.lastModified, std::vector<std::string>{LoopbackHttpServer::HttpDate(kModified)});
        } else {
            EXPECT_TRUE(callback.lastModified.empty());
        }
        // An empty success body is still handed over once, synchronously.
        if (synchronous && c.code == 0 && c.body.empty()) {
            EXPECT_EQ(callback.pieceLengths, std::vector<int32_t>{0});
        }
        if (c.code != 0) {
            EXPECT_EQ(callback.Count("OnData"), 0);
        }
        // The redirect from /old lands on /file without setting that path's behaviour, so chunking
        // left over from the row before would change its result.
        server.SetBehaviour(c.path, {});
    }
}

// The length of 5000 is announced although no body comes. The blocking mode still hands over one
// empty piece, the asynchronous mode none.
TEST_P(DownloadUrlResponse, HeadRequestDeliversHeadersOnly)
{
    RecordingCallback callback;
    callback.synchronous = GetParam();
    callback.wantBody = false;
    DownloadURL(server.Url("/file").c_str(), &callback);
    ASSERT_TRUE(callback.WaitForCompletion());
    EXPECT_EQ(callback.Code(), 0);
    EXPECT_EQ(callback.contentLengths, std::vector<int64_t>{5000});
    EXPECT_EQ(callback.body, "");
    EXPECT_EQ(callback.Count("OnData"), GetParam() ? 1 : 0);
}

TEST_P(DownloadUrlResponse, ConditionalRequestAnswersNotModified)
{
    // Kept in named strings so that the pointers given to the callbacks outlast the downloads.
    const std::string same = LoopbackHttpServer::HttpDate(kModified);
    const std::string older = LoopbackHttpServer::HttpDate(kOtherTime);
    RecordingCallback unchanged;
    unchanged.synchronous = GetParam();
    unchanged.ifModifiedSince = same.c_str();
    DownloadURL(server.Url("/file").c_str(), &unchanged);
    ASSERT_TRUE(unchanged.WaitForCompletion());
    // A date equal to the resource's own counts as unchanged, so the download ends in code 4
    // without OnResponseOK.
    EXPECT_EQ(unchanged.Code(), 4);
    EXPECT_EQ(unchanged.responseOKCalls, 0);

    RecordingCallback changed;
    changed.synchronous = GetParam();
    changed.ifModifiedSince = older.c_str();
    DownloadURL(server.Url("/file").c_str(), &changed);
    ASSERT_TRUE(changed.WaitForCompletion());
    EXPECT_EQ(changed.Code(), 0);
    EXPECT_EQ(changed.body, resource);
}

// Runs each test once per mode and names the runs, which gives /Synchronous and /Asynchronous in
// place of /0 and /1 at the end.
INSTANTIATE_TEST_SUITE_P(Modes, DownloadUrlResponse, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Synchronous" : "Asynchronous";
                         });

} // namespace
