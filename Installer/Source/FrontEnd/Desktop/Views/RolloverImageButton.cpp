/*
 * Implements a GtkButton subclass that paints skin pixbufs in place of the theme's look. Pointer,
 * release and state handlers let the parent class act first, then update showingRollover or queue
 * a redraw; OnDraw asks ShownImage for the state and PixbufFor for the picture. The normal image
 * is the switch for the whole skin: while it is null, drawing and measuring fall back to
 * GtkButton. Setting images also attaches the CSS and fixes the size request, so one call turns a
 * plain button into a skinned one.
 */
#include "Installer/Source/FrontEnd/Desktop/Views/RolloverImageButton.h"

#include <string>

using Varnholt::Skin::SkinImage;
using Varnholt::Skin::SkinImageNamed;

// The parent instance must stay the first member, because GObject casts between the two types by
// address. Each pixbuf pointer is either null or a reference this button owns.
struct _RolloverImageButton {
    GtkButton parent;
    GdkPixbuf* normalImage;
    GdkPixbuf* clickedImage;
    GdkPixbuf* rolloverImage;
    GdkPixbuf* disabledImage;
    // Whether crossing events may change showingRollover; the other images do not depend on it.
    bool active;
    // The image at rest: the normal one, or the rollover one while the
    // pointer is over the enabled button.
    bool showingRollover;
};

G_DEFINE_TYPE(RolloverImageButton, rollover_image_button, GTK_TYPE_BUTTON)

namespace {

// The normal image alone decides. The other three may be null while the button still counts as
// skinned, and their states then paint nothing.
bool HasImages(RolloverImageButton* button)
{
    return button->normalImage != nullptr;
}

// Reads the widget's own sensitive flag, not that of its ancestors.
bool IsEnabled(RolloverImageButton* button)
{
    return gtk_widget_get_sensitive(GTK_WIDGET(button));
}

// The order of the tests is the priority: disabled wins over pressed, and pressed wins over
// rollover. A button held down under the pointer therefore shows Clicked, although showingRollover
// is still true.
RolloverImage ShownImage(RolloverImageButton* button)
{
    if (!HasImages(button))
        return RolloverImage::None;
    if (!IsEnabled(button))
        return RolloverImage::Disabled;
    if (gtk_widget_get_state_flags(GTK_WIDGET(button)) & GTK_STATE_FLAG_ACTIVE)
        return RolloverImage::Clicked;
    return button->showingRollover ? RolloverImage::Rollover : RolloverImage::Normal;
}

// Returns a borrowed pointer that the button keeps owning; null means there is nothing to paint.
GdkPixbuf* PixbufFor(RolloverImageButton* button, RolloverImage image)
{
    switch (image) {
    case RolloverImage::Normal:
        return button->normalImage;
    case RolloverImage::Rollover:
        return button->rolloverImage;
    case RolloverImage::Clicked:
        return button->clickedImage;
    case RolloverImage::Disabled:
        return button->disabledImage;
    case RolloverImage::None:
        break;
    }
    return nullptr;
}

// Redraws only on a real change, so repeated events for the same state cost nothing.
void ShowRestingImage(RolloverImageButton* button, bool rollover)
{
    if (button->showingRollover != rollover) {
        button->showingRollover = rollover;
        gtk_widget_queue_draw(GTK_WIDGET(button));
    }
}

// The CSS that strips the theme's frame, padding and background from a
// skinned button; one provider for every button.
GtkCssProvider* SkinnedButtonCss()
{
    // Built on first use and kept for the life of the process; the static holds its reference, so
    // callers must not release it.
    static GtkCssProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string text = std::string(".") + k_skinnedButtonClass +
                                 " { border: none; padding: 0; margin: 0; background: none; box-shadow: none;"
                                 " outline: none; min-width: 0; min-height: 0; }";
        gtk_css_provider_load_from_data(css, text.c_str(), -1, nullptr);
        return css;
    }();
    return provider;
}

// Each pointer is cleared as its reference is dropped, so calling this on a button without images,
// or twice in a row, does no harm.
void ReleaseImages(RolloverImageButton* button)
{
    g_clear_object(&button->normalImage);
    g_clear_object(&button->clickedImage);
    g_clear_object(&button->rolloverImage);
    g_clear_object(&button->disabledImage);
}

// The caller receives a reference of its own and must release it; an empty skin image gives null.
GdkPixbuf* NewReference(const SkinImage& image)
{
    return image.Pixbuf() ? GDK_PIXBUF(g_object_ref(image.Pixbuf())) : nullptr;
}

