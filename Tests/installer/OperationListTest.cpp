// The operation list's runners and status check, the pass structure and the
// non-fatal blocks run through them, and the install brackets.
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Conditions.h"
#include "ConflictManager.h"
#include "Engine/OperationList.h"
#include "FileListParser.h"
#include "FileOperations/InstallStructure.h"
#include "InstallerProgressBar.h"
#include "InstallerState.h"
#include "Packages/IOUnit/IOUnit.h"
#include "StringUtilities.h"
#include "Support/FileListStandins.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"
#include "Support/ScriptedEngine.h"
#include "Support/TestSupport.h"
#include "Support/TestUnit.h"
#include "SymbolTable.h"
#include "System/File/StreamingSeam.h"

namespace {

using namespace Varnholt::Test;
using Strings = std::vector<std::string>;
using Statuses = std::vector<InstallerStatus>;

// Shared fixture for the phase runners. Members are built in declaration order and destroyed in
// reverse, so the engine and the bridge exist before the two scoped objects that refer to them and
// outlive those again.
class OperationListTest : public ::testing::Test {
protected:
    // The journal, the installer state, the progress bar and the run conditions are globals that
    // outlive a test. Resetting them here keeps an earlier test's pass index or journal lines out
    // of the comparisons below.
    OperationListTest() : useEngine(engine), useBridge(bridge)
    {
        OperationJournal().clear();
        g_installerState.Reset();
        g_progressBar.Reset();
        Conditions::ClearRunConditions();
    }
    ~OperationListTest() override
    {
        // The operations go first, while the globals they ran against still hold the test's state;
        // the resets follow.
        list.Clear();
        g_installerState.Reset();
        g_conflictManager.Reset();
        g_progressBar.Reset();
        Conditions::ClearRunConditions();
    }

    // Parses the text as if it were the file list in a unit. The ASSERT leaves only this helper,
    // so a test goes on with whatever the list then holds. Warnings and messages from the parser
    // are accepted.
    void Load(const std::string& text)
    {
        TestUnit* unit = TestUnit::Create(std::vector<uint8_t>(text.begin(), text.end()));
        const InstallerStatus status = LoadFileListFromUnit(unit, "InstallerFileList.xml", list);
        // Released before the status is checked, because a failing ASSERT returns at once and
        // would skip the release.
        Varnholt::IOUnit::Release(unit);
        ASSERT_LT(status.GetLevel(), ERROR) << status.GetMessage();
    }

    // Every phase in the engine's order; false stops.
    bool RunAll(Statuses& statuses)
    {
        // The && chain gives the order and the stop: once a runner returns false, the later phases
        // are not called. All phases add to the same vector of statuses.
        return list.RunValidate(statuses) && list.RunCalculate(statuses) && list.RunConflictCheck(statuses) &&
               list.RunPreflight(statuses) && list.RunPreload(statuses) && list.RunExecute(statuses) &&
               list.RunPostflight(statuses);
    }

    // Reads what the operations hold at the moment: the estimates from the document before a
    // successful RunCalculate, the shares of the pass after it.
    std::vector<float> Durations() const
    {
        std::vector<float> durations;
        for (size_t i = 0; i < list.GetCount(); ++i)
            durations.push_back(list.GetOperation(i)->installDuration);
        return durations;
    }

    std::vector<double> Posts() const
    {
        // The bridge records arguments as text, so the first argument of each bar update is turned
        // back into a number, in the order of the calls.
        std::vector<double> posts;
        for (const RecordingBridge::Call& call : bridge.CallsOf("ProgressSheetUpdateBar"))
            posts.push_back(std::strtod(call.arguments[0].c_str(), nullptr));
        return posts;
    }

