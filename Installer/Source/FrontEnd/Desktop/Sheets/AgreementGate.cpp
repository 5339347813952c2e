/*
 * Moves the gate's flags from Begin through load and readings to one Finish.
 */
#include "FrontEnd/Desktop/Sheets/AgreementGate.h"

#include <cmath>

namespace FrontEnd {

void AgreementGate::Begin(bool scrollToEnd)
{
    m_closed = scrollToEnd;
    m_loaded = false;
    m_finished = false;
    m_text = scrollToEnd ? AgreementText::kScrollToEnd : AgreementText::kNone;
}

void AgreementGate::DocumentLoaded(bool ok) { m_loaded = ok; }

bool AgreementGate::Reading(double distanceToEnd)
{
    // NaN needs its own test, since it compares false with any slack; a distance of 0.6 opens the
    // gate, 1.5 does not.
    if (!WantsReading() || std::isnan(distanceToEnd) || distanceToEnd > k_agreementEndSlack)
        return false;
    m_closed = false;
    m_text = AgreementText::kConfirm;
    return true;
}

bool AgreementGate::Finish()
{
    if (m_finished)
        return false;
    m_finished = true;
    return true;
}

}  // namespace FrontEnd
