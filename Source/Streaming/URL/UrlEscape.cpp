/*
 * Escapes a text byte by byte, so each byte of a multi-byte character gets its own escape.
 */
#include "Streaming/URL/UrlEscape.h"

#include <cstring>

namespace Varnholt::URL
{
namespace
{

bool NeedsEscape(unsigned char c)
{
    // The first test also catches the null byte, which strchr would otherwise find as the
    // terminator of its list.
    return c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr;
}

} // namespace

std::string EscapeURL(const char* text, size_t length)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    if (!text) return escaped;
    escaped.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (NeedsEscape(c)) {
            escaped.push_back('%');
            // The high four bits come first: byte 0xE9 becomes "%E9".
            escaped.push_back(kHex[c >> 4]);
            escaped.push_back(kHex[c & 0x0F]);
        } else {
            escaped.push_back(static_cast<char>(c));
        }
    }
    return escaped;
}

} // namespace Varnholt::URL
