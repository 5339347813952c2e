// The agreement sheet: the licence page with two buttons (agree and
// disagree), and under the page a line telling the user to scroll to the
// end when agreeing has to wait for it. It is not modal, but it counts as
// shown for the quit gate until it is answered; either button ends it and
// then calls the engine back with 1 or 2. Main thread only.
//
// Links in the licence open in the user's browser; the view keeps the
// licence.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Sheets/AgreementGate.h"
#include "Seams/UIBridge.h"

namespace FrontEnd {

class WebView;

// The script that reads how far the page still is from its end, in CSS
// pixels (0 for a page that fits).
extern const char* const k_agreementDistanceScript;
// How often the gate reads the page while it is closed.
constexpr guint k_agreementReadingMilliseconds = 100;

class AgreementSheet {
public:
    explicit AgreementSheet(DesktopController& controller);
    ~AgreementSheet();
    AgreementSheet(const AgreementSheet&) = delete;
    AgreementSheet& operator=(const AgreementSheet&) = delete;

    // The licence as a '/' path; the titles are shown as given. Returns at
    // once: the callback runs when a button is pressed.
    void Show(const std::string& document, const std::string& firstTitle, const std::string& secondTitle,
              RtfSheetCallback callback, bool scrollToEnd);

    void ClickFirst() { Finish(1); }
    void ClickSecond() { Finish(2); }

    GtkWidget* Window() const { return m_window; }
    GtkWidget* FirstButton() const { return m_first; }
    GtkWidget* SecondButton() const { return m_second; }
    GtkWidget* TextField() const { return m_text; }
    WebView& View() const { return *m_view; }
    bool IsShown() const { return !m_gate.IsFinished(); }
    bool IsTimerRunning() const { return m_timer != 0; }
    // Timer ticks and answered readings of this show, so a test can wait
    // for the gate to have looked rather than for a time.
    unsigned Ticks() const { return m_ticks; }
    unsigned Readings() const { return m_readings; }

private:
    void Build();
    void ShowGate();
    void StopTimer();
    void DocumentLoaded(bool ok);
    void TakeReading();
    void Finish(int button);
    static gboolean OnTick(gpointer sheet);
    static void OnFirst(GtkButton*, gpointer sheet);
    static void OnSecond(GtkButton*, gpointer sheet);

    DesktopController& m_controller;
    AgreementGate m_gate;
    std::unique_ptr<WebView> m_view;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_first = nullptr;
    GtkWidget* m_second = nullptr;
    GtkWidget* m_text = nullptr;
    RtfSheetCallback m_callback = nullptr;
    guint m_timer = 0;
    bool m_readingPending = false;
    unsigned m_ticks = 0;
    unsigned m_readings = 0;
    // Counts the shows, so that a load or a reading that belongs to an
    // earlier show changes nothing.
    unsigned m_show = 0;
};

}  // namespace FrontEnd
