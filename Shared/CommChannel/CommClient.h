// The installer's end of the conversation with a controlling process (hidden
// processing): it connects a client channel to 127.0.0.1 on the port given
// on the command line, introduces itself, then reports progress, texts and
// the completion, while the channel's receive thread carries the controlling
// process's quit and show/hide commands to the owner.
//
// The operations are virtual and clients are made through a factory, so that
// the tests of the engine and the front ends can put a fake in its place.
#pragma once

#include "Shared/CommChannel/CommChannel.h"

#include <cstdint>
#include <memory>

namespace CommChannel
{

// The client end of a channel: sends without a socket go to its connection.
class CClientChannel : public CCommChannel
{
public:
    CClientChannel() : CCommChannel(1) {}
};

} // namespace CommChannel

// Receives the controlling process's commands. Both are called on the
// channel's receive thread (and HiddenQuit also on a thread whose progress
// report found the channel gone): an implementation posts whatever touches
// windows or ends the program to its main thread and never waits there.
class CommClientOwner
{
public:
    virtual ~CommClientOwner() = default;
    // The controlling process asks the installer to quit, or has gone.
    virtual void HiddenQuit() = 0;
    // The controlling process asks the installer to show or hide itself.
    virtual void HiddenShowToggle() = 0;
};

class CommClient
{
public:
    // The id the installer introduces itself with.
    static constexpr int32_t kInstallerClientId = 1001;
    // Message kinds of SendMessage.
    static constexpr int32_t kKindProgressText = 0;
    static constexpr int32_t kKindErrorReport = 1;
    static constexpr int32_t kKindErrorWhileCancelling = 3;

    using Factory = std::unique_ptr<CommClient> (*)();

    CommClient() = default;
    // The close: deletes the channel, which stops its receive thread and
    // closes the connection.
    virtual ~CommClient();

    CommClient(const CommClient&) = delete;
    CommClient& operator=(const CommClient&) = delete;

    // A new client from the installed factory (the real one unless a test
    // replaced it).
    static std::unique_ptr<CommClient> Create();
    // Installs a factory (null: the real client); answers the previous one.
    static Factory SetFactory(Factory factory);

    // Keeps the port; no channel, no owner yet. Always true.
    virtual bool Init(int32_t port);
    // Connects, sends the hello and waits for the controlling process's
    // answer. True only when it accepted (reply type 0x7001, argument 1 = 0).
    virtual bool Connect(int32_t clientId, CommClientOwner* owner);
    // Progress without a wait for an answer. When it cannot be sent because
    // the controlling process has gone, the owner's HiddenQuit runs.
    virtual bool SendProgress(int32_t value, int32_t maximum);
    // A text (kind, repair flag) without a wait for an answer.
    virtual bool SendMessage(const char* text, int32_t kind, bool flag);
    // The completion; true only when the controlling process acknowledged it.
    virtual bool SendComplete();
    // Stops the channel's receive thread and ends the connection, so no
    // command reaches the owner afterwards; a send still waiting for a reply
    // returns. The channel itself stays until the client goes, so a thread
    // still inside a send touches nothing freed.
    void Close();

    // Time-outs for the channel Connect makes (connect retries in µs, reply
    // slots in ms); tests set short ones.
    void SetTimeouts(int64_t connectMicroseconds, int32_t replyMilliseconds);
    // The channel, or null before Connect.
    CommChannel::CClientChannel* Channel() { return m_channel.get(); }

    // The handler installed on the channel: quit and show/hide go to the
    // owner (0); any other type, or no owner, answers -1.
    static int32_t HandleIncoming(CommChannel::CommBuf* message, void* owner);

private:
    bool SendAwaitingAcceptance(CommChannel::CommBuf* message);

    std::unique_ptr<CommChannel::CClientChannel> m_channel;
    int32_t m_port = 0;
    CommClientOwner* m_owner = nullptr;
    int64_t m_connectTimeout = 5000000;
    int32_t m_replyTimeout = 10000;
};
