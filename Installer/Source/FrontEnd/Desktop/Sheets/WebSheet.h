// The web sheet: a page at an address and a close button that ends the
// sheet. No path of the installer shows it; it is kept small. Links in its
// page open in the user's browser, as in the agreement. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "FrontEnd/Desktop/DesktopController.h"

namespace FrontEnd {

class WebView;

class WebSheet {
public:
    explicit WebSheet(DesktopController& controller);
    ~WebSheet();
    WebSheet(const WebSheet&) = delete;
    WebSheet& operator=(const WebSheet&) = delete;

    // Loads the address (an address, not a file path) and shows the sheet.
    void Show(const std::string& address);
    void ClickClose();

    GtkWidget* Window() const { return m_window; }
    GtkWidget* CloseButton() const { return m_close; }
    WebView& View() const { return *m_view; }
    bool IsShown() const { return m_shown; }

private:
    static void OnClose(GtkButton*, gpointer sheet);

    DesktopController& m_controller;
    std::unique_ptr<WebView> m_view;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_close = nullptr;
    bool m_shown = false;
};

}  // namespace FrontEnd
