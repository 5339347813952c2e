/*
 * Serves test resources over HTTP/1.1 and misbehaves on request, path by path. Start opens the
 * port and runs AcceptLoop, which gives each connection its own thread in ServeConnection. There
 * ReadRequest parses a request, Answer logs it and applies holds, delays and planned failures, and
 * AnswerResource builds the response that SendBody paces out. A false result along that path ends
 * the connection. m_mutex guards the resources, behaviours, counters and connection list, and
 * m_changed wakes held requests, pauses and waiting tests.
 */
#include "Support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Varnholt::Test
{
namespace
{

// Every wait on a peer ends after this long without progress.
constexpr int kIdleLimitMs = 5000;
// Held requests are let go after this long even without a release.
constexpr int kHoldLimitMs = 10000;
// A request above either limit is dropped by closing the connection, without an error response.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 4 * 1024 * 1024;

std::string ReasonOf(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// Statuses below 200 are interim responses, which carry no body, as do 204 and 304.
bool StatusHasBody(int status) { return status != 204 && status != 304 && status >= 200; }

std::string Trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// Gives seconds since 1970 in UTC. The -1 for unreadable text is older than a non-negative
// modification time, so such an If-Modified-Since has no effect.
int64_t ParseHttpDate(const std::string& text)
{
    struct tm parts{};
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (!end) return -1;
    return static_cast<int64_t>(timegm(&parts));
}

// "bytes=a-b" with a <= b (b may be left out); false for anything else.
bool ParseRange(const std::string& value, int64_t size, int64_t* first, int64_t* last)
{
    long long a = 0;
    long long b = 0;
    int consumed = 0;
    // %n is stored just when the dash was matched, so consumed staying 0 exposes a missing one. In
    // "bytes=-500" the number swallows the dash and a becomes -500, nothing follows it, and the
    // suffix form is turned down.
    if (std::sscanf(value.c_str(), "bytes=%lld-%n", &a, &consumed) != 1 || consumed == 0) return false;
    const char* rest = value.c_str() + consumed;
    if (*rest == '\0') {
        b = size - 1;
    } else if (std::sscanf(rest, "%lld", &b) != 1) {
        return false;
    }
    // The end is cut to the resource: "bytes=0-999" on 500 bytes gives 0 to 499. A start past the
    // end can still come back true and is left for the caller to test.
    if (a < 0 || b < a) return false;
    *first = a;
    *last = b < size ? b : size - 1;
    return true;
}

// The body in chunks of at most 1000 bytes, then the last chunk.
std::string Chunked(const std::string& body)
{
    std::string coded;
    char size[32];
    for (size_t offset = 0; offset < body.size(); offset += 1000) {
        size_t piece = std::min<size_t>(1000, body.size() - offset);
        std::snprintf(size, sizeof size, "%zx\r\n", piece);
        coded += size;
        coded.append(body, offset, piece);
        coded += "\r\n";
    }
    return coded + "0\r\n\r\n";
}

bool WaitReady(int socket, short events)
{
    pollfd entry{socket, events, 0};
    int ready = 0;
    do {
        ready = poll(&entry, 1, kIdleLimitMs);
    } while (ready < 0 && errno == EINTR);
    // A hangup or error also counts as ready, so the following recv or send reports it instead of
    // the wait running out.
    return ready > 0 && !(entry.revents & POLLNVAL);
}

} // namespace

// Field names are compared without case, and the first match wins. The pointer leads into the
// request and is valid as long as its fields are unchanged.
const std::string* LoopbackHttpServer::Request::Header(const char* name) const
{
    for (const auto& field : fields)
        if (strcasecmp(field.first.c_str(), name) == 0) return &field.second;
    return nullptr;
}

LoopbackHttpServer::LoopbackHttpServer() = default;

LoopbackHttpServer::~LoopbackHttpServer()
{
    m_stopping = true;
    {
        // m_stopping is set outside the lock, so the notify takes it: a waiter has then either not
        // tested the flag yet or is already asleep and gets woken.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_changed.notify_all();
    }
    // The accept thread goes first, so no connection can be added after the list is taken below.
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listener >= 0) close(m_listener);
    std::vector<std::unique_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections.swap(m_connections);
        // Wakes threads blocked in poll, recv or send. The joins come after the lock is released,
        // because the serving threads need m_mutex to finish.
        for (auto& connection : connections) shutdown(connection->socket, SHUT_RDWR);
    }
    for (auto& connection : connections) {
        connection->thread.join();
        close(connection->socket);
    }
}

