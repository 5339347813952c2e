// The socket layer on its own: frames over a socket pair, readiness, and
// host resolution.
#include "Shared/CommChannel/CommSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Exercises frame sending and receiving, readiness checks and address lookup without a channel on
// top. A frame is a 4-byte length in host order followed by that many bytes. The fixture supplies
// a connected pair, written at fd[1] and read at fd[0]; tests that close an end themselves make
// their own pair. Malformed input is written as raw bytes, since the sender under test would only
// produce whole frames.
class SocketPair : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    void TearDown() override
    {
        close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
    }

    bool Write(const std::vector<uint8_t>& bytes)
    {
        return send(fd[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    int fd[2] = {-1, -1};
};

// The length is separate from the bytes so that it can be wrong: Framed(8, "abc") promises 8 bytes
// and carries 3.
std::vector<uint8_t> Framed(uint32_t length, const std::string& bytes)
{
    std::vector<uint8_t> frame(4 + bytes.size());
    std::memcpy(frame.data(), &length, 4);
    std::memcpy(frame.data() + 4, bytes.data(), bytes.size());
    return frame;
}

TEST_F(SocketPair, FramesGoOutAndComeBackWhole)
{
    const std::string text = "hello";
    // The sender counts the length field too, 4 + 5 = 9, while the receiver returns only the
    // payload size.
    EXPECT_EQ(CommSocket::SendFrame(fd[1], text.data(), uint32_t(text.size())), 9);
    EXPECT_EQ(CommSocket::SendFrame(fd[1], nullptr, 0), 4);
    char buffer[8] = {};
    EXPECT_EQ(CommSocket::ReceiveFrame(fd[0], buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), text);
    // An empty frame is a success with 0 bytes; failures are -1.
    EXPECT_EQ(CommSocket::ReceiveFrame(fd[0], buffer, 5), 0);
}

TEST_F(SocketPair, ReceiveRefusals)
{
    CommSocket::SetReceiveWait(200000);
    struct Case
    {
        const char* name;
        std::vector<uint8_t> bytes;
        bool closeAfter;
    };
    // The buffer holds 8 bytes. The 9-byte frame is complete, so only its size can refuse it; the
    // frames of 8 would fit, so they fail for their missing 5 bytes.
    const Case cases[] = {
        {"length above the capacity", Framed(9, "123456789"), false},
        {"length 0xFFFFFFFF", Framed(0xFFFFFFFFu, ""), false},
        {"peer closes inside the length", {5, 0}, true},
        {"peer closes inside the bytes", Framed(8, "abc"), true},
        {"peer stalls inside the bytes", Framed(8, "abc"), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(send(pair[1], c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        // Bytes already sent stay readable after the close, so the receiver gets the partial frame
        // first and then the end of the stream.
        if (c.closeAfter)
            close(pair[1]);
        char buffer[8];
        EXPECT_EQ(CommSocket::ReceiveFrame(pair[0], buffer, sizeof buffer), -1);
        close(pair[0]);
        if (!c.closeAfter)
            close(pair[1]);
    }
    CommSocket::SetReceiveWait(3000000);
}

TEST_F(SocketPair, AbortEndsAReceive)
{
    // Two of the four promised bytes are missing, so the receive cannot complete while the abort
    // flag is already set.
    ASSERT_TRUE(Write(Framed(4, "ab")));
    std::atomic<bool> abort{true};
    char buffer[4];
    EXPECT_EQ(CommSocket::ReceiveFrame(fd[0], buffer, sizeof buffer, &abort), -1);
}

TEST(CommSocketSend, ClosedPeerFailsWithoutASignal)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[0]);
    // SIGPIPE at its default would end the test program here.
    EXPECT_EQ(CommSocket::SendFrame(pair[1], "x", 1), -1);
    // SendFrame has to leave the errno of the failed send in place for its caller.
    EXPECT_EQ(errno, EPIPE);
    close(pair[1]);
}

TEST_F(SocketPair, Readiness)
{
    EXPECT_FALSE(CommSocket::WaitReadable(fd[0], 0));
    // Both lists end with -1, and a list holding only -1 is empty.
    const int32_t reads[] = {fd[0], -1};
    const int32_t writes[] = {fd[1], -1};
    const int32_t none[] = {-1};
    EXPECT_FALSE(CommSocket::Select(reads, none, 0));
    // Nothing can be read yet, but the other end has room to write: one ready descriptor in either
    // list is enough.
    EXPECT_TRUE(CommSocket::Select(reads, writes, 0));
    // A single byte makes the socket readable, so readiness does not promise a whole frame.
    ASSERT_TRUE(Write({1}));
    EXPECT_TRUE(CommSocket::WaitReadable(fd[0], 0));
    EXPECT_TRUE(CommSocket::Select(reads, none, 0));
}

TEST(CommSocketResolve, NumericLoopback)
{
    uint32_t addresses[CommSocket::kMaxAddresses] = {};
    // Goes in as the room in the array and comes back as the number of addresses found. With room
    // for 0 the call fails.
    int32_t count = CommSocket::kMaxAddresses;
    ASSERT_TRUE(CommSocket::ResolveHost("127.0.0.1", addresses, &count));
    EXPECT_EQ(count, 1);
    EXPECT_EQ(addresses[0], htonl(INADDR_LOOPBACK));

    count = 0;
    EXPECT_FALSE(CommSocket::ResolveHost("127.0.0.1", addresses, &count));
}

} // namespace
