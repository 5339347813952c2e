// Shared pieces of the channel tests: a recording owner, connected channels
// and clients, golden byte strings.
#pragma once

#include "Shared/CommChannel/CommChannel.h"
#include "Shared/CommChannel/CommClient.h"
#include "Support/ControllerPeer.h"

#include "System/Thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Testing
{

// Short time-outs: a failed connect or a missing reply ends quickly. The
// tests only rely on the upper bound.
inline constexpr int64_t kShortConnectTimeout = 200000; // µs
inline constexpr int32_t kShortReplyTimeout = 200;      // ms

// Polls until done is true; false after a limit far above what any step
// takes (a safety net, not a timed assertion).
inline bool WaitUntil(const std::function<bool()>& done)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done())
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class RecordingOwner : public CommClientOwner
{
public:
    void HiddenQuit() override { ++quits; }
    void HiddenShowToggle() override { ++toggles; }
    std::atomic<int> quits{0};
    std::atomic<int> toggles{0};
};

// A handler that counts what it is given and keeps the last message's header.
struct HandlerLog
{
    std::atomic<int> calls{0};
    std::atomic<uint16_t> lastType{0};
    std::atomic<int32_t> lastArg0{0};
    std::atomic<uint32_t> lastSerial{0};

    static int32_t Handle(CommChannel::CommBuf* message, void* data)
    {
        HandlerLog* log = static_cast<HandlerLog*>(data);
        log->lastType = message->type;
        log->lastArg0 = message->args[0];
        log->lastSerial = message->serial;
        ++log->calls;
        return 0;
    }
};

// A channel that logs into log, with short time-outs.
inline void PrepareChannel(CommChannel::CCommChannel& channel, HandlerLog* log)
{
    channel.handler = HandlerLog::Handle;
    channel.handlerData = log;
    channel.connectTimeout = kShortConnectTimeout;
    channel.replyTimeout = kShortReplyTimeout;
}

// Connects a prepared channel to the peer (which must be started).
inline int32_t ConnectChannel(CommChannel::CCommChannel& channel, ControllerPeer& peer, HandlerLog* log)
{
    PrepareChannel(channel, log);
    return channel.Connect(peer.Port(), CommChannel::kLoopbackHost);
}

inline bool ConnectClient(CommClient& client, ControllerPeer& peer, CommClientOwner* owner,
                          int32_t replyTimeout = kShortReplyTimeout)
{
    client.Init(peer.Port());
    client.SetTimeouts(kShortConnectTimeout, replyTimeout);
    return client.Connect(CommClient::kInstallerClientId, owner);
}

// Bytes from hex text; spaces and '|' are ignored.
inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::string digits;
    for (char c : text)
    {
        if (c == ' ' || c == '|')
            continue;
        digits += c;
        if (digits.size() == 2)
        {
            bytes.push_back(uint8_t(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

// The little-endian hex of a 32-bit value.
inline std::string Le32(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    return text;
}

inline constexpr const char* kZeroArgs5 = "00000000 00000000 00000000 00000000 00000000";

} // namespace Testing
