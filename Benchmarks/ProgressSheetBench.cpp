// Whether the progress sheet keeps up with a fast install without slowing
// it. Under a private Xvfb (the window tests' display harness), a worker
// thread pushes 100,000 rising bar values and 100,000 message texts through
// the desktop bridge into the shown plain sheet, as the install thread does;
// timed are the span from the first post until the sheet has drawn the last
// value and text, and the worker's own time spent posting.
//
// The peer is Debian's zenity --progress on the same display, fed the same
// 200,000 updates as lines ("# text" then the percentage) and timed from its
// start until it exits with --auto-close, less its start-up and exit time,
// measured in the same run with the single line "100".
//
// Goals: the sheet takes no longer than zenity (ratio at most 1.0), and the
// worker's posting time is under a tenth of the sheet's time.
//
// A plain program (no benchmark framework loop): it prints its figures.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "FrontEnd/Desktop/DesktopBridge.h"
#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/QueueSource.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"
#include "FrontEnd/Desktop/Views/VHProgress.h"
#include "Shared/SkinHandling/SkinResMng.h"
#include "Support/DisplayServers.h"
#include "Tools/skinbuilder/SkinBuilder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int k_updates = 100000;
constexpr int k_peerRounds = 3;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "ProgressSheetBench: %s\n", what.c_str());
    std::exit(1);
}

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// Update i of the run (1-based): the bar's value and the line under it.
float BarValue(int i)
{
    return static_cast<float>(i) / static_cast<float>(k_updates);
}

std::string MessageText(int i)
{
    char text[96];
    std::snprintf(text, sizeof text, "Patching Data\\Interface\\Texture%05d.blp (%d of %d)", i, i, k_updates);
    return text;
}

class IdleEngine : public FrontEnd::DesktopEngine {
public:
    bool IsInstallThreadBusy() override { return false; }
    bool IsHiddenProcessing() override { return false; }
};

// No controlling process: the reports go nowhere.
class QuietSheetEngine : public FrontEnd::ProgressSheetEngine {
public:
    void Cancel() override {}
    void ReportProgress(std::int32_t, std::int32_t) override {}
    void ReportMessage(const char*) override {}
    bool IsHiddenProcessing() override { return false; }
};

gboolean CountDraw(GtkWidget*, cairo_t*, gpointer counter)
{
    ++*static_cast<std::uint64_t*>(counter);
    return FALSE;
}

gboolean Wake(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Runs the main loop until the condition holds; false after a minute.
template <typename Condition> bool RunUntil(Condition condition)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    const guint wake = g_timeout_add(10, Wake, nullptr);
    bool held = condition();
    while (!held && Clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        held = condition();
    }
    g_source_remove(wake);
    return held;
}

struct SheetTiming {
    double sheet = 0;    // first post until the last value and text are drawn
    double posting = 0;  // the worker's loop of posts
};

SheetTiming TimeSheet(FrontEnd::DesktopBridge& bridge, FrontEnd::ProgressSheet& sheet)
{
    std::uint64_t draws = 0;
    const gulong handler = g_signal_connect_after(sheet.Window(), "draw", G_CALLBACK(CountDraw), &draws);
    const std::string lastText = MessageText(k_updates);
    std::vector<std::string> texts;
    texts.reserve(k_updates);
    for (int i = 1; i <= k_updates; ++i)
        texts.push_back(MessageText(i));

    std::atomic<bool> posted{false};
    Clock::time_point first;
    double posting = 0;
    std::thread worker([&] {
        first = Clock::now();
        for (int i = 1; i <= k_updates; ++i) {
            bridge.ProgressSheetUpdateBar(BarValue(i), 0.0f, "");
            bridge.ProgressSheetSetMessage(texts[i - 1].c_str(), "", 0);
        }
        posting = Seconds(first, Clock::now());
        posted = true;
    });
    VHProgress* bar = VH_PROGRESS(sheet.Bar());
    const bool shown = RunUntil([&] {
        return VHProgressDoubleValue(bar) == static_cast<double>(BarValue(k_updates)) &&
               lastText == gtk_label_get_text(GTK_LABEL(sheet.Text()));
    });
    // The state is there; the user sees it with the next draw.
    const std::uint64_t before = draws;
    const bool drawn = shown && RunUntil([&] { return draws > before; });
    const Clock::time_point end = Clock::now();
    worker.join();
    g_signal_handler_disconnect(sheet.Window(), handler);
    if (!drawn)
        Fail("the sheet never showed the last value and text");
    return SheetTiming{Seconds(first, end), posting};
}