// The port is known before the accept thread starts, so Url works as soon as this returns true.
// After a failure the destructor closes the listener.
bool LoopbackHttpServer::Start()
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) return false;
    int yes = 1;
    setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(m_listener, 64) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_acceptThread = std::thread(&LoopbackHttpServer::AcceptLoop, this);
    return true;
}

std::string LoopbackHttpServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void LoopbackHttpServer::AddResource(const std::string& path, std::string bytes, int64_t modifiedTime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The bytes sit behind a shared pointer to const, so a response copies the pointer under the
    // lock and reads without it. Replacing the resource leaves a response under way with the old
    // bytes.
    m_resources[path] = Resource{std::make_shared<const std::string>(std::move(bytes)), "", modifiedTime};
}

void LoopbackHttpServer::AddFile(const std::string& path, const std::string& filePath, int64_t modifiedTime)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The null bytes pointer marks a resource read from disk anew for each request, so changes to
    // the file show up at once.
    m_resources[path] = Resource{nullptr, filePath, modifiedTime};
}

void LoopbackHttpServer::SetBehaviour(const std::string& path, const Behaviour& behaviour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours[path] = behaviour;
}

void LoopbackHttpServer::SetKeepAlive(bool keepAlive)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepAlive = keepAlive;
}

void LoopbackHttpServer::Release(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The release is never taken back: later held requests for this path pass straight through.
    m_released[path] = true;
    m_changed.notify_all();
}

bool LoopbackHttpServer::WaitForRequests(const std::string& path, int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // A request counts once it is fully read, before its answer, so this also returns for one that
    // is being held or was cut off.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_counts[path] >= count; });
}

std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int LoopbackHttpServer::RequestCount(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_counts.find(path);
    return found == m_counts.end() ? 0 : found->second;
}

// The port was free a moment ago but is not reserved once the probe closes, so a caller must be
// ready for its own bind to fail. 0 means none was found.
uint16_t LoopbackHttpServer::FreePort()
{
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
}

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT", the form ParseHttpDate reads back.
std::string LoopbackHttpServer::HttpDate(int64_t time)
{
    time_t seconds = static_cast<time_t>(time);
    struct tm parts{};
    gmtime_r(&seconds, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// True after the full time, false when the server is stopping. Other notifications on m_changed do
// not shorten it, since the condition is tested again.
bool LoopbackHttpServer::Pause(int milliseconds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return m_stopping.load(); });
}

// Finished connections are moved out under the lock and joined outside it. The socket is closed
// after the join, so its number cannot be reused while the thread still holds it.
void LoopbackHttpServer::ReapFinished()
{
    std::vector<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_connections.begin(); it != m_connections.end();) {
            if ((*it)->finished) {
                finished.push_back(std::move(*it));
                it = m_connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& connection : finished) {
        connection->thread.join();
        close(connection->socket);
    }
}

void LoopbackHttpServer::AcceptLoop()
{
    while (!m_stopping) {
        ReapFinished();
        bool full = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            full = m_connections.size() >= static_cast<size_t>(kMaxConnections);
        }
        pollfd entry{m_listener, POLLIN, 0};
        // The 50 ms timeout lets the loop notice m_stopping and reap finished threads. When full,
        // new peers stay in the listen backlog until a place is freed.
        if (full || poll(&entry, 1, 50) <= 0) {
            if (full) Pause(10);
            continue;
        }
        int peer = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) continue;
        auto connection = std::make_unique<Connection>();
        connection->socket = peer;
        Connection* raw = connection.get();
        // Held across both lines, so nobody sees a listed connection whose thread has not been
        // assigned yet.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(std::move(connection));
        raw->thread = std::thread(&LoopbackHttpServer::ServeConnection, this, raw);
    }
}

void LoopbackHttpServer::ServeConnection(Connection* connection)
{
    // Lives as long as the connection, because a read may bring the start of the next request
    // along with the current one.
    std::string buffer;
    Request request;
    while (!m_stopping && ReadRequest(connection->socket, &buffer, &request)) {
        if (!Answer(connection->socket, request)) break;
        request = Request{};
    }
    // The peer sees the end at once, while the descriptor stays open until the thread is joined.
    // The finished flag comes last, as it invites ReapFinished to join.
    shutdown(connection->socket, SHUT_RDWR);
    connection->finished = true;
}

