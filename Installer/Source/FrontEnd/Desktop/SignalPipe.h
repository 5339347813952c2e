// SIGINT, SIGTERM and SIGHUP for a program with windows.
//
// A blocked signal mask would be inherited by every process GTK and WebKit
// start, so the signals are not blocked and handed to a thread: a sigaction
// handler sets a flag and writes a byte to a pipe (the self-pipe pattern),
// and the main loop, woken by the pipe, calls the program's handler. A window
// started from a terminal receives SIGHUP when the terminal closes; ending
// there would leave a run's working files behind. SIGPIPE is ignored.
#pragma once

namespace FrontEnd {

class SignalPipe {
public:
    using Handler = void (*)(void* context);

    // Main thread, once: installs the handlers and watches the pipe from
    // the default main context. The handler runs on the main loop, once for
    // each burst of signals.
    bool Install(Handler handler, void* context);
    // Restores the default actions and closes the pipe.
    void Remove();
    // Whether one of the signals has arrived since Install.
    static bool WasSignalled();

private:
    unsigned m_watch = 0;
};

}  // namespace FrontEnd
