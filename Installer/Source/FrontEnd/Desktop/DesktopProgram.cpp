#include "FrontEnd/Desktop/DesktopProgram.h"

#include <memory>
#include <mutex>
#include <sys/resource.h>

#include "Engine/EngineTexts.h"
#include "Engine/InstallerEngine.h"
#include "Engine/ProgramServices.h"
#include "Engine/Shutdown.h"
#include "Engine/Startup.h"
#include "Engine/StartupState.h"
#include "FrontEnd/DeleteAtExit.h"
#include "FrontEnd/Desktop/BlockingDialogs.h"
#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/SignalPipe.h"
#include "FrontEnd/SingleInstance.h"
#include "FrontEnd/StreamingProgressText.h"
#include "Platform/Bundle.h"
#include "Seams/EngineServices.h"
#include "Shared/QRegCompat/QRegRegistry.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "System/Services/Services.h"

namespace FrontEnd {

namespace {

// The real engine behind the program's steps.
class ProgramEngine : public DesktopProgramEngine {
public:
    bool IsInstallThreadBusy() override { return Engine::GetInstallerEngine().IsInstallThreadBusy(); }
    bool IsHiddenProcessing() override { return Engine::GetInstallerEngine().IsHiddenProcessingActive(); }
    void SetPathOption(const char* path) override { Engine::InstallerSetPathOption(path); }
    bool Startup(const Varnholt::System::CommandLine& arguments) override
    {
        Engine::InstallerSetStreamingProgressText(&StreamingProgressText);
        return Engine::InstallerStartup(arguments);
    }
    bool ShouldBegin() override
    {
        return !Engine::InstallerGetInstallPath().empty() || Engine::InstallerIsAutostartInstall();
    }
    std::string Conditions() override { return Engine::InstallerOption(InstallerOptions::conditions); }
    void Begin(const char* conditions) override { Engine::GetInstallerEngine().Begin(conditions); }
    bool IsInstallComplete() override { return Engine::GetInstallerEngine().IsInstallComplete(); }
    void TerminateHook() override { InstallerTerminateHook(); }
    void Shutdown() override
    {
        Engine::InstallerShutdown();
        // The channel's receive thread posts the controlling process's
        // commands to the main-thread queue, which ends with the run.
        if (CommClient* client = Engine::GetInstallerEngine().GetChannelClient())
            client->Close();
    }
};

// The progress sheet's calls into the install engine.
class SheetEngine : public ProgressSheetEngine {
public:
    explicit SheetEngine(DesktopEngine& engine) : m_engine(engine) {}
    void Cancel() override { Engine::GetInstallerEngine().Cancel(); }
    void ReportProgress(std::int32_t value, std::int32_t maximum) override
    {
        Engine::GetInstallerEngine().ReportProgress(value, maximum);
    }
    void ReportMessage(const char* text) override { Engine::GetInstallerEngine().ReportMessage(text); }
    bool IsHiddenProcessing() override { return m_engine.IsHiddenProcessing(); }
    CommClient* ChannelClient() override { return Engine::GetInstallerEngine().GetChannelClient(); }

private:
    DesktopEngine& m_engine;
};

// What one program run shares between the main loop's callbacks.
struct DesktopRun {
    DesktopRun(const Varnholt::System::CommandLine& arguments, DesktopProgramEngine& engine)
        : arguments(arguments), engine(engine), controller(engine), bridge(queue, controller), dialogs(queue),
          sheetEngine(engine), progressSheet(controller, sheetEngine)
    {
        bridge.SetDialogQueue(&dialogs);
        bridge.SetProgressSheet(&progressSheet);
    }

