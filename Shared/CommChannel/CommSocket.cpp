/*
 * Moves length-prefixed frames over IPv4 TCP sockets whose descriptors the caller holds and
 * closes. Connect resolves a name, takes one address and repeats TryConnect until time is up;
 * SendFrame and ReceiveFrame then loop over partial transfers. WaitFor cuts its polls into steps
 * to notice an abort flag, while Select and WaitReadable poll for the whole time. The last error,
 * the blocking mode and the receive wait are shared by the whole process, so a Connect for one
 * socket also changes how ReceiveFrame treats the others.
 */
#include "Shared/CommChannel/CommSocket.h"

#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CommSocket
{

namespace
{

constexpr int kReceiveBufferSize = 16384;
constexpr int kSendBufferSize = 2097152;
constexpr uint32_t kRetryPauseMilliseconds = 500;
// Polls are cut into steps so that an abort flag is seen without a wake-up.
constexpr int64_t kPollStepMicroseconds = 500000;
// A send that finds the buffer full waits for room, at most this many times
// in a row without progress.
constexpr int kMaxWouldBlockRetries = 2;

// One number for all threads and sockets. Success does not clear it, so it means something only
// right after a failed call, and another thread may have overwritten it by then.
std::atomic<int32_t> g_lastError{0};
std::atomic<bool> g_nonBlocking{true};
std::atomic<int64_t> g_receiveWait{3000000};

void SetError(int32_t code) { g_lastError.store(code, std::memory_order_relaxed); }

// The layer's number for a failed call's errno.
void SetErrorFromErrno(int error)
{
    if (error == EINPROGRESS)
        SetError(kErrorInProgress);
    else if (error == EAGAIN || error == EWOULDBLOCK)
        SetError(kErrorWouldBlock);
    else
        SetError(error);
}

bool SetBlockingMode(int32_t socket, bool nonBlocking)
{
    // The present flags are read first so that the others survive the change. If that read fails,
    // flags is -1 and the test below stops before anything is written.
    const int flags = fcntl(socket, F_GETFL, 0);
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (flags < 0 || (wanted != flags && fcntl(socket, F_SETFL, wanted) < 0))
    {
        SetError(nonBlocking ? kErrorSetNonBlocking : kErrorClearNonBlocking);
        return false;
    }
    return true;
}

// Sets a buffer size only when it differs (Linux reports twice what it was
// given, so in practice it is always set).
void SetBufferSize(int32_t socket, int option, int size)
{
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(socket, SOL_SOCKET, option, &current, &length) == 0 && current == size)
        return;
    setsockopt(socket, SOL_SOCKET, option, &size, sizeof size);
}

// Rounds up to whole milliseconds: 1500 µs gives 2, and 1 µs gives 1 rather than a 0 that would
// make WaitFor spin. Negative times become 0, because poll takes a negative time-out as endless.
// The cap of about 12 days keeps the result within an int.
int PollTimeout(int64_t microseconds)
{
    if (microseconds <= 0)
        return 0;
    return int(std::min<int64_t>((microseconds + 999) / 1000, 1 << 30));
}

// Waits for one socket's events in steps, so that abort is seen; true when
// it is ready.
bool WaitFor(int32_t socket, short events, int64_t microseconds, const std::atomic<bool>* abort)
{
    const uint64_t start = Varnholt::Time::GetMicroseconds();
    for (;;)
    {
        if (abort != nullptr && abort->load())
            return false;
        const int64_t passed = int64_t(Varnholt::Time::GetMicroseconds() - start);
        const int64_t left = microseconds - passed;
        // The test on passed lets a wait of zero still poll once when the clock has not moved
        // since the start.
        if (left <= 0 && passed > 0)
            return false;
        pollfd entry{socket, events, 0};
        // A wait of 1,200,000 µs becomes polls of about 500, 500 and 200 ms, so an abort is
        // noticed within about half a second.
        const int ready = poll(&entry, 1, PollTimeout(std::min(left, kPollStepMicroseconds)));
        // An error or hang-up also counts as ready; the send or receive that follows reports it.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// One TCP connect attempt. The socket when connected, -1 otherwise (closed).
int32_t TryConnect(const sockaddr_in& address, int64_t timeoutMicroseconds, bool nonBlocking)
{
    const int32_t fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0)
    {
        SetError(kErrorCreate);
        return -1;
    }
    // Buffer sizes are set before connecting because TCP settles its window scaling during the
    // handshake.
    SetBufferSize(fd, SO_RCVBUF, kReceiveBufferSize);
    SetBufferSize(fd, SO_SNDBUF, kSendBufferSize);
    if (!SetBlockingMode(fd, nonBlocking))
    {
        Close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // Only a non-blocking socket reports EINPROGRESS; for a blocking one connect itself has
    // already decided the outcome.
    if (errno != EINPROGRESS)
    {
        SetError(kErrorConnect);
        Close(fd);
        return -1;
    }
    SetError(kErrorInProgress);
    const int32_t both[] = {fd, -1};
    if (!Select(both, both, timeoutMicroseconds))
    {
        SetError(kErrorConnect);
        Close(fd);
        return -1;
    }
    // A socket turns writable after a failed attempt too, so readiness alone proves nothing.
    // SO_ERROR holds the outcome: 0 when connected, ECONNREFUSED for example when nobody listens.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0)
    {
        SetError(kErrorConnect);
        Close(fd);
        return -1;
    }
    return fd;
}

// Receives exactly length bytes. In non-blocking mode each piece may take up
// to the receive wait. A receive that returns nothing means the peer has
// closed its end: that ends the frame at once.
bool ReceiveExactly(int32_t socket, uint8_t* buffer, uint32_t length, const std::atomic<bool>* abort)
{
    // Read once, so a Connect on another thread cannot switch the mode in the middle of this
    // piece.
    const bool nonBlocking = g_nonBlocking.load();
    int wouldBlock = 0;
    uint32_t done = 0;
    // A length of 0 succeeds without touching the socket, which is how an empty frame passes.
    while (done < length)
    {
        if (abort != nullptr && abort->load())
            return false;
        // A wait that runs out, an abort during it and a failed poll all end here with the same
        // error number.
        if (nonBlocking && !WaitFor(socket, POLLIN, g_receiveWait.load(), abort))
        {
            SetError(kErrorWouldBlock);
            return false;
        }
        const ssize_t got = recv(socket, buffer + done, length - done, nonBlocking ? MSG_DONTWAIT : 0);
        if (got > 0)
        {
            // Each piece that arrives starts a new wait: with 3 seconds allowed, a peer sending
            // one byte every 2 seconds does not time out.
            done += uint32_t(got);
            wouldBlock = 0;
            continue;
        }
        if (got == 0)
        {
            SetError(ECONNRESET);
            return false;
        }
        SetErrorFromErrno(errno);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            // Non-blocking mode returns to the bounded wait above and needs no count. In blocking
            // mode the third such answer in a row fails.
            if (nonBlocking || ++wouldBlock <= kMaxWouldBlockRetries)
                continue;
        }
        return false;
    }
    return true;
}

} // namespace

int32_t GetLastError() { return g_lastError.load(std::memory_order_relaxed); }

void SetNonBlocking(bool nonBlocking) { g_nonBlocking.store(nonBlocking); }

void SetReceiveWait(int64_t microseconds) { g_receiveWait.store(microseconds); }

int32_t Connect(const char* host, uint16_t port, int64_t timeoutMicroseconds, bool nonBlocking)
{
    uint32_t addresses[kMaxAddresses];
    int32_t count = kMaxAddresses;
    // A name that does not resolve fails at once, without a retry and without setting the last
    // error.
    if (!ResolveHost(host, addresses, &count))
        return -1;
    SetNonBlocking(nonBlocking);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only the first address is used, and retries stay with it; ResolveHost's shuffle decides
    // which one that is.
    address.sin_addr.s_addr = addresses[0];

    const uint64_t start = Varnholt::Time::GetMicroseconds();
    for (;;)
    {
        const int64_t passed = int64_t(Varnholt::Time::GetMicroseconds() - start);
        const int32_t fd = TryConnect(address, std::max<int64_t>(timeoutMicroseconds - passed, 0), nonBlocking);
        if (fd >= 0)
            return fd;
        // Tested after the attempt, so even a time-out of 0 gets one try. With 1,200,000 µs and
        // immediate refusals, attempts start at about 0, 500, 1000 and 1500 ms, the last with no
        // time left to wait.
        if (int64_t(Varnholt::Time::GetMicroseconds() - start) >= timeoutMicroseconds)
            return -1;
        Varnholt::Thread::Sleep(kRetryPauseMilliseconds);
    }
}

void Close(int32_t socket)
{
    const int saved = errno;
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0)
        fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
    close(socket);
    errno = saved;
}

