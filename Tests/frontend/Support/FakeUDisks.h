// A private D-Bus system bus for one test process, and a fake udisks2
// service on it that exports block and drive objects and records the calls
// it receives.
//
// The bus is a dbus-daemon of its own, started on first use; its address is
// exported as DBUS_SYSTEM_BUS_ADDRESS, so GDBus takes it for the system bus
// (which it looks up once per process: start the bus before anything asks
// for the system bus). The daemon is stopped by its process id when the test
// process ends, and dies with the test process if it is killed.
#pragma once

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace VarnholtTest {

// Starts the private system bus on the first call; its address, or "" (with
// a test failure recorded) when it cannot be started.
std::string RequirePrivateSystemBus();

// Waits until no eject of the volume layer is pending. False, with a test failure, when the generous
// deadline passes first (a hang, never a slow machine).
bool WaitForEjects();

class FakeUDisks {
public:
    struct Block {
        std::string kernelName; // "sr0": /org/freedesktop/UDisks2/block_devices/sr0
        std::string drive;      // "DVD_A": /org/freedesktop/UDisks2/drives/DVD_A; "" for none ("/")
    };
    struct Call {
        std::string method; // "Unmount" or "Eject"
        std::string object;
        bool noUserInteraction = false;
        bool operator==(const Call&) const = default;
        friend void PrintTo(const Call& call, std::ostream* out)
        {
            *out << call.method << " " << call.object << (call.noUserInteraction ? " (no interaction)" : "");
        }
    };

    // Connects to the private system bus, exports the objects and owns
    // org.freedesktop.UDisks2; serves calls on a thread of its own.
    explicit FakeUDisks(std::vector<Block> blocks);
    ~FakeUDisks();
    FakeUDisks(const FakeUDisks&) = delete;
    FakeUDisks& operator=(const FakeUDisks&) = delete;

    // True once the name is owned and the objects are exported.
    bool IsServing() const { return m_serving; }
    std::vector<Call> Calls();

    // Used by the service's handlers.
    void Record(Call call);

private:
    void Serve();

    std::vector<Block> m_blocks;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_serving = false;
    std::vector<Call> m_calls;
    void* m_loop = nullptr; // GMainLoop of the service thread
    std::thread m_thread;
};

} // namespace VarnholtTest
