/*
 * Finds out whether the other end of a loopback connection belongs to this process's user, by
 * reading the kernel's TCP socket tables. PeerIsSameUser takes the two ports of the connection and
 * FeedTable hands each table line to AddLine, which collects the uids of matching connections and
 * listeners. IsOwnedBy decides only after both tables were offered, since an IPv6 socket can serve
 * an IPv4 connection and is then listed in the second. Finding no matching entry answers false.
 */
#include "Shared/CommChannel/PeerOwner.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace CommSocket
{

namespace
{

constexpr int kStateListen = 0x0A;

// An address and port as the table prints them: the address as 32-bit words
// of raw network bytes, each printed as a host-order hex number; the port as
// a hex number.
struct TableAddress
{
    uint8_t bytes[16] = {};
    uint32_t length = 0; // 4 or 16
    uint16_t port = 0;
};

bool ParseHexWord(const char* text, uint32_t* value)
{
    uint32_t result = 0;
    // Needs exactly eight hex digits and stops at the first other character, the closing zero
    // included, so it does not read past the string.
    for (int i = 0; i < 8; ++i)
    {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9')
            digit = uint32_t(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = uint32_t(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = uint32_t(c - 'a' + 10);
        else
            return false;
        result = result << 4 | digit;
    }
    *value = result;
    return true;
}

// "0100007F:2397" or its 32-digit IPv6 form; the text is one field.
bool ParseAddress(const char* field, size_t length, bool ipv6, TableAddress* address)
{
    const size_t digits = ipv6 ? 32 : 8;
    // The port may have one to four digits, so an IPv4 field is 10 to 13 characters long. Testing
    // the length first keeps the colon lookup inside the field.
    if (length < digits + 2 || length > digits + 5 || field[digits] != ':')
        return false;
    for (size_t word = 0; word < digits / 8; ++word)
    {
        uint32_t value;
        if (!ParseHexWord(field + word * 8, &value))
            return false;
        // Copying the number in host order restores the network bytes: on a little-endian machine
        // 0100007F becomes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(address->bytes + word * 4, &value, 4);
    }
    address->length = uint32_t(digits / 2);
    char* end = nullptr;
    const char* portText = field + digits + 1;
    const unsigned long port = std::strtoul(portText, &end, 16);
    // The number must end exactly where the field ends, so trailing characters are refused. "2397"
    // gives port 9111.
    if (end != field + length || port > 0xFFFF)
        return false;
    address->port = uint16_t(port);
    return true;
}

// 127.0.0.1, also as an IPv4-mapped IPv6 address.
bool IsLoopback(const TableAddress& address)
{
    static const uint8_t v4[4] = {127, 0, 0, 1};
    static const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    return address.length == 4 ? std::memcmp(address.bytes, v4, 4) == 0
                               : std::memcmp(address.bytes, mapped, 16) == 0;
}

// A listener that accepts connections to 127.0.0.1: bound to it or to any
// address (0.0.0.0, ::, ::ffff:0.0.0.0).
bool AcceptsLoopback(const TableAddress& address)
{
    static const uint8_t zero[16] = {};
    static const uint8_t mappedAny[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
    // Compares only the bytes in use, 4 or 16, so one zero array serves both families.
    if (IsLoopback(address) || std::memcmp(address.bytes, zero, address.length) == 0)
        return true;
    return address.length == 16 && std::memcmp(address.bytes, mappedAny, 16) == 0;
}

// The next white-space separated field of line, from *cursor.
bool NextField(const char*& cursor, const char** start, size_t* length)
{
    // The cursor moves on with each call. A newline ends a field but is not skipped, so at the end
    // of the line this keeps answering false.
    while (*cursor == ' ' || *cursor == '\t')
        ++cursor;
    *start = cursor;
    while (*cursor != '\0' && *cursor != ' ' && *cursor != '\t' && *cursor != '\n')
        ++cursor;
    *length = size_t(cursor - *start);
    return *length != 0;
}

bool FeedTable(const char* path, bool ipv6, SocketOwnerSearch* search)
{
    FILE* table = std::fopen(path, "re");
    if (table == nullptr)
        return false;
    char line[512];
    while (std::fgets(line, sizeof line, table) != nullptr)
        search->AddLine(line, ipv6);
    std::fclose(table);
    return true;
}

} // namespace

void SocketOwnerSearch::AddLine(const char* line, bool ipv6)
{
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
    const char* cursor = line;
    const char* field;
    size_t length;
    TableAddress local;
    TableAddress remote;
    // Rows start with a number and a colon, such as "0:"; the heading's "sl" fails here and is
    // dropped. NextField gives no empty field, so length - 1 is in range.
    if (!NextField(cursor, &field, &length) || field[length - 1] != ':')
        return;
    if (!NextField(cursor, &field, &length) || !ParseAddress(field, length, ipv6, &local))
        return;
    if (!NextField(cursor, &field, &length) || !ParseAddress(field, length, ipv6, &remote))
        return;
    char* end = nullptr;
    if (!NextField(cursor, &field, &length) || length != 2)
        return;
    const long state = std::strtol(field, &end, 16);
    if (end != field + length)
        return;
    for (int skip = 0; skip < 3; ++skip) // queues, timer, retransmits
    {
        if (!NextField(cursor, &field, &length))
            return;
    }
    if (!NextField(cursor, &field, &length))
        return;
    const unsigned long uid = std::strtoul(field, &end, 10);
    if (end != field + length || uid > 0xFFFFFFFFul)
        return;

    if (local.port != m_port)
        return;
    // An entry for this very connection has both ends on loopback and the client's port as its
    // remote one. Listeners are kept apart because they show only who could have accepted it.
    if (IsLoopback(local) && IsLoopback(remote) && remote.port == m_clientPort && state != kStateListen)
        m_acceptingUids.push_back(uint32_t(uid));
    else if (state == kStateListen && AcceptsLoopback(local))
        m_listenerUids.push_back(uint32_t(uid));
}

bool SocketOwnerSearch::IsOwnedBy(uint32_t uid) const
{
    // Listeners count only when no entry for the connection itself was found.
    const std::vector<uint32_t>& entries = m_acceptingUids.empty() ? m_listenerUids : m_acceptingUids;
    // Without this, an empty list would pass the loop below and answer true.
    if (entries.empty())
        return false;
    // All entries must agree: listeners of users 1000 and 0 on the port give false for 1000, since
    // it is open which of them has the connection.
    for (uint32_t entry : entries)
    {
        if (entry != uid)
            return false;
    }
    return true;
}

bool PeerIsSameUser(int32_t socket)
{
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t ownLength = sizeof own;
    socklen_t peerLength = sizeof peer;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        own.sin_family != AF_INET || peer.sin_family != AF_INET)
        return false;
    // The peer's port goes first because rows are matched from the peer's side, where its port is
    // the local one.
    SocketOwnerSearch search(ntohs(peer.sin_port), ntohs(own.sin_port));
    // Both calls are made before the results are combined, so the second table is read even when
    // the first succeeded. One readable table is enough, as on a system without IPv6.
    const bool v4 = FeedTable("/proc/net/tcp", false, &search);
    const bool v6 = FeedTable("/proc/net/tcp6", true, &search);
    return (v4 || v6) && search.IsOwnedBy(uint32_t(geteuid()));
}

} // namespace CommSocket
