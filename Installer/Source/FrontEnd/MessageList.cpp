/*
 * Lays statuses out in one pass with a running character offset, so each entry starts where the
 * gap of the one before ended.
 */
#include "FrontEnd/MessageList.h"

#include <glib.h>

namespace FrontEnd {

const char* MessageIconName(std::int32_t level)
{
    switch (level) {
    case 2:
        return "Warning";
    case 3:
        return "Error";
    case 4:
        return "Message";
    default:
        return level <= 1 ? "Message" : "Error";
    }
}

MessageListLayout LayoutMessageList(const std::vector<InstallerStatus>& statuses)
{
    // Texts "ab" and "c" give icons at 0 and 6, texts at 2 and 8, the smaller break at 5 and a
    // length of 10.
    MessageListLayout layout;
    std::size_t at = 0;
    for (const InstallerStatus& status : statuses) {
        if (status.GetMessage().empty())
            continue;
        MessageListEntry entry;
        entry.icon = MessageIconName(status.GetLevel());
        entry.iconOffset = at;
        entry.text = MakeValidUTF8(status.GetMessage());
        entry.textStart = at + 2;  // the icon and the blank
        // Counted in characters after the text was made valid, because g_utf8_strlen needs valid
        // UTF-8.
        entry.textLength = static_cast<std::size_t>(g_utf8_strlen(entry.text.c_str(), -1));
        entry.links = FindLinks(entry.text);
        // Link starts count from the entry's own text until this shift.
        for (TextLink& link : entry.links)
            link.start += entry.textStart;
        // The first line break ends the text; the second, smaller one follows.
        entry.smallBreak = entry.textStart + entry.textLength + 1;
        at = entry.smallBreak + 1;
        layout.entries.push_back(std::move(entry));
    }
    if (!layout.entries.empty()) {
        layout.entries.back().smallBreak = std::string::npos;
        at -= 1;
    }
    layout.length = at;
    return layout;
}

}  // namespace FrontEnd
