// The installer program for runs without a person: start-up, the run, the
// main thread's queue until the run has ended, and termination.
//
//   launch       signals blocked and handed to their own thread, the seams
//                installed, start-up; then InstallerEngine::Begin with
//                option "conditions" when an install path is preset or
//                AutostartInstall is defined; a stop requested during
//                start-up keeps the run from beginning
//   the run      the main thread serves posted functions until a quit
//                request is allowed (the install thread idle and, once a
//                run has begun, the run's own finish step asking)
//   termination  InstallerTerminateHook, InstallerShutdown, the deletion
//                passes over what the shutdown registered
//
// The exit status is 0 after a completed run and 1 otherwise.
#pragma once

namespace Varnholt::System {
class CommandLine;
}

namespace FrontEnd {

int RunUnattendedProgram(const Varnholt::System::CommandLine& arguments);

}  // namespace FrontEnd