    // The order of these declarations matters: the scoped objects take references to the engine
    // and the bridge in the constructor's initializer list.
    ScriptedEngine engine;
    RecordingBridge bridge;
    ScopedEngineServices useEngine;
    ScopedUIBridge useBridge;
    StandinTags tags;
    OperationList list;
};

TEST_F(OperationListTest, EmptyListRunsEveryPhase)
{
    using Runner = bool (OperationList::*)(Statuses&);
    // Pointers to the member functions let one loop hold all seven runners to the same rule for an
    // empty list.
    const Runner runners[] = {&OperationList::RunValidate, &OperationList::RunCalculate,
                              &OperationList::RunConflictCheck, &OperationList::RunPreflight,
                              &OperationList::RunPreload, &OperationList::RunExecute,
                              &OperationList::RunPostflight};
    for (Runner runner : runners) {
        // The end-of-phase reset puts the pass index back to 0.
        g_installerState.SetPassIndex(5);
        Statuses statuses;
        EXPECT_TRUE((list.*runner)(statuses));
        EXPECT_TRUE(statuses.empty());
        // The 5 set above must be gone after each runner, which shows that the reset happens even
        // when no operation ran.
        EXPECT_EQ(g_installerState.GetPassIndex(), 0);
    }
    EXPECT_EQ(list.GetTotalDiskSpace(), 0u);
    EXPECT_TRUE(engine.LogStatuses().empty());
}

TEST_F(OperationListTest, StatusesAreCheckedAfterEveryOperation)
{
    // Two outputs are compared separately: collected is what the caller gets back in its vector,
    // logged is what reached the engine's log. A success or a message appears only in the log,
    // while warnings, errors and cancels appear in both.
    struct Case {
        const char* name;
        const char* document;
        bool cancelRequested;
        bool result;
        Strings ran;  // the Execute journal
        std::vector<int32_t> collected;
        std::vector<int32_t> logged;
        const char* text;  // text of the last logged status
    };
    // The probes' levels 1 to 4 come out as MESSAGE, WARNING, ERROR and CANCEL. The start and the
    // end of a non-fatal block each log a SUCCESS of their own. With an inner block the log
    // therefore reads start, start, end, lowered error, end, second probe: six entries, the fourth
    // a MESSAGE. That fourth entry shows that the inner end closes one level only.
    const Case cases[] = {
        {"warning goes on", "<then><probe id=\"a\" phase=\"Execute\" level=\"2\"/><probe id=\"b\"/></then>", false,
         true, {"a:Execute:0", "b:Execute:0"}, {WARNING}, {WARNING, SUCCESS}, ""},
        {"message is only logged", "<then><probe id=\"a\" phase=\"Execute\" level=\"1\"/><probe id=\"b\"/></then>",
         false, true, {"a:Execute:0", "b:Execute:0"}, {}, {MESSAGE, SUCCESS}, ""},
        {"error stops", "<then><probe id=\"a\" phase=\"Execute\" level=\"3\"/><probe id=\"b\"/></then>", false, false,
         {"a:Execute:0"}, {ERROR}, {ERROR}, "a in Execute"},
        {"error in a non-fatal block is lowered",
         "<then><nonfatal><probe id=\"a\" phase=\"Execute\" level=\"3\"/></nonfatal><probe id=\"b\"/></then>", false,
         true, {"a:Execute:0", "b:Execute:0"}, {}, {SUCCESS, MESSAGE, SUCCESS, SUCCESS}, ""},
        {"cancel stops", "<then><probe id=\"a\" phase=\"Execute\" level=\"4\"/><probe id=\"b\"/></then>", false, false,
         {"a:Execute:0"}, {CANCEL}, {CANCEL}, "a in Execute"},
        {"cancel in a non-fatal block is kept",
         "<then><nonfatal><probe id=\"a\" phase=\"Execute\" level=\"4\"/></nonfatal><probe id=\"b\"/></then>", false,
         false, {"a:Execute:0"}, {CANCEL}, {SUCCESS, CANCEL}, "a in Execute"},
        {"the outer block still lowers after an inner end",
         "<then><nonfatal><nonfatal></nonfatal><probe id=\"a\" phase=\"Execute\" level=\"3\"/></nonfatal>"
         "<probe id=\"b\"/></then>",
         false, true, {"a:Execute:0", "b:Execute:0"}, {}, {SUCCESS, SUCCESS, SUCCESS, MESSAGE, SUCCESS, SUCCESS}, ""},
        {"stop request", "<then><probe id=\"a\"/><probe id=\"b\"/></then>", true, false, {"a:Execute:0"}, {CANCEL},
         {CANCEL}, "<InstallCanceled>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list, the journal and the request are shared by all rounds, so each case has to
        // start from its own operations alone.
        list.Clear();
        OperationJournal().clear();
        engine.SetCancelRequested(false);
        Load(c.document);
        // The engine's log keeps growing over the cases. Remembering its length after loading
        // limits the comparison to what RunExecute logs.
        const size_t loggedBefore = engine.LogStatuses().size();
        // Set only after loading, so that the request meets the runner and not the parser. The
        // runner looks at it after an operation: "a" still runs, and its success is replaced by
        // the cancel in the log.
        engine.SetCancelRequested(c.cancelRequested);
        Statuses statuses;
        EXPECT_EQ(list.RunExecute(statuses), c.result);
        EXPECT_EQ(OperationJournal(), c.ran);
        std::vector<int32_t> collected;
        for (const InstallerStatus& status : statuses)
            collected.push_back(status.GetLevel());
        EXPECT_EQ(collected, c.collected);
        const Statuses all = engine.LogStatuses();
        std::vector<int32_t> logged;
        for (size_t i = loggedBefore; i < all.size(); ++i)
            logged.push_back(all[i].GetLevel());
        EXPECT_EQ(logged, c.logged);
        // An empty text means that the case doesn't check it. The second condition keeps back()
        // from being called on an empty vector, which would be undefined.
        if (*c.text != '\0' && !all.empty()) {
            EXPECT_EQ(all.back().GetMessage(), c.text);
        }
    }
    engine.SetCancelRequested(false);
}

TEST_F(OperationListTest, LoweredErrorKeepsItsText)
{
    Load("<then><nonfatal><probe id=\"a\" phase=\"Execute\" level=\"3\"/></nonfatal></then>");
    Statuses statuses;
    EXPECT_TRUE(list.RunExecute(statuses));
    bool found = false;
    // The whole log is searched because the lowered error isn't the last entry: the end of the
    // block logs a success after it.
    for (const InstallerStatus& status : engine.LogStatuses())
        found = found || (status.GetLevel() == MESSAGE && status.GetMessage() == "a in Execute");
    EXPECT_TRUE(found);
}

TEST_F(OperationListTest, NonfatalBlocksLowerOnlyInExecute)
{
    // A flunk-like operation fails in Validate, where no block is open.
    Load("<then><nonfatal><probe id=\"a\" phase=\"Validate\" level=\"3\"/></nonfatal><probe id=\"b\"/></then>");
    Statuses statuses;
    // Blocks are opened by operations that run in Execute, so surrounding the probe with one
    // changes nothing here: the error keeps its level, and "b" is never reached.
    EXPECT_FALSE(list.RunValidate(statuses));
    EXPECT_EQ(OperationJournal(), Strings{"a:Validate:0"});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].GetLevel(), ERROR);
}