// Crossing events of the button's own input window, not of its inside.
bool IsOwnCrossing(GtkWidget* widget, GdkEventCrossing* event)
{
    // The inferior detail marks a move between the window and one of its children, where the
    // pointer has not really left the button.
    return event->window == gtk_button_get_event_window(GTK_BUTTON(widget)) &&
           event->detail != GDK_NOTIFY_INFERIOR;
}

// The pointer entered (rollover true) or left the button: the rollover
// image while it is over an enabled button with rollover on.
void FollowPointer(GtkWidget* widget, GdkEventCrossing* event, bool rollover)
{
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(widget);
    if (IsOwnCrossing(widget, event) && IsEnabled(button) && button->active)
        ShowRestingImage(button, rollover);
}

gboolean OnEnter(GtkWidget* widget, GdkEventCrossing* event)
{
    // GtkButton keeps its own pointer state from this event, so it must be chained to, and its
    // answer is what goes back to GTK.
    gboolean handled = GTK_WIDGET_CLASS(rollover_image_button_parent_class)->enter_notify_event(widget, event);
    FollowPointer(widget, event, true);
    return handled;
}

gboolean OnLeave(GtkWidget* widget, GdkEventCrossing* event)
{
    gboolean handled = GTK_WIDGET_CLASS(rollover_image_button_parent_class)->leave_notify_event(widget, event);
    FollowPointer(widget, event, false);
    return handled;
}

gboolean OnButtonRelease(GtkWidget* widget, GdkEventButton* event)
{
    gboolean handled = GTK_WIDGET_CLASS(rollover_image_button_parent_class)->button_release_event(widget, event);
    // After a click the button rests on its normal image until the pointer
    // enters it again.
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(widget);
    // Checked after the parent handler has run, so a button disabled in the meantime is left
    // alone.
    if (IsEnabled(button))
        ShowRestingImage(button, false);
    return handled;
}

void OnStateFlagsChanged(GtkWidget* widget, GtkStateFlags previous)
{
    // Chained so that GtkButton and its ancestors still react to the change themselves.
    GTK_WIDGET_CLASS(rollover_image_button_parent_class)->state_flags_changed(widget, previous);
    // Pressed and insensitive choose the image: draw again on any change.
    gtk_widget_queue_draw(widget);
}

gboolean OnDraw(GtkWidget* widget, cairo_t* cr)
{
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(widget);
    if (!HasImages(button))
        return GTK_WIDGET_CLASS(rollover_image_button_parent_class)->draw(widget, cr);
    if (GdkPixbuf* pixbuf = PixbufFor(button, ShownImage(button))) {
        // Painted unscaled from the widget's top left corner; an allocation larger than the image
        // leaves the rest unpainted.
        gdk_cairo_set_source_pixbuf(cr, pixbuf, 0, 0);
        cairo_paint(cr);
    }
    return FALSE;
}

// Minimum and natural are equal, so a 64-pixel image asks for exactly 64 and the layout has no
// smaller size to fall back on.
void PreferredWidth(GtkWidget* widget, gint* minimum, gint* natural)
{
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(widget);
    if (!HasImages(button)) {
        GTK_WIDGET_CLASS(rollover_image_button_parent_class)->get_preferred_width(widget, minimum, natural);
        return;
    }
    // The title is the accessible name only: it never widens the image.
    *minimum = *natural = gdk_pixbuf_get_width(button->normalImage);
}

// Measured from the normal image alone, so a change of state never changes the layout, even if the
// other images differ in size.
void PreferredHeight(GtkWidget* widget, gint* minimum, gint* natural)
{
    RolloverImageButton* button = ROLLOVER_IMAGE_BUTTON(widget);
    if (!HasImages(button)) {
        GTK_WIDGET_CLASS(rollover_image_button_parent_class)->get_preferred_height(widget, minimum, natural);
        return;
    }
    *minimum = *natural = gdk_pixbuf_get_height(button->normalImage);
}

void OnFinalize(GObject* object)
{
    // The images must go before chaining up, since the parent's finalize is the end of the
    // instance.
    ReleaseImages(ROLLOVER_IMAGE_BUTTON(object));
    G_OBJECT_CLASS(rollover_image_button_parent_class)->finalize(object);
}

}  // namespace

