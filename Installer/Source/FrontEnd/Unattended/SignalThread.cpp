#include "FrontEnd/Unattended/SignalThread.h"

#include <cerrno>
#include <csignal>

#include <pthread.h>

namespace FrontEnd {

namespace {

// The thread's own wake-up when the program ends; sent to that thread only.
constexpr int k_stopSignal = SIGUSR2;

sigset_t WaitedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, k_stopSignal);
    return set;
}

}  // namespace

void SignalThread::BlockSignals()
{
    const sigset_t set = WaitedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

SignalThread::~SignalThread() { Stop(); }

void SignalThread::Start(Handler handler)
{
    if (m_thread.joinable())
        return;
    m_handler = std::move(handler);
    m_thread = std::thread([this] { Receive(); });
}

void SignalThread::Receive()
{
    const sigset_t set = WaitedSignals();
    for (;;) {
        siginfo_t info;
        const int received = sigwaitinfo(&set, &info);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Only our own Stop ends the thread; the same signal from another
        // process is ignored.
        if (received == k_stopSignal) {
            if (m_stopping.load(std::memory_order_acquire))
                return;
            continue;
        }
        if (m_handler)
            m_handler(received);
    }
}

void SignalThread::Stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping.store(true, std::memory_order_release);
    pthread_kill(m_thread.native_handle(), k_stopSignal);
    m_thread.join();
}

}  // namespace FrontEnd
