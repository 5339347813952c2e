/*
 * Drives the agreement gate through plain calls, with no window or page. Begin starts a show with
 * the gate on or off, DocumentLoaded reports how the load ended, Reading takes the distance left
 * to the end of the licence, and Finish marks the show as answered. After such steps the tests
 * compare the button state, the text and whether the gate still wants a timer or readings.
 */
#include "FrontEnd/Desktop/Sheets/AgreementGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using FrontEnd::AgreementGate;
using FrontEnd::AgreementText;

namespace {

TEST(AgreementGateTest, GateOffEnablesAgreeAtOnceWithNoText)
{
    AgreementGate gate;
    gate.Begin(false);
    EXPECT_TRUE(gate.FirstButtonEnabled());
    EXPECT_EQ(gate.Text(), AgreementText::kNone);
    EXPECT_FALSE(gate.WantsTimer());
    // Reading returns true only when that call opens the gate. Here the button is enabled already,
    // so even a distance of 0.0 gives false.
    gate.DocumentLoaded(true);
    EXPECT_FALSE(gate.WantsReading());
    EXPECT_FALSE(gate.Reading(0.0));
}

TEST(AgreementGateTest, ReadingsOpenTheGateOnlyAtTheEndOfALoadedLicence)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The limit lies between 1.0, which opens, and 1.5, which does not. Every comparison with NaN
    // is false, so a gate that closed only on "distance is too large" would open on it. The last
    // row has a perfect distance and is held back by the missing load alone.
    const struct {
        const char* what;
        bool loaded;
        double distance;
        bool opens;
    } cases[] = {
        {"scrolled to the bottom", true, 0.0, true},
        {"within one pixel of the bottom", true, 1.0, true},
        {"fractional position just above it", true, 0.4, true},
        {"a licence that fits (no scrolling)", true, 0.0, true},
        {"still above the end", true, 1.5, false},
        {"at the top of a long licence", true, 4000.0, false},
        {"a reading that is not a number", true, nan, false},
        {"before the load finished", false, 0.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgreementGate gate;
        gate.Begin(true);
        EXPECT_FALSE(gate.FirstButtonEnabled());
        EXPECT_EQ(gate.Text(), AgreementText::kScrollToEnd);
        if (c.loaded)
            gate.DocumentLoaded(true);
        EXPECT_EQ(gate.WantsReading(), c.loaded);
        EXPECT_EQ(gate.Reading(c.distance), c.opens);
        EXPECT_EQ(gate.FirstButtonEnabled(), c.opens);
        EXPECT_EQ(gate.Text(), c.opens ? AgreementText::kConfirm : AgreementText::kScrollToEnd);
        // Once open, the timer has nothing left to do; closed, it goes on.
        EXPECT_EQ(gate.WantsTimer(), !c.opens);
    }
}

TEST(AgreementGateTest, ALicenceThatFailedToLoadKeepsTheGateClosed)
{
    AgreementGate gate;
    gate.Begin(true);
    gate.DocumentLoaded(false);
    EXPECT_FALSE(gate.WantsReading());
    // The error page WebKit might measure is short, but it is not the licence.
    EXPECT_FALSE(gate.Reading(0.0));
    EXPECT_FALSE(gate.FirstButtonEnabled());
    EXPECT_TRUE(gate.WantsTimer());
}

TEST(AgreementGateTest, FinishingAnswersOnceAndStopsTheReadings)
{
    AgreementGate gate;
    gate.Begin(true);
    gate.DocumentLoaded(true);
    EXPECT_TRUE(gate.Finish());
    // The result tells a caller whether its answer is the first, so two presses cannot both count.
    EXPECT_FALSE(gate.Finish());
    EXPECT_FALSE(gate.WantsTimer());
    // A reading that was on its way when the sheet was answered.
    EXPECT_FALSE(gate.Reading(0.0));
    EXPECT_FALSE(gate.FirstButtonEnabled());

    // A new show starts closed again.
    gate.Begin(true);
    EXPECT_FALSE(gate.IsFinished());
    EXPECT_FALSE(gate.FirstButtonEnabled());
    EXPECT_EQ(gate.Text(), AgreementText::kScrollToEnd);
}

TEST(AgreementGateTest, NoShowYetCountsAsAnswered)
{
    AgreementGate gate;
    // With no show begun there is nothing to answer, so Finish must refuse here as it does after
    // an answer.
    EXPECT_TRUE(gate.IsFinished());
    EXPECT_FALSE(gate.Finish());
}

}  // namespace
