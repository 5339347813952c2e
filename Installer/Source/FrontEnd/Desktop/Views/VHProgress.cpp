/*
 * Computes and paints a two-image progress bar. The first half is plain arithmetic without GTK
 * calls: it turns range, position, caps and sizes into a split column and two
 * source-to-destination mappings. The widget half stores those inputs, and LayoutFor feeds them
 * with the current allocation into that arithmetic both for drawing and for
 * VHProgressCurrentLayout, so what is reported and what is painted follow the same rules. Setters
 * only store values and at most queue a redraw; the layout is worked out afresh each time.
 */
#include "Installer/Source/FrontEnd/Desktop/Views/VHProgress.h"

namespace Varnholt::FrontEnd {

float VHProgressSplit(double left, double right, double imageWidth, double minimum, double maximum,
                      double position)
{
    // Only the stretch between the caps moves with the value. With caps of 13, an image 226 wide
    // and a range of 0 to 100, position 0 gives 13, 50 gives 13 + 200 * 0.5 = 113 and 100 gives
    // 213. So the left cap always comes from the full image and the right cap from the empty one.
    // Equal minimum and maximum would divide by zero.
    const double split = left + (imageWidth - left - right) * (position - minimum) / (maximum - minimum);
    return static_cast<float>(split);
}

VHProgressLayout VHProgressComputeLayout(double left, double right, double imageWidth, double imageHeight,
                                         double minimum, double maximum, double position, double viewWidth,
                                         double viewHeight)
{
    VHProgressLayout layout;
    layout.split = VHProgressSplit(left, right, imageWidth, minimum, maximum, position);
    // Read back from the float, so both rectangles meet at exactly the split that the layout
    // reports.
    const double split = layout.split;
    // Without an image the height is 0; a scale of 1 avoids the division.
    const double scaleY = imageHeight > 0 ? viewHeight / imageHeight : 1;

    layout.full.source = {0, 0, split, imageHeight};
    layout.full.destination = {0, 0, split, viewHeight};
    layout.full.scaleX = 1;
    layout.full.scaleY = scaleY;

    // The empty image is addressed with the full image's width: both images
    // have the same size.
    layout.empty.source = {split, 0, imageWidth - split, imageHeight};
    layout.empty.destination = {split, 0, viewWidth - split, viewHeight};
    // With split 113 and an image 226 wide, a view 226 wide gives 1, while a view 326 wide gives
    // 213 / 113, about 1.88. When the split reaches the image's right edge no empty columns
    // remain, and 1 stands in for a division by zero.
    layout.empty.scaleX = imageWidth - split != 0 ? (viewWidth - split) / (imageWidth - split) : 1;
    layout.empty.scaleY = scaleY;
    return layout;
}

}  // namespace Varnholt::FrontEnd

using Varnholt::FrontEnd::VHProgressLayout;
using Varnholt::FrontEnd::VHProgressPart;
using Varnholt::Skin::SkinImage;

// The pixbufs are kept beside their surfaces because the layout takes the image size from barFull.
// ReleaseImages and VHProgressSetProgressImage replace all four together, so a surface never
// outlives its pixbuf here.
struct _VHProgress {
    GtkDrawingArea parent;
    double minimum;
    double maximum;
    double position;
    float leftSpace;
    float rightSpace;
    // Each image with the cairo surface it is drawn from.
    GdkPixbuf* barFull;
    GdkPixbuf* barEmpty;
    cairo_surface_t* fullSurface;
    cairo_surface_t* emptySurface;
};

G_DEFINE_TYPE(VHProgress, vh_progress, GTK_TYPE_DRAWING_AREA)

namespace {

void ReleaseImages(VHProgress* bar)
{
    g_clear_object(&bar->barFull);
    g_clear_object(&bar->barEmpty);
    g_clear_pointer(&bar->fullSurface, cairo_surface_destroy);
    g_clear_pointer(&bar->emptySurface, cairo_surface_destroy);
}

// The caller owns the returned surface. No pixbuf gives no surface, which OnDraw tests for.
cairo_surface_t* SurfaceOf(GdkPixbuf* pixbuf)
{
    return pixbuf ? gdk_cairo_surface_create_from_pixbuf(pixbuf, 1, nullptr) : nullptr;
}

// One part: the source rectangle of the image mapped onto the destination
// rectangle (translation, then scale), clipped to the destination.
void DrawPart(cairo_t* cr, cairo_surface_t* surface, const VHProgressPart& part)
{
    // Besides having nothing to show, a zero-sized destination would bring a zero scale, and cairo
    // puts the context into an error state for a matrix it cannot invert.
    if (part.destination.width <= 0 || part.destination.height <= 0)
        return;
    cairo_save(cr);
    cairo_rectangle(cr, part.destination.x, part.destination.y, part.destination.width, part.destination.height);
    // The clip is set while coordinates are still view pixels; after the scale below, the same
    // numbers would mean image pixels.
    cairo_clip(cr);
    cairo_translate(cr, part.destination.x, part.destination.y);
    cairo_scale(cr, part.scaleX, part.scaleY);
    // The offset is in image pixels because it follows the scale. Column c lands at destination.x
    // + scaleX * (c - source.x), so with split 113 in a 326-wide view the image edge at 226 lands
    // on 326.
    cairo_set_source_surface(cr, surface, -part.source.x, -part.source.y);
    // Edge pixels repeat instead of fading into transparency where the
    // scaled image meets the clip.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    cairo_paint_with_alpha(cr, 1.0);
    // Drops the clip and the scale, so the second part starts again from view coordinates.
    cairo_restore(cr);
}

VHProgressLayout LayoutFor(VHProgress* bar)
{
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(bar));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(bar));
    const double imageWidth = bar->barFull ? gdk_pixbuf_get_width(bar->barFull) : 0;
    const double imageHeight = bar->barFull ? gdk_pixbuf_get_height(bar->barFull) : 0;
    return Varnholt::FrontEnd::VHProgressComputeLayout(bar->leftSpace, bar->rightSpace, imageWidth, imageHeight,
                                                       bar->minimum, bar->maximum, bar->position, width, height);
}

