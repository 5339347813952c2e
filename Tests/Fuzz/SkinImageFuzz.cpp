// Arbitrary bytes as a skin member through the image loader with its
// limits: a damaged skin must give an empty image, never a crash, a read
// outside a buffer, or an allocation of what a header only claims.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Shared/SkinHandling/SkinImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string why;
    Varnholt::Skin::SkinImage image = Varnholt::Skin::DecodeSkinImage(data, size, &why);
    if (image) {
        // A decoded image is as large as it says, within the limits.
        if (image.Width() <= 0 || image.Height() <= 0 || image.Width() > Varnholt::Skin::k_maximumImageSide ||
            image.Height() > Varnholt::Skin::k_maximumImageSide)
            __builtin_trap();
    }
    return 0;
}
