/*
 * Drives the installer engine through its outside connections: the channel to a controlling
 * process, the stop request, the list of operations and the install log. Fakes record what the
 * engine asks of the channel client and the front end, and scripted operations return chosen
 * statuses and durations. Calculate has to run before Execute where the progress shares matter.
 * Several tests use the program-wide engine, log, progress bar and installer state, so their
 * fixtures reset these to keep one test from affecting the next.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Engine/InstallLog.h"
#include "Engine/InstallerEngine.h"
#include "Engine/ProgramServices.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "Shared/CommChannel/CommClient.h"
#include "StringUtilities.h"
#include "Support/GoldenText.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"
#include "System/File/StreamingSeam.h"

using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedEngineServices;
using Varnholt::Test::ScopedUIBridge;
using Varnholt::Test::ScriptedEngine;
using Varnholt::Test::TempFolder;
using VarnholtTest::ReadFileBytes;

namespace {

// ---------------------------------------------------------------------------
// A channel client that records what the engine asks of it.

struct ClientRecord {
    // Add and the fixture's Calls both take this lock, so a test reads a complete copy of the list
    // even while a report is being added.
    std::mutex mutex;
    std::vector<std::string> calls;
    bool connectAnswer = true;
    int created = 0;
    int destroyed = 0;

    void Add(std::string call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
    }
};

// The factory is a plain function and can't carry a record, so the fake clients find theirs here.
// Their constructor and destructor use it unchecked, so it must be set for as long as a client
// exists.
ClientRecord* g_record = nullptr;

class FakeClient : public CommClient {
public:
    FakeClient() { ++g_record->created; }
    ~FakeClient() override { ++g_record->destroyed; }
    bool Init(int32_t port) override
    {
        g_record->Add("Init " + std::to_string(port));
        return true;
    }
    bool Connect(int32_t clientId, CommClientOwner* owner) override
    {
        g_record->Add("Connect " + std::to_string(clientId));
        // Keeps the engine's side of the channel, so that a test can give commands as the
        // controlling process would.
        owner_ = owner;
        // A refused connection is imitated by setting connectAnswer to false before the engine is
        // enabled.
        return g_record->connectAnswer;
    }
    bool SendProgress(int32_t value, int32_t maximum) override
    {
        g_record->Add("SendProgress " + std::to_string(value) + " " + std::to_string(maximum));
        return true;
    }
    bool SendMessage(const char* text, int32_t kind, bool flag) override
    {
        g_record->Add(std::string("SendMessage ") + text + " " + std::to_string(kind) + " " + (flag ? "1" : "0"));
        return true;
    }
    bool SendComplete() override { return true; }
    CommClientOwner* owner_ = nullptr;
};

std::unique_ptr<CommClient> MakeFake() { return std::make_unique<FakeClient>(); }

// The factory stays replaced for one scope.
class ScopedFactory {
public:
    // SetFactory returns the factory it replaces. The destructor puts that one back, so nested
    // scopes unwind in the right order.
    explicit ScopedFactory(CommClient::Factory factory) : m_previous(CommClient::SetFactory(factory)) {}
    ~ScopedFactory() { CommClient::SetFactory(m_previous); }

private:
    CommClient::Factory m_previous;
};

// Engines belong inside the test body, not in the fixture. They are then destroyed before TearDown
// clears g_record, which the destructor of a fake client still needs.
class HiddenProcessingTest : public ::testing::Test {
protected:
    void SetUp() override { g_record = &record; }
    void TearDown() override { g_record = nullptr; }

    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(record.mutex);
        return record.calls;
    }

    ClientRecord record;
    ScopedFactory useFake{MakeFake};
    RecordingBridge bridge;
    ScopedUIBridge useBridge{bridge};
};

// Disabling counts as success: the call returns true and still takes over the tools flag from its
// third argument. No client is created, so reports have nowhere to go and are dropped.
TEST_F(HiddenProcessingTest, DisabledConnectsNothingAndReportsNothing)
{
    Engine::InstallerEngine engine;
    EXPECT_TRUE(engine.EnableHiddenProcessing(false, 9111, true));
    EXPECT_TRUE(engine.IsToolsPatching());
    EXPECT_FALSE(engine.IsHiddenProcessingActive());
    EXPECT_EQ(engine.GetChannelClient(), nullptr);
    engine.ReportProgress(1, 2);
    engine.ReportMessage("text");
    EXPECT_EQ(record.created, 0);
}

TEST_F(HiddenProcessingTest, ConnectedClientGetsTheReports)
{
    {
        Engine::InstallerEngine engine;
        EXPECT_TRUE(engine.EnableHiddenProcessing(true, 4242, false));
        EXPECT_TRUE(engine.IsHiddenProcessingActive());
        // The cast holds because the fixture's factory makes nothing but FakeClient objects.
        auto* client = static_cast<FakeClient*>(engine.GetChannelClient());
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->owner_, &engine);
        engine.ReportProgress(3, 10);
        engine.ReportMessage("Copying files");
        // The port is passed on from the caller, while the client id 1001 is the engine's own. A
        // message goes out with kind 0 and the flag off.
        EXPECT_EQ(Calls(), (std::vector<std::string>{"Init 4242", "Connect 1001", "SendProgress 3 10",
                                                     "SendMessage Copying files 0 0"}));

        // The controlling process's commands go to the front end.
        client->owner_->HiddenShowToggle();
        client->owner_->HiddenQuit();
        EXPECT_EQ(bridge.CallsOf("InstallerToggleProgressSheet").size(), 1u);
        EXPECT_EQ(bridge.CallsOf("InstallerCancelAndQuit").size(), 1u);
        EXPECT_EQ(record.destroyed, 0);
    }
    // The engine's destruction closes the channel.
    EXPECT_EQ(record.destroyed, 1);
}

// A failed connection leaves the client in place but inactive. Reports are checked against the
// active state, not against the pointer: the call list ends at Connect although GetChannelClient
// isn't null. DisableHiddenProcessing is what destroys the client.
TEST_F(HiddenProcessingTest, FailedConnectKeepsTheClientUntilDisabled)
{
    record.connectAnswer = false;
    Engine::InstallerEngine engine;
    EXPECT_FALSE(engine.EnableHiddenProcessing(true, 9111, false));
    EXPECT_FALSE(engine.IsHiddenProcessingActive());
    EXPECT_NE(engine.GetChannelClient(), nullptr);
    engine.ReportProgress(1, 2);
    engine.ReportMessage("silent");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"Init 9111", "Connect 1001"}));
    EXPECT_EQ(record.destroyed, 0);
    engine.DisableHiddenProcessing();
    EXPECT_EQ(engine.GetChannelClient(), nullptr);
    EXPECT_EQ(record.destroyed, 1);
}

// The real client, with short time-outs, against a port where nothing
// listens.
std::unique_ptr<CommClient> MakeQuickRealClient()
{
    auto client = std::make_unique<CommClient>();
    client->SetTimeouts(50000, 200);
    return client;
}

// Binding to port 0 lets the system choose a free port, and getsockname then tells which one. The
// socket never listens and is closed before the number is returned, so a connection attempt finds
// no server.
uint16_t UnusedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address, so it must be set beforehand.
    socklen_t length = sizeof(address);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// Uses the real client to show that the failure reaches the caller as false and leaves hidden
// processing inactive, so that a later report does no harm.
TEST(HiddenProcessingShippedClient, EnableFailsWithoutAControllingProcess)
{
    ScopedFactory quick(MakeQuickRealClient);
    Engine::InstallerEngine engine;
    EXPECT_FALSE(engine.EnableHiddenProcessing(true, UnusedPort(), false));
    EXPECT_FALSE(engine.IsHiddenProcessingActive());
    engine.ReportProgress(1, 2);  // nothing to send to
}

// ---------------------------------------------------------------------------
// The engine's own state.

TEST(InstallerEngine, CancelTwiceLeavesTheRequestSet)
{
    RecordingBridge bridge;
    ScopedUIBridge useBridge(bridge);
    Engine::InstallerEngine engine;
    EXPECT_FALSE(engine.IsCancelRequested());
    engine.Cancel();
    engine.Cancel();
    EXPECT_TRUE(engine.IsCancelRequested());
    // Every Cancel tells the front end to disable its stop button, even when a request is already
    // set. The request itself is a flag, so a single clear removes both.
    EXPECT_EQ(bridge.CallsOf("ProgressSheetDisableStop").size(), 2u);
    engine.ClearCancelRequest();
    EXPECT_FALSE(engine.IsCancelRequested());
}

// The static interface ::InstallerEngine and the object from GetInstallerEngine must share one
// stop request: it is set through the first and seen in the second, then cleared the other way
// round. The engine outlives the test, so the request is cleared at both ends.
TEST(InstallerEngine, TheProgramsStopRequestIsTheEngines)
{
    RecordingBridge bridge;
    ScopedUIBridge useBridge(bridge);
    ScopedEngineServices use(Engine::GetProgramServices());
    Engine::InstallerEngine& engine = Engine::GetInstallerEngine();
    engine.ClearCancelRequest();
    ::InstallerEngine::Cancel();
    EXPECT_TRUE(engine.IsCancelRequested());
    EXPECT_EQ(bridge.CallsOf("ProgressSheetDisableStop").size(), 1u);
    engine.ClearCancelRequest();
    EXPECT_FALSE(::InstallerEngine::IsCancelRequested());
}

// An operation with a fixed result and duration. The optional pointers let a test count its runs
// and record its share of the progress bar. Both must outlive the pass that executes it.
class ScriptedOperation : public FileOperation {
public:
    ScriptedOperation(InstallerStatus execute, float duration, std::vector<std::pair<float, float>>* ranges = nullptr,
                      int* runs = nullptr)
        : m_execute(std::move(execute)), m_duration(duration), m_ranges(ranges), m_runs(runs)
    {
    }
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override
    {
        // RunExecute divides the progress bar by these durations, so they have no effect unless
        // RunCalculate has run first.
        installDuration = m_duration;
        return InstallerStatus();
    }
    InstallerStatus Execute() override
    {
        if (m_runs) ++*m_runs;
        if (m_ranges) {
            // The share of the bar: where 0 and 1 of this operation land.
            g_progressBar.SetProgress(0.0f);
            // The operation sets only its own 0 and 1, and the bar maps them into the section
            // given to it. With durations 1, 1 and 2 the second operation reads back 0.25 and 0.5.
            const float start = g_progressBar.GetLastPosted();
            g_progressBar.SetProgress(1.0f);
            m_ranges->push_back({start, g_progressBar.GetLastPosted()});
        }
        return m_execute;
    }

private:
    InstallerStatus m_execute;
    float m_duration;
    std::vector<std::pair<float, float>>* m_ranges;
    int* m_runs;
};

// Reset covers more than the list. It also empties the install path and ends an open nonfatal
// block, which would otherwise demote errors in the next run.
TEST(InstallerEngine, ResetEmptiesTheListAndTheInstallerState)
{
    Engine::InstallerEngine engine;
    engine.Append(new ScriptedOperation(InstallerStatus(), 1));
    engine.Append(new ScriptedOperation(InstallerStatus(), 1));
    g_installerState.SetString(k_installPath, "\\game\\");
    g_installerState.BeginNonfatal();
    engine.Reset();
    EXPECT_EQ(engine.GetCount(), 0u);
    EXPECT_EQ(g_installerState.GetString(k_installPath), "");
    EXPECT_FALSE(g_installerState.IsNonfatal());
}

// ---------------------------------------------------------------------------
// The engine's list under the program's services: the real stop request,
// the core's streaming query and the real install log.

bool g_streamingActive = false;
bool StreamingActive() { return g_streamingActive; }
// Only the streaming query is supplied. The other entries are null, so these tests must stay on
// paths that don't call them.
const StreamingServices k_streaming{StreamingActive, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The engine here is a reference to the program-wide one. Whatever a test leaves in it, in the log
// or in the streaming services would reach later tests, hence the cleanup both before and after.
class EngineListTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerLocalization.SetSymbol("InstallCanceled", "The installation was canceled.");
        InstallerLocalization.SetSymbol("InstallationHalted", "The installation was halted.");
        InstallerLocalization.SetSymbol("Error", "Error");
        engine.Reset();
        engine.ClearCancelRequest();
        Engine::GetInstallLog().Clear();
        g_progressBar.Reset();
    }
    void TearDown() override
    {
        engine.Reset();
        engine.ClearCancelRequest();
        Engine::GetInstallLog().Clear();
        InstallStreamingServices(nullptr);
        g_streamingActive = false;
    }

    RecordingBridge bridge;
    ScopedUIBridge useBridge{bridge};
    ScopedEngineServices use{Engine::GetProgramServices()};
    Engine::InstallerEngine& engine = Engine::GetInstallerEngine();
};

// The request is set before the pass begins, yet the first operation still runs: it is looked at
// after an operation, not before. The second never starts, so runs stays at 1. The wording depends
// on streaming: "halted" while it is active, "canceled" otherwise.
TEST_F(EngineListTest, StopRequestEndsThePassAfterTheRunningOperation)
{
    struct Case {
        bool streaming;
        const char* text;
    } cases[] = {{false, "The installation was canceled."}, {true, "The installation was halted."}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        engine.Reset();
        Engine::GetInstallLog().Clear();
        g_streamingActive = c.streaming;
        InstallStreamingServices(&k_streaming);
        int runs = 0;
        engine.Append(new ScriptedOperation(InstallerStatus(SUCCESS), 1, nullptr, &runs));
        engine.Append(new ScriptedOperation(InstallerStatus(SUCCESS), 1, nullptr, &runs));
        engine.Cancel();
        std::vector<InstallerStatus> statuses;
        EXPECT_FALSE(engine.RunExecute(statuses));
        EXPECT_EQ(runs, 1);
        // The success of the first operation isn't listed. The pass returns false and leaves one
        // CANCEL status, whose text goes to the log without a mark.
        EXPECT_EQ(statuses, (std::vector<InstallerStatus>{InstallerStatus(CANCEL, c.text)}));
        EXPECT_EQ(Engine::GetInstallLog().PendingText(), std::string(c.text) + "\r\n");
        engine.ClearCancelRequest();
    }
}

// Inside a nonfatal block an error doesn't stop the pass: the second operation still runs and
// RunExecute returns true. The caller's list leaves the error out, but its text is kept in the
// log.
TEST_F(EngineListTest, DemotedNonfatalErrorReachesTheLogButNotTheList)
{
    engine.Append(new ScriptedOperation(InstallerStatus(ERROR, "missing <file>"), 1));
    engine.Append(new ScriptedOperation(InstallerStatus(WARNING, ""), 1));
    g_installerState.BeginNonfatal();
    std::vector<InstallerStatus> statuses;
    // EndPhase after the pass leaves the block open: it belongs to the list.
    EXPECT_TRUE(engine.RunExecute(statuses));
    // The one entry is the warning of the second operation, which proves that the pass went on
    // after the error.
    EXPECT_TRUE(statuses.size() == 1 && statuses[0].GetLevel() == WARNING);
    // The line has no "Error: " in front although the word is set in SetUp, so the status was no
    // longer an error when it was logged. The warning has no text and therefore adds no line.
    EXPECT_EQ(Engine::GetInstallLog().PendingText(), "missing &lt;file&gt;\r\n");
}

// The durations 1, 1 and 2 add up to 4, so the sections end at 1/4, 2/4 and 4/4. Each begins where
// the last one ended, which keeps the bar from jumping or running backwards.
TEST_F(EngineListTest, SectionsOfASectionedPassTileItsRange)
{
    std::vector<std::pair<float, float>> ranges;
    engine.Append(new ScriptedOperation(InstallerStatus(), 1, &ranges));
    engine.Append(new ScriptedOperation(InstallerStatus(), 1, &ranges));
    engine.Append(new ScriptedOperation(InstallerStatus(), 2, &ranges));
    std::vector<InstallerStatus> statuses;
    ASSERT_TRUE(engine.RunCalculate(statuses));
    ASSERT_TRUE(engine.RunExecute(statuses));
    const std::vector<std::pair<float, float>> expected = {{0.0f, 0.25f}, {0.25f, 0.5f}, {0.5f, 1.0f}};
    ASSERT_EQ(ranges.size(), expected.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_FLOAT_EQ(ranges[i].first, expected[i].first) << i;
        EXPECT_FLOAT_EQ(ranges[i].second, expected[i].second) << i;
    }
}

// ---------------------------------------------------------------------------
// WriteLog at the end of a run.

class WriteLogTest : public ::testing::Test {
protected:
    // The engine is local to the test, but WriteLog takes its entries from the program-wide log,
    // so that log needs clearing on both sides. A fixed title keeps the expected entry independent
    // of the product data.
    void SetUp() override
    {
        InstallerProductData.Clear();
        g_installerState.SetString(k_installPath, ToBackslashPath(game.Path()) + "\\");
        Engine::GetInstallLog().Clear();
        Engine::GetInstallLog().SetTitleFunction([] { return std::string("Title"); });
    }
    void TearDown() override
    {
        Engine::GetInstallLog().Clear();
        InstallerProductData.Clear();
        g_installerState.ClearString(k_installPath);
    }

    TempFolder game;
    ScriptedEngine services;
    ScopedEngineServices use{services};
    Engine::InstallerEngine engine;
};

// Without LogFileName the log path is empty and WriteLog has no target. The pending lines are
// kept, not thrown away as they are after a successful write.
TEST_F(WriteLogTest, WithoutLogFileNameNothingIsWrittenAndTheEntriesStay)
{
    Engine::GetInstallLog().AddLine("kept");
    engine.WriteLog();
    EXPECT_FALSE(Engine::GetInstallLog().IsEmpty());
    EXPECT_EQ(Engine::GetInstallLog().PendingText(), "kept\r\n");
}

// A successful write empties the pending entries, so a second WriteLog can't add the same lines
// twice.
TEST_F(WriteLogTest, EntriesAreWrittenAndCleared)
{
    InstallerProductData.SetSymbol("LogFileName", "Zyr");
    const std::string path = game.File("Zyr.html");
    Engine::GetInstallLog().Open(Engine::GetInstallLogPath().c_str());
    Engine::GetInstallLog().AddLine("line");
    engine.WriteLog();
    EXPECT_TRUE(Engine::GetInstallLog().IsEmpty());
    const std::string written = ReadFileBytes(path);
    EXPECT_NE(written.find("<h2>Title</h2>\r\n<pre>\r\nline\r\n</pre>"), std::string::npos);

    // A run without lines leaves the file as it is.
    Engine::GetInstallLog().Open(Engine::GetInstallLogPath().c_str());
    engine.WriteLog();
    // If an empty run were written, a title with no lines would stand above the first entry and
    // the bytes would differ.
    EXPECT_EQ(ReadFileBytes(path), written);
}

}  // namespace
