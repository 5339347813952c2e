#include "Shared/CommChannel/CommChannel.h"

#include "Shared/CommChannel/CommSocket.h"
#include "Shared/CommChannel/PeerOwner.h"
#include "System/Time/Time.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>
#include <unistd.h>

bool IsBigEndian()
{
    static const bool big = [] {
        const uint16_t one = 1;
        uint8_t first = 0;
        std::memcpy(&first, &one, 1);
        return first == 0;
    }();
    return big;
}

namespace CommChannel
{

namespace
{

namespace Thread = Varnholt::Thread;

// How often a waiting send and a receive thread look at their state when
// nothing wakes them.
constexpr uint32_t kWaitStepMilliseconds = 500;

// Field offsets of the wire header.
constexpr size_t kOffsetByteOrder = 0;
constexpr size_t kOffsetFlags = 1;
constexpr size_t kOffsetType = 4;
constexpr size_t kOffsetArgs = 8;
constexpr size_t kOffsetSerial = 36;
constexpr size_t kOffsetDataSize = 44;

template <class T> void Put(uint8_t* out, size_t offset, T value)
{
    std::memcpy(out + offset, &value, sizeof value);
}

// A field that the frame does not hold whole reads as 0.
template <class T> T Get(const uint8_t* in, size_t length, size_t offset)
{
    T value{};
    if (offset + sizeof value <= length)
        std::memcpy(&value, in + offset, sizeof value);
    return value;
}

// SIGQUIT and SIGXCPU end the program with the signal number as its exit
// status, as a controlling process expects. _exit is safe in a handler.
void EndWithSignalNumber(int signalNumber) { _exit(signalNumber); }

void SetDispositionIfDefault(int signalNumber, void (*handler)(int))
{
    struct sigaction current{};
    if (sigaction(signalNumber, nullptr, &current) != 0)
        return;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL)
        return;
    struct sigaction wanted{};
    wanted.sa_handler = handler;
    sigemptyset(&wanted.sa_mask);
    sigaction(signalNumber, &wanted, nullptr);
}

// Once per process, at the first connect. SIGINT and SIGTERM stay with the
// program (its front ends turn them into a cancel with rollback), SIGCHLD
// stays at its default (children are reaped), and the fault signals keep
// theirs, so a crash stays a crash with its core file.
void InstallSignalDispositions(void*)
{
    SetDispositionIfDefault(SIGPIPE, SIG_IGN);
    SetDispositionIfDefault(SIGQUIT, EndWithSignalNumber);
    SetDispositionIfDefault(SIGXCPU, EndWithSignalNumber);
}

Thread::CallOnceGuard g_signalsOnce;

timespec MonotonicDeadline(uint32_t milliseconds)
{
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

} // namespace

void InitCommBuf(CommBuf* pCur, const CommBuf* request)
{
    *pCur = CommBuf{};
    if (request == nullptr)
        return;
    pCur->serial = request->serial;
    if ((request->flags & kFlagWantsReply) != 0)
        pCur->flags |= kFlagIsReply;
}

void EncodeHeader(const CommBuf& header, uint8_t out[kHeaderSize])
{
    std::memset(out, 0, kHeaderSize);
    Put<uint8_t>(out, kOffsetByteOrder, header.byteOrder);
    Put<uint8_t>(out, kOffsetFlags, header.flags);
    Put<uint16_t>(out, kOffsetType, header.type);
    for (int32_t i = 0; i < kArgumentCount; ++i)
        Put<int32_t>(out, kOffsetArgs + 4 * size_t(i), header.args[i]);
    Put<uint32_t>(out, kOffsetSerial, header.serial);
    Put<uint32_t>(out, kOffsetDataSize, header.nDataSize);
    // The socket and payload fields stay 0: the receiver puts in its own.
}

void DecodeHeader(const uint8_t* bytes, size_t length, CommBuf* header)
{
    *header = CommBuf{};
    length = std::min<size_t>(length, kHeaderSize);
    header->byteOrder = Get<uint8_t>(bytes, length, kOffsetByteOrder);
    header->flags = Get<uint8_t>(bytes, length, kOffsetFlags);
    header->type = Get<uint16_t>(bytes, length, kOffsetType);
    for (int32_t i = 0; i < kArgumentCount; ++i)
        header->args[i] = Get<int32_t>(bytes, length, kOffsetArgs + 4 * size_t(i));
    header->serial = Get<uint32_t>(bytes, length, kOffsetSerial);
    header->nDataSize = Get<uint32_t>(bytes, length, kOffsetDataSize);
}

struct CCommChannel::ReceiveStart
{
    CCommChannel* channel;
    int32_t socket;
};

CCommChannel::CCommChannel(int32_t client) : isClient(client)
{
    Thread::InitMutex(&m_lock);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&m_replyArrived, &attributes);
    pthread_condattr_destroy(&attributes);
}

