// Failures and the transfers the callback stops: closed ports, stalls,
// trickles, short bodies, oversized headers, redirect loops, URLs that cannot
// be built and schemes that are not HTTP, refused and cancelled pieces, the
// asynchronous mode through a main-thread poster, and a replaced transport.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Streaming/URL/DownloadURL.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/RecordingCallback.h"
#include "System/Services/Services.h"

using namespace Varnholt;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::RecordingCallback;
using Behaviour = LoopbackHttpServer::Behaviour;

namespace
{

// Drives downloads that fail or are stopped, and checks the answer, the completion code and the
// calls the callback saw. The fixture starts a local server for each test; a test gives paths a
// misbehaviour and usually passes a recording callback through Run, which waits for completion.
// The callback is synchronous unless a test clears that flag: a failed blocking download answers
// false, while an asynchronous one answers true and reports the failure through its code. Later
// tests replace the main-thread poster or the transport and put them back.
std::string LargeBody(size_t length) { return std::string(length, 'x'); }

class DownloadUrlFailure : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start());
        server.AddResource("/file", "0123456789abcdefghij");
        server.AddResource("/large", LargeBody(4 * 1024 * 1024));
    }

    void Serve(const std::string& path, std::string bytes, const Behaviour& behaviour)
    {
        server.AddResource(path, std::move(bytes));
        server.SetBehaviour(path, behaviour);
    }

    // Runs one download and waits for its completion.
    bool Run(const std::string& url, RecordingCallback* callback)
    {
        bool answer = DownloadURL(url.c_str(), callback);
        // An asynchronous transfer may still be running here, and it uses the caller's callback,
        // so the wait has to end before that object goes out of scope.
        EXPECT_TRUE(callback->WaitForCompletion());
        EXPECT_EQ(callback->Count("OnComplete"), 1);
        return answer;
    }

    LoopbackHttpServer server;
};

// The same failed connection ends in 8 when blocking and in 1 when asynchronous.
TEST_F(DownloadUrlFailure, ClosedPortFailsWithTheModesCode)
{
    const std::string url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::FreePort()) + "/file";
    RecordingCallback synchronous;
    EXPECT_FALSE(Run(url, &synchronous));
    EXPECT_EQ(synchronous.Code(), 8);
    EXPECT_TRUE(synchronous.statuses.empty());

    RecordingCallback asynchronous;
    asynchronous.synchronous = false;
    EXPECT_TRUE(Run(url, &asynchronous));
    EXPECT_EQ(asynchronous.Code(), 1);
}

TEST_F(DownloadUrlFailure, StallsLongerThanTheTimeOutFail)
{
    // The stalls outlast any delay a loaded machine may add before the client
    // notices them; the server's destructor cuts them short.
    Behaviour beforeHeaders;
    beforeHeaders.delayHeadersMs = 60000;
    Serve("/stall-headers", "never seen", beforeHeaders);
    Behaviour insideBody;
    insideBody.delayBodyMs = 60000;
    Serve("/stall-body", LargeBody(200000), insideBody);
    for (const char* path : {"/stall-headers", "/stall-body"}) {
        SCOPED_TRACE(path);
        RecordingCallback callback;
        callback.timeoutMs = 200;
        EXPECT_FALSE(Run(server.Url(path), &callback));
        EXPECT_EQ(callback.Code(), 8);
    }
}

TEST_F(DownloadUrlFailure, TrickleThatNeverPausesAsLongAsTheTimeOutCompletes)
{
    Behaviour trickle;
    trickle.trickleBytes = 2;
    trickle.trickleIntervalMs = 50;
    server.SetBehaviour("/trickle", trickle);
    const std::string body(80, 't'); // 40 pieces: about 2 s in all
    server.AddResource("/trickle", body);
    RecordingCallback callback;
    // The whole transfer outlasts this limit (40 pieces at 50 ms are 2000 ms), but a single gap is
    // far shorter, so a limit on total time would fail the test and one on silence passes.
    callback.timeoutMs = 1500;
    EXPECT_TRUE(Run(server.Url("/trickle"), &callback));
    EXPECT_EQ(callback.Code(), 0);
    EXPECT_EQ(callback.body, body);
    EXPECT_GT(callback.pieceLengths.size(), 1u); // handed over as it arrived
}

