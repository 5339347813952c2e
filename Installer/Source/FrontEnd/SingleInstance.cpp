/*
 * Finds a running instance by connecting to a socket name derived from the connection name, and
 * otherwise binds that name itself. A successful registration starts a listener thread, which
 * accepts one peer at a time, checks its user and its line, and then calls the wake handler. The
 * thread shares the socket, the stop pipe and the handler with the endpoint without a lock. That
 * works because they are set before the thread starts and reset only after it has been joined.
 */
#include "FrontEnd/SingleInstance.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "Packages/Crypto/SHA1.h"

namespace FrontEnd {

namespace {

constexpr char k_wakeUp[] = "wakeUp\n";
// Leaves out the terminating NUL, so 7 bytes are sent and compared.
constexpr std::size_t k_wakeUpLength = sizeof(k_wakeUp) - 1;
// How long a connected peer may take to send its line before it is dropped.
constexpr int k_peerTimeoutMilliseconds = 2000;

// The abstract address: a NUL byte, then the name (not NUL-terminated).
socklen_t MakeAddress(const std::string& name, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // Longer names are cut to fit. Those from InstanceSocketName stay whole: 18 characters, a uid
    // of up to 10 digits, a dash and 40 hex digits make at most 69.
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    // The exact length matters: in the abstract namespace every byte within it belongs to the
    // name, so counting the zero padding would give a different address.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

bool PeerIsOurUser(int socket)
{
    ucred credentials;
    socklen_t size = sizeof(credentials);
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == getuid();
}

bool SendAll(int socket, const char* data, std::size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE
        // could end the process.
        const ssize_t sent = send(socket, data, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Reads at most one byte more than the wake line, each read bounded in
// time; true when exactly the wake line came before the peer closed.
bool ReceivedWakeUp(int socket)
{
    // The spare byte exposes a longer message: 8 bytes arriving in one read match neither test
    // below.
    char buffer[k_wakeUpLength + 1];
    std::size_t received = 0;
    while (received < sizeof(buffer)) {
        // The time limit starts anew for each read; the 8-byte buffer bounds how many reads can
        // succeed.
        pollfd entry{socket, POLLIN, 0};
        const int ready = poll(&entry, 1, k_peerTimeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t count = recv(socket, buffer + received, sizeof(buffer) - received, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return false;
        if (count == 0)
            break;
        received += static_cast<std::size_t>(count);
        if (received == k_wakeUpLength && std::memcmp(buffer, k_wakeUp, k_wakeUpLength) == 0)
            return true;
    }
    return received == k_wakeUpLength && std::memcmp(buffer, k_wakeUp, k_wakeUpLength) == 0;
}

// True when an instance of our uid answered at the name and was woken.
bool WakeRunningInstance(const sockaddr_un& address, socklen_t length)
{
    const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0)
        return false;
    bool found = false;
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), length) == 0 && PeerIsOurUser(client)) {
        // A connection to a peer of our uid already decides the answer, so the result of sending
        // does not change it.
        SendAll(client, k_wakeUp, k_wakeUpLength);
        found = true;
    }
    close(client);
    return found;
}

}  // namespace

std::string InstanceSocketName(const std::string& connectionName)
{
    // Hashing gives a name of fixed length, whatever the connection name's length or characters.
    std::uint8_t digest[Varnholt::SHA1::k_digestLength];
    Varnholt::SHA1::Digest(digest, connectionName.data(), static_cast<std::uint32_t>(connectionName.size()));
    std::string name = "varnholt-instance-" + std::to_string(getuid()) + "-";
    char hex[3];
    for (std::uint8_t byte : digest) {
        std::snprintf(hex, sizeof(hex), "%02x", byte);
        name += hex;
    }
    return name;
}

InstanceEndpoint::~InstanceEndpoint() { Release(); }

bool InstanceEndpoint::FindOrRegister(const std::string& connectionName, WakeHandler onWake)
{
    sockaddr_un address;
    const socklen_t length = MakeAddress(InstanceSocketName(connectionName), address);
    if (WakeRunningInstance(address, length))
        return true;
    // Registering twice would overwrite the open descriptors and assign to a running std::thread,
    // which terminates the process.
    if (IsRegistered())
        return false;

    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    // Only one socket can hold the name, so bind fails if another process has it; the answer is
    // then false and the endpoint stays unregistered. The pipe comes last, so a failure leaves
    // only the socket to close.
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 || listen(listener, 8) != 0 ||
        pipe2(m_stopPipe, O_CLOEXEC) != 0) {
        close(listener);
        return false;
    }
    // Both members must be set before the thread starts, because Listen reads them at once.
    m_socket = listener;
    m_onWake = std::move(onWake);
    m_listener = std::thread([this] { Listen(); });
    return false;
}

void InstanceEndpoint::Listen()
{
    for (;;) {
        pollfd entries[2] = {{m_socket, POLLIN, 0}, {m_stopPipe[0], POLLIN, 0}};
        const int ready = poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        // The stop pipe is looked at before accepting, so a pending connection cannot delay
        // Release.
        if (ready < 0 || entries[1].revents != 0)
            return;
        const int peer = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            continue;
        // The user is checked first, so no time is spent waiting for a line from another user's
        // process.
        const bool wake = PeerIsOurUser(peer) && ReceivedWakeUp(peer);
        close(peer);
        if (wake && m_onWake)
            m_onWake();
    }
}

void InstanceEndpoint::Release()
{
    if (!IsRegistered())
        return;
    const char stop = 0;
    // The byte ends the listener's unlimited poll. Joining must come before closing, or the thread
    // could poll descriptors that are closed or reused. The wake handler must not call Release, as
    // the thread would then join itself.
    ssize_t ignored = write(m_stopPipe[1], &stop, 1);
    (void)ignored;
    if (m_listener.joinable())
        m_listener.join();
    close(m_socket);
    close(m_stopPipe[0]);
    close(m_stopPipe[1]);
    // Makes IsRegistered false, so a second Release does nothing and the endpoint can register
    // again.
    m_socket = -1;
    m_stopPipe[0] = m_stopPipe[1] = -1;
}

InstanceEndpoint& GetInstanceEndpoint()
{
    static InstanceEndpoint endpoint;
    return endpoint;
}

}  // namespace FrontEnd
