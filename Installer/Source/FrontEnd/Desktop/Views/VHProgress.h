// The skinned progress bar: a drawing area that shows the left part of a
// "full" image up to a split column at the image's own width, and the rest
// of an "empty" image stretched over the remaining width; both are scaled to
// the bar's height. The sheets give it 226-pixel images with 13-pixel caps,
// so the bar is laid out for a view as wide as its images.
//
// The value is not clamped: callers keep it inside the range, and the range
// must not be empty. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "Shared/SkinHandling/SkinImage.h"

namespace Varnholt::FrontEnd {

// Where the two images go for one drawing: rectangles in image pixels (the
// source) and in the view (the destination), with the scale between them.
struct VHProgressRect {
    double x = 0, y = 0, width = 0, height = 0;
};
struct VHProgressPart {
    VHProgressRect source;
    VHProgressRect destination;
    double scaleX = 1, scaleY = 1;
};
struct VHProgressLayout {
    float split = 0;  // the split column, in image pixels
    VHProgressPart full;
    VHProgressPart empty;
};

// split = left + (iw - left - right) * (pos - min) / (max - min), computed in
// double precision and kept as a float.
float VHProgressSplit(double left, double right, double imageWidth, double minimum, double maximum,
                      double position);

// The layout for a view of viewWidth x viewHeight and images of
// imageWidth x imageHeight: the full image's columns 0 to split at 1:1, the
// empty image's columns from split on stretched over the rest.
VHProgressLayout VHProgressComputeLayout(double left, double right, double imageWidth, double imageHeight,
                                         double minimum, double maximum, double position, double viewWidth,
                                         double viewHeight);

}  // namespace Varnholt::FrontEnd

G_BEGIN_DECLS

#define VH_TYPE_PROGRESS (vh_progress_get_type())
G_DECLARE_FINAL_TYPE(VHProgress, vh_progress, VH, PROGRESS, GtkDrawingArea)

// A new bar: range 0 to 100, value 0, no caps, no images.
GtkWidget* VHProgressNew();

G_END_DECLS

// Stores the range; no redraw.
void VHProgressSetRange(VHProgress* bar, double minimum, double maximum);
// Stores the value and redraws, unless the bar is hidden: it then shows the
// stored value when it is shown again.
void VHProgressSetProgress(VHProgress* bar, double value);
void VHProgressSetDoubleValue(VHProgress* bar, double value);
// Stores the widths of the two caps inside the images; no redraw.
void VHProgressSetSpace(VHProgress* bar, float left, float right);
// The images of the filled and the empty bar (the empty one may be empty);
// redraws unless hidden.
void VHProgressSetProgressImage(VHProgress* bar, const Varnholt::Skin::SkinImage& full,
                                const Varnholt::Skin::SkinImage& empty);
double VHProgressMaxValue(VHProgress* bar);
double VHProgressMinValue(VHProgress* bar);
double VHProgressDoubleValue(VHProgress* bar);
// The layout the bar draws with now (for its window's checks).
Varnholt::FrontEnd::VHProgressLayout VHProgressCurrentLayout(VHProgress* bar);
