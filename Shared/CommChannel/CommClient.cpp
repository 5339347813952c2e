/*
 * Turns reports into channel messages and incoming commands into calls on the owner. Init stores
 * the port, Connect builds the channel and performs the hello exchange, and the send methods use
 * that channel until it is replaced or deleted. Hello and completion wait for an acceptance, while
 * progress and texts pass no reply buffer. Before Connect there is no channel, so sends answer
 * false.
 */
#include "Shared/CommChannel/CommClient.h"

#include "System/Services/Services.h"

#include <atomic>
#include <cstring>

#include <unistd.h>

using CommChannel::CommBuf;

namespace
{

std::unique_ptr<CommClient> MakeRealClient() { return std::make_unique<CommClient>(); }

std::atomic<CommClient::Factory> g_factory{nullptr};

} // namespace

std::unique_ptr<CommClient> CommClient::Create()
{
    // Loaded once, so the null test and the call see the same pointer even if SetFactory runs in
    // between.
    const Factory factory = g_factory.load();
    return factory != nullptr ? factory() : MakeRealClient();
}

CommClient::Factory CommClient::SetFactory(Factory factory) { return g_factory.exchange(factory); }

CommClient::~CommClient()
{
    // Reset by hand: as a member the channel would otherwise be destroyed after this body, and so
    // after ShutdownStub.
    m_channel.reset();
    Varnholt::System::ShutdownStub();
}

bool CommClient::Init(int32_t port)
{
    m_port = port;
    m_channel.reset();
    m_owner = nullptr;
    return true;
}

void CommClient::SetTimeouts(int64_t connectMicroseconds, int32_t replyMilliseconds)
{
    // Connect copies both values into the channel it makes, so a channel that already exists keeps
    // its old ones.
    m_connectTimeout = connectMicroseconds;
    m_replyTimeout = replyMilliseconds;
}

bool CommClient::Connect(int32_t clientId, CommClientOwner* owner)
{
    // The channel is ours from here on, also when connecting fails.
    m_channel = std::make_unique<CommChannel::CClientChannel>();
    m_channel->connectTimeout = m_connectTimeout;
    m_channel->replyTimeout = m_replyTimeout;
    // Handler and owner are in place before the connection opens, so a command that arrives right
    // after it finds them.
    m_channel->handler = HandleIncoming;
    m_channel->handlerData = owner;
    if (m_channel->Connect(uint16_t(m_port), CommChannel::kLoopbackHost) != 0)
        return false;
    // Set only once connected: after Init and a failed Connect the channel exists but this is
    // still null, so a failing SendProgress calls no HiddenQuit.
    m_owner = owner;

    CommBuf hello;
    hello.type = CommChannel::kTypeHello;
    hello.args[0] = clientId;
    hello.args[1] = int32_t(getpid());
    return SendAwaitingAcceptance(&hello);
}

bool CommClient::SendProgress(int32_t value, int32_t maximum)
{
    if (m_channel == nullptr)
        return false;
    CommBuf progress;
    progress.type = CommChannel::kTypeProgress;
    progress.args[0] = value;
    progress.args[1] = maximum;
    if (m_channel->Send(&progress, nullptr, nullptr, -1) == 0)
        return true;
    // The controlling process has gone: the run ends in order.
    if (!m_channel->IsConnected(-1) && m_owner != nullptr)
        m_owner->HiddenQuit();
    return false;
}

bool CommClient::SendMessage(const char* text, int32_t kind, bool flag)
{
    if (m_channel == nullptr || text == nullptr)
        return false;
    // The receiving side refuses a payload of 10 MiB or more.
    const size_t length = std::strlen(text) + 1;
    // The length counts the closing zero, so with a limit of 10485760 the longest text has
    // 10485758 characters.
    if (length >= CommChannel::kMaxDataSize)
        return false;
    CommBuf message;
    message.type = CommChannel::kTypeMessage;
    message.args[0] = kind;
    message.args[1] = flag ? 1 : 0;
    message.nDataSize = uint32_t(length);
    // No copy is made here: the text must stay valid until Send returns.
    message.pData = const_cast<char*>(text);
    return m_channel->Send(&message, nullptr, nullptr, -1) == 0;
}

bool CommClient::SendComplete()
{
    if (m_channel == nullptr)
        return false;
    CommBuf complete;
    complete.type = CommChannel::kTypeComplete;
    complete.args[0] = 1;
    return SendAwaitingAcceptance(&complete);
}

void CommClient::Close()
{
    if (m_channel != nullptr)
        m_channel->Stop();
}

// Sends and waits; true only for an answer of type 0x7001 whose argument 1
// is 0. A reply that never came leaves the buffer zero, which fails too.
bool CommClient::SendAwaitingAcceptance(CommBuf* message)
{
    CommBuf reply;
    if (m_channel->Send(message, nullptr, &reply, -1) != 0)
        return false;
    return reply.type == CommChannel::kTypeReply && reply.args[1] == 0;
}

int32_t CommClient::HandleIncoming(CommBuf* message, void* ownerData)
{
    // The owner comes from the channel's handlerData, not from m_owner, so commands can be served
    // before Connect has set that member.
    CommClientOwner* owner = static_cast<CommClientOwner*>(ownerData);
    if (owner == nullptr)
        return -1;
    switch (message->type)
    {
    case CommChannel::kTypeQuit:
        owner->HiddenQuit();
        return 0;
    case CommChannel::kTypeShowHide:
        owner->HiddenShowToggle();
        return 0;
    default:
        return -1;
    }
}
