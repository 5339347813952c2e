// The path view of the install-path sheet: a drawing area showing one line
// per folder of the destination (PathItems.h), each 24 points below and 20
// to the right of the one above, with a 20 x 20 icon and the folder's name.
// It resizes its window to fit its lines. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "FrontEnd/Desktop/Views/PathItems.h"

namespace FrontEnd {

constexpr int k_pathIconSize = 20;
constexpr int k_pathIconX = 12;
constexpr int k_pathNameX = 40;
constexpr int k_pathLineTop = 4;

class PathView {
public:
    // baseHeight: the window's height when it shows one line.
    PathView(GtkWindow* window, int baseHeight, std::unique_ptr<PathFileSystem> fileSystem);
    ~PathView();
    PathView(const PathView&) = delete;
    PathView& operator=(const PathView&) = delete;

    GtkWidget* Widget() const { return m_area; }
    void SetVisible(bool visible);
    void SetBaseHeight(int baseHeight) { m_baseHeight = baseHeight; }
    // Rebuilds the lines of "<path>/<newFolder>", resizes the window (GTK
    // keeps its top edge) and redraws.
    void SetPath(const std::string& path, const std::string& newFolder);
    const std::vector<PathItem>& Items() const { return m_items; }

private:
    static gboolean OnDraw(GtkWidget* widget, cairo_t* cr, gpointer view);
    void Draw(cairo_t* cr) const;

    GtkWindow* m_window;
    GtkWidget* m_area;
    int m_baseHeight;
    std::unique_ptr<PathFileSystem> m_fileSystem;
    std::vector<PathItem> m_items;
};

}  // namespace FrontEnd
