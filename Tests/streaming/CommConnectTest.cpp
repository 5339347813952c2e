// Connecting: the handshake, the loopback-only rule, a port where nothing
// listens, and the check that the peer runs as our own user.
#include "CommTestHelpers.h"

#include "Shared/CommChannel/CommSocket.h"
#include "Shared/CommChannel/PeerOwner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Testing;
using CommChannel::CCommChannel;

namespace
{

// Connects channels and clients to a scripted peer and checks the result, lastError and whether
// the peer saw a connection, which separates refusals made up front from failures in the handshake
// or the hello. A client's connect goes through the channel's connect and handshake, and then
// depends on the verdict in the peer's answer to its hello. The second group covers the owner
// check: hand-written socket table lines go into a search that is then asked about a uid, and real
// listeners, one of them under another uid, show what a connect makes of the answer.
struct ConnectCase
{
    const char* name;
    const char* host;
    PeerScript script;
    int32_t error;
    // True only for the rows that fail in the handshake, after the TCP connection stands. The
    // address and host rows have to fail without the peer noticing anything.
    bool peerSeesConnection;
};

// The peer does answer, but with a message of the given type. With kTypeReply the connect ends in
// kErrorReceive, the same error as for no answer at all.
PeerScript HandshakeAnsweredWith(uint16_t type)
{
    PeerScript script;
    script.handshakeAnswerType = type;
    return script;
}

PeerScript HandshakeUnanswered()
{
    PeerScript script;
    script.answerHandshake = false;
    return script;
}

TEST(CommConnect, RefusedConnects)
{
    // A stalling peer is given up on after the receive wait.
    CommSocket::SetReceiveWait(200000);
    const ConnectCase cases[] = {
        {"handshake answered with a reply", "127.0.0.1", HandshakeAnsweredWith(CommChannel::kTypeReply),
         CommChannel::kErrorReceive, true},
        {"handshake never answered", "127.0.0.1", HandshakeUnanswered(), CommChannel::kErrorReceive, true},
        {"host name", "localhost", PeerScript(), CommChannel::kErrorConnect, false},
        {"another loopback address", "127.0.0.2", PeerScript(), CommChannel::kErrorConnect, false},
        {"IPv6 loopback", "::1", PeerScript(), CommChannel::kErrorConnect, false},
        {"127.0.0.1 with more", "127.0.0.1 ", PeerScript(), CommChannel::kErrorConnect, false},
        {"empty host", "", PeerScript(), CommChannel::kErrorNoHost, false},
        {"no host", nullptr, PeerScript(), CommChannel::kErrorNoHost, false},
    };
    for (const ConnectCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new peer and channel for each row, so that neither lastError nor the seen connection
        // carries over from the row before.
        ControllerPeer peer;
        peer.Start(c.script);
        CCommChannel channel(1);
        HandlerLog log;
        PrepareChannel(channel, &log);
        EXPECT_EQ(channel.Connect(peer.Port(), c.host), -1);
        EXPECT_EQ(channel.lastError, c.error);
        EXPECT_FALSE(channel.IsConnected(-1));
        EXPECT_EQ(peer.ConnectionSeen(), c.peerSeesConnection);
    }
    // The wait is not a setting of one channel, so later tests in this process would run with the
    // short one. The loop's own checks are all EXPECT, so a failed row still gets here.
    CommSocket::SetReceiveWait(3000000);
}

// PrepareChannel is left out on purpose, since it would set the handler. The peer is started and
// the host is valid, which leaves the missing handler as the reason for the refusal.
TEST(CommConnect, NoHandlerIsRefusedBeforeConnecting)
{
    ControllerPeer peer;
    peer.Start();
    CCommChannel channel(1);
    EXPECT_EQ(channel.Connect(peer.Port(), CommChannel::kLoopbackHost), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorNoHandler);
    EXPECT_FALSE(peer.ConnectionSeen());
}

// A port that was just free: bound, then closed again.
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which makes bind pick a free one; getsockname then reads back which one it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    // The socket never listened, so a connect to this port on loopback finds nobody who would
    // accept it.
    close(fd);
    return ntohs(address.sin_port);
}

