#include "Shared/SkinHandling/SkinImage.h"

#include <cstring>
#include <utility>

#include "Installer/Source/FrontEnd/FrontEndLog.h"
#include "Shared/SkinHandling/SkinResMng.h"

namespace Varnholt::Skin {

SkinImage::SkinImage(const SkinImage& other) : m_pixbuf(other.m_pixbuf)
{
    if (m_pixbuf)
        g_object_ref(m_pixbuf);
}

SkinImage::SkinImage(SkinImage&& other) noexcept : m_pixbuf(std::exchange(other.m_pixbuf, nullptr)) {}

SkinImage& SkinImage::operator=(SkinImage other) noexcept
{
    std::swap(m_pixbuf, other.m_pixbuf);
    return *this;
}

SkinImage::~SkinImage()
{
    if (m_pixbuf)
        g_object_unref(m_pixbuf);
}

int SkinImage::Width() const
{
    return m_pixbuf ? gdk_pixbuf_get_width(m_pixbuf) : 0;
}

int SkinImage::Height() const
{
    return m_pixbuf ? gdk_pixbuf_get_height(m_pixbuf) : 0;
}

namespace {

// The loader for the bytes' format, told by their signature: only the PNG
// and BMP loaders ever see skin data.
const char* ImageType(const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t k_png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size >= sizeof k_png && std::memcmp(data, k_png, sizeof k_png) == 0)
        return "png";
    if (size >= 2 && data[0] == 'B' && data[1] == 'M')
        return "bmp";
    return nullptr;
}

// gdk-pixbuf hands out a PNG whose rows stopped arriving once its header was
// read; a complete PNG ends with its IEND chunk.
bool EndsWithPngEnd(const std::uint8_t* data, std::size_t size)
{
    static const std::uint8_t k_end[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return size >= sizeof k_end && std::memcmp(data + size - sizeof k_end, k_end, sizeof k_end) == 0;
}

std::uint32_t ReadLittle32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint32_t ReadLittle16(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8);
}

// gdk-pixbuf's BMP loader sizes its header, palette and line buffers from
// the header before it reports the image size, so a BMP is checked here
// first: the header, the palette it declares and the pixel data lie inside
// the bytes, the file is as long as it says (the loader also hands out a BMP
// whose rows stopped arriving), and the sides are within the limits.
bool CheckBmpHeader(const std::uint8_t* data, std::size_t size, std::string* why)
{
    if (size < 26) {
        *why = "is truncated";
        return false;
    }
    const std::uint64_t fileSize = ReadLittle32(data + 2);
    const std::uint64_t pixelOffset = ReadLittle32(data + 10);
    const std::uint64_t headerSize = ReadLittle32(data + 14);
    if (size < fileSize || 14 + headerSize > size || pixelOffset > size) {
        *why = "is truncated";
        return false;
    }
    std::int64_t width = 0;
    std::int64_t height = 0;
    if (headerSize == 12) {
        width = ReadLittle16(data + 18);
        height = ReadLittle16(data + 20);
    } else if (headerSize >= 40) {
        const std::uint64_t colours = ReadLittle32(data + 46);
        if (14 + headerSize + 4 * colours > size) {
            *why = "declares " + std::to_string(colours) + " palette colours";
            return false;
        }
        width = static_cast<std::int32_t>(ReadLittle32(data + 18));
        // Negative: the rows are stored top-down.
        height = static_cast<std::int32_t>(ReadLittle32(data + 22));
        if (height < 0)
            height = -height;
    } else {
        *why = "has an unknown BMP header";
        return false;
    }
    if (width <= 0 || height <= 0 || width > k_maximumImageSide || height > k_maximumImageSide) {
        *why = "declares " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
        return false;
    }
    return true;
}

struct SizeCheck {
    bool tooLarge = false;
    int width = 0;
    int height = 0;
};

// Runs when the header is read, before the loader allocates the pixels:
// asking for a 0 x 0 image makes the PNG and BMP loaders stop there.
void OnSizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data)
{
    auto* check = static_cast<SizeCheck*>(data);
    check->width = width;
    check->height = height;
    if (width <= 0 || height <= 0 || width > k_maximumImageSide || height > k_maximumImageSide) {
        check->tooLarge = true;
        gdk_pixbuf_loader_set_size(loader, 0, 0);
    }
}