bool LoopbackHttpServer::ReadRequest(int socket, std::string* buffer, Request* request)
{
    size_t headerEnd = std::string::npos;
    // The buffer is searched before reading, so a request already received in full needs no
    // further data from the socket.
    while ((headerEnd = buffer->find("\r\n\r\n")) == std::string::npos) {
        if (buffer->size() > kMaxHeaderBytes || !WaitReady(socket, POLLIN)) return false;
        char chunk[4096];
        ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(got));
    }
    std::string head = buffer->substr(0, headerEnd);
    buffer->erase(0, headerEnd + 4);
    size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    size_t firstSpace = requestLine.find(' ');
    size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
    request->method = requestLine.substr(0, firstSpace);
    request->target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // The query is cut off: "/a?x=1" is looked up, counted and configured as "/a", while target
    // keeps the whole text.
    request->path = request->target.substr(0, request->target.find('?'));
    // lineEnd points at the break before the next field, and the field starts two characters
    // later. Without fields it is npos from the start and the loop is skipped. A line without a
    // colon is kept in headerLines but not in fields.
    while (lineEnd != std::string::npos) {
        size_t next = head.find("\r\n", lineEnd + 2);
        std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        request->headerLines.push_back(line);
        size_t colon = line.find(':');
        if (colon != std::string::npos)
            request->fields.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
        lineEnd = next;
    }
    // A missing or non-numeric Content-Length means no body.
    size_t bodyLength = 0;
    if (const std::string* length = request->Header("Content-Length")) bodyLength = std::strtoull(length->c_str(), nullptr, 10);
    if (bodyLength > kMaxBodyBytes) return false;
    while (buffer->size() < bodyLength) {
        if (!WaitReady(socket, POLLIN)) return false;
        char chunk[4096];
        ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(got));
    }
    request->body = buffer->substr(0, bodyLength);
    // What remains belongs to the next request on this connection.
    buffer->erase(0, bodyLength);
    return true;
}

bool LoopbackHttpServer::SendAll(int socket, const char* data, size_t length)
{
    while (length > 0) {
        if (!WaitReady(socket, POLLOUT)) return false;
        ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// The order matters: a request is logged and counted before it can be closed, held or delayed, so
// tests see those too. The behaviour is copied, so changing it affects later requests and not this
// one.
bool LoopbackHttpServer::Answer(int socket, const Request& request)
{
    Behaviour behaviour;
    bool keepAlive = true;
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(request);
        count = ++m_counts[request.path];
        auto found = m_behaviours.find(request.path);
        if (found != m_behaviours.end()) behaviour = found->second;
        keepAlive = m_keepAlive;
        m_changed.notify_all();
    }
    if (const std::string* connection = request.Header("Connection"))
        if (strcasecmp(connection->c_str(), "close") == 0) keepAlive = false;
    if (behaviour.closeAtOnce) return false;
    // A holdAfter of 2 lets two requests pass and holds from the third; a negative value turns it
    // off. When the hold runs out, the request is answered as if released.
    if (behaviour.hold || (behaviour.holdAfter >= 0 && count > behaviour.holdAfter)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::milliseconds(kHoldLimitMs),
                           [&] { return m_stopping.load() || m_released[request.path]; });
        if (m_stopping) return false;
    }
    if (behaviour.delayHeadersMs > 0 && !Pause(behaviour.delayHeadersMs)) return false;
    // With failFirst 2 the first two requests fail and the third is served. With serveFirst 3
    // failures begin at the fourth. The fresh Behaviour keeps the path's other settings out of the
    // failure.
    if (count <= behaviour.failFirst || (behaviour.serveFirst >= 0 && count > behaviour.serveFirst)) {
        Behaviour failure;
        failure.status = behaviour.failStatus;
        return AnswerResource(socket, request, failure, keepAlive);
    }
    return AnswerResource(socket, request, behaviour, keepAlive);
}

