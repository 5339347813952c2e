// The installer's client: the controlling process's commands, its going
// away, the limits of a message, and the factory that tests replace.
#include "CommTestHelpers.h"

#include <string>

using namespace Testing;
using CommChannel::CommBuf;

namespace
{

// Every test starts with a connected client, and two messages from connecting are already at the
// peer. Counts and indexes of messages in the tests begin after those.
class CommClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        peer.Start();
        ASSERT_TRUE(ConnectClient(client, peer, &owner));
    }

    ControllerPeer peer;
    RecordingOwner owner;
    CommClient client;
};

// The handler is called directly, without a connection. It answers 0 for a command it passed to
// the owner and -1 for anything else, including a valid command when there is no owner to take it.
TEST(CommClientHandler, CommandsReachTheOwner)
{
    struct Case
    {
        const char* name;
        uint16_t type;
        bool withOwner;
        int32_t answer;
        int quits;
        int toggles;
    };
    const Case cases[] = {
        {"quit", CommChannel::kTypeQuit, true, 0, 1, 0},
        {"show or hide", CommChannel::kTypeShowHide, true, 0, 0, 1},
        {"progress from the controller", CommChannel::kTypeProgress, true, -1, 0, 0},
        {"a reply type", CommChannel::kTypeReply, true, -1, 0, 0},
        {"unknown", 0x1234, true, -1, 0, 0},
        {"quit without an owner", CommChannel::kTypeQuit, false, -1, 0, 0},
        {"show or hide without an owner", CommChannel::kTypeShowHide, false, -1, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // New for each case, so the counts do not add up over the table.
        RecordingOwner owner;
        CommBuf message;
        message.type = c.type;
        EXPECT_EQ(CommClient::HandleIncoming(&message, c.withOwner ? &owner : nullptr), c.answer);
        EXPECT_EQ(owner.quits, c.quits);
        EXPECT_EQ(owner.toggles, c.toggles);
    }
}

TEST_F(CommClientTest, CommandsFromThePeerArriveOnceEach)
{
    // Ignored types first: had they been taken for a command, the counts
    // below would show it.
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeProgress));
    ASSERT_TRUE(peer.SendCommand(0x7777, 500));
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeShowHide));
    // One connection keeps the order, so when the toggle is seen the two ignored messages before
    // it have been dealt with.
    ASSERT_TRUE(WaitUntil([&] { return owner.toggles == 1; }));
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeQuit, 101));
    ASSERT_TRUE(WaitUntil([&] { return owner.quits == 1; }));
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeShowHide));
    ASSERT_TRUE(WaitUntil([&] { return owner.toggles == 2; }));
    EXPECT_EQ(owner.quits, 1);
    // The quit only informs the owner. The client itself stays connected and can still report.
    EXPECT_TRUE(client.SendProgress(1, 2));
}

TEST(CommClientWithoutOwner, CommandsAreIgnored)
{
    ControllerPeer peer;
    peer.Start();
    CommClient client;
    ASSERT_TRUE(ConnectClient(client, peer, nullptr));
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeQuit));
    ASSERT_TRUE(peer.SendCommand(CommChannel::kTypeShowHide));
    // Still connected and sending: the commands went nowhere.
    EXPECT_TRUE(client.SendProgress(3, 4));
    // Two messages from connecting and the progress report make three.
    EXPECT_TRUE(peer.WaitForMessages(3));
    EXPECT_TRUE(client.Channel()->IsConnected(-1));
}

TEST_F(CommClientTest, PeerGoneTurnsTheNextProgressIntoTheHiddenQuit)
{
    EXPECT_TRUE(client.SendProgress(1, 10));
    peer.Close();
    ASSERT_TRUE(peer.WaitForClosed());
    // Waits until the client's own side has noticed the loss. Before that a send could still
    // succeed, since the system accepts data for a peer that has just closed.
    ASSERT_TRUE(WaitUntil([&] { return !client.Channel()->IsConnected(-1); }));
    EXPECT_FALSE(client.SendProgress(2, 10));
    // The failed progress report is what tells the owner to quit, not the loss itself. The later
    // failures must not add a second quit.
    EXPECT_EQ(owner.quits, 1);
    // Messages and the completion only answer false.
    EXPECT_FALSE(client.SendMessage("late", CommClient::kKindProgressText, false));
    EXPECT_FALSE(client.SendComplete());
    EXPECT_EQ(owner.quits, 1);
}

