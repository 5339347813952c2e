#include "FrontEnd/Desktop/Sheets/DiscRequestDialog.h"

#include <utility>

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/Desktop/Views/CustomWindow.h"
#include "FrontEnd/SheetTexts.h"
#include "InstallerStatus.h"

namespace FrontEnd {

namespace {

// Twice a second: a disc the user inserts is seen soon, and a wrong one is
// out of the drive before the user wonders.
constexpr guint k_tickMilliseconds = 500;

std::string TextOrEmpty(const char* text) { return text != nullptr ? text : std::string(); }

}  // namespace

DiscRequestDialog::DiscRequestDialog(std::string volumeName, std::string checkFile, std::string displayName,
                                     VolumeSources sources)
    : m_volumeName(std::move(volumeName)),
      m_checkFile(std::move(checkFile)),
      m_displayName(std::move(displayName)),
      m_sources(std::move(sources))
{
}

DiscRequestDialog::~DiscRequestDialog()
{
    // Answered dialogs are hidden already; this only guards a dialog that
    // was destroyed on the main thread while still shown.
    if (m_timer != 0)
        g_source_remove(m_timer);
    if (m_window != nullptr)
        gtk_widget_destroy(m_window);
}

void DiscRequestDialog::Show()
{
    m_response.clear();
    m_window = CustomWindowNew();
    gtk_window_set_title(GTK_WINDOW(m_window), ToGtkText(LocalizedFormat("{Installer}")).c_str());
    gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
    // Closing the window has no answer of its own: Cancel is the way out.
    gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_container_set_border_width(GTK_CONTAINER(box), 18);
    // The display name comes from the file list: shown as plain text, never
    // as markup, and repaired where it is not UTF-8.
    const std::string prompt = LocalizedFormat("{PleaseInsertCD%s}", m_displayName.c_str());
    m_prompt = gtk_label_new(ToGtkText(prompt).c_str());
    gtk_label_set_line_wrap(GTK_LABEL(m_prompt), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(m_prompt), 50);
    gtk_box_pack_start(GTK_BOX(box), m_prompt, TRUE, TRUE, 0);

    const std::string cancel = StripAccelerator(LocalizedFormat("{Cancel}"));
    m_cancel = gtk_button_new_with_label(ToGtkText(cancel).c_str());
    gtk_widget_set_halign(m_cancel, GTK_ALIGN_END);
    g_signal_connect(m_cancel, "clicked", G_CALLBACK(OnCancel), this);
    gtk_box_pack_start(GTK_BOX(box), m_cancel, FALSE, FALSE, 0);

    gtk_container_add(GTK_CONTAINER(m_window), box);
    gtk_widget_show_all(m_window);
    gtk_window_present(GTK_WINDOW(m_window));
    m_timer = g_timeout_add(k_tickMilliseconds, &OnTick, this);
}

void DiscRequestDialog::Hide()
{
    if (m_timer != 0) {
        g_source_remove(m_timer);
        m_timer = 0;
    }
    if (m_window != nullptr) {
        gtk_widget_destroy(m_window);
        m_window = nullptr;
        m_prompt = nullptr;
        m_cancel = nullptr;
    }
}

bool DiscRequestDialog::LookForDisc()
{
    m_response = FrontEnd::InstallerFindDisc(m_volumeName.c_str(), m_checkFile.c_str(), m_sources);
    if (m_response.empty()) {
        // Out with whatever disc is in the drive: it is not the one asked
        // for. Each mount is ejected once, and without a password prompt.
        EjectOpticalVolumes(m_sources);
        return false;
    }
    Answer();
    return true;
}

gboolean DiscRequestDialog::OnTick(gpointer dialog)
{
    // Once answered, the waiting caller may destroy the dialog at once:
    // nothing of it is touched after LookForDisc found the disc. Hide has
    // removed this source by then.
    if (static_cast<DiscRequestDialog*>(dialog)->LookForDisc())
        return G_SOURCE_REMOVE;
    return G_SOURCE_CONTINUE;
}

void DiscRequestDialog::OnCancel(GtkButton*, gpointer dialog)
{
    DiscRequestDialog& self = *static_cast<DiscRequestDialog*>(dialog);
    self.m_response.clear();
    self.Answer();
}

std::string RequestDisc(BlockingDialogQueue& dialogs, const char* volumeName, const char* checkFile,
                        const char* displayName, const VolumeSources& sources)
{
    DiscRequestDialog dialog(TextOrEmpty(volumeName), TextOrEmpty(checkFile), TextOrEmpty(displayName), sources);
    dialogs.Run(dialog);
    return dialog.Response();
}

}  // namespace FrontEnd
