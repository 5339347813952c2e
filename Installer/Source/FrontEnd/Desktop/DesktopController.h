// The desktop front end's controller: the main window with its application
// menu, the count of shown sheets, the one gate every way of quitting goes
// through, and the window calls of the bridge (wake, show/hide of the
// progress sheet, iconify). Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace FrontEnd {

// What the controller asks of the install engine. The program passes the
// engine itself (DesktopProgram.h); tests pass a scripted one.
class DesktopEngine {
public:
    virtual ~DesktopEngine() = default;
    virtual bool IsInstallThreadBusy() = 0;
    virtual bool IsHiddenProcessing() = 0;
};

// A menu item title with the bundle name in place of its '*': field 0 of
// the title split at '*', the name, then field 1; a title without '*' is
// unchanged.
std::string ExpandMenuTitle(const std::string& title, const std::string& bundleName);
// Text for a GTK widget: invalid UTF-8 repaired (GTK refuses it).
std::string ToGtkText(const std::string& text);

// The beep of a refused request; tests count it.
void Beep();
unsigned BeepCount();

class DesktopController {
public:
    explicit DesktopController(DesktopEngine& engine) : m_engine(engine) {}
    ~DesktopController();
    DesktopController(const DesktopController&) = delete;
    DesktopController& operator=(const DesktopController&) = delete;

    // The main window (not shown yet) with its application menu, titled
    // after the bundle name, and the inert main view.
    void BuildWindows(const std::string& bundleName);
    GtkWidget* MainWindow() const { return m_window; }
    GtkWidget* ApplicationMenuItem() const { return m_applicationItem; }
    GtkWidget* ApplicationMenu() const { return m_menu; }
    GtkWidget* QuitItem() const { return m_quitItem; }

    // Counts the sheet, centres it on the screen above the main window and
    // gives it the focus.
    void BeginSheet(GtkWidget* sheet);
    // Hides the sheet and uncounts it; with none counted the program stops
    // on the core assertion.
    void EndSheet(GtkWidget* sheet);
    int SheetCount() const { return m_quitDisabled; }
    // The sheet begun last and not yet ended, or null.
    GtkWidget* CurrentSheet() const { return m_sheets.empty() ? nullptr : m_sheets.back(); }

    bool IsQuitAllowed() const;
    // The gate: refused, one beep and nothing else; allowed, the terminate
    // function runs. Answers whether it was allowed.
    bool RequestQuit();
    void SetTerminate(std::function<void()> terminate) { m_terminate = std::move(terminate); }

    // The progress sheet the show/hide of the controlling process acts on;
    // null when none is up.
    void SetProgressSheet(GtkWidget* sheet) { m_progressSheet = sheet; }
    void ShowToggle();
    void MiniaturizeWindow();
    // A second start: the shown windows come to the front, the current
    // sheet last; hidden ones stay hidden.
    void WakeUp();

private:
    static gboolean OnMainWindowDelete(GtkWidget*, GdkEvent*, gpointer controller);
    static void OnQuitActivate(GtkMenuItem*, gpointer controller);
    static void OnMenuShow(GtkWidget*, gpointer controller);
    static void OnMenuHide(GtkWidget*, gpointer controller);

    DesktopEngine& m_engine;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_applicationItem = nullptr;
    GtkWidget* m_menu = nullptr;
    GtkAccelGroup* m_accelerators = nullptr;  // Ctrl+Q, in every window
    GtkWidget* m_quitItem = nullptr;
    GtkWidget* m_progressSheet = nullptr;
    std::vector<GtkWidget*> m_sheets;  // shown, in order
    int m_quitDisabled = 0;
    std::function<void()> m_terminate;
};

}  // namespace FrontEnd
