/*
 * Turns a destination path into a staircase of folder lines and paints them on a GTK drawing area.
 * SetPath drives everything: it rebuilds the items through the file-system view, sizes the area
 * and the window to the item count and queues a redraw. GTK then calls OnDraw, which hands over to
 * Draw, and that reads only the stored items, so painting asks the file-system view nothing.
 */
#include "FrontEnd/Desktop/Views/PathView.h"

#include "FrontEnd/Desktop/DesktopController.h"
#include "FrontEnd/FrontEndLog.h"

namespace FrontEnd {

PathView::PathView(GtkWindow* window, int baseHeight, std::unique_ptr<PathFileSystem> fileSystem)
    : m_window(window), m_area(gtk_drawing_area_new()), m_baseHeight(baseHeight),
      m_fileSystem(std::move(fileSystem))
{
    // Turns the widget's floating reference into one this object owns, so the area stays valid
    // even if its container drops it first.
    g_object_ref_sink(m_area);
    gtk_widget_set_size_request(m_area, -1, k_pathLineHeight + k_pathLineTop);
    g_signal_connect(m_area, "draw", G_CALLBACK(OnDraw), this);
}

PathView::~PathView()
{
    // The area can outlive this object while a container still holds it; without the disconnect,
    // its next draw would call OnDraw with a dangling pointer.
    g_signal_handlers_disconnect_by_data(m_area, this);
    g_object_unref(m_area);
}

void PathView::SetVisible(bool visible) { gtk_widget_set_visible(m_area, visible); }

void PathView::SetPath(const std::string& path, const std::string& newFolder)
{
    m_items = BuildPathItems(path, newFolder, *m_fileSystem);
    // No items still reserve one line, so the area never collapses. Three items give 24 * 3 + 4 =
    // 76.
    const int lines = m_items.empty() ? 1 : static_cast<int>(m_items.size());
    gtk_widget_set_size_request(m_area, -1, k_pathLineHeight * lines + k_pathLineTop);
    // Before the one-line height is measured the window keeps its natural
    // size.
    if (m_baseHeight > 0) {
        int width = 0;
        int height = 0;
        // Read only to pass the current width back unchanged.
        gtk_window_get_size(m_window, &width, &height);
        gtk_window_resize(m_window, width, PathViewHeight(m_baseHeight, m_items.size()));
    }
    gtk_widget_queue_draw(m_area);
}

gboolean PathView::OnDraw(GtkWidget*, cairo_t* cr, gpointer view)
{
    static_cast<PathView*>(view)->Draw(cr);
    return FALSE;
}

void PathView::Draw(cairo_t* cr) const
{
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // The context owns its font description, so a copy is resized here and freed after the loop.
    PangoFontDescription* font = pango_font_description_copy(
        pango_context_get_font_description(gtk_widget_get_pango_context(m_area)));
    pango_font_description_set_size(font, 11 * PANGO_SCALE);
    GdkRGBA colour;
    gtk_style_context_get_color(gtk_widget_get_style_context(m_area), GTK_STATE_FLAG_NORMAL, &colour);
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        const PathItem& item = m_items[i];
        const int indent = k_pathLineIndent * static_cast<int>(i);
        // For the third item, i = 2, indent is 40 and top is 4 + 48 = 52, putting the icon at x 52
        // and the name at x 80.
        const int top = k_pathLineTop + k_pathLineHeight * static_cast<int>(i);
        if (!item.icon.empty()) {
            GError* error = nullptr;
            GdkPixbuf* icon = gtk_icon_theme_load_icon(theme, item.icon.c_str(), k_pathIconSize,
                                                       GTK_ICON_LOOKUP_FORCE_SIZE, &error);
            if (icon != nullptr) {
                gdk_cairo_set_source_pixbuf(cr, icon, k_pathIconX + indent, top);
                cairo_paint(cr);
                g_object_unref(icon);
            } else {
                ::Varnholt::FrontEnd::LogDetail("The path view has no icon %s: %s", item.icon.c_str(),
                                                error != nullptr ? error->message : "no reason given");
                g_clear_error(&error);
            }
        }
        PangoLayout* layout = gtk_widget_create_pango_layout(m_area, nullptr);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, ToGtkText(item.name).c_str(), -1);
        int textHeight = 0;
        pango_layout_get_pixel_size(layout, nullptr, &textHeight);
        gdk_cairo_set_source_rgba(cr, &colour);
        // Centres the name on the icon's height, not the line's: a text 16 high starts 2 below
        // top, and one taller than 20 starts above it.
        cairo_move_to(cr, k_pathNameX + indent, top + (k_pathIconSize - textHeight) / 2);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    pango_font_description_free(font);
}

}  // namespace FrontEnd
