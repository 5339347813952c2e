#include "FrontEnd/Unattended/UnattendedProgram.h"

#include <cstdio>

#include "Engine/EngineTexts.h"
#include "Engine/InstallerEngine.h"
#include "Engine/ProgramServices.h"
#include "Engine/Shutdown.h"
#include "Engine/Startup.h"
#include "Engine/StartupState.h"
#include "FrontEnd/DeleteAtExit.h"
#include "FrontEnd/MainThreadQueue.h"
#include "FrontEnd/SheetTexts.h"
#include "FrontEnd/SingleInstance.h"
#include "FrontEnd/StreamingProgressText.h"
#include "FrontEnd/Unattended/SignalThread.h"
#include "FrontEnd/Unattended/UnattendedBridge.h"
#include "Seams/EngineServices.h"
#include "Shared/QRegCompat/QRegRegistry.h"
#include "System/Services/Services.h"

namespace FrontEnd {

namespace {

// What one program run shares between the main thread and its handlers.
struct ProgramRun {
    MainThreadQueue queue;
    UnattendedBridge bridge{queue, stdout, stderr};
    bool runBegun = false;  // main thread only
};

// Main thread, for every quit request. While a run is under way only its
// own finish step ends the program: a signal's request has set the stop
// request, and the run rolls back (or commits) before it finishes.
void AnswerQuit(ProgramRun& run)
{
    if (!IsQuitAllowed(Engine::GetInstallerEngine().IsInstallThreadBusy(), 0))
        return;
    if (run.runBegun && !run.bridge.IsQuitFromMainThread())
        return;
    run.queue.Stop();
}

// Start-up, then the run when one may begin.
void Launch(ProgramRun& run, const Varnholt::System::CommandLine& arguments)
{
    Engine::InstallerSetStreamingProgressText(&FrontEnd::StreamingProgressText);
    if (!Engine::InstallerStartup(arguments)) {
        run.bridge.InstallerCancelAndQuit();
        return;
    }
    // Begin clears the stop request, so a signal that came during start-up
    // would otherwise be lost and the patch would go ahead.
    if (run.bridge.IsQuitRequested())
        return;
    if (Engine::InstallerGetInstallPath().empty() && !Engine::InstallerIsAutostartInstall()) {
        run.bridge.WriteErr("%s", k_needsPresetPathText);
        run.bridge.InstallerCancelAndQuit();
        return;
    }
    const unsigned requestsBefore = run.bridge.QuitRequestCount();
    run.runBegun = true;
    Engine::GetInstallerEngine().Begin(Engine::InstallerOption(InstallerOptions::conditions).c_str());
    // A signal between the check above and Begin's clearing of the stop
    // request: set it again, so the run stops as it would have.
    if (run.bridge.QuitRequestCount() != requestsBefore && !run.bridge.IsQuitFromMainThread())
        ::InstallerEngine::Cancel();
}

void Terminate(ProgramRun& run)
{
    InstallerTerminateHook();
    Engine::InstallerShutdown();
    // What was posted after the quit (a sound, a wake) runs before the
    // bridge goes away.
    run.queue.RunPending();
    GetDeleteAtExitList().RunPasses();
}

}  // namespace

int RunUnattendedProgram(const Varnholt::System::CommandLine& arguments)
{
    SignalThread::BlockSignals();
    Engine::GetStartDirectory();

    ProgramRun run;
    QRegCompat::PreferenceFileRegistry registry;
    Engine::UseProgramServices();
    SetRegistry(&registry);
    SetUIBridge(&run.bridge);
    run.bridge.SetQuitHandler([&run] { AnswerQuit(run); });

    SignalThread signals;
    signals.Start([&run](int) { run.bridge.InstallerCancelAndQuit(); });

    Launch(run, arguments);
    run.queue.Run();
    const bool complete = run.runBegun && Engine::GetInstallerEngine().IsInstallComplete();
    Terminate(run);

    GetInstanceEndpoint().Release();
    signals.Stop();
    SetUIBridge(nullptr);
    SetRegistry(nullptr);
    SetEngineServices(nullptr);
    return complete ? 0 : 1;
}

}  // namespace FrontEnd
