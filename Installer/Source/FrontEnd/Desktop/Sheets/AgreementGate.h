// What the agreement sheet decides without its widgets: whether the first
// button (agree) may be pressed yet, which text stands under the licence,
// and when the page's scroll position has to be read.
//
// With the scroll-to-end gate on, agreeing waits until the user has seen the
// end of the licence. Only a licence that has loaded can open the gate: one
// that failed to load keeps it closed, and one that fits without scrolling
// opens it on the first reading after its load, since its end is in sight.
#pragma once

namespace FrontEnd {

enum class AgreementText {
    kNone,          // gate off: the field stays empty
    kScrollToEnd,   // "{ScrollToEnd}"
    kConfirm,       // "{ConfirmAgreement}": the end has been seen
};

// How close to the bottom, in CSS pixels, counts as the end: fractional
// scroll positions rarely land exactly on it.
constexpr double k_agreementEndSlack = 1.0;

class AgreementGate {
public:
    // A new show. With the gate on, the first button waits for the end.
    void Begin(bool scrollToEnd);

    // The licence's load has finished; ok is false when it failed.
    void DocumentLoaded(bool ok);

    // Whether the scroll position has to be read: the gate is closed and
    // there is a loaded licence to read it from.
    bool WantsReading() const { return m_closed && m_loaded && !m_finished; }
    // Whether the timer that takes the readings has anything left to do.
    bool WantsTimer() const { return m_closed && !m_finished; }

    // A reading: the distance left to the bottom of the page, in CSS
    // pixels. Answers whether this reading opened the gate. A reading that
    // is not a number, or that arrives while no reading is wanted (the
    // load failed, the sheet was answered), changes nothing.
    bool Reading(double distanceToEnd);

    bool FirstButtonEnabled() const { return !m_closed; }
    AgreementText Text() const { return m_text; }

    // Either button. Answers false for a press after the sheet was
    // answered, so the callback runs once.
    bool Finish();
    bool IsFinished() const { return m_finished; }

private:
    bool m_closed = false;
    bool m_loaded = false;
    bool m_finished = true;
    AgreementText m_text = AgreementText::kNone;
};

}  // namespace FrontEnd