TEST(CommConnect, NothingListeningFailsAfterTheTimeOut)
{
    CCommChannel channel(1);
    HandlerLog log;
    PrepareChannel(channel, &log);
    EXPECT_EQ(channel.Connect(FreePort(), CommChannel::kLoopbackHost), -1);
    EXPECT_EQ(channel.lastError, CommChannel::kErrorConnect);

    // The same failure seen through the client, which reports it as false instead of -1 and an
    // error code.
    CommClient client;
    client.Init(FreePort());
    // Set before Connect so that the failing attempt runs with the short limits.
    client.SetTimeouts(kShortConnectTimeout, kShortReplyTimeout);
    RecordingOwner owner;
    EXPECT_FALSE(client.Connect(CommClient::kInstallerClientId, &owner));
    // The channel stays with the client; nothing more goes out.
    ASSERT_NE(client.Channel(), nullptr);
    EXPECT_FALSE(client.SendProgress(1, 2));
    EXPECT_FALSE(client.SendMessage("text", 0, false));
    // A connect that never succeeded must not reach the owner as a request to quit.
    EXPECT_EQ(owner.quits, 0);
}

TEST(CommConnect, HelloAnswersDecideTheClientsConnect)
{
    struct Case
    {
        const char* name;
        int32_t verdict;
        bool answered;
        bool connected;
    };
    // Verdict 0 accepts and any connect here with verdict 1 is refused. The unanswered row also
    // carries verdict 0, so its failure comes from the missing answer and not from the verdict.
    for (const Case& c : {Case{"accepted", 0, true, true}, Case{"refused", 1, true, false},
                          Case{"never answered", 0, false, false}})
    {
        SCOPED_TRACE(c.name);
        ControllerPeer peer;
        PeerScript script;
        script.helloVerdict = c.verdict;
        script.answerRequests = c.answered;
        peer.Start(script);
        CommClient client;
        RecordingOwner owner;
        EXPECT_EQ(ConnectClient(client, peer, &owner), c.connected);
        // Message 0 is the handshake and message 1 the hello. Both arrive in all three cases, so
        // the client fails only after its hello has gone out.
        EXPECT_TRUE(peer.WaitForMessages(2));
        EXPECT_EQ(peer.Messages()[1].header.type, CommChannel::kTypeHello);
    }
}

TEST(CommConnect, ClientConnectsToTheGivenPortOnLoopback)
{
    ControllerPeer peer;
    peer.Start();
    CommClient client;
    EXPECT_TRUE(client.Init(peer.Port()));
    // Init creates no channel; Connect does. Code that uses Channel() has to expect null until
    // then.
    EXPECT_EQ(client.Channel(), nullptr);
    RecordingOwner owner;
    EXPECT_TRUE(client.Connect(CommClient::kInstallerClientId, &owner));
    // The test passes only a port, so the loopback host is the client's own choice.
    EXPECT_STREQ(client.Channel()->host, "127.0.0.1");
    EXPECT_EQ(client.Channel()->port, peer.Port());
    EXPECT_TRUE(client.Channel()->IsConnected(-1));
}

// ---- Who holds the other end ----

// A line of /proc/net/tcp: local and remote address, state, uid.
std::string TcpLine(const char* local, const char* remote, const char* state, unsigned uid)
{
    // Two IPv6 ends give a line of fewer than 200 characters, so snprintf does not cut anything
    // off.
    char line[300];
    std::snprintf(line, sizeof line,
                  "   3: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 81234 1 "
                  "0000000000000000 20 4 30 10 -1\n",
                  local, remote, state, uid);
    return line;
}

