/*
 * Registers a drawing-area type that can hold the focus but has no behaviour of its own. The class
 * setup replaces the draw, button and key handlers with stubs whose return values decide whether
 * GTK passes the event on.
 */
#include "Installer/Source/FrontEnd/Desktop/Views/InstallerView.h"

struct _InstallerView {
    GtkDrawingArea parent;
};

G_DEFINE_TYPE(InstallerView, installer_view, GTK_TYPE_DRAWING_AREA)

namespace {

gboolean DrawNothing(GtkWidget*, cairo_t*)
{
    return TRUE;
}

gboolean IgnoreButton(GtkWidget*, GdkEventButton*)
{
    // TRUE marks the click as handled, so it goes no further up to the parent widgets.
    return TRUE;
}

gboolean IgnoreKey(GtkWidget*, GdkEventKey*)
{
    // FALSE leaves the key unhandled, so the view's parents can still act on it.
    return FALSE;
}

}  // namespace

static void installer_view_class_init(InstallerViewClass* klass)
{
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->draw = DrawNothing;
    widget->button_press_event = IgnoreButton;
    widget->button_release_event = IgnoreButton;
    widget->key_press_event = IgnoreKey;
}

static void installer_view_init(InstallerView* view)
{
    gtk_widget_set_can_focus(GTK_WIDGET(view), TRUE);
    gtk_widget_set_app_paintable(GTK_WIDGET(view), TRUE);
}

GtkWidget* InstallerViewNew()
{
    return GTK_WIDGET(g_object_new(INSTALLER_TYPE_VIEW, nullptr));
}

int InstallerViewWindowHeight(InstallerView*)
{
    return 0;
}

void InstallerViewSetWindowSize(InstallerView*, const Vector2I*) {}

void InstallerViewUpdateTimer(InstallerView*) {}
