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

// The same holds for BMP rows; a BMP names its own file size in its header.
bool HoldsBmpFileSize(const std::uint8_t* data, std::size_t size)
{
    if (size < 6)
        return false;
    const std::uint64_t declared = std::uint64_t(data[2]) | (std::uint64_t(data[3]) << 8) |
                                   (std::uint64_t(data[4]) << 16) | (std::uint64_t(data[5]) << 24);
    return size >= declared;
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

SkinImage DecodeSkinImage(const std::uint8_t* data, std::size_t size, std::string* why)
{
    std::string reason;
    SkinImage image;
    const char* type = data ? ImageType(data, size) : nullptr;
    if (!data || size == 0) {
        reason = "no data";
    } else if (size > k_maximumMemberSize) {
        reason = "larger than 16 MiB";
    } else if (!type) {
        reason = "neither PNG nor BMP";
    } else if (std::strcmp(type, "png") == 0 && !EndsWithPngEnd(data, size)) {
        reason = "is truncated";
    } else if (std::strcmp(type, "bmp") == 0 && !HoldsBmpFileSize(data, size)) {
        reason = "is truncated";
    } else {
        GError* error = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
        if (!loader) {
            reason = TakeMessage(error, "no loader");
        } else {
            SizeCheck check;
            g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &check);
            const bool written = gdk_pixbuf_loader_write(loader, data, size, &error);
            if (!written)
                reason = TakeMessage(error, "cannot be decoded");
            error = nullptr;
            // Close in every case: a loader must be closed before it goes.
            const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
            if (written && !closed)
                reason = TakeMessage(error, "is truncated");
            GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (check.tooLarge)
                reason = "declares " + std::to_string(check.width) + " x " + std::to_string(check.height) +
                         " pixels";
            else if (written && closed && pixbuf)
                image = SkinImage(GDK_PIXBUF(g_object_ref(pixbuf)));
            else if (reason.empty())
                reason = "cannot be decoded";
            g_object_unref(loader);
        }
    }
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
