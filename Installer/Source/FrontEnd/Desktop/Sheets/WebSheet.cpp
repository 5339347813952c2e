/*
 * Shows one web page in a sheet whose window and view are built once and reused. Show loads an
 * address and begins the sheet if it is not up; the button ends it through ClickClose. m_shown
 * pairs each BeginSheet with one EndSheet, including in the destructor.
 */
#include "FrontEnd/Desktop/Sheets/WebSheet.h"

#include "FrontEnd/Desktop/Sheets/PageSheetLayout.h"
#include "FrontEnd/Desktop/Views/WebView.h"
#include "FrontEnd/SheetTexts.h"
#include "InstallerStatus.h"

namespace FrontEnd {

namespace {

constexpr int k_pageWidth = 560;
constexpr int k_pageHeight = 420;

}  // namespace

WebSheet::WebSheet(DesktopController& controller) : m_controller(controller)
{
    m_view = std::make_unique<WebView>(WebViewPolicy::kOpenExternallyButOwnDocument);
    PageSheetLayout layout = NewPageSheet(m_view->Widget(), k_pageWidth, k_pageHeight);
    m_window = layout.window;
    m_close = gtk_button_new_with_label(ToGtkText(StripAccelerator(LocalizedFormat("{OK}"))).c_str());
    gtk_container_add(GTK_CONTAINER(layout.buttons), m_close);
    g_signal_connect(m_close, "clicked", G_CALLBACK(&WebSheet::OnClose), this);
    gtk_widget_show_all(layout.column);
}

WebSheet::~WebSheet()
{
    if (m_shown)
        m_controller.EndSheet(m_window);
    // The view goes first: it takes its widget out of the window itself.
    m_view.reset();
    DestroyPageSheet(m_window);
}

void WebSheet::Show(const std::string& address)
{
    // Loading comes before the check, so a call on an open sheet just changes its page.
    m_view->Load(address);
    if (m_shown)
        return;
    m_shown = true;
    m_controller.BeginSheet(m_window);
}

void WebSheet::ClickClose()
{
    if (!m_shown)
        return;
    // Cleared first, so a nested or repeated close does not end the sheet twice.
    m_shown = false;
    m_controller.EndSheet(m_window);
}

void WebSheet::OnClose(GtkButton*, gpointer sheet) { static_cast<WebSheet*>(sheet)->ClickClose(); }

}  // namespace FrontEnd
