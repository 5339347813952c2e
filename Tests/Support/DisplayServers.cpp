#include "Support/DisplayServers.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace VarnholtTest {

namespace {

// Starts a program whose announcement (a display number, a bus address) comes
// on the write end of a pipe, passed to it as "{fd}" in its arguments. The
// child dies with this process, so nothing is left behind after a crash.
pid_t StartAnnouncing(std::vector<std::string> arguments, std::string* announcement)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    for (std::string& a : arguments) {
        const size_t at = a.find("{fd}");
        if (at != std::string::npos)
            a.replace(at, 4, std::to_string(fds[1]));
    }
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Only async-signal-safe calls until exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::fcntl(fds[1], F_SETFD, 0);
        const int quiet = ::open("/dev/null", O_RDWR);
        if (quiet >= 0) {
            ::dup2(quiet, 0);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return -1;
    }
    // The announcement is one line; the read ends early only when the
    // program exits without giving it.
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        line.push_back(c);
    }
    ::close(fds[0]);
    *announcement = line;
    return child;
}

void Stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

}  // namespace

bool StartDisplayServers(DisplayServers& servers)
{
    std::string display;
    servers.xvfb =
        StartAnnouncing({"Xvfb", "-displayfd", "{fd}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, &display);
    if (servers.xvfb < 0 || display.empty()) {
        servers.failure = "Xvfb did not start";
        return false;
    }
    servers.display = ":" + display;
    std::string address;
    servers.bus = StartAnnouncing({"dbus-daemon", "--session", "--nofork", "--print-address={fd}"}, &address);
    if (servers.bus < 0 || address.empty()) {
        servers.failure = "dbus-daemon did not start";
        return false;
    }

    ::setenv("DISPLAY", servers.display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    // The accessibility bridge would have the private bus start its own bus,
    // which outlives the program and shares one socket between parallel runs.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // No developer's settings or theme reach the windows, and nothing
    // writes them.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    return true;
}

void StopDisplayServers(DisplayServers& servers)
{
    Stop(servers.bus);
    Stop(servers.xvfb);
}

}  // namespace VarnholtTest
