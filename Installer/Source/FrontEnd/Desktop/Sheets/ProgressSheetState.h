// What the progress sheet decides without its widgets: how far the bar has
// come, what its one button is, and what the close box means. The sheet
// keeps one of these per show, so each show starts again from 0 with the
// stop button enabled.
#pragma once

#include <cstdint>

namespace FrontEnd {

// The bar value as the controlling process receives it, out of 1000000:
// whole percent, rounded with 0.499999 in single precision (so 0.125 gives
// 120000), times 10000.
std::int32_t ProgressReportValue(float value);

enum class ProgressButton { kStop, kStopDisabled, kOk };

enum class CloseBoxAction {
    kToggleHidden,  // hidden processing: the close box only hides the sheet
    kCancel,        // acts as the stop button
    kPressOk,       // a finished run: closing confirms, so the waiter goes on
    kNothing,       // stop disabled: the run is in its last phase or cancelling
};

class ProgressSheetState {
public:
    // A new show: bar at 0, stop button enabled.
    void Reset();

    // Applies the value when it moves the bar forward; 0 and below, a value
    // that is not a number, and one not above the current value change
    // nothing. Answers whether it was applied.
    bool AdvanceBar(float value);
    float Bar() const { return m_bar; }

    ProgressButton Button() const { return m_button; }
    void DisableStop();
    // The run is over: the button becomes OK until it is pressed.
    void BeginWaitForOk();
    // Answers whether a waiter was released; a second press, or one with no
    // one waiting, answers false.
    bool PressOk();

    CloseBoxAction CloseBox(bool hiddenProcessing) const;

private:
    float m_bar = 0.0f;
    ProgressButton m_button = ProgressButton::kStop;
    bool m_waiting = false;
};

}  // namespace FrontEnd
