// The signal dispositions a connect leaves behind, checked in a child
// process (a death test), since they are process-wide and set once.
#include "CommTestHelpers.h"

#include <csignal>

#include <unistd.h>

using namespace Testing;

namespace
{

constexpr int kOwnHandlerExit = 40;

void OwnHandler(int) { _exit(kOwnHandlerExit); }

bool HandlerIs(int signalNumber, void (*handler)(int))
{
    struct sigaction current{};
    return sigaction(signalNumber, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == handler;
}

// Connects with the program's own handlers for SIGTERM (and, when asked,
// SIGQUIT) in place, checks what the connect left, then raises SIGQUIT. A
// failed check exits with its own status.
void ConnectThenRaiseQuit(bool ownQuitHandler)
{
    struct sigaction own{};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    sigaction(SIGTERM, &own, nullptr);
    if (ownQuitHandler)
        sigaction(SIGQUIT, &own, nullptr);

    ControllerPeer peer;
    peer.Start();
    CommChannel::CCommChannel channel(1);
    HandlerLog log;
    if (ConnectChannel(channel, peer, &log) != 0)
        _exit(20);
    if (!HandlerIs(SIGTERM, OwnHandler))
        _exit(21); // the front ends' cancel with rollback stays in charge
    if (!HandlerIs(SIGPIPE, SIG_IGN))
        _exit(22);
    if (HandlerIs(SIGCHLD, SIG_IGN))
        _exit(23); // launched programs must still be reaped
    raise(SIGQUIT);
    _exit(24);
}

TEST(CommSignalsDeathTest, QuitEndsWithItsNumberUnlessTheProgramHandlesIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ConnectThenRaiseQuit(false), ::testing::ExitedWithCode(SIGQUIT), "");
    EXPECT_EXIT(ConnectThenRaiseQuit(true), ::testing::ExitedWithCode(kOwnHandlerExit), "");
}

} // namespace
