// Who holds the other end of a loopback connection. The message channel
// talks only to a controlling process of its own user: any local process of
// any user can listen on the port, and would otherwise receive the
// installer's progress, paths and error texts and could quit it.
//
// The kernel's socket tables (/proc/net/tcp and /proc/net/tcp6) list each
// socket's uid. The socket that accepted our connection is the entry whose
// local address is 127.0.0.1 at the port and whose remote address is our own
// end; when it is not listed (yet), the listening socket on the port tells.
#pragma once

#include <cstdint>
#include <vector>

namespace CommSocket
{

// Collects the entries of the socket tables that speak for the peer of a
// connection from 127.0.0.1:clientPort to 127.0.0.1:port.
class SocketOwnerSearch
{
public:
    SocketOwnerSearch(uint16_t port, uint16_t clientPort) : m_port(port), m_clientPort(clientPort) {}

    // One line of /proc/net/tcp (ipv6 false) or /proc/net/tcp6 (ipv6 true).
    // The heading and lines that do not parse are skipped.
    void AddLine(const char* line, bool ipv6);
    // True when the peer's entries were found and all belong to uid: the
    // accepting socket when listed, else every listener on the port.
    bool IsOwnedBy(uint32_t uid) const;

private:
    uint16_t m_port;
    uint16_t m_clientPort;
    std::vector<uint32_t> m_acceptingUids;
    std::vector<uint32_t> m_listenerUids;
};

// Whether the peer of a connected loopback socket belongs to this process's
// (effective) user. False when it cannot be told.
bool PeerIsSameUser(int32_t socket);

} // namespace CommSocket