bool LoopbackHttpServer::AnswerResource(int socket, const Request& request, const Behaviour& behaviour,
                                        bool keepAlive)
{
    int status = behaviour.status;
    std::string body;
    std::vector<std::string> headers;
    Resource resource;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_resources.find(request.path);
        if (it != m_resources.end()) {
            resource = it->second;
            found = true;
        }
    }
    // A status set by the behaviour wins over the resource: it is sent even for an unknown path,
    // with a short text as the body.
    if (status != 0) {
        if (!behaviour.location.empty()) headers.push_back("Location: " + behaviour.location);
        if (StatusHasBody(status)) body = ReasonOf(status) + "\n";
    } else if (!found) {
        status = 404;
        body = "Not Found\n";
    } else {
        std::string fileBytes;
        if (!resource.filePath.empty()) {
            int file = open(resource.filePath.c_str(), O_RDONLY | O_CLOEXEC);
            char chunk[65536];
            ssize_t got = 0;
            while (file >= 0 && (got = read(file, chunk, sizeof chunk)) > 0) fileBytes.append(chunk, static_cast<size_t>(got));
            if (file >= 0) close(file);
        }
        const std::string& bytes = resource.bytes != nullptr ? *resource.bytes : fileBytes;
        const int64_t size = static_cast<int64_t>(bytes.size());
        headers.push_back("Last-Modified: " + HttpDate(resource.modifiedTime));
        const std::string* since = request.Header("If-Modified-Since");
        int64_t first = 0;
        int64_t last = 0;
        const std::string* range = request.Header("Range");
        // Tested before the range, so an unchanged resource gives 304 even when a part was asked
        // for.
        if (since && ParseHttpDate(*since) >= resource.modifiedTime) {
            status = 304;
        } else if (range && !behaviour.ignoreRange && ParseRange(*range, size, &first, &last)) {
            if (first >= size) {
                status = 416;
                headers.push_back("Content-Range: bytes */" + std::to_string(size));
            } else {
                status = 206;
                // Both ends are inclusive: 0 to 99 is 100 bytes. A rangeStartShift of 10 announces
                // 10-109 but still sends bytes 0 to 99, so a client can be tested against a wrong
                // range.
                body = bytes.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
                headers.push_back("Content-Range: bytes " + std::to_string(first + behaviour.rangeStartShift) + "-" +
                                  std::to_string(last + behaviour.rangeStartShift) + "/" + std::to_string(size));
            }
        } else {
            status = 200;
            body = bytes;
        }
    }
    // Added before the length is worked out, so Content-Length covers the extra bytes.
    body += behaviour.extraBytes;
    // With lengthExcess the header promises more than is sent, so closing is what tells the client
    // that nothing more will come.
    const bool closeAfter = !keepAlive || behaviour.lengthExcess > 0;
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + ReasonOf(status) + "\r\n";
    if (behaviour.chunked && StatusHasBody(status)) {
        head += "Transfer-Encoding: chunked\r\n";
        body = Chunked(body);
    } else if (status != 204 && status != 304) {
        head += behaviour.lowerCaseLength ? "content-length: " : "Content-Length: ";
        head += std::to_string(static_cast<int64_t>(body.size()) + behaviour.lengthExcess) + "\r\n";
    }
    for (const std::string& line : headers) head += line + "\r\n";
    for (const std::string& line : behaviour.extraHeaders) head += line + "\r\n";
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (!SendAll(socket, head.data(), head.size())) return false;
    // A HEAD request gets the same headers, including the full length, but no body.
    if (request.method != "HEAD" && status != 204 && status != 304 && !SendBody(socket, body, behaviour)) return false;
    return !closeAfter;
}

// Trickling takes precedence over the delay. Ten bytes at trickleBytes 4 go out as 4, 4 and 2 with
// two pauses between them. A chunked body arrives here already coded, so pieces may split a chunk.
bool LoopbackHttpServer::SendBody(int socket, const std::string& body, const Behaviour& behaviour)
{
    if (behaviour.trickleBytes > 0) {
        for (size_t offset = 0; offset < body.size(); offset += behaviour.trickleBytes) {
            if (offset > 0 && !Pause(behaviour.trickleIntervalMs)) return false;
            size_t piece = std::min(behaviour.trickleBytes, body.size() - offset);
            if (!SendAll(socket, body.data() + offset, piece)) return false;
        }
        return true;
    }
    if (behaviour.delayBodyMs > 0) {
        // Half rounds down: 5 bytes are sent as 2, a pause, then 3.
        size_t half = body.size() / 2;
        if (!SendAll(socket, body.data(), half) || !Pause(behaviour.delayBodyMs)) return false;
        return SendAll(socket, body.data() + half, body.size() - half);
    }
    return SendAll(socket, body.data(), body.size());
}

} // namespace Varnholt::Test
