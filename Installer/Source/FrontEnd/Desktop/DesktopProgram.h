// The installer program with windows: the desktop front end's entry.
//
//   launch       GTK, the main window and its menu, the open-files limit
//                raised, the signal pipe; then, from the main loop's first
//                idle call, the skin archive "VuraDazudoz.krv", start-up,
//                the main window shown (not in hidden processing), and
//                InstallerEngine::Begin with option "conditions" when an
//                install path is preset or AutostartInstall is defined
//   the run      gtk_main serves the windows and the main-thread queue
//                until the controller's gate lets a quit through
//   termination  every open blocking dialog answered with its cancel
//                answer, InstallerTerminateHook, InstallerShutdown, the
//                deletion passes, then the main loop ends
//
// The exit status is 0 after a completed run and 1 otherwise.
#pragma once

#include "FrontEnd/Desktop/DesktopController.h"

#include <memory>

namespace Varnholt::System {
class CommandLine;
}

namespace FrontEnd {

class ProgressSheetEngine;

// The engine steps the program runs; the program's own passes the engine,
// tests a scripted double.
class DesktopProgramEngine : public DesktopEngine {
public:
    virtual void SetPathOption(const char* path) = 0;
    virtual bool Startup(const Varnholt::System::CommandLine& arguments) = 0;
    // An install path is preset or the product data asks for AutostartInstall.
    virtual bool ShouldBegin() = 0;
    virtual std::string Conditions() = 0;
    virtual void Begin(const char* conditions) = 0;
    virtual bool IsInstallComplete() = 0;
    virtual void TerminateHook() = 0;
    virtual void Shutdown() = 0;
};

// The progress sheet's calls into the install engine: the stop button's
// cancel, and the bar and texts reported to a controlling process when
// hidden processing is active.
std::unique_ptr<ProgressSheetEngine> MakeProgressSheetEngine(DesktopEngine& engine);

// The file the program was asked to open: the one argument when there is
// exactly one and it does not begin with '-', made absolute against the
// start directory; "" otherwise.
std::string FileToOpen(const Varnholt::System::CommandLine& arguments, const std::string& startDirectory);

// Whether GTK can open a display; starts GTK when it can. A failure starts
// no thread, so the unattended front end can still block its signals first.
bool CanOpenDisplay();

int RunDesktopProgram(const Varnholt::System::CommandLine& arguments);
int RunDesktopProgram(const Varnholt::System::CommandLine& arguments, DesktopProgramEngine& engine);

}  // namespace FrontEnd