    const Varnholt::System::CommandLine& arguments;
    DesktopProgramEngine& engine;
    MainThreadQueue queue;
    QueueSource source{queue};
    DesktopController controller;
    DesktopBridge bridge;
    BlockingDialogQueue dialogs;
    SheetEngine sheetEngine;
    ProgressSheet progressSheet;
    SignalPipe signals;
    bool runBegun = false;
    bool terminated = false;
    unsigned signalRetry = 0;  // the source of AnswerOkForSignal, 0 when none
};

// The reaper of launched programs may have taken the poster just before the
// run ends, so the queue is set and cleared under the same lock that a post
// holds: once cleared, no post is still inside the queue when it goes.
std::mutex g_posterMutex;
MainThreadQueue* g_posterQueue = nullptr;

void SetPosterQueue(MainThreadQueue* queue)
{
    std::lock_guard<std::mutex> lock(g_posterMutex);
    g_posterQueue = queue;
}

// The core's exit callbacks of launched programs reach the main thread here.
void PostToMainThread(void (*function)(void*), void* data)
{
    std::lock_guard<std::mutex> lock(g_posterMutex);
    if (g_posterQueue != nullptr)
        g_posterQueue->Post(function, data, false);
}

void RaiseOpenFilesLimit()
{
    struct rlimit limit = {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // a failure leaves the old limit
}

std::string BundleName()
{
    std::string bundle;
    std::string name;
    if (!Varnholt::Platform::GetMainBundlePath(bundle))
        return std::string();
    if (!Varnholt::Platform::ReadInfoPlistString(bundle + "/Contents/Info.plist", "CFBundleName", name))
        return std::string();
    return name;
}

void Terminate(DesktopRun& run)
{
    if (run.terminated)
        return;
    run.terminated = true;
    run.dialogs.CancelAll();
    run.engine.TerminateHook();
    run.engine.Shutdown();
    // What was posted after the quit runs before the bridge goes away.
    run.queue.RunPending();
    GetDeleteAtExitList().RunPasses();
    gtk_main_quit();
}

// A signal's quit is refused while the install thread is busy. When the
// install has finished and only waits for OK, nothing is left to lose: the
// signal answers OK for the user (also when the wait begins after the
// signal), so the install thread reaches its finish step, which ends a run
// started without the user, instead of the program staying up until a person
// presses OK.
gboolean AnswerOkForSignal(gpointer argument)
{
    DesktopRun& run = *static_cast<DesktopRun*>(argument);
    if (!run.progressSheet.AnswerOk())
        return G_SOURCE_CONTINUE;
    run.signalRetry = 0;
    return G_SOURCE_REMOVE;
}

void OnSignal(void* argument)
{
    DesktopRun& run = *static_cast<DesktopRun*>(argument);
    run.bridge.InstallerCancelAndQuit();
    if (run.signalRetry == 0 && AnswerOkForSignal(&run) == G_SOURCE_CONTINUE)
        run.signalRetry = g_timeout_add(100, &AnswerOkForSignal, &run);
}

// The start-up arguments: without the file to open, which start-up would
// refuse as a stray argument.
Varnholt::System::CommandLine StartupArguments(const Varnholt::System::CommandLine& arguments, bool fileGiven)
{
    if (!fileGiven)
        return arguments;
    const char* const first[] = {arguments[0]};
    return Varnholt::System::CommandLine(1, first);
}

gboolean Launch(gpointer argument)
{
    DesktopRun& run = *static_cast<DesktopRun*>(argument);
    SkinResMng& skin = GetSkinResMng();
    skin.SetArchiveName("VuraDazudoz.krv");
    std::string resources;
    Varnholt::Platform::GetMainBundleResourcesFolder(resources);
    if (!skin.OpenArchive(resources.c_str())) {
        // OpenArchive has written the line naming the file.
        Terminate(run);
        return G_SOURCE_REMOVE;
    }

    const std::string file = FileToOpen(run.arguments, Engine::GetStartDirectory());
    if (!file.empty())
        run.engine.SetPathOption(file.c_str());
    if (!run.engine.Startup(StartupArguments(run.arguments, !file.empty()))) {
        run.bridge.InstallerCancelAndQuit();
        return G_SOURCE_REMOVE;
    }
    if (!run.engine.IsHiddenProcessing())
        gtk_widget_show(run.controller.MainWindow());
    // Begin clears the stop request, so a signal that came during start-up
    // would otherwise be lost and the patch would go ahead.
    if (SignalPipe::WasSignalled() || run.bridge.IsQuitRequested())
        return G_SOURCE_REMOVE;
    if (run.engine.ShouldBegin()) {
        run.runBegun = true;
        run.engine.Begin(run.engine.Conditions().c_str());
        // A signal that arrived while Begin cleared the request.
        if (SignalPipe::WasSignalled())
            ::InstallerEngine::Cancel();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<ProgressSheetEngine> MakeProgressSheetEngine(DesktopEngine& engine)
{
    return std::make_unique<SheetEngine>(engine);
}

std::string FileToOpen(const Varnholt::System::CommandLine& arguments, const std::string& startDirectory)
{
    if (arguments.Count() != 2)
        return std::string();
    const std::string file = arguments[1];
    if (file.empty() || file[0] == '-')
        return std::string();
    if (file[0] == '/')
        return file;
    std::string folder = startDirectory;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder + file;
}

bool CanOpenDisplay()
{
    return gtk_init_check(nullptr, nullptr);
}

int RunDesktopProgram(const Varnholt::System::CommandLine& arguments, DesktopProgramEngine& engine)
{
    Engine::GetStartDirectory();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "The installer cannot open a display.\n");
        return 1;
    }
    RaiseOpenFilesLimit();

    DesktopRun run(arguments, engine);
    QRegCompat::PreferenceFileRegistry registry;
    SetRegistry(&registry);
    SetUIBridge(&run.bridge);
    SetPosterQueue(&run.queue);
    Varnholt::System::SetMainThreadPoster(&PostToMainThread);
    run.controller.SetTerminate([&run] { Terminate(run); });
    run.controller.BuildWindows(BundleName());
    run.signals.Install(&OnSignal, &run);

    g_idle_add(&Launch, &run);
    gtk_main();

    const bool complete = run.runBegun && engine.IsInstallComplete();
    if (run.signalRetry != 0)
        g_source_remove(run.signalRetry);
    run.signals.Remove();
    GetInstanceEndpoint().Release();
    Varnholt::System::SetMainThreadPoster(nullptr);
    SetPosterQueue(nullptr);
    SetUIBridge(nullptr);
    SetRegistry(nullptr);
    return complete ? 0 : 1;
}

int RunDesktopProgram(const Varnholt::System::CommandLine& arguments)
{
    Engine::UseProgramServices();
    ProgramEngine engine;
    const int status = RunDesktopProgram(arguments, engine);
    SetEngineServices(nullptr);
    return status;
}

}  // namespace FrontEnd
