// The desktop program from launch to exit, with a scripted engine. Each run
// ends the process, so each is an exit test in its own child: the child
// prints what the engine saw and the test matches it with the exit status.
#include <gtest/gtest.h>

#include <gdk/gdkkeysyms.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "FrontEnd/Desktop/DesktopProgram.h"
#include "Platform/Bundle.h"
#include "Seams/UIBridge.h"
#include "Support/Display.h"
#include "Support/TestSupport.h"
#include "Tools/skinbuilder/SkinBuilder.h"
#include "installer/Support/ScriptedEngine.h"
#include "System/Services/Services.h"

namespace {

class ScriptedProgramEngine : public FrontEnd::DesktopProgramEngine {
public:
    bool IsInstallThreadBusy() override { return busy; }
    bool IsHiddenProcessing() override { return hidden; }
    void SetPathOption(const char* path) override { events += std::string("path=") + path + ","; }
    bool Startup(const Varnholt::System::CommandLine& arguments) override
    {
        events += "startup argc=" + std::to_string(arguments.Count()) + ",";
        if (signalDuringStartup != 0)
            ::raise(signalDuringStartup);
        return startupResult;
    }
    bool ShouldBegin() override { return begins; }
    std::string Conditions() override { return "demo_condition"; }
    void Begin(const char* conditions) override
    {
        events += std::string("begin:") + conditions + ",";
        if (waitsForOk) {
            StartInstallThread();
            return;
        }
        // As the finish step: the run is complete and asks to quit.
        complete = true;
        InstallerCancelAndQuit();
    }
    bool IsInstallComplete() override { return complete; }
    void TerminateHook() override
    {
        if (m_installThread.joinable())
            m_installThread.join();
        events += "hook,";
    }
    void Shutdown() override { events += "shutdown,"; }

    // As the install thread of a completed run with a notes page: it waits
    // on the sheet's OK, then hides the sheet, and its finish step quits.
    void StartInstallThread()
    {
        busy = true;
        m_installThread = std::thread([this] {
            ProgressSheetShow("");
            waiting = true;
            ProgressSheetWaitForOK();
            ProgressSheetHide();
            busy = false;
            RunOnMainThread(&Finish, this, false);
        });
    }
    static void Finish(void* engine)
    {
        ScriptedProgramEngine* self = static_cast<ScriptedProgramEngine*>(engine);
        self->events += "ok,";
        self->complete = true;
        InstallerCancelAndQuit();
    }

