// The project's own skin: every image the sheets name, drawn with cairo in
// flat colours that a screenshot can be read by (one colour per image and
// per button state, a glyph on each button), packed into the skin archive
// "VuraDazudoz.krv"; and the icons that lie loose in the bundle's resource
// folder. The build runs the tool on it; tests call the same code to make
// their fixtures.
//
// The bar images encode their column index in the red channel, so a pixel
// of a screenshot tells which source column was drawn there: red = column,
// green = cap or body shade, blue = full or empty image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Varnholt::SkinBuilder {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

struct Member {
    std::string name;
    std::vector<std::uint8_t> data;
};

enum class ButtonState { Normal, Over, Down, Disabled };

// The skin archive's file name.
constexpr const char* k_skinArchiveName = "VuraDazudoz.krv";

// Bar images: 226 x 20 with caps of 13 pixels.
constexpr int k_barWidth = 226;
constexpr int k_barHeight = 20;
constexpr int k_barCap = 13;
// Every button image.
constexpr int k_buttonWidth = 96;
constexpr int k_buttonHeight = 28;
// The base name of the BMP button set ("btn_classic_off.bmp", ...).
constexpr const char* k_bmpButtonBase = "btn_classic";

struct Background {
    const char* name;
    int width;
    int height;
    Colour colour;
};
// "main_backgnd.png", "main_backgnd_patchnote.png", "pref_backgnd.png".
const std::vector<Background>& Backgrounds();

// The colour of one button image; base is "btn_cancel", "btn_ok",
// "btn_repair" or the BMP base (whose Disabled state is its Normal one).
Colour ButtonColour(const std::string& base, ButtonState state);
// The glyph's colour on every button.
constexpr Colour k_glyphColour{255, 255, 255};

// The pixel of a bar image at a column (same on every row).
Colour BarColour(bool full, int column);

// Image bytes.
std::vector<std::uint8_t> FlatPng(int width, int height, Colour colour);
std::vector<std::uint8_t> ButtonPng(const std::string& base, ButtonState state);
std::vector<std::uint8_t> BarPng(bool full);
// A 24-bit BMP of one flat colour with the button glyph.
std::vector<std::uint8_t> ButtonBmp(ButtonState state);

// Every member of the project's skin, under bare names.
std::vector<Member> SkinMembers();
// "Error.png", "Warning.png", "Message.png" and "Icon.png".
std::vector<Member> BundleIcons();

// Writes a KRV archive with the members (stored plainly) to path, through a
// temporary file renamed into place. False with a reason.
bool WriteArchive(const std::string& path, const std::vector<Member>& members, std::string* error);
// Writes a file whole through a temporary file renamed into place.
bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& data, std::string* error);
// The skin archive and the bundle icons into the folder.
bool WriteSkin(const std::string& folder, std::string* error);

}  // namespace Varnholt::SkinBuilder