// Runs once for the type, so these overrides serve every button; each handler reaches the replaced
// behaviour through the parent class pointer.
static void rollover_image_button_class_init(RolloverImageButtonClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = OnFinalize;
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->draw = OnDraw;
    widget->enter_notify_event = OnEnter;
    widget->leave_notify_event = OnLeave;
    widget->button_release_event = OnButtonRelease;
    widget->state_flags_changed = OnStateFlagsChanged;
    widget->get_preferred_width = PreferredWidth;
    widget->get_preferred_height = PreferredHeight;
}

static void rollover_image_button_init(RolloverImageButton* button)
{
    button->normalImage = nullptr;
    button->clickedImage = nullptr;
    button->rolloverImage = nullptr;
    button->disabledImage = nullptr;
    button->active = true;
    button->showingRollover = false;
}

GtkWidget* RolloverImageButtonNew(const char* title)
{
    // The new widget carries a floating reference, which the container it is added to takes over.
    // A null title becomes an empty label.
    return GTK_WIDGET(g_object_new(ROLLOVER_TYPE_IMAGE_BUTTON, "label", title ? title : "", nullptr));
}

void RolloverImageButtonSetNormalImage(RolloverImageButton* button, const SkinImage& normal,
                                       const SkinImage& rollover, const SkinImage& clicked,
                                       const SkinImage& disabled)
{
    // References are taken before the old ones are dropped: if the same pixbuf is passed again,
    // releasing first could destroy it. The array follows the parameter order, which differs from
    // the field order of the struct.
    GdkPixbuf* images[] = {NewReference(normal), NewReference(rollover), NewReference(clicked),
                           NewReference(disabled)};
    ReleaseImages(button);
    button->normalImage = images[0];
    button->rolloverImage = images[1];
    button->clickedImage = images[2];
    button->disabledImage = images[3];
    button->showingRollover = false;

    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(button));
    // The provider is attached to this button's own style context, and its rule matches only
    // through the class added below, so both calls are needed.
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(SkinnedButtonCss()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, k_skinnedButtonClass);
    RolloverImageButtonFitToContent(button);
    gtk_widget_queue_resize(GTK_WIDGET(button));
    gtk_widget_queue_draw(GTK_WIDGET(button));
}

namespace {

// Joins base and suffix, so "next" with "_over.png" looks up "next_over.png"; a null base leaves
// the suffix alone.
SkinImage ImageNamed(const char* base, const char* suffix)
{
    const std::string name = std::string(base ? base : "") + suffix;
    return SkinImageNamed(name.c_str(), true);
}

}  // namespace

void RolloverImageButtonSetImagesWithFilename(RolloverImageButton* button, const char* base)
{
    RolloverImageButtonSetNormalImage(button, ImageNamed(base, "_normal.png"), ImageNamed(base, "_over.png"),
                                      ImageNamed(base, "_down.png"), ImageNamed(base, "_disabled.png"));
}

void RolloverImageButtonSetImagesWithBMPFilename(RolloverImageButton* button, const char* base)
{
    // Looked up once and used for two states. Each state still takes its own reference, so
    // releasing both later balances.
    const SkinImage off = ImageNamed(base, "_off.bmp");
    RolloverImageButtonSetNormalImage(button, off, ImageNamed(base, "_over.bmp"), ImageNamed(base, "_down.bmp"),
                                      off);
}

void RolloverImageButtonSetEnabled(RolloverImageButton* button, bool enabled)
{
    // Whatever happened while disabled, an enabled button starts at rest.
    button->showingRollover = false;
    // GTK ignores a call that does not change the sensitivity, so the redraw is queued separately
    // to show the reset rollover state.
    gtk_widget_set_sensitive(GTK_WIDGET(button), enabled);
    gtk_widget_queue_draw(GTK_WIDGET(button));
}

bool RolloverImageButtonIsEnabled(RolloverImageButton* button)
{
    return IsEnabled(button);
}

void RolloverImageButtonSetActive(RolloverImageButton* button, bool active)
{
    // Takes effect at the next crossing event; the image now shown stays.
    button->active = active;
}

void RolloverImageButtonFitToContent(RolloverImageButton* button)
{
    // Without a normal image the existing size request is left as it is.
    if (button->normalImage)
        gtk_widget_set_size_request(GTK_WIDGET(button), gdk_pixbuf_get_width(button->normalImage),
                                    gdk_pixbuf_get_height(button->normalImage));
}

void RolloverImageButtonSetActionAndTarget(RolloverImageButton*, bool) {}

void RolloverImageButtonDummy(RolloverImageButton*) {}

RolloverImage RolloverImageButtonShownImage(RolloverImageButton* button)
{
    return ShownImage(button);
}
