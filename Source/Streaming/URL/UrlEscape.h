// Percent-escaping of URL texts before they are parsed.
#pragma once

#include <cstddef>
#include <string>

namespace Varnholt::URL
{

// Every byte at or below 0x20 or at or above 0x7F, and each of " < > \ ^ `
// { | }, becomes '%' and two upper-case hexadecimal digits. '%' and the
// reserved characters stay, so a text that is already escaped (such as the
// statistics announce's query) goes out unchanged.
std::string EscapeURL(const char* text, size_t length);

} // namespace Varnholt::URL