// Port 9111 (0x2397); our end is at 41394 (0xA1B2).
constexpr const char* kPeerEnd = "0100007F:2397";
constexpr const char* kOurEnd = "0100007F:A1B2";
constexpr const char* kPeerEnd6 = "0000000000000000FFFF00000100007F:2397";
constexpr const char* kOurEnd6 = "0000000000000000FFFF00000100007F:A1B2";
// The remote end of a listening socket, which has no peer: address and port are zero.
constexpr const char* kAny = "00000000:0000";
constexpr const char* kAny6 = "00000000000000000000000000000000:0000";
// A listener on the IPv6 wildcard address, which can take IPv4 connections too when it is
// dual-stack.
constexpr const char* kListener6 = "00000000000000000000000000000000:2397";

TEST(CommPeerOwner, TableLinesTellTheOwner)
{
    const std::string heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    struct Line
    {
        std::string text;
        // Which table the line comes from. The parser needs it because the addresses have 8 hex
        // digits in one and 32 in the other.
        bool ipv6;
    };
    struct Case
    {
        const char* name;
        std::vector<Line> lines;
        bool ours; // owned by uid 1000
    };
    // State 01 is an established connection, 0A a listener. The entry whose local end is the
    // peer's and whose remote end is ours decides alone, even after a foreign listener. Without
    // one the listeners on that port decide, and a single one with another uid makes the answer
    // no. Finding nothing usable also means no, so unreadable lines can never turn into a match.
    const Case cases[] = {
        {"accepting socket ours", {{heading, false}, {TcpLine(kPeerEnd, kOurEnd, "01", 1000), false}}, true},
        {"accepting socket another user's", {{TcpLine(kPeerEnd, kOurEnd, "01", 0), false}}, false},
        {"no entry", {{heading, false}, {TcpLine("0100007F:0050", kOurEnd, "01", 1000), false}}, false},
        {"only our own end", {{TcpLine(kOurEnd, kPeerEnd, "01", 1000), false}}, false},
        {"listener ours", {{TcpLine("00000000:2397", kAny, "0A", 1000), false}}, true},
        {"listener on loopback ours", {{TcpLine(kPeerEnd, kAny, "0A", 1000), false}}, true},
        {"listener another user's", {{TcpLine("00000000:2397", kAny, "0A", 65534), false}}, false},
        {"listener on another address", {{TcpLine("0200007F:2397", kAny, "0A", 1000), false}}, false},
        {"accepting socket decides over a listener",
         {{TcpLine("00000000:2397", kAny, "0A", 65534), false}, {TcpLine(kPeerEnd, kOurEnd, "01", 1000), false}},
         true},
        {"two listeners, one another user's",
         {{TcpLine("00000000:2397", kAny, "0A", 1000), false},
          {TcpLine(kListener6, kAny6, "0A", 0), true}},
         false},
        {"dual-stack accepting socket ours", {{TcpLine(kPeerEnd6, kOurEnd6, "01", 1000), true}}, true},
        {"dual-stack listener ours", {{TcpLine(kListener6, kAny6, "0A", 1000), true}}, true},
        {"IPv6 line read as IPv4", {{TcpLine(kPeerEnd6, kOurEnd6, "01", 1000), false}}, false},
        {"garbage",
         {{"", false}, {"   1:\n", false}, {"   2: 0100007F:2397 0100007F:A1B2 01 x y z\n", false},
          {"   3: 0100007G:2397 0100007F:A1B2 01 0:0 0:0 0 1000\n", false},
          {"   3: 0100007F:12397 0100007F:A1B2 01 0:0 0:0 0 1000\n", false},
          {"   3: 0100007F:2397 0100007F:A1B2 01 0:0 0:0 0 -1\n", false}},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both ports are given as plain numbers, the peer's first. Lines add up inside a search,
        // so each case needs its own, and the question comes after the last line.
        CommSocket::SocketOwnerSearch search(9111, 41394);
        for (const Line& line : c.lines)
            search.AddLine(line.text.c_str(), line.ipv6);
        EXPECT_EQ(search.IsOwnedBy(1000), c.ours);
    }
}

TEST(CommPeerOwner, OurOwnPeerPasses)
{
    // With the mapped listener the peer's socket is an IPv6 one, so its entry is in the IPv6 table
    // although the connect uses IPv4. Both tables have to be searched for this to pass.
    for (ControllerPeer::Listener listener : {ControllerPeer::Listener::IPv4, ControllerPeer::Listener::IPv6Mapped})
    {
        SCOPED_TRACE(listener == ControllerPeer::Listener::IPv4 ? "IPv4 listener" : "IPv6 listener");
        ControllerPeer peer(listener);
        ASSERT_NE(peer.Port(), 0);
        peer.Start();
        CCommChannel channel(1);
        HandlerLog log;
        ASSERT_EQ(ConnectChannel(channel, peer, &log), 0);
        EXPECT_TRUE(channel.IsConnected(-1));
    }
}

// A listener of another user, in a child that gives up root. The child
// reports its port, waits until told, then tells how many bytes reached it.
TEST(CommPeerOwner, AnotherUsersListenerGetsNothing)
{
    // Only a privileged process may switch to another uid, as the child does below.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a listener as another user";
    // One pipe for each step: the child's port to the parent, the go-ahead to the child, the byte
    // count back to the parent.
    int portPipe[2];
    int goPipe[2];
    int resultPipe[2];
    ASSERT_EQ(pipe(portPipe), 0);
    ASSERT_EQ(pipe(goPipe), 0);
    ASSERT_EQ(pipe(resultPipe), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(portPipe[0]);
        // This close matters most: a write end left open in the child would keep its own read on
        // goPipe from ever seeing the end of file.
        close(goPipe[1]);
        close(resultPipe[0]);
        // The group goes first, because after setuid the process may no longer change it. The
        // child leaves through _exit with a number for each failure, so it never runs the test
        // program's exit handlers.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            _exit(3);
        const uint16_t port = ntohs(address.sin_port);
        // Sent only after listen has succeeded, so the parent cannot connect too early.
        if (write(portPipe[1], &port, sizeof port) != sizeof port)
            _exit(4);
        char go;
        (void)read(goPipe[0], &go, 1); // the parent closes its end when done
        // The kernel completes connections into the backlog, so accept still finds one that the
        // parent has already dropped.
        const int connection = accept(listener, nullptr, nullptr);
        int32_t received = 0;
        char buffer[256];
        ssize_t got;
        // Counts what has already arrived and stops at a closed connection or an empty buffer. The
        // parent's attempt is over by now, so there is nothing to wait for.
        while (connection >= 0 && (got = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            received += int32_t(got);
        (void)!write(resultPipe[1], &received, sizeof received);
        _exit(connection >= 0 ? 0 : 5);
    }
    // With the write ends closed here, a child that dies early makes the reads below return 0
    // instead of blocking forever.
    close(portPipe[1]);
    close(goPipe[0]);
    close(resultPipe[1]);
    uint16_t port = 0;
    ASSERT_EQ(read(portPipe[0], &port, sizeof port), ssize_t(sizeof port));

    CCommChannel channel(1);
    HandlerLog log;
    PrepareChannel(channel, &log);
    EXPECT_EQ(channel.Connect(port, CommChannel::kLoopbackHost), -1);
    // A peer with the wrong owner gives the same error as a port where nothing listens.
    EXPECT_EQ(channel.lastError, CommChannel::kErrorConnect);

    // Has to come before the read below, or parent and child would wait for each other.
    close(goPipe[1]);
    // Starts at -1 so that a failed read cannot pass for zero bytes.
    int32_t received = -1;
    EXPECT_EQ(read(resultPipe[0], &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Status 0 also proves that the child accepted a connection. Without that, zero bytes received
    // would say nothing.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(portPipe[0]);
    close(resultPipe[0]);
}

} // namespace
