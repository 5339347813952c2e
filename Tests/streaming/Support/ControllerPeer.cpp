/*
 * Plays the remote end of a framed TCP channel on one background thread. The constructor opens the
 * listener, and Start launches Run, which takes one connection, reads header and payload frames,
 * logs them in m_messages and answers as scripted. Test threads wait on m_changed for what Run
 * records and write to the same connection through SendRaw. m_mutex guards the log, the state
 * flags and the writes. Run alone closes the connection's descriptor; the other methods shut it
 * down and leave Run to notice.
 */
#include "ControllerPeer.h"

#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Testing
{

namespace
{

using CommChannel::CommBuf;

// A safety net for a failing test, far above what any step takes.
constexpr auto kWaitLimit = std::chrono::seconds(60);
// Frames beyond this are not read: the peer drops the connection.
constexpr uint32_t kMaxFrame = 16 * 1024 * 1024;

// send may take fewer bytes than offered, so the loop continues from where it stopped.
// MSG_NOSIGNAL turns a vanished reader into a false result instead of a SIGPIPE that would end the
// test program.
bool WriteAll(int fd, const uint8_t* bytes, size_t length)
{
    while (length > 0)
    {
        const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= size_t(sent);
    }
    return true;
}

} // namespace

ControllerPeer::ControllerPeer(Listener listener)
{
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back below.
    sockaddr_storage address{};
    socklen_t length;
    if (listener == Listener::IPv4)
    {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    }
    else
    {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6->sin6_addr);
        length = sizeof *v6;
    }
    m_listener = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On failure m_port stays 0, which is how a caller can tell. A descriptor that was opened
    // stays in m_listener for the destructor to close.
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listener, 4) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = listener == Listener::IPv4 ? ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

ControllerPeer::~ControllerPeer()
{
    {
        // Covers both moments of a racing accept: a connection already stored is shut down here,
        // and one stored later is shut down by Run when it sees m_stopping.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        if (m_connection >= 0)
            shutdown(m_connection, SHUT_RDWR);
    }
    if (m_listener >= 0)
        shutdown(m_listener, SHUT_RDWR); // wakes a waiting accept
    if (m_thread.joinable())
        m_thread.join();
    // Closed after the join, because Run uses the descriptor until its accept returns.
    if (m_listener >= 0)
        close(m_listener);
}

void ControllerPeer::Start(const PeerScript& script)
{
    // Stored before the thread exists, so Run reads the script without a lock.
    m_script = script;
    m_thread = std::thread([this] { Run(); });
}

void ControllerPeer::Run()
{
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connection = fd;
        m_accepted = true;
        if (m_stopping)
            shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();

    for (;;)
    {
        // A fresh message each round, so a message without a payload does not inherit the previous
        // one's payload.
        PeerMessage message;
        if (!ReadFrame(&message.headerFrame))
            break;
        CommChannel::DecodeHeader(message.headerFrame.data() + 4, message.headerFrame.size() - 4,
                                  &message.header);
        // nDataSize merely tells whether a payload frame follows; the number of bytes read comes
        // from that frame's own length word.
        if (message.header.nDataSize != 0)
        {
            if (!ReadFrame(&message.payloadFrame))
                break;
            message.payload.assign(message.payloadFrame.begin() + 4, message.payloadFrame.end());
        }
        bool first;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The first message counts as the handshake whatever its type. It is logged and
            // announced before the answer goes out, so a test can see a request that gets no
            // reply.
            first = m_messages.empty();
            m_messages.push_back(message);
        }
        m_changed.notify_all();
        if (first && m_script.answerHandshake)
        {
            CommBuf answer;
            answer.type = m_script.handshakeAnswerType;
            SendRaw(Frame(HeaderBytes(answer)));
        }
        else if (!first && (message.header.flags & CommChannel::kFlagWantsReply) != 0 && m_script.answerRequests)
        {
            Answer(message.header);
        }
    }
    {
        // Closing and resetting to -1 happen in one locked step, so SendRaw and Close see either
        // an open descriptor or none.
        std::lock_guard<std::mutex> lock(m_mutex);
        close(fd);
        m_connection = -1;
        m_closed = true;
    }
    m_changed.notify_all();
}

