// Debugger presence on Linux.
#pragma once

namespace Varnholt::Platform {

// True when a tracer (debugger) is attached to this process
// ("TracerPid" of /proc/self/status is not 0).
bool IsDebuggerAttached();

// Stops in the attached debugger (SIGTRAP); does nothing when none is
// attached, since an untraced SIGTRAP would kill the process.
void BreakIntoDebugger();

}  // namespace Varnholt::Platform
