// One instance per product and user.
//
// The instance holds an abstract Unix socket (it needs no file and vanishes
// with the process) named "varnholt-instance-<uid>-<SHA-1 of the connection
// name in hex>". The uid in the name keeps users apart, and every peer is
// checked with SO_PEERCRED: a process of another user that holds the name is
// not taken for an instance, and only a peer of our own uid that sends
// exactly "wakeUp\n" wakes us. Reads are bounded in size and time, so no
// local process can make the listener hang or quit.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace FrontEnd {

// The socket name for a connection name (without the leading NUL byte of
// the abstract namespace).
std::string InstanceSocketName(const std::string& connectionName);

class InstanceEndpoint {
public:
    // Called on the listener thread for every accepted wake; it must not
    // wait for the main thread.
    using WakeHandler = std::function<void()>;

    InstanceEndpoint() = default;
    ~InstanceEndpoint();
    InstanceEndpoint(const InstanceEndpoint&) = delete;
    InstanceEndpoint& operator=(const InstanceEndpoint&) = delete;

    // True when an instance of our uid holds the name: it has been sent
    // "wakeUp\n". Otherwise takes the name (when it can: a peer of another
    // uid may hold it, which is ignored) with a listener thread that calls
    // onWake, and answers false.
    bool FindOrRegister(const std::string& connectionName, WakeHandler onWake);
    bool IsRegistered() const { return m_socket >= 0; }
    // Gives the name up: the socket is closed and the listener ends.
    void Release();

private:
    void Listen();

    int m_socket = -1;
    int m_stopPipe[2] = {-1, -1};
    WakeHandler m_onWake;
    std::thread m_listener;
};

// The process's endpoint (the one InstallerIsAlreadyRunning uses).
InstanceEndpoint& GetInstanceEndpoint();

}  // namespace FrontEnd
