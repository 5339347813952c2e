// The class of the controller's main view. It is inert: it takes the focus,
// draws nothing and ignores the pointer and the keys.
#pragma once

#include <cstdint>

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define INSTALLER_TYPE_VIEW (installer_view_get_type())
G_DECLARE_FINAL_TYPE(InstallerView, installer_view, INSTALLER, VIEW, GtkDrawingArea)

G_END_DECLS

struct Vector2I {
    std::int32_t x;
    std::int32_t y;
};

GtkWidget* InstallerViewNew();
// 0.
int InstallerViewWindowHeight(InstallerView* view);
// These do nothing.
void InstallerViewSetWindowSize(InstallerView* view, const Vector2I* size);
void InstallerViewUpdateTimer(InstallerView* view);