TEST_F(OperationListTest, StopRequestWhileStreamingHalts)
{
    // Static, because the seam is handed a pointer that has to stay valid while it is installed.
    // Only the first service is given, and it answers true; the others are null.
    static const StreamingServices streaming = {[] { return true; }, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, nullptr};
    InstallStreamingServices(&streaming);
    Load("<then><probe id=\"a\"/><probe id=\"b\"/></then>");
    engine.SetCancelRequested(true);
    Statuses statuses;
    // A phase started under the request still runs its first operation.
    EXPECT_FALSE(list.RunPreflight(statuses));
    // Both globals are put back before the checks, so a failing ASSERT below can't return with the
    // streaming services still installed.
    InstallStreamingServices(nullptr);
    engine.SetCancelRequested(false);
    EXPECT_EQ(OperationJournal(), Strings{"a:Preflight:0"});
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].GetLevel(), CANCEL);
    // While streaming, the same request gives this text instead of the one for a cancelled
    // install.
    EXPECT_EQ(statuses[0].GetMessage(), "<InstallationHalted>");
}

TEST_F(OperationListTest, DurationsBecomeSharesThatTileThePass)
{
    // The disk figures add up to 5000000000, more than 32 bits can hold, so a narrower total would
    // fail here. The durations 1, 1 and 2 add up to 4 and become 1/4, 1/4 and 2/4.
    Load("<then><probe duration=\"1\" disk=\"3000000000\" progress=\"Execute\"/><probe duration=\"1\" "
         "disk=\"2000000000\" progress=\"Execute\"/><probe duration=\"2\" progress=\"Execute\"/></then>");
    Statuses statuses;
    ASSERT_TRUE(list.RunCalculate(statuses));
    EXPECT_EQ(list.GetTotalDiskSpace(), 5000000000ull);
    const std::vector<float> durations = Durations();
    ASSERT_EQ(durations.size(), 3u);
    EXPECT_NEAR(durations[0], 0.25f, 1e-6);
    EXPECT_NEAR(durations[1], 0.25f, 1e-6);
    EXPECT_NEAR(durations[2], 0.5f, 1e-6);

    // The sections (0, 0.25), (0.25, 0.25), (0.5, 0.5) of the pass's range,
    // each reported done: the bar posts the ends (a step ahead).
    ProgressDivider pass(g_progressBar, 0.0f, 1.0f);
    ASSERT_TRUE(list.RunExecute(statuses));
    const std::vector<double> posts = Posts();
    ASSERT_EQ(posts.size(), 3u);
    // The ends of the sections are 0.25, 0.5 and 1. The first two are posted 0.001 further on; the
    // last stays at 1, the end of the bar.
    EXPECT_NEAR(posts[0], 0.251, 1e-4);
    EXPECT_NEAR(posts[1], 0.501, 1e-4);
    EXPECT_NEAR(posts[2], 1.0, 1e-4);
}

