// The plain progress sheet: a skinned window with the product title, the
// skinned bar, one line of text and one button that first stops the install
// and at the end becomes OK. Main thread only; the bridge marshals the
// install thread's calls here.
#pragma once

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheetState.h"
#include "Shared/SkinHandling/SkinImage.h"

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <string>

namespace FrontEnd {

// What the sheet asks of the install engine; the program passes the engine,
// tests a recording double.
class ProgressSheetEngine {
public:
    virtual ~ProgressSheetEngine() = default;
    virtual void Cancel() = 0;
    virtual void ReportProgress(std::int32_t value, std::int32_t maximum) = 0;
    virtual void ReportMessage(const char* text) = 0;
    virtual bool IsHiddenProcessing() = 0;
};

class ProgressSheet {
public:
    ProgressSheet(DesktopController& controller, ProgressSheetEngine& engine);
    ~ProgressSheet();
    ProgressSheet(const ProgressSheet&) = delete;
    ProgressSheet& operator=(const ProgressSheet&) = delete;

    // Resets title, bar, text and button, and begins the sheet.
    void Show();
    void Hide();
    void UpdateBar(float value);
    void SetMessage(const char* text);
    void DisableStop();
    // The button becomes OK; release runs once, on the first press.
    void WaitForOk(std::function<void()> release);
    // The close box, as the window's delete event gives it.
    void CloseBox();

    GtkWidget* Window() const { return m_window; }
    GtkWidget* Bar() const { return m_bar; }
    GtkWidget* Text() const { return m_text; }
    GtkWidget* Button() const { return m_button; }
    const ProgressSheetState& State() const { return m_state; }

private:
    void Build();
    void SetButton(const char* images, bool enabled, bool returnKey);
    void PressButton();
    static void OnClicked(GtkButton*, gpointer sheet);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer sheet);

    DesktopController& m_controller;
    ProgressSheetEngine& m_engine;
    ProgressSheetState m_state;
    std::function<void()> m_release;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_background = nullptr;
    Varnholt::Skin::SkinImage m_backgroundImage;
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_text = nullptr;
    GtkWidget* m_button = nullptr;
    GtkAccelGroup* m_returnKey = nullptr;
    bool m_returnAttached = false;
    bool m_shown = false;
};

}  // namespace FrontEnd
