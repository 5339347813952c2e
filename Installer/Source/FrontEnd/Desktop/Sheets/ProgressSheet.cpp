#include "FrontEnd/Desktop/Sheets/ProgressSheet.h"

#include "FrontEnd/Desktop/Views/CustomWindow.h"
#include "FrontEnd/Desktop/Views/RolloverImageButton.h"
#include "FrontEnd/Desktop/Views/VHProgress.h"
#include "SymbolTable.h"

#include <gdk/gdkkeysyms.h>

namespace FrontEnd {

ProgressSheet::ProgressSheet(DesktopController& controller, ProgressSheetEngine& engine)
    : m_controller(controller), m_engine(engine)
{
    Build();
}

ProgressSheet::~ProgressSheet()
{
    if (m_window != nullptr)
        gtk_widget_destroy(m_window);
    if (m_returnKey != nullptr)
        g_object_unref(m_returnKey);
}

void ProgressSheet::Build()
{
    m_window = CustomWindowNew();
    g_object_ref_sink(m_window);
    GtkWidget* layout = gtk_overlay_new();
    m_background = gtk_image_new();
    gtk_container_add(GTK_CONTAINER(layout), m_background);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_widget_set_valign(column, GTK_ALIGN_END);
    gtk_container_set_border_width(GTK_CONTAINER(column), 16);
    m_bar = VHProgressNew();
    gtk_widget_set_size_request(m_bar, 360, 20);
    m_text = gtk_label_new("");
    gtk_label_set_use_markup(GTK_LABEL(m_text), FALSE);
    gtk_label_set_ellipsize(GTK_LABEL(m_text), PANGO_ELLIPSIZE_MIDDLE);
    m_button = RolloverImageButtonNew("");
    gtk_widget_set_halign(m_button, GTK_ALIGN_END);
    gtk_box_pack_start(GTK_BOX(column), m_bar, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), m_text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(column), m_button, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(layout), column);
    gtk_container_add(GTK_CONTAINER(m_window), layout);
    gtk_widget_show_all(layout);
    g_signal_connect(m_button, "clicked", G_CALLBACK(&ProgressSheet::OnClicked), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&ProgressSheet::OnDelete), this);
    m_returnKey = gtk_accel_group_new();
}

void ProgressSheet::SetButton(const char* images, bool enabled, bool returnKey)
{
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(m_button);
    RolloverImageButtonSetImagesWithFilename(button, images);
    RolloverImageButtonSetEnabled(button, enabled);
    // Return presses the button only while it is the OK button.
    if (returnKey && !m_returnAttached) {
        gtk_widget_add_accelerator(m_button, "clicked", m_returnKey, GDK_KEY_Return, GdkModifierType(0),
                                   GTK_ACCEL_VISIBLE);
        gtk_window_add_accel_group(GTK_WINDOW(m_window), m_returnKey);
        m_returnAttached = true;
    } else if (!returnKey && m_returnAttached) {
        gtk_widget_remove_accelerator(m_button, m_returnKey, GDK_KEY_Return, GdkModifierType(0));
        gtk_window_remove_accel_group(GTK_WINDOW(m_window), m_returnKey);
        m_returnAttached = false;
    }
}

void ProgressSheet::Show()
{
    m_state.Reset();
    m_release = nullptr;
    // A missing skin image leaves that image empty; the sheet still works.
    m_backgroundImage = Varnholt::Skin::SkinImageNamed("main_backgnd.png", true);
    gtk_image_set_from_pixbuf(GTK_IMAGE(m_background), m_backgroundImage.Pixbuf());
    VHProgress* bar = VH_PROGRESS(m_bar);
    VHProgressSetProgressImage(bar, Varnholt::Skin::SkinImageNamed("progressbar.png", true),
                               Varnholt::Skin::SkinImageNamed("progressbar_empty.png", true));
    VHProgressSetSpace(bar, 13.0f, 13.0f);
    VHProgressSetRange(bar, 0.0, 1.0);
    VHProgressSetProgress(bar, 0.0);
    gtk_window_set_title(GTK_WINDOW(m_window), ToGtkText(GetProductTitle()).c_str());
    gtk_label_set_text(GTK_LABEL(m_text), ToGtkText(InstallerLocalization.Substitute("{PreparingToInstall}")).c_str());
    SetButton("btn_cancel", true, false);
    m_controller.SetProgressSheet(m_window);
    if (!m_shown) {
        m_controller.BeginSheet(m_window);
        m_shown = true;
    }
    if (m_engine.IsHiddenProcessing())
        m_controller.ShowToggle();
}

void ProgressSheet::Hide()
{
    if (!m_shown)
        return;
    m_shown = false;
    m_controller.SetProgressSheet(nullptr);
    m_controller.EndSheet(m_window);
}

void ProgressSheet::UpdateBar(float value)
{
    if (!m_state.AdvanceBar(value))
        return;
    VHProgressSetProgress(VH_PROGRESS(m_bar), value);
    m_engine.ReportProgress(ProgressReportValue(value), 1000000);
}

void ProgressSheet::SetMessage(const char* text)
{
    const std::string shown = ToGtkText(text == nullptr ? "" : text);
    gtk_label_set_text(GTK_LABEL(m_text), shown.c_str());
    m_engine.ReportMessage(shown.c_str());
}

void ProgressSheet::DisableStop()
{
    m_state.DisableStop();
    if (m_state.Button() == ProgressButton::kStopDisabled)
        RolloverImageButtonSetEnabled(ROLLOVER_IMAGE_BUTTON(m_button), false);
}

void ProgressSheet::WaitForOk(std::function<void()> release)
{
    m_release = std::move(release);
    m_state.BeginWaitForOk();
    SetButton("btn_ok", true, true);
}

void ProgressSheet::PressButton()
{
    switch (m_state.Button()) {
    case ProgressButton::kStop:
        m_engine.Cancel();
        DisableStop();
        break;
    case ProgressButton::kOk:
        if (m_state.PressOk() && m_release) {
            std::function<void()> release = std::move(m_release);
            m_release = nullptr;
            release();
        }
        break;
    case ProgressButton::kStopDisabled:
        break;
    }
}

void ProgressSheet::CloseBox()
{
    switch (m_state.CloseBox(m_engine.IsHiddenProcessing())) {
    case CloseBoxAction::kToggleHidden:
        m_controller.ShowToggle();
        break;
    case CloseBoxAction::kCancel:
    case CloseBoxAction::kPressOk:
        PressButton();
        break;
    case CloseBoxAction::kNothing:
        break;
    }
}

void ProgressSheet::OnClicked(GtkButton*, gpointer sheet) { static_cast<ProgressSheet*>(sheet)->PressButton(); }

gboolean ProgressSheet::OnDelete(GtkWidget*, GdkEvent*, gpointer sheet)
{
    // The window stays up until the engine hides it, so the user sees the
    // rollback.
    static_cast<ProgressSheet*>(sheet)->CloseBox();
    return TRUE;
}

}  // namespace FrontEnd