gboolean OnDraw(GtkWidget* widget, cairo_t* cr)
{
    VHProgress* bar = VH_PROGRESS(widget);
    // The full image is required: without it nothing is painted, even if an empty image is set.
    if (!bar->fullSurface)
        return FALSE;
    const VHProgressLayout layout = LayoutFor(bar);
    DrawPart(cr, bar->fullSurface, layout.full);
    if (bar->emptySurface)
        DrawPart(cr, bar->emptySurface, layout.empty);
    return FALSE;
}

void RedrawUnlessHidden(VHProgress* bar)
{
    if (gtk_widget_get_visible(GTK_WIDGET(bar)))
        gtk_widget_queue_draw(GTK_WIDGET(bar));
}

void OnFinalize(GObject* object)
{
    ReleaseImages(VH_PROGRESS(object));
    G_OBJECT_CLASS(vh_progress_parent_class)->finalize(object);
}

}  // namespace

static void vh_progress_class_init(VHProgressClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = OnFinalize;
    GTK_WIDGET_CLASS(klass)->draw = OnDraw;
}

static void vh_progress_init(VHProgress* bar)
{
    bar->minimum = 0.0;
    bar->maximum = 100.0;
    bar->position = 0.0;
    bar->leftSpace = 0.0f;
    bar->rightSpace = 0.0f;
    bar->barFull = nullptr;
    bar->barEmpty = nullptr;
    bar->fullSurface = nullptr;
    bar->emptySurface = nullptr;
}

GtkWidget* VHProgressNew()
{
    return GTK_WIDGET(g_object_new(VH_TYPE_PROGRESS, nullptr));
}

void VHProgressSetRange(VHProgress* bar, double minimum, double maximum)
{
    // The stored position is kept, so the same value stands for another split from now on; a
    // following VHProgressSetProgress brings it to the screen.
    bar->minimum = minimum;
    bar->maximum = maximum;
}

void VHProgressSetProgress(VHProgress* bar, double value)
{
    bar->position = value;
    RedrawUnlessHidden(bar);
}

void VHProgressSetDoubleValue(VHProgress* bar, double value)
{
    VHProgressSetProgress(bar, value);
}

void VHProgressSetSpace(VHProgress* bar, float left, float right)
{
    bar->leftSpace = left;
    bar->rightSpace = right;
}

void VHProgressSetProgressImage(VHProgress* bar, const SkinImage& full, const SkinImage& empty)
{
    // Take the new references before dropping the old: the same image may be
    // passed again.
    GdkPixbuf* newFull = full.Pixbuf() ? GDK_PIXBUF(g_object_ref(full.Pixbuf())) : nullptr;
    GdkPixbuf* newEmpty = empty.Pixbuf() ? GDK_PIXBUF(g_object_ref(empty.Pixbuf())) : nullptr;
    ReleaseImages(bar);
    bar->barFull = newFull;
    bar->barEmpty = newEmpty;
    // Made after the release, which clears the surface fields and would otherwise destroy the new
    // ones.
    bar->fullSurface = SurfaceOf(newFull);
    bar->emptySurface = SurfaceOf(newEmpty);
    RedrawUnlessHidden(bar);
}

double VHProgressMaxValue(VHProgress* bar)
{
    return bar->maximum;
}

double VHProgressMinValue(VHProgress* bar)
{
    return bar->minimum;
}

double VHProgressDoubleValue(VHProgress* bar)
{
    return bar->position;
}

// Uses the allocation at the time of the call, so the result changes when the widget is resized.
VHProgressLayout VHProgressCurrentLayout(VHProgress* bar)
{
    return LayoutFor(bar);
}
