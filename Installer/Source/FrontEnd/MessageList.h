// The layout of a message list as the message sheet shows it, without the
// windows: which icon each message gets and where, in characters, its text,
// its gap and its links lie in the list's text buffer.
//
// Each message with a non-empty text gives its icon (one character of the
// buffer), a blank, the text and a gap: a line break and a second, smaller
// line break. The last message's second line break is left out, so the list
// does not end on an empty line; an empty message adds nothing at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FrontEnd/LinkScanner.h"
#include "InstallerStatus.h"

namespace FrontEnd {

// "Message" for levels 1 and below and 4, "Warning" for 2, "Error" for 3
// and above 4: the picture "<name>.png" of the bundle's resources.
const char* MessageIconName(std::int32_t level);

struct MessageListEntry {
    const char* icon = "";       // MessageIconName of the level
    std::size_t iconOffset = 0;  // where the icon's character goes
    std::string text;            // the text, valid UTF-8, inserted after the blank
    std::size_t textStart = 0;   // the text's first character
    std::size_t textLength = 0;  // in characters
    // The smaller second line break of the gap, or npos for the last entry.
    std::size_t smallBreak = std::string::npos;
    std::vector<TextLink> links;  // offsets in the whole buffer
};

struct MessageListLayout {
    std::vector<MessageListEntry> entries;
    std::size_t length = 0;  // characters in the buffer, icons counted as one
};

MessageListLayout LayoutMessageList(const std::vector<InstallerStatus>& statuses);

}  // namespace FrontEnd