std::string FindInPath(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// zenity from its start until it exits, fed the input on its standard
// input by a writer thread (the pipe holds far less than the input).
double TimeZenity(const std::string& zenity, const std::string& input)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        Fail("no pipe for zenity");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> arguments = {zenity,        "--progress",         "--auto-close",
                                          "--no-cancel", "--title=Installing", "--text=Preparing to install",
                                          "--width=420"};
    std::vector<char*> argv;
    for (std::string& a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    const Clock::time_point start = Clock::now();
    pid_t child = -1;
    const int spawned = posix_spawn(&child, zenity.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    if (spawned != 0)
        Fail("zenity did not start");
    std::thread writer([&] {
        const char* data = input.data();
        std::size_t left = input.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], data, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // zenity went early: its exit ends the timing
            data += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = Seconds(start, Clock::now());
    writer.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail("zenity did not end normally (status " + std::to_string(status) + ")");
    return seconds;
}

std::string ZenityInput()
{
    std::string input;
    input.reserve(static_cast<std::size_t>(k_updates) * 72);
    char percent[32];
    for (int i = 1; i <= k_updates; ++i) {
        // The text first: the last percentage (100) closes the window.
        input += "# " + MessageText(i) + "\n";
        std::snprintf(percent, sizeof percent, "%.3f\n", 100.0 * i / k_updates);
        input += percent;
    }
    return input;
}

double Best(const std::string& zenity, const std::string& input)
{
    double best = 1e30;
    for (int round = 0; round < k_peerRounds; ++round)
        best = std::min(best, TimeZenity(zenity, input));
    return best;
}

void Goal(const char* what, double ratio, double goal, const char* goalText)
{
    std::printf("  %s %.3f (goal: %s) %s\n", what, ratio, goalText, ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main()
{
    const std::string zenity = FindInPath("zenity");
    if (zenity.empty())
        Fail("Debian's zenity is needed (scripts/install-deps bench installs it)");
    VarnholtTest::DisplayServers servers;
    if (!VarnholtTest::StartDisplayServers(servers))
        Fail(servers.failure);
    if (!gtk_init_check(nullptr, nullptr))
        Fail("GTK cannot open the display " + servers.display);

    // The project's own skin, so the sheet draws what a user sees.
    char folderTemplate[] = "/tmp/ProgressSheetBench-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    std::string error;
    if (folder == nullptr || !Varnholt::SkinBuilder::WriteSkin(folder, &error))
        Fail("the skin could not be written: " + error);
    GetSkinResMng().SetArchiveName(Varnholt::SkinBuilder::k_skinArchiveName);
    if (!GetSkinResMng().OpenArchive(folder))
        Fail("the skin could not be opened");

    SheetTiming sheetTiming;
    {
        FrontEnd::MainThreadQueue queue;
        FrontEnd::QueueSource source{queue};
        IdleEngine idle;
        QuietSheetEngine engine;
        FrontEnd::DesktopController controller{idle};
        controller.BuildWindows("ProgressSheetBench");
        FrontEnd::DesktopBridge bridge{queue, controller};
        FrontEnd::ProgressSheet sheet{controller, engine};
        bridge.SetProgressSheet(&sheet);
        sheet.Show();
        if (!RunUntil([&] { return gtk_widget_get_mapped(sheet.Window()) != 0; }))
            Fail("the progress sheet was never mapped");
        sheetTiming = TimeSheet(bridge, sheet);
        sheet.Hide();
        bridge.SetProgressSheet(nullptr);
    }

    const std::string input = ZenityInput();
    const double startAndExit = Best(zenity, "100\n");
    const double whole = Best(zenity, input);
    const double peer = std::max(whole - startAndExit, 1e-6);

    GetSkinResMng().CloseArchive();
    VarnholtTest::StopDisplayServers(servers);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    std::printf("Progress sheet throughput: %d bar values and %d texts from a worker, under Xvfb\n", k_updates,
                k_updates);
    std::printf("  (A) the plain sheet through the bridge:  %.3f s (posting on the worker %.3f s)\n", sheetTiming.sheet,
                sheetTiming.posting);
    std::printf("  (B) zenity --progress, same updates:     %.3f s (%.3f s in all, less %.3f s start and exit)\n", peer,
                whole, startAndExit);
    Goal("time ratio A/B", sheetTiming.sheet / peer, 1.0, "at most 1.0");
    Goal("posting / sheet time", sheetTiming.posting / sheetTiming.sheet, 0.1, "under 0.1");
    return 0;
}
