/*
 * Reads the process status anew on each call, so a debugger attached or detached later is noticed;
 * a status file that cannot be opened counts as no debugger.
 */
#include "Platform/Debugger.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Varnholt::Platform {

bool IsDebuggerAttached()
{
    FILE* status = std::fopen("/proc/self/status", "re");
    if (!status)
        return false;
    char line[256];
    bool traced = false;
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            // The label is ten characters long, and strtol skips the tab before the number.
            traced = std::strtol(line + 10, nullptr, 10) != 0;
            break;
        }
    }
    std::fclose(status);
    return traced;
}

void BreakIntoDebugger()
{
    if (IsDebuggerAttached())
        std::raise(SIGTRAP);
}

}  // namespace Varnholt::Platform
