// The demo behind `make demo`: the patch road of the product. It builds a
// generation-2 game "Zyrhold" and a signed patch archive with the project's
// own code and Debian's bsdiff, runs the installer program on copies of the
// game and checks what each run left on disk. The whole patch runs in the
// installer's real window on the demo's own display (Xvfb and a private
// session bus): the demo waits for the end, keeps a screenshot of the
// progress sheet as FOLDER/progress-sheet.png and presses Return on its OK
// button. A failing patch, a non-destructive run and a run stopped by SIGINT
// run without a display, as without a person.
//
//   demo [--quick] [--root=FOLDER]
//
// FOLDER (build/demo by default) is emptied first; every per-user folder of
// the runs lies in FOLDER/home, so nothing outside FOLDER is touched.
// --quick builds a smaller game and leaves out the stopped run (the CTest
// test). Exit status 0 only when every check held.
#include "Packages/Crypto/SHA1.h"
#include "Support/Display.h"
#include "Tools/skinbuilder/SkinBuilder.h"
#include "gamebuilder/PatchRun.h"

#include <gdk/gdkkeysyms.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace VarnholtTest::PatchRun;
using Varnholt::Test::PatchContainerBuilder::ReadFile;

constexpr const char* k_versionMarker = "VARNHOLT-DEMOGAME-VERSION:";
constexpr const char* k_exe = "Zyrhold.app/Contents/MacOS/Zyrhold";
constexpr const char* k_plist = "Zyrhold.app/Contents/Info.plist";
constexpr const char* k_locale = "Data/enUS/locale-enUS.KRV";
constexpr const char* k_backup = "Data/enUS/backup-enUS.KRV";
constexpr const char* k_patchArchive = "Data/enUS/patch-enUS.KRV";
constexpr const char* k_logName = "Zyrhold Patch Log.html";

// ---------------------------------------------------------------------------
// Checks and the summary

struct Check {
    std::string name;
    bool held;
    std::string detail;
};

std::vector<Check> g_checks;

