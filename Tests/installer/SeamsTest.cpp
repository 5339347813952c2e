/*
 * Exercises the free functions through which the installer reaches its engine, front end and
 * registry. The first tests call them with nothing installed behind them and pin the neutral
 * answers. The later ones install a scripted engine, a recording bridge or an in-memory registry
 * through a scoped object, call the same free functions, and then ask the double what it received.
 * Such an installation lasts as long as the scoped object, so each test sets up its own, and the
 * double is declared first so that it outlives the scope that points at it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Seams/EngineServices.h"
#include "Seams/Registry.h"
#include "Seams/UIBridge.h"
#include "Support/MemoryRegistry.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"

using Varnholt::Test::MemoryRegistry;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedRegistry;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;

namespace {

// The localisation table is empty here, so every reference of a text shows
// as its key in angle brackets with the values filled in.

// ---------------------------------------------------------------------------
// Defaults: a build without engine, front end or registry emulation.

int s_ran = 0;
// Counts in s_ran and ignores its argument, because the test below posts it with a null pointer.
void CountRun(void*) { ++s_ran; }

// Pins what a caller gets when nothing is installed: empty paths, refused saves and loads, and no
// failure from calls that merely report something. Code that runs in such a build relies on these
// answers, so a changed default shows up here first.
TEST(SeamDefaults, AnswerAsABuildWithoutEngineOrFrontEnd)
{
    EXPECT_EQ(InstallerOption(InstallerOptions::errors), "");
    EXPECT_FALSE(InstallerEngine::IsCancelRequested());
    EXPECT_EQ(InstallerGetBootstrapPath(), "");
    EXPECT_EQ(FindDataFile("Audio\\DiscSwap.wav"), "");
    EXPECT_EQ(FindDataFileInArchive(nullptr, "Localization.xml"), "");
    EXPECT_EQ(GetInstallLogPath(), "");
    InstallLog::AddLine("dropped");
    InstallLog::AddStatus(InstallerStatus(ERROR, "dropped"));
    InstallerSetPostLaunchProgram("/usr/bin/true");
    InstallerPlaySound("nothing.wav");
    // With nobody to ask, the answer is the default button passed as the last argument, here 2.
    EXPECT_EQ(ShowMessages({InstallerStatus(ERROR, "x")}, "Title", "OK", "Cancel", 2), 2);
    EXPECT_EQ(InstallerCanUpdateUninstallData(), InstallerStatus(SUCCESS, ""));

    // The counter is a global, so it is cleared before use instead of trusting its initial value.
    s_ran = 0;
    // Both forms are dropped, the waiting one too. A caller that waits for its callback to fill in
    // a result therefore gets control back with that result untouched.
    RunOnMainThread(CountRun, nullptr, false);
    RunOnMainThread(CountRun, nullptr, true);
    EXPECT_EQ(s_ran, 0) << "posts are dropped";
    ProgressSheetSetMessage("m", nullptr, 1);
    ProgressSheetUpdateBar(0.5f, 0.0f, nullptr);
    EXPECT_EQ(RequestDisc("Disc 2", "Data\\disc2.krv", "Disc 2"), "");
    EXPECT_EQ(InstallerFindDisc("", ""), "");
    // A missing shortcut is a warning, not an error. Its text is the key CouldntCreateShortcut
    // filled with the last part of the target, so "C:\\Game\\Game.app" contributes "Game.app",
    // followed by the name of the reporting function.
    const InstallerStatus shortcut = InstallerCreateShortcut("C:\\Game\\Game.app", "\\Desktop\\Game", "tip");
    EXPECT_EQ(shortcut, InstallerStatus(WARNING, "<CouldntCreateShortcutGame.app> (InstallerCreateShortcut)"));
    EXPECT_EQ(InstallerGetShortcutFileName("Game"), "Game");
    EXPECT_EQ(InstallerGetDesktopFolder(), "");
    EXPECT_EQ(InstallerGetMyDocumentsFolder(), "");
    EXPECT_EQ(InstallerGetStartMenuFolder(), "");
    EXPECT_EQ(InstallerGetUserStartMenuFolder(), "");
    // Unlike the other folders, this one has a fixed answer in backslash form and is not empty.
    EXPECT_EQ(InstallerGetSystemFolder(), "\\System\\");
    EXPECT_TRUE(InstallerIsAdmin());
    // Starts as true so that the false below proves that the call writes the flag.
    bool restart = true;
    EXPECT_EQ(InstallerInstallDirectX(9, 0, "9.0c", &restart), InstallerStatus(SUCCESS));
    EXPECT_FALSE(restart);
    // The restart pointer is optional; null gives the same success.
    EXPECT_EQ(InstallerInstallDirectX(9, 0, "9.0c", nullptr), InstallerStatus(SUCCESS));
    EXPECT_EQ(InstallerCreateAddRemoveProgramsEntry("Game", "", "", "", 5), InstallerStatus(SUCCESS));

    // Both outputs start with recognisable values, so the checks at the end can show that a
    // refused load leaves the caller's buffer and count alone.
    char text[8] = "unset";
    uint32_t count = 7;
    EXPECT_FALSE(QRegSaveDword("Software\\Varnholt", "Number", 0, 1));
    EXPECT_FALSE(QRegSaveString("Software\\Varnholt", "Text", 0, "x"));
    EXPECT_FALSE(QRegSaveData("Software\\Varnholt", "Data", 0, "x", 1));
    // Deleting succeeds although nothing can be stored: the value is absent afterwards, which is
    // what the caller wanted. Saves and loads report false instead.
    EXPECT_TRUE(QRegDeleteValue("Software\\Varnholt", "Text", 0));
    EXPECT_FALSE(QRegLoadString("Software\\Varnholt", "Text", 0, text, sizeof(text)));
    EXPECT_FALSE(QRegLoadData("Software\\Varnholt", "Data", 0, nullptr, 0, &count));
    EXPECT_STREQ(text, "unset");
    EXPECT_EQ(count, 7u);
}

// Scopes nest like a stack: each one remembers the implementation current at its construction and
// restores that one, not the default. Leaving the inner scope must therefore bring back outer, and
// leaving the outer scope the default.
TEST(SeamDefaults, AScopedInstallerPutsThePreviousImplementationBack)
{
    // Taken before any scope opens, so that the address can be compared once both have closed.
    EngineServices* const defaultEngine = &GetEngineServices();
    ScriptedEngine outer;
    ScriptedEngine inner;
    {
        ScopedEngineServices useOuter(outer);
        EXPECT_EQ(&GetEngineServices(), &outer);
        {
            ScopedEngineServices useInner(inner);
            EXPECT_EQ(&GetEngineServices(), &inner);
            // One line is logged in each scope, so the two logs at the end show that calls reach
            // the current engine and no other.
            InstallLog::AddLine("inner");
        }
        EXPECT_EQ(&GetEngineServices(), &outer);
        InstallLog::AddLine("outer");
    }
    EXPECT_EQ(&GetEngineServices(), defaultEngine);
    EXPECT_EQ(inner.LogLines(), std::vector<std::string>{"inner"});
    EXPECT_EQ(outer.LogLines(), std::vector<std::string>{"outer"});
}

// ---------------------------------------------------------------------------
// The scripted engine

TEST(ScriptedEngineTest, AnswersFromItsScriptAndRecordsWhatItIsTold)
{
    ScriptedEngine engine;
    ScopedEngineServices use(engine);
    // A made-up non-null handle. The test uses it to tell one archive from the null archive asked
    // about below.
    QFileArchive const archive = reinterpret_cast<QFileArchive>(0x1000);

    engine.SetOption(InstallerOptions::conditions, "A,B");
    engine.SetBootstrapPath("/opt/game/Installer.app/");
    engine.SetDataFile("Audio\\DiscSwap.wav", "/data/Audio/DiscSwap.wav");
    engine.SetDataFileInArchive(archive, "Localization.xml", "Data\\enUS\\Localization.xml");
    engine.SetInstallLogPath("/games/Game/Install.html");
    // One answer is scripted for the two dialogs shown later, so the second has to fall back.
    engine.ScriptButtons({1});

    EXPECT_EQ(InstallerOption(InstallerOptions::conditions), "A,B");
    EXPECT_EQ(InstallerOption(InstallerOptions::errors), "");
    // Questions are recorded by option index in the order asked, including the one for errors that
    // had no value set. Conditions is 5 and errors is 6.
    EXPECT_EQ(engine.OptionsAsked(), (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(InstallerGetBootstrapPath(), "/opt/game/Installer.app/");
    EXPECT_EQ(FindDataFile("Audio\\DiscSwap.wav"), "/data/Audio/DiscSwap.wav");
    EXPECT_EQ(FindDataFile("Audio\\Other.wav"), "");
    EXPECT_EQ(FindDataFileInArchive(archive, "Localization.xml"), "Data\\enUS\\Localization.xml");
    // The scripted entry belongs to the archive and the name together; the same name with a null
    // archive finds nothing.
    EXPECT_EQ(FindDataFileInArchive(nullptr, "Localization.xml"), "");
    EXPECT_EQ(GetInstallLogPath(), "/games/Game/Install.html");

    EXPECT_FALSE(InstallerEngine::IsCancelRequested());
    InstallerEngine::Cancel();
    EXPECT_TRUE(InstallerEngine::IsCancelRequested());
    EXPECT_EQ(engine.CancelCalls(), 1u);
    // The scripted flag can be taken back, which lets a test go on after a cancel with the same
    // engine.
    engine.SetCancelRequested(false);
    EXPECT_FALSE(InstallerEngine::IsCancelRequested());

    InstallLog::AddLine("Installing <Game> & more");
    // A null line is recorded as an empty string and still takes its place in the list.
    InstallLog::AddLine(nullptr);
    InstallLog::AddStatus(InstallerStatus(WARNING, "careful"));
    // Lines are kept as passed, with no escaping of < or &. Statuses go to a list of their own, so
    // the log does not tell how lines and statuses were interleaved.
    EXPECT_EQ(engine.LogLines(), (std::vector<std::string>{"Installing <Game> & more", ""}));
    EXPECT_EQ(engine.LogStatuses(), std::vector<InstallerStatus>{InstallerStatus(WARNING, "careful")});

    InstallerSetPostLaunchProgram("C:\\Game\\Launcher.app");
    InstallerSetPostLaunchProgram("/games/Game/Game.app");
    // Each program set is kept in order, and backslashes are turned into slashes:
    // "C:\\Game\\Launcher.app" is recorded as "C:/Game/Launcher.app".
    EXPECT_EQ(engine.PostLaunchPrograms(),
              (std::vector<std::string>{"C:/Game/Launcher.app", "/games/Game/Game.app"}));

    const std::vector<InstallerStatus> statuses{InstallerStatus(ERROR, "failed"), InstallerStatus(WARNING, "w")};
    // The scripted answer 1 wins over the default button 2.
    EXPECT_EQ(ShowMessages(statuses, "Title", "Retry", "Cancel", 2), 1);
    EXPECT_EQ(ShowMessages(statuses, "Again", "OK", nullptr, 2), 2) << "the script is used up";
    const std::vector<ScriptedEngine::Dialog> dialogs = engine.Dialogs();
    // Stops the test here if a dialog is missing, since the lines below index into the list.
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].statuses, statuses);
    EXPECT_EQ(dialogs[0].title, "Title");
    EXPECT_EQ(dialogs[0].firstButton, "Retry");
    EXPECT_EQ(dialogs[0].secondButton, "Cancel");
    EXPECT_EQ(dialogs[0].defaultButton, 2);
    EXPECT_EQ(dialogs[0].answer, 1);
    // A null second button, meaning a dialog with one button, is recorded as an empty string.
    EXPECT_EQ(dialogs[1].secondButton, "");
    EXPECT_EQ(dialogs[1].answer, 2);
}

// ---------------------------------------------------------------------------
// The recording bridge

TEST(RecordingBridgeTest, RecordsEveryCallAndAnswersFromItsScript)
{
    RecordingBridge bridge;
    ScopedUIBridge use(bridge);

    ProgressSheetSetMessage("Copying", "", 1);
    ProgressSheetUpdateBar(0.25f, 0.0f, "bar");
    // Answers are used up in order, one for each request.
    bridge.ScriptDiscAnswers({"/media/disc2/"});
    EXPECT_EQ(RequestDisc("Disc 2", "Data\\disc2.krv", "Disc 2"), "/media/disc2/");
    EXPECT_EQ(RequestDisc("Disc 3", "Data\\disc3.krv", "Disc 3"), "") << "a cancel once the script is used up";
    // A disc is found by its label and file, and its path comes back exactly as set, in backslash
    // form.
    bridge.SetDisc("GAME", "Data\\disc1.krv", "\\media\\GAME\\");
    EXPECT_EQ(InstallerFindDisc("GAME", "Data\\disc1.krv"), "\\media\\GAME\\");
    EXPECT_EQ(InstallerFindDisc("OTHER", ""), "");

    // Without a script: a system that names nothing, and a shortcut made.
    EXPECT_EQ(InstallerCreateShortcut("\\Game\\Game.app", "\\Desktop\\Game", "tip"),
              InstallerStatus(MESSAGE, "<CreatedShortcut/Desktop/Game>"));
    // A result set here replaces the built-in answer, whose text was the key CreatedShortcut with
    // the shortcut's path in slash form.
    bridge.SetShortcutResult(InstallerStatus(WARNING, "no alias"));
    EXPECT_EQ(InstallerCreateShortcut("\\Game\\Game.app", "\\Desktop\\Game", "tip"),
              InstallerStatus(WARNING, "no alias"));
    EXPECT_EQ(InstallerGetDesktopFolder(), "");
    // Once an install path is set, the documents folder and both start menu folders answer with it
    // until they are given a value of their own.
    bridge.SetInstallPath("\\games\\Game\\");
    EXPECT_EQ(InstallerGetMyDocumentsFolder(), "\\games\\Game\\");
    EXPECT_EQ(InstallerGetStartMenuFolder(), "\\games\\Game\\");
    EXPECT_EQ(InstallerGetUserStartMenuFolder(), "\\games\\Game\\");
    bridge.SetDesktopFolder("\\home\\p\\Desktop\\");
    // The folder is returned as set: no change of slashes and no separator added at the end.
    bridge.SetMyDocumentsFolder("/home/p/.local/share");
    EXPECT_EQ(InstallerGetDesktopFolder(), "\\home\\p\\Desktop\\");
    EXPECT_EQ(InstallerGetMyDocumentsFolder(), "/home/p/.local/share");
    EXPECT_EQ(InstallerGetSystemFolder(), "\\System\\");
    EXPECT_EQ(InstallerGetShortcutFileName("Game"), "Game");
    EXPECT_TRUE(InstallerIsAdmin());
    bool restart = true;
    EXPECT_EQ(InstallerInstallDirectX(9, 3, "9.0c", &restart), InstallerStatus(SUCCESS));
    EXPECT_FALSE(restart);
    EXPECT_EQ(InstallerCreateAddRemoveProgramsEntry("Game", "i", "u", "t", 1234), InstallerStatus(SUCCESS));

    const std::vector<RecordingBridge::Call> messages = bridge.CallsOf("ProgressSheetSetMessage");
    ASSERT_EQ(messages.size(), 1u);
    // Arguments are recorded as text, so the number 1 is compared as "1".
    EXPECT_EQ(messages[0].arguments, (std::vector<std::string>{"Copying", "", "1"}));
    const std::vector<RecordingBridge::Call> bars = bridge.CallsOf("ProgressSheetUpdateBar");
    ASSERT_EQ(bars.size(), 1u);
    // Floats are written in their short form: 0.25f becomes "0.25" and 0.0f becomes "0".
    EXPECT_EQ(bars[0].arguments, (std::vector<std::string>{"0.25", "0", "bar"}));
    const std::vector<RecordingBridge::Call> discs = bridge.CallsOf("RequestDisc");
    ASSERT_EQ(discs.size(), 2u);
    // The request that ended as a cancel is recorded like the answered one.
    EXPECT_EQ(discs[1].arguments, (std::vector<std::string>{"Disc 3", "Data\\disc3.krv", "Disc 3"}));
    const std::vector<RecordingBridge::Call> entries = bridge.CallsOf("InstallerCreateAddRemoveProgramsEntry");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].arguments, (std::vector<std::string>{"Game", "i", "u", "t", "1234"}));
    // The restart pointer is not among the recorded arguments, so a call with four parameters
    // leaves three strings.
    EXPECT_EQ(bridge.CallsOf("InstallerInstallDirectX")[0].arguments,
              (std::vector<std::string>{"9", "3", "9.0c"}));
}

// Appends its run number to the list it is given.
void Append(void* argument)
{
    auto* runs = static_cast<std::vector<int>*>(argument);
    // The size is read before the new element goes in, so the first run adds 0, the second 1 and
    // the third 2. The list shows how many runs happened, not which post caused them.
    runs->push_back(int(runs->size()));
}

// Covers the order of queued and waiting posts. The bridge keeps the raw argument pointer of a
// queued post until the drain, so the list has to live until then.
TEST(RecordingBridgeTest, PostsOnTheMainThread)
{
    RecordingBridge bridge;
    ScopedUIBridge use(bridge);
    std::vector<int> runs;

    // Without wait a post is queued even on the main thread; with wait it
    // runs at once.
    RunOnMainThread(Append, &runs, false);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(bridge.Pending(), 1u);
    RunOnMainThread(Append, &runs, true);
    EXPECT_EQ(runs.size(), 1u);
    // The waiting post overtook the queue: the earlier one is still pending and was not run along
    // with it.
    EXPECT_EQ(bridge.Pending(), 1u);
    RunOnMainThread(Append, &runs, false);
    // The drain reports how many posts it ran: the first one and the one just added, but not the
    // waiting one that already ran.
    EXPECT_EQ(bridge.DrainMainThread(), 2u);
    EXPECT_EQ(runs, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(bridge.DrainMainThread(), 0u);

    const std::vector<RecordingBridge::Call> posts = bridge.CallsOf("RunOnMainThread");
    ASSERT_EQ(posts.size(), 3u);
    // Posts are recorded in the order they were made, so index 1 is the waiting post even though
    // it was the first to run.
    EXPECT_EQ(posts[1].arguments, (std::vector<std::string>{"wait", "main"}));
}

// ---------------------------------------------------------------------------
// The in-memory registry

TEST(MemoryRegistryTest, Rules)
{
    MemoryRegistry registry;
    ScopedRegistry use(registry);
    const char* const key = "Software\\Varnholt\\Game";

    // Shorter than "/games/machine" on purpose: seven characters and the terminator fit, so that
    // load must give "/games/".
    char text[8];
    // Half the size of the eight-byte value stored below, so a load copies "abcd" while the count
    // still reports 8.
    uint8_t bytes[4];
    uint32_t count = 0;
    // The steps share one registry and run from top to bottom, so later rows depend on what
    // earlier ones stored; moving or removing a row can break others. Flags are compared as whole
    // values, not as bits: 4 and 2 select their own roots, while 0, 1 and 6 all mean the current
    // user. That is why the load with flags 6 returns "/user", which was saved with flags 1.
    const struct {
        const char* what;
        std::function<bool()> step;
        bool expected;
        std::function<bool()> check;  // what the step left behind, or null
    } steps[] = {
        {"an empty key name is refused", [&] { return QRegSaveDword("", "Value", 0, 1); }, false,
         [&] { return registry.Count() == 0; }},
        {"an empty value name is refused", [&] { return QRegSaveString(key, "", 0, "x"); }, false,
         [&] { return registry.Count() == 0; }},
        {"empty names are refused for binary data too", [&] { return QRegSaveData("", "", 0, "x", 1); }, false,
         nullptr},
        {"a number for the current user", [&] { return QRegSaveDword(key, "Number", 0, 7); }, true,
         [&] { return registry.Find(key, "Number", 0)->number == 7; }},
        {"flags 4 are the machine root", [&] { return QRegSaveString(key, "Path", 4, "/games/machine"); }, true,
         [&] { return registry.Find(key, "Path", 0) == nullptr; }},
        {"flags 2 are the online service's root", [&] { return QRegSaveString(key, "Path", 2, "/service"); },
         true, nullptr},
        {"any other flags are the current user", [&] { return QRegSaveString(key, "Path", 1, "/user"); }, true,
         [&] { return registry.Find(key, "Path", 0) != nullptr; }},
        {"each root keeps its own value",
         [&] { return QRegLoadString(key, "Path", 4, text, sizeof(text)); }, true,
         [&] { return std::string(text) == "/games/"; }},
        {"a string cut to the buffer and terminated",
         [&] { return QRegLoadString(key, "Path", 2, text, 4); }, true,
         [&] { return std::string(text) == "/se"; }},
        {"names differ in case only", [&] { return QRegLoadString("SOFTWARE\\varnholt\\GAME", "path", 6, text, 8); },
         true, [&] { return std::string(text) == "/user"; }},
        {"a number is not a string", [&] { return QRegLoadString(key, "Number", 0, text, 8); }, false, nullptr},
        {"binary data", [&] { return QRegSaveData(key, "Blob", 0, "abcdefgh", 8); }, true, nullptr},
        {"a count without a buffer is the full size",
         [&] { count = 0; return QRegLoadData(key, "Blob", 0, nullptr, 0, &count); }, true,
         [&] { return count == 8; }},
        {"a count larger than the buffer: what fits is copied, the full count told",
         [&] { count = 0; return QRegLoadData(key, "BLOB", 0, bytes, sizeof(bytes), &count); }, true,
         [&] { return count == 8 && std::memcmp(bytes, "abcd", 4) == 0; }},
        {"a string is not binary data", [&] { return QRegLoadData(key, "Path", 0, nullptr, 0, &count); }, false,
         nullptr},
        {"a save replaces the earlier value of any type", [&] { return QRegSaveDword(key, "Path", 1, 3); }, true,
         [&] { return !QRegLoadString(key, "Path", 0, text, 8); }},
        {"a delete", [&] { return QRegDeleteValue(key, "path", 0); }, true,
         [&] { return registry.Find(key, "Path", 0) == nullptr && registry.Find(key, "Path", 4) != nullptr; }},
        {"a delete of a missing value", [&] { return QRegDeleteValue(key, "Nothing", 0); }, true, nullptr},
        {"a delete with empty names", [&] { return QRegDeleteValue("", "", 0); }, true, nullptr},
        {"a load of a missing value", [&] { return QRegLoadData(key, "Nothing", 0, nullptr, 0, nullptr); }, false,
         nullptr},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // The step has to run before its check, because the check looks at the registry or the
        // buffers that the step changed.
        EXPECT_EQ(s.step(), s.expected);
        // Rows with nullptr hold an empty function, which tests as false; calling it would throw.
        if (s.check) {
            EXPECT_TRUE(s.check());
        }
    }
}

}  // namespace