TEST_F(OperationListTest, UnusableDurationsGiveEqualShares)
{
    // None of these sums can be divided by: the first is 0, the second is not a number, the third
    // is infinite and the last is -3 + 1 + 1 = -1. Each of the three operations then gets a third,
    // whatever its own estimate was.
    const char* documents[] = {
        "<then><probe duration=\"0\"/><probe/><probe duration=\"0\"/></then>",
        "<then><probe duration=\"1\"/><probe duration=\"nan\"/><probe duration=\"2\"/></then>",
        "<then><probe duration=\"inf\"/><probe duration=\"1\"/><probe duration=\"1\"/></then>",
        "<then><probe duration=\"-3\"/><probe duration=\"1\"/><probe duration=\"1\"/></then>",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        list.Clear();
        Load(document);
        Statuses statuses;
        ASSERT_TRUE(list.RunCalculate(statuses));
        for (float duration : Durations())
            EXPECT_NEAR(duration, 1.0f / 3.0f, 1e-6);
    }
    // A negative estimate beside a usable sum gets no share, so none leaves
    // the bar.
    list.Clear();
    // The sum with the negative estimate is 3 and so usable, but the shares are taken from 1 + 3 =
    // 4, giving 0, 1/4 and 3/4. Dividing by 3 would give the last operation the whole bar and push
    // the second past its end.
    Load("<then><probe duration=\"-1\"/><probe duration=\"1\"/><probe duration=\"3\"/></then>");
    Statuses statuses;
    ASSERT_TRUE(list.RunCalculate(statuses));
    const std::vector<float> durations = Durations();
    EXPECT_NEAR(durations[0], 0.0f, 1e-6);
    EXPECT_NEAR(durations[1], 0.25f, 1e-6);
    EXPECT_NEAR(durations[2], 0.75f, 1e-6);
}

