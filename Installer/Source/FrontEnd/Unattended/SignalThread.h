// SIGINT and SIGTERM as the stop button: blocked in every thread and received
// by one thread with sigwaitinfo, which calls the handler (the program's
// InstallerCancelAndQuit) each time one arrives. A second signal does the
// same again: there is no forced exit that would leave working files
// behind. SIGPIPE is ignored, so a closed output never kills a run. A thread
// that does not block them (one a library started before main) passes them
// on to the signal thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace FrontEnd {

class SignalThread {
public:
    using Handler = std::function<void(int signal)>;

    // Call before the program starts any thread of its own: threads inherit
    // the mask.
    static void BlockSignals();

    SignalThread() = default;
    ~SignalThread();
    SignalThread(const SignalThread&) = delete;
    SignalThread& operator=(const SignalThread&) = delete;

    // The handler runs on the signal thread and must not wait for the main
    // thread.
    void Start(Handler handler);
    void Stop();

private:
    void Receive();

    Handler m_handler;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace FrontEnd