TEST_F(DownloadUrlFailure, BadResponsesEndInOneCode)
{
    Behaviour cutShort;
    cutShort.lengthExcess = 100;
    Serve("/short", "only part of it", cutShort);

    Behaviour hugeHeaders;
    // Each line stays near 1000 characters, but together they pass 2000000, so this probes the sum
    // of the headers, while /long-header probes one line.
    for (int i = 0; i < 2000; ++i) hugeHeaders.extraHeaders.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'h'));
    Serve("/many-headers", "body", hugeHeaders);

    Behaviour longLine;
    longLine.extraHeaders = {"X-Long: " + std::string(300000, 'l')};
    Serve("/long-header", "body", longLine);

    Behaviour loop;
    loop.status = 302;
    loop.location = "/loop";
    server.SetBehaviour("/loop", loop);

    Behaviour hangUp;
    hangUp.closeAtOnce = true;
    server.SetBehaviour("/hang-up", hangUp);

    struct Case
    {
        const char* path;
        int32_t code;
    } cases[] = {{"/short", 8}, {"/many-headers", 8}, {"/long-header", 8}, {"/loop", 8}, {"/hang-up", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingCallback callback;
        EXPECT_FALSE(Run(server.Url(c.path), &callback));
        EXPECT_EQ(callback.Code(), c.code);
    }
    EXPECT_EQ(server.RequestCount("/loop"), 11); // the first request and 10 redirects

    // https is accepted, with its checks: a peer that does not speak TLS fails.
    RecordingCallback tls;
    tls.timeoutMs = 300; // the server waits for a request line that never comes
    EXPECT_FALSE(Run("https://127.0.0.1:" + std::to_string(server.Port()) + "/file", &tls));
    EXPECT_EQ(tls.Code(), 8);
    EXPECT_TRUE(tls.statuses.empty());
}

// Run is not used, since it would wait for a completion that does not come: a URL that cannot be
// built is refused by the return value alone, in both modes. Port 99999, for example, is beyond
// the limit of 65535.
TEST_F(DownloadUrlFailure, UnbuildableUrlsAnswerFalseWithoutCompletion)
{
    const char* urls[] = {nullptr, "", "not a url", "http://", "http://[::1", "://host/path", "http://host:99999/"};
    for (const char* url : urls) {
        SCOPED_TRACE(url ? url : "(null)");
        for (bool synchronous : {true, false}) {
            RecordingCallback callback;
            callback.synchronous = synchronous;
            EXPECT_FALSE(DownloadURL(url, &callback));
            EXPECT_TRUE(callback.completions.empty());
        }
    }
    EXPECT_FALSE(DownloadURL(server.Url("/file").c_str(), nullptr));
    // The call with the null callback had a good URL, so this also shows that it was turned away
    // before any request.
    EXPECT_EQ(server.Requests().size(), 0u);
}

