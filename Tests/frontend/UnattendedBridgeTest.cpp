/*
 * Checks how the installer's bridge answers its questions when nobody is there to press a button.
 * The fixture gives the bridge two temporary files in place of standard output and standard error,
 * and a queue that runs only when a test calls RunPending. Each test calls the bridge as the
 * engine would, then compares the answers and the text written. Progress is expected on the output
 * file, and declined questions and message lists on the error file.
 */
#include "FrontEnd/Unattended/UnattendedBridge.h"

#include "Seams/EngineServices.h"
#include "SymbolTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using FrontEnd::MainThreadQueue;
using FrontEnd::UnattendedBridge;

namespace {

// Reads from the beginning each time, so a second call returns the earlier text again along with
// anything new.
std::string ReadAll(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        text.append(buffer, count);
    return text;
}

class UnattendedBridgeTest : public ::testing::Test {
protected:
    UnattendedBridgeTest() : m_out(std::tmpfile()), m_err(std::tmpfile()), m_bridge(m_queue, m_out, m_err) {}
    ~UnattendedBridgeTest() override
    {
        std::fclose(m_out);
        std::fclose(m_err);
    }
    std::string Out() { return ReadAll(m_out); }
    std::string Err() { return ReadAll(m_err); }

    // Members are initialized in the order declared, so the queue and both files must stay above
    // m_bridge, whose constructor receives them.
    MainThreadQueue m_queue;
    std::FILE* m_out;
    std::FILE* m_err;
    UnattendedBridge m_bridge;
};

// The sheet callbacks below capture nothing and report through these variables instead. Each test
// resets the one that shows whether its callback ran.
std::int32_t s_rtfAnswer = 0;
bool s_pathAnswered = false;
// Starts non-null, so a nullptr found later was delivered by the callback.
const char* s_pathAnswer = "not called";

TEST_F(UnattendedBridgeTest, LicenceIsDeclinedWithItsSecondButtonAndWhy)
{
    s_rtfAnswer = 0;
    m_bridge.ShowRtfSheet("<html/>", "Licence", "&Agree", "&Disagree", [](std::int32_t button) { s_rtfAnswer = button; },
                          true);
    // Checked straight after the call, so the callback must run before ShowRtfSheet returns.
    // Buttons count from 1, and 0 means no answer came.
    EXPECT_EQ(s_rtfAnswer, 2);
    const std::string err = Err();
    EXPECT_NE(err.find("Disagree"), std::string::npos) << err;
    EXPECT_NE(err.find(FrontEnd::k_needsPresetPathText), std::string::npos) << err;
    EXPECT_EQ(Out(), "");
}

TEST_F(UnattendedBridgeTest, PathSheetIsCancelledAndDiscRequestDeclined)
{
    s_pathAnswered = false;
    m_bridge.ShowPathSheet("\\Applications\\", "Zyrhold", "Zyrhold", 1000, false, 0,
                           [](const char* path, const char*) {
                               s_pathAnswered = true;
                               s_pathAnswer = path;
                           });
    EXPECT_TRUE(s_pathAnswered);
    // A null path is how a cancelled sheet reports itself; a declined disc request returns an
    // empty string.
    EXPECT_EQ(s_pathAnswer, nullptr);
    EXPECT_EQ(m_bridge.RequestDisc("ZYRHOLD_2", "Data\\check.bin", "Zyrhold Disc 2"), "");
    const std::string err = Err();
    EXPECT_NE(err.find("--destination"), std::string::npos) << err;
    EXPECT_NE(err.find("\"Zyrhold Disc 2\""), std::string::npos) << err;
}

TEST_F(UnattendedBridgeTest, MessageListGoesToStandardErrorAnsweredWithTheCallersDefault)
{
    const std::vector<InstallerStatus> statuses = {InstallerStatus(WARNING, "Disk nearly full."),
                                                   InstallerStatus(ERROR, "The patch is damaged.")};
    EXPECT_EQ(m_bridge.ShowErrorSheet(statuses, "Install failed", "&OK", "", 1), 1);
    EXPECT_EQ(m_bridge.ShowErrorSheet(statuses, "Conflict", "&Install", "&Cancel", 1), 1);
    // A default of 2 without a second button has nothing to press but the first.
    EXPECT_EQ(m_bridge.ShowErrorSheet(statuses, "Repair", "&OK", "", 2), 1);
    EXPECT_EQ(m_bridge.ShowErrorSheet(statuses, "Stop", "&Install", "&Cancel", 2), 2);
    // The whole text is compared, so order and spacing count: title, messages, answer. ERROR is
    // padded to the width of WARNING, and "&OK" is printed without its ampersand.
    EXPECT_EQ(Err(), "Install failed\n"
                     "WARNING: Disk nearly full.\n"
                     "  ERROR: The patch is damaged.\n"
                     "Answered: OK\n"
                     "Conflict\n"
                     "WARNING: Disk nearly full.\n"
                     "  ERROR: The patch is damaged.\n"
                     "Answered: Install\n"
                     "Repair\n"
                     "WARNING: Disk nearly full.\n"
                     "  ERROR: The patch is damaged.\n"
                     "Answered: OK\n"
                     "Stop\n"
                     "WARNING: Disk nearly full.\n"
                     "  ERROR: The patch is damaged.\n"
                     "Answered: Cancel\n");
}

TEST_F(UnattendedBridgeTest, ProgressLinesRiseOnlyAndMessagesHaveTheirOwnLine)
{
    m_bridge.ProgressSheetShow("");
    m_bridge.ProgressSheetSetMessage("Patching files", "detail not shown", 1);
    // A line is due only when the whole percentage rises. 0.005 stays at 0, 0.019 gives 1 and
    // 0.025 stays at 2; 0.999 is cut to 99, not rounded. Negative, NaN, falling and above-one
    // values add no line. 0.02f is stored slightly below 0.02 yet must still print 2%.
    const float values[] = {0.0f, -1.0f, std::nanf(""), 0.005f, 0.019f, 0.02f, 0.025f, 0.5f, 0.3f, 0.999f, 1.0f, 2.0f};
    for (float value : values)
        m_bridge.ProgressSheetUpdateBar(value, 0.5f, "12.5 MB / 40.0 MB");
    m_bridge.ProgressSheetShow("\\tmp\\data\\Notes\\index.html");
    EXPECT_EQ(Out(), "Patching files\n"
                     "Progress: 0%\n"
                     "Progress: 1%\n"
                     "Progress: 2%\n"
                     "Progress: 50%\n"
                     "Progress: 99%\n"
                     "Progress: 100%\n"
                     "Release notes: /tmp/data/Notes/index.html\n");
    EXPECT_EQ(m_bridge.LastPercent(), 100);
}

TEST_F(UnattendedBridgeTest, CancelAndQuitSetsTheStopRequestAndPostsWithoutWaiting)
{
    int quits = 0;
    m_bridge.SetQuitHandler([&] { ++quits; });
    // Nothing serves the queue while this thread runs, so a call that waited for the main thread
    // would hang the join. The handler runs only in RunPending, on the test's own thread, which is
    // why a plain int can count it.
    std::thread other([&] { m_bridge.InstallerCancelAndQuit(); });
    other.join();  // returned without the main thread serving anything
    EXPECT_TRUE(::InstallerEngine::IsCancelRequested());
    EXPECT_TRUE(m_bridge.IsQuitRequested());
    EXPECT_FALSE(m_bridge.IsQuitFromMainThread());
    EXPECT_EQ(quits, 0);
    m_queue.RunPending();
    EXPECT_EQ(quits, 1);
    // The same request from the main thread turns IsQuitFromMainThread true, and the handler runs
    // a second time rather than once per bridge.
    m_bridge.InstallerCancelAndQuit();
    EXPECT_TRUE(m_bridge.IsQuitFromMainThread());
    m_queue.RunPending();
    EXPECT_EQ(quits, 2);
    EXPECT_EQ(m_bridge.QuitRequestCount(), 2u);
}

TEST_F(UnattendedBridgeTest, FixedAnswersOfThisPlatform)
{
    EXPECT_TRUE(m_bridge.InstallerIsAdmin());
    EXPECT_EQ(m_bridge.InstallerGetSystemFolder(), "\\System\\");
    EXPECT_EQ(m_bridge.InstallerGetShortcutFileName(""), "");
    EXPECT_EQ(m_bridge.InstallerGetShortcutFileName("Zyrhold"), "Zyrhold");
    // Starts true so that the check for false proves the call wrote to it.
    bool restart = true;
    EXPECT_EQ(m_bridge.InstallerInstallDirectX(9, 0, "9.0c", &restart).GetLevel(), SUCCESS);
    EXPECT_FALSE(restart);
    EXPECT_EQ(m_bridge.InstallerCreateAddRemoveProgramsEntry("Zyrhold", "", "", "", 0).GetLevel(), SUCCESS);
    EXPECT_EQ(m_bridge.InstallerGetStartMenuFolder(), m_bridge.InstallerGetUserStartMenuFolder());
}

}  // namespace