std::string TakeMessage(GError* error, const char* otherwise)
{
    std::string text = error && error->message ? error->message : otherwise;
    if (error)
        g_error_free(error);
    return text;
}

}  // namespace

namespace {

// Why the bytes are refused before any decoder sees them; empty when they
// may be decoded.
std::string RefusalBeforeDecoding(const std::uint8_t* data, std::size_t size, const char* type)
{
    if (!data || size == 0)
        return "no data";
    if (size > k_maximumMemberSize)
        return "larger than 16 MiB";
    if (!type)
        return "neither PNG nor BMP";
    if (std::strcmp(type, "png") == 0 && !EndsWithPngEnd(data, size))
        return "is truncated";
    std::string why;
    if (std::strcmp(type, "bmp") == 0 && !CheckBmpHeader(data, size, &why))
        return why;
    return std::string();
}

// Feeds the bytes to the format's loader; the image, or an empty one and
// the reason.
SkinImage DecodeWithLoader(const char* type, const std::uint8_t* data, std::size_t size, std::string* reason)
{
    GError* error = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
    if (!loader) {
        *reason = TakeMessage(error, "no loader");
        return SkinImage();
    }
    SizeCheck check;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &check);
    const bool written = gdk_pixbuf_loader_write(loader, data, size, &error);
    if (!written)
        *reason = TakeMessage(error, "cannot be decoded");
    error = nullptr;
    // Closed in every case: a loader must be closed before it goes.
    const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    if (written && !closed)
        *reason = TakeMessage(error, "is truncated");

    SkinImage image;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (check.tooLarge)
        *reason = "declares " + std::to_string(check.width) + " x " + std::to_string(check.height) + " pixels";
    else if (written && closed && pixbuf)
        image = SkinImage(GDK_PIXBUF(g_object_ref(pixbuf)));
    else if (reason->empty())
        *reason = "cannot be decoded";
    g_object_unref(loader);
    return image;
}

}  // namespace

SkinImage DecodeSkinImage(const std::uint8_t* data, std::size_t size, std::string* why)
{
    const char* type = data ? ImageType(data, size) : nullptr;
    std::string reason = RefusalBeforeDecoding(data, size, type);
    SkinImage image;
    if (reason.empty())
        image = DecodeWithLoader(type, data, size, &reason);
    if (why)
        *why = image ? std::string() : reason;
    return image;
}

bool SkinDataWithContentsOfFile(const char* name, std::vector<std::uint8_t>& data)
{
    data.clear();
    std::uint32_t size = 0;
    void* buffer = LoadSkinFile(name, 0, &size);
    if (!buffer)
        return false;
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    data.assign(bytes, bytes + size);
    SkinFree(buffer);
    return true;
}

SkinImage SkinImageNamed(const char* name, bool fromKRV)
{
    void* buffer = nullptr;
    std::uint32_t size = 0;
    std::string member;
    std::string why;
    const MemberResult result = FindSkinMember(name, 0, &buffer, &size, &member, &why);
    SkinImage image;
    if (result == MemberResult::Found) {
        image = DecodeSkinImage(static_cast<const std::uint8_t*>(buffer), size, &why);
        SkinFree(buffer);
    }
    if (!image) {
        // One line on the terminal, the reason beside it in the core log only.
        Varnholt::FrontEnd::LogLine("FAILED TO LOAD:NSImage imageNamed:%s fromKRV:%d", name ? name : "(null)",
                                    fromKRV ? 1 : 0);
        if (result != MemberResult::Missing)
            Varnholt::FrontEnd::LogDetail("SkinResMng: the skin member %s %s", member.c_str(), why.c_str());
    }
    return image;
}

}  // namespace Varnholt::Skin
