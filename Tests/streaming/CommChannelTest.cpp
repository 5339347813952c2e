// The channel itself: reply slots and serials, what the receive thread does
// with good and bad input, and stopping.
#include "CommTestHelpers.h"

#include "Shared/CommChannel/CommSocket.h"

#include <cstring>
#include <set>

using namespace Testing;
using CommChannel::CCommChannel;
using CommChannel::CommBuf;

namespace
{

// Only type and first argument are set; the other fields keep what a new CommBuf starts with,
// which IsZero takes as its measure of empty.
CommBuf Message(uint16_t type, int32_t arg0 = 0)
{
    CommBuf message;
    message.type = type;
    message.args[0] = arg0;
    return message;
}

bool IsZero(const CommBuf& buffer)
{
    const CommBuf zero;
    return std::memcmp(&buffer, &zero, sizeof buffer) == 0;
}

// Atomic because the reply arrives on the receive thread while the test waits for the count on its
// own.
std::atomic<int> g_callbacks{0};
void CountReply(CommBuf*, void*) { ++g_callbacks; }

class CommChannelTest : public ::testing::Test
{
protected:
    // The peer has to be listening before the channel connects. Waiting for the handshake fixes
    // the numbering: it is message 0 at the peer, so the first message of a test is message 1.
    void Connect(const PeerScript& script = PeerScript())
    {
        peer.Start(script);
        ASSERT_EQ(ConnectChannel(channel, peer, &log), 0);
        ASSERT_TRUE(peer.WaitForMessages(1)); // the handshake
    }

