// The skinned button: a GtkButton that draws one of four skin images itself
// (at rest, under the pointer, held down, disabled) instead of the theme's
// frame, so the skin's disabled image is shown as drawn, never dimmed.
//
// The button's enabled flag is the widget's sensitivity, so a disabled
// button takes neither the pointer nor the keyboard. The rollover image
// shows only while the button is enabled and its rollover is on. A button
// given no images is an ordinary button with its title. Keyboard use and
// accessibility are GTK's: focus, Tab order, Space and Return, the title as
// the accessible name. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include "Shared/SkinHandling/SkinImage.h"

G_BEGIN_DECLS

#define ROLLOVER_TYPE_IMAGE_BUTTON (rollover_image_button_get_type())
G_DECLARE_FINAL_TYPE(RolloverImageButton, rollover_image_button, ROLLOVER, IMAGE_BUTTON, GtkButton)

G_END_DECLS

// The CSS class that removes the theme's frame, padding and background.
constexpr const char* k_skinnedButtonClass = "varnholt-skinned";

// Which image the button draws now.
enum class RolloverImage {
    None,  // no images: the theme's button with its title
    Normal,
    Rollover,
    Clicked,
    Disabled,
};

// A new enabled button with rollover on, titled with the text (which is also
// its accessible name).
GtkWidget* RolloverImageButtonNew(const char* title);

// The four images; the button loses its theme frame, shows the image of its
// state and becomes as large as the normal image. Empty images draw nothing
// for their state.
void RolloverImageButtonSetNormalImage(RolloverImageButton* button, const Varnholt::Skin::SkinImage& normal,
                                       const Varnholt::Skin::SkinImage& rollover,
                                       const Varnholt::Skin::SkinImage& clicked,
                                       const Varnholt::Skin::SkinImage& disabled);
// The skin's "<base>_normal.png", "_over.png", "_down.png", "_disabled.png".
void RolloverImageButtonSetImagesWithFilename(RolloverImageButton* button, const char* base);
// The skin's "<base>_off.bmp", "_over.bmp", "_down.bmp", and "_off.bmp" again
// for the disabled state.
void RolloverImageButtonSetImagesWithBMPFilename(RolloverImageButton* button, const char* base);

void RolloverImageButtonSetEnabled(RolloverImageButton* button, bool enabled);
bool RolloverImageButtonIsEnabled(RolloverImageButton* button);
// Switches the rollover image on and off.
void RolloverImageButtonSetActive(RolloverImageButton* button, bool active);
// The size request becomes the normal image's size.
void RolloverImageButtonFitToContent(RolloverImageButton* button);
// Kept for the sheets that call them; they do nothing.
void RolloverImageButtonSetActionAndTarget(RolloverImageButton* button, bool value);
void RolloverImageButtonDummy(RolloverImageButton* button);

RolloverImage RolloverImageButtonShownImage(RolloverImageButton* button);
