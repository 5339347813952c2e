#include "FrontEnd/Desktop/Sheets/WebSheet.h"

#include "FrontEnd/Desktop/Views/CustomWindow.h"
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
    m_window = CustomWindowNew();
    g_object_ref_sink(m_window);
    // Its close button ends it; the close box would mean nothing more.
    gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(column), 12);
    gtk_container_add(GTK_CONTAINER(m_window), column);

    m_view = std::make_unique<WebView>(WebViewPolicy::kOpenExternallyButOwnDocument);
    gtk_widget_set_size_request(m_view->Widget(), k_pageWidth, k_pageHeight);
    gtk_box_pack_start(GTK_BOX(column), m_view->Widget(), TRUE, TRUE, 0);

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    m_close = gtk_button_new_with_label(ToGtkText(StripAccelerator(LocalizedFormat("{OK}"))).c_str());
    gtk_container_add(GTK_CONTAINER(buttons), m_close);
    gtk_box_pack_end(GTK_BOX(column), buttons, FALSE, FALSE, 0);
    g_signal_connect(m_close, "clicked", G_CALLBACK(&WebSheet::OnClose), this);
    gtk_widget_show_all(column);
}

WebSheet::~WebSheet()
{
    if (m_shown)
        m_controller.EndSheet(m_window);
    m_view.reset();
    gtk_widget_destroy(m_window);
    g_object_unref(m_window);
}

void WebSheet::Show(const std::string& address)
{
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
    m_shown = false;
    m_controller.EndSheet(m_window);
}

void WebSheet::OnClose(GtkButton*, gpointer sheet) { static_cast<WebSheet*>(sheet)->ClickClose(); }

}  // namespace FrontEnd