bool Expect(const std::string& name, bool held, const std::string& detail = "")
{
    g_checks.push_back({name, held, detail});
    std::printf("  [%s] %s%s%s\n", held ? " ok " : "FAIL", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    return held;
}

void Section(const std::string& title)
{
    std::printf("\n== %s ==\n", title.c_str());
}

// ---------------------------------------------------------------------------
// Files

std::string Sha1Hex(const Bytes& bytes)
{
    std::uint8_t digest[Varnholt::SHA1::k_digestLength];
    Varnholt::SHA1::Digest(digest, bytes.data(), std::uint32_t(bytes.size()));
    char hex[2 * Varnholt::SHA1::k_digestLength + 1];
    for (std::uint32_t i = 0; i < Varnholt::SHA1::k_digestLength; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

struct FileState {
    std::uintmax_t size = 0;
    std::string sha1;
    mode_t mode = 0;
    bool operator==(const FileState& other) const
    {
        return size == other.size && sha1 == other.sha1 && mode == other.mode;
    }
};
using Snapshot = std::map<std::string, FileState>;

Snapshot TakeSnapshot(const std::string& folder)
{
    Snapshot snapshot;
    for (auto iterator = fs::recursive_directory_iterator(folder); iterator != fs::recursive_directory_iterator();
         ++iterator) {
        const fs::directory_entry& entry = *iterator;
        // The installer's own bundle is no part of the game.
        if (entry.is_directory() && entry.path().filename() == "Installer.app") {
            iterator.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file())
            continue;
        struct stat st;
        stat(entry.path().c_str(), &st);
        const Bytes bytes = ReadFile(entry.path());
        snapshot[fs::relative(entry.path(), folder).string()] = {bytes.size(), Sha1Hex(bytes), st.st_mode & 07777};
    }
    return snapshot;
}

std::string Describe(const FileState& state)
{
    char text[128];
    std::snprintf(text, sizeof text, "%10ju  %s  %04o", state.size, state.sha1.c_str(), unsigned(state.mode));
    return text;
}

void PrintSnapshot(const Snapshot& snapshot)
{
    for (const auto& [path, state] : snapshot)
        std::printf("  %s  %s\n", Describe(state).c_str(), path.c_str());
}

// The differences between two snapshots, one line each.
std::vector<std::string> Differences(const Snapshot& before, const Snapshot& after)
{
    std::vector<std::string> lines;
    for (const auto& [path, state] : before) {
        auto found = after.find(path);
        if (found == after.end())
            lines.push_back("deleted  " + path + "  (was " + Describe(state) + ")");
        else if (!(found->second == state))
            lines.push_back("changed  " + path + "\n             before " + Describe(state) + "\n             after  " +
                            Describe(found->second));
    }
    for (const auto& [path, state] : after)
        if (!before.count(path))
            lines.push_back("added    " + path + "  (" + Describe(state) + ")");
    return lines;
}

// ---------------------------------------------------------------------------
// The demo's setting

struct Demo {
    bool quick = false;
    std::string root;
    std::string bin;
    std::string bsdiff;
    std::string krvtool;
    std::size_t scale = 1;  // divides the content sizes in the quick form
    std::string display;    // the demo's own display, for the window run

    std::string Path(const std::string& relative) const { return root + "/" + relative; }
};

// The demo game's program with the version text written after its marker.
bool GameProgram(const Demo& demo, const char* version, Bytes& program)
{
    program = ReadFile(demo.bin + "/demogame");
    const std::string marker = k_versionMarker;
    auto at = std::search(program.begin(), program.end(), marker.begin(), marker.end());
    if (at == program.end())
        return false;
    auto text = at + std::ptrdiff_t(marker.size());
    std::fill(text, text + 32 - 1, 0);
    std::copy(version, version + std::strlen(version), text);
    return true;
}

// Builds the original game in the folder and notes each file the patch
// changes with its new bytes.
bool BuildGame(const Demo& demo, const std::string& game, std::vector<PatchedItem>& items)
{
    Bytes oldProgram, newProgram;
    if (!GameProgram(demo, k_oldVersion, oldProgram) || !GameProgram(demo, k_newVersion, newProgram)) {
        std::printf("  the demo game's program %s/demogame holds no version marker\n", demo.bin.c_str());
        return false;
    }
    const std::size_t kib = 1024 / demo.scale;
    auto disk = [&](const std::string& path, const std::string& locale, const Bytes& before, const Bytes& after,
                    mode_t mode) {
        items.push_back(
            {Backslash(path), locale,
             "Patch\\" + (locale == "base" ? "" : locale + "\\") + fs::path(path).filename().string() + ".ptc", true,
             before, after});
        return Write(game + "/" + path, before, mode);
    };
    bool written =
        disk(k_exe, "base", oldProgram, newProgram, 0755) &&
        disk(k_plist, "base", BytesOf(GamePropertyList(k_oldVersion)), BytesOf(GamePropertyList(k_newVersion)), 0644);
    const Bytes readme = Generated(1, 24 * kib);
    const Bytes realmlist = Generated(2, 4 * kib);
    written = written && disk("Readme.txt", "base", readme, Changed(readme, 1), 0644) &&
              disk("Data/enUS/realmlist.wtf", "enUS", realmlist, Changed(realmlist, 2), 0644);
    written = written && Write(game + "/Legacy.txt", Generated(3, 8 * kib)) &&
              Write(game + "/Manual.txt", Generated(4, 48 * kib)) &&
              Write(game + "/Uninstall.xml", ReadData("Demo/Uninstall.xml"));

    // The locale archive's first three members are patched; the font stays.
    std::vector<std::pair<std::string, Bytes>> locale = {{"Interface\\FrameXML\\Login.xml", Generated(10, 64 * kib)},
                                                         {"Interface\\FrameXML\\Chat.lua", Generated(11, 160 * kib)},
                                                         {"DBFilesClient\\Spells.dbc", Generated(12, 512 * kib)},
                                                         {"Fonts\\Main.ttf", Generated(13, 64 * kib)}};
    for (std::size_t i = 0; i < 3; ++i)
        items.push_back({locale[i].first, "enUS",
                         "Patch\\enUS\\" + fs::path(Slash(locale[i].first)).filename().string() + ".ptc", false,
                         locale[i].second, Changed(locale[i].second, std::uint32_t(20 + i))});
    written = written &&
              WriteArchive(game + "/Data/common.KRV", {{"Textures\\Stone.blp", Generated(20, 1024 * kib)},
                                                       {"Textures\\River.blp", Generated(21, 512 * kib)},
                                                       {"Models\\Keep.m2", Generated(22, 256 * kib)}}) &&
              WriteArchive(game + "/" + k_locale, locale) &&
              WriteArchive(game + "/Data/enUS/speech-enUS.KRV", {{"Sound\\Intro.wav", Generated(23, 768 * kib)}}) &&
              // The pristine copy of the game program, from which the patch
              // patches it, rebuilt with the patched copy.
              WriteArchive(game + "/" + k_backup, {{Backslash(k_exe), oldProgram}});
    return written;
}

// ---------------------------------------------------------------------------
// Archives, through krvtool

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void PrintMembers(const Demo& demo, const std::string& archive, const std::string& shown)
{
    const ChildResult result = Run({demo.krvtool, "list", archive});
    std::printf("  %s:%s\n", shown.c_str(), result.Code() == 0 ? "" : (" " + Ended(result)).c_str());
    for (const std::string& line : Lines(result.output))
        std::printf("      %s\n", line.c_str());
}

bool MemberBytes(const Demo& demo, const std::string& archive, const std::string& name, Bytes& bytes)
{
    const std::string out = demo.Path("work/member.out");
    fs::remove(out);
    if (Run({demo.krvtool, "extract", archive, name, out}).Code() != 0)
        return false;
    bytes = ReadFile(out);
    return true;
}

void PrintGameArchives(const Demo& demo, const std::string& game)
{
    for (const auto& entry : fs::recursive_directory_iterator(game + "/Data"))
        if (entry.is_regular_file() && entry.path().extension() == ".KRV")
            PrintMembers(demo, entry.path(), fs::relative(entry.path(), game).string());
}

// ---------------------------------------------------------------------------
// Runs of the installer

std::string MessageLog(const Demo& demo, const std::string& name)
{
    return demo.Path(name);
}

ChildResult RunInstaller(const std::string& game, const std::string& log, std::vector<std::string> extra,
                         const std::function<void(const std::string&, pid_t)>& onLine = nullptr)
{
    std::vector<std::string> arguments = {game + "/Installer.app/Contents/MacOS/installer", "--errors=" + log};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::printf("  running %s --errors=%s", arguments[0].c_str(), log.c_str());
    for (const std::string& argument : extra)
        std::printf(" %s", argument.c_str());
    std::printf("\n");
    ChildResult result = Run(arguments, game, true, onLine);
    std::printf("  the installer ended: %s\n", Ended(result).c_str());
    return result;
}

// ---------------------------------------------------------------------------
// The window run: the installer on the demo's own display

constexpr std::chrono::seconds k_deadline{60};

// Waits until the condition holds or the program has ended; false, with a
// line saying what did not come, when the deadline passes first.
bool WaitFor(pid_t pid, const std::function<bool()>& condition, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (!condition()) {
        if (HasEnded(pid)) {
            std::printf("  the installer ended before %s\n", what.c_str());
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("  gave up after %lld s waiting for %s\n", static_cast<long long>(k_deadline.count()),
                        what.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits until the program has ended; false, with a line, after the deadline.
bool WaitForEnd(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (!HasEnded(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("  gave up after %lld s waiting for the installer to end\n",
                        static_cast<long long>(k_deadline.count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Waits until two screenshots 200 ms apart are the same: the windows have
// been drawn and nothing moves any more.
bool WaitForStillScreen(pid_t pid)
{
    auto last = std::make_unique<VarnholtTest::Screenshot>(nullptr, false);
    return WaitFor(
        pid,
        [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto next = std::make_unique<VarnholtTest::Screenshot>(nullptr, false);
            const bool same = next->SamePixels(*last);
            last = std::move(next);
            return same;
        },
        "the screen to be still");
}

// The number of pixels of the colour in the screenshot.
std::size_t CountPixels(const VarnholtTest::Screenshot& shot, const Varnholt::SkinBuilder::Colour& colour)
{
    const VarnholtTest::Rgb wanted{colour.r, colour.g, colour.b};
    std::size_t count = 0;
    GdkWindow* root = gdk_get_default_root_window();
    for (int y = 0; y < gdk_window_get_height(root); ++y)
        for (int x = 0; x < gdk_window_get_width(root); ++x)
            count += shot.At(x, y) == wanted;
    return count;
}

// Ends a program that missed its deadline, so that the demo never hangs.
void StopProgram(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 100 && !HasEnded(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!HasEnded(pid))
        kill(pid, SIGKILL);
}

// The whole patch in the installer's window: no message log, so the run
// ends on the progress sheet's OK button, which the demo presses.
ChildResult RunInWindow(const Demo& demo, const std::string& game)
{
    const std::string program = game + "/Installer.app/Contents/MacOS/installer";
    const std::string output = demo.Path("work/installer-window.out");
    std::printf("  running %s on the display %s\n", program.c_str(), demo.display.c_str());
    setenv("DISPLAY", demo.display.c_str(), 1);
    const pid_t pid = Start({program}, game, output);
    // Only the window run sees the display.
    unsetenv("DISPLAY");
    if (pid < 0)
        return ChildResult();

    // The install log is written just before the sheet asks for OK.
    const std::string log = game + "/" + k_logName;
    bool ended = Expect("window run: the install log is written while the sheet waits for OK",
                        WaitFor(
                            pid, [&] { return fs::exists(log); }, "the install log") &&
                            WaitForStillScreen(pid));
    if (ended) {
        const VarnholtTest::Screenshot shot(nullptr, false);
        const std::string path = demo.Path("progress-sheet.png");
        Expect("window run: the screenshot of the progress sheet is written", shot.SaveAs(path), path);
        const Varnholt::SkinBuilder::Colour ok =
            Varnholt::SkinBuilder::ButtonColour("btn_ok", Varnholt::SkinBuilder::ButtonState::Normal);
        Expect("window run: the sheet shows its OK button", CountPixels(shot, ok) > 200);
        std::printf("  pressing Return\n");
        VarnholtTest::TapKey(GDK_KEY_Return);
        Expect("window run: Return on OK ends the installer", WaitForEnd(pid));
    }
    if (!HasEnded(pid))
        StopProgram(pid);
    ChildResult result = Reap(pid, output);
    for (const std::string& line : Lines(result.output))
        std::printf("  | %s\n", line.c_str());
    std::printf("  the installer ended: %s\n", Ended(result).c_str());
    return result;
}

// A fresh copy of the original game with the patch archive beside it.
std::string FreshCopy(const Demo& demo, const std::string& name, const std::string& patch)
{
    const std::string game = demo.Path(name);
    fs::remove_all(game);
    fs::copy(demo.Path("original"), game, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::copy_file(patch, game + "/zyr-patch.KRV");
    return game;
}

std::string TemporaryDataLeft(const Demo& demo)
{
    for (const auto& entry : fs::recursive_directory_iterator(demo.Path("home")))
        if (entry.is_directory() && entry.path().filename().string().rfind("Varnholt Installer Temporary Data", 0) == 0)
            return entry.path();
    return std::string();
}

std::string FileText(const std::string& path)
{
    return Text(ReadFile(path));
}

void PrintText(const std::string& title, const std::string& text)
{
    std::printf("  %s:\n", title.c_str());
    for (const std::string& line : Lines(text))
        std::printf("      %s\n", line.c_str());
}

bool Contains(const std::string& text, const std::string& piece)
{
    return text.find(piece) != std::string::npos;
}

// Without the install log, whose text holds the time of the run.
Snapshot WithoutLog(Snapshot snapshot)
{
    snapshot.erase(k_logName);
    return snapshot;
}

// The same files with the same bytes and modes; the differences are shown.
bool SameGame(const Snapshot& before, const Snapshot& after)
{
    const std::vector<std::string> differences = Differences(before, after);
    for (const std::string& line : differences)
        std::printf("    %s\n", line.c_str());
    return differences.empty();
}

// ---------------------------------------------------------------------------
// The demo's steps

struct Patch {
    std::vector<PatchedItem> items;
    std::string archive;
    std::string damaged;
    Snapshot original;  // the game with the patch archive beside it
    Snapshot patched;   // after the whole run
};

bool CheckPatchedGame(const Demo& demo, const std::string& game, Patch& patch, const ChildResult& run)
{
    Expect("whole run: the installer exits with status 0", run.Code() == 0, Ended(run));
    const Snapshot after = TakeSnapshot(game);
    Section("What changed");
    for (const std::string& line : Differences(patch.original, after))
        std::printf("  %s\n", line.c_str());
    patch.patched = after;

    for (const PatchedItem& item : patch.items) {
        Bytes now;
        if (item.onDisk)
            now = ReadFile(game + "/" + Slash(item.key));
        else if (!MemberBytes(demo, game + "/" + k_patchArchive, item.key, now))
            now.clear();
        Expect(std::string("patched ") + (item.onDisk ? "file " : "member ") + Slash(item.key), now == item.after,
               Sha1Hex(now));
    }
    Expect("the deleted file Legacy.txt is gone", !fs::exists(game + "/Legacy.txt"));
    Bytes backup;
    Expect("the backup archive holds the patched game program",
           MemberBytes(demo, game + "/" + k_backup, Backslash(k_exe), backup) && backup == patch.items[0].after);
    Section("Archives written or rebuilt");
    PrintMembers(demo, game + "/" + k_patchArchive, k_patchArchive);
    PrintMembers(demo, game + "/" + k_backup, k_backup);

    Section("The patched game program");
    struct stat st;
    Expect("the game program kept its mode 0755",
           stat((game + "/" + k_exe).c_str(), &st) == 0 && (st.st_mode & 07777) == 0755);
    // The shutdown starts the game as the post-launch program; it reports
    // its version into the file the environment names.
    const std::string ran = demo.Path("game-ran.txt");
    for (int i = 0; i < 300 && !fs::exists(ran); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string reported = FileText(ran);
    Expect("the post-launch game ran and reports 2.0.1.6200", reported == std::string(k_newVersion) + "\n",
           reported.empty() ? "no report" : reported.substr(0, reported.size() - 1));

    Section("The install log");
    const std::string log = game + "/" + k_logName;
    const std::string html = FileText(log);
    Expect("the HTML install log is written", !html.empty(), log);
    const std::size_t pre = html.find("<pre>"), end = html.find("</pre>");
    if (pre != std::string::npos && end != std::string::npos && end > pre)
        PrintText("its newest entry", html.substr(pre + 5, end - pre - 5));
    const std::string left = TemporaryDataLeft(demo);
    Expect("the temporary data folder is gone", left.empty(), left);
    const Bytes uninstall = ReadFile(game + "/Uninstall.xml");
    Expect("Uninstall.xml is unchanged (a patch run writes no uninstall data)",
           uninstall == ReadData("Demo/Uninstall.xml"));
    PrintText("Uninstall.xml", Text(uninstall));
    return true;
}

// A run that must leave the game as it was: the installer on a fresh copy
// with the patch archive, its message log holding the expected text. Every
// run records itself in the install log; nothing else may differ.
void RunLeavingTheGame(const Demo& demo, const std::string& what, const std::string& name, const std::string& archive,
                       std::vector<std::string> options, const std::string& expectedLine)
{
    const std::string game = FreshCopy(demo, "game-" + name, archive);
    const Snapshot before = TakeSnapshot(game);
    const std::string log = MessageLog(demo, "messages-" + name + ".log");
    options.push_back("--skippostlaunch=1");
    const ChildResult run = RunInstaller(game, log, options);
    const std::string messages = FileText(log);
    PrintText("messages-" + name + ".log", messages);
    Expect(what + ": the installer ended normally", run.Exited(), Ended(run));
    Expect(what + ": the message log holds \"" + expectedLine + "\"", Contains(messages, expectedLine));
    const Snapshot after = TakeSnapshot(game);
    Expect(what + ": every file of the game is as before, nothing left over",
           SameGame(WithoutLog(before), WithoutLog(after)));
    Expect(what + ": the install log records the run", after.count(k_logName) == 1);
}

void FailedRun(const Demo& demo, const Patch& patch)
{
    Section("A failed run: the last patch container is damaged");
    RunLeavingTheGame(demo, "failed run", "failed", patch.damaged, {}, "  ERROR:");
}

void NonDestructiveRun(const Demo& demo, const Patch& patch)
{
    Section("A non-destructive run");
    RunLeavingTheGame(demo, "non-destructive run", "nondestructive", patch.archive, {"--nondestructive=1"}, " CANCEL:");
}

void StoppedRun(const Demo& demo, const Patch& patch)
{
    Section("A stopped run: SIGINT once the execute phase runs");
    const std::string game = FreshCopy(demo, "game-stopped", patch.archive);
    const Snapshot before = TakeSnapshot(game);
    bool sent = false;
    const ChildResult run =
        RunInstaller(game, MessageLog(demo, "messages-stopped.log"), {"--skippostlaunch=1"},
                     [&sent](const std::string& line, pid_t pid) {
                         // The execute phase holds the progress bar from 2%.
                         int percent = 0;
                         if (!sent && std::sscanf(line.c_str(), "Progress: %d%%", &percent) == 1 && percent >= 2) {
                             kill(pid, SIGINT);
                             sent = true;
                             std::printf("  (SIGINT sent at %d%%)\n", percent);
                         }
                     });
    PrintText("messages-stopped.log", FileText(MessageLog(demo, "messages-stopped.log")));
    Expect("stopped run: the installer ended normally", run.Exited(), Ended(run));
    Expect("stopped run: the stop was sent during the execute phase", sent);
    const Snapshot after = TakeSnapshot(game);
    if (Differences(WithoutLog(before), WithoutLog(after)).empty()) {
        Expect("stopped run: rolled back, every file as before", true);
        return;
    }
    // Committed before the stop took hold: the game must be fully patched.
    Snapshot expected = WithoutLog(patch.patched), got = WithoutLog(after);
    Expect("stopped run: already committed and fully patched", SameGame(expected, got), Ended(run));
}

bool PrepareRoot(Demo& demo)
{
    std::error_code error;
    fs::remove_all(demo.root, error);
    fs::create_directories(demo.Path("work"));
    for (const char* folder : {"home/config", "home/data", "home/cache", "home/tmp"})
        fs::create_directories(demo.Path(folder));
    demo.root = fs::canonical(demo.root);
    setenv("HOME", demo.Path("home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", demo.Path("home/config").c_str(), 1);
    setenv("XDG_DATA_HOME", demo.Path("home/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", demo.Path("home/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", demo.Path("home/tmp").c_str(), 1);
    setenv("TMPDIR", demo.Path("home/tmp").c_str(), 1);
    setenv("VARNHOLT_DEMOGAME_OUTPUT", demo.Path("game-ran.txt").c_str(), 1);
    // A developer's own desktop is never used: the window run gets the
    // demo's display, every other run none.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return true;
}

// The demo's own Xvfb and session bus, for the window run only.
bool StartDisplay(Demo& demo)
{
    if (!VarnholtTest::RequireDisplay() || std::getenv("DISPLAY") == nullptr)
        return Expect("the demo's own display (Xvfb) and session bus are started", false,
                      "Xvfb and dbus-daemon are needed (scripts/install-deps installs them)");
    demo.display = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    return Expect("the demo's own display (Xvfb) and session bus are started", true, demo.display);
}

bool FindPrograms(Demo& demo)
{
    demo.bsdiff = FindInPath("bsdiff");
    demo.krvtool = demo.bin + "/krvtool";
    bool found =
        Expect("Debian's bsdiff and bspatch are installed", !demo.bsdiff.empty() && !FindInPath("bspatch").empty(),
               demo.bsdiff.empty() ? "bsdiff missing (scripts/install-deps installs it)" : demo.bsdiff);
    for (const char* program : {"installer", "demogame", "krvtool"})
        found = Expect(std::string("the program ") + program + " is built",
                       access((demo.bin + "/" + program).c_str(), X_OK) == 0, demo.bin + "/" + program) &&
                found;
    return found;
}

int Summary(const Demo& demo)
{
    Section("Summary");
    VarnholtTest::StopDisplay();
    const std::string screenshot = demo.Path("progress-sheet.png");
    if (fs::exists(screenshot))
        std::printf("  The progress sheet at the end of the window run: %s\n\n", screenshot.c_str());
    std::size_t held = 0;
    for (const Check& check : g_checks) {
        std::printf("  %-4s  %s\n", check.held ? "ok" : "FAIL", check.name.c_str());
        held += check.held;
    }
    if (held == g_checks.size()) {
        std::printf("\nAll %zu checks held.\n", held);
        return 0;
    }
    std::printf("\n%zu of %zu checks FAILED.\n", g_checks.size() - held, g_checks.size());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    Demo demo;
    demo.bin = VARNHOLT_BIN_DIR;
    demo.root = demo.bin + "/../demo";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick")
            demo.quick = true;
        else if (argument.rfind("--root=", 0) == 0)
            demo.root = argument.substr(7);
        else {
            std::fprintf(stderr, "usage: demo [--quick] [--root=FOLDER]\n");
            return 2;
        }
    }
    demo.scale = demo.quick ? 16 : 1;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    PrepareRoot(demo);

    Section("Programs");
    if (!FindPrograms(demo) || !StartDisplay(demo))
        return Summary(demo);

    Section("Building the demo game \"Zyrhold\" 2.0.0.6120 and its patch to 2.0.1.6200");
    Patch patch;
    const std::string original = demo.Path("original");
    patch.archive = demo.Path("zyr-patch.KRV");
    patch.damaged = demo.Path("zyr-patch-damaged.KRV");
    if (!Expect("the game and the installer's bundle are built",
                BuildGame(demo, original, patch.items) && BuildInstallerBundle(demo.bin + "/installer", original)) ||
        !Expect("the patch archive is built and signed",
                BuildPatchArchive(demo.bsdiff, demo.krvtool, demo.Path("work"), patch.items, patch.archive, false)) ||
        !Expect("the damaged patch archive is built and signed",
                BuildPatchArchive(demo.bsdiff, demo.krvtool, demo.Path("work"), patch.items, patch.damaged, true)))
        return Summary(demo);

    Section("The game before the patch");
    const std::string game = FreshCopy(demo, "game", patch.archive);
    patch.original = TakeSnapshot(game);
    PrintSnapshot(patch.original);
    PrintGameArchives(demo, game);

    Section("The whole patch run, in the installer's window");
    const ChildResult run = RunInWindow(demo, game);
    CheckPatchedGame(demo, game, patch, run);

    FailedRun(demo, patch);
    NonDestructiveRun(demo, patch);
    if (!demo.quick)
        StoppedRun(demo, patch);
    return Summary(demo);
}
