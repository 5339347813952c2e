/*
 * Builds the GTK main window with its menu and tracks the sheets shown over it. Closing the
 * window, picking the menu item and pressing Ctrl+Q all end in RequestQuit, which asks
 * IsQuitAllowed and then either beeps or runs the terminate function. That answer rests on the
 * engine's busy state and on the count that BeginSheet raises and EndSheet lowers, so the two
 * calls must be paired. BuildWindows comes before the first sheet, as BeginSheet takes the parent
 * window and the Ctrl+Q group from it.
 */
#include "FrontEnd/Desktop/DesktopController.h"

#include <algorithm>
#include <atomic>

#include "FrontEnd/Desktop/Views/InstallerView.h"
#include "FrontEnd/SheetTexts.h"
#include "System/Assert/Assert.h"

namespace FrontEnd {

namespace {

// Relaxed order is enough, since the number guards no other data.
std::atomic<unsigned> g_beeps{0};

// The items of the application menu: a '*' stands for the bundle name.
const char* const k_applicationMenuItems[] = {"Quit *"};

}  // namespace

// Only the first two stars matter: with the name "X", "Quit *" gives "Quit X", and "A*B*C" gives
// "AXB", dropping the second star and what follows it.
std::string ExpandMenuTitle(const std::string& title, const std::string& bundleName)
{
    const std::size_t star = title.find('*');
    if (star == std::string::npos)
        return title;
    // In "A*B*C" the stars are at 1 and 3, so the length is 3 - 1 - 1 = 1 and the piece is "B";
    // without a second star the rest of the title is taken.
    const std::size_t second = title.find('*', star + 1);
    const std::string after =
        title.substr(star + 1, second == std::string::npos ? std::string::npos : second - star - 1);
    return title.substr(0, star) + bundleName + after;
}

std::string ToGtkText(const std::string& text)
{
    // GLib returns a new buffer, so it is copied into the string and then freed here.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

void Beep()
{
    // Counted before the display is looked up, so a beep counts even where there is no display to
    // sound it.
    g_beeps.fetch_add(1, std::memory_order_relaxed);
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_beep(display);
}

unsigned BeepCount() { return g_beeps.load(std::memory_order_relaxed); }

DesktopController::~DesktopController()
{
    // Destroying the window takes the menu bar and view packed in it along; the accelerator group
    // has its own reference, released separately below.
    if (m_window != nullptr)
        gtk_widget_destroy(m_window);
    if (m_accelerators != nullptr)
        g_object_unref(m_accelerators);
}

void DesktopController::BuildWindows(const std::string& bundleName)
{
    const std::string name = ToGtkText(bundleName);
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(m_window), name.c_str());
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&OnMainWindowDelete), this);

    m_accelerators = gtk_accel_group_new();
    GtkAccelGroup* accelerators = m_accelerators;
    gtk_window_add_accel_group(GTK_WINDOW(m_window), accelerators);

    GtkWidget* bar = gtk_menu_bar_new();
    m_applicationItem = gtk_menu_item_new_with_label(name.c_str());
    GtkWidget* applicationItem = m_applicationItem;
    m_menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(m_menu), accelerators);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(applicationItem), m_menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), applicationItem);
    for (const char* title : k_applicationMenuItems) {
        GtkWidget* item = gtk_menu_item_new_with_label(ToGtkText(ExpandMenuTitle(title, bundleName)).c_str());
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
        // The last item of the table becomes the quit item, which gets Ctrl+Q and the quit
        // handler, so an entry added after it would take both over.
        m_quitItem = item;
    }
    gtk_widget_add_accelerator(m_quitItem, "activate", accelerators, GDK_KEY_q, GDK_CONTROL_MASK,
                               GTK_ACCEL_VISIBLE);
    g_signal_connect(m_quitItem, "activate", G_CALLBACK(&OnQuitActivate), this);
    g_signal_connect(m_menu, "show", G_CALLBACK(&OnMenuShow), this);
    g_signal_connect(m_menu, "hide", G_CALLBACK(&OnMenuHide), this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    GtkWidget* view = InstallerViewNew();
    gtk_widget_set_size_request(view, 400, 120);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), box);
    // Shows the contents only; the window itself stays hidden until the caller shows it.
    gtk_widget_show_all(box);
}

