// What goes over the wire, byte for byte, as a controlling process sees it.
#include "CommTestHelpers.h"

#include <cstring>

#include <unistd.h>

using namespace Testing;
using CommChannel::CommBuf;

namespace
{

// Compares what a connected client sends with golden bytes, then checks the header functions
// alone. SetUp connects first, so message 0 is the handshake, message 1 the hello, and a test's
// own messages start at index 2. The frame helpers wait for a message before reading it. Each
// golden header is a 4-byte length of 52 (0x34) and the header itself: flags at offset 1, type at
// 4, seven arguments from 8, serial at 36, payload size at 44.
class CommWire : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so no test works with an unconnected
        // client.
        if (IsBigEndian())
            GTEST_SKIP() << "the golden bytes are little-endian";
        peer.Start();
        ASSERT_TRUE(ConnectClient(client, peer, &owner));
    }

    // The header frame of message index, as received.
    std::vector<uint8_t> HeaderFrame(size_t index)
    {
        EXPECT_TRUE(peer.WaitForMessages(index + 1));
        const std::vector<PeerMessage> messages = peer.Messages();
        // A message that never came gives an empty frame, which fails the comparison instead of
        // reading past the end of the list.
        return index < messages.size() ? messages[index].headerFrame : std::vector<uint8_t>();
    }
    std::vector<uint8_t> PayloadFrame(size_t index)
    {
        EXPECT_TRUE(peer.WaitForMessages(index + 1));
        const std::vector<PeerMessage> messages = peer.Messages();
        return index < messages.size() ? messages[index].payloadFrame : std::vector<uint8_t>();
    }

    // Members are destroyed in reverse order: the client goes first, while the owner it was given
    // and the peer it is connected to still exist.
    ControllerPeer peer;
    RecordingOwner owner;
    CommClient client;
};

TEST_F(CommWire, HandshakeThenHello)
{
    // u32 52, then a header that is zero but for its type 0x7000.
    EXPECT_EQ(HeaderFrame(0), Hex(std::string("34000000 | 00 00 0000 0070 0000 | 00000000 00000000 ") +
                                  kZeroArgs5 + " | 00000000 00000000 00000000 00000000"));
    // Hello: flags 0x01 (a reply is awaited), type 0x8001, client 1001 and
    // the process id, serial 1 (the first reply slot).
    EXPECT_EQ(HeaderFrame(1), Hex(std::string("34000000 | 00 01 0000 0180 0000 | e9030000 ") +
                                  Le32(uint32_t(getpid())) + " " + kZeroArgs5 +
                                  " | 01000000 00000000 00000000 00000000"));
}

TEST_F(CommWire, ProgressSerialsStartAbove100)
{
    // 200 is c8 on the wire. The serials are 102 (0x66) and 103 (0x67), apart from the low slot
    // numbers of messages that await a reply, and the flags byte stays 0.
    ASSERT_TRUE(client.SendProgress(5, 200));
    ASSERT_TRUE(client.SendProgress(6, 200));
    EXPECT_EQ(HeaderFrame(2), Hex(std::string("34000000 | 00 00 0000 0380 0000 | 05000000 c8000000 ") +
                                  kZeroArgs5 + " | 66000000 00000000 00000000 00000000"));
    EXPECT_EQ(HeaderFrame(3), Hex(std::string("34000000 | 00 00 0000 0380 0000 | 06000000 c8000000 ") +
                                  kZeroArgs5 + " | 67000000 00000000 00000000 00000000"));
}

TEST_F(CommWire, MessagesCarryTheirTextAndNul)
{
    ASSERT_TRUE(client.SendMessage("Copying", CommClient::kKindErrorReport, true));
    ASSERT_TRUE(client.SendMessage("", CommClient::kKindProgressText, false));
    // Kind 1 with the repair flag; nDataSize 8 (offset 44); the payload
    // frame holds the text and its NUL.
    EXPECT_EQ(HeaderFrame(2), Hex(std::string("34000000 | 00 00 0000 0480 0000 | 01000000 01000000 ") +
                                  kZeroArgs5 + " | 66000000 00000000 08000000 00000000"));
    // The payload travels as a second frame with its own length: 7 letters and the NUL make 8, the
    // same number as in the header.
    EXPECT_EQ(PayloadFrame(2), Hex("08000000 | 436f7079696e6700"));
    // An empty text is a one-byte payload.
    EXPECT_EQ(HeaderFrame(3), Hex(std::string("34000000 | 00 00 0000 0480 0000 | 00000000 00000000 ") +
                                  kZeroArgs5 + " | 67000000 00000000 01000000 00000000"));
    EXPECT_EQ(PayloadFrame(3), Hex("01000000 | 00"));
}

