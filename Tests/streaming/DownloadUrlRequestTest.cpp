// What DownloadURL puts on the wire for each answer of the callback, checked
// against the loopback server's record of what arrived.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "Streaming/URL/DownloadURL.h"
#include "Support/LoopbackHttpServer.h"
#include "Support/RecordingCallback.h"

using namespace Varnholt;
using Varnholt::Test::LoopbackHttpServer;
using Varnholt::Test::RecordingCallback;

namespace
{

// Checks the requests a download sends, by comparing the callback's settings with the record a
// local server keeps. The table test adjusts one callback per row, downloads once and looks at the
// newest request. Others cover texts that must be refused before sending, repeated downloads, the
// proxy settings of the environment and the flags of the open connection. ScopedVariable changes
// the environment for the whole process, so the proxy tests rely on its destructor to leave later
// tests as they were.
bool HasLine(const LoopbackHttpServer::Request& request, const std::string& line)
{
    return std::find(request.headerLines.begin(), request.headerLines.end(), line) != request.headerLines.end();
}

// One row: configure alters a fresh RecordingCallback, and the other members give the path to ask
// for and describe the one request that must arrive.
struct RequestCase
{
    const char* name;
    std::function<void(RecordingCallback&)> configure;
    std::string path;   // as given to DownloadURL, after the server's address
    std::string method;
    std::string target; // as the server received it
    std::vector<std::string> lines;   // header lines that must be there, exactly
    std::vector<const char*> absent;  // header names that must not be there
    std::string body;
};

TEST(DownloadUrlRequest, RequestFormsReachTheServerAsAsked)
{
    const char* kDate = "Sat, 29 Oct 1994 19:43:31 GMT";
    // A posted text gets a line break of two bytes appended, so "abc" arrives as five bytes.
    // Without a post text there is no POST, while an empty one still posts and overrides wantBody.
    // A cookie is sent if neither its name nor its value is null; two empty strings give "Cookie:
    // =". In the path a space becomes %20 and the bytes C3 A9 become %C3%A9, but escapes already
    // there are not escaped again.
    RequestCase cases[] = {
        {"defaults", [](RecordingCallback&) {}, "/r", "GET", "/r", {},
         {"Range", "Cookie", "If-Modified-Since", "Content-type", "Accept-Encoding"}, ""},
        {"no body wanted", [](RecordingCallback& c) { c.wantBody = false; }, "/r", "HEAD", "/r", {}, {"Range"}, ""},
        {"post", [](RecordingCallback& c) { c.postBody = "abc"; }, "/r", "POST", "/r",
         {"Content-type: text/html", "Content-Length: 5"}, {"Expect"}, "abc\r\n"},
        {"post of another type", [](RecordingCallback& c) { c.postBody = "k=v"; c.contentType = "application/x-www-form-urlencoded"; },
         "/r", "POST", "/r", {"Content-type: application/x-www-form-urlencoded"}, {"Expect"}, "k=v\r\n"},
        {"post wins over no body", [](RecordingCallback& c) { c.postBody = ""; c.wantBody = false; }, "/r", "POST", "/r",
         {"Content-type: text/html"}, {}, "\r\n"},
        {"range 0-1023", [](RecordingCallback& c) { c.range = {0, 1023}; }, "/r", "GET", "/r", {"Range: bytes=0-1023"}, {}, ""},
        {"no range", [](RecordingCallback& c) { c.range = {-1, -1}; }, "/r", "GET", "/r", {}, {"Range"}, ""},
        {"range -1-99", [](RecordingCallback& c) { c.range = {-1, 99}; }, "/r", "GET", "/r", {"Range: bytes=-1-99"}, {}, ""},
        {"cookie without value", [](RecordingCallback& c) { c.cookie = {"name", nullptr}; }, "/r", "GET", "/r", {}, {"Cookie"}, ""},
        {"cookie without name", [](RecordingCallback& c) { c.cookie = {nullptr, "value"}; }, "/r", "GET", "/r", {}, {"Cookie"}, ""},
        {"cookie", [](RecordingCallback& c) { c.cookie = {"name", "value"}; }, "/r", "GET", "/r", {"Cookie: name=value"}, {}, ""},
        {"empty cookie", [](RecordingCallback& c) { c.cookie = {"", ""}; }, "/r", "GET", "/r", {"Cookie: ="}, {}, ""},
        {"if-modified-since", [kDate](RecordingCallback& c) { c.ifModifiedSince = kDate; }, "/r", "GET", "/r",
         {std::string("If-Modified-Since: ") + kDate}, {}, ""},
        {"odd if-modified-since text", [](RecordingCallback& c) { c.ifModifiedSince = "yesterday, more or less"; }, "/r", "GET", "/r",
         {"If-Modified-Since: yesterday, more or less"}, {}, ""},
        {"space and non-ASCII byte", [](RecordingCallback&) {}, "/a b\xC3\xA9", "GET", "/a%20b%C3%A9", {}, {}, ""},
        {"already escaped", [](RecordingCallback&) {}, "/q?s=%C8&t=a%20b", "GET", "/q?s=%C8&t=a%20b", {}, {}, ""},
    };
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/r", "resource");
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The server keeps the requests of earlier rows, so each row counts from here.
        size_t before = server.Requests().size();
        RecordingCallback callback;
        c.configure(callback);
        // The answer is ignored because some paths, such as the one with a space, have no
        // resource; only the request matters.
        DownloadURL(server.Url(c.path).c_str(), &callback);
        ASSERT_EQ(callback.completions.size(), 1u);
        std::vector<LoopbackHttpServer::Request> requests = server.Requests();
        // Stops the test unless exactly one request was added, which makes back() valid and the
        // request of this row.
        ASSERT_EQ(requests.size(), before + 1);
        const LoopbackHttpServer::Request& request = requests.back();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.target, c.target);
        EXPECT_EQ(request.body, c.body);
        for (const std::string& line : c.lines) EXPECT_TRUE(HasLine(request, line)) << line;
        for (const char* name : c.absent) EXPECT_EQ(request.Header(name), nullptr) << name;
    }
}

