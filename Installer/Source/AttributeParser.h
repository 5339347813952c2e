// AttributeParser: turns names read from the installer file list into calls,
// the names of an element's attributes into setters of an operation and the
// names of elements into the handlers of the file-list parser.
//
// One instance exists per class and purpose, a function-local static built
// on first use and only read afterwards. A handler is a member function of T
// or of a base class of T (a pointer to a base's member converts to one of
// T, and the call adjusts the object), taking one argument and answering an
// InstallerStatus: attribute handlers take the value text, element handlers
// the element's attribute list.
//
// Names are matched exactly, case included. A name registered twice keeps
// its first handler.
//
// The handlers follow common conventions for values: texts are expanded
// through Symbols unless their operation says otherwise; numbers and flags
// are read with ParseAttributeNumber and ParseAttributeFlag below, so the
// reading exists once; keyword values are looked up in a table of their own
// and an unknown one gives the handler's own ERROR.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "InstallerStatus.h"
#include "KeywordTable.h"
#include "System/Assert/Assert.h"

// The most names one table holds.
inline constexpr std::int32_t k_maximumAttributes = 1024;

// A decimal number as the C library's atoi reads one: leading white space
// and a sign are accepted, reading stops at the first non-digit, and an empty
// or non-numeric text is 0. A value beyond the signed 32-bit range saturates
// at its limit.
std::int32_t ParseAttributeNumber(const char* value);
// True when ParseAttributeNumber of the text is not 0.
bool ParseAttributeFlag(const char* value);

// The ERROR of a name no table entry matches.
InstallerStatus UnrecognizedAttributeStatus(const char* name);

template <typename T, typename Argument = const char*>
class AttributeParser
{
  public:
    using Handler = InstallerStatus (T::*)(Argument);
    struct Entry
    {
        const char* name;
        Handler handler;
    };

    // Registers the pairs in order, up to a null name or the end.
    AttributeParser(std::initializer_list<Entry> entries) { Register(entries.begin(), entries.end()); }
    // A static array ended by an entry with a null name.
    explicit AttributeParser(const Entry* entries)
    {
        const Entry* end = entries;
        while (end != nullptr && end->name != nullptr)
            ++end;
        Register(entries, end);
    }
    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    // Calls the name's handler on the object with the argument and answers
    // its status; an unknown name calls nothing and answers an ERROR.
    InstallerStatus Parse(T& object, const char* name, Argument argument) const
    {
        std::int32_t index = 0;
        if (name == nullptr || !m_names.Lookup(name, index))
            return UnrecognizedAttributeStatus(name);
        return (object.*m_handlers[static_cast<std::size_t>(index)])(argument);
    }

    // Parses every (name, value) pair of the XML library's attribute list,
    // also after an error, and answers the combination: the worst level, the
    // last message among those of that level.
    InstallerStatus ParseAll(T& object, const char** attributes) const
    {
        InstallerStatus result;
        for (const char** pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            result.Combine(Parse(object, pair[0], pair[1]));
        return result;
    }

    std::size_t Count() const { return m_handlers.size(); }

  private:
    void Register(const Entry* begin, const Entry* end)
    {
        m_handlers.reserve(k_maximumAttributes);
        std::int32_t index = 0;
        for (const Entry* entry = begin; entry != end && entry->name != nullptr; ++entry, ++index)
        {
            if (index >= k_maximumAttributes)
            {
                VARNHOLT_ASSERT_MSG(index < k_maximumAttributes,
                                    FormatString("index = %d", static_cast<int>(index)).c_str());
                break;
            }
            m_names.Insert(entry->name, index);
            m_handlers.push_back(entry->handler);
        }
        m_handlers.shrink_to_fit();
    }

    KeywordTable m_names;
    std::vector<Handler> m_handlers;
};
