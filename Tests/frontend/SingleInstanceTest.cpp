#include "FrontEnd/SingleInstance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using FrontEnd::InstanceEndpoint;
using FrontEnd::InstanceSocketName;

namespace {

// A name of its own per test, so parallel tests never meet.
std::string UniqueName(const char* test)
{
    return std::string("(Varnholt Entertainment) SingleInstanceTest ") + test + " " + std::to_string(getpid()) +
           " Installer";
}

struct WakeCounter {
    std::mutex mutex;
    std::condition_variable changed;
    int wakes = 0;

    void Wake()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++wakes;
        changed.notify_all();
    }
    void WaitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return wakes >= count; });
    }
};

// Connects to the endpoint of the name and sends the bytes.
void SendRaw(const std::string& connectionName, const std::string& bytes)
{
    const std::string name = InstanceSocketName(connectionName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    if (!bytes.empty()) {
        ASSERT_EQ(send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    close(client);
}

TEST(SingleInstanceTest, NameHoldsTheUidAndTheDigestOfTheConnectionName)
{
    const std::string name = InstanceSocketName("(Varnholt Entertainment) Zyrhold Installer");
    const std::string prefix = "varnholt-instance-" + std::to_string(getuid()) + "-";
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    const std::string digest = name.substr(prefix.size());
    EXPECT_EQ(digest.size(), 40u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(name, InstanceSocketName("(Varnholt Entertainment) Other Installer"));
}

TEST(SingleInstanceTest, SecondEndpointFindsTheFirstWhichIsWoken)
{
    const std::string name = UniqueName("Second");
    WakeCounter counter;
    InstanceEndpoint first;
    ASSERT_FALSE(first.FindOrRegister(name, [&] { counter.Wake(); }));
    ASSERT_TRUE(first.IsRegistered());

    InstanceEndpoint second;
    EXPECT_TRUE(second.FindOrRegister(name, [] {}));
    EXPECT_FALSE(second.IsRegistered());
    counter.WaitFor(1);

    // Once the first gives the name up, a new start takes it.
    first.Release();
    InstanceEndpoint third;
    EXPECT_FALSE(third.FindOrRegister(name, [] {}));
    EXPECT_TRUE(third.IsRegistered());
}

TEST(SingleInstanceTest, OnlyTheExactWakeLineWakes)
{
    const std::string name = UniqueName("Exact");
    WakeCounter counter;
    InstanceEndpoint endpoint;
    ASSERT_FALSE(endpoint.FindOrRegister(name, [&] { counter.Wake(); }));
    for (const char* bytes : {"", "wakeUp", "wakeUp\nwakeUp\n", "quit\n", "wakeUpX\n"})
        SendRaw(name, bytes);
    SendRaw(name, std::string(100000, 'w'));
    SendRaw(name, "wakeUp\n");
    counter.WaitFor(1);
    // The good line was sent last and the listener serves peers one by one.
    EXPECT_EQ(counter.wakes, 1);
}

// A process of another user holding the name is not an instance of ours.
TEST(SingleInstanceTest, PeerOfAnotherUidIsNotTakenForAnInstance)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to start a peer as another user";
    const std::string name = UniqueName("OtherUid");
    // Our name, computed before the child changes its uid.
    const std::string socketName = InstanceSocketName(name);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        // Hold our name as a squatter of another user would.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, socketName.data(), socketName.size());
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(listener, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socketName.size())) != 0 ||
            listen(listener, 4) != 0)
            _exit(3);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    InstanceEndpoint endpoint;
    EXPECT_FALSE(endpoint.FindOrRegister(name, [] {}));
    // The name is taken by the other user, so ours cannot be registered.
    EXPECT_FALSE(endpoint.IsRegistered());
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace
