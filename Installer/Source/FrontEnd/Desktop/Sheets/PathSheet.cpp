/*
 * Runs the install-path sheet from showing it to handing the engine its answer. Show builds the
 * widgets on first use and then refills them. Every folder, preset or picked, goes through
 * SetFolder, which updates the path view and the free space and lets Validate decide whether
 * Install can be pressed. Both closing buttons end in Finish, which takes the sheet down before it
 * runs the callback.
 */
#include "FrontEnd/Desktop/Sheets/PathSheet.h"

#include <climits>
#include <cstdlib>

#include "FrontEnd/Desktop/Sheets/PathSheetCheck.h"
#include "FrontEnd/Desktop/Views/CustomWindow.h"
#include "FrontEnd/PlatformQueries.h"
#include "FrontEnd/SheetTexts.h"
#include "InstallerStatus.h"
#include "StringUtilities.h"
#include "SymbolTable.h"
#include "System/File/FileStack.h"

namespace FrontEnd {

namespace {

// The reference is substituted first because the accelerator mark to be removed sits in the
// localised text, not in the reference.
std::string ButtonTitle(const char* reference) { return ToGtkText(StripAccelerator(InstallerLocalization.Substitute(reference))); }

GtkWidget* NewLabel(const std::string& text)
{
    GtkWidget* label = gtk_label_new(ToGtkText(text).c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    return label;
}

}  // namespace

std::string CanonicalFolder(const std::string& folder)
{
    char resolved[PATH_MAX];
    // realpath fails for a folder that doesn't exist or can't be reached; the text then comes back
    // unchanged. If /home/games links to /mnt/games, the result is /mnt/games.
    if (realpath(folder.c_str(), resolved) == nullptr)
        return folder;
    return resolved;
}

GtkWidget* NewFolderChooserDialog(GtkWindow* parent, const std::string& start)
{
    // The null after the last response ends GTK's variable argument list of button titles and
    // responses.
    GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    ButtonTitle("{Cancel}").c_str(), GTK_RESPONSE_CANCEL,
                                                    ButtonTitle("{Choose}").c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    gtk_file_chooser_set_create_folders(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, start.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

bool RunFolderChooser(GtkWindow* parent, const std::string& start, std::string& chosen)
{
    GtkWidget* dialog = NewFolderChooserDialog(parent, start);
    bool accepted = false;
    // gtk_dialog_run spins a nested main loop, so other events are handled while this call waits.
    // Closing the dialog gives a response other than ACCEPT and so counts as a cancel, with chosen
    // left untouched.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        // GTK returns null when the selection has no local path; that also counts as not accepted.
        // Otherwise the string is ours to free.
        if (folder != nullptr) {
            chosen = CanonicalFolder(folder);
            accepted = true;
            g_free(folder);
        }
    }
    gtk_widget_destroy(dialog);
    return accepted;
}

PathSheet::PathSheet(DesktopController& controller, FolderChooser chooser, std::unique_ptr<PathFileSystem> fileSystem)
    : m_controller(controller), m_chooser(std::move(chooser)), m_pendingFileSystem(std::move(fileSystem))
{
}

// A sheet destroyed while shown is ended without running the callback, so the engine gets no
// answer from it. The view goes before the window because it was built on that window and its
// widget sits inside it.
PathSheet::~PathSheet()
{
    if (m_shown)
        m_controller.EndSheet(m_window);
    m_view.reset();
    if (m_window != nullptr)
        gtk_widget_destroy(m_window);
}

// Runs once per sheet: the file system is moved into the view here and isn't there for a second
// build. The labels start empty, and Show fills them.
void PathSheet::Build()
{
    m_window = CustomWindowNew();
    gtk_window_set_deletable(GTK_WINDOW(m_window), FALSE);
    // The user can't resize the window, so its height follows its content, such as a path view
    // that needs more lines.
    gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    gtk_container_add(GTK_CONTAINER(m_window), box);

    // The product's name heads the sheet, in bold; set through attributes,
    // never markup, since the name comes from the product data.
    m_product = NewLabel("");
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(m_product), bold);
    // The label holds its own reference to the attributes, so ours is dropped.
    pango_attr_list_unref(bold);

    GtkWidget* sizes = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(sizes), 12);
    m_sizeValue = NewLabel("");
    m_freeValue = NewLabel("");
    gtk_grid_attach(GTK_GRID(sizes), NewLabel(LocalizedFormat("{MacOS_InstallationSize}")), 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(sizes), m_sizeValue, 1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(sizes), NewLabel(LocalizedFormat("{MacOS_AvailableDiskSpace}")), 0, 1, 1, 1);
    gtk_grid_attach(GTK_GRID(sizes), m_freeValue, 1, 1, 1, 1);
    m_message = NewLabel("");
    gtk_label_set_line_wrap(GTK_LABEL(m_message), TRUE);

    GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(buttons), 6);
    m_select = gtk_button_new_with_label(ButtonTitle("{SelectFolder}").c_str());
    m_cancel = gtk_button_new_with_label(ButtonTitle("{Cancel}").c_str());
    m_install = gtk_button_new_with_label(ButtonTitle("{Install}").c_str());
    gtk_container_add(GTK_CONTAINER(buttons), m_select);
    // A secondary child goes to the opposite end of the row, which keeps Select Folder apart from
    // Cancel and Install.
    gtk_button_box_set_child_secondary(GTK_BUTTON_BOX(buttons), m_select, TRUE);
    gtk_container_add(GTK_CONTAINER(buttons), m_cancel);
    gtk_container_add(GTK_CONTAINER(buttons), m_install);
    // The handlers get a bare pointer to this sheet, which stays valid because the destructor
    // destroys the window and its buttons with it.
    g_signal_connect(m_select, "clicked", G_CALLBACK(OnSelect), this);
    g_signal_connect(m_cancel, "clicked", G_CALLBACK(OnCancel), this);
    g_signal_connect(m_install, "clicked", G_CALLBACK(OnInstall), this);

