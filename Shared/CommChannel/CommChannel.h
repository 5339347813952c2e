// The local message channel between the installer and a controlling process
// on the same machine: fixed 52-byte message headers with an optional
// payload, each sent as a length-prefixed frame over TCP on the loopback
// interface. A message may ask for a reply, which the sender can wait for;
// one receive thread per connection hands every other incoming message to a
// handler.
//
// Thread safety: every public operation of CCommChannel may be called from any
// thread. Sending runs under the channel's lock, so the frames of different
// threads never interleave; waiting for a reply runs outside it. The handler
// and reply callbacks run on the connection's receive thread.
#pragma once

#include "System/Thread/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// True when this host stores integers big-endian; computed once.
bool IsBigEndian();

namespace CommChannel
{

// Size of a header on the wire, whatever the size of a pointer here.
inline constexpr uint32_t kHeaderSize = 52;
// A payload must be smaller than this; a peer announcing more is dropped.
inline constexpr uint32_t kMaxDataSize = 10 * 1024 * 1024;
inline constexpr int32_t kArgumentCount = 7;

// Header flags.
inline constexpr uint8_t kFlagWantsReply = 0x01;
inline constexpr uint8_t kFlagIsReply = 0x02;

// Message types.
inline constexpr uint16_t kTypeHandshake = 0x7000;
inline constexpr uint16_t kTypeReply = 0x7001;
inline constexpr uint16_t kTypeHello = 0x8001;
inline constexpr uint16_t kTypeComplete = 0x8002; // to the controller
inline constexpr uint16_t kTypeQuit = 0x8002;     // from the controller
inline constexpr uint16_t kTypeProgress = 0x8003;
inline constexpr uint16_t kTypeMessage = 0x8004;
inline constexpr uint16_t kTypeShowHide = 0x8005;

// Codes left in CCommChannel::lastError.
inline constexpr int32_t kErrorNoReply = 1;       // the slot expired or the connection is gone
inline constexpr int32_t kErrorReceive = 2;       // receiving failed, or a bad handshake answer
inline constexpr int32_t kErrorSend = 3;
inline constexpr int32_t kErrorNoMemory = 4;      // no memory for a received payload
inline constexpr int32_t kErrorNoSocket = 5;      // no socket given and not a client
inline constexpr int32_t kErrorNoSlot = 6;        // no free reply slot
inline constexpr int32_t kErrorConnect = 7;
inline constexpr int32_t kErrorNoHandler = 8;
inline constexpr int32_t kErrorNoHost = 9;

// The only host a channel connects to.
inline constexpr const char* kLoopbackHost = "127.0.0.1";

// A message header. In memory it holds a real payload pointer and socket; on
// the wire both are sent as 0 and the receiver fills in its own.
struct CommBuf
{
    uint8_t byteOrder = 0; // 1 when the sender stores integers big-endian
    uint8_t flags = 0;     // kFlagWantsReply, kFlagIsReply
    uint16_t type = 0;
    int32_t args[kArgumentCount] = {};
    uint32_t serial = 0; // 1 to 100: the sender's reply slot; above: no reply
    int32_t socket = 0;  // the connection the message came on
    uint32_t nDataSize = 0;
    void* pData = nullptr; // nDataSize bytes of payload, or null
};

// Clears pCur; when it answers request, takes the request's serial and, when
// the request expects a reply, the reply flag.
void InitCommBuf(CommBuf* pCur, const CommBuf* request);

// The wire form of a header: the fields at their offsets in this host's byte
// order (the receiver converts nothing), socket and payload address as 0.
void EncodeHeader(const CommBuf& header, uint8_t out[kHeaderSize]);
// Reads a header frame of length bytes (at most kHeaderSize; a shorter frame
// leaves the missing fields zero). The socket and payload fields stay 0.
void DecodeHeader(const uint8_t* bytes, size_t length, CommBuf* header);

class CCommChannel
{
public:
    // Receives every message that is not a reply; its payload is freed when
    // it returns.
    using Handler = int32_t (*)(CommBuf* message, void* handlerData);
    // Receives the reply to a send that gave it; the payload is freed after.
    using ReplyCallback = void (*)(CommBuf* reply, void* handlerData);

