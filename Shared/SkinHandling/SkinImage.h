// Skin members as the windows use them: the bytes of a member, and a
// decoded image. Images are gdk-pixbuf pixbufs decoded from memory; an image
// keeps no reference to the archive.
//
// Image data are outside input: a member above 16 MiB, a format other than
// PNG or BMP, or a header that declares more than 4096 pixels on a side is
// refused before its pixels are allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace Varnholt::Skin {

// The largest width or height a skin image may declare.
constexpr int k_maximumImageSide = 4096;

// A shared reference to a decoded image; empty when the image could not be
// had. Copies share the pixbuf.
class SkinImage {
public:
    SkinImage() = default;
    // Takes over the caller's reference.
    explicit SkinImage(GdkPixbuf* adopted) : m_pixbuf(adopted) {}
    SkinImage(const SkinImage& other);
    SkinImage(SkinImage&& other) noexcept;
    SkinImage& operator=(SkinImage other) noexcept;
    ~SkinImage();

    bool IsEmpty() const { return m_pixbuf == nullptr; }
    explicit operator bool() const { return m_pixbuf != nullptr; }
    GdkPixbuf* Pixbuf() const { return m_pixbuf; }
    int Width() const;
    int Height() const;

private:
    GdkPixbuf* m_pixbuf = nullptr;
};

// Decodes PNG or BMP bytes under the limits above. An empty image, with the
// reason in why, when the bytes are refused or do not decode.
SkinImage DecodeSkinImage(const std::uint8_t* data, std::size_t size, std::string* why);

// The bytes of a skin member (looked up as LoadSkinFile does, default
// locale). False, with data empty, when there are none.
bool SkinDataWithContentsOfFile(const char* name, std::vector<std::uint8_t>& data);

// The decoded image of a skin member. When it cannot be had: an empty image
// and the line "FAILED TO LOAD:NSImage imageNamed:<name> fromKRV:<flag>".
// The flag appears in that line only; images always come from the skin
// archive.
SkinImage SkinImageNamed(const char* name, bool fromKRV);

}  // namespace Varnholt::Skin
