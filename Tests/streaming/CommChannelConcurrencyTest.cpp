// Progress and messages sent from several threads at once, while the
// controlling process sends commands, arrive as whole frames.
#include "CommTestHelpers.h"

#include <set>
#include <string>

using namespace Testing;

namespace
{

// The checks below put limits on these counts: the thread number is read back from one digit, so
// there can be at most ten threads, and progress packs thread and index as t * 1000 + i, so each
// thread must stay at 1000 messages or fewer.
constexpr int kThreads = 4;
constexpr int kPerThread = 40;
constexpr int kCommands = 20;

// Index 1 adds 37 letters and index 14 adds 18, since 518 % 500 is 18. The letter depends on the
// thread, so bytes from another sender stand out.
std::string TextOf(int thread, int index)
{
    // Lengths differ, so a frame cut or mixed with another shows.
    return "thread " + std::to_string(thread) + " message " + std::to_string(index) +
           std::string(size_t(index * 37 % 500), char('a' + thread));
}

TEST(CommChannelConcurrency, FramesOfManyThreadsStayWhole)
{
    ControllerPeer peer;
    peer.Start();
    RecordingOwner owner;
    CommClient client;
    ASSERT_TRUE(ConnectClient(client, peer, &owner));

    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
    {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
            {
                if (!client.SendProgress(t * 1000 + i, kThreads))
                    ++failures;
                const std::string text = TextOf(t, i);
                if (!client.SendMessage(text.c_str(), CommClient::kKindProgressText, i % 2 == 1))
                    ++failures;
            }
        });
    }
    std::thread commands([&] {
        for (int i = 0; i < kCommands; ++i)
            peer.SendCommand(CommChannel::kTypeShowHide);
    });
    for (std::thread& sender : senders)
        sender.join();
    commands.join();
    EXPECT_EQ(failures, 0);

    // 4 threads send 40 times two messages, which is 320; the other 2 are already there from
    // connecting.
    const size_t expected = 2 + size_t(kThreads * kPerThread * 2);
    ASSERT_TRUE(peer.WaitForMessages(expected));
    EXPECT_TRUE(WaitUntil([&] { return owner.toggles == kCommands; }));

    const std::vector<PeerMessage> messages = peer.Messages();
    ASSERT_EQ(messages.size(), expected);
    // Threads may interleave in any way, but the messages of one thread must arrive in the order
    // sent, so each thread has its own counter for each kind.
    int nextProgress[kThreads] = {};
    int nextText[kThreads] = {};
    std::set<uint32_t> serials;
    for (size_t m = 2; m < messages.size(); ++m)
    {
        const PeerMessage& message = messages[m];
        // Every header frame is a length of 4 bytes and the header.
        ASSERT_EQ(message.headerFrame.size(), 4 + CommChannel::kHeaderSize);
        serials.insert(message.header.serial);
        // Serials 1 to 100 belong to the reply slots, and nothing here asks for a reply.
        EXPECT_GT(message.header.serial, 100u);
        if (message.header.type == CommChannel::kTypeProgress)
        {
            // 2017 means thread 2 with index 17.
            const int t = message.header.args[0] / 1000;
            ASSERT_TRUE(t >= 0 && t < kThreads);
            EXPECT_EQ(message.header.args[0] % 1000, nextProgress[t]++);
            EXPECT_EQ(message.header.args[1], kThreads);
            EXPECT_TRUE(message.payloadFrame.empty());
            continue;
        }
        ASSERT_EQ(message.header.type, CommChannel::kTypeMessage);
        ASSERT_FALSE(message.payload.empty());
        // The terminating zero travels with the text and is cut off before comparing.
        const std::string text = message.payload.substr(0, message.payload.size() - 1);
        // The digit follows the seven characters of "thread ".
        const int t = text[7] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const int i = nextText[t]++;
        EXPECT_EQ(text, TextOf(t, i));
        EXPECT_EQ(message.payload.back(), '\0');
        EXPECT_EQ(message.header.nDataSize, message.payload.size());
        EXPECT_EQ(message.header.args[1], i % 2);
    }
    // Each message needs a serial of its own even when several threads draw one at once.
    EXPECT_EQ(serials.size(), messages.size() - 2);
    for (int t = 0; t < kThreads; ++t)
    {
        EXPECT_EQ(nextProgress[t], kPerThread);
        EXPECT_EQ(nextText[t], kPerThread);
    }
}

} // namespace