void ControllerPeer::Answer(const CommBuf& request)
{
    if (request.type == CommChannel::kTypeComplete && !m_script.answerComplete)
        return;
    CommBuf reply;
    CommChannel::InitCommBuf(&reply, &request);
    reply.type = CommChannel::kTypeReply;
    // Every request type other than the hello gets completeVerdict, not just the completion.
    reply.args[1] = request.type == CommChannel::kTypeHello ? m_script.helloVerdict : m_script.completeVerdict;
    SendRaw(Frame(HeaderBytes(reply)));
}

bool ControllerPeer::ReadExactly(uint8_t* bytes, size_t length)
{
    while (length > 0)
    {
        const ssize_t got = recv(m_connection, bytes, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

// The frame keeps its length word: a 3-byte body gives 7 bytes, with the body from offset 4. The
// limit is checked before the resize, so a wild length allocates nothing.
bool ControllerPeer::ReadFrame(std::vector<uint8_t>* frame)
{
    uint32_t length = 0;
    if (!ReadExactly(reinterpret_cast<uint8_t*>(&length), sizeof length) || length > kMaxFrame)
        return false;
    frame->resize(sizeof length + length);
    std::memcpy(frame->data(), &length, sizeof length);
    return ReadExactly(frame->data() + sizeof length, length);
}

bool ControllerPeer::ConnectionSeen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_accepted)
        return true;
    // A zero timeout makes this a peek: a connection still in the backlog makes the listener
    // readable without being accepted.
    pollfd entry{m_listener, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

// The condition runs with m_mutex held, so it may read the shared fields directly but must not
// lock. On a timeout the result is the condition's last value.
bool ControllerPeer::WaitFor(const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, kWaitLimit, done);
}

bool ControllerPeer::WaitForMessages(size_t count)
{
    return WaitFor([&] { return m_messages.size() >= count; });
}

bool ControllerPeer::WaitForClosed()
{
    return WaitFor([&] { return m_closed; });
}

std::vector<PeerMessage> ControllerPeer::Messages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

bool ControllerPeer::SendMessage(CommBuf header, const std::string& payload)
{
    header.nDataSize = uint32_t(payload.size());
    // Header and payload are joined into one buffer and sent under one hold of the lock, so a
    // reply from Run cannot land between the two frames.
    std::vector<uint8_t> bytes = Frame(HeaderBytes(header));
    if (!payload.empty())
    {
        const std::vector<uint8_t> data = Frame(std::vector<uint8_t>(payload.begin(), payload.end()));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    return SendRaw(bytes);
}

bool ControllerPeer::SendCommand(uint16_t type, uint32_t serial)
{
    CommBuf command;
    command.type = type;
    command.serial = serial;
    return SendMessage(command);
}

bool ControllerPeer::SendRaw(const std::vector<uint8_t>& bytes)
{
    // Run calls this too, so it must not hold m_mutex here. The lock is released between this wait
    // and the write, hence the second look at m_connection, which is -1 once the connection has
    // ended.
    if (!WaitFor([&] { return m_accepted; }))
        return false;
    // Under the lock: the reading thread closes the descriptor under it too,
    // so a write never reaches a descriptor number taken again.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection >= 0 && WriteAll(m_connection, bytes.data(), bytes.size());
}

// The shutdown makes Run's recv return 0; Run then closes the descriptor and sets m_closed, which
// WaitForClosed reports as well.
void ControllerPeer::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection >= 0)
        shutdown(m_connection, SHUT_RDWR);
}

std::vector<uint8_t> ControllerPeer::Frame(const std::vector<uint8_t>& bytes)
{
    // Sized once and filled by copies: GCC 12 misreads an insert into a
    // vector this small as a write out of bounds.
    const uint32_t length = uint32_t(bytes.size());
    std::vector<uint8_t> frame(sizeof length + bytes.size());
    std::memcpy(frame.data(), &length, sizeof length);
    // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
    if (!bytes.empty())
        std::memcpy(frame.data() + sizeof length, bytes.data(), bytes.size());
    return frame;
}

std::vector<uint8_t> ControllerPeer::HeaderBytes(const CommBuf& header)
{
    std::vector<uint8_t> bytes(CommChannel::kHeaderSize);
    CommChannel::EncodeHeader(header, bytes.data());
    return bytes;
}

} // namespace Testing