    ControllerPeer peer;
    CCommChannel channel{1};
    HandlerLog log;
};

TEST_F(CommChannelTest, AllSlotsPendingRefusesAFurtherRequest)
{
    // A peer that never answers keeps each slot taken.
    PeerScript silent;
    silent.answerRequests = false;
    Connect(silent);
    // Long enough that no slot expires and becomes free while the others are being filled.
    channel.replyTimeout = 600000;
    g_callbacks = 0;
    std::set<uint32_t> serials;
    for (int i = 0; i < 100; ++i)
    {
        CommBuf request = Message(0x8101, i);
        // With a callback Send returns as soon as the request is out, which is why one thread can
        // fill all the slots.
        ASSERT_EQ(channel.Send(&request, CountReply, nullptr, -1), 0) << i;
        // Send sets the flag in the caller's own message, and the serial as well.
        EXPECT_EQ(request.flags & CommChannel::kFlagWantsReply, CommChannel::kFlagWantsReply);
        serials.insert(request.serial);
    }
    EXPECT_EQ(serials.size(), 100u);
    // 100 different serials with 1 as the lowest and 100 as the highest can only be 1 to 100: a
    // request carries the number of its slot.
    EXPECT_EQ(*serials.begin(), 1u);
    EXPECT_EQ(*serials.rbegin(), 100u);

    CommBuf oneMore = Message(0x8101);
    EXPECT_EQ(channel.Send(&oneMore, CountReply, nullptr, -1), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorNoSlot);
    CommBuf reply;
    // The waiting form has to be refused at once too, since there is no slot it could wait on.
    EXPECT_EQ(channel.Send(&oneMore, nullptr, &reply, -1), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorNoSlot);

    // A reply to slot 5 goes to its callback, not the handler, and frees it.
    ASSERT_TRUE(peer.WaitForMessages(101));
    CommBuf answer;
    // Message 0 is the handshake, so message 5 is the fifth request and has serial 5. The reply is
    // built from its header to carry the same serial.
    CommChannel::InitCommBuf(&answer, &peer.Messages()[5].header);
    answer.type = CommChannel::kTypeReply;
    ASSERT_TRUE(peer.SendMessage(answer, "payload of a reply"));
    ASSERT_TRUE(WaitUntil([] { return g_callbacks == 1; }));
    EXPECT_EQ(log.calls, 0);
    CommBuf again = Message(0x8101);
    EXPECT_EQ(channel.Send(&again, CountReply, nullptr, -1), 0);
    // All other slots are still pending, so the new request can only get the one just freed.
    EXPECT_EQ(again.serial, 5u);
}

TEST_F(CommChannelTest, UnansweredRequestExpires)
{
    PeerScript silent;
    silent.answerRequests = false;
    Connect(silent);
    CommBuf request = Message(0x8101);
    CommBuf reply = Message(0x1234, 99); // cleared when the slot is taken
    EXPECT_EQ(channel.Send(&request, nullptr, &reply, -1), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorNoReply);
    // Nothing of the old content (0x1234 and 99) may be left, or the caller could take it for an
    // answer.
    EXPECT_TRUE(IsZero(reply));
    // The slot is free again, and the connection still up.
    EXPECT_TRUE(channel.IsConnected(-1));
    EXPECT_EQ(channel.usedSlots, 0);
}

TEST_F(CommChannelTest, AnsweredRequestGetsTheReplyWithoutItsPayload)
{
    Connect();
    CommBuf request = Message(0x8002);
    CommBuf reply;
    ASSERT_EQ(channel.Send(&request, nullptr, &reply, -1), 0);
    EXPECT_EQ(reply.type, CommChannel::kTypeReply);
    EXPECT_EQ(reply.flags, CommChannel::kFlagIsReply);
    EXPECT_EQ(reply.serial, request.serial);
    // A waiting caller gets the header alone, so there is no payload for it to release or read.
    EXPECT_EQ(reply.pData, nullptr);
    EXPECT_EQ(log.calls, 0);
}

TEST_F(CommChannelTest, RequestFailsAtOnceWhenThePeerGoes)
{
    PeerScript silent;
    silent.answerRequests = false;
    Connect(silent);
    // With this timeout a quick failure can only come from the lost connection, not from the wait
    // running out.
    channel.replyTimeout = 600000;
    std::thread closer([&] {
        // Two messages are the handshake and the request. Closing before the second has arrived
        // would test a failed send instead of a wait cut short.
        peer.WaitForMessages(2);
        peer.Close();
    });
    CommBuf request = Message(0x8101);
    CommBuf reply;
    EXPECT_EQ(channel.Send(&request, nullptr, &reply, -1), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorNoReply);
    closer.join();
    // Send may return a moment before the channel counts as unconnected, so this is waited for.
    EXPECT_TRUE(WaitUntil([&] { return !channel.IsConnected(-1); }));
}

TEST_F(CommChannelTest, SerialsWithoutReplyStayAboveTheSlots)
{
    Connect();
    struct Case
    {
        const char* name;
        int32_t counterBefore; // -1: leave as it is
        uint32_t serial;
    };
    // The order matters, since a case with -1 goes on from the counter left by the one before.
    // INT32_MAX - 1 gives INT32_MAX, and the next step starts again at 101 and does not turn
    // negative. A counter of 7 would lead to 8, which is a slot number, so it jumps to 101 as
    // well.
    const Case cases[] = {
        {"first after construction", -1, 102},
        {"second", -1, 103},
        {"last before the wrap", INT32_MAX - 1, uint32_t(INT32_MAX)},
        {"after the wrap", -1, 101},
        {"counter below the slots", 7, 101},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.counterBefore >= 0)
            channel.serialCounter = c.counterBefore;
        CommBuf message = Message(CommChannel::kTypeProgress);
        ASSERT_EQ(channel.Send(&message, nullptr, nullptr, -1), 0);
        EXPECT_EQ(message.serial, c.serial);
        EXPECT_EQ(message.flags, 0);
    }
    // A reply keeps the serial of its request.
    CommBuf reply = Message(CommChannel::kTypeReply);
    reply.flags = CommChannel::kFlagIsReply;
    // 42 lies in the slot range on purpose: the requester finds its slot by this number, so Send
    // must not replace it with one from the counter.
    reply.serial = 42;
    ASSERT_EQ(channel.Send(&reply, nullptr, nullptr, -1), 0);
    EXPECT_EQ(reply.serial, 42u);
}

TEST(CommChannelServer, SendWithoutSocketNeedsAClient)
{
    // Made with 0 the channel is the server side, and -1 names no particular client. With nobody
    // connected there is no socket to send on.
    CCommChannel channel(0);
    CommBuf message = Message(CommChannel::kTypeProgress);
    EXPECT_EQ(channel.Send(&message, nullptr, nullptr, -1), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorNoSocket);
    EXPECT_FALSE(channel.IsConnected(3));
}

// ---- What arrives ----

std::vector<uint8_t> HeaderFrame(const CommBuf& header)
{
    return ControllerPeer::Frame(ControllerPeer::HeaderBytes(header));
}

// The first vector is taken by value, so it can be extended and handed back without touching the
// caller's.
std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One way of breaking the framing, given as the raw bytes the peer writes.
struct BadInput
{
    const char* name;
    std::vector<uint8_t> bytes;
    bool closeAfter; // the peer closes after writing
};

