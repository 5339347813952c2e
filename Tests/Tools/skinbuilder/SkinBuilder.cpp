/*
 * Draws flat-colour images in memory with cairo, encodes them as PNG or BMP bytes and writes them
 * to disk. An image starts as a surface from ColumnSurface or IconPng, may get a glyph, and ends
 * in TakePng or TakeBmp, which destroy the surface, so it must not be used afterwards. SkinMembers
 * and BundleIcons gather the encoded bytes under their file names; WriteSkin packs the first list
 * into one archive and writes the second as loose files. Both writers fill a ".tmp" file beside
 * the target and rename it only once it is complete, so a failure leaves an earlier target as it
 * was.
 */
#include "Tools/skinbuilder/SkinBuilder.h"

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Packages/IOUnit/FileUnit.h"
#include "Packages/IOUnit/MemberUnit.h"
#include "Packages/Karvo/CreateFile.h"
#include "System/File/FileStack.h"

namespace Varnholt::SkinBuilder {

namespace {

// Indexed by the numeric value of ButtonState, so the order must follow Normal, Over, Down,
// Disabled.
constexpr const char* k_pngStates[] = {"_normal.png", "_over.png", "_down.png", "_disabled.png"};
// There is no suffix for Disabled; the BMP loop in SkinMembers therefore stops after three states.
constexpr const char* k_bmpStates[] = {"_off.bmp", "_over.bmp", "_down.bmp"};

enum class Glyph { Cross, Tick, Ring, Bars };

struct ButtonSet {
    const char* base;
    Glyph glyph;
    Colour states[4];  // normal, over, down, disabled
};

// Both the colour lookup and SkinMembers work from this table: a new row is enough to add four PNG
// members, while the row named k_bmpButtonBase yields BMP members instead.
const ButtonSet k_buttons[] = {
    {"btn_cancel", Glyph::Cross, {{200, 40, 40}, {240, 90, 60}, {120, 20, 20}, {128, 112, 112}}},
    {"btn_ok", Glyph::Tick, {{40, 160, 60}, {90, 220, 100}, {20, 90, 30}, {112, 128, 112}}},
    {"btn_repair", Glyph::Ring, {{40, 80, 200}, {90, 140, 250}, {20, 40, 120}, {112, 112, 128}}},
    {k_bmpButtonBase, Glyph::Bars, {{160, 60, 180}, {210, 110, 230}, {90, 30, 100}, {160, 60, 180}}},
};

// Exact match on the base name, null when there is none. ButtonColour turns null into black, and
// ButtonPng then leaves the glyph out.
const ButtonSet* FindButtonSet(const std::string& base)
{
    for (const ButtonSet& set : k_buttons)
        if (base == set.base)
            return &set;
    return nullptr;
}

// An opaque image surface filled by a function of the column.
template <typename ColumnColour>
cairo_surface_t* ColumnSurface(int width, int height, ColumnColour colourAt)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo requires a flush before its pixels are touched directly, and cairo_surface_mark_dirty
    // afterwards so that later drawing sees the change.
    cairo_surface_flush(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < height; ++y) {
        // The stride counts bytes and may exceed width * 4, so the row offset is added before the
        // cast to 32-bit pixels.
        auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
        for (int x = 0; x < width; ++x) {
            const Colour c = colourAt(x);
            // ARGB32 holds premultiplied colour; with alpha fixed at 255 the channels go in
            // unscaled. {200, 40, 40} becomes 0xFFC82828.
            row[x] = 0xFF000000u | (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | c.b;
        }
    }
    cairo_surface_mark_dirty(surface);
    return surface;
}

cairo_surface_t* FlatSurface(int width, int height, Colour colour)
{
    return ColumnSurface(width, height, [colour](int) { return colour; });
}

// A glyph in the middle of a button, kept away from its corners, which the
// tests sample.
void DrawGlyph(cairo_surface_t* surface, Glyph glyph)
{
    const double w = cairo_image_surface_get_width(surface);
    const double h = cairo_image_surface_get_height(surface);
    // For a 96 x 28 button the centre is (48, 14) and r is 8.4, so the path spans x 39.6 to 56.4
    // and y 5.6 to 22.4. The 3-unit line adds 1.5 on each side, still far from the corners.
    const double cx = w / 2, cy = h / 2, r = h * 0.3;
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, k_glyphColour.r / 255.0, k_glyphColour.g / 255.0, k_glyphColour.b / 255.0);
    cairo_set_line_width(cr, 3);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    switch (glyph) {
    case Glyph::Cross:
        // The second move_to starts a new subpath, so one stroke at the end draws both diagonals
        // without joining them.
        cairo_move_to(cr, cx - r, cy - r);
        cairo_line_to(cr, cx + r, cy + r);
        cairo_move_to(cr, cx + r, cy - r);
        cairo_line_to(cr, cx - r, cy + r);
        break;
    case Glyph::Tick:
        cairo_move_to(cr, cx - r, cy);
        cairo_line_to(cr, cx - r / 3, cy + r);
        cairo_line_to(cr, cx + r, cy - r);
        break;
    case Glyph::Ring:
        // The path is still empty here; with a current point cairo_arc would first draw a line to
        // the start of the circle.
        cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
        break;
    case Glyph::Bars:
        for (int i = -1; i <= 1; ++i) {
            cairo_move_to(cr, cx + i * r, cy - r);
            cairo_line_to(cr, cx + i * r, cy + r);
        }
        break;
    }
    // Strokes whatever path the switch built. Destroying the context leaves the surface with the
    // caller, who still has to encode it.
    cairo_stroke(cr);
    cairo_destroy(cr);
}

// Cairo calls this repeatedly with successive pieces of the PNG; appending keeps them in order.
// The closure is the vector that TakePng passes.
cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length)
{
    auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// Encodes and releases the surface.
std::vector<std::uint8_t> TakePng(cairo_surface_t* surface)
{
    std::vector<std::uint8_t> bytes;
    cairo_surface_write_to_png_stream(surface, AppendBytes, &bytes);
    cairo_surface_destroy(surface);
    return bytes;
}

// Shifts instead of copying memory, so the output doesn't depend on the host's byte order: 54 in 4
// bytes gives 36 00 00 00 in hex.
void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

// A 24-bit uncompressed BMP (bottom-up rows padded to 4 bytes); releases
// the surface.
std::vector<std::uint8_t> TakeBmp(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rounds the row up to a multiple of 4. Width 96 gives 288 bytes and no padding; width 5 gives
    // 15, rounded to 16.
    const std::uint32_t rowBytes = (std::uint32_t(width) * 3 + 3) & ~3u;
    const std::uint32_t pixelBytes = rowBytes * std::uint32_t(height);

    std::vector<std::uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    // The file size: both headers plus the pixels. A 96 x 28 button has 288 * 28 = 8064 pixel
    // bytes, hence 8118 in total.
    PutLittleEndian(out, 14 + 40 + pixelBytes, 4);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, 14 + 40, 4);
    PutLittleEndian(out, 40, 4);  // BITMAPINFOHEADER
    PutLittleEndian(out, std::uint32_t(width), 4);
    // A positive height declares bottom-up rows, which is why the pixel loop runs from the last
    // row to the first.
    PutLittleEndian(out, std::uint32_t(height), 4);
    PutLittleEndian(out, 1, 2);
    PutLittleEndian(out, 24, 2);
    PutLittleEndian(out, 0, 4);  // BI_RGB
    PutLittleEndian(out, pixelBytes, 4);
    PutLittleEndian(out, 2835, 4);
    PutLittleEndian(out, 2835, 4);
    PutLittleEndian(out, 0, 4);
    PutLittleEndian(out, 0, 4);
    for (int y = height - 1; y >= 0; --y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        std::uint32_t written = 0;
        for (int x = 0; x < width; ++x, written += 3) {
            // BMP stores blue, green, red, which are the low three bytes of the ARGB value in that
            // order. The alpha byte is dropped.
            out.push_back(std::uint8_t(row[x]));
            out.push_back(std::uint8_t(row[x] >> 8));
            out.push_back(std::uint8_t(row[x] >> 16));
        }
        for (; written < rowBytes; ++written)
            out.push_back(0);
    }
    cairo_surface_destroy(surface);
    return out;
}