    m_view = std::make_unique<PathView>(GTK_WINDOW(m_window), 0, std::move(m_pendingFileSystem));
    gtk_box_pack_start(GTK_BOX(box), m_product, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), m_view->Widget(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), sizes, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), m_message, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);
    // Only the content is made visible here; the window itself is left to BeginSheet.
    gtk_widget_show_all(box);
}

// The height for one line is the window's natural height while the view has
// one line, with the heading as this product shows it.
void PathSheet::MeasureBaseHeight()
{
    // An empty path brings the view down to one line, so a long path from an earlier showing can't
    // inflate the measurement. SetFolder puts the real path in afterwards.
    m_view->SetPath("", "");
    int natural = 0;
    gtk_widget_get_preferred_height(m_window, nullptr, &natural);
    m_view->SetBaseHeight(natural);
}

// The order matters. The name is set before measuring because a hidden or visible heading changes
// the height, and the append name and rule are stored before SetFolder because its check reads
// them. The window is handed to the controller last, once its content is complete.
void PathSheet::Show(const std::string& baseFolder, const std::string& productName, const std::string& appendFolder,
                     std::uint64_t installSize, std::int32_t folderRule, InstallSheetCallback callback)
{
    if (m_window == nullptr)
        Build();
    ShowProductName(productName);
    m_view->SetVisible(true);
    MeasureBaseHeight();
    m_callback = callback;
    m_append = ToSlashPath(appendFolder);
    m_rule = folderRule;
    gtk_label_set_text(GTK_LABEL(m_sizeValue), FormatSizeText(installSize, true).c_str());
    SetFolder(StripTrailingSeparators(ToSlashPath(baseFolder)));
    m_shown = true;
    m_controller.BeginSheet(m_window);
}

// Hidden when empty, so that a product without a name leaves no gap.
void PathSheet::ShowProductName(const std::string& productName)
{
    const std::string name = ToGtkText(productName);
    gtk_label_set_text(GTK_LABEL(m_product), name.c_str());
    gtk_widget_set_visible(m_product, !name.empty());
    gtk_window_set_title(GTK_WINDOW(m_window), name.c_str());
}

void PathSheet::SetFolder(const std::string& folder)
{
    // An empty folder stands for the root, so the view, the free-space query and the check have a
    // real path to work on.
    m_folder = folder.empty() ? "/" : folder;
    m_view->SetPath(m_folder, m_append);
    gtk_label_set_text(GTK_LABEL(m_freeValue),
                       FormatSizeText(Varnholt::File::GetFreeSpace(m_folder.c_str()), true).c_str());
    Validate();
}

// The check gives a text whether it passes or not, so the message line is always replaced and an
// old error can't linger. The game folder is looked up anew for each check.
void PathSheet::Validate()
{
    const InstallerStatus check = CheckPathSheetFolder(PathSheetChoice{m_rule, m_folder, m_append, GameFolderFromSymbols()});
    gtk_label_set_text(GTK_LABEL(m_message), ToGtkText(check.GetMessage()).c_str());
    gtk_widget_set_sensitive(m_install, PathSheetCanInstall(check));
}

void PathSheet::ClickSelectFolder()
{
    std::string chosen;
    // Cancelling the chooser keeps the current folder and its message.
    if (m_chooser(GTK_WINDOW(m_window), m_folder, chosen))
        SetFolder(chosen);
}

// Answers the engine once per Show: a second click finds m_shown false and does nothing. The
// callback is copied and cleared, and the sheet ended, before the call, so the callback may show
// this sheet again without its new state being overwritten.
void PathSheet::Finish(bool install)
{
    if (!m_shown)
        return;
    const std::string path = PathSheetInstallPath(m_folder, m_append);
    const std::string append = ToBackslashPath(m_append);
    const InstallSheetCallback callback = m_callback;
    m_callback = nullptr;
    m_shown = false;
    m_controller.EndSheet(m_window);
    m_view->SetVisible(false);
    if (callback != nullptr)
        callback(install ? path.c_str() : nullptr, append.c_str());
}

std::string PathSheet::ProductText() const { return gtk_label_get_text(GTK_LABEL(m_product)); }
std::string PathSheet::Message() const { return gtk_label_get_text(GTK_LABEL(m_message)); }
std::string PathSheet::SizeText() const { return gtk_label_get_text(GTK_LABEL(m_sizeValue)); }
std::string PathSheet::FreeSpaceText() const { return gtk_label_get_text(GTK_LABEL(m_freeValue)); }

void PathSheet::OnSelect(GtkButton*, gpointer sheet) { static_cast<PathSheet*>(sheet)->ClickSelectFolder(); }
void PathSheet::OnInstall(GtkButton*, gpointer sheet) { static_cast<PathSheet*>(sheet)->ClickInstall(); }
void PathSheet::OnCancel(GtkButton*, gpointer sheet) { static_cast<PathSheet*>(sheet)->ClickCancel(); }

}  // namespace FrontEnd