CCommChannel::~CCommChannel()
{
    Stop();
    {
        Thread::MutexLock lock(&m_lock);
        for (const Connection& connection : m_connections)
            CommSocket::Close(connection.socket);
        m_connections.clear();
        for (const ReceiveThread& thread : m_threads)
            Thread::Release(thread.record);
        m_threads.clear();
    }
    pthread_cond_destroy(&m_replyArrived);
    Thread::DestroyMutex(&m_lock);
}

int32_t CCommChannel::Fail(int32_t code)
{
    lastError = code;
    return -1;
}

// ---- Connecting ----

int32_t CCommChannel::Connect(uint16_t portNumber, const char* hostName)
{
    if (hostName == nullptr || hostName[0] == '\0')
        return Fail(kErrorNoHost);
    if (handler == nullptr)
        return Fail(kErrorNoHandler);
    // The channel speaks to a controlling process on this machine only.
    if (std::strcmp(hostName, kLoopbackHost) != 0)
        return Fail(kErrorConnect);
    Thread::CallOnce(&g_signalsOnce, InstallSignalDispositions, nullptr);

    Thread::MutexLock lock(&m_lock);
    std::snprintf(host, sizeof host, "%s", hostName);
    port = portNumber;
    const int32_t socket = CommSocket::Connect(host, port, connectTimeout, nonBlocking);
    if (socket < 0)
        return Fail(kErrorConnect);
    // Checked before a byte is sent: another user's process on the port gets
    // nothing.
    if (!CommSocket::PeerIsSameUser(socket))
    {
        CommSocket::Close(socket);
        return Fail(kErrorConnect);
    }
    if (!Handshake(socket))
    {
        CommSocket::Close(socket);
        return -1;
    }
    if (!StartReceiving(socket))
    {
        CommSocket::Close(socket);
        return Fail(kErrorConnect);
    }
    return 0;
}

bool CCommChannel::Handshake(int32_t socket)
{
    CommBuf hello;
    hello.type = kTypeHandshake;
    uint8_t wire[kHeaderSize];
    EncodeHeader(hello, wire);
    if (CommSocket::SendFrame(socket, wire, kHeaderSize) < 0)
    {
        lastError = kErrorSend;
        return false;
    }
    uint8_t answer[kHeaderSize] = {};
    const int32_t length = CommSocket::ReceiveFrame(socket, answer, kHeaderSize, &stopping);
    CommBuf decoded;
    if (length >= 0)
        DecodeHeader(answer, size_t(length), &decoded);
    if (length < 0 || decoded.type != 0)
    {
        lastError = kErrorReceive;
        return false;
    }
    return true;
}

bool CCommChannel::AttachForTesting(int32_t socket)
{
    Thread::MutexLock lock(&m_lock);
    return StartReceiving(socket);
}

// Lists the connection and starts its receive thread. Under the lock.
bool CCommChannel::StartReceiving(int32_t socket)
{
    Connection connection{socket, {}};
    m_connections.push_back(connection);
    connectedSocket = socket;
    ++m_nThread;
    ReceiveStart* start = new ReceiveStart{this, socket};
    Thread::ThreadRecord* record = nullptr;
    if (!Thread::Create(ReceiveMain, start, &record, "CommChannel receive", 0))
    {
        delete start;
        m_connections.pop_back();
        connectedSocket = -1;
        --m_nThread;
        return false;
    }
    m_threads.push_back(ReceiveThread{record, socket});
    return true;
}

bool CCommChannel::IsConnected(int32_t socket)
{
    Thread::MutexLock lock(&m_lock);
    if (isClient)
        return connectedSocket != -1;
    return ConnectionKnown(socket);
}

// Under the lock.
bool CCommChannel::ConnectionKnown(int32_t socket)
{
    if (isClient && connectedSocket != socket)
        return false;
    return std::any_of(m_connections.begin(), m_connections.end(),
                       [socket](const Connection& c) { return c.socket == socket; });
}

// A send that failed may have left part of a frame on the stream, and a peer
// that has gone takes nothing more: the connection is shut down, so that its
// receive thread ends it, and a client reports not connected at once. Under
// the lock.
void CCommChannel::DropConnection(int32_t socket)
{
    if (ConnectionKnown(socket))
        shutdown(socket, SHUT_RDWR);
    if (connectedSocket == socket)
        connectedSocket = -1;
    pthread_cond_broadcast(&m_replyArrived);
}