void DesktopController::BeginSheet(GtkWidget* sheet)
{
    ++m_quitDisabled;
    m_sheets.push_back(sheet);
    GtkWindow* window = GTK_WINDOW(sheet);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (m_window != nullptr)
        gtk_window_set_transient_for(window, GTK_WINDOW(m_window));
    // Ctrl+Q reaches the gate from the sheet that has the focus too.
    GSList* groups = gtk_accel_groups_from_object(G_OBJECT(sheet));
    // A sheet that is begun again still carries the group from its first time and must not get it
    // twice.
    if (m_accelerators != nullptr && g_slist_find(groups, m_accelerators) == nullptr)
        gtk_window_add_accel_group(window, m_accelerators);
    gtk_widget_show(sheet);
    gtk_window_present(window);
}

void DesktopController::EndSheet(GtkWidget* sheet)
{
    gtk_widget_hide(sheet);
    // The other sheets keep their order, so the one begun before this becomes the current sheet
    // again.
    m_sheets.erase(std::remove(m_sheets.begin(), m_sheets.end(), sheet), m_sheets.end());
    --m_quitDisabled;
    // Begin and end come in pairs; the report names the count as it is
    // known.
    if (m_quitDisabled < 0) {
        Varnholt::Error::AssertionFailed("s_quitDisabled >= 0", __FILE__, __LINE__);
        // Left at -1, the next BeginSheet would only reach 0 and quitting would be allowed under
        // an open sheet.
        m_quitDisabled = 0;
    }
}

bool DesktopController::IsQuitAllowed() const
{
    // The qualifier is needed: inside the class the plain name finds this member, which takes no
    // arguments.
    return FrontEnd::IsQuitAllowed(m_engine.IsInstallThreadBusy(), m_quitDisabled);
}

bool DesktopController::RequestQuit()
{
    if (!IsQuitAllowed()) {
        Beep();
        return false;
    }
    if (m_terminate)
        m_terminate();
    return true;
}

void DesktopController::ShowToggle()
{
    if (m_progressSheet == nullptr)
        return;
    // Showing and hiding here leaves the sheet count alone, so a counted sheet hidden this way
    // still blocks quitting.
    if (gtk_widget_get_visible(m_progressSheet)) {
        gtk_widget_hide(m_progressSheet);
        return;
    }
    gtk_widget_show(m_progressSheet);
    gtk_window_present(GTK_WINDOW(m_progressSheet));
}

void DesktopController::MiniaturizeWindow()
{
    if (m_window != nullptr)
        gtk_window_iconify(GTK_WINDOW(m_window));
}

void DesktopController::WakeUp()
{
    // The visibility test matters because presenting a hidden window would show it.
    if (m_window != nullptr && gtk_widget_get_visible(m_window))
        gtk_window_present(GTK_WINDOW(m_window));
    for (GtkWidget* sheet : m_sheets) {
        if (gtk_widget_get_visible(sheet))
            gtk_window_present(GTK_WINDOW(sheet));
    }
}

gboolean DesktopController::OnMainWindowDelete(GtkWidget*, GdkEvent*, gpointer controller)
{
    static_cast<DesktopController*>(controller)->RequestQuit();
    // TRUE also keeps GTK from destroying the window, so m_window stays valid after a refused
    // quit.
    return TRUE;  // the window stays; an allowed quit ends the program
}

void DesktopController::OnQuitActivate(GtkMenuItem*, gpointer controller)
{
    static_cast<DesktopController*>(controller)->RequestQuit();
}

// The item is enabled exactly when quitting is allowed, as the menu opens.
void DesktopController::OnMenuShow(GtkWidget*, gpointer controller)
{
    DesktopController& self = *static_cast<DesktopController*>(controller);
    gtk_widget_set_sensitive(self.m_quitItem, self.IsQuitAllowed());
}

// Closed again, the item takes Ctrl+Q, so a refused quit beeps as the menu
// item would.
void DesktopController::OnMenuHide(GtkWidget*, gpointer controller)
{
    DesktopController& self = *static_cast<DesktopController*>(controller);
    gtk_widget_set_sensitive(self.m_quitItem, TRUE);
}

}  // namespace FrontEnd
