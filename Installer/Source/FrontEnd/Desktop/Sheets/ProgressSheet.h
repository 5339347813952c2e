// The progress sheet: a skinned window with the product title, the skinned
// bar, one line of text and one button that first stops the install and at
// the end becomes OK. There are two such windows: the plain sheet, and the
// HTML sheet, which also shows the engine's notes page in a web view above
// the bar. Each show picks one of them as the current sheet. Main thread
// only; the bridge marshals the install thread's calls here.
#pragma once

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Sheets/ProgressSheetState.h"
#include "FrontEnd/Desktop/Views/WebView.h"
#include "Shared/SkinHandling/SkinImage.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

class CommClient;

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
    // The connected channel to the controlling process in hidden
    // processing, or null; waiting for OK sends the completion over it.
    virtual CommClient* ChannelClient() { return nullptr; }
};

// The address of a notes page: "file://<escaped POSIX path>?<locale code>",
// the code percent-encoded as a query value, so neither the path nor the
// product data can change which file is loaded.
std::string NotesPageAddress(const std::string& page, const std::string& localeCode);

class ProgressSheet {
public:
    ProgressSheet(DesktopController& controller, ProgressSheetEngine& engine);
    ~ProgressSheet();
    ProgressSheet(const ProgressSheet&) = delete;
    ProgressSheet& operator=(const ProgressSheet&) = delete;

    // Picks the HTML sheet for a page path, else the plain sheet; resets
    // title, bar, text and button, and begins the sheet.
    void Show(const std::string& page = std::string());
    void Hide();
    void UpdateBar(float value);
    void SetMessage(const char* text);
    void DisableStop();
    // The button becomes OK; release runs once, on the first press. In
    // hidden processing the completion is sent to the controlling process
    // on a worker, and its reply (any reply) presses OK.
    void WaitForOk(std::function<void()> release);
    // The close box, as the window's delete event gives it.
    void CloseBox();
    // When the button is OK, presses it as a click would (a termination
    // signal answers for the user); false while the button is stop.
    bool AnswerOk();

    // The current sheet's widgets.
    GtkWidget* Window() const { return m_current->window; }
    GtkWidget* Bar() const { return m_current->bar; }
    GtkWidget* Text() const { return m_current->text; }
    GtkWidget* Button() const { return m_current->button; }
    bool IsHtmlSheet() const { return m_current == &m_html; }
    // Each window by kind, and the HTML sheet's web view (null until the
    // HTML sheet is first shown) and its box.
    GtkWidget* SheetWindow(bool html) const { return html ? m_html.window : m_plain.window; }
    WebView* NotesView() const { return m_webView.get(); }
    GtkWidget* NotesBox() const { return m_html.webBox; }
    const ProgressSheetState& State() const { return m_state; }

private:
    // One window with its controls.
    struct SheetSet {
        GtkWidget* window = nullptr;
        GtkWidget* background = nullptr;
        GtkWidget* bar = nullptr;
        GtkWidget* text = nullptr;
        GtkWidget* button = nullptr;
        GtkWidget* webBox = nullptr;  // the HTML sheet only
        GtkAccelGroup* returnKey = nullptr;
        bool returnAttached = false;
    };

    void Build(SheetSet& set, bool html);
    void LoadSkin(bool html);
    void ShowPage(const std::string& page);
    void SetButton(const char* images, bool enabled, bool returnKey);
    void PressButton();
    void SendCompletion(CommClient* client);
    void JoinCompletion();
    static gboolean OnCompletionReplied(gpointer sheet);
    static void OnClicked(GtkButton*, gpointer sheet);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer sheet);

    DesktopController& m_controller;
    ProgressSheetEngine& m_engine;
    ProgressSheetState m_state;
    std::function<void()> m_release;
    SheetSet m_plain;
    SheetSet m_html;
    SheetSet* m_current = &m_plain;
    std::unique_ptr<WebView> m_webView;
    Varnholt::Skin::SkinImage m_backgroundImage;
    // The window begun as a sheet, or null.
    GtkWidget* m_shownWindow = nullptr;
    // The worker that sends the completion, and the main-loop source its
    // reply added (null: none).
    std::thread m_completion;
    std::atomic<GSource*> m_completionSource{nullptr};
};

}  // namespace FrontEnd
