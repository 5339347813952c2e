#include "FrontEnd/Unattended/SignalThread.h"

#include <atomic>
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

// Threads that libraries start before main (the web view's JavaScript
// engine starts one from its library constructor) never inherit the mask, so
// the kernel may hand them a stop signal, whose default action would kill the
// whole program in the middle of its work. The handler passes such a signal
// on to the signal thread, where it is waited for; one that comes before that
// thread runs waits in s_early for it. The flags are lock-free atomics, which
// a handler may use.
std::atomic<bool> s_forwardReady{false};
std::atomic<int> s_early{0};
pthread_t s_forwardTo;

void ForwardSignal(int signal)
{
    const int saved = errno;
    if (s_forwardReady.load())
        pthread_kill(s_forwardTo, signal);
    else if (signal != k_stopSignal)
        s_early.store(signal);
    errno = saved;
}

}  // namespace

void SignalThread::BlockSignals()
{
    const sigset_t set = WaitedSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    struct sigaction action = {};
    action.sa_handler = &ForwardSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, k_stopSignal})
        sigaction(signal, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

SignalThread::~SignalThread()
{
    Stop();
}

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
    s_forwardTo = pthread_self();
    s_forwardReady.store(true);
    if (const int early = s_early.exchange(0); early != 0 && m_handler)
        m_handler(early);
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
    s_forwardReady.store(false);
}

}  // namespace FrontEnd
