/*
 * Sets a writer against readers of the same files, and two writers against each other on one log.
 * In the first test a worker unpacks an archive while the test's thread looks up the same files
 * and writes logs made from them, comparing what it reads with the full expected text. In the
 * second, two threads add numbered lines, and the pending text is examined after both have ended.
 * The engine services and the bridge must be in place before the worker starts, because the
 * unpacking uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Engine/InstallLog.h"
#include "Engine/InterfaceData.h"
#include "Engine/TemporaryData.h"
#include "Packages/Karvo/KarvoFormat.h"
#include "StringUtilities.h"
#include "Support/GoldenText.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "archive/Support/ArchiveBuilder.h"

namespace File = Varnholt::File;
namespace Karvo = Varnholt::Karvo;
using Varnholt::Test::ArchiveBuilder;
using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;
using VarnholtTest::ReadFileBytes;

namespace {

// The scripted engine, with data files found as the program finds them: in
// the application folder, then in the temporary data folder.
class LookingEngine : public ScriptedEngine {
public:
    // Filled before the worker starts and not changed afterwards, so both threads can read it
    // without a lock.
    Engine::DataFolders folders;
    std::string FindDataFile(const char* name) override { return Engine::FindDataFileIn(folders, name); }
};

std::string Pattern(char letter, size_t size) { return std::string(size, letter); }

TEST(InterfaceDataConcurrency, ReadersNeverSeeAPartialFile)
{
    // The application folder stays empty, so a file that is found can only have come from the
    // temporary folder.
    TempFolder boot, application, parent, logs;
    const std::string temporary = parent.File("T");
    ASSERT_TRUE(File::CreateDirectory(temporary.c_str(), false));

    // The five log pieces and enough other files that the unpacking takes a
    // while; every file is one letter repeated, so a part of one shows.
    std::vector<std::pair<std::string, std::string>> files;
    const char* pieceNames[] = {"BaseHeader", "EntryStartToTitle", "EntryTitleToContent", "EntryContentToEnd",
                                "BaseFooter"};
    // The pieces use small letters and the pages capitals. Pages 0 and 26 share the letter A but
    // differ in length, 60000 against 60026, so the text of one does not pass for the other.
    for (int i = 0; i < 5; ++i)
        files.push_back({std::string("InstallLogTemplate/") + pieceNames[i] + ".html", Pattern(char('a' + i), 40000)});
    for (int i = 0; i < 40; ++i)
        files.push_back({"Pages/page" + std::to_string(i) + ".html", Pattern(char('A' + i % 26), 60000 + i)});
    ArchiveBuilder builder;
    // 45 files go in, so the table has to be larger than that.
    builder.hashEntries = 128;
    for (const auto& [name, data] : files)
        builder.Add("InstallCD\\Unpack\\" + ToBackslashPath(name), std::vector<uint8_t>(data.begin(), data.end()),
                    Karvo::KRV_FILE_COMPRESSED);
    ASSERT_TRUE(Varnholt::Test::WriteBytesToFile(boot.File("main.KRV"), builder.Build()));

    // The product data is global: it is emptied here to drop what other tests set, and again at
    // the end.
    InstallerProductData.Clear();
    InstallerProductData.SetSymbol("MacOS_MainUIData", "Main:V:main.KRV");
    // The built-in header takes this name, so it must match the one given to BuiltInHeader below.
    InstallerProductData.SetSymbol("LogFileName", "Log");
    LookingEngine engine;
    engine.folders = {ToBackslashPath(application.Path()) + "\\", ToBackslashPath(temporary) + "\\", "enUS"};
    engine.SetBootstrapPath(ToBackslashPath(boot.Path()) + "\\");
    engine.SetTemporaryDataFolder(ToBackslashPath(temporary) + "\\");
    ScopedEngineServices useEngine(engine);
    RecordingBridge bridge;
    ScopedUIBridge useBridge(bridge);

    // What a log written now may look like: all five pieces from the files,
    // or all five built in; never a piece cut short.
    std::string fromFiles;
    for (int i = 0; i < 5; ++i) fromFiles += files[i].second;
    auto composed = [](const std::string& header, const std::string& start, const std::string& middle,
                       const std::string& end, const std::string& footer) {
        return header + start + "T" + middle + "line\r\n" + end + footer;
    };
    // The "T" and the "line" inside the composed text are what the title function and AddLine
    // supply in each round.
    const std::string withPieces = composed(files[0].second, files[1].second, files[2].second, files[3].second,
                                            files[4].second);
    const std::string builtIn = composed(Engine::InstallLog::BuiltInHeader("Log"), "<h2>", "</h2>\r\n<pre>\r\n",
                                         "</pre>\r\n", "</body>\r\n</html>\r\n");

    std::atomic<bool> done{false};
    InstallerStatus unpacked;
    std::thread worker([&] {
        unpacked = Engine::Unpack("InstallCD\\Unpack\\", 1, Engine::k_mainInterfaceData, 0);
        done = true;
    });

    int partial = 0, logs_written = 0, reads = 0;
    int round = 0;
    for (bool last = false; !last; ++round) {
        // Read at the start of the round, so a full round still follows after the worker has
        // finished. Even if the unpacking ends before the first round, the files are compared at
        // least once.
        last = done.load();
        for (const auto& [name, data] : files) {
            const std::string found = engine.FindDataFile(name.c_str());
            // A lookup that finds nothing gives back the name it was asked for.
            if (found == name) continue;  // not there yet
            ++reads;
            // A file that can be found must already be complete. One that appeared under its name
            // while still being written would be shorter than its data here.
            if (ReadFileBytes(found) != data) ++partial;
        }
        // A new log in each round, so that the pieces are chosen afresh as the files arrive.
        Engine::InstallLog log;
        log.SetTitleFunction([] { return std::string("T"); });
        const std::string path = logs.File("log" + std::to_string(round) + ".html");
        log.Open(path.c_str());
        log.AddLine("line");
        log.Write(path.c_str());
        const std::string written = ReadFileBytes(path);
        // A mixture counts as a failure too: a header from a file with a built-in footer equals
        // neither text.
        if (written != withPieces && written != builtIn) ++partial;
        ++logs_written;
        File::Delete(path.c_str());
    }
    // The status is a plain object written by the worker, so it may be read only after the join.
    worker.join();
    EXPECT_EQ(unpacked.GetLevel(), SUCCESS) << unpacked.GetMessage();
    EXPECT_EQ(partial, 0);
    // Guards against a run in which no file was found and the comparison therefore had nothing to
    // fail on.
    EXPECT_GT(reads, 0);
    // Once everything is unpacked the log takes its pieces from the files.
    Engine::InstallLog log;
    log.SetTitleFunction([] { return std::string("T"); });
    log.Open(logs.File("final.html").c_str());
    log.AddLine("line");
    log.Write(logs.File("final.html").c_str());
    EXPECT_EQ(ReadFileBytes(logs.File("final.html")), withPieces);
    InstallerProductData.Clear();
}

TEST(InstallLogConcurrency, LinesFromTwoThreadsAreAllThereAndWhole)
{
    Engine::InstallLog log;
    constexpr int k_lines = 3000;
    auto add = [&log](char who) {
        for (int i = 0; i < k_lines; ++i) {
            // Even numbers go through AddLine and odd ones through AddStatus, so both ways in are
            // mixed and have to escape the text alike.
            if (i % 2 == 0)
                log.AddLine((std::string(1, who) + "-" + std::to_string(i) + " <&>").c_str());
            else
                log.AddStatus(InstallerStatus(MESSAGE, std::string(1, who) + "-" + std::to_string(i) + " <&>"));
        }
    };
    std::thread a(add, 'A');
    std::thread b(add, 'B');
    a.join();
    b.join();

    std::istringstream text(log.PendingText());
    std::string line;
    int next[2] = {0, 0};
    int count = 0;
    while (std::getline(text, line)) {
        ASSERT_FALSE(line.empty());
        // getline splits at the line feed, so the carriage return of each line end is still there.
        ASSERT_EQ(line.back(), '\r');
        const int who = line[0] == 'A' ? 0 : 1;
        ASSERT_TRUE(line[0] == 'A' || line[0] == 'B') << line;
        // Each thread's own lines must come in order, while the two may interleave freely. The
        // third line of A has to be "A-2 &lt;&amp;&gt;" and a carriage return; a lost, doubled or
        // torn line breaks the match.
        EXPECT_EQ(line, std::string(1, line[0]) + "-" + std::to_string(next[who]) + " &lt;&amp;&gt;\r");
        ++next[who];
        ++count;
    }
    EXPECT_EQ(count, 2 * k_lines);
    EXPECT_EQ(next[0], k_lines);
    EXPECT_EQ(next[1], k_lines);
}

}  // namespace
