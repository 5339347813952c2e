// How the operations' attribute handlers store a value: expanded through
// Symbols by the parser's helper, which bounds what expansion may produce,
// and stored only when the expansion succeeded.
#pragma once

#include <string>
#include <type_traits>

#include "AttributeParser.h"
#include "FileListParser.h"
#include "InstallerStatus.h"

// Expands the value and hands the text to store, whose status (if it has
// one) is the handler's; beyond the limits store is not called.
template <typename Store>
InstallerStatus StoreExpanded(const char* value, Store store)
{
    std::string text;
    const InstallerStatus expanded = FileListParser::ExpandAttribute(value, text);
    if (expanded.IsFatal())
        return expanded;
    if constexpr (std::is_void_v<std::invoke_result_t<Store, const std::string&>>)
    {
        store(text);
        return expanded;
    }
    else
        return store(text);
}

// A flag of the file list: true for any non-zero decimal prefix.
inline InstallerStatus StoreExpandedFlag(const char* value, bool& flag)
{
    return StoreExpanded(value, [&flag](const std::string& text) { flag = ParseAttributeFlag(text.c_str()); });
}
