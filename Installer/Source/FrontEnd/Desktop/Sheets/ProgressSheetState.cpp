/*
 * Holds the progress sheet's rules as plain values, so they work without a window. Reset starts a
 * show, AdvanceBar lets the bar only rise, and the button goes from stop, perhaps through
 * disabled, to OK. The waiting flag is separate from the button, because OK stays on display after
 * its one effective press.
 */
#include "FrontEnd/Desktop/Sheets/ProgressSheetState.h"

namespace FrontEnd {

std::int32_t ProgressReportValue(float value)
{
    // Kept in float on purpose: the constant 0.499999 in single precision is
    // what makes 0.125 report 12 percent.
    const float percent = value * 100.0f + 0.499999f;
    // The cast cuts off the fraction: 0.126 gives about 13.1, so 13 and then 130000.
    return static_cast<std::int32_t>(percent) * 10000;
}

void ProgressSheetState::Reset()
{
    m_bar = 0.0f;
    m_button = ProgressButton::kStop;
    m_waiting = false;
}

bool ProgressSheetState::AdvanceBar(float value)
{
    // Written so that NaN fails both tests.
    if (!(value > 0.0f) || !(value > m_bar))
        return false;
    m_bar = value;
    return true;
}

void ProgressSheetState::DisableStop()
{
    // Only an enabled stop button changes; OK must not turn back into a disabled stop.
    if (m_button == ProgressButton::kStop)
        m_button = ProgressButton::kStopDisabled;
}

void ProgressSheetState::BeginWaitForOk()
{
    m_button = ProgressButton::kOk;
    m_waiting = true;
}

bool ProgressSheetState::PressOk()
{
    if (!m_waiting)
        return false;
    m_waiting = false;
    return true;
}

CloseBoxAction ProgressSheetState::CloseBox(bool hiddenProcessing) const
{
    if (hiddenProcessing)
        return CloseBoxAction::kToggleHidden;
    // Once OK has been pressed this is false, and the close box then does nothing.
    if (m_waiting)
        return CloseBoxAction::kPressOk;
    if (m_button == ProgressButton::kStop)
        return CloseBoxAction::kCancel;
    return CloseBoxAction::kNothing;
}

}  // namespace FrontEnd
