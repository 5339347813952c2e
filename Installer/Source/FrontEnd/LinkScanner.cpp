#include "FrontEnd/LinkScanner.h"

#include <glib.h>

namespace FrontEnd {

namespace {

bool StartsWith(const std::string& word, const char* prefix)
{
    return word.rfind(prefix, 0) == 0;
}

// The address a word stands for, or "" when it is no link.
std::string LinkTarget(const std::string& word)
{
    std::string target;
    if (word.find("://") != std::string::npos || StartsWith(word, "mailto:"))
        target = word;
    else if (StartsWith(word, "www."))
        target = "http://" + word;
    else if (StartsWith(word, "ftp."))
        target = "ftp://" + word;
    else
        return {};
    // Only an address the URI parser accepts may be opened later.
    if (!g_uri_is_valid(target.c_str(), G_URI_FLAGS_NONE, nullptr))
        return {};
    return target;
}

}  // namespace

std::string MakeValidUTF8(const std::string& text)
{
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

std::vector<TextLink> FindLinks(const std::string& text)
{
    std::vector<TextLink> links;
    const char* const end = text.data() + text.size();
    const char* p = text.data();
    std::size_t characters = 0;
    // A NUL ends the text as the buffer sees it; invalid input stops the walk.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return links;
    while (p < end) {
        if (g_unichar_isspace(g_utf8_get_char(p))) {
            p = g_utf8_next_char(p);
            ++characters;
            continue;
        }
        const char* wordStart = p;
        const std::size_t startCharacter = characters;
        while (p < end && !g_unichar_isspace(g_utf8_get_char(p))) {
            p = g_utf8_next_char(p);
            ++characters;
        }
        std::string target = LinkTarget(std::string(wordStart, p));
        if (!target.empty())
            links.push_back({startCharacter, characters - startCharacter, std::move(target)});
    }
    return links;
}

}  // namespace FrontEnd