TEST_F(CommWire, CompletionWaitsForItsAnswer)
{
    // Returns only once the peer has answered, so flag 0x01 is set in the header as it is for the
    // hello.
    EXPECT_TRUE(client.SendComplete());
    // The hello's slot was released; the search moved past it, so the
    // completion takes slot 2.
    EXPECT_EQ(HeaderFrame(2), Hex(std::string("34000000 | 00 01 0000 0280 0000 | 01000000 00000000 ") +
                                  kZeroArgs5 + " | 02000000 00000000 00000000 00000000"));
}

TEST(CommWireRefusal, CompletionRefusedOrUnansweredIsFalse)
{
    struct Case
    {
        const char* name;
        bool answer;
        int32_t verdict;
    };
    // Either way the result is false: the caller cannot tell a refusal from silence.
    for (const Case& c : {Case{"refused", true, 1}, Case{"never answered", false, 0}})
    {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        PeerScript script;
        script.completeVerdict = c.verdict;
        script.answerComplete = c.answer;
        peer.Start(script);
        CommClient client;
        // The hello keeps the script's defaults, so the connect succeeds and only the completion
        // can fail. A null owner is accepted.
        ASSERT_TRUE(ConnectClient(client, peer, nullptr));
        EXPECT_FALSE(client.SendComplete());
    }
}

TEST(CommBufTest, InitTakesTheRequestsSerialAndReplyFlag)
{
    CommBuf request;
    request.serial = 7;
    request.type = 0x8001;
    request.args[0] = 99;
    request.flags = CommChannel::kFlagWantsReply;
    CommBuf answer;
    // A leftover value, to show that InitCommBuf clears the message before filling it.
    answer.args[3] = 5;
    CommChannel::InitCommBuf(&answer, &request);
    EXPECT_EQ(answer.serial, 7u);
    EXPECT_EQ(answer.flags, CommChannel::kFlagIsReply);
    // The request's type is not taken over; whoever builds the answer sets it.
    EXPECT_EQ(answer.type, 0);
    EXPECT_EQ(answer.args[3], 0);

    // The reply flag depends on the request having asked for one. The serial is copied from a
    // request, and with a null request it is 0.
    request.flags = 0;
    CommChannel::InitCommBuf(&answer, &request);
    EXPECT_EQ(answer.flags, 0);
    CommChannel::InitCommBuf(&answer, nullptr);
    EXPECT_EQ(answer.serial, 0u);
}

TEST(CommBufTest, ShortHeaderLeavesMissingFieldsZero)
{
    CommBuf full;
    full.type = 0x8005;
    full.args[0] = 11;
    full.serial = 300;
    full.nDataSize = 4;
    uint8_t wire[CommChannel::kHeaderSize];
    CommChannel::EncodeHeader(full, wire);
    struct Case
    {
        size_t length;
        uint16_t type;
        int32_t arg0;
        uint32_t serial;
    };
    // The lengths sit at field borders. 5 bytes cut the two-byte type in half, so it counts as
    // missing; 6 complete it, and 12 complete the first argument. 40 include the serial but not
    // the payload size, which needs the full 52.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{5, 0, 0, 0}, Case{6, 0x8005, 0, 0}, Case{12, 0x8005, 11, 0},
                          Case{40, 0x8005, 11, 300}, Case{52, 0x8005, 11, 300}})
    {
        SCOPED_TRACE(c.length);
        CommBuf decoded;
        // A stale value that must not survive in an argument the short header lacks.
        decoded.args[0] = 77;
        CommChannel::DecodeHeader(wire, c.length, &decoded);
        EXPECT_EQ(decoded.type, c.type);
        EXPECT_EQ(decoded.args[0], c.arg0);
        EXPECT_EQ(decoded.serial, c.serial);
        EXPECT_EQ(decoded.nDataSize, c.length == 52 ? 4u : 0u);
        EXPECT_EQ(decoded.pData, nullptr);
    }
}

TEST(CommBufTest, SocketAndPayloadAddressGoOutAsZero)
{
    CommBuf header;
    header.socket = 1234;
    int dummy = 0;
    header.pData = &dummy;
    uint8_t wire[CommChannel::kHeaderSize];
    CommChannel::EncodeHeader(header, wire);
    // Offsets 40 to 43 hold the socket and 48 to 51 the payload address, which mean something only
    // inside the sending process. The bytes between them are the payload size and are left out
    // here.
    for (size_t i : {40, 41, 42, 43, 48, 49, 50, 51})
        EXPECT_EQ(wire[i], 0) << i;
}

TEST(CommBufTest, ByteOrderIsTheHosts)
{
    const uint32_t one = 1;
    uint8_t first;
    // The first byte in memory of the number 1 is 1 on a little-endian host and 0 on a big-endian
    // one.
    std::memcpy(&first, &one, 1);
    EXPECT_EQ(IsBigEndian(), first == 0);
}

} // namespace