// A round icon of one colour with a mark, or a triangle for the warning.
std::vector<std::uint8_t> IconPng(int size, Colour colour, bool triangle)
{
    // A new ARGB32 surface starts fully transparent, so the area outside the circle or triangle
    // stays transparent in the PNG.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double s = size;
    cairo_set_source_rgb(cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
    if (triangle) {
        cairo_move_to(cr, s / 2, 0.5);
        cairo_line_to(cr, s - 0.5, s - 0.5);
        cairo_line_to(cr, 0.5, s - 0.5);
        cairo_close_path(cr);
    } else {
        // The half-pixel inset keeps the edge inside the image: size 16 gives centre 8 and radius
        // 7.5.
        cairo_arc(cr, s / 2, s / 2, s / 2 - 0.5, 0, 2 * M_PI);
    }
    // Filling also clears the path, so the white mark below starts afresh and doesn't repaint the
    // shape.
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    // An exclamation mark made of a bar and a dot, scaled by size. At 16 the bar is 1.6 wide and
    // runs from y 4 to 10.4, the dot from 11.52 to 13.12.
    cairo_rectangle(cr, s * 0.45, s * 0.25, s * 0.1, s * 0.4);
    cairo_rectangle(cr, s * 0.45, s * 0.72, s * 0.1, s * 0.1);
    cairo_fill(cr);
    cairo_destroy(cr);
    return TakePng(surface);
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference and the
// name pointers stay valid.
const std::vector<Background>& Backgrounds()
{
    // Each is large enough to hold its sheet: the plain progress sheet (title,
    // status line, bar, Stop), the one with the release notes, and the
    // message sheet (headline, list, two buttons).
    static const std::vector<Background> backgrounds = {
        {"main_backgnd.png", 480, 200, {60, 70, 90}},
        {"main_backgnd_patchnote.png", 560, 460, {70, 90, 70}},
        {"pref_backgnd.png", 480, 340, {90, 70, 60}},
    };
    return backgrounds;
}

Colour ButtonColour(const std::string& base, ButtonState state)
{
    const ButtonSet* set = FindButtonSet(base);
    return set ? set->states[static_cast<int>(state)] : Colour{};
}

Colour BarColour(bool full, int column)
{
    // With width 226 and caps of 13, the cap columns are 0 to 12 and 213 to 225.
    const bool cap = column < k_barCap || column >= k_barWidth - k_barCap;
    // Red can identify the column only while the bar is at most 256 wide; beyond that the cast
    // would wrap and values repeat. Column 100 of the empty bar is {100, 0x40, 0xD0}.
    return Colour{std::uint8_t(column), std::uint8_t(cap ? 0xC0 : 0x40), std::uint8_t(full ? 0x30 : 0xD0)};
}

std::vector<std::uint8_t> FlatPng(int width, int height, Colour colour)
{
    return TakePng(FlatSurface(width, height, colour));
}

std::vector<std::uint8_t> ButtonPng(const std::string& base, ButtonState state)
{
    const ButtonSet* set = FindButtonSet(base);
    cairo_surface_t* surface = FlatSurface(k_buttonWidth, k_buttonHeight, ButtonColour(base, state));
    if (set)
        DrawGlyph(surface, set->glyph);
    return TakePng(surface);
}

std::vector<std::uint8_t> BarPng(bool full)
{
    return TakePng(ColumnSurface(k_barWidth, k_barHeight, [full](int x) { return BarColour(full, x); }));
}

// Takes its colour from the k_bmpButtonBase row but names Glyph::Bars directly, so a new glyph in
// that row must be changed here too.
std::vector<std::uint8_t> ButtonBmp(ButtonState state)
{
    cairo_surface_t* surface = FlatSurface(k_buttonWidth, k_buttonHeight, ButtonColour(k_bmpButtonBase, state));
    DrawGlyph(surface, Glyph::Bars);
    return TakeBmp(surface);
}

std::vector<Member> SkinMembers()
{
    std::vector<Member> members;
    for (const Background& b : Backgrounds())
        members.push_back({b.name, FlatPng(b.width, b.height, b.colour)});
    members.push_back({"progressbar.png", BarPng(true)});
    members.push_back({"progressbar_empty.png", BarPng(false)});
    for (const ButtonSet& set : k_buttons) {
        // Compares text, not pointers. This set gets "_off", "_over" and "_down" BMPs, and the
        // continue keeps it from also getting PNG names.
        if (std::strcmp(set.base, k_bmpButtonBase) == 0) {
            for (int s = 0; s < 3; ++s)
                members.push_back({std::string(set.base) + k_bmpStates[s], ButtonBmp(static_cast<ButtonState>(s))});
            continue;
        }
        for (int s = 0; s < 4; ++s)
            members.push_back({std::string(set.base) + k_pngStates[s], ButtonPng(set.base, static_cast<ButtonState>(s))});
    }
    return members;
}

std::vector<Member> BundleIcons()
{
    return {
        {"Error.png", IconPng(16, {210, 40, 40}, false)},
        {"Warning.png", IconPng(16, {230, 170, 20}, true)},
        {"Message.png", IconPng(16, {40, 110, 210}, false)},
        {"Icon.png", IconPng(64, {60, 120, 170}, false)},
    };
}

bool WriteArchive(const std::string& path, const std::vector<Member>& members, std::string* error)
{
    // The temporary file lies beside the target so that the rename stays within one directory. A
    // leftover from an earlier run is removed first.
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    IOUnit* unit = IOFileUnit::Create(temporary.c_str(), File::OpenRead | File::OpenWrite | File::OpenNoLock |
                                                             File::OpenCreateOrTruncate);
    if (!unit) {
        *error = "cannot create " + temporary;
        return false;
    }
    QFileArchive archive = nullptr;
    const bool created = QFileCreateArchive(unit, temporary.c_str(), 0, 0, &archive, nullptr);
    // The local reference is dropped whether or not the archive was created, so no later exit has
    // to release unit.
    IOUnit::Release(unit);
    if (!created) {
        // archive starts as null, so this tells whether the failed call left a handle that must be
        // closed.
        if (archive)
            QFileCloseArchive(archive);
        ::unlink(temporary.c_str());
        *error = "cannot create an archive in " + temporary;
        return false;
    }
    // Holds the first failure. The loop breaks instead of returning so that the archive is still
    // closed and the temporary file removed.
    std::string failure;
    for (const Member& m : members) {
        IOKarvoUnit* member = nullptr;
        if (!QFileCreateFile(archive, m.name.c_str(), static_cast<std::uint32_t>(m.data.size()), 0, &member)) {
            failure = "cannot create the member " + m.name;
            break;
        }
        // An empty member skips the write, since data() of an empty vector may be null.
        const bool written =
            m.data.empty() || QFileWriteFile(member, m.data.data(), static_cast<std::uint32_t>(m.data.size()));
        // The close stands first in the condition so that it runs even after a failed write;
        // swapped, the short circuit would leave the member open.
        if (!QFileCloseFile(member) || !written) {
            failure = "cannot write the member " + m.name;
            break;
        }
    }
    // The close runs in every case, and its own failure is reported only when no earlier reason
    // exists.
    if (!QFileCloseArchive(archive) && failure.empty())
        failure = "cannot write " + temporary;
    // Renaming comes after a successful close, so the target name never gets a half-written
    // archive.
    if (failure.empty() && std::rename(temporary.c_str(), path.c_str()) != 0)
        failure = "cannot rename " + temporary + " to " + path;
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
        *error = failure;
        return false;
    }
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::vector<std::uint8_t>& data, std::string* error)
{
    const std::string temporary = path + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "wbe");
    if (!file) {
        *error = "cannot create " + temporary;
        return false;
    }
    // Empty data passes too: zero bytes written equals a size of zero.
    const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // fflush hands the stdio buffer to the system and fsync pushes it to storage. Both must
    // precede the rename, or a crash could leave the final name on incomplete contents.
    const bool flushed = std::fflush(file) == 0 && ::fsync(fileno(file)) == 0;
    // Kept as a separate step so the file is closed even when writing or flushing failed.
    const bool closed = std::fclose(file) == 0;
    // The short circuit means the rename is tried only after the three steps before it succeeded.
    if (!written || !flushed || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        *error = "cannot write " + path;
        return false;
    }
    return true;
}

// Stops at the first failure. Files are replaced one by one, so those already renamed stay in
// place when a later one fails.
bool WriteSkin(const std::string& folder, std::string* error)
{
    if (!WriteArchive(folder + "/" + k_skinArchiveName, SkinMembers(), error))
        return false;
    for (const Member& icon : BundleIcons())
        if (!WriteFileAtomically(folder + "/" + icon.name, icon.data, error))
            return false;
    return true;
}

}  // namespace Varnholt::SkinBuilder
