/*
 * Carries termination signals from the signal handler to the GLib main loop. OnSignal sets a flag
 * and writes a byte; OnPipe drains the pipe and calls the program's handler there. The pipe,
 * handler and context are file-wide, since a signal handler gets no context pointer.
 */
#include "FrontEnd/Desktop/SignalPipe.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace FrontEnd {

namespace {

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<bool> g_signalled{false};
int g_pipe[2] = {-1, -1};
SignalPipe::Handler g_handler = nullptr;
void* g_context = nullptr;

// Only async-signal-safe calls: an atomic store and write.
void OnSignal(int)
{
    // write may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    g_signalled.store(true, std::memory_order_release);
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

gboolean OnPipe(gint fd, GIOCondition, gpointer)
{
    // Drain every byte: a burst of signals is one request.
    char bytes[64];
    // Draining before the call means a signal that arrives during the handler brings another call.
    while (::read(fd, bytes, sizeof(bytes)) > 0) {
    }
    if (g_handler != nullptr)
        g_handler(g_context);
    return G_SOURCE_CONTINUE;
}

}  // namespace

bool SignalPipe::Install(Handler handler, void* context)
{
    if (g_pipe[0] < 0 && !g_unix_open_pipe(g_pipe, FD_CLOEXEC, nullptr))
        return false;
    // A blocking read end would hang the drain loop once empty; a blocking write end could hang
    // the signal handler when full.
    g_unix_set_fd_nonblocking(g_pipe[0], TRUE, nullptr);
    g_unix_set_fd_nonblocking(g_pipe[1], TRUE, nullptr);
    g_handler = handler;
    g_context = context;
    m_watch = g_unix_fd_add(g_pipe[0], G_IO_IN, &OnPipe, nullptr);

    struct sigaction action = {};
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : k_signals)
        ::sigaction(signal, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

void SignalPipe::Remove()
{
    // The handlers go first, so none writes to a closed descriptor.
    for (int signal : k_signals)
        ::signal(signal, SIG_DFL);
    if (m_watch != 0)
        g_source_remove(m_watch);
    m_watch = 0;
    g_handler = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

bool SignalPipe::WasSignalled() { return g_signalled.load(std::memory_order_acquire); }

}  // namespace FrontEnd