// A scheme other than HTTP still gets a completion, unlike a URL that cannot be built: status -1
// and code 1 in either mode, with no data.
TEST_F(DownloadUrlFailure, OtherSchemesAreAnsweredAsNotHttp)
{
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/file";
    for (const std::string& url : {std::string("file:///etc/passwd"), ftp}) {
        SCOPED_TRACE(url);
        RecordingCallback synchronous;
        EXPECT_FALSE(Run(url, &synchronous));
        EXPECT_EQ(synchronous.statuses, std::vector<int32_t>{-1});
        EXPECT_EQ(synchronous.Code(), 1);
        EXPECT_EQ(synchronous.Count("OnData"), 0);

        RecordingCallback asynchronous;
        asynchronous.synchronous = false;
        EXPECT_TRUE(Run(url, &asynchronous));
        EXPECT_EQ(asynchronous.statuses, std::vector<int32_t>{-1});
        EXPECT_EQ(asynchronous.Code(), 1);
    }
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST_F(DownloadUrlFailure, RefusedAndCancelledPiecesStopTheTransfer)
{
    // Piece indexes start at 0 and -1 turns a stop off. The row that sets both at piece 0 expects
    // 9, so a cancellation is looked at even when the piece was refused.
    struct Case
    {
        const char* name;
        bool synchronous;
        int refusePiece;
        int cancelAfterPiece;
        int32_t code;
    } cases[] = {
        {"refused, synchronous", true, 0, -1, 5},
        {"refused, asynchronous", false, 0, -1, 5},
        {"cancelled, synchronous", true, -1, 0, 9},
        {"cancelled, asynchronous", false, -1, 0, 9},
        {"cancel wins over refusal", true, 0, 0, 9},
        {"refused later", true, 2, -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingCallback callback;
        callback.synchronous = c.synchronous;
        callback.refusePiece = c.refusePiece;
        callback.cancelAfterPiece = c.cancelAfterPiece;
        bool answer = Run(server.Url("/large"), &callback);
        EXPECT_EQ(answer, !c.synchronous);
        EXPECT_EQ(callback.Code(), c.code);
        // For the last row this is 2, so three pieces are delivered before the transfer stops.
        int stoppedAt = c.cancelAfterPiece >= 0 ? c.cancelAfterPiece : c.refusePiece;
        EXPECT_EQ(callback.Count("OnData"), stoppedAt + 1); // nothing after the stopping piece
        EXPECT_EQ(callback.Count("IsCancelled"), stoppedAt + 1);
    }
}

// A 204 has no body, yet a blocking download hands over one piece of length 0, and refusing it
// turns the success into code 5.
TEST_F(DownloadUrlFailure, EmptyBodyIsAPieceTheCallbackCanRefuse)
{
    Behaviour noContent;
    noContent.status = 204;
    server.SetBehaviour("/empty", noContent);
    RecordingCallback callback;
    callback.refusePiece = 0;
    EXPECT_FALSE(Run(server.Url("/empty"), &callback));
    EXPECT_EQ(callback.pieceLengths, std::vector<int32_t>{0});
    EXPECT_EQ(callback.Code(), 5);
}

// A main thread of the test's own: runs posted functions in order.
class TestMainThread
{
public:
    // The thread starts before s_instance is set. Loop works through this and does not read the
    // static pointer, but Post does, so nothing may be posted until construction is over.
    TestMainThread() : m_thread([this] { Loop(); }) { s_instance = this; }
    ~TestMainThread()
    {
        {
            // The flag changes under the mutex so that Loop cannot test it, miss the change and
            // then sleep through the notification.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Joining comes before s_instance is cleared because functions still in the queue run
        // first, and one of them may call Post.
        m_thread.join();
        s_instance = nullptr;
    }
    std::thread::id Id() const { return m_thread.get_id(); }
    // Static, so that it fits a plain function pointer; it reaches the queue through s_instance
    // and needs a live object. Only the pointer data is queued, so what it points to must last
    // until the function runs.
    static void Post(void (*function)(void*), void* data)
    {
        std::lock_guard<std::mutex> lock(s_instance->m_mutex);
        s_instance->m_queue.emplace_back(function, data);
        s_instance->m_wake.notify_all();
    }

private:
    void Loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
            // An empty queue after the wait means stopping, so functions posted earlier are
            // finished before the thread ends.
            if (m_queue.empty()) return;
            auto [function, data] = m_queue.front();
            m_queue.pop_front();
            // Unlocked during the call, as a posted function may post again and std::mutex cannot
            // be taken twice by one thread.
            lock.unlock();
            function(data);
            lock.lock();
        }
    }

    static inline TestMainThread* s_instance = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::pair<void (*)(void*), void*>> m_queue;
    bool m_stopping = false;
    // Declared last so that the mutex, the queue and the flag exist before Loop starts to use
    // them.
    std::thread m_thread;
};

TEST_F(DownloadUrlFailure, AsynchronousOperationsRunOnTheMainThread)
{
    TestMainThread mainThread;
    // Installed after mainThread exists and removed before it is destroyed, since Post
    // dereferences the instance.
    System::SetMainThreadPoster(TestMainThread::Post);
    struct Case
    {
        const char* path;
        int refusePiece;
        int32_t code;
    } cases[] = {{"/large", -1, 0}, {"/large", 1, 5}, {"/missing", -1, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingCallback callback;
        callback.synchronous = false;
        callback.refusePiece = c.refusePiece;
        EXPECT_TRUE(Run(server.Url(c.path), &callback));
        EXPECT_EQ(callback.Code(), c.code);
        // A set with just this id proves that no recorded response call ran on another thread, the
        // test's own included.
        EXPECT_EQ(callback.responseThreads, std::set<std::thread::id>{mainThread.Id()});
        if (c.code == 0) {
            EXPECT_EQ(callback.body.size(), 4u * 1024 * 1024);
        }
    }
    System::SetMainThreadPoster(nullptr);
}

// A scripted transport, as the layers above install for their tests.
bool ScriptedTransport(const char* url, URL::DownloadCallback* callback)
{
    if (std::string(url) != "scripted://answer") return false;
    callback->OnStatusCode(200);
    callback->OnResponseOK();
    callback->OnData("scripted", 8);
    callback->OnComplete(0);
    return true;
}

TEST_F(DownloadUrlFailure, ReplacedTransportServesDownloads)
{
    // The returned null stands for the built-in transport, and passing null later restores it.
    URL::Transport previous = URL::SetTransport(ScriptedTransport);
    EXPECT_EQ(previous, nullptr);
    RecordingCallback scripted;
    // The scheme is not HTTP, so receiving the body shows that a replaced transport gets the URL
    // without the scheme being turned away first.
    EXPECT_TRUE(DownloadURL("scripted://answer", &scripted));
    EXPECT_EQ(scripted.body, "scripted");
    EXPECT_EQ(URL::SetTransport(nullptr), ScriptedTransport);

    RecordingCallback real;
    EXPECT_TRUE(Run(server.Url("/file"), &real));
    EXPECT_EQ(real.body, "0123456789abcdefghij");
}

} // namespace
