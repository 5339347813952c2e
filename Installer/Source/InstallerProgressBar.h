// InstallerProgressBar: turns nested partial progress into one bar value
// from 0 to 1.
//
// The engine divides a run into phases, each phase into operations, and an
// operation may divide its share again. Code doing the work reports only how
// far it is through its own share (0 to 1); the model maps that through the
// stack of enclosing shares and posts the result to the progress sheet.
// Posts are throttled to forward moves of at least a thousandth of the whole
// bar, so a run posts at most about a thousand values however often progress
// is reported; the bar never moves backwards.
//
// No lock: one thread drives the model at a time (the main thread before the
// install, the install thread during it); the bridge hands each post to the
// main thread without waiting.
#pragma once

#include <vector>

class InstallerProgressBar
{
  public:
    // Reset.
    InstallerProgressBar();

    // Maps the local value through the current share and posts it when it is
    // at least 0.001 beyond the last post.
    void SetProgress(float x);
    // Makes [offset, offset + fraction] of the current share the new share.
    void Push(float offset, float fraction);
    // Back to the enclosing share; the bottom range is never popped.
    void Pop();
    // Marks the current share timed; one share at a time.
    void EnableTimer();
    // Only the bottom range {0, 1}, nothing posted yet.
    void Reset();

    // The mapped value of the last post.
    float GetLastPosted() const { return m_lastPosted; }

  private:
    struct Range
    {
        float base;
        float scale;
        bool timed;
    };

    std::vector<Range> m_stack;
    float m_lastPosted = 0.0f;
    bool m_timerEnabled = false;
};

// Gives a share of the bar to one scope: Divide pushes it, Undivide (or the
// end of the scope) pops it again. The engine uses one per phase.
class ProgressDivider
{
  public:
    explicit ProgressDivider(InstallerProgressBar& bar) : m_bar(bar) {}
    ProgressDivider(InstallerProgressBar& bar, float offset, float fraction) : m_bar(bar)
    {
        Divide(offset, fraction);
    }
    ~ProgressDivider() { Undivide(); }
    ProgressDivider(const ProgressDivider&) = delete;
    ProgressDivider& operator=(const ProgressDivider&) = delete;

    void Divide(float offset, float fraction);
    void Undivide();

  private:
    InstallerProgressBar& m_bar;
    bool m_isDivided = false;
};

// The same scoped share, under the name the operation list's runners use.
using ProgressSection = ProgressDivider;

// The program's bar, made before main and destroyed at exit.
extern InstallerProgressBar g_progressBar;