// Minimal overrides just OnData and OnComplete, so the remaining answers come from the base class:
// 60000 ms, no range, and asynchronous, whereas RecordingCallback starts out synchronous.
TEST(DownloadUrlRequest, BaseCallbackDefaults)
{
    struct Minimal : URL::DownloadCallback
    {
        bool OnData(const void*, int32_t) override { return true; }
        void OnComplete(int32_t) override {}
    } callback;
    EXPECT_EQ(callback.GetIfModifiedSince(), nullptr);
    EXPECT_TRUE(callback.WantBody());
    EXPECT_EQ(callback.GetTimeoutMs(), 60000u);
    EXPECT_EQ(callback.GetRange().first, -1);
    EXPECT_EQ(callback.GetRange().last, -1);
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_FALSE(callback.IsSynchronous());
    EXPECT_EQ(callback.GetPostBody(), nullptr);
    EXPECT_EQ(callback.GetContentType(), nullptr);
    EXPECT_EQ(callback.GetCookie().name, nullptr);
    EXPECT_EQ(callback.GetCookie().value, nullptr);
    // The hooks the base class ignores accept anything.
    callback.OnLastModified(nullptr);
    callback.OnContentLength(-1);
    callback.OnResponseOK();
    callback.OnStatusCode(-1);
}

TEST(DownloadUrlRequest, LineBreaksInHeaderTextsAreNotSent)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/r", "resource");
    // The breaks come as CR LF, as LF alone and as CR alone, in the date, in both halves of the
    // cookie and in the content type. One of them sent as it stands could end the header line and
    // start another.
    std::function<void(RecordingCallback&)> injections[] = {
        [](RecordingCallback& c) { c.ifModifiedSince = "x\r\nX-Injected: 1"; },
        [](RecordingCallback& c) { c.cookie = {"a", "b\nX-Injected: 1"}; },
        [](RecordingCallback& c) { c.cookie = {"a\r", "b"}; },
        [](RecordingCallback& c) { c.postBody = "x"; c.contentType = "text/plain\r\nX-Injected: 1"; },
    };
    for (auto& configure : injections) {
        RecordingCallback callback;
        configure(callback);
        EXPECT_FALSE(DownloadURL(server.Url("/r").c_str(), &callback));
        // Refused before any recorded call, so a completion does not follow either.
        EXPECT_TRUE(callback.calls.empty());
    }
    EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(DownloadUrlRequest, NothingIsCached)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/r", "first");
    URL::DisableURLCache();
    URL::DisableURLCache();
    RecordingCallback first;
    EXPECT_TRUE(DownloadURL(server.Url("/r").c_str(), &first));
    // The same path now has other bytes, so a cached answer would show up as "first" in the second
    // download.
    server.AddResource("/r", "second");
    RecordingCallback second;
    EXPECT_TRUE(DownloadURL(server.Url("/r").c_str(), &second));
    EXPECT_EQ(first.body, "first");
    EXPECT_EQ(second.body, "second");
    EXPECT_EQ(server.RequestCount("/r"), 2);
}

// Sets an environment variable for the scope of a test, then restores it.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : m_name(name)
    {
        const char* old = std::getenv(name);
        // Remembered apart from the text, because an empty variable and an unset one are not the
        // same and are restored differently.
        m_hadValue = old != nullptr;
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        if (old) m_old = old;
        setenv(name, value, 1);
    }
    ~ScopedVariable()
    {
        if (m_hadValue) {
            setenv(m_name.c_str(), m_old.c_str(), 1);
        } else {
            unsetenv(m_name.c_str());
        }
    }

private:
    std::string m_name;
    std::string m_old;
    bool m_hadValue = false;
};

