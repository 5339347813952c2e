#pragma once

// A small HTTP/1.1 server for tests, on 127.0.0.1 only, at a port the system
// picks. It serves resources from memory or from files (with Last-Modified,
// Content-Length, byte ranges and If-Modified-Since), records every request,
// and misbehaves per path on command: fixed statuses, redirects, ignored or
// wrong ranges, lengths that lie, delays, trickles, failures before success,
// held responses and closed connections.
//
// It bounds itself: at most kMaxConnections connection threads, every wait of
// its own ends within seconds, and the destructor closes the listener, wakes
// every connection and joins every thread. Its source has no dependency on the
// test framework, so benchmarks can compile it in.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Varnholt::Test
{

class LoopbackHttpServer
{
public:
    static constexpr int kMaxConnections = 16;

    struct Request
    {
        std::string method;
        std::string target; // as sent, with its query
        std::string path;   // the target without its query
        std::vector<std::string> headerLines; // every header line as received, without CR LF
        std::string body;

        // Value of the first header with this name (any letter case); null
        // when there is none.
        const std::string* Header(const char* name) const;
        std::vector<std::pair<std::string, std::string>> fields;
    };

    // How the server answers requests for one path. The default serves the
    // resource normally.
    struct Behaviour
    {
        int status = 0;           // a fixed status instead of the resource (0: serve it)
        std::string location;     // "Location" of a fixed 3xx status
        bool ignoreRange = false; // 200 with the whole body despite a Range header
        int64_t rangeStartShift = 0; // added to the start in "Content-Range" only
        int64_t lengthExcess = 0; // "Content-Length" claims this many more bytes, then the connection closes
        std::string extraBytes;   // sent after the bytes that were asked for (and counted in the length)
        bool lowerCaseLength = false; // "content-length" instead of "Content-Length"
        int delayHeadersMs = 0;   // before the status line
        int delayBodyMs = 0;      // after the first half of the body
        size_t trickleBytes = 0;  // the body in pieces of this many bytes...
        int trickleIntervalMs = 0; // ...one every interval
        int failFirst = 0;        // the first N requests get failStatus
        int failStatus = 500;
        int serveFirst = -1;      // when not negative, the requests after the first N get failStatus
        bool hold = false;        // wait until Release(path) before answering
        int holdAfter = -1;       // when not negative, the requests after the first N are held as with hold
        bool closeAtOnce = false; // close the connection without answering
        bool chunked = false;     // the body in chunked transfer coding, without a length
        std::vector<std::string> extraHeaders; // raw lines added to the response
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Binds 127.0.0.1 on an ephemeral port and starts accepting; false when
    // the socket cannot be set up.
    bool Start();
    uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by the path.
    std::string Url(const std::string& path) const;

    // Resources by path. The time is the "Last-Modified" time (seconds since
    // 1970, UTC).
    void AddResource(const std::string& path, std::string bytes, int64_t modifiedTime = 1000000000);
    void AddFile(const std::string& path, const std::string& filePath, int64_t modifiedTime = 1000000000);
    void SetBehaviour(const std::string& path, const Behaviour& behaviour);
    // Connections are kept alive between requests unless this is false.
    void SetKeepAlive(bool keepAlive);

    // Lets held requests for the path go on (those waiting now and later ones).
    void Release(const std::string& path);
    // Waits until at least count requests for the path are held (or have been
    // answered); false after timeoutMs.
    bool WaitForRequests(const std::string& path, int count, int timeoutMs);

    std::vector<Request> Requests() const;
    int RequestCount(const std::string& path) const;

    // A loopback port that nothing listened on a moment ago (bound, then
    // closed again); 0 when none could be had.
    static uint16_t FreePort();
    // "Last-Modified" text of a time.
    static std::string HttpDate(int64_t time);

private:
    struct Resource
    {
        // Shared, so that answering a range of a large resource copies only
        // the range.
        std::shared_ptr<const std::string> bytes;
        std::string filePath; // served from the file when not empty
        int64_t modifiedTime = 0;
    };
    struct Connection
    {
        int socket = -1;
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    void AcceptLoop();
    void ServeConnection(Connection* connection);
    bool ReadRequest(int socket, std::string* buffer, Request* request);
    // Answers one request; false when the connection is to be closed.
    bool Answer(int socket, const Request& request);
    bool AnswerResource(int socket, const Request& request, const Behaviour& behaviour, bool keepAlive);
    bool SendBody(int socket, const std::string& body, const Behaviour& behaviour);
    bool SendAll(int socket, const char* data, size_t length);
    // Sleeps unless the server is stopping; false when it is.
    bool Pause(int milliseconds);
    void ReapFinished();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, Resource> m_resources;
    std::map<std::string, Behaviour> m_behaviours;
    std::map<std::string, int> m_counts;
    std::map<std::string, bool> m_released;
    std::vector<Request> m_requests;
    bool m_keepAlive = true;

    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptThread;
    std::vector<std::unique_ptr<Connection>> m_connections; // guarded by m_mutex
};

} // namespace Varnholt::Test
