// The layout the agreement and web sheets share: a sheet window with a
// page on top and a row of buttons at the bottom right. The window has no
// close box: these sheets are answered by their buttons only. Main thread.
#pragma once

#include <gtk/gtk.h>

namespace FrontEnd {

struct PageSheetLayout {
    GtkWidget* window = nullptr;  // holds a reference of its own
    GtkWidget* column = nullptr;  // what goes between page and buttons
    GtkWidget* buttons = nullptr;
};

// The page is shown at least width x height and grows with the window, in
// a thin frame.
PageSheetLayout NewPageSheet(GtkWidget* page, int width, int height);

// Destroys the layout's window and drops its reference; null is ignored.
void DestroyPageSheet(GtkWidget* window);

}  // namespace FrontEnd
