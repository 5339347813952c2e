#include "AttributeParser.h"

#include <cstdint>
#include <limits>

namespace
{

// White space as the C library's "C" locale defines it, so the reading does
// not depend on the process's locale.
bool IsSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::int32_t ParseAttributeNumber(const char* value)
{
    if (value == nullptr)
        return 0;
    const char* p = value;
    while (IsSpace(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    // Accumulated as a magnitude one beyond the largest, so both limits are
    // reached and nothing overflows.
    constexpr std::int64_t k_limit = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > k_limit)
            magnitude = k_limit;
    }
    if (negative)
        return static_cast<std::int32_t>(-magnitude);
    return static_cast<std::int32_t>(magnitude == k_limit ? k_limit - 1 : magnitude);
}

bool ParseAttributeFlag(const char* value)
{
    return ParseAttributeNumber(value) != 0;
}

InstallerStatus UnrecognizedAttributeStatus(const char* name)
{
    return InstallerStatus(ERROR, FormatString("Unrecognized attribute \"%s\". (AttributeParser::Parse)",
                                               name != nullptr ? name : ""));
}
