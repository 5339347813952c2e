// Finding the web and mail addresses in a message, so that the message
// sheet can show them as links.
//
// The scanner is pure (no windows), so that the sheet and the fuzz target
// share it. It counts in characters, as the text buffer does, not in bytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace FrontEnd {

struct TextLink {
    std::size_t start = 0;   // in characters from the start of the text
    std::size_t length = 0;  // in characters
    std::string target;      // the address the link opens
};

// The text with every invalid UTF-8 sequence replaced, so that it can go to
// the text buffer and onto the bus (both refuse invalid UTF-8).
std::string MakeValidUTF8(const std::string& text);

// The links of a valid UTF-8 text, in order. A word (a run of characters
// without white space) that contains "://" or begins with "mailto:" links
// to itself; one beginning with "www." links to "http://" and the word, one
// beginning with "ftp." to "ftp://" and the word. The tests are
// case-sensitive, punctuation touching a word is part of it, and a target
// that is not a valid URI gives no link.
std::vector<TextLink> FindLinks(const std::string& text);

}  // namespace FrontEnd