    std::atomic<bool> busy{false}, waiting{false};
    bool hidden = false, startupResult = true, begins = false, complete = false, waitsForOk = false;
    int signalDuringStartup = 0;
    std::string events;
    std::thread m_installThread;
};

// What a child does while the program runs: polled from the main loop.
struct Driver {
    ScriptedProgramEngine* engine;
    int step = 0;
    std::function<bool(Driver&)> poll;  // true: remove
};

gboolean Poll(gpointer data)
{
    Driver& driver = *static_cast<Driver*>(data);
    return driver.poll(driver) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

GtkWindow* MappedToplevel()
{
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (gtk_widget_get_mapped(GTK_WIDGET(item->data)))
            found = GTK_WINDOW(item->data);
    }
    g_list_free(windows);
    return found;
}

// A bundle "Demo.app" with its Info.plist and, when asked, the skin.
class DesktopProgramTest : public testing::Test {
protected:
    void MakeBundle(bool withSkin)
    {
        const std::string bundle = m_folder / "Demo.app";
        const std::string resources = bundle + "/Contents/Resources";
        ASSERT_EQ(system(("mkdir -p '" + resources + "'").c_str()), 0);
        std::ofstream(bundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleName</key><string>Demo</string></dict></plist>\n";
        if (withSkin) {
            std::string error;
            ASSERT_TRUE(Varnholt::SkinBuilder::WriteSkin(resources, &error)) << error;
        }
        Varnholt::Platform::SetMainBundlePathOverride(bundle.c_str());
    }

    // Runs the program in this (child) process and exits with its status
    // after printing the engine's events.
    [[noreturn]] void RunAndExit(std::vector<const char*> arguments, std::function<bool(Driver&)> poll = nullptr)
    {
        if (!VarnholtTest::RequireDisplay())
            _exit(99);
        Varnholt::Test::ScriptedEngine services;
        SetEngineServices(&services);
        Driver driver{&m_engine, 0, std::move(poll)};
        if (driver.poll)
            g_timeout_add(20, &Poll, &driver);
        const int status = FrontEnd::RunDesktopProgram(
            Varnholt::System::CommandLine(static_cast<int>(arguments.size()), arguments.data()), m_engine);
        std::fprintf(stderr, "events: %scancels=%u beeps=%u\n", m_engine.events.c_str(), services.CancelCalls(),
                     FrontEnd::BeepCount());
        std::fflush(stderr);
        std::exit(status);
    }

    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    Varnholt::Test::TempFolder m_folder;
    ScriptedProgramEngine m_engine;
};

TEST_F(DesktopProgramTest, NoSkinArchiveEndsWithStatusOneAndNoWindow)
{
    EXPECT_EXIT(
        {
            MakeBundle(false);
            RunAndExit({"installer"}, [](Driver&) {
                if (MappedToplevel() != nullptr)
                    _exit(98);
                return false;
            });
        },
        testing::ExitedWithCode(1), "VuraDazudoz.krv[^\n]*\n(.|\n)*events: hook,shutdown,cancels=0");
}

TEST_F(DesktopProgramTest, FailedStartupEndsWithStatusOne)
{
    EXPECT_EXIT(
        {
            MakeBundle(true);
            m_engine.startupResult = false;
            m_engine.begins = true;
            RunAndExit({"installer"});
        },
        testing::ExitedWithCode(1), "events: startup argc=1,hook,shutdown,cancels=1");
}

TEST_F(DesktopProgramTest, PresetPathOrAutostartBeginsOnceWithTheConditions)
{
    EXPECT_EXIT(
        {
            MakeBundle(true);
            m_engine.begins = true;
            RunAndExit({"installer"});
        },
        testing::ExitedWithCode(0), "events: startup argc=1,begin:demo_condition,hook,shutdown,");
}

// Neither: nothing begins, the main window shows and stays until Ctrl+Q.
TEST_F(DesktopProgramTest, WithoutARunTheMainWindowWaitsForControlQ)
{
    EXPECT_EXIT(
        {
            MakeBundle(true);
            RunAndExit({"installer"}, [](Driver& driver) {
                GtkWindow* window = MappedToplevel();
                if (window == nullptr)
                    return false;
                if (!gtk_window_is_active(window)) {
                    gtk_window_present(window);
                    return false;
                }
                if (driver.step++ == 0) {
                    std::fprintf(stderr, "shown: %s\n", gtk_window_get_title(window));
                    VarnholtTest::PressKey(GDK_KEY_Control_L);
                    VarnholtTest::TapKey(GDK_KEY_q);
                    VarnholtTest::ReleaseKey(GDK_KEY_Control_L);
                }
                return false;
            });
        },
        testing::ExitedWithCode(1), "shown: Demo\n(.|\n)*events: startup argc=1,hook,shutdown,cancels=0 beeps=0");
}

TEST_F(DesktopProgramTest, HiddenProcessingLeavesTheMainWindowUnmapped)
{
    EXPECT_EXIT(
        {
            MakeBundle(true);
            m_engine.hidden = true;
            RunAndExit({"installer"}, [](Driver& driver) {
                // A few rounds of the loop after start-up, then a quit.
                if (++driver.step < 10)
                    return false;
                std::fprintf(stderr, "mapped: %d\n", MappedToplevel() != nullptr);
                InstallerCancelAndQuit();
                return true;
            });
        },
        testing::ExitedWithCode(1), "mapped: 0\n(.|\n)*events: startup argc=1,hook,shutdown,");
}

// Signals and a worker's InstallerCancelAndQuit: refused while the install
// thread is busy (a beep, the program runs on, the cancel request set), then
// allowed once it is idle.
TEST_F(DesktopProgramTest, SignalsAndWorkersGoThroughTheGate)
{
    for (int source : {SIGINT, SIGTERM, SIGHUP, 0}) {
        SCOPED_TRACE(source);
        EXPECT_EXIT(
            {
                MakeBundle(true);
                m_engine.busy = true;
                RunAndExit({"installer"}, [source](Driver& driver) {
                    if (MappedToplevel() == nullptr)
                        return false;
                    const auto send = [source] {
                        if (source != 0)
                            ::kill(::getpid(), source);
                        else
                            std::thread([] { InstallerCancelAndQuit(); }).join();
                    };
                    if (driver.step == 0) {
                        send();
                        driver.step = 1;
                    } else if (driver.step < 10) {
                        ++driver.step;  // the refused request is served meanwhile
                    } else {
                        std::fprintf(stderr, "still running\n");
                        driver.engine->busy = false;
                        send();
                        return true;
                    }
                    return false;
                });
            },
            testing::ExitedWithCode(1), "still running\n(.|\n)*events: startup argc=1,hook,shutdown,cancels=2 beeps=1");
    }
}

// The install has finished and waits for OK: the signal answers it, so the
// run ends without a person, whether the signal comes before the sheet turns
// its button into OK or after.
TEST_F(DesktopProgramTest, SignalWhileTheSheetWaitsForOkEndsTheFinishedRun)
{
    for (int ticksAfterWait : {0, 10}) {
        SCOPED_TRACE(ticksAfterWait);
        EXPECT_EXIT(
            {
                MakeBundle(true);
                m_engine.begins = true;
                m_engine.waitsForOk = true;
                RunAndExit({"installer"}, [ticksAfterWait](Driver& driver) {
                    if (!driver.engine->waiting)
                        return false;
                    if (driver.step == ticksAfterWait)
                        ::kill(::getpid(), SIGTERM);
                    // A deadline, so that a program that stays up fails the
                    // test instead of hanging it.
                    if (++driver.step > 3000) {
                        std::fprintf(stderr, "still waiting for OK\n");
                        _exit(97);
                    }
                    return false;
                });
            },
            testing::ExitedWithCode(0), "events: startup argc=1,begin:demo_condition,ok,hook,shutdown,cancels=2 beeps=1");
    }
}

TEST_F(DesktopProgramTest, SignalDuringStartupKeepsTheRunFromBeginning)
{
    EXPECT_EXIT(
        {
            MakeBundle(true);
            m_engine.begins = true;
            m_engine.signalDuringStartup = SIGTERM;
            RunAndExit({"installer"});
        },
        testing::ExitedWithCode(1), "events: startup argc=1,hook,shutdown,cancels=1");
}

TEST_F(DesktopProgramTest, OneFileArgumentBecomesTheAbsolutePathOption)
{
    EXPECT_EQ(FrontEnd::FileToOpen(Varnholt::System::CommandLine(2, std::vector<const char*>{"i", "a/b.txt"}.data()),
                                   "/start"),
              "/start/a/b.txt");
    EXPECT_EQ(FrontEnd::FileToOpen(Varnholt::System::CommandLine(2, std::vector<const char*>{"i", "/x"}.data()),
                                   "/start/"),
              "/x");
    EXPECT_EQ(FrontEnd::FileToOpen(Varnholt::System::CommandLine(2, std::vector<const char*>{"i", "-x"}.data()),
                                   "/start"),
              "");
    EXPECT_EQ(FrontEnd::FileToOpen(
                  Varnholt::System::CommandLine(3, std::vector<const char*>{"i", "--errors", "f"}.data()), "/start"),
              "");
    const std::string start = [] {
        char buffer[4096];
        return std::string(getcwd(buffer, sizeof buffer));
    }();
    EXPECT_EXIT(
        {
            MakeBundle(true);
            m_engine.startupResult = false;
            RunAndExit({"installer", "rel.txt"});
        },
        testing::ExitedWithCode(1), "events: path=" + start + "/rel.txt,startup argc=1,");
    EXPECT_EXIT(
        {
            MakeBundle(true);
            m_engine.startupResult = false;
            RunAndExit({"installer", "--errors", "rel.txt"});
        },
        testing::ExitedWithCode(1), "events: startup argc=3,");
}

// A program the core launches while the front end runs (signal handlers
// installed, SIGPIPE ignored) starts with no signal blocked. The
// child prints the helper's signal lines before it quits.
std::string g_signalsFile;

void OnHelperExit(void*)
{
    std::ifstream file(g_signalsFile);
    std::string line;
    while (std::getline(file, line))
        std::fprintf(stderr, "%s\n", line.c_str());
    InstallerCancelAndQuit();
}

TEST_F(DesktopProgramTest, LaunchedProgramsStartWithNoSignalBlocked)
{
    EXPECT_EXIT(
        {
            MakeBundle(true);
            g_signalsFile = m_folder / "signals.txt";
            setenv("VARNHOLT_HELPER_SIGNALS", g_signalsFile.c_str(), 1);
            RunAndExit({"installer"}, [](Driver& driver) {
                if (driver.step++ == 0) {
                    const std::string helper = std::string(VARNHOLT_BIN_DIR) + "/helperapp";
                    if (!Varnholt::System::LaunchApplication(helper.c_str(), &OnHelperExit, nullptr))
                        _exit(97);
                }
                return false;
            });
        },
        testing::ExitedWithCode(1), "SigBlk:[ \t]*0+\n(.|\n)*events: startup argc=1,hook,shutdown,");
}

}  // namespace