    explicit CCommChannel(int32_t isClient);
    // Stops the receive threads and closes every connection.
    // REQUIRES: not called on one of this channel's receive threads.
    virtual ~CCommChannel();

    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

    // Connects to host:port (127.0.0.1 only), speaks the handshake and starts
    // the connection's receive thread. 0, or -1 with lastError set.
    int32_t Connect(uint16_t port, const char* host);
    // Sends message (with its payload when nDataSize is not 0) on socket, or
    // on the client's connection when socket is -1. With a callback or a
    // reply buffer the message takes a reply slot; with a reply buffer the
    // call waits for the reply, which lands there (its payload dropped).
    // 0, or -1 with lastError set.
    int32_t Send(CommBuf* message, ReplyCallback callback, CommBuf* replyBuffer, int32_t socket);
    // A client: whether its connection is up. Otherwise: whether socket is a
    // listed connection.
    bool IsConnected(int32_t socket);
    // Ends every receive thread and waits for them (except the calling one,
    // when a handler stops its own channel). Waiting sends answer at once.
    void Stop();

    // Test hook: runs a receive thread on a socket that is already
    // connected (one end of a socket pair), as Connect does after its
    // handshake. The channel takes the socket over.
    bool AttachForTesting(int32_t socket);

    // Settings, set before connecting.
    const int32_t isClient;
    int32_t replyTimeout = 10000;        // life of a reply slot, ms (monotonic clock)
    int64_t connectTimeout = 5000000;    // µs of connect retries
    bool nonBlocking = true;
    Handler handler = nullptr;
    void* handlerData = nullptr;

    // State.
    std::atomic<int32_t> lastError{0};
    std::atomic<bool> stopping{false};
    std::atomic<int32_t> connectedSocket{-1};
    const int32_t slotCount = kSlotCount;
    int32_t nextSlot = 0;
    int32_t usedSlots = 0;
    int32_t serialCounter = kSlotCount + 1; // last serial of a message without reply
    int32_t m_nThread = 0;                  // receive threads running
    uint16_t port = 0;
    char host[100] = {};

private:
    static constexpr int32_t kSlotCount = 100;

    struct ReplySlot
    {
        ReplyCallback callback = nullptr;
        CommBuf* replyBuffer = nullptr;
        uint32_t serial = 0; // 0 = free
        int32_t socket = -1;
        uint32_t start = 0;   // ms, monotonic
        uint32_t timeout = 0; // ms
        uint64_t generation = 0; // tells a waiter its slot was taken again
    };
    struct Connection
    {
        int32_t socket;
        char name[50];
    };
    struct ReceiveThread
    {
        Varnholt::Thread::ThreadRecord* record;
        int32_t socket;
    };
    struct ReceiveStart;

    static uint32_t ReceiveMain(void* start);
    void ReceiveLoop(int32_t socket);
    bool ReceiveMessage(int32_t socket, CommBuf* message);
    void Dispatch(CommBuf* message);
    void EndConnection(int32_t socket);
    bool StartReceiving(int32_t socket);

    int32_t Fail(int32_t code);
    bool Handshake(int32_t socket);
    bool SendFrames(CommBuf* message, int32_t socket);
    int32_t WaitForReply(int32_t slotIndex, uint64_t generation, int32_t socket);
    bool ConnectionKnown(int32_t socket);
    void DropConnection(int32_t socket);

    int32_t TakeSlot(CommBuf* message, ReplyCallback callback, CommBuf* replyBuffer, int32_t socket);
    int32_t FindFreeSlot();
    bool FreeExpiredSlots();
    void ReleaseSlot(int32_t index);
    uint32_t NextSerial();

    Varnholt::Thread::Mutex m_lock;
    pthread_cond_t m_replyArrived; // on the monotonic clock, with m_lock
    ReplySlot m_slots[kSlotCount];
    std::vector<Connection> m_connections;
    std::vector<ReceiveThread> m_threads;
};

} // namespace CommChannel
