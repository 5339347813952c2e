// Feeds arbitrary bytes, as a controlling process would write them, into a
// channel's receive thread: the peer's end of a socket pair writes the
// input, then closes. Every input must end in handled or ignored messages or
// a dropped connection: never a crash, a read outside a buffer, a leak or an
// unbounded allocation. One request waits for a reply, so that input with
// serial 1 reaches the reply path too.
#include "Shared/CommChannel/CommClient.h"
#include "Shared/CommChannel/CommSocket.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include <sys/socket.h>
#include <unistd.h>

namespace
{

class CountingOwner : public CommClientOwner
{
public:
    void HiddenQuit() override { ++quits; }
    void HiddenShowToggle() override { ++toggles; }
    std::atomic<int> quits{0};
    std::atomic<int> toggles{0};
};

void IgnoreReply(CommChannel::CommBuf*, void*) {}

void WriteAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0)
    {
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return; // the channel dropped the connection
        data += sent;
        size -= size_t(sent);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A frame cut short ends at the close; this only bounds a stall.
    static const bool configured = [] {
        CommSocket::SetReceiveWait(100000);
        return true;
    }();
    (void)configured;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    CountingOwner owner;
    {
        CommChannel::CClientChannel channel;
        channel.handler = CommClient::HandleIncoming;
        channel.handlerData = &owner;
        channel.replyTimeout = 600000;
        if (!channel.AttachForTesting(pair[0]))
            std::abort();
        CommChannel::CommBuf request;
        request.type = 0x8101;
        if (channel.Send(&request, IgnoreReply, nullptr, -1) != 0 || request.serial != 1)
            std::abort();

        WriteAll(pair[1], data, size);
        shutdown(pair[1], SHUT_WR);
        // Everything written is read (or the connection dropped) before the
        // channel is destroyed.
        while (channel.IsConnected(-1))
            usleep(50);
    }
    close(pair[1]);
    return 0;
}