std::vector<BadInput> BadInputs()
{
    CommBuf big = Message(0x8101);
    // The maximum itself is already too much, and the header alone must be enough to refuse it: no
    // payload follows.
    big.nDataSize = CommChannel::kMaxDataSize;
    // This header is valid by itself. The fault lies in what is put after it: 5 or 20 bytes where
    // 10 were announced, or a frame that stops after one byte.
    CommBuf ten = Message(0x8101);
    ten.nDataSize = 10;
    const std::vector<uint8_t> tenHeader = HeaderFrame(ten);
    // Frame lengths are four bytes with the lowest first, so 52, 0, 0, 0 announces 52 bytes, of
    // which three come. The same bytes are used twice, because a closed connection and a silent
    // one are noticed in different ways: the first by the end of the stream, the second only by
    // the receive wait.
    return {
        {"header frame of 60 bytes", ControllerPeer::Frame(std::vector<uint8_t>(60, 0)), false},
        {"frame length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, false},
        {"nDataSize of 10 MiB", HeaderFrame(big), false},
        {"payload shorter than nDataSize", Concat(tenHeader, ControllerPeer::Frame(std::vector<uint8_t>(5, 'x'))),
         false},
        {"payload longer than nDataSize", Concat(tenHeader, ControllerPeer::Frame(std::vector<uint8_t>(20, 'x'))),
         false},
        {"header cut short, then the peer closes", {52, 0, 0, 0, 1, 2, 3}, true},
        {"payload cut short, then the peer closes", Concat(tenHeader, {10, 0, 0, 0, 'a'}), true},
        {"header cut short, then the peer stalls", {52, 0, 0, 0, 1, 2, 3}, false},
        {"length cut short, then the peer stalls", {52, 0}, false},
    };
}

TEST(CommChannelReceive, BadInputDropsTheConnection)
{
    CommSocket::SetReceiveWait(200000); // a stalling peer is given up on sooner
    for (const BadInput& input : BadInputs())
    {
        SCOPED_TRACE(input.name);
        // A new peer and channel for each input, since every one of them ends its connection.
        ControllerPeer peer;
        peer.Start();
        CCommChannel channel(1);
        HandlerLog log;
        ASSERT_EQ(ConnectChannel(channel, peer, &log), 0);
        ASSERT_TRUE(peer.SendRaw(input.bytes));
        if (input.closeAfter)
            peer.Close();
        EXPECT_TRUE(peer.WaitForClosed());
        EXPECT_TRUE(WaitUntil([&] { return !channel.IsConnected(-1); }));
        // Must be checked before the send below, which replaces this error with its own.
        EXPECT_EQ(channel.lastError, CommChannel::kErrorReceive);
        EXPECT_EQ(log.calls, 0);
        // Sending now fails, and nothing is left waiting.
        CommBuf message = Message(CommChannel::kTypeProgress);
        EXPECT_EQ(channel.Send(&message, nullptr, nullptr, -1), -1);
        EXPECT_EQ(channel.lastError, CommChannel::kErrorSend);
    }
    // The wait is not tied to one channel, so it is set again for the tests that follow.
    CommSocket::SetReceiveWait(3000000);
}

TEST_F(CommChannelTest, EveryHeaderStartsZeroed)
{
    Connect();
    // Argument and serial are not zero, so they would show in the next message if the receive
    // buffer were reused uncleared.
    CommBuf full = Message(CommChannel::kTypeShowHide, 7);
    full.serial = 500;
    ASSERT_TRUE(peer.SendMessage(full));
    ASSERT_TRUE(WaitUntil([&] { return log.calls == 1; }));
    EXPECT_EQ(log.lastArg0, 7);
    EXPECT_EQ(log.lastSerial, 500u);
    // Six bytes: only the type is there; the rest is zero, not the previous
    // message's.
    ASSERT_TRUE(peer.SendRaw(ControllerPeer::Frame({0, 0, 0, 0, 0x05, 0x80})));
    // The type sits after the first four bytes, low byte first: 0x05, 0x80 is 0x8005, the show or
    // hide type. A short header is accepted and filled up with zeros, unlike one that is too long.
    ASSERT_TRUE(WaitUntil([&] { return log.calls == 2; }));
    EXPECT_EQ(log.lastType, CommChannel::kTypeShowHide);
    EXPECT_EQ(log.lastArg0, 0);
    EXPECT_EQ(log.lastSerial, 0u);
    EXPECT_TRUE(channel.IsConnected(-1));
}

// Filled by the receive thread and read by the test, hence the mutex around both lists.
struct PayloadLog
{
    std::mutex mutex;
    std::vector<std::string> payloads;
    std::vector<int32_t> sockets;

    static int32_t Handle(CommBuf* message, void* data)
    {
        PayloadLog* log = static_cast<PayloadLog*>(data);
        std::lock_guard<std::mutex> lock(log->mutex);
        // Copied with its length, because the payload may hold zero bytes and a plain C string
        // would end at the first.
        log->payloads.emplace_back(static_cast<const char*>(message->pData), message->nDataSize);
        log->sockets.push_back(message->socket);
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return payloads.size();
    }
};

TEST(CommChannelReceive, HandlerGetsPayloadAndSocket)
{
    ControllerPeer peer;
    peer.Start();
    CCommChannel channel(1);
    PayloadLog log;
    // Handler and data are set before connecting, since messages can arrive as soon as the
    // connection is up.
    channel.handler = PayloadLog::Handle;
    channel.handlerData = &log;
    ASSERT_EQ(channel.Connect(peer.Port(), CommChannel::kLoopbackHost), 0);
    // Unknown types and serials inside the slot range that no slot holds go
    // to the handler too.
    CommBuf unknown = Message(0x1234);
    // 17 could be a slot number, but no request is pending there, so this must not be taken for a
    // reply.
    unknown.serial = 17;
    // The length is given because the literal has a zero in the middle; without it the string
    // would stop at "abc".
    ASSERT_TRUE(peer.SendMessage(unknown, std::string("abc\0def", 7)));
    ASSERT_TRUE(peer.SendMessage(Message(0x8004), "x"));
    ASSERT_TRUE(WaitUntil([&] { return log.Count() == 2; }));
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_EQ(log.payloads[0], std::string("abc\0def", 7));
    EXPECT_EQ(log.payloads[1], "x");
    EXPECT_EQ(log.sockets[0], channel.connectedSocket.load());
}

// ---- Stopping ----

TEST_F(CommChannelTest, StopEndsAWaitingSend)
{
    PeerScript silent;
    silent.answerRequests = false;
    Connect(silent);
    channel.replyTimeout = 600000;
    // Send answers 0 or -1 in these tests, so -2 would show that the sender never stored a result.
    int32_t result = -2;
    CommBuf reply;
    std::thread sender([&] {
        CommBuf request = Message(0x8101);
        result = channel.Send(&request, nullptr, &reply, -1);
    });
    // The request has reached the peer, so the sender has taken its slot before Stop is called.
    ASSERT_TRUE(peer.WaitForMessages(2));
    channel.Stop();
    // Result and reply belong to the sender until it is joined; reading them earlier would be a
    // data race.
    sender.join();
    // Stopping is not reported as a failure, unlike a lost peer, which gives -1. The caller can
    // tell it from an answer only by the reply being all zero.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(IsZero(reply));
    EXPECT_FALSE(channel.IsConnected(-1));
    EXPECT_EQ(channel.m_nThread, 0);
    EXPECT_TRUE(peer.WaitForClosed());
}

// A handler that stops the channel calling it. It runs on the receive thread, so Stop must not
// wait there for that thread to end.
struct SelfStopper
{
    CCommChannel* channel = nullptr;
    std::atomic<bool> stopped{false};

    static int32_t Handle(CommBuf*, void* data)
    {
        SelfStopper* stopper = static_cast<SelfStopper*>(data);
        stopper->channel->Stop();
        // Set only after Stop has returned, so a Stop that blocked on its own thread would make
        // the test's wait fail.
        stopper->stopped = true;
        return 0;
    }
};

TEST(CommChannelStop, HandlerMayStopItsOwnChannel)
{
    ControllerPeer peer;
    peer.Start();
    // On the heap so the test can choose when it is destroyed, which is while the stopper that its
    // handler uses still exists.
    auto channel = std::make_unique<CCommChannel>(1);
    SelfStopper stopper;
    stopper.channel = channel.get();
    channel->handler = SelfStopper::Handle;
    channel->handlerData = &stopper;
    channel->connectTimeout = kShortConnectTimeout;
    ASSERT_EQ(channel->Connect(peer.Port(), CommChannel::kLoopbackHost), 0);
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeQuit));
    ASSERT_TRUE(WaitUntil([&] { return stopper.stopped.load(); }));
    EXPECT_TRUE(peer.WaitForClosed());
    EXPECT_FALSE(channel->IsConnected(-1));
    channel.reset(); // joins the thread that stopped it
}

} // namespace
