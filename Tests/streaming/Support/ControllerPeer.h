// A controlling process inside the test: it listens on 127.0.0.1 (port 0),
// accepts one connection, answers the handshake, logs every frame it
// receives (raw and decoded), answers requests as its script says, and on
// command sends messages, writes arbitrary bytes or closes.
//
// The waits return false when what they wait for has not happened within
// a generous limit, so a failing test fails instead of hanging; tests never
// depend on how fast anything is.
#pragma once

#include "Shared/CommChannel/CommChannel.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Testing
{

// How the peer answers. Set before Start.
struct PeerScript
{
    bool answerHandshake = true;
    uint16_t handshakeAnswerType = 0; // the channel accepts only 0
    bool answerRequests = true;       // false: requests are never answered
    int32_t helloVerdict = 0;         // argument 1 of the reply to the hello (1 refuses)
    int32_t completeVerdict = 0;      // argument 1 of the reply to the completion
    bool answerComplete = true;       // false: the completion is never answered
};

// One message received: its frames as they came (length word included)
// and the decoded header.
struct PeerMessage
{
    std::vector<uint8_t> headerFrame;
    std::vector<uint8_t> payloadFrame; // empty without a payload
    CommChannel::CommBuf header;       // pData stays null
    std::string payload;               // the payload bytes
};

class ControllerPeer
{
public:
    // The listener: an IPv4 socket on 127.0.0.1, or an IPv6 socket on
    // ::ffff:127.0.0.1 (as a dual-stack controller listens; the kernel lists
    // its sockets in the IPv6 table).
    enum class Listener
    {
        IPv4,
        IPv6Mapped,
    };
    explicit ControllerPeer(Listener listener = Listener::IPv4);
    // Closes everything and waits for the peer's thread.
    ~ControllerPeer();

    ControllerPeer(const ControllerPeer&) = delete;
    ControllerPeer& operator=(const ControllerPeer&) = delete;

    uint16_t Port() const { return m_port; }
    // Starts accepting (one connection) under the script.
    void Start(const PeerScript& script = PeerScript());

    // Whether a connection reached the listener (accepted or still queued).
    bool ConnectionSeen();
    // Waits until count messages (the handshake counts) have been received.
    bool WaitForMessages(size_t count);
    // Waits until the other end has closed the connection.
    bool WaitForClosed();
    // A copy of what has been received so far.
    std::vector<PeerMessage> Messages();

    // Sends a message header (and a payload frame when payload is not empty);
    // nDataSize is set from the payload.
    bool SendMessage(CommChannel::CommBuf header, const std::string& payload = std::string());
    // A command of the given type with serial 0, as a controlling process
    // sends quit and show/hide.
    bool SendCommand(uint16_t type, uint32_t serial = 0);
    // Writes bytes as they are.
    bool SendRaw(const std::vector<uint8_t>& bytes);
    // Closes the connection (the listener stays).
    void Close();

    // A frame: the u32 length in this host's order, then the bytes.
    static std::vector<uint8_t> Frame(const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> HeaderBytes(const CommChannel::CommBuf& header);

private:
    void Run();
    bool ReadFrame(std::vector<uint8_t>* frame);
    bool ReadExactly(uint8_t* bytes, size_t length);
    void Answer(const CommChannel::CommBuf& request);
    bool WaitFor(const std::function<bool()>& done);

    PeerScript m_script;
    int m_listener = -1;
    int m_connection = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<PeerMessage> m_messages;
    bool m_accepted = false;
    bool m_closed = false;
    bool m_stopping = false;
};

} // namespace Testing
