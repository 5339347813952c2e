/*
 * Checks the bookkeeping behind a progress sheet without opening a window: how far the bar has
 * come, which button is shown, and whether a waiter is still held. The tests call the state
 * directly, in the order a sheet would, and read back its answers. Reset takes a used state back
 * to a bar of 0 and an enabled Stop button.
 */
#include "FrontEnd/Desktop/Sheets/ProgressSheetState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

using FrontEnd::CloseBoxAction;
using FrontEnd::ProgressButton;
using FrontEnd::ProgressReportValue;
using FrontEnd::ProgressSheetState;

namespace {

TEST(ProgressSheetStateTest, ReportValueRoundsWithTheSinglePrecisionConstant)
{
    // Values are reported as whole percents out of a million: 0.123 gives 12 percent, 120000, and
    // 0.126 gives 130000. The exact half 0.125 stays at 120000, so a change to the rounding shows
    // up here first.
    const struct {
        float value;
        std::int32_t report;
    } cases[] = {
        {0.1f, 100000}, {0.123f, 120000}, {0.125f, 120000}, {0.126f, 130000}, {0.2f, 200000}, {1.0f, 1000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ProgressReportValue(c.value), c.report);
    }
}

TEST(ProgressSheetStateTest, BarOnlyMovesForward)
{
    ProgressSheetState state;
    EXPECT_TRUE(state.AdvanceBar(0.1f));
    EXPECT_FALSE(state.AdvanceBar(0.05f));
    EXPECT_FALSE(state.AdvanceBar(0.1f));
    EXPECT_FLOAT_EQ(state.Bar(), 0.1f);
    EXPECT_TRUE(state.AdvanceBar(0.2f));
    // NaN compares false with everything, so a check for "not larger than the bar" written the
    // wrong way round would let it in.
    for (float ignored : {0.0f, -1.0f, std::nanf("")})
        EXPECT_FALSE(state.AdvanceBar(ignored));
    EXPECT_FLOAT_EQ(state.Bar(), 0.2f);

    // A new show starts from 0 again.
    state.Reset();
    EXPECT_FLOAT_EQ(state.Bar(), 0.0f);
    EXPECT_TRUE(state.AdvanceBar(0.05f));
}

TEST(ProgressSheetStateTest, FreshStateRejectsNaNAndNonPositive)
{
    ProgressSheetState state;
    for (float ignored : {0.0f, -0.5f, std::nanf("")})
        EXPECT_FALSE(state.AdvanceBar(ignored));
    EXPECT_FLOAT_EQ(state.Bar(), 0.0f);
}

TEST(ProgressSheetStateTest, OkReleasesTheWaiterOnce)
{
    ProgressSheetState state;
    EXPECT_FALSE(state.PressOk());  // no one waits
    state.BeginWaitForOk();
    EXPECT_EQ(state.Button(), ProgressButton::kOk);
    EXPECT_TRUE(state.PressOk());
    // The first press used up the wait, so there is no one left to release.
    EXPECT_FALSE(state.PressOk());
}

TEST(ProgressSheetStateTest, DisableStopLeavesAnOkButtonAlone)
{
    ProgressSheetState state;
    state.DisableStop();
    EXPECT_EQ(state.Button(), ProgressButton::kStopDisabled);
    state.BeginWaitForOk();
    // A late request to disable Stop must not take away the button the waiter depends on.
    state.DisableStop();
    EXPECT_EQ(state.Button(), ProgressButton::kOk);
    state.Reset();
    EXPECT_EQ(state.Button(), ProgressButton::kStop);
}

TEST(ProgressSheetStateTest, CloseBoxTable)
{
    ProgressSheetState stop;
    ProgressSheetState disabled;
    disabled.DisableStop();
    ProgressSheetState waiting;
    waiting.BeginWaitForOk();
    ProgressSheetState answered;
    answered.BeginWaitForOk();
    // The OK button has been pressed already, so closing this sheet has no one left to release.
    answered.PressOk();

    const struct {
        const ProgressSheetState* state;
        bool hidden;
        CloseBoxAction action;
    } cases[] = {
        {&stop, true, CloseBoxAction::kToggleHidden},
        {&waiting, true, CloseBoxAction::kToggleHidden},
        {&stop, false, CloseBoxAction::kCancel},
        {&waiting, false, CloseBoxAction::kPressOk},
        {&disabled, false, CloseBoxAction::kNothing},
        {&answered, false, CloseBoxAction::kNothing},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].state->CloseBox(cases[i].hidden), cases[i].action);
    }
}

}  // namespace
