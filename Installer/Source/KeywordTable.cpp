/*
 * Fills a keyword map and answers exact lookups on it; the variadic constructor feeds its pairs
 * one by one to Insert, which ignores null and repeated keys.
 */
#include "KeywordTable.h"

#include <cstdarg>

KeywordTable::KeywordTable(const char* firstKey, ...)
{
    va_list pairs;
    va_start(pairs, firstKey);
    for (const char* key = firstKey; key != nullptr; key = va_arg(pairs, const char*))
    {
        // Each value is read as an int, and the closing null must be a pointer such as nullptr,
        // not a plain 0, because va_arg reads it as one.
        const std::int32_t value = va_arg(pairs, int);
        Insert(key, value);
    }
    va_end(pairs);
}

void KeywordTable::Insert(const char* key, std::int32_t value)
{
    if (key == nullptr)
        return;
    const Varnholt::String::SharedString borrowed(key);
    if (m_map.find(borrowed) != m_map.end())
        return;
    m_map.emplace(Varnholt::String::SharedString(Varnholt::String::SharedString::k_own, key),
                  value);
}

bool KeywordTable::Lookup(const char* key, std::int32_t& value) const
{
    if (key == nullptr)
        return false;
    const auto found = m_map.find(Varnholt::String::SharedString(key));
    if (found == m_map.end())
        return false;
    value = found->second;
    return true;
}
