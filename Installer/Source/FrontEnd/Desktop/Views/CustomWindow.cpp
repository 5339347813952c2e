/*
 * Defines a GTK window type without state of its own. Its instances accept the focus and ask for
 * it when mapped, and CustomWindowNew makes them as top-level windows.
 */
#include "Installer/Source/FrontEnd/Desktop/Views/CustomWindow.h"

struct _CustomWindow {
    GtkWindow parent;
};

G_DEFINE_TYPE(CustomWindow, custom_window, GTK_TYPE_WINDOW)

static void custom_window_class_init(CustomWindowClass*) {}

static void custom_window_init(CustomWindow* window)
{
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), TRUE);
}

GtkWidget* CustomWindowNew()
{
    return GTK_WIDGET(g_object_new(CUSTOM_TYPE_WINDOW, "type", GTK_WINDOW_TOPLEVEL, nullptr));
}

bool CustomWindowCanBecomeKeyWindow(CustomWindow*)
{
    return true;
}
