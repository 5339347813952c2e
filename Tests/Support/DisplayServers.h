// A private X display and D-Bus session bus for programs that show windows
// without touching a developer's desktop: the window tests and the window
// benchmarks. It needs no test framework, so a benchmark build (tests off)
// has it too.
//
// Xvfb picks its own display number; both servers die with this process
// if it is killed, and are stopped by their process ids otherwise.
#pragma once

#include <sys/types.h>

#include <string>

namespace VarnholtTest {

struct DisplayServers {
    pid_t xvfb = -1;
    pid_t bus = -1;
    std::string display;  // ":N"
    std::string failure;  // why starting failed
};

// Starts Xvfb (one 1280x800 screen, no TCP) and a session bus, and points
// this process's environment at them: DISPLAY, DBUS_SESSION_BUS_ADDRESS,
// the X11 backend, no accessibility bridge, in-memory settings and the
// stock theme. GTK is not started. False, with servers.failure set, when a
// server does not come up.
bool StartDisplayServers(DisplayServers& servers);

// Stops both servers (each only once).
void StopDisplayServers(DisplayServers& servers);

}  // namespace VarnholtTest
