// KeywordTable: keyword text to signed 32-bit number, for the installer's
// parsers (tag and attribute names, uninstall types, conflict rules, option
// words).
//
// Keys are compared exactly, so keywords are case-sensitive. A table is built
// once, usually as a function-local static, and only read afterwards; reads
// from several threads need no lock.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "System/String/String.h"

class KeywordTable
{
  public:
    KeywordTable() = default;
    // Inserts (const char* key, int value) pairs in the order given, up to a
    // null key.
    explicit KeywordTable(const char* firstKey, ...);

    // Adds the pair; a key already present keeps its first value.
    void Insert(const char* key, std::int32_t value);
    // True with value set when the key is present; value is left alone on a
    // miss.
    bool Lookup(const char* key, std::int32_t& value) const;

  private:
    // Keys are owned copies; a lookup borrows the caller's text.
    std::unordered_map<Varnholt::String::SharedString, std::int32_t,
                       Varnholt::String::SharedStringHash, Varnholt::String::SharedStringEqual>
        m_map;
};
