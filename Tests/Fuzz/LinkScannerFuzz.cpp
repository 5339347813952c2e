// Arbitrary bytes, made valid UTF-8 as the message sheet does, through the
// link scanner: every link must lie inside the text, on character
// boundaries, after the one before it, and open what its word says.
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FrontEnd/LinkScanner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = FrontEnd::MakeValidUTF8(std::string(reinterpret_cast<const char*>(data), size));
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        __builtin_trap();
    const std::size_t characters = static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
    std::size_t previousEnd = 0;
    for (const FrontEnd::TextLink& link : FrontEnd::FindLinks(text)) {
        if (link.length == 0 || link.start < previousEnd || link.start + link.length > characters)
            __builtin_trap();
        previousEnd = link.start + link.length;
        // Offsets in characters land on character boundaries by construction;
        // the word there must be the one the target came from.
        const char* begin = g_utf8_offset_to_pointer(text.data(), static_cast<glong>(link.start));
        const char* end = g_utf8_offset_to_pointer(begin, static_cast<glong>(link.length));
        const std::string word(begin, end);
        if (link.target != word && link.target != "http://" + word && link.target != "ftp://" + word)
            __builtin_trap();
    }
    return 0;
}
