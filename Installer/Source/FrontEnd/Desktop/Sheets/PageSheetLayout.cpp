/*
 * Builds the window skeleton for sheets that show a page above a button row, and takes it down
 * again. The caller fills in the column and buttons and shows the window itself, since nothing is
 * shown here.
 */
#include "FrontEnd/Desktop/Sheets/PageSheetLayout.h"

#include "FrontEnd/Desktop/Views/CustomWindow.h"

namespace FrontEnd {

PageSheetLayout NewPageSheet(GtkWidget* page, int width, int height)
{
    PageSheetLayout layout;
    layout.window = CustomWindowNew();
    // GTK holds its own reference to a toplevel, so this one keeps the pointer valid until
    // DestroyPageSheet gives it back.
    g_object_ref_sink(layout.window);
    gtk_window_set_deletable(GTK_WINDOW(layout.window), FALSE);
    layout.column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(layout.column), 12);
    gtk_container_add(GTK_CONTAINER(layout.window), layout.column);

    GtkWidget* frame = gtk_frame_new(nullptr);
    gtk_widget_set_size_request(page, width, height);
    gtk_container_add(GTK_CONTAINER(frame), page);
    gtk_box_pack_start(GTK_BOX(layout.column), frame, TRUE, TRUE, 0);

    layout.buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_button_box_set_layout(GTK_BUTTON_BOX(layout.buttons), GTK_BUTTONBOX_END);
    gtk_box_set_spacing(GTK_BOX(layout.buttons), 6);
    gtk_box_pack_end(GTK_BOX(layout.column), layout.buttons, FALSE, FALSE, 0);
    return layout;
}

void DestroyPageSheet(GtkWidget* window)
{
    if (window == nullptr)
        return;
    // Destroying comes first because the extra reference keeps the object alive through it.
    gtk_widget_destroy(window);
    g_object_unref(window);
}

}  // namespace FrontEnd
