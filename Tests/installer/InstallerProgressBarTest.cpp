/*
 * Tests how InstallerProgressBar turns progress within nested ranges into positions of the whole
 * bar, and which of them it posts. SetProgress maps a value through the pushed ranges, and a move
 * forward of at least a step goes to the UI bridge, here a recording one whose calls the fixture
 * parses back into numbers. ProgressDivider and ProgressSection tie a range to a scope, and misuse
 * of ranges or timers must end the process.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstallerProgressBar.h"
#include "Support/RecordingBridge.h"
#include "Support/ScopedSeam.h"

using Varnholt::Test::RecordingBridge;
using Varnholt::Test::ScopedUIBridge;

namespace {

// A tenth of the bar's 0.001 step: wide enough for float rounding, too narrow to accept a
// neighbouring step.
constexpr float k_tolerance = 1e-4f;

// Every bar value posted through the recording bridge (its posts never
// wait), in order.
class InstallerProgressBarTest : public ::testing::Test {
protected:
    std::vector<float> Posted() const
    {
        std::vector<float> values;
        for (const RecordingBridge::Call& call : bridge.CallsOf("ProgressSheetUpdateBar")) {
            values.push_back(std::stof(call.arguments.at(0)));
            EXPECT_EQ(call.arguments.at(1), "0");
            EXPECT_EQ(call.arguments.at(2), "");
        }
        return values;
    }
    // The values posted since the last call.
    std::vector<float> Fresh()
    {
        // The recording keeps its calls in order, so the count seen last time is the index of the
        // first new one.
        std::vector<float> all = Posted();
        std::vector<float> fresh(all.begin() + long(m_seen), all.end());
        m_seen = all.size();
        return fresh;
    }

    // The order matters: members are destroyed in reverse, so the bar goes first, then the bridge
    // is uninstalled, and the recording it points to goes last.
    RecordingBridge bridge;
    ScopedUIBridge useBridge{bridge};
    InstallerProgressBar bar;

private:
    size_t m_seen = 0;
};

void ExpectValues(const std::vector<float>& actual, const std::vector<float>& expected, const char* what)
{
    // The ASSERT leaves this helper on a different count, which keeps the loop from reading past
    // the end of the shorter list.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], k_tolerance) << what;
}

TEST_F(InstallerProgressBarTest, MapsNestedSharesAndPostsForwardMovesOnly)
{
    bar.SetProgress(0.0005f);
    ExpectValues(Fresh(), {}, "less than a step");
    bar.SetProgress(0.001f);
    ExpectValues(Fresh(), {0.002f}, "one step, shown a step ahead");

    // The arguments are start and size, so this range covers 0.02 to 0.98. Its start is posted a
    // step ahead, as 0.021.
    bar.Push(0.02f, 0.96f);
    ExpectValues(Fresh(), {0.021f}, "a push reports its start");
    // 0.02 + 0.5 x 0.96 = 0.5. GetLastPosted gives this position, the bridge gets it with the step
    // added, 0.501.
    bar.SetProgress(0.5f);
    EXPECT_NEAR(bar.GetLastPosted(), 0.5f, k_tolerance);
    ExpectValues(Fresh(), {0.501f}, "half of the share");
    // Relative to the range around it: start 0.02 + 0.5 x 0.96 = 0.5, size 0.5 x 0.96 = 0.48. Half
    // of it is 0.74, its end 0.98.
    bar.Push(0.5f, 0.5f);
    ExpectValues(Fresh(), {}, "the nested share starts where the bar is");
    bar.SetProgress(0.5f);
    EXPECT_NEAR(bar.GetLastPosted(), 0.74f, k_tolerance);
    bar.SetProgress(1.0f);
    EXPECT_NEAR(bar.GetLastPosted(), 0.98f, k_tolerance);
    ExpectValues(Fresh(), {0.741f, 0.981f}, "nested");

    // Maps to 0.5 + 0.2 x 0.48 = 0.596, behind the 0.98 already reached, so nothing is posted.
    bar.SetProgress(0.2f);
    ExpectValues(Fresh(), {}, "backwards");
    bar.Pop();
    bar.Pop();
    // A step ahead would be 1.0005; the posted value is capped at 1. The 1.0 that follows is less
    // than a step further and posts nothing.
    bar.SetProgress(0.9995f);
    ExpectValues(Fresh(), {1.0f}, "the end");
    bar.SetProgress(1.0f);
    ExpectValues(Fresh(), {}, "nothing beyond the end");

    // Forgets the position reached; without that, 0.5 would count as a move backwards.
    bar.Reset();
    bar.SetProgress(0.5f);
    ExpectValues(Fresh(), {0.501f}, "after a reset");
}

TEST_F(InstallerProgressBarTest, ADividerPopsItsShareWhenItsScopeEnds)
{
    {
        ProgressDivider divider(bar);
        divider.Divide(0.5f, 0.25f);
        bar.SetProgress(1.0f);
        EXPECT_NEAR(bar.GetLastPosted(), 0.75f, k_tolerance);
        divider.Undivide();
        divider.Undivide();  // a second undivide does nothing
        // This range is left for the destructor to pop. Were it still there, 0.8 below would map
        // to 0.4 and the last position would stay 0.75.
        divider.Divide(0.0f, 0.5f);
    }
    // Back on the bottom range: 0.8 is the whole bar's 0.8.
    bar.SetProgress(0.8f);
    EXPECT_NEAR(bar.GetLastPosted(), 0.8f, k_tolerance);
    {
        ProgressSection section(bar, 0.9f, 0.1f);
        bar.SetProgress(0.5f);
        EXPECT_NEAR(bar.GetLastPosted(), 0.95f, k_tolerance);
    }
    // With the section still in force this would be 0.9 + 0.96 x 0.1 = 0.996.
    bar.SetProgress(0.96f);
    EXPECT_NEAR(bar.GetLastPosted(), 0.96f, k_tolerance);
}

TEST_F(InstallerProgressBarTest, AMillionReportsPostAboutAThousandAscendingValues)
{
    constexpr int k_reports = 1000000;
    for (int i = 1; i <= k_reports; ++i) bar.SetProgress(float(i) / k_reports);
    const std::vector<float> posted = Posted();
    // A step of 0.001 leaves room for about 1000 posts; the lower bound allows for steps lost to
    // rounding.
    EXPECT_LE(posted.size(), 1001u);
    EXPECT_GE(posted.size(), 900u);
    for (size_t i = 1; i < posted.size(); ++i) EXPECT_GT(posted[i], posted[i - 1]) << i;
    EXPECT_NEAR(posted.back(), 1.0f, k_tolerance);
}

TEST(InstallerProgressBarDeathTest, TheBottomRangeAndASecondTimerAreBugs)
{
    // This style runs the test binary anew for a death statement instead of just forking, which is
    // the dependable way when threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            InstallerProgressBar bar;
            bar.Pop();
        },
        "!m_stack.empty\\(\\)");
    EXPECT_DEATH(
        {
            InstallerProgressBar bar;
            bar.Push(0.0f, 0.5f);
            bar.EnableTimer();
            bar.Push(0.0f, 0.5f);
            bar.EnableTimer();
        },
        "!m_timerEnabled");
    // The constructor with a range already divides, so another Divide needs an Undivide first.
    EXPECT_DEATH(
        {
            InstallerProgressBar bar;
            ProgressDivider divider(bar, 0.0f, 0.5f);
            divider.Divide(0.0f, 0.5f);
        },
        "!m_isDivided");
}

TEST(InstallerProgressBarTimerTest, PoppingTheTimedRangeAllowsAnotherTimer)
{
    // The timer belongs to the range it was enabled in and ends with its Pop. Reaching the end is
    // the check, since a failed assertion would end the process.
    InstallerProgressBar bar;
    bar.Push(0.0f, 0.5f);
    bar.EnableTimer();
    bar.Pop();
    bar.Push(0.5f, 0.5f);
    bar.EnableTimer();
    bar.Pop();
    SUCCEED();
}

}  // namespace