void CCommChannel::Stop()
{
    std::vector<ReceiveThread> threads;
    {
        Thread::MutexLock lock(&m_lock);
        stopping = true;
        // Wakes each receive thread from its wait at once.
        for (const Connection& connection : m_connections)
            shutdown(connection.socket, SHUT_RDWR);
        threads.swap(m_threads);
        pthread_cond_broadcast(&m_replyArrived);
    }
    std::vector<ReceiveThread> own;
    for (const ReceiveThread& thread : threads)
    {
        // A handler that stops its own channel cannot wait for itself.
        if (pthread_equal(thread.record->handle, pthread_self()))
        {
            own.push_back(thread);
            continue;
        }
        Thread::Join(thread.record);
        Thread::Release(thread.record);
    }
    Thread::MutexLock lock(&m_lock);
    m_threads.insert(m_threads.end(), own.begin(), own.end());
    connectedSocket = -1;
}

// ---- Sending ----

int32_t CCommChannel::Send(CommBuf* message, ReplyCallback callback, CommBuf* replyBuffer, int32_t socket)
{
    int32_t slotIndex = -1;
    uint64_t generation = 0;
    {
        Thread::MutexLock lock(&m_lock);
        FreeExpiredSlots();
        if (socket == -1)
        {
            if (!isClient)
                return Fail(kErrorNoSocket);
            socket = connectedSocket;
        }
        if (socket < 0)
            return Fail(kErrorSend);
        message->byteOrder = IsBigEndian() ? 1 : 0;
        if (callback != nullptr || replyBuffer != nullptr)
        {
            message->flags |= kFlagWantsReply;
            slotIndex = TakeSlot(message, callback, replyBuffer, socket);
            if (slotIndex < 0)
                return Fail(kErrorNoSlot);
            generation = m_slots[slotIndex].generation;
        }
        else if ((message->flags & kFlagIsReply) == 0)
        {
            message->serial = NextSerial();
        }
        if (!SendFrames(message, socket))
        {
            if (slotIndex >= 0)
                ReleaseSlot(slotIndex);
            return Fail(kErrorSend);
        }
    }
    if (replyBuffer == nullptr)
        return 0;
    return WaitForReply(slotIndex, generation, socket);
}

// The header frame, then the payload frame. Under the lock.
bool CCommChannel::SendFrames(CommBuf* message, int32_t socket)
{
    uint8_t wire[kHeaderSize];
    EncodeHeader(*message, wire);
    bool sent = CommSocket::SendFrame(socket, wire, kHeaderSize) >= 0;
    if (sent && message->nDataSize != 0)
        sent = message->pData != nullptr &&
               CommSocket::SendFrame(socket, message->pData, message->nDataSize) >= 0;
    if (!sent)
        DropConnection(socket);
    return sent;
}

// Waits until the slot's reply has come (0), the slot was freed by another
// send (0, the reply buffer left zero), the channel stops (0), or the
// connection has gone or the slot expired (-1, error 1). A waiter never
// leaves its slot behind: the reply buffer is the caller's.
int32_t CCommChannel::WaitForReply(int32_t slotIndex, uint64_t generation, int32_t socket)
{
    Thread::MutexLock lock(&m_lock);
    for (;;)
    {
        ReplySlot& slot = m_slots[slotIndex];
        if (slot.generation != generation)
            return 0;
        if (stopping)
        {
            ReleaseSlot(slotIndex);
            return 0;
        }
        const uint32_t passed = Varnholt::Time::GetMilliseconds() - slot.start;
        if (!ConnectionKnown(socket) || passed > slot.timeout)
        {
            ReleaseSlot(slotIndex);
            return Fail(kErrorNoReply);
        }
        const uint32_t left = slot.timeout - passed + 1;
        const timespec deadline = MonotonicDeadline(std::min(left, kWaitStepMilliseconds));
        pthread_cond_timedwait(&m_replyArrived, &m_lock.handle, &deadline);
    }
}

// ---- Reply slots and serials (all under the lock) ----

int32_t CCommChannel::TakeSlot(CommBuf* message, ReplyCallback callback, CommBuf* replyBuffer, int32_t socket)
{
    if (usedSlots >= slotCount && !FreeExpiredSlots())
        return -1;
    const int32_t index = FindFreeSlot();
    if (index < 0)
        return -1;
    ReplySlot& slot = m_slots[index];
    slot.callback = callback;
    slot.replyBuffer = replyBuffer;
    slot.serial = uint32_t(index + 1);
    slot.socket = socket;
    slot.start = Varnholt::Time::GetMilliseconds();
    slot.timeout = uint32_t(std::max(replyTimeout, 0));
    if (replyBuffer != nullptr)
        *replyBuffer = CommBuf{};
    message->serial = slot.serial;
    nextSlot = index + 1 < slotCount ? index + 1 : 0;
    ++usedSlots;
    return index;
}