TEST(DownloadUrlRequest, LoopbackIsReachedWithoutTheProxy)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/r", "direct");
    // A proxy that is not there (a loopback port nothing listens on): going
    // through it would fail at once.
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::FreePort());
    ScopedVariable proxy("http_proxy", proxyUrl.c_str());
    // The exemption list names another host, so it is not what keeps the loopback addresses away
    // from the proxy.
    ScopedVariable noProxy("no_proxy", "example.invalid");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        RecordingCallback callback;
        callback.timeoutMs = 5000;
        const std::string url = std::string("http://") + host + ":" + std::to_string(server.Port()) + "/r";
        EXPECT_TRUE(DownloadURL(url.c_str(), &callback));
        EXPECT_EQ(callback.body, "direct");
    }
}

TEST(DownloadUrlRequest, ProxyTunnelAnswersAreNotTheResponse)
{
    // An https download through a proxy opens a tunnel first. The proxy's
    // answer to that is not the server's: had it reached the callback, a
    // tunnel that opened would read as a 200 of the file (and the server's
    // own status would never arrive), a refused one as the file's 403.
    LoopbackHttpServer proxy;
    ASSERT_TRUE(proxy.Start());
    // A tunnel request names host and port instead of a path, so this text is the key under which
    // the server finds its behaviour.
    const std::string tunnel = "downloads.example.invalid:443";
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    ScopedVariable httpsProxy("https_proxy", proxyUrl.c_str());
    // Both spellings are emptied so that an exemption in the surrounding environment cannot bypass
    // the proxy.
    ScopedVariable noProxy("no_proxy", "");
    ScopedVariable upperNoProxy("NO_PROXY", "");
    struct Case
    {
        const char* name;
        int status; // the proxy's answer (0: it opens the tunnel)
    };
    for (const Case& c : {Case{"tunnel opened, then no TLS in it", 0}, Case{"tunnel refused", 403}}) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer::Behaviour behaviour;
        behaviour.status = c.status;
        proxy.SetBehaviour(tunnel, behaviour);
        // With the tunnel open, the far end offers plain text where a TLS handshake is expected,
        // so the download fails there.
        proxy.AddResource(tunnel, "not a TLS server");
        RecordingCallback callback;
        const int before = proxy.RequestCount(tunnel);
        EXPECT_FALSE(DownloadURL("https://downloads.example.invalid/file", &callback));
        // Proves that the proxy was asked, so that the code 8 below is not a failure to reach it.
        EXPECT_EQ(proxy.RequestCount(tunnel), before + 1);
        EXPECT_EQ(callback.completions, std::vector<int32_t>{8});
        EXPECT_TRUE(callback.statuses.empty());
        EXPECT_EQ(callback.responseOKCalls, 0);
        EXPECT_TRUE(callback.contentLengths.empty());
        EXPECT_EQ(callback.Count("OnData"), 0);
    }
}

// Whether each of this process's TCP connections to the port is
// close-on-exec.
std::vector<bool> CloseOnExecOfConnectionsTo(uint16_t port)
{
    // Stays empty if the folder cannot be opened or nothing matches, and the test then fails, as
    // it expects exactly one true.
    std::vector<bool> flags;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return flags;
    while (dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // getpeername fails for files and for sockets without a peer. An accepted end of the
        // connection in this process has the client's port as its peer, so it would not be
        // counted.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET ||
            ntohs(peer.sin_port) != port)
            continue;
        flags.push_back((fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0);
    }
    closedir(folder);
    return flags;
}

TEST(DownloadUrlRequest, ConnectionsAreNotInheritedByLaunchedPrograms)
{
    // A program launched while a download runs on another thread must not
    // keep the download's connection open.
    struct Inspecting : RecordingCallback
    {
        uint16_t port = 0;
        std::vector<bool> closeOnExec;
        bool OnData(const void* bytes, int32_t length) override
        {
            // The connection is sure to be open only while the transfer runs, hence the look from
            // inside OnData; a result already found is kept.
            if (closeOnExec.empty()) closeOnExec = CloseOnExecOfConnectionsTo(port);
            return RecordingCallback::OnData(bytes, length);
        }
    };
    LoopbackHttpServer server;
    ASSERT_TRUE(server.Start());
    server.AddResource("/r", "resource");
    for (bool synchronous : {true, false}) {
        SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
        Inspecting callback;
        callback.synchronous = synchronous;
        callback.port = server.Port();
        DownloadURL(server.Url("/r").c_str(), &callback);
        // closeOnExec is filled during the transfer, which may outlast the call in the
        // asynchronous mode, so it is read only after completion.
        ASSERT_TRUE(callback.WaitForCompletion());
        EXPECT_EQ(callback.Code(), 0);
        EXPECT_EQ(callback.closeOnExec, std::vector<bool>{true});
    }
}

} // namespace