TEST_F(CommClientTest, SendsAfterThePeerResetsFailAndLeaveTheClientUnconnected)
{
    // The peer closes with data unread, which resets the connection: whether
    // the receive thread or a send notices first, the client ends up not
    // connected and progress starts the hidden quit.
    peer.Close();
    ASSERT_TRUE(peer.WaitForClosed());
    bool sent = true;
    // The first reports may still go out before the reset is noticed, so progress is sent until
    // one fails.
    ASSERT_TRUE(WaitUntil([&] {
        sent = client.SendProgress(5, 10);
        return !sent;
    }));
    EXPECT_FALSE(client.Channel()->IsConnected(-1));
    EXPECT_GE(owner.quits, 1);
}

TEST_F(CommClientTest, MessageLimits)
{
    struct Case
    {
        const char* name;
        size_t length;
        bool sent;
    };
    const size_t limit = CommChannel::kMaxDataSize;
    // The terminating zero counts as payload. limit - 2 characters make limit - 1 bytes, the most
    // that passes; limit - 1 characters make exactly the limit, which is refused.
    for (const Case& c : {Case{"just below the limit", limit - 2, true}, Case{"payload at the limit", limit - 1, false},
                          Case{"beyond", limit + 5, false}})
    {
        SCOPED_TRACE(c.name);
        const std::string text(c.length, 'a');
        EXPECT_EQ(client.SendMessage(text.c_str(), CommClient::kKindProgressText, false), c.sent);
    }
    EXPECT_FALSE(client.SendMessage(nullptr, CommClient::kKindProgressText, false));
    ASSERT_TRUE(peer.WaitForMessages(3));
    // Messages 0 and 1 come from connecting, so 2 is the one text that was sent. Its size includes
    // the zero.
    EXPECT_EQ(peer.Messages()[2].payload.size(), limit - 1);
}

TEST(CommClientUnconnected, SendsFailWithoutAChannel)
{
    CommClient client;
    RecordingOwner owner;
    // Init succeeds with nobody listening on the port; only Connect would need a peer.
    EXPECT_TRUE(client.Init(9111));
    EXPECT_FALSE(client.SendProgress(1, 2));
    EXPECT_FALSE(client.SendMessage("x", 0, false));
    EXPECT_FALSE(client.SendComplete());
    // The owner was never handed to the client, because that happens in Connect, so the failed
    // progress has nobody to tell.
    EXPECT_EQ(owner.quits, 0);
}

// ---- The factory ----

class FakeClient : public CommClient
{
public:
    // Succeeds without a network. Init is not replaced, so the real one still runs on the fake.
    bool Connect(int32_t, CommClientOwner*) override { return true; }
    bool SendProgress(int32_t, int32_t) override
    {
        ++progressReports;
        return true;
    }
    static std::unique_ptr<CommClient> Make() { return std::make_unique<FakeClient>(); }
    // Static because callers of Create see only a CommClient; the count can be read without
    // getting hold of the fake.
    static inline int progressReports = 0;
};

TEST(CommClientFactory, TestsMayReplaceTheRealClient)
{
    std::unique_ptr<CommClient> real = CommClient::Create();
    ASSERT_NE(real, nullptr);
    // The cast gives null for any other class, so this shows that without a factory the real
    // client is made.
    EXPECT_EQ(dynamic_cast<FakeClient*>(real.get()), nullptr);

    // SetFactory hands back the factory it replaces, and null means that none was set.
    EXPECT_EQ(CommClient::SetFactory(FakeClient::Make), nullptr);
    std::unique_ptr<CommClient> fake = CommClient::Create();
    ASSERT_NE(dynamic_cast<FakeClient*>(fake.get()), nullptr);
    EXPECT_TRUE(fake->Init(1));
    EXPECT_TRUE(fake->Connect(CommClient::kInstallerClientId, nullptr));
    EXPECT_TRUE(fake->SendProgress(1, 2));
    EXPECT_EQ(FakeClient::progressReports, 1);

    // Null brings the real client back. The factory is shared by the whole program, so a fake left
    // in place would reach later tests too.
    EXPECT_EQ(CommClient::SetFactory(nullptr), FakeClient::Make);
    EXPECT_EQ(dynamic_cast<FakeClient*>(CommClient::Create().get()), nullptr);
}

} // namespace