TEST_F(OperationListTest, FailedCalculationLeavesFiguresAlone)
{
    // The first operation calculates without trouble before the second fails. Its disk figure of 7
    // must still not show in the total, and its duration must stay the raw 4 instead of becoming a
    // share.
    Load("<then><probe duration=\"4\" disk=\"7\"/><probe phase=\"Calculate\" level=\"3\"/></then>");
    Statuses statuses;
    EXPECT_FALSE(list.RunCalculate(statuses));
    EXPECT_EQ(list.GetTotalDiskSpace(), 0u);
    EXPECT_EQ(Durations()[0], 4.0f);
}

TEST_F(OperationListTest, ThrowingOperationLeavesTheProgressStack)
{
    Load("<then><probe duration=\"1\" throw=\"Preflight\"/><probe duration=\"1\"/></then>");
    Statuses statuses;
    ASSERT_TRUE(list.RunCalculate(statuses));
    // The exception passes through the runner to the caller, so the section pushed for the first
    // operation has to be popped while the stack unwinds.
    EXPECT_THROW(list.RunPreflight(statuses), std::runtime_error);
    // With the first section still pushed, 1 would map to 0.5.
    g_progressBar.SetProgress(1.0f);
    EXPECT_FLOAT_EQ(g_progressBar.GetLastPosted(), 1.0f);
}

TEST_F(OperationListTest, PassesAreNumberedInEveryPhase)
{
    Load("<multipass_install><pass/><probe id=\"p1\"/><pass/><probe id=\"p2\"/><pass/><probe id=\"p3\"/>"
         "</multipass_install>");
    Statuses statuses;
    ASSERT_TRUE(RunAll(statuses));
    Strings p2;
    // The journal mixes the lines of all probes and phases; only those of the second pass are
    // kept, in the order they ran.
    for (const std::string& line : OperationJournal())
        if (line.compare(0, 3, "p2:") == 0)
            p2.push_back(line);
    EXPECT_EQ(p2, (Strings{"p2:Validate:2", "p2:Calculate:2", "p2:ConflictCheck:2", "p2:Preflight:2",
                           "p2:Preload:2", "p2:Execute:2", "p2:Postflight:2"}));
    // FinishInstall ends the run with the success message.
    ASSERT_EQ(engine.LogStatuses().empty(), false);
    EXPECT_EQ(engine.LogStatuses().back().GetLevel(), MESSAGE);
    EXPECT_EQ(engine.LogStatuses().back().GetMessage(), "<InstallSuccessful>");
}

TEST_F(OperationListTest, PassInAFalseBranchIsNotCounted)
{
    // Three passes are written but one sits in the branch not taken, so the probe after the last
    // is in pass 2, not 3.
    Load("<multipass_install><pass/><if><pass/></if><pass/><probe id=\"p\"/></multipass_install>");
    Statuses statuses;
    ASSERT_TRUE(list.RunValidate(statuses));
    EXPECT_EQ(OperationJournal(), Strings{"p:Validate:2"});
}

// --- The install brackets --------------------------------------------------

std::time_t FixedClock()
{
    return 1797660000;  // Sat Dec 19 06:00:00 2026 UTC
}

