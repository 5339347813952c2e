// The loopback server's own scripted behaviours that later tests lean on:
// failing the first requests, holding responses until released, and staying
// within its bounds when the test ends with requests still waiting.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Streaming/URL/DownloadURL.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/RecordingCallback.h"

using namespace Varnholt;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::RecordingCallback;
using Behaviour = LoopbackHttpServer::Behaviour;

namespace
{

// Scripts a local server through Behaviour values and watches it from the client side with real
// DownloadURL calls. Resources and behaviours are set per path before the first request to it. The
// first test downloads synchronously; the other two run downloads in the background and use
// WaitForRequests to know that a request has arrived before they release it or destroy the server.
TEST(LoopbackHttpServer, FailsTheFirstRequestsThenServes)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/flaky", "finally");
    Behaviour flaky;
    flaky.failFirst = 2;
    flaky.failStatus = 404;
    server.SetBehaviour("/flaky", flaky);
    // Two requests get the 404, which the client reports as code 3, and the third gets the
    // resource.
    int32_t expected[] = {3, 3, 0};
    for (int32_t code : expected) {
        RecordingCallback callback;
        DownloadURL(server.Url("/flaky").c_str(), &callback);
        EXPECT_EQ(callback.Code(), code);
    }
    // Requests that were answered with the failure status count too.
    EXPECT_EQ(server.RequestCount("/flaky"), 3);
}

TEST(LoopbackHttpServer, HeldResponsesWaitForTheirRelease)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/held", "released");
    Behaviour hold;
    hold.hold = true;
    server.SetBehaviour("/held", hold);
    RecordingCallback callback;
    // A synchronous call would wait for the held response, and the Release further down would
    // never be reached.
    callback.synchronous = false;
    ASSERT_TRUE(DownloadURL(server.Url("/held").c_str(), &callback));
    // Without this wait, the zero completions checked next could just mean that the request had
    // not arrived yet.
    ASSERT_TRUE(server.WaitForRequests("/held", 1, 10000));
    EXPECT_EQ(callback.Count("OnComplete"), 0); // the server has not answered
    server.Release("/held");
    ASSERT_TRUE(callback.WaitForCompletion());
    EXPECT_EQ(callback.Code(), 0);
    EXPECT_EQ(callback.body, "released");
}

TEST(LoopbackHttpServer, EndsWithRequestsStillHeldAndStalled)
{
    // Declared outside the block because both downloads still report to these callbacks while the
    // server is being destroyed and after it.
    RecordingCallback held;
    RecordingCallback stalled;
    held.synchronous = false;
    stalled.synchronous = false;
    {
        LoopbackHttpServer server;
        ASSERT_TRUE(server.Start());
        server.AddResource("/held", "x");
        server.AddResource("/stalled", std::string(100000, 's'));
        Behaviour hold;
        hold.hold = true;
        server.SetBehaviour("/held", hold);
        Behaviour stall;
        // Sixty seconds is far longer than the test should take, so the stalled download has to be
        // ended by the server's destructor.
        stall.delayBodyMs = 60000;
        server.SetBehaviour("/stalled", stall);
        ASSERT_TRUE(DownloadURL(server.Url("/held").c_str(), &held));
        ASSERT_TRUE(DownloadURL(server.Url("/stalled").c_str(), &stalled));
        ASSERT_TRUE(server.WaitForRequests("/held", 1, 10000));
        ASSERT_TRUE(server.WaitForRequests("/stalled", 1, 10000));
    } // the destructor wakes both connections and joins every thread
    ASSERT_TRUE(held.WaitForCompletion());
    ASSERT_TRUE(stalled.WaitForCompletion());
    // A connection that ends early gives code 1, whether the response was held back or its body
    // delayed.
    EXPECT_EQ(held.Code(), 1);
    EXPECT_EQ(stalled.Code(), 1);
}

} // namespace