int32_t SendFrame(int32_t socket, const void* bytes, uint32_t length)
{
    // The result counts the 4 length bytes and must fit an int32_t, so the largest payload is
    // 2147483643 bytes.
    if (length > uint32_t(INT32_MAX) - sizeof length)
    {
        errno = EMSGSIZE;
        SetError(EMSGSIZE);
        return -1;
    }
    // Length and bytes go out in one piece, so a frame is one write when the
    // buffer has room.
    std::vector<uint8_t> frame(sizeof length + length);
    // Five bytes of payload make a frame of 9; on a little-endian machine it starts 05 00 00 00.
    std::memcpy(frame.data(), &length, sizeof length);
    if (length != 0)
        std::memcpy(frame.data() + sizeof length, bytes, length);

    size_t done = 0;
    int wouldBlock = 0;
    while (done < frame.size())
    {
        const ssize_t sent = send(socket, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (sent > 0)
        {
            done += size_t(sent);
            wouldBlock = 0;
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        const int error = sent < 0 ? errno : EPIPE;
        SetErrorFromErrno(error);
        // A wait that runs out ends the send at once. The count covers the case where poll reports
        // room but send still refuses: the third refusal in a row fails.
        if ((error == EAGAIN || error == EWOULDBLOCK) && ++wouldBlock <= kMaxWouldBlockRetries &&
            WaitFor(socket, POLLOUT, g_receiveWait.load(), nullptr))
            continue;
        // WaitFor may have changed errno, so the send's own error is put back. Part of the frame
        // may already be out, so another frame on this socket would not start at a frame boundary.
        errno = error;
        return -1;
    }
    return int32_t(frame.size());
}

int32_t ReceiveFrame(int32_t socket, void* buffer, uint32_t capacity, const std::atomic<bool>* abort)
{
    uint32_t length = 0;
    if (!ReceiveExactly(socket, reinterpret_cast<uint8_t*>(&length), sizeof length, abort))
        return -1;
    // The refused payload stays unread in the stream, so a later ReceiveFrame on this socket would
    // take its first bytes for a length.
    if (length > capacity || length > uint32_t(INT32_MAX))
    {
        SetError(EMSGSIZE);
        return -1;
    }
    if (!ReceiveExactly(socket, static_cast<uint8_t*>(buffer), length, abort))
        return -1;
    return int32_t(length);
}

bool WaitReadable(int32_t socket, int64_t microseconds)
{
    pollfd entry{socket, POLLIN, 0};
    int ready;
    // A signal starts the wait again with the full time, so the total can exceed what was asked.
    do
        ready = poll(&entry, 1, PollTimeout(microseconds));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool Select(const int32_t* readList, const int32_t* writeList, int64_t microseconds)
{
    // poll, not select: a descriptor number above FD_SETSIZE would write
    // outside an fd_set.
    std::vector<pollfd> entries;
    // A null list is skipped. With no sockets at all, poll merely sleeps for the given time and
    // the answer is false.
    for (const int32_t* s = readList; s != nullptr && *s >= 0; ++s)
        entries.push_back(pollfd{*s, POLLIN, 0});
    for (const int32_t* s = writeList; s != nullptr && *s >= 0; ++s)
        entries.push_back(pollfd{*s, POLLOUT, 0});
    int ready;
    do
        ready = poll(entries.data(), entries.size(), PollTimeout(microseconds));
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool ResolveHost(const char* name, uint32_t* addresses, int32_t* count)
{
    // Zero-filled and passed one byte short, so the name is terminated even when it is cut.
    char hostName[256] = {};
    if (name == nullptr)
    {
        if (gethostname(hostName, sizeof hostName - 1) != 0)
            return false;
        name = hostName;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The count is tested first, so nothing has been allocated when it is refused.
    if (*count <= 0 || getaddrinfo(name, nullptr, &hints, &found) != 0)
        return false;
    int32_t taken = 0;
    for (addrinfo* a = found; a != nullptr && taken < *count; a = a->ai_next)
    {
        if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
            addresses[taken++] = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(found);
    if (taken == 0)
        return false;

    // Sorted, then shuffled: several addresses of one name share the load.
    std::sort(addresses, addresses + taken);
    // This restarts the process-wide rand sequence, also for other code that uses rand.
    srand(Varnholt::Time::GetMilliseconds());
    for (int i = 0; i < 5; ++i)
        (void)rand();
    // Each slot swaps with itself or a later one: with three addresses, slot 0 picks among three,
    // slot 1 among two, and the last stays. A single address needs no swap.
    for (int32_t i = 0; i + 1 < taken; ++i)
        std::swap(addresses[i], addresses[i + rand() % (taken - i)]);
    *count = taken;
    return true;
}

} // namespace CommSocket