// Adds a fixed clock, time zone, product name and install path, so that the header is the same on
// every machine. The base fixture's constructor runs first, so its resets can't wipe the path set
// here.
class InstallBracketTest : public OperationListTest {
protected:
    InstallBracketTest()
    {
        const char* tz = std::getenv("TZ");
        m_hadTZ = tz != nullptr;
        // Copied before setenv, which may invalidate the pointer from getenv. The flag tells an
        // unset variable from an empty one, so the destructor can restore either.
        if (m_hadTZ)
            m_tz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        // Setting the clock returns the one in use before, which the destructor installs again.
        m_previousClock = SetInstallLogClock(FixedClock);
        InstallerProductData.SetSymbol("DisplayProductName", "Varnholt Saga");
        g_installerState.SetString(k_installPath, "\\Games\\Varnholt Saga\\");
    }
    ~InstallBracketTest() override
    {
        SetInstallLogClock(m_previousClock);
        InstallerProductData.ResetToDefaults();
        if (m_hadTZ)
            setenv("TZ", m_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // Runs Preflight over an empty install bracket and returns the last log line, or an empty
    // string if nothing was logged. It can be called repeatedly, since only the newest line is
    // read.
    std::string Header()
    {
        OperationJournal().clear();
        list.Clear();
        Load("<install></install>");
        Statuses statuses;
        EXPECT_TRUE(list.RunPreflight(statuses));
        const Strings lines = engine.LogLines();
        return lines.empty() ? std::string() : lines.back();
    }

    InstallLogClock m_previousClock = nullptr;
    bool m_hadTZ = false;
    std::string m_tz;
};

TEST_F(InstallBracketTest, HeaderNamesProductKindPathAndDate)
{
    EXPECT_EQ(FormatInstallLogDate(FixedClock()), "Sat Dec 19 06:00:00 2026");
    struct Case {
        const char* condition;
        const char* product;
    };
    const Case cases[] = {
        {nullptr, "Varnholt Saga"},
        {"MigrationInstallNV", "Varnholt Saga - 2.x.x Migration Installer"},
        {"24xMigrationInstallNV", "Varnholt Saga - 2.4.x Migration Installer"},
        {"FullInstallNV", "Varnholt Saga - Full Installer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // Conditions stay set until cleared; without this a round would also see the kind of the
        // round before.
        Conditions::ClearRunConditions();
        if (c.condition != nullptr)
            Conditions::SetRunCondition(c.condition, true);
        // The path was set with backslashes and is expected with forward slashes.
        EXPECT_EQ(Header(), std::string("<Installing") + c.product +
                                "To/Games/Varnholt Saga/OnSat Dec 19 06:00:00 2026>");
    }
    // The first kind set wins.
    Conditions::SetRunCondition("MigrationInstallNV", true);
    // FullInstallNV is still on from the last round, so two kinds are set now. The migration text
    // wins although its condition was set later: what counts is the order in which the kinds are
    // checked.
    EXPECT_NE(Header().find(" - 2.x.x Migration Installer"), std::string::npos);
}

TEST_F(InstallBracketTest, FinishRegistersTheLogAsAnOptionalFileOfPassOne)
{
    TempFolder folder;
    const std::string installPath = ToBackslashPath(folder.Path()) + "\\";
    const std::string logPath = installPath + "Install.html";
    // The log lies inside the install folder, and both paths use backslashes, the form in which
    // the conflict manager is asked below.
    engine.SetInstallLogPath(logPath);
    g_installerState.SetString(k_installPath, installPath);
    Load("<install></install>");
    Statuses statuses;
    EXPECT_TRUE(list.RunConflictCheck(statuses));
    // Any collected status is a failure here; reporting each one shows its text instead of just a
    // count.
    for (const InstallerStatus& status : statuses)
        ADD_FAILURE() << status.GetMessage();
    EXPECT_EQ(g_conflictManager.GetObjectTypeAfterPass(1, logPath), 1);
}

TEST_F(InstallBracketTest, FinishWithoutLogPathCallsNoConflictManager)
{
    engine.SetInstallLogPath("");
    Load("<install></install>");
    Statuses statuses;
    EXPECT_TRUE(list.RunConflictCheck(statuses));
    EXPECT_TRUE(statuses.empty());
    // The manager has seen no pass at all, so the bracket registered nothing when the log path was
    // empty.
    EXPECT_EQ(g_conflictManager.MaxPass(), 0);
}

}  // namespace
