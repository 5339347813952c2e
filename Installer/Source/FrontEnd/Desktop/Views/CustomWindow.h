// The window class of every sheet: a top-level GtkWindow that always accepts
// the keyboard focus, whatever its decorations.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define CUSTOM_TYPE_WINDOW (custom_window_get_type())
G_DECLARE_FINAL_TYPE(CustomWindow, custom_window, CUSTOM, WINDOW, GtkWindow)

G_END_DECLS

GtkWidget* CustomWindowNew();
// Always true.
bool CustomWindowCanBecomeKeyWindow(CustomWindow* window);
