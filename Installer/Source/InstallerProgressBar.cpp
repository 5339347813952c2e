#include "InstallerProgressBar.h"

#include <algorithm>

#include "Seams/UIBridge.h"
#include "System/Assert/Assert.h"

InstallerProgressBar g_progressBar;

namespace
{

// The smallest forward move that is posted, as a part of the whole bar.
constexpr float k_postStep = 0.001f;

} // namespace

InstallerProgressBar::InstallerProgressBar()
{
    Reset();
}

void InstallerProgressBar::SetProgress(float x)
{
    const Range& top = m_stack.back();
    const float value = top.base + x * top.scale;
    if (!(value - m_lastPosted >= k_postStep))
        return;
    // Shown a step ahead, so the bar reaches its end once the last share
    // gets within a step of it.
    ProgressSheetUpdateBar(std::min(value + k_postStep, 1.0f), 0.0f, "");
    m_lastPosted = value;
}

void InstallerProgressBar::Push(float offset, float fraction)
{
    VARNHOLT_ASSERT(!m_stack.empty());
    const Range& top = m_stack.back();
    m_stack.push_back(Range{top.base + offset * top.scale, top.scale * fraction, false});
    SetProgress(0.0f);
}

void InstallerProgressBar::Pop()
{
    VARNHOLT_ASSERT(!m_stack.empty());
    if (m_stack.back().timed)
        m_timerEnabled = false;
    m_stack.pop_back();
    VARNHOLT_ASSERT(!m_stack.empty());
}

void InstallerProgressBar::EnableTimer()
{
    VARNHOLT_ASSERT(!m_timerEnabled);
    m_timerEnabled = true;
    m_stack.back().timed = true;
}

void InstallerProgressBar::Reset()
{
    m_stack.clear();
    m_lastPosted = 0.0f;
    m_timerEnabled = false;
    m_stack.push_back(Range{0.0f, 1.0f, false});
}

void ProgressDivider::Divide(float offset, float fraction)
{
    VARNHOLT_ASSERT(!m_isDivided);
    m_bar.Push(offset, fraction);
    m_isDivided = true;
}

void ProgressDivider::Undivide()
{
    if (!m_isDivided)
        return;
    m_bar.Pop();
    m_isDivided = false;
}