// From nextSlot to the end, then from the start.
int32_t CCommChannel::FindFreeSlot()
{
    for (int32_t i = 0; i < slotCount; ++i)
    {
        const int32_t index = (nextSlot + i) % slotCount;
        if (m_slots[index].serial == 0)
            return index;
    }
    return -1;
}

bool CCommChannel::FreeExpiredSlots()
{
    const uint32_t now = Varnholt::Time::GetMilliseconds();
    bool freed = false;
    for (int32_t i = 0; i < slotCount; ++i)
    {
        ReplySlot& slot = m_slots[i];
        if (slot.serial != 0 && now - slot.start > slot.timeout)
        {
            ReleaseSlot(i);
            freed = true;
        }
    }
    return freed;
}

void CCommChannel::ReleaseSlot(int32_t index)
{
    ReplySlot& slot = m_slots[index];
    if (slot.serial == 0)
        return;
    slot.serial = 0;
    slot.callback = nullptr;
    slot.replyBuffer = nullptr;
    ++slot.generation;
    --usedSlots;
    pthread_cond_broadcast(&m_replyArrived);
}

// Serials of messages without a reply stay above the slot numbers, also
// when the counter wraps.
uint32_t CCommChannel::NextSerial()
{
    int64_t next = int64_t(serialCounter) + 1;
    if (next > INT32_MAX || next <= slotCount)
        next = slotCount + 1;
    serialCounter = int32_t(next);
    return uint32_t(next);
}

// ---- Receiving ----

uint32_t CCommChannel::ReceiveMain(void* startData)
{
    ReceiveStart* start = static_cast<ReceiveStart*>(startData);
    CCommChannel* channel = start->channel;
    const int32_t socket = start->socket;
    delete start;
    channel->ReceiveLoop(socket);
    return 0;
}

void CCommChannel::ReceiveLoop(int32_t socket)
{
    while (!stopping)
    {
        if (!CommSocket::WaitReadable(socket, int64_t(kWaitStepMilliseconds) * 1000))
            continue;
        if (stopping)
            break;
        CommBuf message;
        if (!ReceiveMessage(socket, &message))
            break;
        Dispatch(&message);
    }
    EndConnection(socket);
}

// The header frame and, when it announces one, the payload frame. Anything
// the peer sends that does not fit ends the connection.
bool CCommChannel::ReceiveMessage(int32_t socket, CommBuf* message)
{
    uint8_t wire[kHeaderSize] = {};
    const int32_t length = CommSocket::ReceiveFrame(socket, wire, kHeaderSize, &stopping);
    if (length < 0)
    {
        lastError = kErrorReceive;
        return false;
    }
    DecodeHeader(wire, size_t(length), message);
    message->socket = socket;
    if (message->nDataSize == 0)
        return true;
    if (message->nDataSize >= kMaxDataSize)
    {
        lastError = kErrorReceive;
        return false;
    }
    void* data = std::malloc(message->nDataSize);
    if (data == nullptr)
    {
        lastError = kErrorNoMemory;
        return false;
    }
    const int32_t got = CommSocket::ReceiveFrame(socket, data, message->nDataSize, &stopping);
    if (got < 0 || uint32_t(got) != message->nDataSize)
    {
        std::free(data);
        lastError = kErrorReceive;
        return false;
    }
    message->pData = data;
    return true;
}

// A message whose serial names a slot in use is that slot's reply; every
// other one goes to the handler. The payload is freed on every path.
void CCommChannel::Dispatch(CommBuf* message)
{
    bool isReply = false;
    ReplyCallback callback = nullptr;
    {
        Thread::MutexLock lock(&m_lock);
        const uint32_t serial = message->serial;
        if (serial >= 1 && serial <= uint32_t(slotCount) && m_slots[serial - 1].serial == serial)
        {
            ReplySlot& slot = m_slots[serial - 1];
            isReply = true;
            if (slot.replyBuffer != nullptr)
            {
                *slot.replyBuffer = *message;
                slot.replyBuffer->pData = nullptr;
                slot.replyBuffer->nDataSize = 0;
            }
            else
            {
                callback = slot.callback;
            }
            ReleaseSlot(int32_t(serial - 1));
        }
    }
    if (isReply && callback != nullptr)
        callback(message, handlerData);
    else if (!isReply && handler != nullptr)
        handler(message, handlerData);
    std::free(message->pData);
    message->pData = nullptr;
}

void CCommChannel::EndConnection(int32_t socket)
{
    Thread::MutexLock lock(&m_lock);
    --m_nThread;
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [socket](const Connection& c) { return c.socket == socket; }),
                        m_connections.end());
    if (connectedSocket == socket)
        connectedSocket = -1;
    CommSocket::Close(socket);
    // Sends waiting for a reply on this connection give up now.
    pthread_cond_broadcast(&m_replyArrived);
}

} // namespace CommChannel
